/*
 * Handles text as bytes that are usually UTF-8, and Unix paths as plain text. DecodeRune is the
 * base of the first half: the white-space tests, Fields, Quote and ValidUTF8 walk a string through
 * it, moving on by the length it returns, while the cutset trims and case changes look at single
 * bytes. The path functions rest on Clean, which settles "." and ".." by text alone, so symbolic
 * links are not considered; only Abs asks the system for anything, namely the working directory.
 * Results are returned as new strings, and no state is kept between calls.
 */
#include "base/strings.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

namespace vorn::base {

// The caller must pass i below s.size(), as the first byte is read unchecked. Failure returns
// length 1, so a loop that adds the result still moves on and tries again at the very next byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r, bool& ok) {
  unsigned char c = s[i];
  ok = true;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  // The lead byte gives the length and the top bits, and min is the smallest value that needs that
  // length. For E2 82 AC, r goes from 2 to 0x82 to 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    ok = false;
    r = 0xFFFD;
    return 1;
  }
  if (i + n > s.size()) {
    ok = false;
    r = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      ok = false;
      r = 0xFFFD;
      return 1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below min 0x80), values above the Unicode range
  // and UTF-16 surrogates, so each rune has a single accepted encoding.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ok = false;
    r = 0xFFFD;
    return 1;
  }
  return n;
}

namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Length of the white-space rune starting at i, 0 when none.
size_t spaceAt(std::string_view s, size_t i) {
  uint32_t r;
  bool ok;
  size_t n = DecodeRune(s, i, r, ok);
  return ok && isSpaceRune(r) ? n : 0;
}

// Length of the white-space rune ending at end (exclusive), 0 when none.
size_t spaceBefore(std::string_view s, size_t end) {
  // Steps back over continuation bytes to a possible lead byte, at most four bytes away, as no
  // sequence is longer.
  for (size_t n = 1; n <= 4 && n <= end; n++) {
    size_t start = end - n;
    unsigned char c = s[start];
    if ((c & 0xC0) == 0x80) continue;
    // The lengths must match: a space followed by a stray continuation byte decodes as 1 where n
    // is 2, so it is not trimmed. This also rejects a sequence that runs past end, since s is
    // still the whole text.
    return spaceAt(s, start) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (!n) break;
    i += n;
  }
  return std::string(s.substr(i));
}

std::string TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t n = spaceBefore(s, end);
    if (!n) break;
    end -= n;
  }
  return std::string(s.substr(0, end));
}

// The inner result is a temporary that lives until the outer call has made its own copy.
std::string TrimSpace(std::string_view s) { return TrimLeftSpace(TrimRightSpace(s)); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The cutset is a set of bytes in no order, not a suffix; TrimSuffix removes one whole suffix,
// once.
std::string TrimRight(std::string_view s, std::string_view cutset) {
  size_t end = s.size();
  while (end > 0 && cutset.find(s[end - 1]) != std::string_view::npos) end--;
  return std::string(s.substr(0, end));
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  size_t i = 0;
  while (i < s.size() && cutset.find(s[i]) != std::string_view::npos) i++;
  return std::string(s.substr(i));
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  // Adjacent, leading and trailing separators give empty parts: "a,,b" gives three parts, and
  // empty text gives one empty part.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out = Split(s, "\n");
  // Drops just one empty part, the one after a final newline: "a\n\n" keeps "a" and an empty line,
  // and empty text gives no lines.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    size_t start = i;
    // Runs at least once, as the test above found no space at start, so no field is empty. An
    // invalid byte counts as part of the field.
    while (i < s.size() && !spaceAt(s, i)) {
      uint32_t r;
      bool ok;
      i += DecodeRune(s, i, r, ok);
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text stays intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at start each time without moving it on, and the loop would
  // not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Continues after the match in the source, so replaced text is not searched again: "aaaa" with
    // "aa" to "a" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool IsBidiControl(uint32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

namespace {
// Decides what Quote may show as it is. Controls, invisible or zero-width characters, direction
// controls, private-use characters and white space other than the plain space are refused, so that
// they show up as escapes.
bool isPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0xFEFF) return false;
  if (IsBidiControl(r)) return false;
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (isSpaceRune(r) && r != ' ') return false;
  return true;
}
const char kHex[] = "0123456789abcdef";
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    bool ok;
    size_t n = DecodeRune(s, i, r, ok);
    // Writes the original byte, not U+FFFD, so different invalid bytes stay distinct in the
    // output: FF becomes \xff.
    if (!ok) {
      unsigned char c = s[i];
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    bool ok;
    i += DecodeRune(s, i, r, ok);
    if (!ok) return false;
  }
  return true;
}

std::string TruncateUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte cut off; if it continues a sequence, that sequence began earlier and
  // is dropped whole. Cutting "a€" to 2 bytes gives "a".
  size_t end = n;
  // Step back over continuation bytes so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a leading minus but not a plus.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An overflow sets ec, and a number followed by other text, such as "12x", leaves p short of the
  // end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vorn::base

namespace vorn::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t start = i;
    while (i < p.size() && p[i] != '/') i++;
    std::string_view seg = p.substr(start, i - start);
    // Repeated or trailing slashes give empty segments, which vanish here along with ".".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the named segment before it. With none left it is kept in a relative path
      // and dropped at the root: "a/../../b" gives "../b", and "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  // Returns empty text when there was nothing to join, where Clean would give ".".
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p = p.substr(pos + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // Keeps the slash, so "/a" gives "/" rather than empty text; Clean removes it elsewhere, and
  // "a/b/" gives "a/b".
  return Clean(p.substr(0, pos + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    // Stops at the last slash, so a dot in a directory name does not count: "x.d/file" has no
    // extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::optional<std::string> Rel(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in), target = Clean(target_in);
  if (base == target) return ".";
  if (IsAbs(base) != IsAbs(target)) return std::nullopt;
  if (base == ".") base = "";
  auto bs = base.empty() ? std::vector<std::string>{} : vorn::base::Split(TrimLeft(base, "/"), "/");
  auto ts = vorn::base::Split(TrimLeft(target, "/"), "/");
  if (target == ".") ts.clear();
  // Counts the shared leading segments. From "a/b/c" to "a/d" one is shared, so the two left in
  // base become ".." and the result is "../../d".
  size_t k = 0;
  while (k < bs.size() && k < ts.size() && bs[k] == ts[k]) k++;
  for (size_t j = k; j < bs.size(); j++)
    if (bs[j] == "..") return std::nullopt;
  std::vector<std::string> out;
  for (size_t j = k; j < bs.size(); j++) out.push_back("..");
  for (size_t j = k; j < ts.size(); j++) out.push_back(ts[j]);
  if (out.empty()) return ".";
  return vorn::base::Join(out, "/");
}

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  // If the working directory can't be read, the result is cleaned but stays relative.
  if (!getcwd(buf, sizeof buf)) return Clean(p);
  return Join({buf, p});
}

}  // namespace vorn::base::path
