#include "cli/init.h"

#include <cctype>
#include <iostream>
#include <ostream>

#include "base/files.h"
#include "base/json.h"
#include "hooks/hooks.h"
#include "lisket/lisket.h"
#include "telemetry/telemetry.h"
#include "termstyle/termstyle.h"
#include "version/version.h"

namespace vorn::cli {

namespace ts = vorn::termstyle;

namespace {

void emitInitRun(bool ok, bool interactive, bool global) {
  telemetry::Properties props = telemetry::Properties::object();
  props["status"] = ok ? "success" : "error";
  props["interactive"] = interactive;
  if (global) props["global"] = true;
  telemetry::EmitProductEvent(telemetry::Context{}, "cli.init.run", props);
}

void printIdentity(Command& cmd, const vcs::InitResult& result) {
  std::ostream& out = cmd.OutOrStdout();
  const std::string who = result.IdentityName + " <" + result.IdentityEmail + ">";
  if (result.IdentityApplied)
    out << ts::LabelValue("Configured", "vorn identity as " + who) << "\n";
  else
    out << ts::LabelValue("Using", "vorn identity " + who) << "\n";

  auto client = lisket::NewFromEnv();
  if (!client) return;
  lisket::Identity identity;
  identity.Name = result.IdentityName;
  identity.Email = result.IdentityEmail;
  identity.VORNVersion = version::Current();
  if (auto st = client->UpsertIdentity(identity); !st) {
    cmd.ErrOrStderr() << ts::Danger("vorn signup upload failed: " + st.error().message) << "\n";
  }
}

// The step that failed: the hook that refused to be replaced ("Prepare-commit-msg hook"), else
// the hooks step as a whole.
std::string hookStepLabel(const Error& err) {
  std::string name = hooks::RefusedHookName(err);
  if (name.empty()) return "Pre-push hook";
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name + " hook";
}

Status runInit(const Context& ctx, authoring::Engine& engine, Command& cmd) {
  const bool yes = cmd.Flags().GetBool("yes").value_or(false);
  const bool global = cmd.Flags().GetBool("global").value_or(false);
  std::ostream& out = cmd.OutOrStdout();

  cleanupLegacyAmbientCaptureFromInit(ctx, cmd, yes);

  if (global) {
    if (!yes) out << ts::CommandLine("vorn init --global", true) << "\n\n";
    Status st = runGlobalInit(ctx, cmd, yes);
    emitInitRun(st.has_value(), !yes, true);
    return st;
  }

  if (!yes) out << ts::CommandLine("vorn init", true) << "\n\n";
  vcs::InitOptions opts;
  opts.Name = cmd.Flags().GetString("name").value_or("");
  opts.Email = cmd.Flags().GetString("email").value_or("");
  opts.Interactive = !yes;
  if (!yes) {
    opts.In = &std::cin;
    opts.Out = &out;
  }
  auto result = engine.Init(ctx.stop, opts);
  emitInitRun(result.has_value(), !yes, false);
  if (!result) return Fail(result.error());

  if (!yes && !result->IdentityName.empty() && !result->IdentityEmail.empty()) printIdentity(cmd, *result);

  const std::string root = result->Repo.RootPath;
  Status hooks = yes ? installCaptureHookQuiet(cmd, root) : installCaptureHook(cmd, root);
  if (!hooks && !yes) cmd.ErrOrStderr() << ts::LabelWarning(hookStepLabel(hooks.error()), hooks.error().message) << "\n";

  if (Status claude = installClaudeCaptureHooks(cmd, root, yes); !claude && !yes) {
    cmd.ErrOrStderr() << ts::LabelWarning("Claude hooks", claude.error().message) << "\n";
  }

  if (Status setup = initSetupFromCommand(cmd, root, yes); !setup) return setup;

  if (yes) return {};
  out << "\n" << ts::LabelValue("Next", "git add <files> && git commit -m \"...\"") << "\n";
  return {};
}

}  // namespace

std::unique_ptr<Command> newInitCommand(const Context& ctx, std::shared_ptr<authoring::Engine> engine) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "init";
  cmd->short_desc = "Set up vorn in the current repository";
  cmd->Flags().String("name", "", "user name to store in VORN config");
  cmd->Flags().String("email", "", "user email to store in VORN config");
  cmd->Flags().BoolP("yes", 'y', false, "accept defaults and suppress successful init output");
  cmd->Flags().Bool("global", false,
                    "install machine-wide git hooks (~/.vorn/hooks) so VORN works in every repo; skips per-repo setup");
  cmd->run = [ctx, engine](Command& c, const Args&) -> Status { return runInit(ctx, *engine, c); };
  return cmd;
}

Status installCaptureHookWithOutput(Command& cmd, const std::string& repoRoot, bool printSuccess,
                                    const std::string& hooksDir) {
  std::string root = repoRoot;
  if (root.empty()) {
    auto wd = base::files::Getwd();
    if (!wd) return Fail(wd.error());
    root = *wd;
  }
  // Never a path under a shared temp folder: those scripts use `vorn` from the search path.
  auto exe = hooks::installVORNPath();
  if (!exe) return Fail(exe.error());
  if (auto st = hooks::Install({root, *exe, hooksDir}); !st) return st;
  if (printSuccess) {
    cmd.OutOrStdout() << ts::LabelValue("VORN lifecycle hooks", ts::Success("ok") + ": commit metadata and push capture")
                      << "\n";
  }
  return {};
}

Status installCaptureHook(Command& cmd, const std::string& repoRoot) {
  return installCaptureHookWithOutput(cmd, repoRoot, true);
}

Status installCaptureHookQuiet(Command& cmd, const std::string& repoRoot, const std::string& hooksDir) {
  return installCaptureHookWithOutput(cmd, repoRoot, false, hooksDir);
}

Status runGlobalInit(const Context& ctx, Command& cmd, bool quiet) {
  auto result = hooks::InstallGlobal(ctx.stop, {});
  if (!result) return Fail(result.error());
  if (quiet) return {};
  std::ostream& out = cmd.OutOrStdout();
  const std::string& dir = result->HooksDir;
  out << ts::LabelValue("Global hooks", ts::Success("ok") + ": " + dir) << "\n";
  out << ts::LabelValue("Git config", result->ConfigUpdated ? "core.hooksPath = " + dir + " (global)"
                                                            : ts::Muted("core.hooksPath already pointed at VORN"))
      << "\n";
  out << ts::LabelValue("Scope", "every git repo on this machine; " + std::to_string(result->Scripts.size()) +
                                     " hooks installed, repo hooks still run")
      << "\n";
  out << "\n";
  out << ts::LabelValue("Opt out", "git config vorn.enabled false          (one repo)") << "\n";
  out << ts::LabelValue("Undo", "git config --global --unset core.hooksPath") << "\n";
  return {};
}

// The agent integration steps are defined in cli/init_setup.cpp and cli/legacycapture.cpp.

}  // namespace vorn::cli
