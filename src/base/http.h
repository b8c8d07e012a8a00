#pragma once
// HTTP client on libcurl, loaded with dlopen on first use so commands that never reach the
// network (every hook on every commit) do not pay for loading it.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::base::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Replies are read through this limit; bytes past it are dropped and `truncated` is set.
  size_t max_response_bytes = 1 << 20;
  // The limit for a reply whose status is outside 200-299, when it differs.
  std::optional<size_t> max_error_response_bytes;
  // A success reply larger than max_response_bytes is an error of kind "too_large" instead of a
  // cut reply (for peers whose reply is decoded whole).
  bool larger_reply_fails = false;
  // For requests that carry a secret in a custom header, a signature or the body: a redirect is
  // followed only within the request's origin (scheme, host and port), whatever the limits (its
  // body is not read); a redirect elsewhere is returned as the reply (its 3xx status and its
  // first bytes, read through the error limit), so nothing is sent there.
  bool same_origin_redirects = false;
  // When set, every address a connection would be opened to (the first host's, each redirect's,
  // every DNS answer tried) is first given here as numeric text ("127.0.0.1", "::1"). A refused
  // address is never connected to; a request that reached no other fails with kind
  // "blocked_address". Such a request goes through no proxy: the proxy's address is all the
  // check would see.
  std::function<bool(const std::string& address)> allow_address;
  // A stop request ends the transfer with a cancelled error.
  std::stop_token stop;
};

struct Response {
  int status = 0;           // 200
  std::string status_text;  // "200 OK" (code and reason phrase, as Go's resp.Status)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  bool truncated = false;
  // First header value by case-insensitive name, "" when absent.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // whole request, connect included; 0: none
  std::string user_agent;                    // empty: DefaultUserAgent()
  bool no_user_agent = false;                // send no User-Agent at all
};

// The User-Agent of clients that set none, e.g. "vorn/" + version; "vorn" until set.
void SetDefaultUserAgent(std::string user_agent);
std::string DefaultUserAgent();

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  // Transport errors (connect, TLS, time-out) are errors; any HTTP status is a Response.
  // Only http and https URLs (any letter case) are sent; any other scheme, or none, fails with
  // `<Op> "<url>": unsupported protocol scheme "<scheme>"` before anything goes out.
  // A time-out error has kind "timeout" and a text like Go's: `Get "<url>": context deadline
  // exceeded (Client.Timeout exceeded while awaiting headers)` (or "... while reading body");
  // other transport errors have kind "transport". Texts never carry the URL's userinfo.
  // A caller's header with the same name as a default (User-Agent, Content-Type) replaces it.
  Result<Response> Do(const Request& req) const;

  Result<Response> Get(const std::string& url, std::vector<Header> headers = {}) const;
  // Sends `body` with the method; no Content-Type unless given in `headers`.
  Result<Response> Send(const std::string& method, const std::string& url, std::string body,
                        std::vector<Header> headers = {}) const;
  Result<Response> PostJSON(const std::string& url, std::string json_body,
                            std::vector<Header> headers = {}) const;
  Result<Response> PostForm(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& form,
                            std::vector<Header> headers = {}) const;
  const ClientOptions& options() const { return opts_; }

 private:
  // One request; libcurl follows redirects when `follow`. With `redirect_url`, a redirect within
  // the request's origin gives the URL it names there, and its body is not read.
  Result<Response> Once(const Request& req, bool follow, std::string* redirect_url) const;

  ClientOptions opts_;
};

// application/x-www-form-urlencoded and query encoding.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);
// Removes "user[:password]@" from a URL so it can be shown or stored.
std::string RedactURLUserinfo(std::string_view url);
// A text built from a peer's reply, fit to show: every secret the request carried (trimmed,
// form-encoded or JSON-escaped; values under 8 bytes are no credentials and stay) and the value
// of every credential key ("access_token", "refresh_token", "cli_session_token",
// "github_access_token", as JSON member or form field) replaced by "[redacted]", looked for also
// where the text has them JSON-escaped or percent-encoded (base::mask::MaskFound). A peer that
// echoes the request shows nothing secret.
std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets = {});
// True when libcurl could be loaded (for diagnostics and tests).
bool Available();

}  // namespace vorn::base::http
