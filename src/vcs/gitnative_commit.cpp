/*
 * Gathers the revision ids found in the commit messages of a git log range, each once and in the
 * order git prints them, by running one git log in the repository root and parsing its text.
 */
#include <algorithm>

#include "base/strings.h"
#include "vcs/revision.h"
#include "vcs/service.h"

namespace vorn::vcs {

Result<std::vector<std::string>> RevisionIDsInGitRange(Context ctx, std::string_view repo_root,
                                                       std::string_view ref_range) {
  std::string root = base::TrimSpace(repo_root);
  std::string range = base::TrimSpace(ref_range);
  if (root.empty()) return Fail("repo root required");
  if (range.empty()) return std::vector<std::string>{};
  // A range that reads as an option never reaches git.
  if (range[0] == '-') return Fail("git log " + range + ": ref range must not begin with \"-\"");

  std::vector<std::string> args = {"-c", "color.ui=never", "log", "--no-show-signature", "--format=%B",
                                   range};
  // A lone ref such as "topic" would list its whole history, so commits reachable from
  // remote-tracking refs are left out; "main..topic" already sets its own lower bound.
  if (range.find("..") == std::string::npos) {
    args.push_back("--not");
    args.push_back("--remotes");
  }
  // Only standard output is parsed: git's warnings must not read as messages.
  auto out = StepOutput("git log " + range, NewService().runner().RunStdout(ctx, root, "git", args));
  if (!out) return Fail(out.error());

  std::vector<std::string> ids;
  // Pieces are paragraphs, not commits: one message may span several.
  for (const auto& piece : base::Split(*out, "\n\n"))
    for (auto& id : ParseRevisionIDsFromMessage(piece))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  return ids;
}

}  // namespace vorn::vcs
