/*
 * Splits a web address into scheme, host and port, and decodes percent escapes. Parse works on
 * views of the input, narrowing from the scheme to the authority, then dropping userinfo and
 * separating the port; text is copied only into the resulting URL. Path, query and fragment are
 * neither checked nor returned. PathUnescape is independent of Parse and works on any text given
 * to it.
 */
#include "base/url.h"

#include "base/strings.h"

namespace vorn::base::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme's length (without ":"), 0 when the text does not begin with one.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  if (size_t n = schemeLength(rest); n > 0) {
    u.scheme = ToLower(rest.substr(0, n));
    rest.remove_prefix(n + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // "missing protocol scheme"
  }
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  // With no delimiter find_first_of gives npos, and substr then takes all that is left.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so "a@b@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The unsigned cast lets bytes from 0x80 up pass; as negative chars they would fall under the
  // 0x20 limit.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so three characters from index 1 give "::1"; the colons inside
    // never reach the port split.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without a colon the npos length keeps the whole authority as host.
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (!isDigit(c)) return std::nullopt;
  u.port = std::string(port);
  return u;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" fails here because 0 + 2 reaches its size of 2.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this passes the whole escape, so decoded bytes are not
    // decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

}  // namespace vorn::base::url
