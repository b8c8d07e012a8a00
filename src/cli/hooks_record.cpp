#include "cli/hooks_record.h"

#include <iostream>
#include <string_view>

#include "base/files.h"
#include "cli/init.h"
#include "vcs/record_hooks.h"

namespace vorn::cli {

std::string repoFlag(Command& cmd) {
  std::string repo = cmd.Flags().GetString("repo").value_or("");
  if (!repo.empty()) return repo;
  auto wd = base::files::Getwd();
  return wd ? *wd : std::string();
}

namespace {

// The record never stops git: a repository lock that stayed held, a commit without a trailer,
// or a store vorn will not write to (another database, a log that does not continue it, damage)
// skips it with one line that says why; any other failure is reported with the line the hook
// scripts printed before they handed over to vorn, and the hook succeeds all the same.
Status reported(Status st, std::string_view failure) {
  if (st) return st;
  const Error& e = st.error();
  if (e.Is(ErrorKind::kLockTimeout) || e.Is(ErrorKind::kNoTrailer) || e.Is(ErrorKind::kForeign) ||
      e.Is(ErrorKind::kForeignLog) || e.Is(ErrorKind::kCorrupt)) {
    std::cerr << "vorn: " << st.error().message << "\n";
    return {};
  }
  if (!st.error().IsCancelled()) std::cerr << st.error().message << "\n";
  std::cerr << failure << "\n" << std::flush;
  return {};
}

}  // namespace

std::unique_ptr<Command> newPostCommitHookCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "post-commit";
  cmd->short_desc = "Git post-commit hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    std::string notice;
    const std::string root = repoFlag(c);
    Status recorded = vcs::RunPostCommit(ctx.stop, {root, &notice});
    // A commit without its trailer where vorn's own post-commit runs: a hook of vorn's beside it
    // may be gone (lefthook's removal puts back only what it kept), which is mended here at once.
    if (!recorded && recorded.error().Is(ErrorKind::kNoTrailer))
      if (std::string again = setUpGoneHooksAgain(c, root); !again.empty())
        recorded = Fail(Err(recorded.error().message + ": " + again +
                                "; `git commit --amend --no-edit` gives this commit its trailer",
                            ErrorKind::kNoTrailer));
    Status st = reported(std::move(recorded), "vorn post-commit metadata recording failed");
    if (!notice.empty()) std::cerr << "vorn: " << notice << "\n" << std::flush;
    return st;
  };
  return cmd;
}

std::unique_ptr<Command> newPostRewriteHookCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "post-rewrite";
  cmd->short_desc = "Git post-rewrite hook adapter";
  cmd->Flags().String("repo", "", "repository root");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    return reported(vcs::RunPostRewrite(ctx.stop, {repoFlag(c), nullptr}),
                    "vorn post-rewrite metadata update failed");
  };
  return cmd;
}

}  // namespace vorn::cli
