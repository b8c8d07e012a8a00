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

}  // namespace vorn::vcs
