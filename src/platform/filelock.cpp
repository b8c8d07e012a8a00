#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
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
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  return FileLock(fd);
}

}  // namespace vorn::platform
