#include <string>

#include "vcs/repo_lookup.h"
#include "vcs/service.h"

namespace vorn::vcs {
namespace {

// The stored repository row overrides the backend and the authoring base; any failure of the
// store leaves the git facts as they are.
RepoInfo withStoredRepoConfigByIdentity(RepoInfo info) {
  auto store = openStore();
  if (!store) return info;
  overlayStoredRepo(*store, info);
  (void)store->Close();  // every write committed: a failed close loses nothing
  return info;
}

}  // namespace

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
