/*
 * Sends one identity as a JSON row to a configured HTTP endpoint. NewFromEnv yields a client or
 * null, and the free UpsertIdentity accepts that null, so callers need no check of their own. The
 * method first rebuilds the target URL through upsertURL, then fills in missing fields, encodes a
 * one-element array and posts it. upsertURL splits, decodes, completes and re-encodes the query,
 * and leaves the path and the fragment as given.
 */
#include "lisket/lisket.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace vorn::lisket {

namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

// Returns -1 for a character that is no hex digit, which queryUnescape turns into a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; nullopt on a broken "%" escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the "%": "%4" fails here, "%41" goes on.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2B" this is 2 * 16 + 11 = 43, the "+" character, which is added as a literal and not
      // turned into a blank.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Pairs that cannot be read (broken escapes, ";") are dropped, as lenient query readers do.
Query parseQuery(std::string_view raw) {
  Query q;
  for (const std::string& part : base::Split(raw, "&")) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    size_t eq = part.find('=');
    // Without "=", eq is npos and substr takes the whole part as the key; the value is then empty.
    auto key = queryUnescape(std::string_view(part).substr(0, eq));
    auto value =
        queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (!key || !value) continue;
    // Values of a repeated key are gathered under its first entry: "a=1&b=2&a=3" becomes a with 1
    // and 3, then b with 2. Each entry therefore holds at least one value, which upsertURL relies
    // on when it calls front().
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& kv) { return kv.first == *key; });
    if (it == q.end()) {
      q.emplace_back(*key, std::vector<std::string>{*value});
    } else {
      it->second.push_back(*value);
    }
  }
  return q;
}

// Takes the query by value because it sorts it. Keys come out in byte order, and the values of one
// key keep their order.
std::string encodeQuery(Query q) {
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += base::http::QueryEscape(key);
      out += '=';
      out += base::http::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace

Result<std::string> upsertURL(const std::string& baseURL) {
  // The URL goes into the message with its user information redacted, since it may carry a
  // password.
  auto parseError = [&](std::string_view why) {
    return Fail(Wrap("parse Lisket URL", Err("parse " + base::Quote(base::http::RedactURLUserinfo(baseURL)) +
                                             ": " + std::string(why))));
  };
  for (unsigned char c : baseURL) {
    if (c < 0x20 || c == 0x7f) return parseError("net/url: invalid control character in URL");
  }
  if (baseURL.starts_with(":")) return parseError("missing protocol scheme");

  std::string rest = baseURL;
  std::string fragment;
  // The fragment is cut off before the "?" is looked for, because a "?" after "#" belongs to the
  // fragment.
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string raw_query;
  if (size_t qm = rest.find('?'); qm != std::string::npos) {
    raw_query = rest.substr(qm + 1);
    rest.resize(qm);
  }
  Query q = parseQuery(raw_query);
  // Only a missing or empty on_conflict is filled in; "on_conflict=id" stays. For example,
  // "/t?b=2&a=1#x" becomes "/t?a=1&b=2&on_conflict=email#x".
  auto it = std::find_if(q.begin(), q.end(), [](const auto& kv) { return kv.first == "on_conflict"; });
  if (it == q.end()) {
    q.emplace_back("on_conflict", std::vector<std::string>{"email"});
  } else if (it->second.front().empty()) {
    it->second = {"email"};
  }
  return rest + "?" + encodeQuery(std::move(q)) + fragment;
}

Client::Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      httpClient_(base::http::ClientOptions{.timeout = timeout}) {}

std::unique_ptr<Client> NewFromEnv() {
  std::string url = envTrimmed("VORN_LISKET_URL");
  if (url.empty()) return nullptr;
  return std::make_unique<Client>(std::move(url), envTrimmed("VORN_LISKET_API_KEY"));
}

Status UpsertIdentity(const Client* client, Identity identity) {
  if (client == nullptr) return {};
  return client->UpsertIdentity(std::move(identity));
}

Status Client::UpsertIdentity(Identity identity) const {
  // The URL is built first, so a bad one fails before anything is sent.
  auto url = upsertURL(baseURL_);
  if (!url) return Fail(url.error());
  if (identity.Source.empty()) identity.Source = "vorn";
  if (identity.UpdatedAt.empty()) {
    // The clock gives milliseconds and the formatter takes seconds, hence the division.
    identity.UpdatedAt = base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000);
  }
  base::json::OJson row = base::json::OJson::object();
  row["name"] = identity.Name;
  row["email"] = identity.Email;
  row["source"] = identity.Source;
  if (!identity.VORNVersion.empty()) row["vorn_version"] = identity.VORNVersion;
  row["updated_at"] = identity.UpdatedAt;
  base::json::OJson payload = base::json::OJson::array();
  payload.push_back(std::move(row));
  auto body = base::json::Encode(payload);
  if (!body) return Fail(Wrap("marshal Lisket payload", body.error()));

  base::http::Request req;
  req.method = "POST";
  req.url = *url;
  req.body = std::move(*body);
  // merge-duplicates asks the server to update the row that clashes on the on_conflict column
  // instead of rejecting the new one.
  req.headers = {{"content-type", "application/json"},
                 {"accept", "application/json"},
                 {"prefer", "resolution=merge-duplicates,return=minimal"}};
  // The key goes out in two headers, and a client without a key sends neither.
  if (!apiKey_.empty()) {
    req.headers.emplace_back("authorization", "Bearer " + apiKey_);
    req.headers.emplace_back("apikey", apiKey_);
  }
  req.max_response_bytes = 0;        // the reply body is not read
  req.same_origin_redirects = true;  // the key is in the apikey header
  auto resp = httpClient_.Do(req);
  if (!resp) return Fail(resp.error());
  // A redirect that was not followed lands here too and counts as a failure.
  if (resp->status >= 300)
    return Fail("Lisket request failed: " + base::http::MaskSecrets(resp->status_text, {apiKey_}));
  return {};
}

}  // namespace vorn::lisket
