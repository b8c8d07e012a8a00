#include <algorithm>

#include "base/strings.h"
#include "platform/process.h"
#include "vcs/exit_error.h"
#include "vcs/revision.h"

namespace vorn::vcs {

Result<std::vector<std::string>> RevisionIDsInGitRange(Context ctx, std::string_view repo_root,
                                                       std::string_view ref_range) {
  std::string root = base::TrimSpace(repo_root);
  std::string range = base::TrimSpace(ref_range);
  if (root.empty()) return Fail("repo root required");
  if (range.empty()) return std::vector<std::string>{};
  // A range that reads as an option never reaches git.
  if (range[0] == '-') return Fail("git log " + range + ": ref range must not begin with \"-\"");

  std::vector<std::string> argv = {
      "git", "-c", "color.ui=never", "-C", root, "log", "--no-show-signature", "--format=%B", range};
  if (range.find("..") == std::string::npos) {
    argv.push_back("--not");
    argv.push_back("--remotes");
  }
  // Only standard output is parsed: git's warnings must not read as messages.
  platform::RunOptions opts;
  opts.git_clean_env = true;
  opts.stop = ctx;
  auto r = platform::Run(argv, opts);
  if (!r) return Fail(WrapText("git log " + range + ": " + r.error().message + "\n", r.error()));
  if (!r->ok()) {
    Error cause = ExitError(*r);
    return Fail(WrapText("git log " + range + ": " + cause.message + "\n" + base::TrimSpace(r->err), cause));
  }

  std::vector<std::string> ids;
  for (const auto& piece : base::Split(r->out, "\n\n"))
    for (auto& id : ParseRevisionIDsFromMessage(piece))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  return ids;
}

}  // namespace vorn::vcs
