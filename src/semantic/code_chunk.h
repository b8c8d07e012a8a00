#pragma once
// The chunk record of the code index, the context shared by a file's chunks, and the texts made
// from a chunk: the embedding text, the file card text and the lexical term list.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::semantic {

constexpr size_t codeFileSummaryBytes = 600;
constexpr size_t codeFileOutlineSymbols = 40;
constexpr size_t codeDocSentenceBytes = 160;
constexpr size_t codeFileCardSummaryBytes = 3500;
constexpr size_t codeMaxChunkBytes = 8000;

// A range of lines of one file (1-based, inclusive) and what it declares.
struct codeUnit {
  int start = 0;
  int end = 0;
  std::string symbol;
  std::string kind;
  std::vector<std::string> symbols;

  int lines() const { return end < start ? 0 : end - start + 1; }
  bool operator==(const codeUnit&) const = default;
};

struct FileContext {
  std::string Summary;      // at most codeFileSummaryBytes
  std::string FullSummary;  // every collected sentence
  std::vector<std::string> Outline;

  bool Empty() const;
  bool operator==(const FileContext&) const = default;
};

struct CodeChunk {
  std::string FilePath;
  std::string Language;
  std::string DocType;
  std::string Package;
  std::string Symbol;
  std::string SymbolKind;
  std::vector<std::string> Symbols;
  int StartLine = 0;
  int EndLine = 0;
  std::string Body;
  std::string ContentHash;
  FileContext Context;
  bool Card = false;

  // The text embedded for this chunk; a card gives its card text.
  std::string Text(std::string_view repoFullName) const;
  std::string cardText(std::string_view repoFullName) const;
  // Terms for keyword search, blank-separated.
  std::string SymbolText() const;

  bool operator==(const CodeChunk&) const = default;
};

// Lower-case words of an identifier: parseHTTPRequest gives parse, http, request.
std::vector<std::string> SplitIdentifier(std::string_view identifier);
std::string wordsOf(const std::vector<std::string>& identifiers);
std::string pathWords(std::string_view filePath);
// At most maxBytes bytes, never splitting a UTF-8 sequence; marked "\n[truncated]\n" when cut
// and there is room for the mark.
std::string limitBytes(std::string_view text, int maxBytes);
std::string firstSentence(std::string_view text);
std::string collapseSpace(std::string_view text);
std::string joinWithinBudget(const std::vector<std::string>& parts, size_t maxBytes);

// The file's outline and summary from its units (before merging) and its comments.
FileContext buildFileContext(const std::vector<std::string>& lines, const std::vector<codeUnit>& units,
                             std::string_view language);
// The comment text at a line (0-based index) and the index of the line after the comment.
std::pair<std::string, size_t> commentBlockAt(const std::vector<std::string>& lines, size_t start,
                                              std::string_view language);
std::string leadingComment(const std::vector<std::string>& lines, std::string_view language);
std::string unitDocComment(const std::vector<std::string>& lines, const codeUnit& unit,
                           std::string_view language);
std::pair<std::string, size_t> readFencedBlock(const std::vector<std::string>& lines, size_t start,
                                               std::string_view fence);
std::pair<std::string, size_t> readBlockComment(const std::vector<std::string>& lines, size_t start);

}  // namespace vorn::semantic
