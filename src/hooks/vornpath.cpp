// Which executable the hook scripts call, and how a path is written into them.
#include "hooks/vornpath.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/hooks.h"
#include "platform/process.h"

namespace vorn::hooks {
namespace {

// argv[0] as the process was started; /proc keeps it without a hook into main.
std::string processArgv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::vector<std::string> pathForms(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {};
  std::string abs = base::path::Abs(trimmed);
  std::vector<std::string> forms{abs};
  std::string resolved = base::files::ResolveExistingPrefix(abs);
  if (resolved != abs) forms.push_back(resolved);
  return forms;
}

// `[ -f p ] && [ -x p ]`: a regular file (links followed) this user may run.
bool runnableFile(const std::string& path) {
  return !path.empty() && base::files::IsRegular(path) && platform::IsExecutable(path);
}

// `command -v vorn` in the scripts' shell: every entry of PATH in order, the empty one meaning
// the working directory; the first executable regular file wins.
bool vornOnSearchPath(const std::string& workTree) {
  const char* env = std::getenv("PATH");
  // dash's own search path when none is set
  std::string_view list = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& entry : base::Split(list, ":")) {
    std::string dir = entry.empty() ? "." : std::string(entry);
    if (!base::path::IsAbs(dir)) dir = base::path::Join({workTree.empty() ? "." : workTree, dir});
    if (runnableFile(base::path::Join({dir, "vorn"}))) return true;
  }
  return false;
}

}  // namespace

bool hookScriptsFindVORN(const std::string& hooksDir, const std::string& workTree) {
  std::optional<bool> onPath;  // asked once, and only when a script needs it
  for (const char* name : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"}) {
    const std::string path = base::path::Join({hooksDir, name});
    auto content = readHookScript(path);
    if (!content) continue;
    if (!vornOwnedHook(name, *content)) {
      const std::string part = foreignHookVORNPart(hooksDir, name, *content, workTree);
      if (part.empty()) continue;
      // The framework's .legacy may be vorn's script; the line, wherever it stands, takes vorn
      // from the search path.
      content = part == preCommitLegacyPath(path) ? readHookScript(part) : Result<std::string>(std::string());
      if (!content) continue;
    }
    if (vornOwnedHook(name, *content)) {
      // The resolver's own lines: an embedded path counts only when absolute and runnable.
      const std::string embedded = embeddedVORNPath(*content);
      if (base::path::IsAbs(embedded) && runnableFile(embedded)) continue;
    }
    if (!onPath) onPath = vornOnSearchPath(workTree);
    if (!*onPath) return false;
  }
  return true;
}

Result<std::string> executablePath() {
  std::string arg0 = processArgv0();
  if (arg0.empty()) return Fail("cannot find executable path");
  if (base::path::IsAbs(arg0)) return base::path::Clean(arg0);
  if (arg0.find('/') == std::string::npos) {
    if (auto found = platform::LookPath(arg0)) return base::path::Abs(*found);
  }
  if (arg0.starts_with("./")) arg0 = arg0.substr(2);
  auto wd = base::files::Getwd();
  if (!wd) return Fail("cannot find executable path");
  return base::path::Join({*wd, arg0});
}

Result<std::string> installVORNPath() {
  auto path = executablePath();
  if (!path) return path;
  if (isTemporaryPath(*path)) return std::string();
  return path;
}

bool isTemporaryPath(std::string_view path) {
  std::vector<std::string> forms = pathForms(path);
  if (forms.empty()) return false;
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> roots{(tmpdir && *tmpdir) ? tmpdir : "/tmp", "/tmp", "/var/tmp"};
  for (const auto& root : roots) {
    for (std::string rootForm : pathForms(root)) {
      if (rootForm.ends_with('/')) rootForm.pop_back();
      if (rootForm.empty() || rootForm == "/") continue;
      for (const auto& form : forms) {
        if (form == rootForm || form.starts_with(rootForm + "/")) return true;
      }
    }
  }
  return false;
}

std::string shellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace vorn::hooks
