/*
 * Locates a repository, builds its RepoInfo from git's data, lays the stored row's values over it,
 * and reads or writes that row. Resolution runs from locateRepo to repoInfoAt to
 * overlayStoredRepo; a caller that already holds paths, settings or an open store passes them in
 * to skip that step. openStore remembers failed opens in a map that lasts as long as the process.
 */
#include "vcs/repo_lookup.h"

#include <map>

#include "base/timeutil.h"
#include "storage/db.h"
#include "vcs/git_layout.h"
#include "vcs/store.h"

namespace vorn::vcs {

Result<storage::Store> openStore() {
  // A database that failed to open fails again at once for the rest of the process: another
  // try would wait the busy timeout again, and a hook would hold git up for each.
  static std::map<std::string, Error> failed;
  auto path = storage::DefaultDBPath();
  // When the path itself cannot be worked out there is no key, so such a failure is not
  // remembered.
  if (path)
    if (auto it = failed.find(*path); it != failed.end()) return Fail(it->second);
  auto db = storage::Open();
  if (!db) {
    if (path) failed.emplace(*path, db.error());
    return std::unexpected(db.error());
  }
  return storage::NewStore(std::move(*db));
}

// A failed lookup counts like a missing row, so resolution goes on with git's values. An empty
// stored Backend keeps the caller's, while AuthoringBase is replaced even by an empty value.
void overlayStoredRepo(storage::Store& store, RepoInfo& info) {
  auto row = store.FindRepoByIdentity(info.GitCommonDir, info.RootPath);
  if (!row || !row->has_value()) return;
  const storage::Repo& repo = **row;
  if (!repo.Backend.empty()) info.Backend = repo.Backend;
  info.AuthoringBase = repo.AuthoringBase;
}

Result<GitPaths> locateRepo(const Service& svc, Context ctx, const std::string& start_path) {
  if (auto layout = gitPathsFromLayout(start_path)) return *layout;
  return svc.ResolveGitPaths(ctx, start_path);
}

RepoInfo repoInfoAt(const Service& svc, Context ctx, const GitPaths& paths, storage::Store* store,
                    const RepoSettings* settings) {
  RepoInfo info;
  svc.resolveGitInfo(ctx, paths, info, settings);
  info.RootPath = paths.WorktreeRoot;
  info.GitCommonDir = paths.CommonDir;
  info.GitDir = paths.GitDir;
  info.Backend = "git";
  // Must come last: the lookup needs RootPath and GitCommonDir, and a stored Backend has to
  // replace the "git" default.
  if (store) overlayStoredRepo(*store, info);
  return info;
}

Result<RepoInfo> resolveVORNRepoWithStore(const Service& svc, Context ctx, const std::string& start_path,
                                          storage::Store* store, const GitPaths* known_paths,
                                          const RepoSettings* settings) {
  // start_path is not used on this branch, and nothing here returns an error.
  if (known_paths) return repoInfoAt(svc, ctx, *known_paths, store, settings);
  auto paths = locateRepo(svc, ctx, start_path);
  if (!paths) return Fail(paths.error());
  return repoInfoAt(svc, ctx, *paths, store, settings);
}

Result<int64_t> upsertRepo(storage::Store& store, const RepoInfo& repo) {
  int64_t now = base::timeutil::NowMillis();
  storage::Repo row;
  row.RootPath = repo.RootPath;
  row.GitCommonDir = repo.GitCommonDir;
  row.Backend = repo.Backend;
  row.DefaultRemote = repo.DefaultRemote;
  row.DefaultBranch = repo.DefaultBranch;
  row.AuthoringBase = repo.AuthoringBase;
  row.RemoteURL = repo.RemoteURL;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return store.UpsertRepo(row);
}

// A repository without a row gives false, not an error.
Result<bool> isRepoInitializedIn(storage::Store& store, std::string_view git_common_dir,
                                 std::string_view worktree_root) {
  auto row = store.FindRepoByIdentity(git_common_dir, worktree_root);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return false;
  // Asked with the row's own root, not the worktree_root passed in.
  return store.IsInitializedRepo((*row)->RootPath);
}

Result<bool> isRepoInitializedByIdentity(std::string_view git_common_dir, std::string_view worktree_root) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  auto answer = isRepoInitializedIn(*store, git_common_dir, worktree_root);
  (void)store->Close();  // every write committed: a failed close loses nothing
  return answer;
}

}  // namespace vorn::vcs
