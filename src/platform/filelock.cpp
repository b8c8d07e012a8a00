#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace vorn::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    locked_ = other.locked_;
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

Status FileLock::Lock() {
  if (fd_ < 0) return Fail("lock file is not open");
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(base::files::ErrnoText(errno));
  }
  locked_ = true;
  return {};
}

Result<bool> FileLock::TryLock() {
  if (fd_ < 0) return Fail("lock file is not open");
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(base::files::ErrnoText(errno));
  }
  locked_ = true;
  return true;
}

void FileLock::Close() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

Result<FileLock> OpenLockFile(const std::string& path, mode_t mode) {
  // Lock files lie in folders other processes write to: one put in place as a pipe or a device
  // must not hold the open up, and one put in place as a link must not lead the lock holder's
  // writes elsewhere.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  }
  return FileLock(fd);
}

}  // namespace vorn::platform
