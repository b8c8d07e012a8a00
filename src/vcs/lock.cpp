#include "vcs/lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "platform/filelock.h"

namespace vorn::vcs {

Status withLockFile(const std::string& lock_path, const std::function<Status()>& fn) {
  if (auto ok = base::files::MkdirAll(base::path::Dir(lock_path), 0755); !ok)
    return Fail(Wrap("create lock dir", ok.error()));
  auto lock = platform::OpenLockFile(lock_path, 0644);
  if (!lock) return Fail(Wrap("open repo lock", lock.error()));
  if (auto ok = lock->Lock(); !ok) return Fail(Wrap("acquire repo lock", ok.error()));
  Status result = fn();
  lock->Close();
  return result;
}

Status withRepoIdentityLock(std::string_view common_dir, const std::function<Status()>& fn) {
  std::string dir = base::TrimSpace(common_dir);
  if (dir.empty()) return fn();
  return withLockFile(base::path::Join({dir, "vorn", "repo.lock"}), fn);
}

std::string repoLockPath(std::string_view repo_root) {
  return base::path::Join({repo_root, ".vorn", "repo.lock"});
}

Status withRepoLock(std::string_view repo_root, const std::function<Status()>& fn) {
  return withLockFile(repoLockPath(repo_root), fn);
}

bool isBusyDatabaseError(const Error& err) {
  std::string text = base::ToLower(err.message);
  return text.find("sqlite_busy") != std::string::npos ||
         text.find("database is locked") != std::string::npos;
}

Status withBusyRetry(Context ctx, std::string_view label, const std::function<Status()>& fn) {
  constexpr int kAttempts = 5;
  auto wait = std::chrono::milliseconds(80);
  Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, ctx, wait, [] { return false; }) || ctx.stop_requested())
        return Fail(Cancelled());
      wait *= 2;
    }
    last = fn();
    if (last) return last;
    if (!isBusyDatabaseError(last.error())) return last;
  }
  return Fail(WrapText(std::string(label) + " failed after " + std::to_string(kAttempts) +
                           " retries: " + last.error().message,
                       last.error()));
}

}  // namespace vorn::vcs
