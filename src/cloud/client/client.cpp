/*
 * Sends vorn's cloud requests and interprets the replies. Each public call checks that a URL is
 * set, turns its record into JSON and goes through post, which adds the bearer token, sets the
 * size limits and turns failures into labelled errors; the call then decodes the body. The factory
 * functions take the URL from the cloud settings and the time-out from an environment variable,
 * and return an empty client when there is no URL. The remaining helpers read a GitHub owner and
 * repository from a remote URL, and parse and print durations in Go's style.
 */
#include "cloud/client/client.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "auth/login.h"
#include "base/strings.h"
#include "cloud/settings.h"
#include "version/version.h"

namespace vorn::cloud {

using base::TrimSpace;
using base::json::Json;
using base::json::OJson;

namespace {

constexpr std::string_view kNotConfigured = "vorn cloud base URL is not configured";
// One mebibyte. post asks for a larger reply to fail rather than be cut, since cut JSON would not
// decode.
constexpr size_t kReplyLimit = 1 << 20;
constexpr size_t kUploadErrorLimit = 4096;
constexpr std::string_view kUploadTimeoutAdvice =
    "the server may still persist it, and the queued item retries on your next push (or `vorn doctor`)";

std::string UserAgent() { return "vorn/" + version::Current(); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::chrono::milliseconds HTTPTimeout(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::chrono::milliseconds(0);
  // Round up: a sub-millisecond time-out must not turn into "no time-out".
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// A blank body reads as the stream decoder's "EOF".
Result<Json> DecodeFirstValue(const std::string& text) {
  if (TrimSpace(text).empty()) return Fail("EOF");
  return base::json::DecodeFirstValue(text);
}

}  // namespace

Client::Client(std::string url, std::chrono::nanoseconds timeout, BearerFunc bearer)
    : url_(std::move(url)), timeout_(timeout), bearer_(std::move(bearer)) {
  base::http::ClientOptions opts;
  opts.timeout = HTTPTimeout(timeout_);
  opts.user_agent = UserAgent();
  http_ = std::make_shared<const base::http::Client>(opts);
}

// post uses http_ without a null test, so every public call has to check this first.
bool Client::HasURL() const { return http_ != nullptr && !TrimSpace(url_).empty(); }

Result<std::string> Client::Bearer() const {
  if (bearer_) return bearer_();
  return auth::CloudAPIToken();
}

// Shared sending path: encodes the payload, fetches the token, sends, and returns the raw body for
// a 2xx status. The labels supply the wording of each error and the few points where calls differ,
// so callers pass its errors on without wrapping them again.
Result<std::string> Client::post(std::stop_token stop, std::string_view path, const OJson& payload,
                                 const PostLabels& labels) const {
  auto body = base::json::Encode(payload);
  if (!body) return Fail(Wrap(labels.marshal, body.error()));
  base::http::Request req;
  req.method = "POST";
  req.url = cloudURLWithPath(url_, path);
  req.body = std::move(*body);
  req.max_response_bytes = kReplyLimit;
  req.larger_reply_fails = true;
  req.max_error_response_bytes = labels.error_limit;
  // The request carries an Authorization header, which a redirect to another origin could
  // otherwise hand to a different host.
  req.same_origin_redirects = true;
  req.headers = {{"Content-Type", "application/json"}};
  if (labels.accept_json) req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", UserAgent());
  auto token = Bearer();
  if (!token) return Fail(token.error());
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  // Tested after the token lookup, so a stop requested during the lookup still prevents the send;
  // req.stop covers the time after that.
  if (stop.stop_requested()) return Fail(Cancelled());
  req.stop = stop;
  auto resp = http_->Do(req);
  if (!resp) {
    // A time-out doesn't tell whether the server stored the payload, so an upload's message adds
    // the limit and what happens next. With a limit of 90 seconds it starts "upload vorn cloud
    // payload timed out after 1m30s; ".
    if (labels.explain_timeout && resp.error().Is(ErrorKind::kTimeout)) {
      std::string msg = std::string(labels.send) + " timed out";
      if (timeout_.count() > 0) msg += " after " + formatDuration(timeout_.count());
      msg += "; " + std::string(kUploadTimeoutAdvice);
      return Fail(Wrap(msg, resp.error()));
    }
    return Fail(Wrap(labels.send, resp.error()));
  }
  if (!IsSuccess(resp->status)) {
    std::string_view shown = resp->body;
    if (labels.error_limit) shown = shown.substr(0, *labels.error_limit);
    std::string text = TrimSpace(shown);
    std::string msg = labels.status + ": status " + resp->status_text;
    if (!text.empty()) msg += ": " + base::http::MaskSecrets(text, {*token});
    if (resp->status == 401) msg += labels.unauthorized_advice;
    return Fail(msg);
  }
  return std::move(resp->body);
}

// An empty optional means the server replied with success and a blank body; callers turn that into
// a default result instead of a decoding error.
Result<std::optional<Json>> Client::postJSON(std::stop_token stop, std::string_view path,
                                             const OJson& payload) const {
  auto body = post(stop, path, payload,
                   {.marshal = "marshal vorn cloud request",
                    .send = "send vorn cloud request",
                    .status = "vorn cloud request " + std::string(path)});
  if (!body) return Fail(body.error());
  std::string text = TrimSpace(*body);
  if (text.empty()) return std::optional<Json>();
  auto parsed = base::json::Parse(text);
  if (!parsed) return Fail(Wrap("decode vorn cloud response", parsed.error()));
  return std::optional<Json>(std::move(*parsed));
}

Result<BedrockFightResponse> Client::BedrockFight(std::stop_token stop,
                                                  const BedrockFightRequest& req) const {
  // A missing URL is an error here, unlike in the history calls below, which return an empty
  // result.
  if (!HasURL()) return Fail(std::string(kNotConfigured));
  auto reply = postJSON(stop, "/vorn/bedrock/fight", ToJSON(req));
  if (!reply) return Fail(reply.error());
  if (!*reply) return BedrockFightResponse{};
  auto out = BedrockFightResponseFromJSON(**reply);
  if (!out) return Fail(Wrap("decode vorn cloud response", out.error()));
  return out;
}

Result<CodeReviewHistoryRecordResult> Client::RecordCodeReviewHistory(
    std::stop_token stop, const CodeReviewHistoryRecordRequest& req) const {
  // Without a URL or a repository name nothing is sent and the empty result counts as success, so
  // callers can't tell this from a blank reply.
  if (!HasURL() || TrimSpace(req.RepoFullName).empty()) return CodeReviewHistoryRecordResult{};
  auto reply = postJSON(stop, "/v1/code-review-history/record", ToJSON(req));
  if (!reply) return Fail(reply.error());
  if (!*reply) return CodeReviewHistoryRecordResult{};
  auto out = CodeReviewHistoryRecordResultFromJSON(**reply);
  if (!out) return Fail(Wrap("decode vorn cloud response", out.error()));
  return out;
}

// Calls post directly rather than postJSON, to use its own error labels and add the login hint on
// a 401. Blank replies are still accepted.
Result<ReportLogResult> Client::ReportLogs(std::stop_token stop, const ReportLogRequest& req) const {
  if (!HasURL()) return Fail(std::string(kNotConfigured));
  auto body = post(stop, "/v1/reported-logs", ToJSON(req),
                   {.marshal = "marshal vorn report",
                    .send = "send vorn report",
                    .status = "send vorn report",
                    .unauthorized_advice = " (run `vorn auth login`)"});
  if (!body) return Fail(body.error());
  std::string text = TrimSpace(*body);
  if (text.empty()) return ReportLogResult{};
  auto parsed = base::json::Parse(text);
  if (!parsed) return Fail(Wrap("decode vorn report response", parsed.error()));
  auto out = ReportLogResultFromJSON(*parsed);
  if (!out) return Fail(Wrap("decode vorn report response", out.error()));
  return out;
}

Result<CodeReviewHistorySearchResult> Client::SearchCodeReviewHistory(
    std::stop_token stop, const CodeReviewHistorySearchRequest& req) const {
  if (!HasURL() || TrimSpace(req.RepoFullName).empty()) return CodeReviewHistorySearchResult{};
  auto reply = postJSON(stop, "/v1/code-review-history/search", ToJSON(req));
  if (!reply) return Fail(reply.error());
  if (!*reply) return CodeReviewHistorySearchResult{};
  auto out = CodeReviewHistorySearchResultFromJSON(**reply);
  if (!out) return Fail(Wrap("decode vorn cloud response", out.error()));
  return out;
}

// The reply may be a whole artifact or just a few ids and links. A whole one replaces the local
// copy, then short-form fields are laid over the result. Without a URL the artifact comes back
// unchanged and nothing is sent.
Result<Artifact> Client::UploadReviewArtifact(std::stop_token stop, const Artifact& artifact) const {
  if (!HasURL()) return artifact;
  // A successful reply is one small JSON value; an error reply is read up to its limit.
  auto body = post(stop, "/v1/publish", ToJSON(artifact),
                   {.marshal = "marshal vorn cloud payload",
                    .send = "upload vorn cloud payload",
                    .status = "upload vorn cloud payload",
                    .unauthorized_advice = " (run `vorn auth logout` then `vorn auth login`)",
                    .accept_json = false,
                    .error_limit = kUploadErrorLimit,
                    .explain_timeout = true});
  if (!body) return Fail(body.error());
  auto value = DecodeFirstValue(*body);
  if (!value) return Fail(Wrap("decode vorn cloud response", value.error()));

  Artifact result = artifact;
  // A reply with only an id can decode as an artifact too, since decoding is lenient, but its
  // schema version is then 0. The test keeps such a reply from replacing the bundle with an empty
  // one.
  if (auto returned = ArtifactFromJSON(*value); returned && returned->Bundle.SchemaVersion != 0) {
    result = std::move(*returned);
  }
  if (auto reply = syncUploadResponseFromJSON(*value); reply) {
    // ReviewID is preferred to ID, and when both are blank the id already in result stays. The
    // index status ends as "pending" when neither side names one.
    result.ReviewID = firstNonEmpty({reply->ReviewID, reply->ID, result.ReviewID});
    result.ReviewURL = firstNonEmpty({reply->ReviewURL, reply->URL, result.ReviewURL});
    result.IndexStatus = firstNonEmpty({reply->IndexStatus, result.IndexStatus, "pending"});
  }
  return result;
}

Client NewClient() {
  std::string url = CloudURL();
  if (url.empty()) return Client();
  return Client(std::move(url), timeoutFromEnv("VORN_CLOUD_UPLOAD_TIMEOUT", defaultUploadTimeout));
}

Client NewBedrockClient() {
  std::string url = CloudURL();
  if (url.empty()) return Client();
  return Client(std::move(url), timeoutFromEnv("VORN_CLOUD_BEDROCK_TIMEOUT", defaultBedrockTimeout));
}

namespace {

constexpr std::string_view kGitHubHost = "github.com";

// Splits "owner/name[/...]" (one trailing ".git" dropped) into "owner/name", or "".
std::string OwnerAndName(std::string_view path) {
  std::string rest = base::TrimSuffix(path, ".git");
  auto parts = base::Split(rest, "/");
  if (parts.size() < 2) return "";
  return parts[0] + "/" + parts[1];
}

}  // namespace

std::string RepoFullNameFromRemoteURL(std::string_view remote_url) {
  std::string url = TrimSpace(remote_url);
  if (url.empty()) return "";
  const std::string scp_prefix = "git@" + std::string(kGitHubHost) + ":";
  if (url.starts_with(scp_prefix)) {
    std::string name = OwnerAndName(std::string_view(url).substr(scp_prefix.size()));
    if (!name.empty()) return name;
  }
  // URL form: github.com must be the whole host, so look-alike hosts and paths that merely
  // mention it never count as GitHub.
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = rest.substr(0, slash);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host != kGitHubHost) return "";
  std::string_view path = rest.substr(slash + 1);
  if (path.starts_with('/')) path.remove_prefix(1);
  return OwnerAndName(path);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Parses Go's duration syntax, an optional sign and then number-unit pairs that are added up, into
// nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5400000000000. No value comes back for empty text,
// a missing or unknown unit, or a total too large for int64_t. Only a zero may stand without a
// unit.
std::optional<int64_t> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return std::nullopt;  // missing or unknown unit
    total += value * mult;
    // Converting a floating value beyond the int64_t range is undefined, so too large a total
    // (about 292 years) is refused before the cast below.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  auto n = static_cast<int64_t>(total);
  return neg ? -n : n;
}

namespace {
// Digits of v % 10^prec without trailing zeros, with a leading "." when any; v becomes v / 10^prec.
std::string Fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}
}  // namespace

// Prints nanoseconds in Go's style: 1500000 is "1.5ms", 90000000000 is "1m30s" and 3600000000000
// is "1h0m0s". Once a larger unit appears, the smaller ones are kept even at zero.
std::string formatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  const bool neg = nanos < 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else {
      const bool micro = u < 1000000ULL;
      // Has to run before std::to_string(u), because it reduces u to the whole units.
      std::string frac = Fraction(u, micro ? 3 : 6);
      out = std::to_string(u) + frac + (micro ? "\u00b5s" : "ms");
    }
  } else {
    std::string frac = Fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Unset, unparsable, zero and negative values all give the fallback. So "30" without a unit is
// ignored, and setting "0" can't switch the time-out off.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  auto d = parseDuration(TrimSpace(raw));
  if (!d || *d <= 0) return fallback;
  return std::chrono::nanoseconds(*d);
}

}  // namespace vorn::cloud
