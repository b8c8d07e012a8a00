#pragma once
// Repository resolution on a store the caller already holds, so one operation opens the
// database once.
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/service.h"

namespace vorn::vcs {

// Backend and authoring base from the stored row found by identity; no row leaves info alone.
void overlayStoredRepo(storage::Store& store, RepoInfo& info);
// HEAD's commit and parents, learnt in the same git call as the paths when asked for.
struct HeadCommits {
  std::string commit;  // empty when the batched call could not answer
  std::vector<std::string> parents;
};

// ResolveVORNRepoAtPath with the overlay read from store (no overlay when store is null).
// known_paths skips the path query when the caller has just made it.
Result<RepoInfo> resolveVORNRepoWithStore(const Service& svc, Context ctx,
                                          const std::string& start_path, storage::Store* store,
                                          const GitPaths* known_paths = nullptr,
                                          HeadCommits* head = nullptr);
Result<bool> isRepoInitializedIn(storage::Store& store, std::string_view git_common_dir,
                                 std::string_view worktree_root);

}  // namespace vorn::vcs
