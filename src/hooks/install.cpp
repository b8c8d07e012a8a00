// The per-repository installer and the hooks-directory lookups.
#include <limits.h>
#include <stdlib.h>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/gitcmd.h"
#include "hooks/hooks.h"
#include "storage/home.h"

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
  std::string root = base::TrimSpace(repoRoot);
  if (root.empty()) return Fail("repo root required");
  auto r = runGit(ctx, {"-C", root, "rev-parse", "--path-format=absolute", "--git-path", "hooks"}, true);
  if (!r) {
    return Fail(WrapText("git rev-parse --git-path hooks: " + r.error().message + "\n", r.error()));
  }
  std::string out = base::TrimSpace(r->out);
  if (!r->ok()) {
    Error e = exitError(*r);
    return Fail(WrapText("git rev-parse --git-path hooks: " + e.message + "\n" + out, e));
  }
  return base::path::Clean(out);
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

Status Install(const InstallOptions& opts) {
  std::string root = base::path::Abs(opts.RepoRoot);
  std::string vornPath = opts.VORNPath;
  if (vornPath.empty()) {
    auto p = installVORNPath();
    if (!p) return Fail(Wrap("resolve vorn binary", p.error()));
    vornPath = *p;
  }
  auto hooksDir = ResolveHooksDir({}, root);
  if (!hooksDir) return Fail(hooksDir.error());
  // Behind the machine-wide directory the global scripts do the work.
  if (auto global = GlobalHooksDir(); global && sameHooksPath(*global, *hooksDir)) return {};
  if (auto st = base::files::MkdirAll(*hooksDir, 0755); !st) return st;

  for (const auto& [name, content] : repoHookScripts(vornPath)) {
    std::string path = base::path::Join({*hooksDir, name});
    auto existing = base::files::ReadFile(path);
    if (existing) {
      if (*existing == content) continue;
      if (!vornOwnedHook(name, *existing)) {
        return Fail("refusing to overwrite existing " + name + " hook at " + path +
                    "; preserve or chain it before retrying vorn init");
      }
    }
    // Atomic: a hook git is running right now keeps reading its old file.
    if (auto st = base::files::WriteAtomic(path, content, 0755); !st) {
      return Fail(Wrap("install " + name + " hook", st.error()));
    }
  }
  return {};
}

bool IsInstalled(const std::string& repoRoot) {
  std::string root = base::path::Abs(repoRoot);
  auto hooksDir = ResolveHooksDir({}, root);
  if (!hooksDir) return false;
  for (const char* name : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"}) {
    auto content = base::files::ReadFile(base::path::Join({*hooksDir, name}));
    if (!content || content->find(kLifecycleMarker) == std::string::npos) return false;
  }
  return true;
}

}  // namespace vorn::hooks
