#pragma once
// `vorn init`: the repository (identity, records, hook scripts, agent setup) or, with --global,
// the machine-wide hooks. Also the hook installer the pre-run hook calls quietly.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/engine.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"
#include "hooks/hooks.h"

namespace vorn::cli {

std::unique_ptr<Command> newInitCommand(const Context& ctx, std::shared_ptr<authoring::Engine> engine);

// The per-repository hook scripts for repoRoot (blank: the working directory), printing
// nothing: every free slot is written, and the slots left to someone else's hook are returned.
// hooksDir: the repository's hooks directory when the caller has resolved it; empty: asked of git.
// honourOptOut: a repository that opted out (vorn.enabled false) is left as it is.
Result<hooks::RepoInstallResult> installCaptureHookQuiet(Command& cmd, const std::string& repoRoot,
                                                         const std::string& hooksDir = "",
                                                         bool honourOptOut = false);

// What the quiet set-up says once where it set up again hooks that were gone (a hook manager's
// removal, files deleted) in a repository set up before (setUpBefore), or where husky's removal
// left core.hooksPath naming a folder that runs nothing: which hooks, the cause where vorn can
// tell it, what that cost since, and what vorn did. Empty where it did neither.
std::string hooksSetUpAgainText(const hooks::RepoInstallResult& installed, const std::string& root,
                                bool setUpBefore);
// The quiet set-up from a hook of vorn's own that found its commit without a trailer: the text
// above where that set the hooks up again, else empty.
std::string setUpGoneHooksAgain(Command& cmd, const std::string& root);

// A slot left to someone else's hook, said the same by init, the doctor and every warning: the
// slot, whose hook holds it and what that costs.
std::string leftHookSummary(const hooks::LeftHook& left);
// What keeps that hook running and does vorn's part too, and the line to copy (empty: none).
struct leftHookRoute {
  std::string text;
  std::string line;
  std::string block;  // the whole entry to paste, where the tool takes one (lefthook); else empty
};
leftHookRoute leftHookAdvice(const hooks::LeftHook& left);
// The summary and the route as a warning line, then the line to copy on a row of its own.
std::string leftHookText(const hooks::LeftHook& left);
// A slot that does vorn's part, and how: vorn's script, or the line or entry another tool runs.
std::string heldHookText(const hooks::HookSlot& slot);
// The working directory lies in no git repository, bare ones included (git does not find one).
bool outsideAnyRepository(const Context& ctx, const vcs::Service& svc);
// What a command that works on the working directory's repository says outside any.
std::string outsideRepositoryText(std::string_view command);
// Text for standard error, without colour where that is no terminal (a file, a pipe), whatever
// standard output is.
std::string stderrText(std::string text);

// The fix for hook scripts that find no executable to call.
inline constexpr std::string_view kPutVORNOnSearchPath =
    "put vorn on the search path (PATH): install it into a folder that is on PATH, or add its folder to PATH";

// What `init --global` says of the hook managers a repository installs after it.
inline constexpr std::string_view kManagersBesideGlobalHooks =
    "`lefthook install` and `pre-commit install` refuse while core.hooksPath is set: run them as "
    "`GIT_CONFIG_GLOBAL=/dev/null lefthook install` (or `... pre-commit install`), and these hooks run "
    "theirs after vorn's part";

// The commands that undo `init --global` for the machine-wide scripts in hooksDir, in order.
std::vector<std::string> globalUndoLines(const std::string& hooksDir);
// `init --global`: the machine-wide scripts and the global core.hooksPath; quiet prints nothing.
Status runGlobalInit(const Context& ctx, Command& cmd, bool quiet);

// Steps of `init` that the agent integration provides; until then they do nothing.
// Removal of the retired background capture (runs first, also for --global).
void cleanupLegacyAmbientCaptureFromInit(const Context& ctx, Command& cmd, bool quiet);
// Merge the Claude Code transcript hooks for root; a failure is a warning of init.
Status installClaudeCaptureHooks(Command& cmd, const std::string& root, bool quiet);
// MCP registrations and the AGENTS.md offer for root; its error fails init.
Status initSetupFromCommand(Command& cmd, const std::string& root, bool quiet);

}  // namespace vorn::cli
