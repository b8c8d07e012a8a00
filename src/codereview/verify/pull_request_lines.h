#pragma once
// The lines of a pull request an inline comment may stand on. GitHub takes a comment only on a
// line of the pull request's own diff (base branch's merge base to the head commit, renames
// paired), so a line a merge of the base branch brought in, or an untouched line of a renamed
// file, has no place there, while a line an earlier commit of the branch changed has one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

// One hunk's first line and number of lines on each side, as its header gives them.
struct diffHunk {
  int old_first = 0, old_count = 0;
  int new_first = 0, new_count = 0;
};

struct fileHunks {
  bool deleted = false;  // the new side has no such file
  std::vector<diffHunk> hunks;
};

// Each file's hunks of a unified diff, by the name of its new side (the old one for a deleted
// file). Reads what git prints as it streams in, keeping only the headers, so a large diff
// costs no more memory than its number of hunks.
class diffHunkReader {
 public:
  void Feed(std::string_view chunk);
  std::map<std::string, fileHunks, std::less<>> Take();

 private:
  void line(std::string_view text);
  std::map<std::string, fileHunks, std::less<>> files_;
  std::string head_;  // the current line's first bytes
  bool cut_ = false;  // the current line is longer than what is kept of it
  std::string old_name_;
  fileHunks* current_ = nullptr;
  int old_left_ = 0, new_left_ = 0;
};

// The review's place in the pull request.
struct pullRequestDiffSource {
  // The range the review read; blank for a review of the working tree.
  std::string range;
  // For a working-tree review: revisions that may name the pull request's base branch, best
  // first; the first git knows is taken.
  std::vector<std::string> bases;
};

class PullRequestLines {
 public:
  // Reads the pull request's diff once: the range's, or, for a working-tree review, the one from
  // the merge base of HEAD and the base branch to HEAD, together with the working tree's own
  // changes since HEAD. Nothing (every line refused) when git cannot tell.
  static PullRequestLines Read(const Context& ctx, std::string_view repo_root,
                               const pullRequestDiffSource& source);
  // The head commit's number of a line the review named where a comment may go: the line, for a
  // range review; for a working-tree review only a line the uncommitted changes left as HEAD
  // has it, at HEAD's number. None for a line outside the pull request's diff.
  std::optional<int> CommentLine(std::string_view file, int line) const;

 private:
  std::map<std::string, fileHunks, std::less<>> pull_request_;
  // The working tree against HEAD (hunks without context); none for a range review.
  std::optional<std::map<std::string, fileHunks, std::less<>>> since_head_;
};

// Where a line of the new side of a diff without context lines was on its old side; none for a
// line the diff added or changed.
std::optional<int> oldLineOf(const std::vector<diffHunk>& hunks, int line);

}  // namespace vorn::codereview
