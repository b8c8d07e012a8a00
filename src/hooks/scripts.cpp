// The four per-repository scripts. They hold no logic: find the executable, call the adapter.
#include <string>

#include "hooks/hooks.h"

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

std::vector<std::pair<std::string, std::string>> repoHookScripts(std::string_view vornPath) {
  const std::string top = head(vornPath);
  // git runs every hook at the top of the work tree: vorn takes the repository from there.
  // Its status is the hook's, so the shell can hand over to it.
  std::string prepare = top + "exec \"$vorn_bin\" __hooks prepare-commit-msg --message-path \"$1\"\n";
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
  std::string prePush =
      top +
      "remote=\"$1\"\n"
      "url=\"$2\"\n"
      "while read local_ref local_sha remote_ref remote_sha\n"
      "do\n"
      "  if [ \"$local_sha\" = \"0000000000000000000000000000000000000000\" ]; then\n"
      "    continue\n"
      "  fi\n"
      "  if [ \"$remote_sha\" = \"0000000000000000000000000000000000000000\" ]; then\n"
      "    range=\"$local_sha\"\n"
      "  else\n"
      "    range=\"${remote_sha}..${local_sha}\"\n"
      "  fi\n"
      "  \"$vorn_bin\" capture push --remote \"$remote\" --ref-range \"$range\" --local-ref "
      "\"$local_ref\" --head-sha \"$local_sha\" || true\n"
      "done\n"
      "exit 0\n";
  return {{"prepare-commit-msg", std::move(prepare)},
          {"post-commit", std::move(postCommit)},
          {"post-rewrite", std::move(postRewrite)},
          {"pre-push", std::move(prePush)}};
}

bool vornOwnedHook(std::string_view name, std::string_view content) {
  if (content.find(kLifecycleMarker) != std::string_view::npos) return true;
  return name == "pre-push" && content.find(kLegacyPrePushMarker) != std::string_view::npos;
}

}  // namespace vorn::hooks
