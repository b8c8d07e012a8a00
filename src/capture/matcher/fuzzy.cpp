/*
 * Scores how alike two texts are by the words they share, ignoring order and repetition. TokenSet
 * cuts each text into lower-case tokens, addToken filters them, and Jaccard turns the two sets
 * into a value from 0 to 1.
 */
#include <array>
#include <string>

#include "base/strings.h"
#include "base/unicode.h"
#include "capture/matcher/matcher.h"

namespace vorn::capture::matcher {
namespace {

constexpr std::array<std::string_view, 15> kStopTokens = {"this", "that", "with", "from", "have",
                                                          "will", "your", "they", "them", "then",
                                                          "when", "what", "were", "been", "into"};

void addToken(std::set<std::string>& set, std::string& token) {
  // The length is in bytes, so two letters of two bytes each are enough. The stop list matters
  // only for four-byte tokens, as each of its entries has that length.
  if (token.size() >= 4) {
    bool stop = false;
    for (auto s : kStopTokens) stop = stop || token == s;
    if (!stop) set.insert(token);
  }
  // Cleared for rejected tokens too, or the next word would be glued onto this one.
  token.clear();
}

}  // namespace

std::set<std::string> TokenSet(std::string_view text) {
  std::set<std::string> set;
  std::string token;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c < 0x80) {
      ++i;
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        token += char(c);
      else
        addToken(set, token);
      continue;
    }
    uint32_t r;
    bool ok;
    size_t n = base::DecodeRune(text, i, r, ok);
    i += n;
    // Undecodable bytes end the current token, just as punctuation does.
    uint32_t lower = ok ? base::toLowerRune(r) : 0xFFFD;
    if (ok && (base::isLetterRune(lower) || base::isDigitRune(lower)))
      base::appendRune(token, lower);
    else
      addToken(set, token);
  }
  // A text that ends inside a word has no separator to flush its last token.
  addToken(set, token);
  return set;
}

double Jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t both = 0;
  for (const auto& t : a) both += b.contains(t);
  // Three tokens on each side with two shared give 2 / (3 + 3 - 2) = 0.5. Both sets are non-empty
  // here, so the divisor is at least 1.
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

double FuzzyScore(std::string_view newText, std::string_view addedText) {
  return Jaccard(TokenSet(newText), TokenSet(addedText));
}

}  // namespace vorn::capture::matcher
