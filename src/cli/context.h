#pragma once
// The cancellation context handed from the process entry to every command that takes one.
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "storage/sqlite.h"
#include "vcs/service.h"

namespace vorn::cli {

struct Context {
  std::stop_token stop;  // never requested: there is no signal handling
  // The repository the pre-run hook located from the working directory, shared by every copy,
  // so that the command does not ask git again; empty outside a repository.
  std::shared_ptr<std::optional<vcs::GitPaths>> workingRepo =
      std::make_shared<std::optional<vcs::GitPaths>>();
  // Why the pre-run hook could not ready the repository, for a command that runs on regardless
  // (the doctor); empty when it succeeded or did not run.
  std::shared_ptr<std::optional<Error>> autoInitError = std::make_shared<std::optional<Error>>();
  // The store the pre-run hook opened for a push's look at the registration, tuned for a hook
  // and kept for the push, so that a push opens the store once.
  std::shared_ptr<std::optional<storage::DB>> pushStore = std::make_shared<std::optional<storage::DB>>();
};

}  // namespace vorn::cli
