/*
 * Passes repository work on to the vcs service that the engine holds; NewEngine builds a fresh
 * service, while NewEngineWithVCS takes one from the caller.
 */
#include "authoring/engine.h"

#include "base/files.h"

namespace vorn::authoring {

Result<vcs::EnsureReadyResult> Engine::EnsureReadyRepo(vcs::Context ctx) const {
  // The directory is read at each call, so a change of directory between calls is followed.
  auto wd = base::files::Getwd();
  if (!wd) return Fail(wd.error());
  return vcs::EnsureReadyRepo(vcs_, ctx, *wd);
}

Result<vcs::InitResult> Engine::Init(vcs::Context ctx, const vcs::InitOptions& opts) const {
  return vcs::InitWithOptions(vcs_, ctx, opts);
}

Status Engine::PreservingGitIndex(vcs::Context ctx, const std::function<Status()>& fn) const {
  return vcs_.PreservingGitIndexForCwd(ctx, fn);
}

std::shared_ptr<Engine> NewEngineWithVCS(vcs::Service service) {
  return std::make_shared<Engine>(std::move(service));
}

std::shared_ptr<Engine> NewEngine() { return NewEngineWithVCS(vcs::NewService()); }

}  // namespace vorn::authoring
