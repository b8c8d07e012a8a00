#include "cli/init.h"

#include <cctype>
#include <iostream>
#include <ostream>

#include "base/files.h"
#include "base/json.h"
#include "hooks/hooks.h"
#include "hooks/vornpath.h"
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

std::string capitalized(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

constexpr std::string_view kBesideOtherTools =
    "the README's \"vorn beside husky, lefthook and the pre-commit framework\"";

void printHooksOK(Command& cmd) {
  cmd.OutOrStdout() << ts::LabelValue("VORN lifecycle hooks",
                                      ts::Success("ok") + ": commit metadata and push capture")
                    << "\n";
}

// What scripts that find nothing to call mean, and the fix.
std::string hooksFindNoVORNText() {
  std::string text =
      "installed, but they find no vorn executable to call, so commits get no revision id and "
      "pushes no capture; " +
      std::string(kPutVORNOnSearchPath);
  // A copy in a temp folder is never written into the scripts: they look on the search path.
  if (auto exe = hooks::executablePath(); exe && hooks::isTemporaryPath(*exe))
    text += " (the hooks never call " + *exe + ": it lies in a temporary folder)";
  return text;
}

// Says so on the error stream when the scripts in hooksDir would find no executable right now;
// true when they find one.
bool warnUnlessHooksFindVORN(Command& cmd, std::string_view label, const std::string& hooksDir,
                             const std::string& workTree) {
  if (hooks::hookScriptsFindVORN(hooksDir, workTree)) return true;
  cmd.ErrOrStderr() << ts::LabelWarning(label, hooksFindNoVORNText()) << "\n";
  return false;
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
  // What could not be set up is said also with --yes, which hides only what succeeded.
  if (auto installed = installCaptureHookQuiet(cmd, root); !installed) {
    cmd.ErrOrStderr() << ts::LabelWarning("VORN lifecycle hooks", installed.error().message) << "\n";
  } else {
    for (const auto& left : installed->Left) cmd.ErrOrStderr() << leftHookText(left);
    // Scripts that find nothing to call let every commit through unrecorded.
    const bool found = warnUnlessHooksFindVORN(cmd, "VORN lifecycle hooks", installed->HooksDir, root);
    if (found && installed->Left.empty() && !yes) printHooksOK(cmd);
  }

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
  cmd->Flags().Bool(
      "global", false,
      "install machine-wide git hooks (~/.vorn/hooks) so VORN works in every repo; skips per-repo setup");
  cmd->run = [ctx, engine](Command& c, const Args&) -> Status { return runInit(ctx, *engine, c); };
  return cmd;
}

std::string leftHookText(const hooks::LeftHook& left) {
  const std::string line = hooks::ForeignHookLine(left.Name);
  const std::string label = capitalized(left.Name) + " hook";
  std::string text = "left as it is: " + left.Path;
  switch (left.Manager) {
    case hooks::HookManager::Lefthook:
      text += " is lefthook's";
      break;
    case hooks::HookManager::PreCommit:
      text += " is the pre-commit framework's";
      break;
    case hooks::HookManager::Husky:
      text += " is husky's";
      break;
    case hooks::HookManager::None:
      text += " is not vorn's";
      break;
  }
  if (left.EditPath != left.Path) text += " and runs " + left.EditPath;
  text += ", so " + std::string(hooks::ForeignHookCost(left.Name));
  // Those tools write the hook from their configuration: the entry goes there.
  if (left.Manager == hooks::HookManager::Lefthook) {
    text +=
        "; to do vorn's part of it, add to lefthook.yml a " + left.Name + " command whose run is this line";
    if (hooks::ForeignHookReadsInput(left.Name)) text += ", with use_stdin: true";
    text += " (" + std::string(kBesideOtherTools) + " shows the entry), then run `lefthook install`:";
    return ts::LabelWarning(label, text) + "\n    " + hooks::LefthookRun(left.Name) + "\n";
  }
  if (left.Manager == hooks::HookManager::PreCommit) {
    const std::string entry = hooks::PreCommitEntry(left.Name);
    if (entry.empty())
      return ts::LabelWarning(label,
                              text +
                                  "; the pre-commit framework hands no entry git's input for this hook, "
                                  "so leave the slot to vorn: `pre-commit uninstall -t " +
                                  left.Name + "`, then `vorn init`") +
             "\n";
    text += "; to do vorn's part of it, add to .pre-commit-config.yaml a `repo: local` hook for the " +
            left.Name + " stage whose entry is this line (" + std::string(kBesideOtherTools) +
            " shows the entry):";
    return ts::LabelWarning(label, text) + "\n    " + entry + "\n";
  }
  text += "; to do vorn's part of it, add this line to " + left.EditPath;
  if (left.EditPath != left.Path) text += " (create it where it is missing, and commit it)";
  if (hooks::ForeignHookReadsInput(left.Name))
    text +=
        " as its first command, before anything reads standard input (what follows it still reads git's "
        "input)";
  return ts::LabelWarning(label, text + ":") + "\n    " + line + "\n";
}

Result<hooks::RepoInstallResult> installCaptureHookQuiet(Command& cmd, const std::string& repoRoot,
                                                         const std::string& hooksDir, bool honourOptOut) {
  std::string root = repoRoot;
  if (root.empty()) {
    auto wd = base::files::Getwd();
    if (!wd) return Fail(wd.error());
    root = *wd;
  }
  // Never a path under a shared temp folder: those scripts use `vorn` from the search path.
  auto exe = hooks::installVORNPath();
  if (!exe) return Fail(exe.error());
  return hooks::InstallRepoHooks({root, *exe, hooksDir, honourOptOut});
}

Status runGlobalInit(const Context& ctx, Command& cmd, bool quiet) {
  auto result = hooks::InstallGlobal(ctx.stop, {});
  if (!result) return Fail(result.error());
  // Relative search-path entries are taken from each repository's top; this folder stands in.
  auto wd = base::files::Getwd();
  const bool found = warnUnlessHooksFindVORN(cmd, "Global hooks", result->HooksDir, wd ? *wd : std::string());
  if (quiet) return {};
  std::ostream& out = cmd.OutOrStdout();
  const std::string& dir = result->HooksDir;
  if (found) out << ts::LabelValue("Global hooks", ts::Success("ok") + ": " + dir) << "\n";
  out << ts::LabelValue("Git config", result->ConfigUpdated
                                          ? "core.hooksPath = " + dir + " (global)"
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
