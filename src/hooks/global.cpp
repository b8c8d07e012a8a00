// Machine-wide hooks: 21 scripts behind the global core.hooksPath. A global hooks path makes
// git ignore every repository's own hooks, so each script chains to the repository's hook.
#include "base/files.h"
#include "base/strings.h"
#include "hooks/gitcmd.h"
#include "hooks/hooks.h"

namespace vorn::hooks {
namespace {

constexpr std::string_view kHooksPathKey = "core.hooksPath";

// The tail shared by the work bodies of prepare-commit-msg and post-commit.
std::string execChain(std::string_view name) {
  return "vorn_resolve_local_hook " + std::string(name) +
         "\n"
         "if [ -n \"$vorn_local_hook\" ]; then\n"
         "  exec \"$vorn_local_hook\" \"$@\"\n"
         "fi\n";
}

// Saves git's standard input for this program and the repository's own hook. It is held in
// memory before the temp copy is written, so a copy cut short (a full disk) never cuts the
// repository hook's input; without a temp file nothing reads git's input here at all.
std::string stdinCopy(std::string_view name) {
  return "vorn_stdin=\"$(mktemp \"${TMPDIR:-/tmp}/vorn-" + std::string(name) +
         ".XXXXXX\" 2>/dev/null)\" || vorn_stdin=\"\"\n"
         "vorn_input=\"\"\n"
         "if [ -n \"$vorn_stdin\" ]; then\n"
         "  trap 'rm -f \"$vorn_stdin\"' EXIT\n"
         "  vorn_input=\"$(cat; echo .)\"\n"
         "  if ! printf '%s' \"${vorn_input%.}\" > \"$vorn_stdin\" 2>/dev/null; then\n"
         "    rm -f \"$vorn_stdin\"\n"
         "    vorn_stdin=\"\"\n"
         "  fi\n"
         "fi\n";
}

// The tail of the work bodies that hand standard input on: the complete copy, else the one in
// memory, else git's own. drain: read what nobody read, so git never blocks writing it.
std::string stdinChain(std::string_view name, bool drain) {
  std::string tail = "vorn_resolve_local_hook " + std::string(name) +
                     "\n"
                     "if [ -n \"$vorn_local_hook\" ]; then\n"
                     "  if [ -n \"$vorn_stdin\" ]; then\n"
                     "    \"$vorn_local_hook\" \"$@\" < \"$vorn_stdin\"\n"
                     "  elif [ -n \"$vorn_input\" ]; then\n"
                     "    printf '%s' \"${vorn_input%.}\" | \"$vorn_local_hook\" \"$@\"\n"
                     "  else\n"
                     "    \"$vorn_local_hook\" \"$@\"\n"
                     "  fi\n"
                     "  exit $?\n"
                     "fi\n";
  if (drain) {
    tail +=
        "if [ -z \"$vorn_input\" ]; then\n"
        "  # Always drain stdin so git never blocks writing refs to this hook.\n"
        "  cat > /dev/null\n"
        "fi\n";
  }
  return tail + "exit 0\n";
}

std::string commitBody(std::string_view vornPath, std::string_view call, std::string_view failure,
                       std::string_view name) {
  return "\n" + globalVORNResolver(vornPath) +
         "vorn_repo=\"$(git rev-parse --show-toplevel 2>/dev/null)\"\n"
         "if [ -n \"$vorn_bin\" ] && [ -n \"$vorn_repo\" ]; then\n"
         "  " +
         std::string(call) + " || {\n    echo \"" + std::string(failure) +
         "\" >&2\n"
         "  }\n"
         "fi\n" +
         execChain(name) + "exit 0\n";
}

std::string postRewriteBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) + stdinCopy("post-rewrite") +
         "vorn_repo=\"$(git rev-parse --show-toplevel 2>/dev/null)\"\n"
         "if [ -n \"$vorn_bin\" ] && [ -n \"$vorn_repo\" ] && [ -n \"$vorn_stdin\" ]; then\n"
         "  \"$vorn_bin\" __hooks post-rewrite --repo \"$vorn_repo\" < \"$vorn_stdin\" || {\n"
         "    echo \"vorn post-rewrite metadata update failed\" >&2\n"
         "  }\n"
         "fi\n" +
         stdinChain("post-rewrite", false);
}

std::string prePushBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) +
         "vorn_remote=\"$1\"\n"
         "vorn_url=\"$2\"\n" +
         stdinCopy("pre-push") +
         "vorn_repo=\"$(git rev-parse --show-toplevel 2>/dev/null)\"\n"
         "if [ -n \"$vorn_bin\" ] && [ -n \"$vorn_repo\" ] && [ -n \"$vorn_stdin\" ]; then\n"
         "  while read vorn_local_ref vorn_local_sha vorn_remote_ref vorn_remote_sha\n"
         "  do\n"
         "    if [ \"$vorn_local_sha\" = \"0000000000000000000000000000000000000000\" ]; then\n"
         "      continue\n"
         "    fi\n"
         "    if [ \"$vorn_remote_sha\" = \"0000000000000000000000000000000000000000\" ]; then\n"
         "      vorn_range=\"$vorn_local_sha\"\n"
         "    else\n"
         "      vorn_range=\"${vorn_remote_sha}..${vorn_local_sha}\"\n"
         "    fi\n"
         "    \"$vorn_bin\" capture push --remote \"$vorn_remote\" --ref-range \"$vorn_range\" "
         "--local-ref \"$vorn_local_ref\" --head-sha \"$vorn_local_sha\" --repo \"$vorn_repo\" || true\n"
         "  done < \"$vorn_stdin\"\n"
         "fi\n" +
         stdinChain("pre-push", true);
}

std::string chainOnlyBody(const globalHookSpec& spec) {
  std::string body = "\n" + execChain(spec.name);
  if (spec.stdin_) {
    body +=
        "# Drain the data git feeds this hook so it never sees a short write.\n"
        "cat > /dev/null\n";
  }
  return body + "exit 0\n";
}

}  // namespace

const std::vector<globalHookSpec>& globalHookSpecs() {
  static const std::vector<globalHookSpec> specs = {
      {"prepare-commit-msg", false, "prepare-commit-msg"},
      {"post-commit", false, "post-commit"},
      {"post-rewrite", true, "post-rewrite"},
      {"pre-push", true, "pre-push"},
      {"applypatch-msg", false, ""},
      {"pre-applypatch", false, ""},
      {"post-applypatch", false, ""},
      {"pre-commit", false, ""},
      {"pre-merge-commit", false, ""},
      {"commit-msg", false, ""},
      {"pre-rebase", false, ""},
      {"post-checkout", false, ""},
      {"post-merge", false, ""},
      {"pre-auto-gc", false, ""},
      {"post-index-change", false, ""},
      {"sendemail-validate", false, ""},
      {"update", false, ""},
      {"post-update", false, ""},
      {"reference-transaction", true, ""},
      {"pre-receive", true, ""},
      {"post-receive", true, ""},
  };
  return specs;
}

std::vector<std::string> GlobalHookNames() {
  std::vector<std::string> names;
  for (const auto& s : globalHookSpecs()) names.push_back(s.name);
  return names;
}

std::string globalHookPreamble(std::string_view hooksDir) {
  const std::string dir = shellQuote(base::path::Clean(hooksDir));
  return "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + std::string(kGlobalMarker) +
         "\n"
         "# Installed by `vorn init --global`. A global core.hooksPath makes git ignore\n"
         "# every repository's own .git/hooks, so each script here does VORN's work (if any)\n"
         "# and then runs the repository's own hook of the same name.\n"
         "# Opt a repository out with: git config vorn.enabled false\n"
         "\n"
         "vorn_global_hooks_dir=" +
         dir +
         "\n"
         "vorn_local_hook=\"\"\n"
         "\n"
         "vorn_resolve_local_hook() {\n"
         "  vorn_local_hook=\"\"\n"
         "  vorn_hook_name=\"$1\"\n"
         "  # Masking the global/system config keeps this from resolving to the VORN dir.\n"
         "  vorn_dir=\"$(GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null git config --get core.hooksPath 2>/dev/null)\"\n"
         "  if [ -z \"$vorn_dir\" ]; then\n"
         "    vorn_dir=\"$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)\"\n"
         "    [ -n \"$vorn_dir\" ] || return 0\n"
         "    vorn_dir=\"$vorn_dir/hooks\"\n"
         "  fi\n"
         "  case \"$vorn_dir\" in\n"
         "    /*) ;;\n"
         "    *) vorn_dir=\"$(git rev-parse --show-toplevel 2>/dev/null)/$vorn_dir\" ;;\n"
         "  esac\n"
         "  # Never chain back into this directory: that would recurse forever.\n"
         "  if [ \"$vorn_dir\" = \"$vorn_global_hooks_dir\" ]; then\n"
         "    return 0\n"
         "  fi\n"
         "  case \"$vorn_dir\" in\n"
         "    " +
         dir +
         "/*) return 0 ;;\n"
         "  esac\n"
         "  vorn_candidate=\"$vorn_dir/$vorn_hook_name\"\n"
         "  [ -f \"$vorn_candidate\" ] && [ -x \"$vorn_candidate\" ] || return 0\n"
         "  # A repo that ran plain `vorn init` has VORN's own hook here; running it would\n"
         "  # repeat the work this script just did.\n"
         "  if grep -q '# vorn lifecycle hooks' \"$vorn_candidate\" 2>/dev/null; then\n"
         "    return 0\n"
         "  fi\n"
         "  vorn_local_hook=\"$vorn_candidate\"\n"
         "}\n";
}

std::string globalVORNResolver(std::string_view vornPath) {
  std::string path = base::TrimSpace(vornPath);
  if (path.empty()) path = "vorn";
  return "vorn_bin=" + shellQuote(path) +
         "\n"
         "case \"$vorn_bin\" in /*) ;; *) vorn_bin=\"\" ;; esac\n"
         "if [ ! -f \"$vorn_bin\" ] || [ ! -x \"$vorn_bin\" ]; then\n"
         "  vorn_bin=\"$(command -v vorn 2>/dev/null)\" || vorn_bin=\"\"\n"
         "fi\n";
}

std::string globalHookScript(const globalHookSpec& spec, std::string_view vornPath,
                             std::string_view hooksDir) {
  std::string body;
  if (spec.vorn == "prepare-commit-msg") {
    body = commitBody(vornPath,
                      "\"$vorn_bin\" __hooks prepare-commit-msg --repo \"$vorn_repo\" --message-path \"$1\"",
                      "vorn prepare-commit-msg failed; commit continues without a VORN trailer",
                      "prepare-commit-msg");
  } else if (spec.vorn == "post-commit") {
    body = commitBody(vornPath, "\"$vorn_bin\" __hooks post-commit --repo \"$vorn_repo\"",
                      "vorn post-commit metadata recording failed", "post-commit");
  } else if (spec.vorn == "post-rewrite") {
    body = postRewriteBody(vornPath);
  } else if (spec.vorn == "pre-push") {
    body = prePushBody(vornPath);
  } else {
    body = chainOnlyBody(spec);
  }
  return globalHookPreamble(hooksDir) + body;
}

Result<std::string> globalHooksPath(Context ctx) {
  auto r = runGit(ctx, {"config", "--global", "--type=path", "--get", std::string(kHooksPathKey)}, false);
  if (!r) return Fail(Wrap("read git config --global " + std::string(kHooksPathKey), r.error()));
  if (r->exit_code == 1 && r->signal == 0 && !r->timed_out) return std::string();
  if (!r->ok()) return Fail(Wrap("read git config --global " + std::string(kHooksPathKey), exitError(*r)));
  return base::TrimSpace(r->out);
}

Status setGlobalHooksPath(Context ctx, const std::string& dir) {
  auto r = runGit(ctx, {"config", "--global", std::string(kHooksPathKey), dir}, true);
  const std::string prefix = "git config --global " + std::string(kHooksPathKey) + ": ";
  if (!r) return Fail(WrapText(prefix + r.error().message + "\n", r.error()));
  if (!r->ok()) {
    Error e = exitError(*r);
    return Fail(WrapText(prefix + e.message + "\n" + base::TrimSpace(r->out), e));
  }
  return {};
}

bool vornOwnedHooksDir(std::string_view dir) {
  if (base::IsBlank(dir)) return false;
  for (const auto& spec : globalHookSpecs()) {
    auto content = base::files::ReadFile(base::path::Join({dir, spec.name}));
    if (content && content->find(kGlobalMarker) != std::string::npos) return true;
  }
  return false;
}

Error foreignHooksPathError(std::string_view scope, std::string_view configured, std::string_view ourDir) {
  const std::string key(kHooksPathKey);
  const std::string config = "git config --" + std::string(scope) + " ";
  return Err(config + key + " is already set to " + std::string(configured) +
             ", which is not managed by VORN; VORN chains to each repository's own hooks but will not take over "
             "another global hooks directory. Move those hooks into " +
             std::string(ourDir) + " (they will be chained from there) or unset the config with `" + config +
             "--unset " + key + "`, then re-run `vorn init --global`");
}

Result<GlobalInstallResult> InstallGlobal(Context ctx, const GlobalInstallOptions& opts) {
  GlobalInstallResult result;
  std::string dir = base::TrimSpace(opts.HooksDir);
  if (dir.empty()) {
    auto d = GlobalHooksDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  result.HooksDir = base::path::Abs(dir);

  std::string vornPath = base::TrimSpace(opts.VORNPath);
  if (vornPath.empty()) {
    auto p = installVORNPath();
    if (!p) return Fail(Wrap("resolve vorn binary", p.error()));
    vornPath = *p;
  }

  auto previous = globalHooksPath(ctx);
  if (!previous) return Fail(previous.error());
  result.PreviousPath = *previous;
  const bool alreadyOurs = sameHooksPath(result.PreviousPath, result.HooksDir);
  if (!result.PreviousPath.empty() && !alreadyOurs && !vornOwnedHooksDir(result.PreviousPath)) {
    return Fail(foreignHooksPathError("global", result.PreviousPath, result.HooksDir));
  }

  if (auto st = base::files::MkdirAll(result.HooksDir, 0755); !st) return Fail(st.error());

  for (const auto& spec : globalHookSpecs()) {
    result.Scripts.push_back(spec.name);
    std::string content = globalHookScript(spec, vornPath, result.HooksDir);
    std::string path = base::path::Join({result.HooksDir, spec.name});
    const ExistingHook existing = existingHook(spec.name, path, content);
    if (existing == ExistingHook::Same) continue;
    if (existing == ExistingHook::Foreign) {
      return Fail("refusing to overwrite non-VORN script at " + path +
                  "; move it aside before retrying `vorn init --global`");
    }
    if (auto st = base::files::WriteAtomic(path, content, 0755); !st) {
      return Fail(Wrap("install global " + spec.name + " hook", st.error()));
    }
    result.Written.push_back(spec.name);
  }

  if (!alreadyOurs) {
    if (auto st = setGlobalHooksPath(ctx, result.HooksDir); !st) return Fail(st.error());
    result.ConfigUpdated = true;
  }
  return result;
}

Result<GlobalState> GlobalStatus(Context ctx) {
  GlobalState state;
  auto dir = GlobalHooksDir();
  if (!dir) return Fail(dir.error());
  state.HooksDir = *dir;
  auto configured = globalHooksPath(ctx);
  if (!configured) return Fail(configured.error());
  state.ConfiguredPath = *configured;
  state.Enabled = !state.ConfiguredPath.empty() && sameHooksPath(state.ConfiguredPath, state.HooksDir);
  state.Installed = true;
  for (const auto& spec : globalHookSpecs()) {
    auto content = base::files::ReadFile(base::path::Join({state.HooksDir, spec.name}));
    if (!content || content->find(kGlobalMarker) == std::string::npos) {
      state.Installed = false;
      state.MissingScripts.push_back(spec.name);
    }
  }
  if (!state.Enabled && !state.ConfiguredPath.empty() &&
      state.MissingScripts.size() < globalHookSpecs().size()) {
    state.Conflict = state.ConfiguredPath;
  }
  return state;
}

}  // namespace vorn::hooks
