#pragma once
// Finding the repository and its store row, which every commit does: where the repository is,
// its RepoInfo with the stored overlay, the row written, whether it was initialised. The store
// opener itself is defined here too (declared in store.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/service.h"
#include "vcs/store.h"

namespace vorn::vcs {

// Backend and authoring base from the stored row found by identity; no row leaves info alone.
void overlayStoredRepo(storage::Store& store, RepoInfo& info);

struct RepoSettings;

// Where the repository at start_path is: from the files of its work tree when start_path is
// the top (as in every hook), else from git.
Result<GitPaths> locateRepo(const Service& svc, Context ctx, const std::string& start_path);
// The RepoInfo of located paths, with the store's overlay when store is given; settings when
// the caller has read them already.
RepoInfo repoInfoAt(const Service& svc, Context ctx, const GitPaths& paths, storage::Store* store,
                    const RepoSettings* settings = nullptr);
// ResolveVORNRepoAtPath with the overlay read from store (no overlay when store is null).
// known_paths skips locating when the caller has just done so, settings the configuration read.
Result<RepoInfo> resolveVORNRepoWithStore(const Service& svc, Context ctx, const std::string& start_path,
                                          storage::Store* store, const GitPaths* known_paths = nullptr,
                                          const RepoSettings* settings = nullptr);
Result<bool> isRepoInitializedIn(storage::Store& store, std::string_view git_common_dir,
                                 std::string_view worktree_root);
// The same on a store opened and closed for the question.
Result<bool> isRepoInitializedByIdentity(std::string_view git_common_dir, std::string_view worktree_root);

// The repository row from a RepoInfo (GitDir and BranchName are not stored).
Result<int64_t> upsertRepo(storage::Store& store, const RepoInfo& repo);

}  // namespace vorn::vcs
