// Machine-wide hooks: a script for every hook git knows, behind the global core.hooksPath. A global hooks
// path makes git ignore every repository's own hooks, so each script chains to the repository's hook.
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/gitcmd.h"
#include "hooks/hooks.h"
#include "vcs/lifecycle.h"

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

// Reads what git feeds a hook that nobody else reads, with the shell alone.
std::string drain(std::string_view indent) {
  std::string out(indent);
  out += "while read -r vorn_line; do :; done\n";
  return out;
}

// Saves git's standard input for this program and the repository's own hook. It is held in
// memory before the temp copy is written, so a copy cut short (a full disk) never cuts the
// repository hook's input; without a temp file nothing reads git's input here at all.
// taken: what the script read of it already.
std::string stdinCopy(std::string_view name, std::string_view taken = "") {
  return "vorn_stdin=\"$(mktemp \"${TMPDIR:-/tmp}/vorn-" + std::string(name) +
         ".XXXXXX\" 2>/dev/null)\" || vorn_stdin=\"\"\n"
         "vorn_input=\"\"\n"
         "if [ -n \"$vorn_stdin\" ]; then\n"
         "  trap 'rm -f \"$vorn_stdin\"' EXIT\n"
         "  vorn_input=\"" +
         std::string(taken) +
         "$(cat; echo .)\"\n"
         "  if ! printf '%s' \"${vorn_input%.}\" > \"$vorn_stdin\" 2>/dev/null; then\n"
         "    rm -f \"$vorn_stdin\"\n"
         "    vorn_stdin=\"\"\n"
         "  fi\n"
         "fi\n";
}

// Runs the repository's own hook on the complete copy, else the one in memory, else git's own
// standard input (run), and ends with its status.
std::string stdinRun(std::string_view run = "") {
  return "if [ -n \"$vorn_stdin\" ]; then\n"
         "  \"$vorn_local_hook\" \"$@\" < \"$vorn_stdin\"\n"
         "elif [ -n \"$vorn_input\" ]; then\n"
         "  printf '%s' \"${vorn_input%.}\" | \"$vorn_local_hook\" \"$@\"\n"
         "else\n"
         "  " +
         std::string(run) +
         "\"$vorn_local_hook\" \"$@\"\n"
         "fi\n"
         "exit $?\n";
}

// vorn's step, then the repository's own hook with git's arguments.
std::string prepareBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) + stampedMessageStep() +
         "if [ -n \"$vorn_bin\" ] && { [ \"${GIT_EDITOR-}\" != : ] || ! vorn_already_stamped \"$1\"; }; "
         "then\n"
         "  \"$vorn_bin\" __hooks prepare-commit-msg --message-path \"$1\" --source \"$2\" || {\n"
         "    echo \"vorn prepare-commit-msg failed; commit continues without a VORN trailer\" >&2\n"
         "  }\n"
         "fi\n" +
         execChain("prepare-commit-msg") + "exit 0\n";
}

// vorn reports its own failure and exits 0: without a hook of the repository's own to run
// after it, the shell hands over to it.
std::string postCommitBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) + pickNoteStep() +
         "vorn_resolve_local_hook post-commit\n"
         "if [ -n \"$vorn_bin\" ] && ! vorn_note_pick; then\n"
         "  [ -n \"$vorn_local_hook\" ] || exec \"$vorn_bin\" __hooks post-commit\n"
         "  \"$vorn_bin\" __hooks post-commit\n"
         "fi\n"
         "if [ -n \"$vorn_local_hook\" ]; then\n"
         "  exec \"$vorn_local_hook\" \"$@\"\n"
         "fi\n"
         "exit 0\n";
}

// With no hook of the repository's own to feed, git's input goes straight to this program: no
// temp copy. An amend post-commit filed completely goes to the repository's hook alone.
std::string postRewriteBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) + filedAmendStep() +
         "vorn_resolve_local_hook post-rewrite\n"
         "vorn_taken=\"\"\n"
         "vorn_whole=\"\"\n"
         "if [ \"$1\" = amend ]; then\n"
         "  vorn_read_amend\n"
         "  if vorn_amend_filed; then\n"
         "    [ -n \"$vorn_local_hook\" ] || exit 0\n"
         "    vorn_with_input \"$vorn_local_hook\" \"$@\"\n"
         "    exit $?\n"
         "  fi\n"
         "fi\n"
         "if [ -z \"$vorn_local_hook\" ]; then\n"
         "  [ -z \"$vorn_bin\" ] || vorn_with_input exec \"$vorn_bin\" __hooks post-rewrite\n" +
         drain("  ") +
         "  exit 0\n"
         "fi\n" +
         stdinCopy("post-rewrite", "$vorn_taken") +
         "if [ -n \"$vorn_bin\" ] && [ -n \"$vorn_stdin\" ]; then\n"
         "  \"$vorn_bin\" __hooks post-rewrite < \"$vorn_stdin\"\n"
         "fi\n" +
         stdinRun("vorn_with_input ");
}

std::string prePushBody(std::string_view vornPath) {
  return "\n" + globalVORNResolver(vornPath) +
         "vorn_remote=\"$1\"\n"
         "vorn_url=\"$2\"\n" +
         prePushRefsStep() +
         "# One capture for the whole push.\n"
         "vorn_capture_push() {\n"
         "  vorn_pushed_refs\n"
         "  [ -n \"$vorn_refs\" ] || return 0\n" +
         prePushCaptureCall("$vorn_remote", "  ") +
         "}\n"
         "# A bare repository has no work tree to capture; git says so in GIT_IMPLICIT_WORK_TREE.\n"
         "vorn_capture=\"\"\n"
         "if [ -n \"$vorn_bin\" ] && [ \"${GIT_IMPLICIT_WORK_TREE:-1}\" != 0 ]; then\n"
         "  vorn_capture=1\n"
         "fi\n"
         "vorn_resolve_local_hook pre-push\n"
         "if [ -z \"$vorn_local_hook\" ]; then\n"
         "  if [ -n \"$vorn_capture\" ]; then\n"
         "    vorn_capture_push\n"
         "  else\n"
         "    # Always drain stdin so git never blocks writing refs to this hook.\n" +
         drain("    ") +
         "  fi\n"
         "  exit 0\n"
         "fi\n" +
         stdinCopy("pre-push") +
         "if [ -n \"$vorn_capture\" ] && [ -n \"$vorn_stdin\" ]; then\n"
         "  vorn_capture_push < \"$vorn_stdin\"\n"
         "  # The repository's own hook may hand vorn this push again (its manager's entry, vorn's\n"
         "  # line): vorn knows it by this and captures it once.\n"
         "  if [ -n \"$vorn_refs\" ]; then\n"
         "    " +
         std::string(kCapturedPushVar) +
         "=\"$vorn_remote\n"
         "$vorn_refs\"\n"
         "    export " +
         std::string(kCapturedPushVar) +
         "\n"
         "  fi\n"
         "fi\n" +
         stdinRun();
}

std::string commitMsgBody() {
  return "\n" + commitMsgCancelStep() + "vorn_cancel_untouched \"$1\"\n" + execChain("commit-msg") +
         "exit 0\n";
}

// With this script in place git leaves the checked-out branch's work tree alone on a push
// (receive.denyCurrentBranch updateInstead); without a hook of the repository's own it is
// updated here as git itself would, step by step, refused with git's own reasons.
std::string pushToCheckoutBody() {
  return "\n" + execChain("push-to-checkout") +
         "vorn_refuse() {\n"
         "  echo \"$1\" >&2\n"
         "  exit 1\n"
         "}\n"
         "[ -n \"${GIT_WORK_TREE:-}\" ] && cd \"$GIT_WORK_TREE\" 2>/dev/null || vorn_refuse \"Up-to-date "
         "check failed\"\n"
         "git update-index -q --ignore-submodules --refresh >&2 || vorn_refuse \"Up-to-date check failed\"\n"
         "git diff-files --quiet --ignore-submodules -- >&2 || vorn_refuse \"Working directory has unstaged "
         "changes\"\n"
         "# A branch without a commit yet is compared with the empty tree.\n"
         "vorn_head=HEAD\n"
         "git rev-parse -q --verify HEAD >/dev/null 2>&1 || vorn_head=\"$(git hash-object -t tree "
         "/dev/null)\"\n"
         "git diff-index --quiet --cached --ignore-submodules \"$vorn_head\" -- >&2 ||\n"
         "  vorn_refuse \"Working directory has staged changes\"\n"
         "git read-tree -u -m \"$1\" >&2 || vorn_refuse \"Could not update working tree to new HEAD\"\n"
         "exit 0\n";
}

std::string chainOnlyBody(const globalHookSpec& spec) {
  std::string body = "\n" + execChain(spec.name);
  if (spec.stdin_)
    body += "# Drain the data git feeds this hook so it never sees a short write.\n" + drain("");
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
      {"commit-msg", false, "commit-msg"},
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
      // proc-receive talks with git over its standard input and output: never drained here.
      {"proc-receive", false, "", true},
      {"push-to-checkout", false, "push-to-checkout", true},
      {"p4-changelist", false, "", true},
      {"p4-prepare-changelist", false, "", true},
      {"p4-post-changelist", false, "", true},
      {"p4-pre-submit", false, "", true},
  };
  return specs;
}

std::vector<std::string> GlobalHookNames() {
  std::vector<std::string> names;
  for (const auto& s : globalHookSpecs()) names.push_back(s.name);
  return names;
}

namespace {

// The preamble's first lines: the markers, what the scripts are, and the directory's name.
std::string globalHookHeader(std::string_view hooksDir) {
  return "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + std::string(kGlobalMarker) +
         "\n"
         "# Installed by `vorn init --global`. A global core.hooksPath makes git ignore\n"
         "# every repository's own .git/hooks, so each script here does VORN's work (if any)\n"
         "# and then runs the repository's own hook of the same name.\n"
         "# Opt a repository out with: git config vorn.enabled false\n"
         "\n"
         "vorn_global_hooks_dir=" +
         shellQuote(base::path::Clean(hooksDir)) +
         "\n"
         "vorn_local_hook=\"\"\n";
}

// A chain-only script in a repository whose hooks folder has no hook of its name ends before
// the shell reads the rest: nothing would be chained there whatever the repository's own
// core.hooksPath says (see vorn_resolve_local_hook). The git dir is the work tree's .git
// folder, or GIT_DIR where git names it (a bare repository receiving a push, every ref of
// which runs `update` and `reference-transaction`); a linked worktree's hooks lie elsewhere.
// A script whose own step has nothing to do where `first` holds ends the same way.
std::string chainOnlyShortcut(const globalHookSpec& spec, std::string_view first = {}) {
  const std::string hook = "\"$vorn_gd\"/" + shellQuote("hooks/" + spec.name);
  return "\n"
         "vorn_gd=\"${GIT_DIR:-.git}\"\n"
         "if " +
         std::string(first) +
         "[ -z \"${GIT_WORK_TREE:-}${GIT_COMMON_DIR:-}\" ] && [ -d \"$vorn_gd\" ] && [ ! -e "
         "\"$vorn_gd/commondir\" ] &&\n"
         "  { [ ! -f " +
         hook + " ] || [ ! -x " + hook + " ]; }; then\n" + (spec.stdin_ ? drain("  ") : std::string()) +
         "  exit 0\n"
         "fi\n";
}

// The preamble's functions, after the header.
std::string globalHookFunctions(std::string_view hooksDir);

}  // namespace

std::string globalHookPreamble(std::string_view hooksDir) {
  return globalHookHeader(hooksDir) + globalHookFunctions(hooksDir);
}

namespace {

std::string globalHookFunctions(std::string_view hooksDir) {
  const std::string dir = shellQuote(base::path::Clean(hooksDir));
  return "\n" + gitDirsStep() +
         "\n"
         "# A repository's own core.hooksPath has git run these scripts only when it names this\n"
         "# directory, and then nothing of the repository's is chained. Only git can tell whether\n"
         "# it is set (config may include other files, -c sets it on the command line), so git is\n"
         "# asked unless the repository's config files name no hooksPath and include nothing.\n"
         "vorn_may_set_hooks_path() {\n"
         "  [ -n \"$vorn_git_dir\" ] && [ -n \"$vorn_common_dir\" ] || return 0\n"
         "  [ -z \"${GIT_CONFIG_PARAMETERS:-}${GIT_CONFIG_COUNT:-}${GIT_CONFIG:-}\" ] || return 0\n"
         "  for vorn_file in \"$vorn_common_dir/config\" \"$vorn_git_dir/config.worktree\"; do\n"
         "    [ -f \"$vorn_file\" ] || continue\n"
         "    [ -r \"$vorn_file\" ] || return 0\n"
         "    while IFS= read -r vorn_line || [ -n \"$vorn_line\" ]; do\n"
         "      case \"$vorn_line\" in\n"
         "        *[Hh][Oo][Oo][Kk][Ss][Pp][Aa][Tt][Hh]*|*[Ii][Nn][Cc][Ll][Uu][Dd][Ee]*) return 0 ;;\n"
         "      esac\n"
         "    done < \"$vorn_file\"\n"
         "  done\n"
         "  return 1\n"
         "}\n"
         "\n"
         "vorn_resolve_local_hook() {\n"
         "  vorn_local_hook=\"\"\n"
         "  vorn_hook_name=\"$1\"\n"
         "  vorn_find_git_dirs\n"
         "  if [ -z \"$vorn_common_dir\" ]; then\n"
         "    vorn_common_dir=\"$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)\"\n"
         "    [ -n \"$vorn_common_dir\" ] || return 0\n"
         "  fi\n"
         "  # git runs this script only where the hooks path it takes names this directory, so a\n"
         "  # repository's own core.hooksPath never leads elsewhere: without a hook in the common\n"
         "  # dir nothing is chained, and the settings are not read.\n"
         "  vorn_candidate=\"$vorn_common_dir/hooks/$vorn_hook_name\"\n"
         "  [ -f \"$vorn_candidate\" ] && [ -x \"$vorn_candidate\" ] || return 0\n"
         "  vorn_dir=\"\"\n"
         "  if vorn_may_set_hooks_path; then\n"
         "    # Masking the global/system config keeps this from resolving to the VORN dir.\n"
         "    vorn_dir=\"$(GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null git config --type=path "
         "--get core.hooksPath 2>/dev/null)\"\n"
         "  fi\n"
         "  [ -n \"$vorn_dir\" ] || vorn_dir=\"$vorn_common_dir/hooks\"\n"
         "  # A relative directory counts from where git runs the hook, which is here; the hook\n"
         "  # gets the path git itself would give it, without a leading \"./\".\n"
         "  case \"$vorn_dir\" in ./?*) vorn_dir=\"${vorn_dir#./}\" ;; esac\n"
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

}  // namespace

std::string globalVORNResolver(std::string_view vornPath) {
  std::string path = base::TrimSpace(vornPath);
  if (path.empty()) path = "vorn";
  return "vorn_bin=" + shellQuote(path) +
         "\n"
         "case \"$vorn_bin\" in /*) ;; *) vorn_bin=\"\" ;; esac\n" +
         vornPathLookup();
}

std::string globalHookScript(const globalHookSpec& spec, std::string_view vornPath,
                             std::string_view hooksDir) {
  std::string body;
  if (spec.vorn == "prepare-commit-msg") {
    body = prepareBody(vornPath);
  } else if (spec.vorn == "post-commit") {
    body = postCommitBody(vornPath);
  } else if (spec.vorn == "post-rewrite") {
    body = postRewriteBody(vornPath);
  } else if (spec.vorn == "pre-push") {
    body = prePushBody(vornPath);
  } else if (spec.vorn == "commit-msg") {
    // Without the note prepare-commit-msg leaves for an editor (every -m commit) there is
    // nothing to take out.
    const std::string noNote = "[ ! -s \"$1" + std::string(vcs::kPreparedNoteSuffix) + "\" ] && ";
    return globalHookHeader(hooksDir) + chainOnlyShortcut(spec, noNote) + globalHookFunctions(hooksDir) +
           commitMsgBody();
  } else if (spec.vorn == "push-to-checkout") {
    body = pushToCheckoutBody();
  } else {
    return globalHookHeader(hooksDir) + chainOnlyShortcut(spec) + globalHookFunctions(hooksDir) +
           chainOnlyBody(spec);
  }
  return globalHookPreamble(hooksDir) + body;
}

std::string embeddedVORNPath(std::string_view content) {
  size_t at = content.starts_with("vorn_bin=") ? 0 : content.find("\nvorn_bin=");
  if (at == std::string_view::npos) return {};
  if (at != 0) ++at;
  std::string_view word = content.substr(at + 9);
  word = word.substr(0, word.find('\n'));
  // The single-quoted word shellQuote writes: quoted runs, and \' between them.
  std::string path;
  bool quoted = false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && c == '\\' && i + 1 < word.size()) {
      path += word[++i];
    } else {
      path += c;
    }
  }
  return path;
}

bool outdatedGlobalScript(const globalHookSpec& spec, std::string_view content, std::string_view hooksDir) {
  if (content.find(kGlobalMarker) == std::string_view::npos) return false;
  return content != globalHookScript(spec, embeddedVORNPath(content), hooksDir);
}

Status refreshGlobalScripts(const std::string& dir) {
  std::optional<std::string> vornPath;  // the executable of the scripts of an older text
  for (const auto& spec : globalHookSpecs()) {
    const std::string path = base::path::Join({dir, spec.name});
    auto content = readHookScript(path);
    if (!content || !outdatedGlobalScript(spec, *content, dir)) continue;
    const std::string embedded = embeddedVORNPath(*content);
    if (!vornPath || vornPath->empty()) vornPath = embedded;
    if (auto st = base::files::WriteAtomic(path, globalHookScript(spec, embedded, dir), 0755); !st)
      return Fail(Wrap("install global " + spec.name + " hook", st.error()));
  }
  // A set of an older text lacks the names added since; a script removed from a current set
  // stays removed.
  if (!vornPath) return {};
  for (const auto& spec : globalHookSpecs()) {
    const std::string path = base::path::Join({dir, spec.name});
    if (!spec.added || base::files::Exists(path)) continue;
    if (auto st = base::files::WriteAtomic(path, globalHookScript(spec, *vornPath, dir), 0755); !st)
      return Fail(Wrap("install global " + spec.name + " hook", st.error()));
  }
  return {};
}

Result<std::string> globalHooksPath(Context ctx) {
  auto r = runGit(ctx, {"config", "--global", "--type=path", "--get", std::string(kHooksPathKey)}, false);
  if (!r) return Fail(Wrap("read git config --global " + std::string(kHooksPathKey), r.error()));
  if (r->exit_code == 1 && r->signal == 0 && !r->timed_out) return std::string();
  if (!r->ok()) return Fail(Wrap("read git config --global " + std::string(kHooksPathKey), exitError(*r)));
  return std::string(base::TrimSuffix(r->out, "\n"));  // a path: only git's newline goes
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
    auto content = readHookScript(base::path::Join({dir, spec.name}));
    if (content && content->find(kGlobalMarker) != std::string::npos) return true;
  }
  return false;
}

Error foreignHooksPathError(std::string_view scope, std::string_view configured, std::string_view ourDir) {
  const std::string key(kHooksPathKey);
  const std::string config = "git config --" + std::string(scope) + " ";
  return Err(
      config + key + " is already set to " + std::string(configured) +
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
    auto content = readHookScript(base::path::Join({state.HooksDir, spec.name}));
    if (!content || content->find(kGlobalMarker) == std::string::npos) {
      state.Installed = false;
      state.MissingScripts.push_back(spec.name);
    } else if (outdatedGlobalScript(spec, *content, state.HooksDir)) {
      state.OutdatedScripts.push_back(spec.name);
    }
  }
  if (!state.Enabled && !state.ConfiguredPath.empty() &&
      state.MissingScripts.size() < globalHookSpecs().size()) {
    state.Conflict = state.ConfiguredPath;
  }
  return state;
}

}  // namespace vorn::hooks
