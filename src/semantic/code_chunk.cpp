/*
 * Builds every text that is derived from a chunk record: the embedding text, the card text of a
 * whole file, and a blank-separated term list. Text hands over to cardText when Card is set, and
 * both begin with the same header lines. Names and paths run through SplitIdentifier, so their
 * lower-case words stand beside the original spelling. Results depend on the arguments and the
 * chunk's own fields; nothing is kept between calls.
 */
#include "semantic/code_chunk.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "semantic/unicode.h"

namespace vorn::semantic {
namespace {

constexpr std::string_view kTruncatedMark = "\n[truncated]\n";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string stemOf(std::string_view filePath) {
  std::string name = base::path::Base(filePath);
  return base::TrimSuffix(name, base::path::Ext(name));
}

// A "." part can come back for a file without a directory; pathWords and SymbolText each drop it.
std::vector<std::string> directoryParts(std::string_view filePath) {
  return base::Split(base::path::Dir(filePath), "/");
}

bool isWordBreak(uint32_t r) { return r == ' ' || r == '-' || r == '.' || r == '/' || r == '_'; }

}  // namespace

// FullSummary plays no part in the test, and a Summary of blanks counts as empty.
bool FileContext::Empty() const { return base::IsBlank(Summary) && Outline.empty(); }

std::vector<std::string> SplitIdentifier(std::string_view identifier) {
  std::string id = base::TrimSpace(identifier);
  std::vector<std::string> words;
  if (id.empty()) return words;
  // Decoded up front because the case rules below look one rune back and one rune ahead.
  std::vector<uint32_t> runes;
  runes.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    uint32_t r;
    bool ok;
    i += base::DecodeRune(id, i, r, ok);
    runes.push_back(r);
  }
  std::string current;
  auto endWord = [&] {
    if (current.empty()) return;
    std::string word = lowerText(current);
    current.clear();
    // Drops one-byte words and repeats, keeping the order of first appearance.
    if (word.size() >= 2 && !contains(words, word)) words.push_back(std::move(word));
  };
  for (size_t i = 0; i < runes.size(); i++) {
    uint32_t r = runes[i];
    if (isWordBreak(r)) {
      endWord();
      continue;
    }
    if (i > 0 && isUpperRune(r)) {
      uint32_t prev = runes[i - 1];
      // A digit counts like a lower-case letter, so sha256Sum gives sha256 and sum, while sha256
      // stays whole.
      bool afterLower = isLowerRune(prev) || isDigitRune(prev);
      // The last capital of a run belongs to the next word: in HTTPRequest the break falls before
      // R, since P is upper case and e is lower case.
      bool acronymEnd = isUpperRune(prev) && i + 1 < runes.size() && isLowerRune(runes[i + 1]);
      if (afterLower || acronymEnd) endWord();
    }
    appendRune(current, r);
  }
  endWord();
  // A name that is its own single word yields nothing, so "Parse" gives an empty list, while
  // "_parse" still gives parse.
  if (words.size() == 1 && words[0] == lowerText(id)) words.clear();
  return words;
}

// Repeats are dropped across all names: ReadFile and ReadLine give "read file line".
std::string wordsOf(const std::vector<std::string>& identifiers) {
  std::vector<std::string> words;
  for (const auto& id : identifiers)
    for (auto& w : SplitIdentifier(id))
      if (!contains(words, w)) words.push_back(std::move(w));
  return base::Join(words, " ");
}

// Each directory and the stem is added whole, then in words: src/semantic/code_chunk.cpp gives
// "src semantic code_chunk code chunk".
std::string pathWords(std::string_view filePath) {
  std::vector<std::string> words;
  auto add = [&](std::string_view w) {
    std::string word = lowerText(base::TrimSpace(w));
    if (word.empty() || word == "." || contains(words, word)) return;
    words.push_back(std::move(word));
  };
  auto addWithWords = [&](std::string_view part) {
    add(part);
    for (const auto& w : SplitIdentifier(part)) add(w);
  };
  for (const auto& part : directoryParts(filePath)) addWithWords(part);
  addWithWords(stemOf(filePath));
  return base::Join(words, " ");
}

std::string limitBytes(std::string_view text, int maxBytes) {
  if (maxBytes <= 0) return "";
  if (text.size() <= size_t(maxBytes)) return std::string(text);
  bool marked = size_t(maxBytes) > kTruncatedMark.size();
  // The mark takes 13 bytes, so a limit of 8000 leaves at most 7987 for the text; a limit of 13 or
  // less gets no mark. The loop below steps back over UTF-8 continuation bytes, so a character
  // that straddles the cut is dropped whole.
  size_t cut = marked ? maxBytes - kTruncatedMark.size() : size_t(maxBytes);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  std::string out(text.substr(0, cut));
  if (marked) out += kTruncatedMark;
  return out;
}

// A sentence ends at a full stop followed by a blank or tab. Without such a stop the whole text is
// returned, which also covers a full stop at the very end.
std::string firstSentence(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] != '.' || (text[i + 1] != ' ' && text[i + 1] != '\t')) continue;
    std::string_view before = text.substr(0, i);
    size_t blank = before.find_last_of(" \t");
    std::string_view word = blank == std::string_view::npos ? before : before.substr(blank + 1);
    // Abbreviations and initials do not end a sentence.
    if (word == "e.g" || word == "i.e" || word == "etc" || word == "cf" || word.size() == 1) continue;
    return std::string(text.substr(0, i + 1));
  }
  return std::string(text);
}

std::string collapseSpace(std::string_view text) { return base::Join(base::Fields(text), " "); }

std::string joinWithinBudget(const std::vector<std::string>& parts, size_t maxBytes) {
  std::vector<std::string> taken;
  size_t total = 0;
  for (const auto& part : parts) {
    // total includes one separator per part taken, so parts of 4 and 5 bytes exactly fill a budget
    // of 10. The first part that does not fit ends the list, even if a later one would fit.
    if (total + part.size() > maxBytes) break;
    taken.push_back(part);
    total += part.size() + 1;
  }
  return base::Join(taken, " ");
}

namespace {

// Collects labelled header lines, each ended by LF.
struct Lines {
  std::string out;
  void add(std::string text) {
    out += text;
    out += '\n';
  }
};

// The lines both texts begin with: the repository, the file and its path words.
Lines headerStart(const CodeChunk& c, std::string_view repoFullName) {
  Lines h;
  std::string repo = base::TrimSpace(repoFullName);
  if (!repo.empty()) h.add(fmt::format("repo: {}", repo));
  h.add(fmt::format("file: {}", c.FilePath));
  if (auto words = pathWords(c.FilePath); !words.empty()) h.add(fmt::format("path words: {}", words));
  return h;
}

}  // namespace

std::string CodeChunk::Text(std::string_view repoFullName) const {
  if (Card) return cardText(repoFullName);
  Lines h = headerStart(*this, repoFullName);
  h.add(fmt::format("lines: {}-{}", StartLine, EndLine));
  h.add(fmt::format("language: {}", Language));
  if (!Package.empty()) h.add(fmt::format("package: {}", Package));
  if (!SymbolKind.empty()) h.add(fmt::format("kind: {}", SymbolKind));
  if (!Symbol.empty()) h.add(fmt::format("symbol: {}", Symbol));
  // The list needs two entries to appear; the word line below is made from one entry as well.
  if (Symbols.size() >= 2) h.add(fmt::format("symbols: {}", base::Join(Symbols, ", ")));
  if (auto words = wordsOf(Symbols); !words.empty()) h.add(fmt::format("symbol words: {}", words));
  if (!Context.Outline.empty()) h.add(fmt::format("file declares: {}", base::Join(Context.Outline, ", ")));
  if (!Context.Summary.empty()) h.add(fmt::format("file summary: {}", Context.Summary));
  h.add(fmt::format("doc_type: {}", DocType));
  h.add("---");
  // The limit applies to the body alone, and the header comes on top of it.
  return h.out + limitBytes(Body, int(codeMaxChunkBytes));
}

// Uses Context.FullSummary where Text uses the shorter Summary, and leaves out Body.
std::string CodeChunk::cardText(std::string_view repoFullName) const {
  Lines h = headerStart(*this, repoFullName);
  h.add(fmt::format("language: {}", Language));
  if (!Package.empty()) h.add(fmt::format("package: {}", Package));
  h.add(fmt::format("lines: {}-{}", StartLine, EndLine));
  h.add(fmt::format("doc_type: {}", DocType));
  h.add("---");
  h.add(fmt::format("This file is {}.", FilePath));
  if (!Context.Outline.empty()) {
    h.add(fmt::format("It declares: {}.", base::Join(Context.Outline, ", ")));
    if (auto words = wordsOf(Context.Outline); !words.empty()) h.add(fmt::format("In words: {}.", words));
  }
  if (!Context.FullSummary.empty()) h.add(fmt::format("What it is for: {}", Context.FullSummary));
  return h.out;
}

// Repeats are found by exact comparison, so Run and the word run taken from RunAll both stay.
// Symbols come first, then package, file name, stem and directories.
std::string CodeChunk::SymbolText() const {
  std::vector<std::string> terms;
  auto add = [&](std::string_view t) {
    std::string term = base::TrimSpace(t);
    if (term.empty() || contains(terms, term)) return;
    terms.push_back(std::move(term));
  };
  for (const auto& symbol : Symbols) {
    add(symbol);
    for (const auto& w : SplitIdentifier(symbol)) add(w);
  }
  add(Package);
  add(base::path::Base(FilePath));
  std::string stem = stemOf(FilePath);
  add(stem);
  for (const auto& w : SplitIdentifier(stem)) add(w);
  for (const auto& part : directoryParts(FilePath))
    if (part != ".") add(part);
  return base::Join(terms, " ");
}

}  // namespace vorn::semantic
