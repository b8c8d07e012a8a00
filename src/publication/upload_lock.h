#pragma once
// The outbox upload lock <outbox>/.upload.lock: one drain at a time across processes. The file
// holds {"started_at": ms, "pid": n} for status readers; the drain also holds an exclusive flock
// on it for its whole run, so two drains can never both take it.
#include <string>

#include "base/error.h"
#include "platform/filelock.h"

namespace vorn::publication {

// Held by one drain; removing the file and releasing the flock when it goes away.
class heldUploadLock {
 public:
  heldUploadLock(std::string path, platform::FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  heldUploadLock(heldUploadLock&&) noexcept = default;
  heldUploadLock& operator=(heldUploadLock&&) = delete;
  ~heldUploadLock() { removeUploadLock(); }
  // Deletes the lock file (when it is still ours) and releases the lock; failures are ignored.
  void removeUploadLock();

 private:
  std::string path_;
  platform::FileLock lock_;
};

// Takes the lock, or fails with "publish context upload already running".
vorn::Result<heldUploadLock> writeUploadLock();

}  // namespace vorn::publication
