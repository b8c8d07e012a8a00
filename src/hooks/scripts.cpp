// The per-repository scripts. They hold no logic of vorn's own work: find the executable, call
// the adapter. Two steps stay in the shell because they run on every commit and push: giving an
// untouched message back to git's own checks, and picking the pushed refs that have commits.
#include <string>

#include "hooks/hooks.h"
#include "vcs/lifecycle.h"

namespace vorn::hooks {
namespace {

std::string quotedVORN(std::string_view vornPath) {
  return shellQuote(vornPath.empty() ? std::string_view("vorn") : vornPath);
}

std::string head(std::string_view vornPath) {
  return "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + repoVORNResolver(vornPath);
}

}  // namespace

std::string repoVORNResolver(std::string_view vornPath) {
  return "vorn_bin=" + quotedVORN(vornPath) +
         "\n"
         "case \"$vorn_bin\" in /*) ;; *) vorn_bin=\"\" ;; esac\n"
         "if [ ! -f \"$vorn_bin\" ] || [ ! -x \"$vorn_bin\" ]; then\n"
         "  vorn_bin=\"$(command -v vorn 2>/dev/null)\" || vorn_bin=\"\"\n"
         "fi\n"
         "[ -n \"$vorn_bin\" ] || exit 0\n";
}

std::string commitMsgCancelStep() {
  return "# An empty message, or a template left as it was, cancels the commit: when the message\n"
         "# holds nothing of the user's but the trailer prepare-commit-msg added, the trailer goes\n"
         "# again and git's own checks refuse it. prepare-commit-msg left a note beside the message\n"
         "# only when an editor showed it; without one this costs a file test.\n"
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
         "  # What git's cleanup leaves for its checks, built until it is more than git gave.\n"
         "  vorn_text=\"\"\n"
         "  vorn_blank=\"\"\n"
         "  vorn_found=\"\"\n"
         "  while IFS= read -r vorn_line || [ -n \"$vorn_line\" ]; do\n"
         "    case \"$vorn_line\" in \"Signed-off-by: \"*) continue ;; esac\n"
         "    vorn_line=\"${vorn_line%\"${vorn_line##*[! \t]}\"}\"\n"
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
         "      vorn_text=\"$vorn_text\n"
         "\"\n"
         "      vorn_blank=\"\"\n"
         "    fi\n"
         "    vorn_text=\"$vorn_text$vorn_line\n"
         "\"\n"
         "    case \"$vorn_given\" in \"$vorn_text\"*) ;; *) return 0 ;; esac\n"
         "  done < \"$1\"\n"
         "  [ -n \"$vorn_found\" ] || return 0\n"
         "  [ -z \"$vorn_text\" ] || [ \"$vorn_text\" = \"$vorn_given\" ] || return 0\n"
         "  vorn_rest=\"$(grep -v -x -F -e \"$vorn_trailer\" \"$1\"; echo .)\"\n"
         "  printf '%s' \"${vorn_rest%.}\" > \"$1\"\n"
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

std::vector<std::pair<std::string, std::string>> repoHookScripts(std::string_view vornPath) {
  const std::string top = head(vornPath);
  // git runs every hook at the top of the work tree: vorn takes the repository from there.
  // Its status is the hook's, so the shell can hand over to it.
  std::string prepare =
      top + "exec \"$vorn_bin\" __hooks prepare-commit-msg --message-path \"$1\" --source \"$2\"\n";
  // Without the note (every `-m` commit) the shell stops before it has read the step.
  std::string commitMsg = "#!/bin/sh\n" + std::string(kLifecycleMarker) + "\n" + "[ -s \"$1" +
                          std::string(vcs::kPreparedNoteSuffix) + "\" ] || exit 0\n" + commitMsgCancelStep() +
                          "vorn_cancel_untouched \"$1\"\n"
                          "exit 0\n";
  std::string postCommit = top +
                           "\"$vorn_bin\" __hooks post-commit || {\n"
                           "  echo \"vorn post-commit metadata recording failed\" >&2\n"
                           "  exit 0\n"
                           "}\n";
  std::string postRewrite = top +
                            "\"$vorn_bin\" __hooks post-rewrite || {\n"
                            "  echo \"vorn post-rewrite metadata update failed\" >&2\n"
                            "  exit 0\n"
                            "}\n";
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
