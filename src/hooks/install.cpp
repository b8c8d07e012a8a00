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
// directory was handled before this). The scope of the setting that names it: empty where git
// takes its default under the git dir, else "local", "worktree" or "command".
Result<std::string> repositoryHooksPathScope(const std::string& root, const std::string& hooksDir) {
  auto r =
      runGit({}, {"-C", root, "config", "--show-scope", "--type=path", "--get", "core.hooksPath"}, false);
  if (!r) return Fail(Wrap("read git config core.hooksPath", r.error()));
  if (r->exit_code == 1 && r->signal == 0 && !r->timed_out) return std::string();  // unset: <git dir>/hooks
  if (!r->ok()) return Fail(Wrap("read git config core.hooksPath", exitError(*r)));
  const std::string line = base::TrimSpace(r->out);
  const size_t tab = line.find('\t');
  const std::string scope = line.substr(0, tab);
  if (scope != "global" && scope != "system") return scope;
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

// The folder's path below the work tree's top, or empty where it lies elsewhere (the git dir
// included, wherever that is).
std::string workTreeRelative(const std::string& root, const std::string& dir) {
  auto within = [](const std::string& top, const std::string& path) -> std::string {
    auto rel = base::path::Rel(top, path);
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return {};
    if (*rel == ".git" || rel->starts_with(".git/")) return {};
    return *rel;
  };
  if (std::string rel = within(base::path::Clean(root), base::path::Clean(dir)); !rel.empty()) return rel;
  char realRoot[PATH_MAX], realDir[PATH_MAX];
  if (!::realpath(root.c_str(), realRoot) || !::realpath(dir.c_str(), realDir)) return {};
  return within(realRoot, realDir);
}

// husky's hooks run from <top>/.husky/_ (husky 9) or <top>/.husky (before it), and each runs
// <top>/.husky/<name>. Removed (`npm uninstall husky` leaves package.json without the package,
// though its "prepare" script may still name it) with that folder gone, or with no script left
// for any of its hooks, husky runs nothing while core.hooksPath still names it.
bool huskyGone(const std::string& root, const std::string& hooksDir) {
  const std::string husky = base::path::Join({root, ".husky"});
  const std::string dir = base::path::Clean(hooksDir);
  if (dir != husky && dir != base::path::Join({husky, "_"})) return false;
  if (base::files::Exists(base::path::Join({root, "node_modules", "husky"}))) return false;
  auto package = readHookScript(base::path::Join({root, "package.json"}));
  if (!package || package->find("\"husky\":") != std::string::npos) return false;
  if (!base::files::Exists(dir)) return true;
  for (const auto& name : GlobalHookNames())
    if (base::files::Exists(base::path::Join({husky, name}))) return false;
  return true;
}

Status unsetHooksPath(const std::string& root, const std::string& scope) {
  auto r = runGit({}, {"-C", root, "config", "--" + scope, "--unset", "core.hooksPath"}, true);
  if (!r) return Fail(Wrap("git config --unset core.hooksPath", r.error()));
  if (!r->ok())
    return Fail(WrapText(
        "git config --unset core.hooksPath: " + exitError(*r).message + "\n" + base::TrimSpace(r->out),
        exitError(*r)));
  return {};
}

// The names of the files git tracks directly in folder (a path below the work tree's top).
Result<std::vector<std::string>> trackedIn(const std::string& root, const std::string& folder) {
  auto r = runGit({}, {"-C", root, "ls-files", "-z", "--full-name", "--", folder}, false);
  if (!r) return Fail(Wrap("git ls-files", r.error()));
  if (!r->ok()) return Fail(Wrap("git ls-files", exitError(*r)));
  std::vector<std::string> names;
  for (const auto& path : base::Split(r->out, std::string_view("\0", 1)))
    if (path.starts_with(folder + "/") && path.find('/', folder.size() + 1) == std::string::npos)
      names.push_back(path.substr(folder.size() + 1));
  return names;
}

// Lists the files (paths below the work tree's top) in the repository's info/exclude where no
// ignore rule covers them yet, so git status never shows them. The exclude file and the patterns
// added; none where every file is ignored already.
Result<std::pair<std::string, std::vector<std::string>>> excludeFromStatus(
    const std::string& root, const std::vector<std::string>& rels) {
  std::vector<std::string> args{"-C", root, "check-ignore", "--"};
  args.insert(args.end(), rels.begin(), rels.end());
  auto ignored = runGit({}, args, false);
  if (!ignored) return Fail(Wrap("git check-ignore", ignored.error()));
  if (!ignored->ok() && ignored->exit_code != 1) return Fail(Wrap("git check-ignore", exitError(*ignored)));
  const auto already = base::SplitLines(ignored->out);
  std::vector<std::string> patterns;
  for (const auto& rel : rels)
    if (std::ranges::find(already, rel) == already.end()) patterns.push_back("/" + rel);
  if (patterns.empty()) return std::pair<std::string, std::vector<std::string>>{};
  auto where =
      runGit({}, {"-C", root, "rev-parse", "--path-format=absolute", "--git-path", "info/exclude"}, false);
  if (!where) return Fail(Wrap("git rev-parse --git-path info/exclude", where.error()));
  if (!where->ok()) return Fail(Wrap("git rev-parse --git-path info/exclude", exitError(*where)));
  const std::string file = base::path::Clean(base::TrimSuffix(where->out, "\n"));
  auto existing = base::files::ReadRegularIfExists(file);
  if (!existing) return Fail(Wrap("read " + file, existing.error()));
  std::string text = existing->value_or("");
  const auto lines = base::SplitLines(text);
  std::vector<std::string> added;
  for (const auto& p : patterns) {
    if (std::ranges::find(lines, p) != lines.end()) continue;
    if (!text.empty() && !text.ends_with("\n")) text += "\n";
    if (added.empty()) text += "# vorn's hook scripts in the work tree's hooks folder: not to be committed\n";
    text += p + "\n";
    added.push_back(p);
  }
  if (added.empty()) return std::pair<std::string, std::vector<std::string>>{};
  if (auto st = base::files::MkdirAll(base::path::Dir(file), 0755); !st) return Fail(st.error());
  if (auto st = base::files::WriteAtomic(file, text, 0644); !st)
    return Fail(Wrap("write " + file, st.error()));
  return std::pair{file, added};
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
  auto scope = repositoryHooksPathScope(root, *hooksDir);
  if (!scope) return Fail(scope.error());
  if ((*scope == "local" || *scope == "worktree") && huskyGone(root, *hooksDir)) {
    // What husky's own removal says to do; git then runs the hooks under the git dir again.
    if (auto st = unsetHooksPath(root, *scope); !st) return Fail(st.error());
    InstallOptions again = opts;
    again.HooksDir.clear();
    auto set = InstallRepoHooks(again);
    if (set) set->GoneHooksPath = *hooksDir;
    return set;
  }
  const std::string folder = scope->empty() ? std::string() : workTreeRelative(root, *hooksDir);
  if (!folder.empty()) result.InWorkTree = true;
  if (!folder.empty() && toWrite) {
    // The team's folder: a file git tracks there is the team's, never written, whoever wrote it.
    auto tracked = trackedIn(root, folder);
    if (!tracked) return Fail(tracked.error());
    std::vector<std::string> rels;
    for (auto& plan : plans) {
      if (plan.writeAt.empty()) continue;
      if (std::ranges::find(*tracked, plan.slot.Name) != tracked->end()) {
        plan.writeAt.clear();
        if (plan.slot.Holder == SlotHolder::Free) {
          plan.slot.Holder = SlotHolder::Left;
          plan.left = {plan.slot.Name, plan.slot.Path, plan.slot.Path, HookManager::None};
        }
        continue;
      }
      rels.push_back(folder + "/" + plan.slot.Name);
    }
    result.Left.clear();
    for (const auto& plan : plans)
      if (plan.slot.Holder == SlotHolder::Left) result.Left.push_back(plan.left);
    if (rels.empty()) return finish();
    auto excluded = excludeFromStatus(root, rels);
    if (!excluded) return Fail(excluded.error());
    result.ExcludeFile = std::move(excluded->first);
    result.Excluded = std::move(excluded->second);
  }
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
