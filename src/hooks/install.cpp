// The per-repository installer and the hooks-directory lookups.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/gitcmd.h"
#include "hooks/hooks.h"
#include "storage/home.h"
#include "vcs/git_config.h"
#include "vcs/service.h"

namespace vorn::hooks {

Result<platform::RunResult> runGit(Context ctx, const std::vector<std::string>& args, bool merge_stderr) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.merge_stderr = merge_stderr;
  opts.git_clean_env = true;
  opts.stop = ctx;
  return platform::Run(argv, opts);
}

Error exitError(const platform::RunResult& r) {
  if (r.timed_out) return Err("signal: killed");
  if (r.signal != 0) return Err("signal: " + std::to_string(r.signal));
  return Err("exit status " + std::to_string(r.exit_code));
}

Result<std::string> ResolveHooksDir(Context ctx, const std::string& repoRoot) {
  // Paths are bytes: the root as given, git's answer without its final newline only.
  const std::string& root = repoRoot;
  if (base::IsBlank(root)) return Fail("repo root required");
  // Standard output alone: a warning git prints on standard error is no part of the path.
  auto r = runGit(ctx, {"-C", root, "rev-parse", "--path-format=absolute", "--git-path", "hooks"}, false);
  if (!r) {
    return Fail(WrapText("git rev-parse --git-path hooks: " + r.error().message + "\n", r.error()));
  }
  if (!r->ok()) {
    Error e = exitError(*r);
    return Fail(WrapText("git rev-parse --git-path hooks: " + e.message + "\n" + base::TrimSpace(r->err), e));
  }
  return base::path::Clean(base::TrimSuffix(r->out, "\n"));
}

Result<std::string> GlobalHooksDir() {
  auto home = storage::DefaultDir();
  if (!home) return Fail(home.error());
  return base::path::Join({*home, "hooks"});
}

bool sameHooksPath(std::string_view a, std::string_view b) {
  if (base::IsBlank(a) || base::IsBlank(b)) return false;
  std::string ca = base::path::Clean(a), cb = base::path::Clean(b);
  if (ca == cb) return true;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!::realpath(ca.c_str(), ra) || !::realpath(cb.c_str(), rb)) return false;
  return base::path::Clean(ra) == base::path::Clean(rb);
}

Result<std::string> readHookScript(const std::string& path) {
  constexpr size_t kScriptLimit = 1 << 20;
  return base::files::ReadRegularLimit(path, kScriptLimit);
}

ExistingHook existingHook(std::string_view name, const std::string& path, std::string_view content) {
  if (!base::files::Exists(path)) return ExistingHook::Absent;
  auto existing = readHookScript(path);
  if (!existing) return ExistingHook::Foreign;
  if (*existing == content) return ExistingHook::Same;
  return vornOwnedHook(name, *existing) ? ExistingHook::Ours : ExistingHook::Foreign;
}

namespace {

// The per-repository scripts go only into the repository's own hooks directory: one that a
// global or system core.hooksPath names is every repository's (vorn's current machine-wide
// directory was handled before this).
Status checkRepositoryOwnsHooksDir(const std::string& root, const std::string& hooksDir) {
  auto r =
      runGit({}, {"-C", root, "config", "--show-scope", "--type=path", "--get", "core.hooksPath"}, false);
  if (!r) return Fail(Wrap("read git config core.hooksPath", r.error()));
  if (r->exit_code == 1 && r->signal == 0 && !r->timed_out) return {};  // unset: <git dir>/hooks
  if (!r->ok()) return Fail(Wrap("read git config core.hooksPath", exitError(*r)));
  const std::string line = base::TrimSpace(r->out);
  const size_t tab = line.find('\t');
  const std::string scope = line.substr(0, tab);
  if (scope != "global" && scope != "system") return {};
  const std::string configured = tab == std::string::npos ? "" : base::TrimSpace(line.substr(tab + 1));
  auto ours = GlobalHooksDir();
  if (!ours) return Fail(ours.error());
  if (vornOwnedHooksDir(hooksDir)) {
    // Machine-wide scripts of another home directory: `init --global` moves them.
    return Fail(
        "git config --" + scope + " core.hooksPath is set to " + configured +
        ", the machine-wide hooks of another VORN home directory; run `vorn init --global` to move them to " +
        *ours + ", or unset the config with `git config --" + scope + " --unset core.hooksPath`");
  }
  return Fail(foreignHooksPathError(scope, configured, *ours));
}

}  // namespace

std::string RefusedHookName(const Error& err) {
  for (const Error* e = &err; e; e = e->cause.get())
    if (e->kind == ErrorKind::kForeignHook) return e->subject;
  return "";
}

namespace {

// A slot, and the file to write for it (empty: none): vorn's script where the slot is free or
// holds an older text of it, the framework's .legacy where that is vorn's script of an older text.
struct slotPlan {
  HookSlot slot;
  LeftHook left;        // Holder Left only
  std::string writeAt;  // the file to write the script to
};

slotPlan planSlot(const std::string& hooksDir, const std::string& root, const std::string& name,
                  const std::string& content) {
  slotPlan plan;
  HookSlot& slot = plan.slot;
  slot.Name = name;
  slot.Path = base::path::Join({hooksDir, name});
  switch (existingHook(name, slot.Path, content)) {
    case ExistingHook::Same:
      slot.Holder = SlotHolder::VORN;
      return plan;
    case ExistingHook::Ours: {
      // An older text of ours is replaced; the oldest pre-push (its own marker alone) does no
      // part of today's until then.
      auto existing = readHookScript(slot.Path);
      const bool current = existing && existing->find(kLifecycleMarker) != std::string::npos;
      slot.Holder = current ? SlotHolder::VORN : SlotHolder::Free;
      plan.writeAt = slot.Path;
      return plan;
    }
    case ExistingHook::Absent:
      slot.Holder = SlotHolder::Free;
      slot.WasEmpty = true;
      plan.writeAt = slot.Path;
      return plan;
    case ExistingHook::Foreign:
      break;
  }
  // Someone else's hook stays; it counts as ours once it runs vorn's part.
  auto existing = readHookScript(slot.Path);
  const std::string text = existing ? *existing : std::string();
  const std::string behind = existing ? huskyScriptBehind(hooksDir, name, text) : std::string();
  slot.Manager = behind.empty() ? foreignHookManager(text) : HookManager::Husky;
  slot.VORNPart = existing ? foreignHookVORNPart(hooksDir, name, text, root) : std::string();
  if (!slot.VORNPart.empty()) {
    slot.Holder = SlotHolder::Manager;
    // The framework's copy of vorn's script is vorn's to keep current.
    if (slot.VORNPart == preCommitLegacyPath(slot.Path))
      if (auto legacy = readHookScript(slot.VORNPart);
          legacy && *legacy != content && vornOwnedHook(name, *legacy))
        plan.writeAt = slot.VORNPart;
    return plan;
  }
  slot.Holder = SlotHolder::Left;
  plan.left = {name, slot.Path, behind.empty() ? slot.Path : behind, slot.Manager};
  if (slot.Manager == HookManager::Lefthook)
    plan.left.EntryWithoutInput = lefthookEntryWithoutInput(name, root);
  return plan;
}

}  // namespace

Result<RepoInstallResult> RepoHookSlots(const std::string& repoRoot) {
  const std::string root = base::path::Abs(repoRoot);
  auto hooksDir = ResolveHooksDir({}, root);
  if (!hooksDir) return Fail(hooksDir.error());
  RepoInstallResult result;
  result.HooksDir = *hooksDir;
  if (auto global = GlobalHooksDir(); global && sameHooksPath(*global, *hooksDir)) {
    result.MachineWide = true;
    return result;
  }
  for (const auto& [name, content] : repoHookScripts({})) {
    slotPlan plan = planSlot(*hooksDir, root, name, content);
    if (plan.slot.Holder == SlotHolder::Left) result.Left.push_back(std::move(plan.left));
    result.Slots.push_back(std::move(plan.slot));
  }
  return result;
}

Result<RepoInstallResult> InstallRepoHooks(const InstallOptions& opts) {
  std::string root = base::path::Abs(opts.RepoRoot);
  std::string vornPath = opts.VORNPath;
  if (vornPath.empty()) {
    auto p = installVORNPath();
    if (!p) return Fail(Wrap("resolve vorn binary", p.error()));
    vornPath = *p;
  }
  auto hooksDir = opts.HooksDir.empty() ? ResolveHooksDir({}, root) : Result<std::string>(opts.HooksDir);
  if (!hooksDir) return Fail(hooksDir.error());
  RepoInstallResult result;
  result.HooksDir = *hooksDir;
  // Behind the machine-wide directory the global scripts do the work; older texts of them are
  // replaced, so an upgrade reaches every repository by itself.
  if (auto global = GlobalHooksDir(); global && sameHooksPath(*global, *hooksDir)) {
    if (auto st = refreshGlobalScripts(*global); !st) return Fail(st.error());
    result.MachineWide = true;
    return result;
  }

  const auto scripts = repoHookScripts(vornPath);
  std::vector<slotPlan> plans;
  bool toWrite = false;
  for (const auto& [name, content] : scripts) {
    plans.push_back(planSlot(*hooksDir, root, name, content));
    if (!plans.back().writeAt.empty()) toWrite = true;
  }
  for (const auto& plan : plans)
    if (plan.slot.Holder == SlotHolder::Left) result.Left.push_back(plan.left);
  // Every command reinstalls quietly: when all is current, no further git runs. A slot left is
  // only worth naming in the repository's own hooks directory; commit-msg, which only takes a
  // free slot, asks nothing.
  const bool leftOne =
      std::ranges::any_of(result.Left, [](const LeftHook& l) { return !optionalRepoHook(l.Name); });
  auto finish = [&]() -> Result<RepoInstallResult> {
    for (auto& plan : plans) {
      if (plan.slot.Holder == SlotHolder::Free) plan.slot.Holder = SlotHolder::VORN;
      result.Slots.push_back(std::move(plan.slot));
    }
    return std::move(result);
  };
  if (!toWrite && !leftOne) return finish();
  // Only now, with something to write or to say, is the opt-out worth reading.
  if (opts.HonourOptOut && !vcs::ReadRepoSettings(vcs::NewService(), {}, root).enabled) {
    result.Left.clear();
    return result;
  }
  if (auto st = checkRepositoryOwnsHooksDir(root, *hooksDir); !st) return Fail(st.error());
  if (!toWrite) return finish();
  if (auto st = base::files::MkdirAll(*hooksDir, 0755); !st) return Fail(st.error());

  for (size_t i = 0; i < scripts.size(); i++) {
    const auto& [name, content] = scripts[i];
    if (plans[i].writeAt.empty()) continue;
    // Atomic: a hook git is running right now keeps reading its old file.
    if (auto st = base::files::WriteAtomic(plans[i].writeAt, content, 0755); !st) {
      return Fail(Wrap("install " + name + " hook", st.error()));
    }
    plans[i].slot.Written = true;
  }
  return finish();
}

Status Install(const InstallOptions& opts) {
  auto result = InstallRepoHooks(opts);
  if (!result) return Fail(result.error());
  for (const auto& left : result->Left) {
    // commit-msg only takes a free slot: someone else's is no refusal.
    if (optionalRepoHook(left.Name)) continue;
    Error refused = Err("refusing to overwrite existing " + left.Name + " hook at " + left.Path +
                            "; preserve or chain it before retrying vorn init",
                        ErrorKind::kForeignHook);
    refused.subject = left.Name;
    return Fail(std::move(refused));
  }
  return {};
}

bool IsInstalled(const RepoInstallResult& state) {
  if (state.MachineWide) {
    // The machine-wide scripts carry the lifecycle marker too.
    for (const char* name : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"}) {
      auto content = readHookScript(base::path::Join({state.HooksDir, name}));
      if (!content || content->find(kLifecycleMarker) == std::string::npos) return false;
    }
    return true;
  }
  return std::ranges::all_of(state.Slots, [](const HookSlot& s) {
    return optionalRepoHook(s.Name) || s.Holder == SlotHolder::VORN || s.Holder == SlotHolder::Manager;
  });
}

bool IsInstalled(const std::string& repoRoot) {
  auto state = RepoHookSlots(repoRoot);
  return state && IsInstalled(*state);
}

}  // namespace vorn::hooks
