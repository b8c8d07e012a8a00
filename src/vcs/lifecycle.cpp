#include "vcs/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

// Replaces the file's content, keeping its mode (0644 for a new file). The file must be
// writable by us; a failure leaves the old content in place.
Status WriteMessageFile(const std::string& path, const std::string& content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(base::files::PathError("open", path, errno));
    ::close(fd);
    return base::files::WriteAtomic(path, content, st.st_mode & 07777);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(base::files::PathError("write", path, e));
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(base::files::PathError("close", path, errno));
  return {};
}

}  // namespace

bool EnabledForRepo(Context ctx, std::string_view repo_root) {
  std::string root = base::TrimSpace(repo_root);
  if (root.empty()) return true;
  auto git = LookupExecutable("git");
  if (!git) return true;
  platform::RunOptions opts;
  opts.git_clean_env = true;
  opts.stop = ctx;
  auto r = platform::Run({*git, "-C", root, "config", "--bool", "--get", "vorn.enabled"}, opts);
  if (!r || !r->ok()) return true;
  return base::TrimSpace(r->out) != "false";
}

Status PrepareCommitMsg(const PrepareCommitMsgOptions& opts) {
  std::string root = base::TrimSpace(opts.RepoRoot);
  std::string path = base::TrimSpace(opts.MessagePath);
  if (root.empty() || path.empty()) return Fail("repo root and message path required");
  if (!EnabledForRepo({}, root)) return {};
  auto content = base::files::ReadFile(path);
  if (!content) return Fail(Wrap("read commit message", content.error()));
  auto stamped = PrepareCommitMessageHook(*content);
  if (!stamped) return Fail(stamped.error());
  if (*stamped == *content) return {};
  return WriteMessageFile(path, *stamped);
}

}  // namespace vorn::vcs
