#pragma once
// Where a finding points. Models often name a path that does not exist, a line past the end, a
// line unrelated to the finding or one outside the change; anchors are kept only when the line
// can be read inside the repository and relates to the finding, preferring lines of the
// reviewed hunks.
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

// The same findings in the same order, each with its anchors replaced by the validated ones;
// nothing else changes. Runs git against the context's index, which is never written.
std::vector<Finding> validateFindingAnchors(const Context& ctx, std::vector<Finding> findings,
                                            const ReviewContext& review);
// The finding's own file and line as far as the anchor check kept them: the line as one of the
// kept anchors, the file alone when it is a changed one, else neither (after the patch filter,
// which reads the model's own location).
std::vector<Finding> keepValidatedLocations(std::vector<Finding> findings, const ReviewContext& review);
// How many lines root/file has when `line` is past its end; none when the line is there or the
// file cannot be read as a regular file inside the repository.
std::optional<int> linesPastEnd(std::string_view repo_root, std::string_view file, int line);
std::vector<FindingAnchor> validatedAnchorsForFinding(const Context& ctx, const ReviewContext& review,
                                                      const Finding& finding);

std::set<std::string, std::less<>> changedFileSet(const std::vector<std::string>& changed_files);
// Trimmed, without a leading "./" and one leading "/", cleaned; "" for nothing, "." or a path
// that is still absolute.
std::string normalizeAnchorFile(std::string_view file);
// The trimmed text of a 1-based line of root/file; none when the path holds "..", the file is
// not a regular file inside the repository, or it has fewer lines.
std::optional<std::string> anchorLineText(std::string_view repo_root, std::string_view file, int line);
bool anchorRelevantToFinding(std::string_view file, int line, std::string_view line_text,
                             const Finding& finding);
bool sharesUsefulToken(std::string_view haystack, std::string_view text);
// A line this long, with a letter or digit in it, is too particular to stand in a finding's
// words by chance: `x = y + 1` and `if err != nil {` qualify, a lone `}` or `});` does not.
inline constexpr size_t kMinQuotedLineBytes = 8;
// Whether the finding's evidence or summary holds the line's trimmed text, when that text has at
// least kMinQuotedLineBytes and a letter or digit. Only for a line of the reviewed hunks.
bool findingQuotesLine(const Finding& finding, std::string_view line_text);
// Stably by path (bytes), then line.
std::vector<FindingAnchor> sortedAnchors(std::vector<FindingAnchor> anchors);

// Whether line is a new-side line (added or context) of the file's diff: the range's diff when a
// range is given, else the working tree's, else the last commit's.
bool anchorMapsToReviewedHunk(const Context& ctx, std::string_view repo_root, std::string_view ref_range,
                              std::string_view file, int line);
// anchorMapsToReviewedHunk of the working tree.
bool AnchorMapsToChangedHunk(const Context& ctx, std::string_view repo_root, std::string_view file, int line);
// One file's diff over a range, trimmed; "" when git fails or the range begins with "-".
std::string rangeFileDiff(const Context& ctx, std::string_view repo_root, std::string_view range,
                          std::string_view file);
// One file's unstaged then staged diff, each trimmed, joined by a line feed.
std::string fileDiff(const Context& ctx, std::string_view repo_root, std::string_view file);
// One file's diff in the last commit, output and errors as git gave them.
std::string committedFileDiff(const Context& ctx, std::string_view repo_root, std::string_view file);
// Each file's rangeFileDiff, or fileDiff when the range is blank, in the files' order, from one
// git call per side rather than per file. `every_change`: the files are the whole change, so git
// diffs everything instead of matching every path against the list.
std::vector<std::string> reviewedFileDiffs(const Context& ctx, std::string_view repo_root,
                                           std::string_view range, const std::vector<std::string>& files,
                                           bool every_change);
// The diff over every change of a working tree or a range, asked of git before the review knows
// its files.
class ChangeDiff {
 public:
  virtual ~ChangeDiff() = default;
  // The range it diffs; "" for the working tree.
  virtual const std::string& Range() const = 0;
  // reviewedFileDiffs of its change with every_change, from the diff already asked for; once only.
  virtual std::vector<std::string> FileDiffs(const std::vector<std::string>& files) = 0;
};

// Both sides of the working tree's diff over every change, asked of git from construction on,
// before the review knows its files; waited for on destruction. The context must outlive it.
class WorkingTreeDiff final : public ChangeDiff {
 public:
  WorkingTreeDiff(const Context& ctx, std::string repo_root);
  WorkingTreeDiff(const WorkingTreeDiff&) = delete;
  WorkingTreeDiff& operator=(const WorkingTreeDiff&) = delete;
  const std::string& Range() const override { return range_; }
  std::vector<std::string> FileDiffs(const std::vector<std::string>& files) override;

 private:
  std::string range_;
  const Context& ctx_;
  std::string root_;
  std::future<std::optional<std::string>> unstaged_, staged_;
};

// A range's changed files and its diff, from one git call (names and patch together) started on
// construction: the names as `git diff --name-only` lists them, and each file's part as a diff of
// that file alone gives it. Only where the range both adds and deletes files, and git may pair
// them as renames, does a second call list the names, beside the rest of the patch. Waited for on
// destruction; the context must outlive it.
class RangeDiff final : public ChangeDiff {
 public:
  RangeDiff(const Context& ctx, std::string repo_root, std::string range);
  RangeDiff(const RangeDiff&) = delete;
  RangeDiff& operator=(const RangeDiff&) = delete;
  const std::string& Range() const override { return range_; }
  // rangeChangedFiles of the range: sorted, empty when git fails.
  const std::vector<std::string>& Files();
  std::vector<std::string> FileDiffs(const std::vector<std::string>& files) override;

  struct listing {
    std::vector<std::string> names;
    std::optional<std::string> patch;  // each file's part cut as batch diffs are; none when unsure
  };

 private:
  const Context& ctx_;
  std::string root_, range_;
  std::shared_future<listing> run_;
};
bool diffContainsNewLine(std::string_view diff, int line);
// The new side's start line of a hunk header ("@@ -3,4 +12,9 @@" gives 12); 0 when none.
int parseNewHunkStart(std::string_view header);

}  // namespace vorn::codereview
