#include <map>
#include <string>

#include "base/files.h"
#include "storage/db.h"
#include "vcs/service.h"
#include "vcs/store.h"

namespace vorn::vcs {
namespace {

// The stored repository row overrides the backend and the authoring base; any failure of the
// store leaves the git facts as they are.
RepoInfo withStoredRepoConfigByIdentity(RepoInfo info) {
  auto store = openStore();
  if (!store) return info;
  auto row = store->FindRepoByIdentity(info.GitCommonDir, info.RootPath);
  if (row && row->has_value()) {
    const storage::Repo& repo = **row;
    if (!repo.Backend.empty()) info.Backend = repo.Backend;
    info.AuthoringBase = repo.AuthoringBase;
  }
  (void)store->Close();  // every write committed: a failed close loses nothing
  return info;
}

}  // namespace

Result<storage::Store> openStore() {
  // A database that failed to open fails again at once for the rest of the process: another
  // try would wait the busy timeout again, and a hook would hold git up for each.
  static std::map<std::string, Error> failed;
  auto path = storage::DefaultDBPath();
  if (path)
    if (auto it = failed.find(*path); it != failed.end()) return Fail(it->second);
  auto db = storage::Open();
  if (!db) {
    if (path) failed.emplace(*path, db.error());
    return std::unexpected(db.error());
  }
  return storage::NewStore(std::move(*db));
}

Result<RepoInfo> Service::ResolveVORNRepoAtPath(Context ctx, const std::string& start_path) const {
  auto paths = ResolveGitPaths(ctx, start_path);
  if (!paths) return Fail(paths.error());
  RepoInfo info;
  resolveGitInfo(ctx, *paths, info);
  info.RootPath = paths->WorktreeRoot;
  info.GitCommonDir = paths->CommonDir;
  info.GitDir = paths->GitDir;
  info.Backend = "git";
  return withStoredRepoConfigByIdentity(std::move(info));
}

Result<RepoInfo> Service::ResolveGitRepoAtPath(Context ctx, const std::string& start_path) const {
  auto paths = ResolveGitPaths(ctx, start_path);
  if (!paths) return Fail(paths.error());
  RepoInfo info;
  resolveGitInfo(ctx, *paths, info);
  info.RootPath = paths->WorktreeRoot;
  info.GitCommonDir = paths->CommonDir;
  info.Backend = "git";
  return withStoredRepoConfigByIdentity(std::move(info));
}

}  // namespace vorn::vcs
