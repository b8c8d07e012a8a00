/*
 * Condenses a source file into an outline of its symbols and a short prose summary taken from its
 * comments. buildFileContext drives the work: leadingComment and unitDocComment choose a line, and
 * commentBlockAt picks the docstring, block or line-comment reader by what stands there. Each
 * reader returns the joined text and the index of the line after the block. Line indexes here
 * count from 0, while a unit's start counts from 1.
 */
#include <algorithm>

#include "base/strings.h"
#include "semantic/code_chunk.h"

namespace vorn::semantic {
namespace {

// The lists are static, so the returned reference outlives the call. A language not named here
// accepts both "//" and "#".
const std::vector<std::string_view>& lineCommentMarkers(std::string_view language) {
  static const std::vector<std::string_view> slashes{"//"};
  // The first match is the one stripped, so the longer markers come first; with "//" in front,
  // "/// Text" would leave "/ Text".
  static const std::vector<std::string_view> rust{"///", "//!", "//"};
  static const std::vector<std::string_view> hash{"#"};
  static const std::vector<std::string_view> other{"//", "#"};
  if (language == "go" || language == "typescript" || language == "javascript" || language == "java")
    return slashes;
  if (language == "rust") return rust;
  if (language == "python" || language == "ruby" || language == "shell") return hash;
  return other;
}

// The three quotes that open a docstring on this line, or empty.
std::string_view docstringFence(std::string_view line) {
  // The returned views point at literals, not into `rest`, which dies with the call.
  std::string rest = base::TrimLeftSpace(line);
  if (rest.starts_with("\"\"\"")) return "\"\"\"";
  if (rest.starts_with("'''")) return "'''";
  return {};
}

// Decoration lines ("-----", "////", "* * *") carry no prose.
bool hasProse(std::string_view text, std::string_view decoration) {
  // "-----" trims to nothing, while "--- Setup ---" leaves "Setup" and so counts as prose.
  return !base::TrimLeft(base::TrimRight(text, decoration), decoration).empty();
}

}  // namespace

// Needs a line at `start` that opens with `fence`. With no closing fence the block runs to the
// last line.
std::pair<std::string, size_t> readFencedBlock(const std::vector<std::string>& lines, size_t start,
                                               std::string_view fence) {
  std::string rest = base::TrimSpace(base::TrimPrefix(base::TrimSpace(lines[start]), fence));
  // A docstring closed on its opening line ends here. A bare opening fence leaves `rest` empty and
  // goes on to the loop.
  if (rest.ends_with(fence)) return {base::TrimSpace(base::TrimSuffix(rest, fence)), start + 1};
  std::vector<std::string> pieces;
  if (!rest.empty()) pieces.push_back(rest);
  size_t i = start + 1;
  for (; i < lines.size(); i++) {
    size_t pos = lines[i].find(fence);
    std::string text = base::TrimSpace(pos == std::string::npos ? std::string_view(lines[i])
                                                                : std::string_view(lines[i]).substr(0, pos));
    if (!text.empty()) pieces.push_back(text);
    if (pos != std::string::npos) {
      // Steps past the closing line, so the returned index is the first line after the block.
      i++;
      break;
    }
  }
  return {base::Join(pieces, " "), i};
}

std::pair<std::string, size_t> readBlockComment(const std::vector<std::string>& lines, size_t start) {
  std::vector<std::string> pieces;
  size_t i = start;
  for (; i < lines.size(); i++) {
    std::string line = base::TrimSpace(lines[i]);
    bool last = line.find("*/") != std::string::npos;
    std::string_view text = line;
    if (text.starts_with("/**")) {
      text.remove_prefix(3);
    } else if (text.starts_with("/*")) {
      text.remove_prefix(2);
    }
    if (size_t close = text.find("*/"); close != std::string_view::npos) text = text.substr(0, close);
    // One leading star is the comment's margin: " * Reads x" gives "Reads x".
    std::string kept = base::TrimSpace(base::TrimPrefix(base::TrimSpace(text), "*"));
    if (hasProse(kept, "-=*_ \t")) pieces.push_back(std::move(kept));
    if (last) {
      i++;
      break;
    }
  }
  return {base::Join(pieces, " "), i};
}

// Gives "" and `start` unchanged when no comment begins there or `start` is past the end.
// Docstrings and block comments are recognised in any language; only line comments depend on it.
std::pair<std::string, size_t> commentBlockAt(const std::vector<std::string>& lines, size_t start,
                                              std::string_view language) {
  if (start >= lines.size()) return {"", start};
  if (auto fence = docstringFence(lines[start]); !fence.empty()) return readFencedBlock(lines, start, fence);
  if (base::TrimSpace(lines[start]).starts_with("/*")) return readBlockComment(lines, start);
  const auto& marks = lineCommentMarkers(language);
  std::vector<std::string> pieces;
  size_t i = start;
  for (; i < lines.size(); i++) {
    std::string line = base::TrimSpace(lines[i]);
    auto mark =
        std::find_if(marks.begin(), marks.end(), [&](std::string_view m) { return line.starts_with(m); });
    // A blank line carries no marker either, so it ends the block.
    if (mark == marks.end()) break;
    std::string rest = base::TrimSpace(std::string_view(line).substr(mark->size()));
    if (hasProse(rest, "-=*_#/ \t")) pieces.push_back(std::move(rest));
  }
  return {base::Join(pieces, " "), i};
}

std::string leadingComment(const std::vector<std::string>& lines, std::string_view language) {
  size_t i = 0;
  while (i < lines.size() && base::IsBlank(lines[i])) i++;
  return commentBlockAt(lines, i, language).first;
}

std::string unitDocComment(const std::vector<std::string>& lines, const codeUnit& unit,
                           std::string_view language) {
  // The unit's own first line is examined, so a doc comment above the code is found only if the
  // unit begins with it.
  size_t first = size_t(unit.start - 1);
  std::string text = commentBlockAt(lines, first, language).first;
  // A Python docstring sits below its def or class line.
  if (language == "python" && text.empty() && unit.end > unit.start)
    text = commentBlockAt(lines, first + 1, language).first;
  return text;
}

FileContext buildFileContext(const std::vector<std::string>& lines, const std::vector<codeUnit>& units,
                             std::string_view language) {
  FileContext ctx;
  for (const auto& unit : units) {
    if (ctx.Outline.size() >= codeFileOutlineSymbols) break;
    std::string symbol = base::TrimSpace(unit.symbol);
    // Repeated symbols are kept once, at their first place, and do not count towards the cap.
    if (!symbol.empty() && std::find(ctx.Outline.begin(), ctx.Outline.end(), symbol) == ctx.Outline.end())
      ctx.Outline.push_back(std::move(symbol));
  }

  std::vector<std::string> prose;
  size_t total = 0;
  // False means the budget is spent; blank text returns true so the caller goes on to the next
  // unit.
  auto add = [&](std::string_view text) {
    std::string collapsed = collapseSpace(text);
    if (collapsed.empty()) return true;
    std::string sentence = base::TruncateUTF8(firstSentence(collapsed), codeDocSentenceBytes);
    if (total + sentence.size() > codeFileCardSummaryBytes) return false;
    // The extra byte is the joining space: after a sentence of 40 bytes, one of 30 is checked as
    // 41 + 30 = 71, the joined length.
    total += sentence.size() + 1;
    prose.push_back(std::move(sentence));
    return true;
  };
  // Goes first so the file's own comment has first claim on the budget.
  add(leadingComment(lines, language));
  for (const auto& unit : units) {
    if (unit.start < 1 || size_t(unit.start) > lines.size()) continue;
    std::string doc = unitDocComment(lines, unit, language);
    if (!doc.empty() && !add(doc)) break;
  }
  ctx.FullSummary = base::Join(prose, " ");
  // The same sentences under a separate limit, for uses that need a shorter text.
  ctx.Summary = joinWithinBudget(prose, codeFileSummaryBytes);
  return ctx;
}

}  // namespace vorn::semantic
