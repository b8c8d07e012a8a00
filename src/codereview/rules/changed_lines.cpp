#include "codereview/rules/changed_lines.h"

#include "base/strings.h"
#include "codereview/context/checkout_context.h"
#include "codereview/policy/options.h"
#include "codereview/verify/anchors.h"

namespace vorn::codereview {

namespace {
// How a snippet cut at its size limit ends: what it shows of the diff is not all of it.
constexpr std::string_view kTruncatedMark = "\n[truncated]\n";
}  // namespace

ChangedLines::ChangedLines(const Context& ctx, std::string repo_root, std::string range,
                           const std::vector<std::string>& changed_files,
                           const std::vector<DiffSnippet>& snippets)
    : ctx_(ctx), root_(std::move(repo_root)), range_(base::TrimSpace(range)) {
  for (auto& f : normalizedChangedFiles(changed_files)) changed_.insert(std::move(f));
  for (const auto& s : snippets)
    if (!s.Diff.ends_with(kTruncatedMark)) snippets_.emplace(base::TrimSpace(s.File), s.Diff);
}

bool ChangedLines::Contains(std::string_view file, int line) {
  const std::string f = base::TrimSpace(file);
  if (line <= 0 || !changed_.contains(f)) return false;
  const fileLines& known = of(f);
  return known.all || known.lines.contains(line);
}

const ChangedLines::fileLines& ChangedLines::of(const std::string& file) {
  if (auto it = known_.find(file); it != known_.end()) return it->second;
  std::string diff;
  if (auto s = snippets_.find(file); s != snippets_.end())
    diff = s->second;
  else
    diff = diffForFile(ctx_, root_, range_, file);
  // A working-tree file changed both in the index and after it shows two diffs, the second
  // numbered as the index has it: the tree against HEAD numbers its lines as the checkout does.
  if (const size_t first = diff.find("diff --git ");
      range_.empty() && first != std::string::npos &&
      diff.find("\ndiff --git ", first + 1) != std::string::npos)
    diff = rangeFileDiff(ctx_, root_, "HEAD", file);
  fileLines out;
  if (isFileContentSnippet(diff) || (base::IsBlank(diff) && range_.empty())) {
    // Git has no diff of a file the working tree adds without `git add`: all of it is new.
    out.all = true;
  } else if (diff.starts_with("Binary files ") || diff.find("\nBinary files ") != std::string::npos) {
    // Git says no more than that the file changed: any of its lines may be the change's.
    out.all = true;
  } else {
    out.lines = addedLines(diff);
  }
  return known_.emplace(file, std::move(out)).first->second;
}

std::set<int> addedLines(std::string_view diff) {
  std::set<int> out;
  int current = 0;  // the next new-side line number inside a hunk; 0 outside
  for (size_t start = 0; start < diff.size();) {
    size_t nl = diff.find('\n', start);
    if (nl == std::string_view::npos) nl = diff.size();
    std::string_view piece = diff.substr(start, nl - start);
    start = nl + 1;
    if (piece.starts_with("@@ ")) {
      current = parseNewHunkStart(piece);
      continue;
    }
    if (current <= 0) continue;
    // Every line of a hunk begins with its sign or a blank; anything else (the next file's
    // header) ends it.
    if (piece.starts_with("\\")) continue;
    if (piece.starts_with("-")) continue;
    if (piece.starts_with("+")) {
      out.insert(current++);
    } else if (piece.empty() || piece.starts_with(" ")) {
      current++;
    } else {
      current = 0;
    }
  }
  return out;
}

}  // namespace vorn::codereview
