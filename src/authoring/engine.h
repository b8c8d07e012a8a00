#pragma once
// The authoring Engine: the one repository service that the pre-run auto-initialisation and
// `init` share.
#include <functional>
#include <memory>

#include "base/error.h"
#include "vcs/repo_init.h"
#include "vcs/service.h"

namespace vorn::authoring {

class Engine {
 public:
  explicit Engine(vcs::Service service) : vcs_(std::move(service)) {}

  // Ready the repository of the working directory (a no-op outside one).
  Result<vcs::EnsureReadyResult> EnsureReadyRepo(vcs::Context ctx) const;
  // Initialise the repository of the working directory with the user's identity.
  Result<vcs::InitResult> Init(vcs::Context ctx, const vcs::InitOptions& opts) const;
  // Runs fn and puts the working directory's git index back when fn changed it.
  Status PreservingGitIndex(vcs::Context ctx, const std::function<Status()>& fn) const;

  const vcs::Service& VCS() const { return vcs_; }

 private:
  vcs::Service vcs_;
};

std::shared_ptr<Engine> NewEngineWithVCS(vcs::Service service);
// Over a new service on the process runner.
std::shared_ptr<Engine> NewEngine();

}  // namespace vorn::authoring
