/*
 * Serialises work between processes by taking flock locks on an open file. OpenLockFile yields a
 * FileLock that holds a descriptor but no lock yet; Lock or TryLock then takes it, and Close gives
 * up both. FlockHolder needs no FileLock: it goes by the path alone and finds the holder through
 * the file's device and inode.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"

namespace vorn::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is released first, since its descriptor would otherwise be lost
    // with the lock still on it.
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
    // Held elsewhere is a normal answer, not a failure; other errno values are reported as errors.
    if (errno == EWOULDBLOCK) return false;
    return Fail(base::files::ErrnoText(errno));
  }
  locked_ = true;
  return true;
}

void FileLock::Close() {
  if (fd_ < 0) return;
  // The lock belongs to the open file description, so a forked copy of the descriptor would keep
  // it alive after close; unlocking explicitly ends it for every copy.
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
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
  if (fd < 0 && errno == ELOOP) return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  }
  return FileLock(fd);
}

std::optional<LockHolder> FlockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto locks = base::files::ReadFileLimit("/proc/locks", size_t{4} << 20);
  if (!locks) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
  char want[64];
  // Device 8:1 with inode 1234 becomes "08:01:1234", the form of the sixth field in /proc/locks.
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (const auto& line : base::SplitLines(*locks)) {
    const auto f = base::Fields(line);
    // On a waiter's line "->" takes the place of FLOCK in f[1], so waiters are passed over.
    if (f.size() < 6 || f[1] != "FLOCK" || f[5] != want) continue;
    auto pid = base::ParseInt(f[4]);
    if (!pid || *pid <= 0) continue;
    LockHolder h;
    h.pid = static_cast<pid_t>(*pid);
    if (auto cmd = base::files::ReadFileLimit("/proc/" + f[4] + "/cmdline", 4096)) {
      std::string text = *cmd;
      while (!text.empty() && text.back() == '\0') text.pop_back();
      for (char& c : text)
        if (c == '\0') c = ' ';
      h.command = std::move(text);
    }
    return h;
  }
  return std::nullopt;
}

}  // namespace vorn::platform
