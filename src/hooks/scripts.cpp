// The per-repository scripts, and the shell steps both script sets share. They find the
// executable and call the adapter; what stays in the shell runs on every commit, pick and push
// and is decided from files alone: leaving a message that already carries its trailer, noting a
// commit a rebase makes itself for post-rewrite, giving an untouched message back to git's own
// checks, and picking the pushed refs that have commits. The shell itself lies in the templates
// under scripts/; this file fills them in.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "hooks/hooks.h"
#include "hooks/script_templates.h"
#include "vcs/commit_record.h"
#include "vcs/prepare_commit_msg.h"
#include "vcs/revision.h"

namespace vorn::hooks {
namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string quotedVORN(std::string_view vornPath) {
  return shellQuote(vornPath.empty() ? std::string_view("vorn") : vornPath);
}

}  // namespace

std::string fillTemplate(std::string_view text,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t at = 0;
  for (size_t open; (open = text.find("{{", at)) != std::string_view::npos;) {
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view key = text.substr(open + 2, close - open - 2);
    const auto* value =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
    out.append(text.substr(at, open - at));
    at = close + 2;
    if (value == values.end()) {
      out.append(text.substr(open, at - open));
      continue;
    }
    out.append(value->second);
    const bool wholeLines = value->second.empty() || value->second.back() == '\n';
    if (wholeLines && (open == 0 || text[open - 1] == '\n') && at < text.size() && text[at] == '\n') ++at;
  }
  out.append(text.substr(at));
  return out;
}

// The shell's own walk over the search path: no subshell, and only an executable regular
// file counts (bash's `command -v` also names one that is not executable).
std::string vornPathLookup() { return std::string(templates::kPathLookup); }

std::string repoVORNResolver(std::string_view vornPath) {
  const std::string lines = fillTemplate(
      templates::kResolver, {{"VORN_BIN", quotedVORN(vornPath)}, {"PATH_LOOKUP", templates::kPathLookup}});
  return fillTemplate(templates::kRepoResolver, {{"RESOLVER", lines}});
}

std::string stampedMessageStep() {
  const std::string& prefix = vcs::revisionTrailerPrefix();
  const std::string key = prefix.substr(0, prefix.find(':'));
  const std::string quoted_key = shellQuote(key), quoted_prefix = shellQuote(prefix);
  auto fill = [&](std::string_view text) {
    return fillTemplate(text, {{"ALNUM", kAlnum},
                               {"TRAILER_KEY", quoted_key},
                               {"PREPARED_SUFFIX", vcs::kPreparedNoteSuffix},
                               {"TRAILER_PREFIX", quoted_prefix},
                               {"NEXT_REVISION_FILE", vcs::kNextRevisionFile}});
  };
  return fill(templates::kStampedMessage) + fill(templates::kGivenMessage);
}

std::string appliedMessageStep() {
  return fillTemplate(templates::kAppliedMessage,
                      {{"TRAILER_PREFIX", shellQuote(vcs::revisionTrailerPrefix())}});
}

std::string gitDirsStep() { return std::string(templates::kGitDirs); }

std::string pickNoteStep() {
  return fillTemplate(templates::kPickNote, {{"PICKED_FILE", vcs::kPickedCommitsFile}});
}

std::string filedAmendStep() {
  return fillTemplate(templates::kFiledAmend, {{"FILED_AMEND_FILE", vcs::kFiledAmendFile}});
}

std::string commitMsgCancelStep() {
  return fillTemplate(templates::kCommitMsgCancel, {{"PREPARED_SUFFIX", vcs::kPreparedNoteSuffix},
                                                    {"PREPARED_AMEND_BODY", vcs::kPreparedNoteAmendBody}});
}

std::string prePushRefsStep() { return std::string(templates::kPrePushRefs); }

std::string prePushCaptureCall(std::string_view remote, std::string_view indent) {
  // git hands this hook's standard output to `git push`'s own, which scripts read.
  return fillTemplate(templates::kCapturePush, {{"INDENT", indent}, {"REMOTE", remote}});
}

namespace {

// The refs vorn_pushed_refs keeps, in its order, one "local sha remote sha" line each.
std::vector<std::string> capturedRefLines(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : base::SplitLines(text)) {
    std::vector<std::string> f;
    for (const auto& w : base::Split(base::ReplaceAll(line, "\t", " "), " "))
      if (!w.empty()) f.push_back(w);
    if (f.size() != 4) continue;
    if (f[1].find_first_not_of('0') == std::string::npos) continue;
    if (f[2].starts_with("refs/tags/")) continue;
    lines.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3]);
  }
  return lines;
}

}  // namespace

bool pushCapturedAlready(std::string_view remote, std::string_view input) {
  const char* env = std::getenv(std::string(kCapturedPushVar).c_str());
  if (!env) return false;
  std::string_view captured(env);
  const size_t nl = captured.find('\n');
  if (nl == std::string_view::npos || captured.substr(0, nl) != remote) return false;
  const auto refs = capturedRefLines(input);
  return !refs.empty() && refs == capturedRefLines(captured.substr(nl + 1));
}

std::vector<std::pair<std::string, std::string>> repoHookScripts(std::string_view vornPath) {
  // git runs every hook at the top of the work tree: vorn takes the repository from there.
  // Its status is the hook's, so the shell can hand over to it.
  const std::string resolver = repoVORNResolver(vornPath);
  const std::string gitDirs = gitDirsStep();
  // Without an editor to follow (git sets GIT_EDITOR=:) a message that carries its trailer is
  // left as it is; one the editor shows gets vorn's note for commit-msg.
  std::string prepare =
      fillTemplate(templates::kRepoPrepareCommitMsg, {{"MARKER", kLifecycleMarker},
                                                      {"RESOLVER", resolver},
                                                      {"GIT_DIRS", gitDirs},
                                                      {"STAMPED_MESSAGE", stampedMessageStep()}});
  // Without the note (every `-m` commit) the shell stops before it has read the step.
  std::string commitMsg =
      fillTemplate(templates::kRepoCommitMsg, {{"MARKER", kLifecycleMarker},
                                               {"PREPARED_SUFFIX", vcs::kPreparedNoteSuffix},
                                               {"CANCEL_UNTOUCHED", commitMsgCancelStep()}});
  // vorn reports its own failure and lets git go on.
  std::string postCommit = fillTemplate(templates::kRepoPostCommit, {{"MARKER", kLifecycleMarker},
                                                                     {"RESOLVER", resolver},
                                                                     {"GIT_DIRS", gitDirs},
                                                                     {"PICK_NOTE", pickNoteStep()}});
  std::string postRewrite = fillTemplate(templates::kRepoPostRewrite, {{"MARKER", kLifecycleMarker},
                                                                       {"RESOLVER", resolver},
                                                                       {"GIT_DIRS", gitDirs},
                                                                       {"FILED_AMEND", filedAmendStep()}});
  std::string prePush =
      fillTemplate(templates::kRepoPrePush, {{"MARKER", kLifecycleMarker},
                                             {"RESOLVER", resolver},
                                             {"PUSHED_REFS", prePushRefsStep()},
                                             {"CAPTURE_PUSH", prePushCaptureCall("$1", "")}});
  // git am runs no prepare-commit-msg: its sign-off is mended here, where git reads the
  // message again. A failure never stops the patch.
  std::string applyPatchMsg = fillTemplate(
      templates::kRepoApplypatchMsg,
      {{"MARKER", kLifecycleMarker}, {"RESOLVER", resolver}, {"APPLIED_MESSAGE", appliedMessageStep()}});
  return {{"prepare-commit-msg", std::move(prepare)}, {"post-commit", std::move(postCommit)},
          {"post-rewrite", std::move(postRewrite)},   {"pre-push", std::move(prePush)},
          {"commit-msg", std::move(commitMsg)},       {"applypatch-msg", std::move(applyPatchMsg)}};
}

bool vornOwnedHook(std::string_view name, std::string_view content) {
  if (content.find(kLifecycleMarker) != std::string_view::npos) return true;
  return name == "pre-push" && content.find(kLegacyPrePushMarker) != std::string_view::npos;
}

}  // namespace vorn::hooks
