#include "cli/init.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <ostream>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hooks/hooks.h"
#include "hooks/vornpath.h"
#include "lisket/lisket.h"
#include "platform/terminal.h"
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
    cmd.ErrOrStderr() << stderrText(ts::Danger("vorn signup upload failed: " + st.error().message)) << "\n";
  }
}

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
  cmd.ErrOrStderr() << stderrText(ts::LabelWarning(label, hooksFindNoVORNText())) << "\n";
  return false;
}

// A hooks folder in the work tree is the team's: what vorn wrote there, and that git leaves it
// out of its status.
std::string workTreeFolderText(const hooks::RepoInstallResult& installed, const std::string& root) {
  std::vector<std::string> ours;
  for (const auto& slot : installed.Slots)
    if (slot.Holder == hooks::SlotHolder::VORN) ours.push_back(slot.Name);
  const std::string folder = base::path::Rel(root, installed.HooksDir).value_or(installed.HooksDir);
  std::string text =
      folder + " (core.hooksPath) is in the work tree: vorn changes no file of it that git tracks";
  if (!ours.empty()) {
    text += "; vorn's scripts there (" + base::Join(ours, ", ") + ") are ignored by git";
    if (!installed.ExcludeFile.empty()) text += " through " + installed.ExcludeFile;
    text += ", so git status leaves them out: they are not to be committed";
  }
  return ts::LabelValue("Hooks folder", text);
}

// Each slot: a warning on standard error for one left to someone else's hook (also with --yes);
// in interactive mode, on standard output, how each other slot does vorn's part, where that
// is not simply vorn's own script in every slot.
void printRepoHooks(Command& cmd, const hooks::RepoInstallResult& installed, const std::string& root,
                    bool yes) {
  for (const auto& left : installed.Left) cmd.ErrOrStderr() << stderrText(leftHookText(left));
  // Scripts that find nothing to call let every commit through unrecorded.
  const bool found = warnUnlessHooksFindVORN(cmd, "VORN lifecycle hooks", installed.HooksDir, root);
  if (yes) return;
  const bool allVORNs = std::ranges::all_of(
      installed.Slots, [](const hooks::HookSlot& s) { return s.Holder == hooks::SlotHolder::VORN; });
  if (!allVORNs)
    for (const auto& slot : installed.Slots)
      if (slot.Holder == hooks::SlotHolder::VORN || slot.Holder == hooks::SlotHolder::Manager)
        cmd.OutOrStdout() << heldHookText(slot) << "\n";
  const bool leftOne = std::ranges::any_of(
      installed.Left, [](const hooks::LeftHook& l) { return !hooks::optionalRepoHook(l.Name); });
  if (found && !leftOne) printHooksOK(cmd);
  if (installed.InWorkTree) cmd.OutOrStdout() << workTreeFolderText(installed, root) << "\n";
}

Status runInit(const Context& ctx, authoring::Engine& engine, Command& cmd) {
  bool yes = cmd.Flags().GetBool("yes").value_or(false);
  const bool global = cmd.Flags().GetBool("global").value_or(false);
  std::ostream& out = cmd.OutOrStdout();
  // Questions need someone at a terminal to answer them: read from a pipe or a file they would
  // run together, and its end would answer them. Without one init takes the defaults.
  if (!yes && !global && !platform::IsTerminal(STDIN_FILENO)) {
    yes = true;
    cmd.ErrOrStderr()
        << "vorn init: no terminal to ask on, so it runs as `vorn init --yes` does: the name and "
           "e-mail vorn stored (else git's), no AGENTS.md, and only what failed is printed\n";
  }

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
  if (!result) {
    if (outsideAnyRepository(ctx, engine.VCS()))
      return Fail(outsideRepositoryText("vorn init") +
                  " (or `vorn init --global` for every repository of this machine)");
    return Fail(result.error());
  }

  if (!yes && !result->IdentityName.empty() && !result->IdentityEmail.empty()) printIdentity(cmd, *result);

  const std::string root = result->Repo.RootPath;
  // What could not be set up is said also with --yes, which hides only what succeeded.
  if (auto installed = installCaptureHookQuiet(cmd, root); !installed) {
    cmd.ErrOrStderr() << stderrText(ts::LabelWarning("VORN lifecycle hooks", installed.error().message))
                      << "\n";
  } else {
    printRepoHooks(cmd, *installed, root, yes);
  }

  if (Status claude = installClaudeCaptureHooks(cmd, root, yes); !claude && !yes) {
    cmd.ErrOrStderr() << stderrText(ts::LabelWarning("Claude hooks", claude.error().message)) << "\n";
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
  cmd->args = ArgsRule::NoArgs();  // a stray word is a mistake, said before anything is set up
  cmd->Flags().String("name", "", "user name to store in VORN config");
  cmd->Flags().String("email", "", "user email to store in VORN config");
  cmd->Flags().BoolP("yes", 'y', false, "accept defaults and suppress successful init output");
  cmd->Flags().Bool(
      "global", false,
      "install machine-wide git hooks (~/.vorn/hooks) so VORN works in every repo; skips per-repo setup");
  cmd->run = [ctx, engine](Command& c, const Args&) -> Status { return runInit(ctx, *engine, c); };
  return cmd;
}

namespace {

std::string whoseHook(hooks::HookManager manager) {
  switch (manager) {
    case hooks::HookManager::Lefthook:
      return "lefthook's";
    case hooks::HookManager::PreCommit:
      return "the pre-commit framework's";
    case hooks::HookManager::Husky:
      return "husky's";
    case hooks::HookManager::None:
      break;
  }
  return "not vorn's";
}

}  // namespace

std::string leftHookSummary(const hooks::LeftHook& left) {
  std::string text = left.Name + " left as it is: " + left.Path + " is " + whoseHook(left.Manager);
  if (left.EditPath != left.Path) text += " and runs " + left.EditPath;
  if (!left.EntryWithoutInput.empty())
    text += ", whose entry in " + left.EntryWithoutInput +
            " runs vorn without `use_stdin: true`, so vorn is given none of git's input and";
  else
    text += ", so";
  return text + " " + std::string(hooks::ForeignHookCost(left.Name));
}

leftHookRoute leftHookAdvice(const hooks::LeftHook& left) {
  const std::string& name = left.Name;
  switch (left.Manager) {
    case hooks::HookManager::Lefthook: {
      // lefthook writes the hook from its configuration: the entry goes there, whole.
      std::string text =
          left.EntryWithoutInput.empty()
              ? "add this entry to lefthook.yml (where it has " + name +
                    ": commands: already, add the vorn command beside the others)"
              : "give vorn's entry in " + left.EntryWithoutInput + " `use_stdin: true`, as below";
      text += ", then run `lefthook install`";
      return {text, hooks::LefthookRun(name), hooks::LefthookEntry(name)};
    }
    case hooks::HookManager::PreCommit:
      // Installed over vorn's script, the framework keeps it as <name>.legacy and runs it first.
      return {"keep the framework's hooks and run vorn's before them: `pre-commit uninstall -t " + name +
                  "`, `vorn init`, then `pre-commit install -t " + name +
                  "` (the framework keeps vorn's script as " + hooks::preCommitLegacyPath(left.Path) + ")",
              ""};
    case hooks::HookManager::Husky:
    case hooks::HookManager::None:
      break;
  }
  std::string text = "add this line to " + left.EditPath;
  if (left.EditPath != left.Path) text += " (create it where it is missing, and commit it)";
  if (hooks::ForeignHookReadsInput(name))
    text +=
        " as its first command, before anything reads standard input (what follows it still reads git's "
        "input)";
  return {text, hooks::ForeignHookLine(name), ""};
}

std::string leftHookText(const hooks::LeftHook& left) {
  const leftHookRoute route = leftHookAdvice(left);
  std::string text = leftHookSummary(left) + "; to do vorn's part of it, " + route.text;
  // The line (or the entry) stands on rows of its own, outside the label's block, so it is
  // copied whole.
  if (route.line.empty()) return ts::LabelWarning("Hook", text) + "\n";
  std::string rows;
  for (const auto& l : base::SplitLines(route.block.empty() ? route.line : route.block))
    rows += "    " + l + "\n";
  return ts::LabelWarning("Hook", text + ":") + "\n" + rows;
}

std::string heldHookText(const hooks::HookSlot& slot) {
  std::string text = slot.Name + ": ";
  if (slot.Holder == hooks::SlotHolder::VORN)
    text += "vorn's script, " + slot.Path;
  else if (slot.VORNPart == hooks::preCommitLegacyPath(slot.Path))
    text += "the pre-commit framework runs vorn's script first, " + slot.VORNPart;
  else if (slot.Manager == hooks::HookManager::Husky)
    text += "husky runs vorn's line in " + slot.VORNPart;
  else if (slot.Manager == hooks::HookManager::Lefthook)
    text += "lefthook runs vorn's entry in " + slot.VORNPart;
  else if (slot.Manager == hooks::HookManager::PreCommit)
    text += "the pre-commit framework runs vorn's entry in " + slot.VORNPart;
  else
    text += "vorn's line in " + slot.VORNPart;
  return ts::LabelValue("Hook", ts::Success("ok") + ": " + text);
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

namespace {

// lefthook takes out every hook it wrote and puts back only those it had kept as <name>.old.
bool lefthookConfigAt(const std::string& root) {
  for (const char* file : {"lefthook.yml", ".lefthook.yml", "lefthook.yaml", ".lefthook.yaml"})
    if (base::files::Exists(base::path::Join({root, file}))) return true;
  return false;
}

// What the gap cost since it opened, by the hooks that were gone.
std::string gapCost(const std::vector<std::string>& names) {
  auto has = [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); };
  std::vector<std::string> costs;
  if (has("prepare-commit-msg"))
    costs.push_back("commits made since got no revision id and were not recorded");
  else if (has("post-commit"))
    costs.push_back("commits made since were not recorded");
  if (has("post-rewrite")) costs.push_back("amends and rebases since were not followed");
  if (has("pre-push")) costs.push_back("pushes since were not captured");
  return base::Join(costs, ", ");
}

}  // namespace

std::string hooksSetUpAgainText(const hooks::RepoInstallResult& installed, const std::string& root,
                                bool setUpBefore) {
  std::vector<std::string> all, restored;
  for (const auto& slot : installed.Slots) {
    if (hooks::optionalRepoHook(slot.Name)) continue;
    all.push_back(slot.Name);
    if (slot.Written && slot.WasEmpty) restored.push_back(slot.Name);
  }
  if (!installed.GoneHooksPath.empty())
    return "husky was removed but core.hooksPath still named " + installed.GoneHooksPath +
           ", from which git runs no hook, so " + gapCost(all) +
           "; vorn unset core.hooksPath, as husky's removal does, and set its hooks up again in " +
           installed.HooksDir;
  if (!setUpBefore || restored.empty()) return {};
  std::string cause;
  if (lefthookConfigAt(root))
    cause =
        " after `lefthook uninstall`, which puts back only the hooks lefthook kept as <name>.old (its npm "
        "install replaces prepare-commit-msg without one)";
  return "vorn's hooks were gone from " + installed.HooksDir + " (" + base::Join(restored, ", ") + ")" +
         cause + ", so " + gapCost(restored) + "; vorn set them up again";
}

std::string setUpGoneHooksAgain(Command& cmd, const std::string& root) {
  // Only where vorn's own post-commit stands beside an empty prepare-commit-msg slot, which is
  // why the commit has no trailer: the adapter run by hand, or in a repository never set up,
  // sets nothing up.
  auto slots = hooks::RepoHookSlots(root);
  if (!slots || slots->MachineWide) return {};
  auto holder = [&](std::string_view name) {
    for (const auto& slot : slots->Slots)
      if (slot.Name == name) return slot.Holder;
    return hooks::SlotHolder::Left;
  };
  if (holder("post-commit") != hooks::SlotHolder::VORN ||
      holder("prepare-commit-msg") != hooks::SlotHolder::Free)
    return {};
  auto installed = installCaptureHookQuiet(cmd, root, slots->HooksDir, true);
  if (!installed) return {};
  // A hook of vorn's ran: the repository was set up before.
  return hooksSetUpAgainText(*installed, root, true);
}

std::vector<std::string> globalUndoLines(const std::string& hooksDir) {
  return {"git config --global --unset core.hooksPath", "rm -r " + hooks::shellQuote(hooksDir),
          "git config --global vorn.enabled false   # every repository that took part opts out"};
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
  // A hook manager installed from now on looks at the global setting and refuses; out of its
  // sight it writes the repository's own hooks, which the scripts run after vorn's part.
  out << ts::LabelValue("Hook tools", std::string(kManagersBesideGlobalHooks)) << "\n";
  out << "\n";
  out << ts::LabelValue("Opt out", "git config vorn.enabled false          (one repo)") << "\n";
  // The whole undo, each command on a row of its own to copy: the setting alone would leave the
  // scripts for the doctor to call incomplete, and every repository that took part would be set
  // up again by the next vorn command run there.
  out << ts::LabelValue("Undo", "run these three lines (docs/hooks.md explains them):") << "\n";
  for (const std::string& line : globalUndoLines(dir)) out << "    " << line << "\n";
  return {};
}

bool outsideAnyRepository(const Context& ctx, const vcs::Service& svc) {
  auto wd = base::files::Getwd();
  if (!wd) return false;
  // A bare repository is one, without a work tree: git's own words say that better.
  return !svc.runTrimmed(ctx.stop, *wd, "git", {"rev-parse", "--git-dir"});
}

std::string outsideRepositoryText(std::string_view command) {
  return "not inside a git repository: run `" + std::string(command) + "` inside a repository";
}

std::string stderrText(std::string text) {
  if (platform::IsTerminal(STDERR_FILENO)) return text;
  return ts::StripEscapes(text);
}

// The agent integration steps are defined in cli/init_setup.cpp and cli/legacycapture.cpp.

}  // namespace vorn::cli
