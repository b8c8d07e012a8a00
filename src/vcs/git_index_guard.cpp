#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/service.h"

namespace vorn::vcs {
namespace {

// "<symbolic ref or (detached)>@<commit>" from `rev-parse HEAD --symbolic-full-name HEAD`.
std::string HeadState(std::string_view oid, std::string_view symbolic) {
  std::string sym = base::TrimSpace(symbolic);
  if (sym.empty() || sym == "HEAD") sym = "(detached)";
  return sym + "@" + base::TrimSpace(oid);
}

std::string CurrentHeadState(const Service& s, Context ctx, const std::string& root) {
  RunOutput out =
      s.runner().RunStdout(ctx, root, "git", {"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
  if (!out.ok()) return {};
  auto lines = base::Split(base::TrimRight(out.text, "\n"), "\n");
  if (lines.size() != 2 || base::IsBlank(lines[0])) return {};
  return HeadState(lines[0], lines[1]);
}

// Writes bytes to <index>.lock (exclusive create) and renames it over the index, as git does,
// so a concurrent git that holds the lock is never overwritten. Failures are ignored.
void RestoreIndex(const std::string& index_path, const std::string& bytes) {
  std::string lock_path = index_path + ".lock";
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;  // held by someone else, or not creatable
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (ok) ok = ::fchmod(fd, 0644) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || std::rename(lock_path.c_str(), index_path.c_str()) != 0) ::unlink(lock_path.c_str());
}

}  // namespace

Status Service::preservingGitIndex(Context ctx, const std::string& dir,
                                   const std::function<Status()>& fn) const {
  // One git process gives the root, the index path and the HEAD state. It fails when there is
  // no repository or no commit yet; either way there is nothing to guard.
  RunOutput out = runner_->RunStdout(ctx, dir, "git",
                                     {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-path",
                                      "index", "HEAD", "--symbolic-full-name", "HEAD"});
  if (!out.ok()) return fn();
  auto lines = base::Split(base::TrimSuffix(out.text, "\n"), "\n");
  if (lines.size() != 4) return fn();
  // Paths are bytes: a blank at either end belongs to them.
  const std::string& root = lines[0];
  std::string index_path = lines[1];
  if (root.empty() || index_path.empty() || base::IsBlank(lines[2])) return fn();
  if (index_path[0] != '/') index_path = base::path::Join({root, index_path});
  auto saved = base::files::ReadFile(index_path);
  if (!saved) return fn();
  std::string before = HeadState(lines[2], lines[3]);

  Status result = fn();

  if (CurrentHeadState(*this, ctx, root) == before) {
    auto now = base::files::ReadFile(index_path);
    if (now && *now != *saved) RestoreIndex(index_path, *saved);
  }
  return result;
}

Status Service::PreservingGitIndexForCwd(Context ctx, const std::function<Status()>& fn) const {
  auto cwd = base::files::Getwd();
  if (!cwd) return fn();
  return preservingGitIndex(ctx, *cwd, fn);
}

}  // namespace vorn::vcs
