#include "cli/hooks_record.h"

#include <iostream>

#include "base/files.h"
#include "vcs/lifecycle_record.h"

namespace vorn::cli {
namespace {

// An empty --repo means the working directory (left empty when it cannot be read).
std::string repoFlagOrCwd(Command& cmd) {
  std::string repo = cmd.Flags().GetString("repo").value_or("");
  if (!repo.empty()) return repo;
  auto wd = base::files::Getwd();
  return wd ? *wd : std::string();
}

// A repository lock that stayed held skips the record, never git's work: one line says why,
// and the hook succeeds, so its script adds no second line.
Status skippedOnLockTimeout(Status st) {
  if (st || !st.error().Is("lock_timeout")) return st;
  std::cerr << "vorn: " << st.error().message << "\n";
  return {};
}

}  // namespace

std::unique_ptr<Command> newPostCommitHookCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "post-commit";
  cmd->short_desc = "Git post-commit hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    return skippedOnLockTimeout(vcs::RunPostCommit(ctx.stop, {repoFlagOrCwd(c)}));
  };
  return cmd;
}

std::unique_ptr<Command> newPostRewriteHookCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "post-rewrite";
  cmd->short_desc = "Git post-rewrite hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    return skippedOnLockTimeout(vcs::RunPostRewrite(ctx.stop, {repoFlagOrCwd(c), nullptr}));
  };
  return cmd;
}

}  // namespace vorn::cli
