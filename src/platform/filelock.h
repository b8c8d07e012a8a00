#pragma once
// Advisory whole-file locks (flock) that serialise work between processes.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace vorn::platform {

// An open lock file. Lock() blocks until this process holds the exclusive lock; the lock is
// released and the file closed when the object goes away.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_), locked_(other.locked_) {
    other.fd_ = -1;
    other.locked_ = false;
  }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Close(); }

  // Waits as long as it takes for the exclusive lock.
  Status Lock();
  // Takes the exclusive lock only when no other holder has it; false when one does.
  Result<bool> TryLock();
  // Releases the lock (a failure is ignored) and closes the file.
  void Close();
  bool locked() const { return locked_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Opens path for reading and writing, creating it empty with mode when missing. The file's
// content is never touched.
Result<FileLock> OpenLockFile(const std::string& path, mode_t mode = 0644);

// The process holding a whole-file lock on path, as the system tells it (Linux: /proc/locks),
// with its command line (arguments joined by blanks); nullopt where it does not say.
struct LockHolder {
  pid_t pid = 0;
  std::string command;
};
std::optional<LockHolder> FlockHolder(const std::string& path);

}  // namespace vorn::platform
