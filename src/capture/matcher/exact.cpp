/*
 * Decides whether an edit's text reappears in a hunk regardless of case, punctuation and spacing.
 * Both texts are normalized, cut into n-grams and hashed, and the edit's hashes must then be a
 * subset of the hunk's. Both sides need the same n, otherwise their hashes are not comparable.
 */
#include <string>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "capture/matcher/matcher.h"

namespace vorn::capture::matcher {

// Punctuation vanishes without leaving a gap, so "Foo(bar,  1)" becomes "foobar 1". A carriage
// return is dropped the same way and does not separate words.
std::string NormalizeExact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;  // a blank is pending between two words
  auto keep = [&](char c) {
    // The blank is written only in front of a kept character that follows another, so the result
    // has no leading, trailing or doubled blanks.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c < 0x80) {
      ++i;
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        keep(char(c));
      else if (c == ' ' || c == '\t' || c == '\n')
        blank = true;
      continue;
    }
    // A few letters beyond ASCII lower-case into it (the Kelvin sign, dotted capital I).
    uint32_t r;
    bool ok;
    i += base::DecodeRune(text, i, r, ok);
    // i has already moved past the undecodable bytes, so skipping them cannot stall the loop.
    if (!ok) continue;
    uint32_t lower = base::toLowerRune(r);
    if (lower >= 'a' && lower <= 'z') keep(char(lower));
  }
  return out;
}

std::unordered_set<uint64_t> NgramSet(std::string_view normalized, int n) {
  std::unordered_set<uint64_t> set;
  if (n <= 0) n = 5;
  std::vector<std::string_view> words;
  for (size_t pos = 0; pos < normalized.size();) {
    size_t end = normalized.find(' ', pos);
    if (end == std::string_view::npos) end = normalized.size();
    if (end > pos) words.push_back(normalized.substr(pos, end - pos));
    pos = end + 1;
  }
  const size_t k = static_cast<size_t>(n);
  // Six words with n = 5 give two hashes, for words 0-4 and 1-5.
  if (words.size() >= k) {
    // Words are views into the single-blank text, so a run of k words is one slice of it.
    for (size_t i = 0; i + k <= words.size(); ++i) {
      const char* begin = words[i].data();
      const char* end = words[i + k - 1].data() + words[i + k - 1].size();
      set.insert(base::crypto::Fnv1a64(std::string_view(begin, static_cast<size_t>(end - begin))));
    }
  } else if (normalized.size() >= k) {
    // Short texts fall back to bytes: "foo bar" with n = 5 gives "foo b", "oo ba" and "o bar".
    // Below n bytes the set stays empty.
    for (size_t i = 0; i + k <= normalized.size(); ++i)
      set.insert(base::crypto::Fnv1a64(normalized.substr(i, k)));
  }
  return set;
}

bool ContainsAll(const std::unordered_set<uint64_t>& want, const std::unordered_set<uint64_t>& have) {
  // An empty set is a subset of anything, so without this check an edit too short for one n-gram
  // would match every hunk.
  if (want.empty()) return false;
  for (uint64_t g : want)
    if (!have.contains(g)) return false;
  return true;
}

bool ExactMatch(std::string_view newText, std::string_view addedText, int n) {
  std::string edit = NormalizeExact(newText);
  std::string added = NormalizeExact(addedText);
  if (edit.empty() || added.empty()) return false;
  return ContainsAll(NgramSet(edit, n), NgramSet(added, n));
}

}  // namespace vorn::capture::matcher
