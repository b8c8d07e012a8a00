// Machine-wide hooks: a script for every hook git knows, behind the global core.hooksPath. A global hooks
// path makes git ignore every repository's own hooks, so each script chains to the repository's hook.
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/gitcmd.h"
#include "hooks/hooks.h"
#include "hooks/script_templates.h"
#include "vcs/prepare_commit_msg.h"

namespace vorn::hooks {
namespace {

constexpr std::string_view kHooksPathKey = "core.hooksPath";

// The tail shared by the work bodies of prepare-commit-msg and post-commit.
std::string execChain(std::string_view name) {
  return fillTemplate(templates::kGlobalExecChain, {{"HOOK", name}});
}

// Saves git's standard input for this program and the repository's own hook. It is held in
// memory before the temp copy is written, so a copy cut short (a full disk) never cuts the
// repository hook's input; without a temp file nothing reads git's input here at all.
// taken: what the script read of it already.
std::string stdinCopy(std::string_view name, std::string_view taken = "") {
  return fillTemplate(templates::kGlobalStdinCopy, {{"HOOK", name}, {"TAKEN", taken}});
}

// Runs the repository's own hook on the complete copy, else the one in memory, else git's own
// standard input (run), and ends with its status.
std::string stdinRun(std::string_view run = "") {
  return fillTemplate(templates::kGlobalStdinRun, {{"RUN", run}});
}

// vorn's step, then the repository's own hook with git's arguments.
std::string prepareBody(std::string_view vornPath) {
  return fillTemplate(templates::kGlobalPrepareCommitMsg, {{"RESOLVER", globalVORNResolver(vornPath)},
                                                           {"STAMPED_MESSAGE", stampedMessageStep()},
                                                           {"EXEC_CHAIN", execChain("prepare-commit-msg")}});
}

// vorn reports its own failure and exits 0: without a hook of the repository's own to run
// after it, the shell hands over to it.
std::string postCommitBody(std::string_view vornPath) {
  return fillTemplate(templates::kGlobalPostCommit,
                      {{"RESOLVER", globalVORNResolver(vornPath)}, {"PICK_NOTE", pickNoteStep()}});
}

// With no hook of the repository's own to feed, git's input goes straight to this program: no
// temp copy. An amend post-commit filed completely goes to the repository's hook alone.
std::string postRewriteBody(std::string_view vornPath) {
  return fillTemplate(templates::kGlobalPostRewrite,
                      {{"RESOLVER", globalVORNResolver(vornPath)},
                       {"FILED_AMEND", filedAmendStep()},
                       {"STDIN_COPY", stdinCopy("post-rewrite", "$vorn_taken")},
                       {"STDIN_RUN", stdinRun("vorn_with_input ")}});
}

std::string prePushBody(std::string_view vornPath) {
  return fillTemplate(templates::kGlobalPrePush, {{"RESOLVER", globalVORNResolver(vornPath)},
                                                  {"PUSHED_REFS", prePushRefsStep()},
                                                  {"CAPTURE_PUSH", prePushCaptureCall("$vorn_remote", "  ")},
                                                  {"STDIN_COPY", stdinCopy("pre-push")},
                                                  {"CAPTURED_PUSH_VAR", kCapturedPushVar},
                                                  {"STDIN_RUN", stdinRun()}});
}

// vorn's repair of the message git am wrote, then the repository's own hook on it.
std::string applyPatchMsgBody(std::string_view vornPath) {
  return fillTemplate(templates::kGlobalApplypatchMsg, {{"APPLIED_MESSAGE", appliedMessageStep()},
                                                        {"RESOLVER", globalVORNResolver(vornPath)},
                                                        {"EXEC_CHAIN", execChain("applypatch-msg")}});
}

std::string commitMsgBody() {
  return fillTemplate(templates::kGlobalCommitMsg,
                      {{"CANCEL_UNTOUCHED", commitMsgCancelStep()}, {"EXEC_CHAIN", execChain("commit-msg")}});
}

// With this script in place git leaves the checked-out branch's work tree alone on a push
// (receive.denyCurrentBranch updateInstead); without a hook of the repository's own it is
// updated here as git itself would, step by step, refused with git's own reasons.
std::string pushToCheckoutBody() {
  return fillTemplate(templates::kGlobalPushToCheckout, {{"EXEC_CHAIN", execChain("push-to-checkout")}});
}

// git refuses what it would hand proc-receive where the repository has no such hook, in its
// own words; a script that ended without answering would have git say it failed to talk to it.
constexpr std::string_view kProcReceive = "proc-receive";

std::string noProcReceive(std::string_view indent) {
  return fillTemplate(templates::kGlobalNoProcReceive, {{"INDENT", indent}});
}

std::string chainOnlyBody(const globalHookSpec& spec) {
  if (spec.name == kProcReceive) return "\n" + execChain(spec.name) + noProcReceive("");
  return fillTemplate(spec.stdin_ ? templates::kGlobalChainOnlyStdin : templates::kGlobalChainOnly,
                      {{"EXEC_CHAIN", execChain(spec.name)}});
}

}  // namespace

const std::vector<globalHookSpec>& globalHookSpecs() {
  static const std::vector<globalHookSpec> specs = {
      {"prepare-commit-msg", false, "prepare-commit-msg"},
      {"post-commit", false, "post-commit"},
      {"post-rewrite", true, "post-rewrite"},
      {"pre-push", true, "pre-push"},
      {"applypatch-msg", false, "applypatch-msg"},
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
  return fillTemplate(templates::kGlobalHeader, {{"MARKER", kLifecycleMarker},
                                                 {"GLOBAL_MARKER", kGlobalMarker},
                                                 {"HOOKS_DIR", shellQuote(base::path::Clean(hooksDir))}});
}

// A chain-only script in a repository whose hooks folder has no hook of its name ends before
// the shell reads the rest: nothing would be chained there whatever the repository's own
// core.hooksPath says (see vorn_resolve_local_hook). The git dir is the work tree's .git
// folder, or GIT_DIR where git names it (a bare repository receiving a push, every ref of
// which runs `update` and `reference-transaction`); a linked worktree's hooks lie elsewhere.
// A script whose own step has nothing to do where `first` holds ends the same way.
std::string chainOnlyShortcut(const globalHookSpec& spec, std::string_view first = {}) {
  std::string end = spec.stdin_ ? "  " + std::string(templates::kDrain) : std::string();
  end += "  exit 0\n";
  if (spec.name == kProcReceive) end = noProcReceive("  ");
  return fillTemplate(templates::kGlobalChainOnlyShortcut,
                      {{"FIRST", first}, {"HOOK", shellQuote("hooks/" + spec.name)}, {"END", end}});
}

// The preamble's functions, after the header.
std::string globalHookFunctions(std::string_view hooksDir) {
  return fillTemplate(templates::kGlobalFunctions,
                      {{"GIT_DIRS", gitDirsStep()}, {"HOOKS_DIR", shellQuote(base::path::Clean(hooksDir))}});
}

}  // namespace

std::string globalHookPreamble(std::string_view hooksDir) {
  return globalHookHeader(hooksDir) + globalHookFunctions(hooksDir);
}

std::string globalVORNResolver(std::string_view vornPath) {
  std::string path = base::TrimSpace(vornPath);
  if (path.empty()) path = "vorn";
  return fillTemplate(templates::kResolver,
                      {{"VORN_BIN", shellQuote(path)}, {"PATH_LOOKUP", templates::kPathLookup}});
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
    std::string noNote =
        fillTemplate(templates::kGlobalNoNote, {{"PREPARED_SUFFIX", vcs::kPreparedNoteSuffix}});
    noNote.back() = ' ';  // the template's line end: the test stands before the others on one line
    return globalHookHeader(hooksDir) + chainOnlyShortcut(spec, noNote) + globalHookFunctions(hooksDir) +
           commitMsgBody();
  } else if (spec.vorn == "applypatch-msg") {
    body = applyPatchMsgBody(vornPath);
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
  // A script that called no vorn in its older text (applypatch-msg was chain-only) takes the
  // executable the rest of the set names, looked for only then.
  auto setPath = [&] {
    for (const auto& spec : globalHookSpecs())
      if (auto content = readHookScript(base::path::Join({dir, spec.name})))
        if (std::string named = embeddedVORNPath(*content); !named.empty()) return named;
    return std::string();
  };
  for (const auto& spec : globalHookSpecs()) {
    const std::string path = base::path::Join({dir, spec.name});
    auto content = readHookScript(path);
    if (!content || !outdatedGlobalScript(spec, *content, dir)) continue;
    std::string embedded = embeddedVORNPath(*content);
    if (embedded.empty()) embedded = setPath();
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
