#include "base/http.h"

// Only the constants and types of the header are used; every function is resolved with dlsym so
// the executable never links libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/mask.h"

namespace vorn::base::http {
namespace {

struct CurlAPI {
  bool ok = false;
  std::string load_error;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*free)(void*) = nullptr;
  // The multi interface lets a stop request wake a waiting transfer at once; without it (libcurl
  // before 7.68) the transfer ends at its next progress call, up to a second later.
  bool multi = false;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
};

template <class F>
bool Resolve(void* lib, const char* name, F& out, std::string& err) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    err.assign("libcurl.so.4 lacks ").append(name);
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

const CurlAPI& Curl() {
  static CurlAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      api.load_error = std::string("load libcurl.so.4: ") + (e ? e : "unknown error");
      return;
    }
    std::string& err = api.load_error;
    bool ok = Resolve(lib, "curl_global_init", api.global_init, err) &&
              Resolve(lib, "curl_easy_init", api.easy_init, err) &&
              Resolve(lib, "curl_easy_setopt", api.easy_setopt, err) &&
              Resolve(lib, "curl_easy_perform", api.easy_perform, err) &&
              Resolve(lib, "curl_easy_getinfo", api.easy_getinfo, err) &&
              Resolve(lib, "curl_easy_cleanup", api.easy_cleanup, err) &&
              Resolve(lib, "curl_easy_strerror", api.easy_strerror, err) &&
              Resolve(lib, "curl_slist_append", api.slist_append, err) &&
              Resolve(lib, "curl_slist_free_all", api.slist_free_all, err) &&
              Resolve(lib, "curl_url", api.url, err) && Resolve(lib, "curl_url_set", api.url_set, err) &&
              Resolve(lib, "curl_url_get", api.url_get, err) &&
              Resolve(lib, "curl_url_cleanup", api.url_cleanup, err) &&
              Resolve(lib, "curl_free", api.free, err);
    if (!ok) return;
    std::string missing;
    api.multi = Resolve(lib, "curl_multi_init", api.multi_init, missing) &&
                Resolve(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
                Resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
                Resolve(lib, "curl_multi_perform", api.multi_perform, missing) &&
                Resolve(lib, "curl_multi_poll", api.multi_poll, missing) &&
                Resolve(lib, "curl_multi_wakeup", api.multi_wakeup, missing) &&
                Resolve(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
                Resolve(lib, "curl_multi_cleanup", api.multi_cleanup, missing);
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      err = "libcurl global initialisation failed";
      return;
    }
    api.ok = true;
  });
  return api;
}

std::mutex& UAMutex() {
  static std::mutex m;
  return m;
}
std::string& UAValue() {
  static std::string ua = "vorn";
  return ua;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* StandardReason(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Go's url.Error names the method as "Get", "Post", ...
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// The URL's scheme, lower-cased, as a URL parser reads it; "" when it has none.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      std::string scheme(url.substr(0, i));
      for (char& ch : scheme) ch = AsciiLower(ch);
      return scheme;
    }
    return "";
  }
  return "";
}

// A URL without a "scheme://" still loses anything up to an "@" before its first "/".
std::string ShownURL(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return RedactURLUserinfo(url);
  size_t end = std::min(url.find_first_of("/?#"), url.size());
  size_t at = url.substr(0, end).rfind('@');
  return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
}

struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http(s) URL; nullopt for anything else.
std::optional<Origin> OriginOf(std::string_view url) {
  Origin o;
  o.scheme = SchemeOf(url);
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(o.scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#\\"), rest.size()));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host.reserve(host.size());
  for (char c : host) o.host += AsciiLower(c);
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      o.port = o.port * 10 + (c - '0');
    }
  }
  return o;
}

// True when a redirect to `location` (as the reply gave it) stays within `origin`. Anything
// unclear (backslashes, a scheme-relative form that does not parse) counts as leaving.
bool SameOrigin(const Origin& origin, std::string_view location) {
  if (location.find('\\') != std::string_view::npos) return false;
  if (!SchemeOf(location).empty()) return OriginOf(location) == origin;
  if (location.starts_with("//")) return OriginOf(origin.scheme + ":" + std::string(location)) == origin;
  return true;  // a path, query or fragment of the same origin
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// The absolute URL a redirect's Location names, read against the URL that got it as libcurl
// reads it when it follows; "" when it does not parse.
std::string ResolveLocation(const CurlAPI& api, const std::string& base, const std::string& location) {
  CURLU* u = api.url();
  if (u == nullptr) return "";
  std::string out;
  char* text = nullptr;
  if (api.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      api.url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      api.url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr)
    out = text;
  if (text != nullptr) api.free(text);
  api.url_cleanup(u);
  return out;
}

struct Transfer {
  Response resp;
  size_t limit = 0;
  std::optional<size_t> error_limit;
  bool headers_done = false;  // the final reply's header block has ended
  bool follow = true;         // libcurl follows redirects itself
  // Set when the caller follows redirects within this origin itself: the URL of a redirect there,
  // whose body is then never read (it would only be dropped, and a long one ends the transfer
  // before libcurl tells where the redirect goes).
  const std::string* url = nullptr;
  std::optional<Origin> origin;
  std::string next_url;
  const std::function<bool(const std::string&)>* allow_address = nullptr;
  std::string blocked_address;  // the last address refused
  std::stop_token stop;
};

// The numeric text of a socket address; "" for other families.
std::string AddressText(const curl_sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (a->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr;
  if (a->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr;
  if (raw == nullptr || inet_ntop(a->family, raw, buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Runs before libcurl connects to any address, so a refused one sees no packet.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::string text = AddressText(address);
  if (text.empty() || !(*t->allow_address)(text)) {
    t->blocked_address = text.empty() ? "unknown" : text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer. With a stop token the wait for the network is woken by a stop request, so
// the transfer ends at once rather than at libcurl's next progress call.
CURLcode Perform(const CurlAPI& api, CURL* h, const std::stop_token& stop) {
  if (!stop.stop_possible() || !api.multi) return api.easy_perform(h);
  CURLM* m = api.multi_init();
  if (m == nullptr) return api.easy_perform(h);
  if (api.multi_add_handle(m, h) != CURLM_OK) {
    api.multi_cleanup(m);
    return api.easy_perform(h);
  }
  CURLcode rc = CURLE_OK;
  {
    std::stop_callback wake(stop, [&] { api.multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (api.multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        rc = CURLE_FAILED_INIT;  // unless the handle reports how it ended
        int left = 0;
        while (CURLMsg* msg = api.multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (api.multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  api.multi_remove_handle(m, h);
  api.multi_cleanup(m);
  return rc;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->next_url.empty()) return 0;
  size_t len = size * n;
  const bool success = t->resp.status >= 200 && t->resp.status <= 299;
  const size_t limit = !success && t->error_limit ? *t->error_limit : t->limit;
  size_t room = limit > t->resp.body.size() ? limit - t->resp.body.size() : 0;
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    return 0;  // stop reading: the rest would be dropped anyway
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line = TrimWS(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a redirect) starts a new header block.
    t->resp.headers.clear();
    t->headers_done = false;
    t->next_url.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = TrimWS(rest);
    size_t sp = rest.find(' ');
    std::string_view reason = sp == std::string_view::npos ? std::string_view{} : TrimWS(rest.substr(sp + 1));
    std::string_view code = rest.substr(0, sp);
    int c = 0;
    for (char ch : code) {
      if (ch < '0' || ch > '9') break;
      c = c * 10 + (ch - '0');
    }
    t->resp.status = c;
    if (reason.empty()) reason = StandardReason(c);
    t->resp.status_text = std::to_string(c);
    if (!reason.empty()) {
      t->resp.status_text += " ";
      t->resp.status_text += reason;
    }
    return len;
  }
  if (line.empty()) {
    int c = t->resp.status;
    t->headers_done = c >= 200 && !(t->follow && IsRedirect(c));
    if (t->origin && IsRedirect(c)) {
      const std::string location = t->resp.Header("Location");
      if (!location.empty() && SameOrigin(*t->origin, location)) {
        std::string next = ResolveLocation(Curl(), *t->url, location);
        if (OriginOf(next) == t->origin) t->next_url = std::move(next);
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view name = line.substr(0, colon), value = TrimWS(line.substr(colon + 1));
    t->resp.headers.emplace_back(std::string(name), std::string(value));
  }
  return len;
}

bool HasHeader(const std::vector<Header>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return EqualFoldASCII(h.first, name); });
}

// Removes every occurrence of the URL's userinfo from a text produced by the transport.
std::string ScrubUserinfo(std::string text, std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return text;
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return text;
  std::string userinfo(authority.substr(0, at + 1));
  for (size_t pos; (pos = text.find(userinfo)) != std::string::npos;) text.erase(pos, userinfo.size());
  return text;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

constexpr char kHex[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.first, name)) return h.second;
  }
  return "";
}

void SetDefaultUserAgent(std::string user_agent) {
  std::lock_guard lock(UAMutex());
  UAValue() = std::move(user_agent);
}

std::string DefaultUserAgent() {
  std::lock_guard lock(UAMutex());
  return UAValue();
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Result<Response> Client::Do(const Request& req) const {
  if (!req.same_origin_redirects) return Once(req, true, nullptr);
  // Redirects are followed here, one hop at a time, so that a hop leaving the origin is never
  // sent and its reply (status and first bytes) is the answer.
  const std::optional<Origin> origin = OriginOf(req.url);
  std::optional<Request> hop;  // the request after the first redirect
  for (int redirects = 0;; ++redirects) {
    const Request& current = hop ? *hop : req;
    std::string next;
    auto resp = Once(current, false, &next);
    if (!resp || !IsRedirect(resp->status) || next.empty()) return resp;
    // An origin that cannot be told apart is never left.
    if (!origin || OriginOf(next) != origin || !SameOrigin(*origin, resp->Header("Location"))) return resp;
    if (redirects == kMaxRedirects)
      return Fail(ErrorOp(req.method) + " \"" + ShownURL(next) + "\": stopped after 10 redirects",
                  ErrorKind::kTransport);
    if (!hop) hop = req;
    hop->url = std::move(next);
    // As browsers and Go do: 303 always, and 301/302 for a POST, go on as a GET without a body.
    const bool to_get =
        hop->method != "GET" && hop->method != "HEAD" &&
        (resp->status == 303 || ((resp->status == 301 || resp->status == 302) && hop->method == "POST"));
    if (to_get) {
      hop->method = "GET";
      hop->body.clear();
      std::erase_if(hop->headers, [](const Header& h) {
        return EqualFoldASCII(h.first, "Content-Type") || EqualFoldASCII(h.first, "Content-Length");
      });
    }
  }
}

Result<Response> Client::Once(const Request& req, bool follow, std::string* redirect_url) const {
  const std::string shown_url = ShownURL(req.url);
  const std::string op = ErrorOp(req.method) + " \"" + shown_url + "\"";
  // libcurl would guess "http://" for a URL without a scheme and send the request in clear.
  if (std::string scheme = SchemeOf(req.url); scheme != "http" && scheme != "https")
    return Fail(op + ": unsupported protocol scheme \"" + scheme + "\"", ErrorKind::kTransport);
  const CurlAPI& api = Curl();
  if (!api.ok) return Fail(op + ": " + api.load_error, ErrorKind::kTransport);

  for (const auto& [name, value] : req.headers) {
    // A line break would start a header the caller never asked for.
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos)
      return Fail(op + ": net/http: invalid header field name \"" + name + "\"", ErrorKind::kTransport);
    if (value.find_first_of("\r\n") != std::string::npos)
      return Fail(op + ": net/http: invalid header field value for \"" + name + "\"", ErrorKind::kTransport);
  }

  auto cancelled = [&] {
    Error e = Cancelled();
    e.message = op + ": context canceled";
    return Fail(std::move(e));
  };
  // Stopped already: nothing is sent (libcurl might connect before its first progress call).
  if (req.stop.stop_requested()) return cancelled();

  CURL* h = api.easy_init();
  if (h == nullptr) return Fail(op + ": libcurl could not create a handle", ErrorKind::kTransport);

  Transfer t;
  t.limit = req.max_response_bytes;
  t.error_limit = req.max_error_response_bytes;
  t.follow = follow;
  if (redirect_url != nullptr) {
    t.url = &req.url;
    t.origin = OriginOf(req.url);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;

  auto setl = [&](CURLoption o, long v) { api.easy_setopt(h, o, v); };
  auto setp = [&](CURLoption o, const void* v) { api.easy_setopt(h, o, v); };

  setp(CURLOPT_URL, req.url.c_str());
  setl(CURLOPT_NOSIGNAL, 1L);  // hooks may call from several threads
  if (opts_.timeout.count() > 0) {
    long timeout_ms = static_cast<long>(opts_.timeout.count());
    setl(CURLOPT_TIMEOUT_MS, timeout_ms);
    setl(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  }
  setl(CURLOPT_SSL_VERIFYPEER, 1L);
  setl(CURLOPT_SSL_VERIFYHOST, 2L);
  setp(CURLOPT_PROTOCOLS_STR, "http,https");
  setp(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setl(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  setl(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  setp(CURLOPT_ERRORBUFFER, errbuf);
  setp(CURLOPT_WRITEFUNCTION, reinterpret_cast<const void*>(&OnBody));
  setp(CURLOPT_WRITEDATA, &t);
  setp(CURLOPT_HEADERFUNCTION, reinterpret_cast<const void*>(&OnHeader));
  setp(CURLOPT_HEADERDATA, &t);
  if (req.allow_address) {
    t.allow_address = &req.allow_address;
    setp(CURLOPT_OPENSOCKETFUNCTION, reinterpret_cast<const void*>(&OnOpenSocket));
    setp(CURLOPT_OPENSOCKETDATA, &t);
    setp(CURLOPT_PROXY, "");
  }
  if (req.stop.stop_possible()) {
    t.stop = req.stop;
    setl(CURLOPT_NOPROGRESS, 0L);
    setp(CURLOPT_XFERINFOFUNCTION, reinterpret_cast<const void*>(&OnProgress));
    setp(CURLOPT_XFERINFODATA, &t);
  }

  const std::string& m = req.method;
  if (m == "GET" || m.empty()) {
    setl(CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    setl(CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") setp(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST" || m == "PUT" || m == "PATCH" || !req.body.empty()) {
      setp(CURLOPT_POSTFIELDS, req.body.data());
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  std::string ua;
  if (!opts_.no_user_agent && !HasHeader(req.headers, "User-Agent")) {
    ua = opts_.user_agent.empty() ? DefaultUserAgent() : opts_.user_agent;
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!ua.empty()) lines.push_back("User-Agent: " + ua);
  // libcurl adds these on its own; the callers' servers expect only what is asked for.
  for (const char* d : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(req.headers, d)) lines.push_back(std::string(d) + ":");
  }
  for (const auto& l : lines) hdrs = api.slist_append(hdrs, l.c_str());
  setp(CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = Perform(api, h, req.stop);
  long code = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  api.easy_cleanup(h);
  api.slist_free_all(hdrs);

  if (rc == CURLE_WRITE_ERROR && (t.resp.truncated || !t.next_url.empty())) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()) return cancelled();
  if (rc != CURLE_OK && !t.blocked_address.empty())
    return Fail(op + ": dial " + t.blocked_address + ": blocked address", ErrorKind::kBlockedAddress);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Go's net/http texts, which users and logs already know.
    std::string why = t.headers_done ? "Client.Timeout or context cancellation while reading body"
                                     : "Client.Timeout exceeded while awaiting headers";
    return Fail(op + ": context deadline exceeded (" + why + ")", ErrorKind::kTimeout);
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(TrimWS(errbuf)) : api.easy_strerror(rc);
    return Fail(op + ": " + ScrubUserinfo(detail, req.url), ErrorKind::kTransport);
  }
  if (code != 0) t.resp.status = static_cast<int>(code);
  if (t.resp.status_text.empty()) {
    t.resp.status_text = std::to_string(t.resp.status);
    std::string_view reason = StandardReason(t.resp.status);
    if (!reason.empty()) t.resp.status_text += " " + std::string(reason);
  }
  if (redirect_url != nullptr) *redirect_url = std::move(t.next_url);
  if (req.larger_reply_fails && t.resp.truncated && t.resp.status >= 200 && t.resp.status <= 299)
    return Fail(op + ": reply larger than the " + std::to_string(req.max_response_bytes) + "-byte limit",
                ErrorKind::kTooLarge);
  return std::move(t.resp);
}

Result<Response> Client::Get(const std::string& url, std::vector<Header> headers) const {
  Request r;
  r.method = "GET";
  r.url = url;
  r.headers = std::move(headers);
  return Do(r);
}

Result<Response> Client::Send(const std::string& method, const std::string& url, std::string body,
                              std::vector<Header> headers) const {
  Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return Do(r);
}

Result<Response> Client::PostJSON(const std::string& url, std::string json_body,
                                  std::vector<Header> headers) const {
  if (!HasHeader(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  return Send("POST", url, std::move(json_body), std::move(headers));
}

Result<Response> Client::PostForm(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& form,
                                  std::vector<Header> headers) const {
  if (!HasHeader(headers, "Content-Type"))
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Send("POST", url, EncodeForm(form), std::move(headers));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A path segment keeps the reserved characters that cannot end or split it.
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string RedactURLUserinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

namespace {

constexpr std::string_view kMasked = "[redacted]";
constexpr size_t kMinSecretSize = 8;

// Keys whose values are credentials in the replies of the services this system talks to.
constexpr std::string_view kCredentialKeys[] = {"access_token", "refresh_token", "cli_session_token",
                                                "github_access_token"};

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Every occurrence of from in text, as spans.
void FindAll(std::string_view text, std::string_view from, std::vector<mask::Span>& spans) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string_view::npos; pos += from.size())
    spans.push_back({pos, pos + from.size()});
}

std::string JSONEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The value after `key` at pos: a JSON member ("key": "value", also inside an escaped JSON
// text as \"key\": \"value\") or a form field (key=value). Returns the value's [begin, end).
std::optional<std::pair<size_t, size_t>> ValueAfterKey(std::string_view text, size_t pos, size_t key_len) {
  size_t end_key = pos + key_len;
  if (end_key < text.size() && IsKeyChar(text[end_key])) return std::nullopt;
  char before = pos > 0 ? text[pos - 1] : '\0';
  if (before == '"') {
    bool escaped = pos > 1 && text[pos - 2] == '\\';
    std::string_view quote = escaped ? "\\\"" : "\"";
    size_t i = end_key;
    if (text.compare(i, quote.size(), quote) != 0) return std::nullopt;
    i += quote.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (text.compare(i, quote.size(), quote) != 0) return std::nullopt;
    size_t begin = i + quote.size();
    for (size_t j = begin; j < text.size(); ++j) {
      if (text.compare(j, quote.size(), quote) == 0) return std::pair{begin, j};
      if (!escaped && text[j] == '\\') ++j;  // an escaped character inside the value
    }
    return std::pair{begin, text.size()};
  }
  if ((before == '\0' || before == '&' || before == '?' ||
       std::isspace(static_cast<unsigned char>(before))) &&
      end_key < text.size() && text[end_key] == '=') {
    size_t begin = end_key + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != '&' && text[end] != '"' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    return std::pair{begin, end};
  }
  return std::nullopt;
}

}  // namespace

std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    std::string_view s = TrimWS(secret);
    // Shorter values are no credentials, and masking them would garble the text.
    if (s.size() < kMinSecretSize) continue;
    for (std::string form : {std::string(s), QueryEscape(s), JSONEscaped(s)})
      forms.push_back(std::move(form));
  }
  // A peer may echo what it was sent with any escapes: the secrets and the values of the keys
  // are looked for in the decoded forms of the text too.
  return mask::MaskFound(text, kMasked, [&](std::string_view t, std::vector<mask::Span>& spans) {
    for (const auto& form : forms) FindAll(t, form, spans);
    for (std::string_view key : kCredentialKeys) {
      for (size_t pos = 0; (pos = t.find(key, pos)) != std::string_view::npos; pos += key.size()) {
        if (pos > 0 && IsKeyChar(t[pos - 1])) continue;
        if (auto value = ValueAfterKey(t, pos, key.size()); value && value->first < value->second)
          spans.push_back({value->first, value->second});
      }
    }
  });
}

bool Available() { return Curl().ok; }

}  // namespace vorn::base::http
