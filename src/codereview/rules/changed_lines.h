#pragma once
// The lines a change adds or modifies, file by file: what makes a line hint a finding about the
// change rather than context from the file around it.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

class ChangedLines {
 public:
  // No change: no line is changed.
  ChangedLines() = default;
  // The change's files and its diff snippets; a file whose snippet was cut, or that has none, has
  // its diff asked of git when it is first asked about.
  ChangedLines(const Context& ctx, std::string repo_root, std::string range,
               const std::vector<std::string>& changed_files, const std::vector<DiffSnippet>& snippets);
  // Whether the change adds or modifies the 1-based line of the file (as it is in the checkout).
  bool Contains(std::string_view file, int line);

 private:
  struct fileLines {
    bool all = false;  // a new file not yet added, or a diff git shows as binary: every line
    std::set<int> lines;
  };
  const fileLines& of(const std::string& file);

  Context ctx_;
  std::string root_, range_;
  std::set<std::string, std::less<>> changed_;
  std::map<std::string, std::string, std::less<>> snippets_;  // whole diffs only
  std::map<std::string, fileLines, std::less<>> known_;
};

// The new-side numbers of the lines a diff adds; several files' diffs may follow each other.
std::set<int> addedLines(std::string_view diff);

}  // namespace vorn::codereview
