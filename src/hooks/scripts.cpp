// The per-repository scripts, and the shell steps both script sets share. They find the
// executable and call the adapter; what stays in the shell runs on every commit, pick and push
// and is decided from files alone: leaving a message that already carries its trailer, noting a
// commit a rebase makes itself for post-rewrite, giving an untouched message back to git's own
// checks, and picking the pushed refs that have commits.
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "hooks/hooks.h"
#include "vcs/commit_record.h"
#include "vcs/lifecycle.h"
#include "vcs/revision.h"

namespace vorn::hooks {
namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string quotedVORN(std::string_view vornPath) {
  return shellQuote(vornPath.empty() ? std::string_view("vorn") : vornPath);
}

std::string head(std::string_view vornPath) {
  return "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + repoVORNResolver(vornPath);
}

}  // namespace

std::string vornPathLookup() {
  // The shell's own walk over the search path: no subshell, and only an executable regular
  // file counts (bash's `command -v` also names one that is not executable).
  return "if [ ! -f \"$vorn_bin\" ] || [ ! -x \"$vorn_bin\" ]; then\n"
         "  vorn_bin=\"\"\n"
         "  vorn_dirs=\"$PATH:\"\n"
         "  while [ -n \"$vorn_dirs\" ]; do\n"
         "    vorn_at=\"${vorn_dirs%%:*}\"\n"
         "    vorn_dirs=\"${vorn_dirs#*:}\"\n"
         "    vorn_at=\"${vorn_at:-.}/vorn\"\n"
         "    if [ -f \"$vorn_at\" ] && [ -x \"$vorn_at\" ]; then\n"
         "      vorn_bin=\"$vorn_at\"\n"
         "      break\n"
         "    fi\n"
         "  done\n"
         "fi\n";
}

std::string repoVORNResolver(std::string_view vornPath) {
  return "vorn_bin=" + quotedVORN(vornPath) +
         "\n"
         "case \"$vorn_bin\" in /*) ;; *) vorn_bin=\"\" ;; esac\n" +
         vornPathLookup() + "[ -n \"$vorn_bin\" ] || exit 0\n";
}

std::string stampedMessageStep() {
  const std::string& prefix = vcs::revisionTrailerPrefix();
  const std::string key = prefix.substr(0, prefix.find(':'));
  const std::string alnum(kAlnum);
  return "# A message that provably carries its one trailer already (a rebase pick, a cherry-pick,\n"
         "# an amend without the editor) is left as vorn would leave it, without starting vorn:\n"
         "# the trailer alone ends it, after one blank line below a body; no other line starts with\n"
         "# the trailer's key or, below the first paragraph, looks like a trailer; every line\n"
         "# begins with a letter or a digit after its blanks. A note of an earlier commit beside it\n"
         "# is vorn's to remove. Anything else goes to vorn.\n"
         "vorn_body_line() {\n"
         "  vorn_rest=\"${1#\"${1%%[! \t]*}\"}\"\n"
         "  vorn_blank=\"\"\n"
         "  case \"$vorn_rest\" in\n"
         "    \"\") vorn_blank=1; vorn_below=1; return 0 ;;\n"
         "    [" +
         alnum +
         "]*) ;;\n"
         "    *) return 1 ;;\n"
         "  esac\n"
         "  case \"$vorn_rest\" in " +
         shellQuote(key) +
         "*) return 1 ;; esac\n"
         "  [ -n \"$vorn_below\" ] || return 0\n"
         "  case \"$vorn_rest\" in\n"
         "    *:*) case \"${vorn_rest%%:*}\" in *[!" +
         alnum +
         "\\ \\\t-]*) ;; *) return 1 ;; esac ;;\n"
         "  esac\n"
         "}\n"
         "vorn_already_stamped() {\n"
         "  [ -f \"$1\" ] && [ -r \"$1\" ] && [ ! -s \"$1" +
         std::string(vcs::kPreparedNoteSuffix) +
         "\" ] || return 1\n"
         "  vorn_below=\"\"\n"
         "  vorn_count=0\n"
         "  vorn_a=\"\"\n"
         "  vorn_b=\"\"\n"
         "  vorn_c=\"\"\n"
         "  vorn_line=\"\"\n"
         "  # The shell reads a byte at a time: a long message is vorn's.\n"
         "  while IFS= read -r vorn_line; do\n"
         "    vorn_count=$((vorn_count + 1))\n"
         "    [ \"$vorn_count\" -le 100 ] || return 1\n"
         "    if [ \"$vorn_count\" -gt 3 ]; then\n"
         "      vorn_body_line \"$vorn_a\" || return 1\n"
         "    fi\n"
         "    vorn_a=\"$vorn_b\"\n"
         "    vorn_b=\"$vorn_c\"\n"
         "    vorn_c=\"$vorn_line\"\n"
         "  done < \"$1\"\n"
         "  [ -z \"$vorn_line\" ] && [ \"$vorn_count\" -ge 3 ] && [ -z \"$vorn_b\" ] || return 1\n"
         "  vorn_body_line \"$vorn_a\" && [ -z \"$vorn_blank\" ] || return 1\n"
         "  vorn_prefix=" +
         shellQuote(prefix) +
         "\n"
         "  case \"$vorn_c\" in \"$vorn_prefix\"?*) ;; *) return 1 ;; esac\n"
         "  case \"${vorn_c#\"$vorn_prefix\"}\" in *[!" +
         alnum +
         "_-]*) return 1 ;; esac\n"
         "}\n";
}

std::string gitDirsStep() {
  return "# The repository's git dirs from what git gives every hook: GIT_DIR names them for a\n"
         "# linked worktree and a bare repository, else the working directory is the top of the\n"
         "# work tree with its .git folder or file. Empty where that does not tell; git is asked then.\n"
         "vorn_find_git_dirs() {\n"
         "  vorn_git_dir=\"\"\n"
         "  vorn_common_dir=\"\"\n"
         "  [ -z \"${GIT_WORK_TREE:-}${GIT_COMMON_DIR:-}\" ] || return 0\n"
         "  vorn_git_dir=\"${GIT_DIR:-}\"\n"
         "  if [ -z \"$vorn_git_dir\" ]; then\n"
         "    if [ -d .git ]; then\n"
         "      vorn_git_dir=.git\n"
         "    elif [ -f .git ] && [ -r .git ]; then\n"
         "      vorn_line=\"\"\n"
         "      IFS= read -r vorn_line < .git\n"
         "      case \"$vorn_line\" in\n"
         "        \"gitdir: \"?*) vorn_git_dir=\"${vorn_line#gitdir: }\" ;;\n"
         "      esac\n"
         "    fi\n"
         "  fi\n"
         "  [ -n \"$vorn_git_dir\" ] && [ -d \"$vorn_git_dir\" ] || { vorn_git_dir=\"\"; return 0; }\n"
         "  vorn_common_dir=\"$vorn_git_dir\"\n"
         "  if [ -f \"$vorn_git_dir/commondir\" ]; then\n"
         "    vorn_line=\"\"\n"
         "    [ -r \"$vorn_git_dir/commondir\" ] && IFS= read -r vorn_line < \"$vorn_git_dir/commondir\"\n"
         "    # git names a linked worktree's common dir by its real path.\n"
         "    case \"$vorn_line\" in\n"
         "      \"\") vorn_common_dir=\"\" ;;\n"
         "      /*) vorn_common_dir=\"$vorn_line\" ;;\n"
         "      *)\n"
         "        case \"$vorn_line:$vorn_git_dir\" in\n"
         "          ../..:/*/worktrees/?*) vorn_common_dir=\"${vorn_git_dir%/worktrees/*}\" ;;\n"
         "          *) vorn_common_dir=\"$(cd \"$vorn_git_dir/$vorn_line\" 2>/dev/null && pwd -P)\" ;;\n"
         "        esac ;;\n"
         "    esac\n"
         "    [ -d \"$vorn_common_dir\" ] || vorn_common_dir=\"\"\n"
         "  fi\n"
         "}\n";
}

std::string pickNoteStep() {
  return "# A commit the rebase makes in its own process (a pick, a fixup or a squash without the\n"
         "# editor; `git commit`, which the user, an exec line or an editing step runs, hands its\n"
         "# hooks the author's date) is recorded when the rebase ends: its id waits in the rebase's\n"
         "# folder, which an abort removes with it. Anything else, or anything the files do not\n"
         "# tell, goes to vorn now.\n"
         "vorn_note_pick() {\n"
         "  [ -n \"${GIT_CHERRY_PICK_HELP:-}\" ] || return 1\n"
         "  [ -z \"${GIT_AUTHOR_DATE:-}\" ] || return 1\n"
         "  vorn_find_git_dirs\n"
         "  vorn_rebase=\"$vorn_git_dir/rebase-merge\"\n"
         "  [ -n \"$vorn_git_dir\" ] && [ -d \"$vorn_rebase\" ] && [ -f \"$vorn_rebase/done\" ] || return 1\n"
         "  vorn_head=\"\"\n"
         "  [ -f \"$vorn_git_dir/HEAD\" ] && IFS= read -r vorn_head < \"$vorn_git_dir/HEAD\" || return 1\n"
         "  case \"$vorn_head\" in \"\"|*[!0123456789abcdef]*) return 1 ;; esac\n"
         "  [ \"${#vorn_head}\" -eq 40 ] || [ \"${#vorn_head}\" -eq 64 ] || return 1\n"
         "  vorn_picked=\"$vorn_rebase/" +
         std::string(vcs::kPickedCommitsFile) +
         "\"\n"
         "  # Appended to only where absent or a regular file: a pipe there would hold the pick up, a\n"
         "  # link would lead the ids out of the rebase's folder. Such a pick goes to vorn.\n"
         "  [ ! -L \"$vorn_picked\" ] && { [ ! -e \"$vorn_picked\" ] || [ -f \"$vorn_picked\" ]; } || return "
         "1\n"
         "  printf '%s\\n' \"$vorn_head\" 2>/dev/null >> \"$vorn_picked\"\n"
         "}\n";
}

std::string filedAmendStep() {
  return "# An amend that post-commit's vorn filed completely left a note naming the one pair git\n"
         "# reports: the rewrite then needs no vorn. git's input is read for an amend only, and what\n"
         "# was read reaches vorn and the repository's own hook as git wrote it.\n"
         "vorn_read_amend() {\n"
         "  vorn_taken=\"\"\n"
         "  vorn_whole=\"\"\n"
         "  vorn_pair=\"\"\n"
         "  vorn_more=\"\"\n"
         "  if IFS= read -r vorn_pair; then\n"
         "    vorn_taken=\"$vorn_pair\n"
         "\"\n"
         "    if IFS= read -r vorn_more; then\n"
         "      vorn_taken=\"$vorn_taken$vorn_more\n"
         "\"\n"
         "    elif [ -z \"$vorn_more\" ]; then\n"
         "      vorn_whole=1\n"
         "    else\n"
         "      vorn_taken=\"$vorn_taken$vorn_more\"\n"
         "    fi\n"
         "  else\n"
         "    vorn_taken=\"$vorn_pair\"\n"
         "  fi\n"
         "}\n"
         "# True where git's input was that one line and the note holds it alone. The note goes\n"
         "# either way, so it never answers for a later amend.\n"
         "vorn_amend_filed() {\n"
         "  vorn_find_git_dirs\n"
         "  [ -n \"$vorn_git_dir\" ] && [ -s \"$vorn_git_dir/" +
         std::string(vcs::kFiledAmendFile) +
         "\" ] || return 1\n"
         "  vorn_note=\"$vorn_git_dir/" +
         std::string(vcs::kFiledAmendFile) +
         "\"\n"
         "  vorn_noted=\"\"\n"
         "  vorn_extra=\"\"\n"
         "  { IFS= read -r vorn_noted && ! IFS= read -r vorn_extra && [ -z \"$vorn_extra\" ]; } 2>/dev/null "
         "< \"$vorn_note\" ||\n"
         "    vorn_noted=\"\"\n"
         "  true 2>/dev/null > \"$vorn_note\"\n"
         "  [ -n \"$vorn_whole\" ] && [ -n \"$vorn_noted\" ] && [ \"$vorn_noted\" = \"$vorn_pair\" ]\n"
         "}\n"
         "# Runs the command on git's input: what was read first, then the rest.\n"
         "vorn_with_input() {\n"
         "  if [ -n \"$vorn_whole\" ]; then\n"
         "    \"$@\" <<vorn_input_end\n"
         "$vorn_pair\n"
         "vorn_input_end\n"
         "  elif [ -n \"$vorn_taken\" ]; then\n"
         "    { printf '%s' \"$vorn_taken\"; exec cat; } | \"$@\"\n"
         "  else\n"
         "    \"$@\"\n"
         "  fi\n"
         "}\n";
}

std::string commitMsgCancelStep() {
  return "# An empty message, or a template left as it was, cancels the commit: when the message\n"
         "# holds nothing of the user's but the trailer (git's own trailing blanks and CR ignored),\n"
         "# the trailer goes again and git's own checks refuse it; emptied, blank lines go with it,\n"
         "# so verbatim refuses it too. So does an amend! fixup's message whose subject alone is\n"
         "# left. prepare-commit-msg left a note beside the message only when an editor showed it;\n"
         "# without one this costs a file test.\n"
         "vorn_cancel_untouched() {\n"
         "  vorn_prepared=\"$1" +
         std::string(vcs::kPreparedNoteSuffix) +
         "\"\n"
         "  [ -s \"$vorn_prepared\" ] || return 0\n"
         "  vorn_scissors=\"\"\n"
         "  vorn_comment=\"\"\n"
         "  vorn_trailer=\"\"\n"
         "  vorn_given=\"\"\n"
         "  {\n"
         "    IFS= read -r vorn_scissors\n"
         "    IFS= read -r vorn_comment\n"
         "    IFS= read -r vorn_trailer\n"
         "    while IFS= read -r vorn_line || [ -n \"$vorn_line\" ]; do\n"
         "      vorn_given=\"$vorn_given$vorn_line\n"
         "\"\n"
         "    done\n"
         "  } < \"$vorn_prepared\"\n"
         "  true 2>/dev/null > \"$vorn_prepared\"\n"
         "  [ -n \"$vorn_trailer\" ] || return 0\n"
         "  vorn_amend=\"\"\n"
         "  if [ \"$vorn_given\" = \"" +
         std::string(vcs::kPreparedNoteAmendBody) +
         "\" ]; then\n"
         "    vorn_amend=1\n"
         "    vorn_given=\"\"\n"
         "  fi\n"
         "  vorn_cr=\"$(printf '\\r')\"\n"
         "  # What git's cleanup leaves for its checks, built until it is more than git gave.\n"
         "  vorn_text=\"\"\n"
         "  vorn_blank=\"\"\n"
         "  vorn_found=\"\"\n"
         "  while IFS= read -r vorn_line || [ -n \"$vorn_line\" ]; do\n"
         "    case \"$vorn_line\" in \"Signed-off-by: \"*) [ -z \"$vorn_amend\" ] || [ -n \"$vorn_text\" ] "
         "|| return 0; continue ;; esac\n"
         "    vorn_line=\"${vorn_line%\"${vorn_line##*[! \t$vorn_cr]}\"}\"\n"
         "    [ \"$vorn_line\" != \"$vorn_scissors\" ] || break\n"
         "    if [ -n \"$vorn_comment\" ]; then\n"
         "      case \"$vorn_line\" in \"$vorn_comment\"*) continue ;; esac\n"
         "    fi\n"
         "    if [ \"$vorn_line\" = \"$vorn_trailer\" ]; then\n"
         "      vorn_found=1\n"
         "      continue\n"
         "    fi\n"
         "    if [ -z \"$vorn_line\" ]; then\n"
         "      [ -z \"$vorn_text\" ] || vorn_blank=1\n"
         "      continue\n"
         "    fi\n"
         "    if [ -n \"$vorn_blank\" ]; then\n"
         "      # A body below the subject: an amend! message passes git's check.\n"
         "      [ -z \"$vorn_amend\" ] || return 0\n"
         "      vorn_text=\"$vorn_text\n"
         "\"\n"
         "      vorn_blank=\"\"\n"
         "    fi\n"
         "    vorn_text=\"$vorn_text$vorn_line\n"
         "\"\n"
         "    [ -n \"$vorn_amend\" ] || case \"$vorn_given\" in \"$vorn_text\"*) ;; *) return 0 ;; esac\n"
         "  done < \"$1\"\n"
         "  [ -n \"$vorn_found\" ] || return 0\n"
         "  if [ -n \"$vorn_amend\" ]; then\n"
         "    case \"$vorn_text\" in \"\" | \"amend! \"*) ;; *) return 0 ;; esac\n"
         "  else\n"
         "    [ -z \"$vorn_text\" ] || [ \"$vorn_text\" = \"$vorn_given\" ] || return 0\n"
         "  fi\n"
         "  # Where comment lines count (verbatim), an emptied message goes to its last blank line.\n"
         "  vorn_rest=\"\"\n"
         "  vorn_below=\"\"\n"
         "  while IFS= read -r vorn_line || [ -n \"$vorn_line\" ]; do\n"
         "    vorn_cut=\"${vorn_line%\"${vorn_line##*[! \t$vorn_cr]}\"}\"\n"
         "    [ \"$vorn_cut\" != \"$vorn_scissors\" ] || vorn_below=1\n"
         "    if [ -z \"$vorn_below\" ]; then\n"
         "      [ \"$vorn_cut\" != \"$vorn_trailer\" ] || continue\n"
         "      [ -n \"$vorn_comment$vorn_text$vorn_cut\" ] || continue\n"
         "    fi\n"
         "    vorn_rest=\"$vorn_rest$vorn_line\n"
         "\"\n"
         "  done < \"$1\"\n"
         "  printf '%s' \"$vorn_rest\" > \"$1\"\n"
         "}\n";
}

std::string prePushRefsStep() {
  return "# The refs git pushes, one line each: a deletion has nothing to capture and a tag no\n"
         "# commits of its own, so a push of those alone starts nothing.\n"
         "vorn_pushed_refs() {\n"
         "  vorn_refs=\"\"\n"
         "  while read vorn_local_ref vorn_local_sha vorn_remote_ref vorn_remote_sha\n"
         "  do\n"
         "    case \"$vorn_local_sha\" in *[!0]*) ;; *) continue ;; esac\n"
         "    case \"$vorn_remote_ref\" in refs/tags/*) continue ;; esac\n"
         "    vorn_refs=\"$vorn_refs$vorn_local_ref $vorn_local_sha $vorn_remote_ref $vorn_remote_sha\n"
         "\"\n"
         "  done\n"
         "}\n";
}

std::string prePushCaptureCall(std::string_view remote, std::string_view indent) {
  // git hands this hook's standard output to `git push`'s own, which scripts read.
  const std::string in(indent);
  return in + "\"$vorn_bin\" capture push --remote \"" + std::string(remote) +
         "\" --stdin >&2 <<vorn_refs_end || true\n"
         "$vorn_refs\n"
         "vorn_refs_end\n";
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
  const std::string top = head(vornPath);
  // git runs every hook at the top of the work tree: vorn takes the repository from there.
  // Its status is the hook's, so the shell can hand over to it.
  // Without an editor to follow (git sets GIT_EDITOR=:) a message that carries its trailer is
  // left as it is; one the editor shows gets vorn's note for commit-msg.
  std::string prepare =
      top + stampedMessageStep() +
      "[ \"${GIT_EDITOR-}\" = : ] && vorn_already_stamped \"$1\" && exit 0\n"
      "exec \"$vorn_bin\" __hooks prepare-commit-msg --message-path \"$1\" --source \"$2\"\n";
  // Without the note (every `-m` commit) the shell stops before it has read the step.
  std::string commitMsg = "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + "[ -s \"$1" +
                          std::string(vcs::kPreparedNoteSuffix) + "\" ] || exit 0\n" + commitMsgCancelStep() +
                          "vorn_cancel_untouched \"$1\"\n"
                          "exit 0\n";
  // vorn reports its own failure and lets git go on.
  std::string postCommit = top + gitDirsStep() + pickNoteStep() +
                           "vorn_note_pick && exit 0\n"
                           "exec \"$vorn_bin\" __hooks post-commit\n";
  std::string postRewrite = top + gitDirsStep() + filedAmendStep() +
                            "vorn_taken=\"\"\n"
                            "vorn_whole=\"\"\n"
                            "if [ \"$1\" = amend ]; then\n"
                            "  vorn_read_amend\n"
                            "  vorn_amend_filed && exit 0\n"
                            "fi\n"
                            "vorn_with_input exec \"$vorn_bin\" __hooks post-rewrite\n";
  std::string prePush = top + prePushRefsStep() +
                        "vorn_pushed_refs\n"
                        "[ -n \"$vorn_refs\" ] || exit 0\n" +
                        prePushCaptureCall("$1", "") + "exit 0\n";
  return {{"prepare-commit-msg", std::move(prepare)},
          {"post-commit", std::move(postCommit)},
          {"post-rewrite", std::move(postRewrite)},
          {"pre-push", std::move(prePush)},
          {"commit-msg", std::move(commitMsg)}};
}

bool vornOwnedHook(std::string_view name, std::string_view content) {
  if (content.find(kLifecycleMarker) != std::string_view::npos) return true;
  return name == "pre-push" && content.find(kLegacyPrePushMarker) != std::string_view::npos;
}

}  // namespace vorn::hooks
