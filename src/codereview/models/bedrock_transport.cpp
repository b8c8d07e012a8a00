/*
 * Sends review prompts to Anthropic models on Amazon Bedrock and finds the JSON answer in what
 * comes back. resolveBedrockTransportPlan chooses the route, AWS keys from the environment first
 * and the VORN Cloud proxy second, and newTransport turns that plan into a transport whose
 * complete() yields trimmed text with its stop reason. The direct route builds the JSON body,
 * signs it with AWS Signature Version 4, posts it and decodes the reply; its errors are masked
 * before they reach the caller. Error helpers turn AWS wording and stop reasons into advice.
 * pickAnsweringJSONObject works on the reply text alone: a bracket scan proposes objects, and a
 * caller's score function decides among them.
 */
#include "codereview/models/bedrock_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "auth/login.h"
#include "base/crypto.h"
#include "base/mask.h"
#include "base/strings.h"
#include "capture/redact/redact.h"
#include "cloud/settings.h"
#include "codereview/models/fanout.h"

namespace vorn::codereview {

using base::Quote;
using base::ToLower;
using base::TrimSpace;
using base::json::Json;
using base::json::OJson;

namespace {

// resolveBedrockTransportPlan appends "; or sign in ..." to this text, so it ends without a full
// stop.
constexpr std::string_view kNoCredentials =
    "Bedrock reviewer has no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (plus "
    "AWS_SESSION_TOKEN for temporary credentials)";

// An unset variable and one holding blanks both come back as "", so callers need a single empty()
// test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return TrimSpace(v ? v : "");
}

// Zero or a negative cap means the default. Both transports go through here, so they ask for the
// same number of tokens.
int outputCap(int maxOutputTokens) {
  return maxOutputTokens > 0 ? maxOutputTokens : defaultReviewMaxOutputTokens;
}

// The authority of an absolute URL without its userinfo: the value libcurl sends as Host.
std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The last "@" ends the userinfo, so an "@" inside a password does not leave part of it in the
  // host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// UTC in the form YYYYMMDDTHHMMSSZ, which Signature Version 4 requires. signV4 cuts the first
// eight characters off as the date stamp, so the layout must not change.
std::string amzDate(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The first header with this name wins, in any letter case; a missing one gives "", the same as an
// empty one.
std::string headerValue(const base::http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// The reply has the proxy's shape (its "model" unused): the text of the blocks whose type is
// empty or "text", in order, trimmed.
Result<bedrockCompletion> decodeBedrockReply(const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  auto reply = cloud::BedrockFightResponseFromJSON(*parsed);
  if (!reply) return Fail(reply.error());
  return bedrockCompletion{TrimSpace(reply->Text()), reply->StopReason};
}

// A JSON object in a reply: where its "{" stands, one past its closing brace, the objects closed
// inside it (those before it in closing order, from `inner` on), how many complete objects
// enclose it, whether its brackets pair up ("{" with "}", "[" with "]"), and whether it stood
// outside every other bracket.
struct braceSpan {
  size_t begin, end;
  size_t inner;
  bool paired = true;
  // The scan leaves this at 0; answerSearch::from fills it in after ordering the spans by where
  // they open.
  size_t enclosing = 0;
  bool top = false;
};

// `inner` is the size of the closed list when the bracket opened, which is where objects nested in
// it will start. `paired` turns false when a bracket directly inside was closed by the wrong kind.
struct openBracket {
  size_t at, inner;
  bool paired;
};

struct braceScan {
  std::vector<braceSpan> closed;             // in closing order
  size_t unclosed = std::string_view::npos;  // the outermost "{" that never closes
  std::vector<openBracket> open;             // the brackets open where the pass is; kept for the next pass
};

// Every object of `s` from `from` on that closes, in closing order, from one pass: outside any
// object only "{" counts; inside one, strings are skipped with their escapes, and "{" and "["
// open what "}" or "]" closes. Nothing found when stopped.
void closedJSONObjects(std::string_view s, size_t from, const std::stop_token& stop, braceScan& scan) {
  std::vector<braceSpan>& closed = scan.closed;
  std::vector<openBracket>& open = scan.open;
  closed.clear();
  open.clear();
  scan.unclosed = std::string_view::npos;
  bool in_string = false;
  for (size_t i = from; i < s.size(); i++) {
    // Polled only at indexes that are multiples of 65536, so that the check costs little beside
    // the scan. The list is emptied because a partial one would look like a finished pass.
    if ((i & 0xffff) == 0 && stop.stop_requested()) {
      closed.clear();
      return;
    }
    const char c = s[i];
    // Quotes and "[" in prose have no effect here, so a lone quotation mark before the first "{"
    // cannot hide the object.
    if (open.empty()) {
      if (c == '{') open.push_back({i, closed.size(), true});
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back({i, closed.size(), true});
    } else if (c == '}' || c == ']') {
      // A closer pops the innermost open bracket whatever its kind. In {"a":[1} the "}" pops the
      // "[", which marks the outer "{" as unpaired and leaves it open, so nothing is recorded.
      const openBracket o = open.back();
      open.pop_back();
      const bool paired = o.paired && (s[o.at] == '{') == (c == '}');
      // The mismatch moves out one level at a time, so the objects around it are also recorded as
      // unpaired when they close.
      if (!paired && !open.empty()) open.back().paired = false;
      // Arrays are not recorded. Nested objects close first, so an object's descendants fill the
      // entries from `inner` up to its own. For {"a":{}} entry 0 is [5,7) and entry 1 is [0,8)
      // with inner 0 and top true.
      if (s[o.at] == '{') closed.push_back({o.at, i + 1, o.inner, paired, 0, open.empty()});
    }
  }
  // The bottom of the stack is the outermost open bracket, and it is a "{" because nothing else
  // opens on an empty stack. A string that never ends also leads here.
  if (!open.empty()) scan.unclosed = open.front().at;
}

// An answer wrapped deeper than this is not looked for.
constexpr size_t kMaxAnswerNesting = 8;

}  // namespace

// The stop reason is compared without regard to blanks or letter case. describeUnreadCompletion
// relies on these two tests to explain why an answer could not be read.
bool bedrockCompletion::truncated() const { return base::EqualFold(TrimSpace(StopReason), "max_tokens"); }
bool bedrockCompletion::refused() const { return base::EqualFold(TrimSpace(StopReason), "refusal"); }

// ---- route ----

std::string bedrockRegionFromEnv() {
  // AWS_REGION wins over AWS_DEFAULT_REGION. A blank value counts as unset and falls through to
  // the next name, then to the built-in default.
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string v = envTrimmed(name);
    if (!v.empty()) return v;
  }
  return std::string(kDefaultBedrockRegion);
}

// Plain ASCII ranges, independent of the locale. With ".", "/", ":" and "@" refused, a region can
// neither extend the host name nor add a part to the slash-separated credential scope.
bool validBedrockRegion(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Fails only when the access key or secret key is missing, which resolveBedrockTransportPlan takes
// as its cue to try the cloud. The session token may be empty, and the region is not checked here.
Result<bedrockCredentials> bedrockCredentialsFromEnv() {
  bedrockCredentials c;
  c.accessKey = envTrimmed("AWS_ACCESS_KEY_ID");
  c.secretKey = envTrimmed("AWS_SECRET_ACCESS_KEY");
  if (c.accessKey.empty() || c.secretKey.empty()) return Fail(std::string(kNoCredentials));
  c.sessionToken = envTrimmed("AWS_SESSION_TOKEN");
  c.region = bedrockRegionFromEnv();
  return c;
}

// The override replaces the whole endpoint, region included; the signature still uses the
// configured region. The trailing slash goes because bedrockRequestPath starts with one.
std::string bedrockRuntimeEndpoint(std::string_view region) {
  std::string override_url = envTrimmed("VORN_BEDROCK_RUNTIME_URL");
  if (!override_url.empty()) return base::TrimRight(override_url, "/");
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

// AWS keys decide the route as soon as they are present: a bad region is then an error, not a
// reason to fall back to the cloud. If neither route works, the message starts from the missing
// keys.
Result<bedrockTransportPlan> resolveBedrockTransportPlan() {
  auto creds = bedrockCredentialsFromEnv();
  if (creds) {
    // The region is part of the endpoint's host name; anything but a region name could point the
    // signed request at another host.
    if (!validBedrockRegion(creds->region))
      return Fail("AWS region " + Quote(creds->region) +
                  " is not a region name (lower-case letters, digits and \"-\")");
    bedrockTransportPlan plan;
    plan.Kind = "direct";
    plan.creds = std::move(*creds);
    return plan;
  }
  cloud::Client client = cloud::NewBedrockClient();
  if (!client) return Fail(creds.error());
  // Asked for here so that a user who is not signed in learns it while the route is chosen, not at
  // the first model call. The token itself is not put into the plan.
  auto token = auth::CloudAPITokenWithKind();
  if (!token)
    return Fail(creds.error().text() + "; or sign in with `vorn auth login` to review through VORN Cloud (" +
                token.error().text() + ")");
  bedrockTransportPlan plan;
  plan.Kind = "cloud";
  // Shared ownership lets the transports made from one plan use the same client, which lives as
  // long as the last of them.
  plan.client = std::make_shared<const cloud::Client>(std::move(client));
  plan.cloudURL = cloud::CloudURL();
  return plan;
}

// Any Kind other than "cloud" gives the direct transport, so a new kind needs its own branch here.
std::shared_ptr<const bedrockTransport> bedrockTransportPlan::newTransport() const {
  if (Kind == "cloud") {
    auto t = std::make_shared<cloudBedrockTransport>();
    t->client = client;
    t->url = cloudURL;
    return t;
  }
  return newDirectBedrockTransport(creds.accessKey, creds.secretKey, creds.sessionToken, creds.region);
}

// Region first, then endpoint: the default region has to be in place before the host name is built
// from it. The endpoint override is read once, at construction, so a later change of the
// environment does not reach this transport.
std::shared_ptr<directBedrockTransport> newDirectBedrockTransport(std::string accessKey,
                                                                  std::string secretKey,
                                                                  std::string sessionToken,
                                                                  std::string region) {
  auto t = std::make_shared<directBedrockTransport>();
  t->region = TrimSpace(region);
  if (t->region.empty()) t->region = kDefaultBedrockRegion;
  t->accessKey = TrimSpace(accessKey);
  t->secretKey = TrimSpace(secretKey);
  t->sessionToken = TrimSpace(sessionToken);
  t->endpoint = bedrockRuntimeEndpoint(t->region);
  base::http::ClientOptions opts;
  opts.timeout = bedrockDirectTimeout;
  t->client = std::make_shared<const base::http::Client>(opts);
  return t;
}

// Bare model ids get the US inference profile prefix: "claude-x" and "anthropic.claude-x" both
// become "us.anthropic.claude-x". ARNs, ids that already carry a geography prefix and ids of other
// providers come back trimmed but otherwise unchanged, so a second call changes nothing.
std::string normalizeBedrockModelID(std::string_view model) {
  std::string m = TrimSpace(model);
  if (m.empty() || m.starts_with("arn:")) return m;
  for (std::string_view p : {"us.", "eu.", "apac.", "global.", "us-gov."}) {
    if (m.starts_with(p)) return m;
  }
  if (m.starts_with("anthropic.")) return "us." + m;
  if (m.starts_with("claude")) return "us.anthropic." + m;
  return m;
}

// ---- direct call ----

std::string awsEscapePathSegment(std::string_view segment) {
  // Upper-case digits, since Signature Version 4 asks for them: ":" becomes "%3A" and "/" becomes
  // "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so that a byte above 127 gives a table index from 0 to 15 and not a negative one.
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path as sent, with the model id escaped once so that a "/" in an ARN stays within one
// segment.
std::string bedrockRequestPath(std::string_view model) {
  return "/model/" + awsEscapePathSegment(model) + "/invoke";
}

// The path as signed, escaped a second time: AWS services other than S3 expect the canonical URI
// to encode the path already encoded in the URL. For a model "a:0" the URL holds "a%3A0" and this
// holds "a%253A0"; signing the URL's form would give a signature mismatch.
std::string bedrockCanonicalPath(std::string_view model) {
  return "/model/" + awsEscapePathSegment(awsEscapePathSegment(model)) + "/invoke";
}

std::string hexSHA256(std::string_view data) { return base::crypto::Sha256Hex(data); }

// Gives raw bytes, not hex. signV4 feeds the result in as the next key and hex-encodes only the
// final signature.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  return base::crypto::HmacSha256(key, data);
}

// The model is absent from the body because Bedrock takes it from the URL path, so one prepared
// body fits calls to different models. An empty system prompt is left out instead of being sent as
// "".
Result<std::string> bedrockRequestPayload(std::string_view system, std::string_view input,
                                          int maxOutputTokens) {
  OJson body = OJson::object();
  body["anthropic_version"] = kBedrockAnthropicVersion;
  body["max_tokens"] = outputCap(maxOutputTokens);
  if (!system.empty()) body["system"] = system;
  OJson message = OJson::object();
  message["role"] = "user";
  message["content"] = input;
  body["messages"] = OJson::array({message});
  return base::json::Encode(body);
}

// The headers must arrive with lower-case names in sorted order, as Signature Version 4 demands;
// they are neither sorted nor lowered here.
std::string bedrockCanonicalRequest(std::string_view method, std::string_view canonicalURI,
                                    const std::vector<signedHeader>& headers, std::string_view payloadHash) {
  std::string canonical_headers, names;
  for (const auto& h : headers) {
    canonical_headers += h.name + ":" + TrimSpace(h.value) + "\n";
    if (!names.empty()) names += ';';
    names += h.name;
  }
  // The empty line after the URI is the query string, which these requests do not have. The header
  // block already ends in a newline, so the one after it makes the blank line the format requires.
  return fmt::format("{}\n{}\n\n{}\n{}\n{}", method, canonicalURI, canonical_headers, names, payloadHash);
}

// Expects the method and Content-Type to be set already and `body` to be the exact bytes sent,
// since its hash is signed. Headers are appended, not replaced, so call it once per request and
// build a new request for another attempt.
Status signV4(base::http::Request& request, std::string_view host, std::string_view canonicalURI,
              std::string_view body, std::time_t now, const bedrockCredentials& creds) {
  const std::string access = TrimSpace(creds.accessKey), secret = TrimSpace(creds.secretKey);
  if (access.empty() || secret.empty())
    return Fail("Bedrock reviewer has no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  const std::string token = TrimSpace(creds.sessionToken);
  // One timestamp feeds the header, the scope and the string to sign. Cutting the date out of it
  // keeps them in agreement even around midnight.
  const std::string request_time = amzDate(now);
  const std::string date_stamp = request_time.substr(0, 8);
  const std::string payload_hash = hexSHA256(body);

  request.headers.emplace_back("X-Amz-Date", request_time);
  request.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
  if (!token.empty()) request.headers.emplace_back("X-Amz-Security-Token", token);

  // Listed in name order, which the canonical form requires; the optional security token sorts
  // last, so it can simply be appended. A header missing from this list, such as Accept, is sent
  // unsigned.
  std::vector<signedHeader> signed_headers = {
      {"content-type", headerValue(request, "Content-Type")},
      {"host", std::string(host)},
      {"x-amz-content-sha256", payload_hash},
      {"x-amz-date", request_time},
  };
  if (!token.empty()) signed_headers.push_back({"x-amz-security-token", token});
  // Must equal the name list bedrockCanonicalRequest builds from the same vector: AWS rebuilds the
  // canonical request from the names in the Authorization header.
  std::string names;
  for (const auto& h : signed_headers) names += (names.empty() ? "" : ";") + h.name;

  const std::string canonical =
      bedrockCanonicalRequest(request.method, canonicalURI, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, creds.region, kBedrockService);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", request_time, scope, hexSHA256(canonical));
  // The signing key is derived in steps, each result keying the next: date, region, service, then
  // a fixed ending. The order is part of the protocol, and the values must match those in `scope`.
  std::string key = hmacSHA256("AWS4" + secret, date_stamp);
  key = hmacSHA256(key, creds.region);
  key = hmacSHA256(key, kBedrockService);
  key = hmacSHA256(key, "aws4_request");
  const std::string signature = base::crypto::Hex(hmacSHA256(key, to_sign));
  request.headers.emplace_back(
      "Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                   access, scope, names, signature));
  return {};
}

// The region is checked again because a transport can be built without going through
// resolveBedrockTransportPlan. The time is a parameter, so the same inputs give the same
// signature.
Result<base::http::Request> directBedrockTransport::newSignedRequest(std::string_view model,
                                                                     const std::string& body,
                                                                     std::time_t now) const {
  if (!validBedrockRegion(region))
    return Fail("create Bedrock request: AWS region " + Quote(region) + " is not a region name");
  base::http::Request req;
  req.method = "POST";
  req.url = endpoint + bedrockRequestPath(model);
  req.body = body;
  req.max_response_bytes = kBedrockReplyLimit;
  req.larger_reply_fails = true;
  req.same_origin_redirects = true;  // signed, with the session token and the brief
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  bedrockCredentials creds{accessKey, secretKey, sessionToken, region};
  // The host comes from the same endpoint as the URL, and the path is the twice-escaped one. The
  // body must not change after this.
  if (auto st = signV4(req, hostOf(endpoint), bedrockCanonicalPath(model), body, now, creds); !st)
    return Fail(st.error());
  return req;
}

// A thin shell around call() that gives its failures a single way out, through masking. Text from
// a successful reply passes through as it is.
Result<bedrockCompletion> directBedrockTransport::complete(const Context& ctx, std::string_view model_in,
                                                           std::string_view system, std::string_view input,
                                                           int maxOutputTokens, std::string_view body) const {
  auto out = call(ctx, model_in, system, input, maxOutputTokens, body);
  if (!out) return Fail(maskBedrockError(std::move(out.error()), this));
  return out;
}

// An encoding failure becomes "", which call() reads as "not prepared"; it then encodes again and
// reports the error there.
std::string directBedrockTransport::prepareBody(std::string_view system, std::string_view input,
                                                int maxOutputTokens) const {
  auto body = bedrockRequestPayload(system, input, maxOutputTokens);
  return body ? std::move(*body) : std::string();
}

// Takes a prepared body as it stands, in which case `system`, `input` and the cap are not looked
// at. Failures carry unmasked text here; complete() masks them.
Result<bedrockCompletion> directBedrockTransport::call(const Context& ctx, std::string_view model_in,
                                                       std::string_view system, std::string_view input,
                                                       int maxOutputTokens, std::string_view prepared) const {
  Result<std::string> body = std::string(prepared);
  if (prepared.empty()) body = bedrockRequestPayload(system, input, maxOutputTokens);
  if (!body) return Fail(Wrap("marshal Bedrock request", body.error()));
  const std::string model = TrimSpace(model_in);
  if (model.empty()) return Fail("Bedrock request has no model");
  auto req = newSignedRequest(model, *body, std::time(nullptr));
  if (!req) return Fail(req.error());
  // Checked just before sending, so a cancelled review does not start a paid call. The same token
  // then goes along with the request.
  if (ctx.stop.stop_requested()) return Fail(Cancelled());
  req->stop = ctx.stop;

  std::shared_ptr<const base::http::Client> http = client;
  // A transport filled in by hand may have no client; this one serves a single call, with the same
  // timeout as the shared one.
  if (!http) {
    base::http::ClientOptions opts;
    opts.timeout = bedrockDirectTimeout;
    http = std::make_shared<const base::http::Client>(opts);
  }
  auto resp = http->Do(*req);
  if (!resp) return Fail(Wrap(fmt::format("call Bedrock model {} in {}", model, region), resp.error()));
  // Anything outside 2xx is a failure, and the body goes along because the AWS message in it
  // decides which advice is given.
  if (resp->status < 200 || resp->status > 299)
    return Fail(describeBedrockFailure(resp->status, resp->status_text, resp->body, model, region));
  auto reply = decodeBedrockReply(resp->body);
  if (!reply) return Fail(Wrap("decode Bedrock response for " + model, reply.error()));
  // Blank text is a failure whatever the stop reason, so a completion that is returned does hold
  // text.
  if (reply->Text.empty()) return Fail(fmt::format("Bedrock model {} returned no content", model));
  return reply;
}

std::string directBedrockTransport::detail() const { return "direct AWS credentials (" + region + ")"; }

std::string directBedrockTransport::maskSecrets(std::string_view text) const {
  return maskSignedRequestSecrets(text, {accessKey, secretKey, sessionToken, region});
}

// ---- cloud proxy ----

Result<bedrockCompletion> cloudBedrockTransport::complete(const Context& ctx, std::string_view model,
                                                          std::string_view system, std::string_view input,
                                                          int maxOutputTokens, std::string_view) const {
  // The proxy takes separate fields, so the prepared body is ignored and the request is put
  // together from the arguments.
  if (!client) return Fail(std::string(kNoBedrockTransport));
  cloud::BedrockFightRequest req;
  req.Model = std::string(model);
  req.AnthropicVersion = kBedrockAnthropicVersion;
  req.System = std::string(system);
  req.Messages = {{"user", std::string(input)}};
  req.MaxTokens = outputCap(maxOutputTokens);
  auto resp = client->BedrockFight(ctx.stop, req);
  if (!resp) {
    Error err = Wrap(fmt::format("VORN Cloud Bedrock call for {} failed", model), resp.error());
    // The proxy passes Bedrock's throttling on as its own status.
    if (resp.error().text().find(": status 429 ") != std::string::npos)
      err = WrapText(err.text() + "; retry, or " + lowerConcurrencyAdvice(), err);
    return Fail(std::move(err));
  }
  bedrockCompletion out;
  out.Text = TrimSpace(resp->Text());
  if (out.Text.empty())
    return Fail(fmt::format("VORN Cloud returned no content for Bedrock model {}", model));
  out.StopReason = resp->StopReason;
  return out;
}

std::string cloudBedrockTransport::detail() const {
  std::string u = TrimSpace(url);
  if (u.empty()) return "VORN Cloud";
  return "VORN Cloud (" + base::http::RedactURLUserinfo(u) + ")";
}

// ---- shared helpers ----

std::string bedrockTransport::prepareBody(std::string_view, std::string_view, int) const { return ""; }

// The base class has no keys to look for, so this masks only values that stand after known names;
// the direct transport adds its own keys.
std::string bedrockTransport::maskSecrets(std::string_view text) const {
  return maskSignedRequestSecrets(text, {});
}

namespace {

// The backslash ends a value too, so the escaped closing quote of JSON inside a string is not
// swallowed. "/" does not, so a Credential is masked together with its scope.
bool endsMaskedValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == '&' ||
         c == ';' || c == '\\';
}

// The values after these names, whoever signed them: a gateway may echo another hop's request.
// A name matches in any letter case; its value runs to a blank, quote, comma, "&" or ";".
void signedValueSpans(std::string_view text, std::vector<base::mask::Span>& spans) {
  // Written in lower case because they are looked up in the lowered text. "x-amz-security-token"
  // has no "=" since a header, a query field and a JSON member each separate the value
  // differently.
  static constexpr std::string_view kNames[] = {"credential=", "signature=", "x-amz-security-token"};
  // Offsets found in the lowered copy are used on `text`, so lowering must keep the byte length.
  const std::string lower = ToLower(text);
  for (std::string_view name : kNames) {
    for (size_t pos = 0; (pos = lower.find(name, pos)) != std::string::npos;) {
      size_t begin = pos + name.size();
      // Moves past the name before any `continue`, otherwise the loop would find the same match
      // again.
      pos = begin;
      if (!name.ends_with('=')) {
        // "X-Amz-Security-Token: v", "...token=v" or a JSON member ("...token": "v", also escaped).
        size_t i = begin;
        while (i < text.size() && (text[i] == '"' || text[i] == '\\' || text[i] == ' ' || text[i] == '\t'))
          ++i;
        // Without ":" or "=" the name is merely mentioned, as in
        // "SignedHeaders=host;x-amz-security-token, Signature=...", and the text after it stays
        // readable.
        if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
        ++i;
        while (i < text.size() && (text[i] == '"' || text[i] == '\\' || text[i] == ' ' || text[i] == '\t'))
          ++i;
        begin = i;
      }
      size_t end = begin;
      while (end < text.size() && !endsMaskedValue(text[end])) ++end;
      // An empty value gives no span. Spans are added name by name, so they are not in text order.
      if (end > begin) spans.push_back({begin, end});
      pos = std::max(pos, end);
    }
  }
}

}  // namespace

// Two passes: the known keys and token wherever they stand, then values recognised by the name
// before them, which also covers credentials this process does not hold. The region is no secret
// and is not masked.
std::string maskSignedRequestSecrets(std::string_view text, const bedrockCredentials& creds) {
  std::string out = base::http::MaskSecrets(text, {creds.accessKey, creds.secretKey, creds.sessionToken});
  // Also in the forms a peer escapes them in: "Signature\u003d...", a token with "\/" and
  // "\u002b" runs to its closing quote once decoded, and form-encoded fields.
  return base::mask::MaskFound(out, "[redacted]", signedValueSpans);
}

std::string redactModelText(std::string_view text) { return capture::redact::Redact(text); }

// Only texts that redaction alters are replaced; the rest keep their strings.
void redactModelTexts(std::vector<std::string>& texts) {
  for (std::string& t : texts)
    if (auto r = capture::redact::RedactChanged(t)) t = std::move(*r);
}

// Walks the whole cause chain, since a wrapped error can repeat the same text further down. Causes
// are shared and const, so masked copies take their place. Without a transport, signed values are
// still found by name.
Error maskBedrockError(Error err, const bedrockTransport* transport) {
  err.message = redactModelText(transport ? transport->maskSecrets(err.message)
                                          : maskSignedRequestSecrets(err.message, {}));
  if (err.cause) err.cause = std::make_shared<const Error>(maskBedrockError(*err.cause, transport));
  return err;
}

// The order of the tests matters: specific phrases come before status codes. A 403 saying "not
// authorized to perform" is a policy problem with working keys, and would be reported as rejected
// credentials if the 401/403 test ran first.
Error describeBedrockFailure(int statusCode, std::string_view status, std::string_view body,
                             std::string_view model, std::string_view region) {
  const std::string detail = TrimSpace(body);
  // Lowered for matching only; messages quote the reply in its own letter case.
  const std::string lower = ToLower(detail);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  const std::string m(model), r(region);
  if (has("on-demand throughput") || has("inference profile"))
    return Err(fmt::format(
        "Bedrock model {} cannot be invoked on demand; use the inference profile ID {} instead (set "
        "VORN_REVIEW_BEDROCK_MODEL_A/_B)",
        Quote(m), Quote(normalizeBedrockModelID(m))));
  if (has("not available for this account"))
    return Err(fmt::format(
        "Bedrock model {} is not enabled for this AWS account in {}; request access in the Bedrock "
        "console or point VORN_REVIEW_BEDROCK_MODEL_A/_B at a model you can call",
        Quote(m), r));
  // The id is what is most often wrong: a typo, or a model of another provider or region.
  if (has("model identifier is invalid") || has("could not resolve the model"))
    return Err(fmt::format(
        "Bedrock does not know the model id {} in region {}: check the id "
        "(VORN_REVIEW_BEDROCK_MODEL_A/_B), or set AWS_REGION to a region where it is offered (vorn "
        "defaults to {})",
        Quote(m), r, kDefaultBedrockRegion));
  // The keys were accepted: the identity's policy lacks the action.
  if (size_t at = lower.find("not authorized to perform"); at != std::string::npos) {
    // The offset was found in the lowered copy and is applied to the original, so that the action
    // keeps its capitals.
    std::string_view rest =
        std::string_view(detail).substr(at + std::string_view("not authorized to perform").size());
    // For "... not authorized to perform: bedrock:InvokeModel on resource ..." this skips ": " and
    // the next line cuts at the blank, leaving "bedrock:InvokeModel". Clamping to the size keeps a
    // text that ends here from failing.
    rest.remove_prefix(std::min(rest.find_first_not_of(": \t"), rest.size()));
    std::string_view action = rest.substr(0, rest.find_first_of(" \t\r\n,;\"'"));
    // An IAM action is "service:Action"; "... perform this operation" names none.
    if (size_t colon = action.find(':');
        colon == 0 || colon == std::string_view::npos || colon + 1 == action.size())
      action = {};
    return Err(fmt::format(
        "AWS denied {} on Bedrock model {} in {}: the credentials are valid, but their IAM policy "
        "does not allow it; grant it for this model, or point VORN_REVIEW_BEDROCK_MODEL_A/_B at a "
        "model it covers ({})",
        action.empty() ? std::string("the call") : std::string(action), Quote(m), r, detail));
  }
  // Looks at the wording as well as the status, so a signature or token complaint is recognised
  // under other codes too.
  if (has("security token") || has("signature") || has("unrecognizedclient") || statusCode == 401 ||
      statusCode == 403)
    return Err(
        fmt::format("AWS rejected the Bedrock credentials for {} in {}: check AWS_ACCESS_KEY_ID / "
                    "AWS_SECRET_ACCESS_KEY, and AWS_SESSION_TOKEN if they are temporary ({})",
                    m, r, detail));
  // The stem covers "throttling", "throttled" and "ThrottlingException", whatever status they come
  // with.
  if (statusCode == 429 || has("throttl"))
    return Err(
        fmt::format("Bedrock throttled {} in {}; retry, or {} ({})", m, r, lowerConcurrencyAdvice(), detail));
  if (!detail.empty())
    return Err(fmt::format("Bedrock model {} in {} returned {}: {}", m, r, status, detail));
  return Err(fmt::format("Bedrock model {} in {} returned {}", m, r, status));
}

// Labels must match exactly, letter case included; an unknown one gets the neutral "answer", which
// still fits the sentences built around it.
std::string unreadAnswerPart(std::string_view label) {
  if (label == "judge") return "verdicts";
  if (label == "AI review") return "findings";
  if (label == "de-duplication") return "same-defect answers";
  return "answer";
}

// The parse error is quoted in the new text and also passed on to WrapText. `cap` is just printed,
// so it should be the cap the request was made with.
Error describeTruncatedCompletion(std::string_view label, int cap, Error err) {
  std::string text = fmt::format(
      "{} response stopped at the {}-token output cap before its JSON was complete, so no {} could be "
      "read ({})",
      label, cap, unreadAnswerPart(label), err.text());
  return WrapText(std::move(text), std::move(err));
}

Error describeRefusedCompletion(std::string_view label, Error err) {
  std::string text =
      fmt::format("{} model refused to answer (stop reason refusal), so no {} could be read ({})", label,
                  unreadAnswerPart(label), err.text());
  return WrapText(std::move(text), std::move(err));
}

// True when the text, after blanks and one opening code fence, starts with something other than
// "{". "Sorry, ..." gives true; "```json\n{..." gives false, as do an empty text and a fence with
// nothing after it. An object further on in the text is not looked for.
bool answeredProse(std::string_view content) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto skipBlanks = [&](std::string_view s) {
    return s.substr(std::min(s.find_first_not_of(kBlanks), s.size()));
  };
  std::string_view rest = skipBlanks(content);
  if (rest.starts_with("```")) {
    const size_t nl = rest.find('\n');
    // The fence's whole line is dropped, so a language tag such as "json" is not taken for prose.
    rest = nl == std::string_view::npos ? std::string_view() : skipBlanks(rest.substr(nl + 1));
  }
  return !rest.empty() && !rest.starts_with('{');
}

// `err` comes back unchanged unless the stop reason explains it, so a plain parse error keeps its
// own message.
Error describeUnreadCompletion(const bedrockCompletion& completion, std::string_view label, int cap,
                               Error err) {
  if (completion.truncated()) return describeTruncatedCompletion(label, cap, std::move(err));
  if (completion.refused()) return describeRefusedCompletion(label, std::move(err));
  return err;
}

std::string lowerConcurrencyAdvice() {
  return fmt::format("lower review concurrency with VORN_REVIEW_FANOUT_CONCURRENCY (now {})",
                     fanOutConcurrency(std::numeric_limits<int>::max()));
}

// Despite the name, a failed encoding is returned to the caller as an error.
Result<std::string> mustJSON(const OJson& value) {
  auto out = base::json::Encode(value);
  if (!out) return Fail(Wrap("encode model input", out.error()));
  return out;
}

namespace {

// A stray "{" in prose followed by an odd number of quotes reads the rest as one string, so the
// answer after it is hidden. The search then starts again just after that brace, a few times at
// most: each start costs one pass.
constexpr int kMaxSearchRestarts = 8;

// Holds references to the caller's score and stop token, and best_text is a view into `content`,
// so it must not outlive them. `best`, `best_text` and `pos` carry over from one pass to the next:
// a restart adds to what was found and does not begin anew.
struct answerSearch {
  std::string_view content;
  const answerScore& score;
  const std::stop_token& stop;
  int best = 0;
  std::string_view best_text;
  size_t pos = 0;  // the end of the answer taken last
  braceScan scan;  // its memory serves every pass

  // Searches from start on. With mayRestart, stops at the first outermost candidate that is
  // not JSON (or never closes), held nothing taken and holds another "{", and says where the
  // next search starts.
  std::optional<size_t> from(size_t start, bool mayRestart) {
    // Scans the full content from an offset, not a substring, so positions from different passes
    // can be compared.
    closedJSONObjects(content, start, stop, scan);
    std::vector<braceSpan>& spans = scan.closed;
    // The objects in the order they open, and the complete ones around each: those still open there.
    std::vector<size_t> order(spans.size());
    // Indexes are sorted, not the spans: `inner` and `scores` depend on the spans staying in
    // closing order.
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return spans[a].begin < spans[b].begin; });
    // A stack of end positions. In {"a":{},"b":{}} the outer object ends at 15 and the first inner
    // one at 7; the second opens at 12, so 7 is popped and 15 stays, giving enclosing 1.
    std::vector<size_t> around;
    for (size_t i : order) {
      while (!around.empty() && around.back() <= spans[i].begin) around.pop_back();
      spans[i].enclosing = around.size();
      around.push_back(spans[i].end);
    }

    // One parse scores an object and every object inside it up to where the text stops being
    // JSON: the parser closes them in the order the pass did. -1: not scored yet.
    std::vector<int> scores(spans.size(), -1);
    auto parse = [&](size_t at) -> bool {
      // Starts at the first descendant and moves on with each object the parser closes. For
      // {"a":{}} the first object_end fills entry 0 and the second entry 1, the object itself.
      size_t next = spans[at].inner;
      Json::parser_callback_t scoreEach = [&](int, Json::parse_event_t event, Json& parsed) {
        if (stop.stop_requested()) return false;  // the rest is read without being kept
        if (event == Json::parse_event_t::object_end && next <= at)
          scores[next++] = score ? score(parsed) : 0;
        return true;
      };
      std::string_view text = content.substr(spans[at].begin, spans[at].end - spans[at].begin);
      // Without exceptions: a chatty reply may hold many broken candidates.
      Json whole = Json::parse(text.begin(), text.end(), scoreEach, false);
      // When the text breaks off as JSON, the object itself gets 0 and is not tried again.
      // Descendants closed before the break keep their scores; later ones stay at -1 and get a
      // parse of their own.
      if (scores[at] < 0) scores[at] = 0;
      return !whole.is_discarded();
    };

    // The outermost candidate being read: where it starts, where it ends, whether it is JSON.
    struct outer {
      size_t begin, end;
      bool json;
      size_t taken_before;  // pos when it was reached
    };
    std::optional<outer> current;
    auto restartAfter = [&](const outer& o) -> std::optional<size_t> {
      // An answer taken inside the candidate moves `pos`, which shows that the scan did read it
      // sensibly; a restart is then not needed.
      if (!mayRestart || o.json || pos != o.taken_before) return std::nullopt;
      // Without another brace in it, a new start would read what this pass read.
      if (content.substr(0, o.end).find('{', o.begin + 1) == std::string_view::npos) return std::nullopt;
      // One past the rejected brace, so the start moves forward with every restart.
      return o.begin + 1;
    };
    // Judges the candidate being left before the new one takes its place; a returned value ends
    // the pass at once.
    auto enter = [&](const outer& o) -> std::optional<size_t> {
      std::optional<size_t> next;
      if (current) next = restartAfter(*current);
      current = o;
      return next;
    };

    bool in_unclosed = false;
    // Outer objects come before those inside them, so a wrapper that scores is taken whole and its
    // contents are skipped.
    for (size_t i : order) {
      if (stop.stop_requested()) return std::nullopt;
      const braceSpan& span = spans[i];
      if (span.top) {
        if (auto next = enter({span.begin, span.end, false, pos})) return next;
      } else if (!in_unclosed && span.begin > scan.unclosed) {
        // Objects after the unclosed brace stand inside it and are not `top`. The brace is entered
        // once, as a candidate reaching to the end of the content, before the first of them is
        // read.
        in_unclosed = true;
        if (auto next = enter({scan.unclosed, content.size(), false, pos})) return next;
      }
      // Inside the answer taken last, not JSON, or too deep to be an answer.
      if (span.begin < pos || !span.paired || span.enclosing > kMaxAnswerNesting) continue;
      // A parse of an enclosing object may have scored this one already. A top object has nothing
      // around it, so it is parsed here if it gets this far, and that settles `json` for the
      // restart decision.
      if (scores[i] < 0) {
        const bool json = parse(i);
        if (span.top) current->json = json;
      }
      const int s = scores[i];
      if (s <= 0) continue;  // an object inside this one may still be the answer
      // Strictly greater, so the earlier of two equal answers stays.
      if (s > best) {
        best = s;
        best_text = content.substr(span.begin, span.end - span.begin);
      }
      // Moves past the object even when it did not beat the best, so that its parts are not rated
      // as answers of their own.
      pos = span.end;
    }
    // The loop enters the unclosed brace only if a complete object follows it; otherwise it is
    // entered here, which also judges the candidate before it.
    if (!in_unclosed && scan.unclosed != std::string_view::npos)
      if (auto next = enter({scan.unclosed, content.size(), false, pos})) return next;
    // The last candidate has no successor to trigger its check, so it is judged here.
    return current ? restartAfter(*current) : std::nullopt;
  }
};

}  // namespace

// Returns the highest-scoring object exactly as it stands in the content, or "" if none scores
// above zero or a stop was requested. In `use {x" then {"ok":1}` the first pass opens at 4 and
// ends inside a string; the second starts at 5, ignores the stray quote and finds the object at
// 13.
std::string pickAnsweringJSONObject(std::string_view content, const answerScore& score,
                                    std::stop_token stop) {
  answerSearch search{content, score, stop};
  size_t start = 0;
  for (int restarts = 0;; restarts++) {
    // Eight passes may ask for a restart; the ninth may not and reads to the end, so the loop
    // ends.
    auto next = search.from(start, restarts < kMaxSearchRestarts);
    // Tested before the result is used, since a stopped pass looks like a finished one and may
    // have missed a better answer.
    if (stop.stop_requested()) return "";
    if (!next) break;
    start = *next;
  }
  return std::string(search.best_text);
}

}  // namespace vorn::codereview
