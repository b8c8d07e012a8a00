#include "vcs/rebase_state.h"

#include "base/files.h"
#include "base/strings.h"
#include "vcs/stack_naming.h"

namespace vorn::vcs {

using base::TrimSpace;

RebaseState rebaseStateOf(std::string_view git_dir) {
  RebaseState state;
  if (git_dir.empty()) return state;
  for (const char* dir : {"rebase-merge", "rebase-apply"}) {
    std::string path = base::path::Join({std::string(git_dir), dir});
    if (!base::files::IsDir(path)) continue;
    state.in_progress = true;
    state.merge_backend = std::string_view(dir) == "rebase-merge";
    // Read as git's own small files are, but a pipe in their place never blocks.
    auto text = base::files::ReadRegularIfExists(base::path::Join({path, "head-name"}));
    std::string name = text && text->has_value() ? TrimSpace(**text) : std::string();
    // "detached HEAD" is written when the rebase started from no branch.
    if (name.starts_with("refs/heads/")) state.head_branch = localBranchName(name);
    if (!state.merge_backend && base::files::Exists(base::path::Join({path, "rebasing"}))) {
      state.branch_moves_after = true;
      auto orig = base::files::ReadRegularIfExists(base::path::Join({std::string(git_dir), "ORIG_HEAD"}));
      if (orig && orig->has_value()) state.orig_head = TrimSpace(**orig);
    }
    return state;
  }
  return state;
}

}  // namespace vorn::vcs
