/*
 * Classifies single code points and lower-cases text, with ASCII answered by plain comparisons.
 * Beyond ASCII, a classifier encodes the code point through appendRune and lets RE2 test the bytes
 * against a Unicode category, while toLowerRune asks the C library through one shared locale.
 * lowerText ties these together: it decodes its input, maps each rune and encodes it again with
 * appendRune.
 */
#include "base/unicode.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include "base/strings.h"

namespace vorn::base {
namespace {

bool inCategory(uint32_t r, const RE2& re) {
  std::string bytes;
  appendRune(bytes, r);
  return RE2::FullMatch(bytes, re);
}

// C.UTF-8 ships with libc and carries Unicode's simple case mappings; without it only ASCII
// is lowered.
locale_t utf8Locale() {
  // Created once on first use and shared by later calls; a failed creation is remembered too, as
  // locale_t(0).
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

}  // namespace

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool isLetterRune(uint32_t r) {
  // Setting bit 0x20 folds upper case onto lower, so one range serves both: 'A' (0x41) becomes
  // 0x61, while '[' (0x5B) becomes 0x7B, just past 'z'.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  static const RE2 re(R"(\p{L})");
  return inCategory(r, re);
}

bool isUpperRune(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  static const RE2 re(R"(\p{Lu})");
  return inCategory(r, re);
}

bool isLowerRune(uint32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  static const RE2 re(R"(\p{Ll})");
  return inCategory(r, re);
}

bool isDigitRune(uint32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  static const RE2 re(R"(\p{Nd})");
  return inCategory(r, re);
}

uint32_t toLowerRune(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  locale_t loc = utf8Locale();
  if (loc == locale_t(0)) return r;
  return uint32_t(towlower_l(wint_t(r), loc));
}

std::string lowerText(std::string_view s) {
  std::string out;
  // Only an estimate, since a lower-case form may take more or fewer bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : char(c);
      i++;
      continue;
    }
    uint32_t r;
    bool ok;
    size_t n = base::DecodeRune(s, i, r, ok);
    if (ok) {
      appendRune(out, toLowerRune(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace vorn::base
