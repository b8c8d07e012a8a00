#include "base/mask.h"

#include <algorithm>
#include <optional>

#include "base/rawjson.h"

namespace vorn::base::mask {
namespace {

constexpr int kMaxDecodeLevels = 3;

// One escape of a text: [from, from + len) of it became [to, to + decodedLen) of the copy.
struct Escape {
  size_t from, len, to, decodedLen;
};

// A copy of a text with its escapes decoded, and where each escape came from.
struct Decoded {
  std::string text;
  std::vector<Escape> escapes;  // in text order, so in copy order too

  // The bytes of the source that byte p of the copy was decoded from.
  Span source(size_t p) const {
    auto after = std::upper_bound(escapes.begin(), escapes.end(), p,
                                  [](size_t pos, const Escape& e) { return pos < e.to; });
    if (after == escapes.begin()) return {p, p + 1};
    const Escape& e = *std::prev(after);
    if (p < e.to + e.decodedLen) return {e.from, e.from + e.len};
    size_t at = e.from + e.len + (p - (e.to + e.decodedLen));
    return {at, at + 1};
  }
  Span source(Span s) const { return {source(s.begin).begin, source(s.end - 1).end}; }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t k = 0; k < 4; k++)
    if (hexValue(s[at + k]) < 0) return false;
  return true;
}

// The length of the escape at i (a backslash or a percent sign), its bytes appended to decoded;
// 0 when there is none.
size_t escapeAt(std::string_view s, size_t i, std::string& decoded) {
  decoded.clear();
  if (s[i] == '%') {
    if (i + 2 >= s.size()) return 0;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return 0;
    decoded += static_cast<char>(hi << 4 | lo);
    return 3;
  }
  if (i + 1 >= s.size()) return 0;
  size_t len = 0;
  if (std::string_view("\"\\/bfnrt").find(s[i + 1]) != std::string_view::npos) {
    len = 2;
  } else if (s[i + 1] == 'u' && hex4(s, i + 2)) {
    // A surrogate pair is one escape, so the character it stands for is found whole.
    const bool high = hexValue(s[i + 2]) == 0xD && hexValue(s[i + 3]) >= 8 && hexValue(s[i + 3]) <= 0xB;
    len = high && s.compare(i + 6, 2, "\\u") == 0 && hex4(s, i + 8) ? 12 : 6;
  }
  if (len > 0) rawjson::AppendUnescaped(decoded, s.substr(i, len));
  return len;
}

// nullopt when the text holds no escape.
std::optional<Decoded> decode(std::string_view s) {
  if (s.find_first_of("\\%") == std::string_view::npos) return std::nullopt;
  Decoded out;
  out.text.reserve(s.size());
  std::string bytes;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' || s[i] == '%') {
      if (size_t len = escapeAt(s, i, bytes); len > 0) {
        out.escapes.push_back({i, len, out.text.size(), bytes.size()});
        out.text += bytes;
        i += len;
        continue;
      }
    }
    out.text += s[i++];
  }
  if (out.escapes.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string MaskFound(std::string_view text, std::string_view with, const Finder& find) {
  std::vector<Span> spans;
  find(text, spans);
  std::vector<Decoded> levels;
  levels.reserve(kMaxDecodeLevels);
  for (int k = 0; k < kMaxDecodeLevels; k++) {
    auto next = decode(k == 0 ? text : std::string_view(levels.back().text));
    if (!next) break;
    levels.push_back(std::move(*next));
    std::vector<Span> found;
    find(levels.back().text, found);
    for (Span s : found) {
      if (s.end <= s.begin) continue;
      for (size_t l = levels.size(); l-- > 0;) s = levels[l].source(s);
      spans.push_back(s);
    }
  }
  std::erase_if(spans, [&](const Span& s) { return s.end <= s.begin || s.end > text.size(); });
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (size_t i = 0; i < spans.size();) {
    Span joined = spans[i++];
    while (i < spans.size() && spans[i].begin <= joined.end)
      joined.end = std::max(joined.end, spans[i++].end);
    out.append(text.substr(last, joined.begin - last));
    out += with;
    last = joined.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace vorn::base::mask
