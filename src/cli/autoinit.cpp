#include "cli/autoinit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cli/capture.h"
#include "cli/init.h"
#include "cli/legacycapture.h"
#include "cli/style.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"
#include "vcs/repo_init.h"
#include "vcs/repo_lookup.h"

namespace vorn::cli {

namespace {

bool selfOrAncestorNamed(const Command& cmd, std::initializer_list<std::string_view> names) {
  for (const Command* c = &cmd; c; c = c->Parent()) {
    const std::string name = c->Name();
    for (std::string_view n : names)
      if (name == n) return true;
  }
  return false;
}

}  // namespace

bool shouldSkipAutoInit(const Command* cmd) {
  if (!cmd) return true;
  if (cmd->CommandPath().find("__") != std::string::npos) return true;
  return selfOrAncestorNamed(*cmd, {"set", "auth", "init", "login", "review", "version"});
}

bool commandRequestsJSON(const Command& cmd) {
  for (const Command* c = &cmd; c; c = c->Parent()) {
    if (!c->Flags().Lookup("json")) continue;
    if (auto v = c->Flags().GetBool("json"); v && *v) return true;
  }
  return false;
}

bool commandMustNotWriteVORNState(const Command& cmd) {
  return selfOrAncestorNamed(cmd, {"review", "version"});
}

telemetry::Context commandTelemetryContext(const Context&, const Command& cmd) {
  telemetry::Context tctx;
  if (commandMustNotWriteVORNState(cmd)) tctx = telemetry::WithoutStateWrites(tctx);
  return tctx;
}

namespace {

// Whether the repository is registered. A push (in git's pre-push hook) keeps the handle it
// asked on for the rest of its work, tuned for a hook: no second open, no checkpoint on close.
Result<bool> isRepoInitialized(const Context& ctx, const Command& cmd, const vcs::GitPaths& paths) {
  const bool push = cmd.Name() == "push" && cmd.Parent() && cmd.Parent()->Name() == "capture";
  if (push && ctx.pushStore) {
    // git waits for the hook: the handle's waits on a busy store end at the push's deadline,
    // which the push sets again when it starts.
    storage::LimitBusyWaits(std::chrono::steady_clock::now() + storage::kBusyTimeout);
    if (auto db = storage::Open()) {
      storage::TuneForHook(*db);
      std::optional<Result<bool>> known;
      if (auto store = storage::NewStore(db->Borrow()))
        known = vcs::isRepoInitializedIn(*store, paths.CommonDir, paths.WorktreeRoot);
      if (known) {
        ctx.pushStore->emplace(std::move(*db));
        return std::move(*known);
      }
      (void)db->Close();  // only read: a failed close loses nothing
    }
  }
  return vcs::isRepoInitializedByIdentity(paths.CommonDir, paths.WorktreeRoot);
}

Status autoInitializeRepo(const Context& ctx, const authoring::Engine& engine, Command& cmd) {
  // Every command passes here, hooks' `capture push` included: an initialised repository costs
  // one git process, one database open and its identity lookup before the hook reinstall, which
  // takes the hooks directory from the same git answer. The command reuses the location.
  auto wd = base::files::Getwd();
  if (!wd) return Fail(wd.error());
  // Outside a repository (or without git) there is nothing to do; the files tell the plain case.
  if (vcs::noRepositoryFrom(*wd)) return {};
  auto paths = engine.VCS().ResolveGitPaths(ctx.stop, *wd);
  if (!paths) return {};
  if (ctx.workingRepo) *ctx.workingRepo = *paths;

  std::string rootPath;
  bool registered = false;
  if (auto known = isRepoInitialized(ctx, cmd, *paths); known && *known) {
    rootPath = paths->WorktreeRoot;
    registered = true;
  } else {
    // A repository that opted out (git config vorn.enabled false) is not set up behind its back.
    if (!vcs::ReadRepoSettings(engine.VCS(), ctx.stop, paths->WorktreeRoot).enabled) return {};
    // Not initialised yet, or the lookup failed: the full path gives the authoritative answer.
    vcs::EnsureReadyResult result;
    Status st = engine.PreservingGitIndex(ctx.stop, [&]() -> Status {
      auto r = engine.EnsureReadyRepo(ctx.stop);
      if (!r) return Fail(r.error());
      result = std::move(*r);
      return {};
    });
    if (!st) return st;
    if (result.Prepared && !commandRequestsJSON(cmd) && !quietGitPush(cmd))
      cmd.ErrOrStderr() << muted("Initializing vorn for this repository...") << "\n";
    rootPath = result.Repo.RootPath;
  }
  if (rootPath.empty()) return {};

  const std::string hooksDir = rootPath == paths->WorktreeRoot ? paths->HooksDir : std::string();
  // A registered repository that opted out since keeps what it has: no script is written back.
  if (auto installed = installCaptureHookQuiet(cmd, rootPath, hooksDir, true); !installed) {
    cmd.ErrOrStderr() << "warning: VORN lifecycle hooks not installed: " << installed.error().message << "\n";
  } else {
    // Hooks that a manager's removal left empty made commits without ids since: said the once
    // they are mended.
    if (std::string again = hooksSetUpAgainText(*installed, rootPath, registered); !again.empty())
      cmd.ErrOrStderr() << "warning: " << again << " (`vorn doctor` names those commits)\n";
    // Every command passes here: one line per hook left, and `init` says what to add.
    for (const auto& left : installed->Left) {
      if (hooks::optionalRepoHook(left.Name)) continue;
      cmd.ErrOrStderr() << "warning: " << leftHookSummary(left) << "; `vorn init` shows "
                        << (leftHookAdvice(left).line.empty() ? "how to do vorn's part of it too"
                                                              : "the line that does vorn's part of it")
                        << "\n";
    }
  }
  cleanupLegacyAmbientCaptureQuiet(ctx, cmd.ErrOrStderr());
  return {};
}

}  // namespace

Status ensureAutoInitializedRepo(const Context& ctx, const authoring::Engine& engine, Command& cmd) {
  if (shouldSkipAutoInit(&cmd)) return {};
  Status st = autoInitializeRepo(ctx, engine, cmd);
  // A damaged database or an unwritable home is exactly when the doctor is run.
  if (!st && ctx.autoInitError && selfOrAncestorNamed(cmd, {"doctor"})) {
    *ctx.autoInitError = st.error();
    return {};
  }
  return st;
}

}  // namespace vorn::cli
