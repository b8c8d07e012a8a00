#include "cli/hooks.h"

#include "cli/hooks_record.h"
#include "base/files.h"
#include "base/strings.h"
#include "vcs/lifecycle.h"

namespace vorn::cli {
namespace {

// An empty --repo means the working directory (left empty when it cannot be read).
std::string repoFlag(Command& cmd) {
  std::string repo = cmd.Flags().GetString("repo").value_or("");
  if (!repo.empty()) return repo;
  auto wd = base::files::Getwd();
  return wd ? *wd : std::string();
}

std::unique_ptr<Command> newPrepareCommitMsgHookCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "prepare-commit-msg";
  cmd->short_desc = "Git prepare-commit-msg hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->Flags().String("message-path", "", "commit message file path");
  cmd->Flags().String("source", "", "where git took the message from (message, template, merge, squash, commit)");
  cmd->run = [](Command& c, const Args&) -> Status {
    vcs::PrepareCommitMsgOptions opts{repoFlag(c), c.Flags().GetString("message-path").value_or(""), std::nullopt};
    // Scripts of an older text pass no source.
    if (c.Flags().Changed("source")) opts.Source = c.Flags().GetString("source").value_or("");
    return vcs::PrepareCommitMsg(opts);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newInternalHooksCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "__hooks";
  cmd->hidden = true;
  cmd->AddCommand(newPrepareCommitMsgHookCommand());
  cmd->AddCommand(newPostCommitHookCommand(ctx));
  cmd->AddCommand(newPostRewriteHookCommand(ctx));
  return cmd;
}

}  // namespace vorn::cli
