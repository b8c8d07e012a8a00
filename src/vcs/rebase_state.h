#pragma once
// A rebase in progress, as the git dir shows it; the record hooks file picks by it.
#include <string>
#include <string_view>

namespace vorn::vcs {

// What the git dir tells about a rebase: running at all, and with which backend.
struct RebaseState {
  bool in_progress = false;
  bool merge_backend = false;  // rebase-merge/ (else rebase-apply/, also git am's)
  std::string head_branch;     // the branch being rebased; empty for a detached start
  // The apply backend runs its hooks before it moves the branch: the branch still points at
  // orig_head (<git dir>/ORIG_HEAD) and takes HEAD once git finishes.
  bool branch_moves_after = false;
  std::string orig_head;
};
// Read from the files alone; an empty git dir means no rebase.
RebaseState rebaseStateOf(std::string_view git_dir);

}  // namespace vorn::vcs
