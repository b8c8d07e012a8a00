/*
 * Builds the hidden `__hooks` command, whose subcommands turn the flags they are given into calls
 * that do one git hook's work. The two message adapters pass the repository and the message file
 * to the vcs layer and return its status, while commit-msg runs a shell step instead. Post-commit
 * and post-rewrite come from hooks_record, where a failed recording is printed but not returned.
 */
#include "cli/hooks.h"

#include <iostream>

#include "base/strings.h"
#include "cli/hooks_record.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "vcs/prepare_commit_msg.h"

namespace vorn::cli {
namespace {

std::unique_ptr<Command> newPrepareCommitMsgHookCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "prepare-commit-msg";
  cmd->short_desc = "Git prepare-commit-msg hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->Flags().String("message-path", "", "commit message file path");
  cmd->Flags().String("source", "",
                      "where git took the message from (message, template, merge, squash, commit)");
  cmd->run = [](Command& c, const Args&) -> Status {
    // Source starts as nullopt and is set only when the flag was given, so `--source ""` stays
    // distinct from no flag at all.
    vcs::PrepareCommitMsgOptions opts{repoFlag(c), c.Flags().GetString("message-path").value_or(""),
                                      std::nullopt};
    // Scripts of an older text pass no source.
    if (c.Flags().Changed("source")) opts.Source = c.Flags().GetString("source").value_or("");
    return vcs::PrepareCommitMsg(opts);
  };
  return cmd;
}

std::unique_ptr<Command> newApplyPatchMsgHookCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "applypatch-msg";
  cmd->short_desc = "Git applypatch-msg hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->Flags().String("message-path", "", "commit message file path");
  // RepairAppliedMessage's status is returned as it is, so a failure here becomes the command's
  // own, unlike in the post-commit adapter.
  cmd->run = [](Command& c, const Args&) -> Status {
    return vcs::RepairAppliedMessage(repoFlag(c), c.Flags().GetString("message-path").value_or(""));
  };
  return cmd;
}

// commit-msg's part is a step of the shell scripts; a hook of someone else's that holds the line
// runs that same step through this command.
std::unique_ptr<Command> newCommitMsgHookCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "commit-msg";
  cmd->short_desc = "Git commit-msg hook adapter";
  cmd->Flags().String("message-path", "", "commit message file path");
  cmd->run = [](Command& c, const Args&) -> Status {
    const std::string path = c.Flags().GetString("message-path").value_or("");
    if (base::IsBlank(path)) return Fail("message path required");
    // The step's text has to come first, because the line appended to it calls
    // vorn_cancel_untouched.
    const std::string script = hooks::commitMsgCancelStep() + "vorn_cancel_untouched \"$1\"\n";
    platform::RunOptions opts;
    opts.merge_stderr = true;
    // After `sh -c` and the script, the next word becomes $0 and the one after it $1, so the path
    // arrives as an argument and its spaces or quotes are not parsed as shell.
    auto r = platform::Run({"/bin/sh", "-c", script, "vorn-commit-msg", path}, opts);
    if (!r) return Fail(Wrap("run commit-msg step", r.error()));
    // Like the script, it never stops the commit itself: git's own checks do.
    if (!r->out.empty()) std::cerr << r->out;
    return {};
  };
  return cmd;
}

}  // namespace

// ctx goes only to the two recording commands, which pass its stop token on.
std::unique_ptr<Command> newInternalHooksCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "__hooks";
  cmd->hidden = true;
  cmd->AddCommand(newPrepareCommitMsgHookCommand());
  cmd->AddCommand(newPostCommitHookCommand(ctx));
  cmd->AddCommand(newPostRewriteHookCommand(ctx));
  cmd->AddCommand(newCommitMsgHookCommand());
  cmd->AddCommand(newApplyPatchMsgHookCommand());
  return cmd;
}

}  // namespace vorn::cli
