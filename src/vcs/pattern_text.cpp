/*
 * Steps through bytes one UTF-8 character at a time, so that a hand-written matcher can refuse
 * malformed text where the pattern would.
 */
#include "vcs/pattern_text.h"

namespace vorn::vcs {

size_t patternCharLength(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  const auto lead = static_cast<unsigned char>(s[at]);
  size_t n = lead < 0x80                    ? 1
             : lead >= 0xC2 && lead <= 0xDF ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
  // A character cut off by the end does not count: E2 82 has two of its three bytes and gives 0.
  if (n == 0 || s.size() - at < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  return n;
}

bool matchesDotStar(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    if (s[at] == '\n') return false;
    size_t n = patternCharLength(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace vorn::vcs
