#pragma once
// Code-quality line hints: single source lines that match known risk patterns (shell and SQL
// injection, unsafe HTML, regular expressions from input, hard-coded secrets, discarded results,
// sleeping, direct logging, panics, unbounded C string calls, blocking calls in async code).
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/rules/changed_lines.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

inline constexpr size_t maxCodeQualityHints = 40;

// The hints of the review's files, best first, at most 40: the scanned files and the change's
// unlisted ones (unlistedChangedFiles). Hints on the lines `changed` holds are marked and come
// first, so the cut never drops the change's own for the rest of the repository's; then by kind
// priority, file and line.
std::vector<CodeQualityHint> collectCodeQualityHints(std::string_view repo_root, const RepoFacts& facts,
                                                     const Options& opts,
                                                     const std::vector<std::string>& unlisted = {},
                                                     ChangedLines* changed = nullptr);
// collectCodeQualityHints on a thread of its own from construction on, so the checkout is read
// while git works; a scan that is never taken is stopped and waited for on destruction. The
// facts must outlive it.
class CodeQualityScan {
 public:
  CodeQualityScan(std::string repo_root, const RepoFacts& facts, const Options& opts);
  CodeQualityScan(const CodeQualityScan&) = delete;
  CodeQualityScan& operator=(const CodeQualityScan&) = delete;
  // Waits for the scan, adds the hints of the change's unlisted files and ranks them as
  // collectCodeQualityHints does; once only.
  std::vector<CodeQualityHint> Take(const std::vector<std::string>& unlisted = {},
                                    ChangedLines* changed = nullptr);

 private:
  std::string root_;
  std::string focus_;
  std::vector<CodeQualityHint> hints_;
  std::jthread thread_;
};

// The hints of one file in line order, at most one per line; none when it cannot be read.
std::vector<CodeQualityHint> qualityHintsForFile(std::string_view repo_root, std::string_view rel);
// The text a hint shows for a trimmed line: the values its secret tests matched become markers,
// then the rest is redacted.
std::string redactedHintText(std::string_view lang, std::string_view line);
// A text of the file `path` (its lines or a diff of it) with every value the secret tests match on
// a line replaced by the same marker a hint shows; the rest stays as it is. What goes to a model
// carries no hard-coded secret of the change.
std::string maskSecretValues(std::string_view path, std::string_view text);
// "go", "python", ... by extension; "" for a file that is not scanned.
std::string qualityLanguage(std::string_view path);
// Every language qualityLanguage gives; bit i of LineRule::languages stands for the i-th.
std::span<const std::string_view> qualityLanguages();

// What the fallback rules make of the hints of a kind.
enum class HintFinding {
  kSecurity = 1,    // one security finding per hint of a changed file, with the row's texts
  kIgnoredResults,  // the one finding that lists the discarded results
  kHintOnly,        // none: the hint informs the brief and the models alone
};

// One line rule: the kind of hint it gives, the languages it reads, its test of a trimmed line,
// the reason the hint carries, the kind's rank among hints (lower first) and the finding it
// makes. Rows of one kind share the rank and the finding.
struct LineRule {
  std::string_view kind;
  unsigned languages;  // bits of qualityLanguages()
  bool (*matches)(std::string_view lang, std::string_view line, bool has_async_def);
  std::string_view reason;
  int priority;
  HintFinding finding;
  std::string_view title, recommendation;  // the security finding's (kSecurity alone)
};
// The line rules in the order they are tried; the first that matches a line gives its hint.
std::span<const LineRule> lineRules();
// The first row of a kind; nullptr for a kind no rule gives.
const LineRule* lineRuleOf(std::string_view kind);

// The line tests, on the trimmed line of a file in the given language.
bool shellInjectionPattern(std::string_view lang, std::string_view line);
bool unsafeHTMLPattern(std::string_view lang, std::string_view line);
bool sqlInterpolationPattern(std::string_view lang, std::string_view line);
bool unsafeRegexCompilePattern(std::string_view lang, std::string_view line);
bool hardcodedSecretPattern(std::string_view lang, std::string_view line);
// The catalogue's token forms and a private key's begin marker: the part of the secret test that
// test files get too.
bool secretTokenPattern(std::string_view line);
bool rustPanicPattern(std::string_view lang, std::string_view line);
bool unsafeBufferPattern(std::string_view lang, std::string_view line);
// has_async_def: the file defines a coroutine (Python's "async def ") or awaits (JavaScript).
bool asyncBlockingPattern(std::string_view lang, std::string_view line, bool has_async_def);
bool ignoredNonCleanupResult(std::string_view line);

}  // namespace vorn::codereview
