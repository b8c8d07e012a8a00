#pragma once
// What the git hook adapters do: the per-repository opt-out and the prepare-commit-msg step.
#include <string>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct PrepareCommitMsgOptions {
  std::string RepoRoot;
  std::string MessagePath;  // the message file git passes as the hook's first argument
};

// Off only when `git config --bool --get vorn.enabled` answers "false"; unset, unreadable or
// invalid values, a blank root and a missing git all mean enabled.
bool EnabledForRepo(Context ctx, std::string_view repo_root);

// Stamps the message file with its revision trailer; an unchanged message is not written.
Status PrepareCommitMsg(const PrepareCommitMsgOptions& opts);

// The post-commit and post-rewrite adapters join here.

}  // namespace vorn::vcs
