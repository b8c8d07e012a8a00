/*
 * Runs a callback under an exclusive file lock, and separately reruns one that fails on a busy
 * database. Both lock wrappers only choose a path and whether to bound the wait, then go through
 * withLockFile, which makes the folder, opens the file, locks, calls and releases. The retry loop
 * takes no file lock itself and tells busy from other failures by the error's text.
 */
#include "vcs/lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "platform/filelock.h"
#include "storage/db.h"

namespace vorn::vcs {

namespace {

using Clock = std::chrono::steady_clock;

// Polls for the lock until the deadline: flock has no time limit of its own.
Status lockWithin(platform::FileLock& lock, const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // Pauses run 1, 2, 4, 8, 16, then 20 ms, so a short hold is noticed quickly and a long one costs
  // few wakeups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = lock.TryLock();
    if (!got) return Fail(Wrap("acquire repo lock", got.error()));
    if (*got) return {};
    auto now = Clock::now();
    // Checked after the try, so even a zero wait tries the lock once.
    if (now >= deadline)
      return Fail("repository lock " + path + " is held by another process (waited " +
                      std::to_string(wait.count() / 1000) + "s)",
                  ErrorKind::kLockTimeout);
    // Cut to the time left, so the last try comes at about the deadline, not a full pause later.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

Status withLockFile(const std::string& lock_path, const std::function<Status()>& fn,
                    std::optional<std::chrono::milliseconds> wait) {
  if (auto ok = base::files::MkdirAll(base::path::Dir(lock_path), 0755); !ok)
    return Fail(Wrap("create lock dir", ok.error()));
  auto lock = platform::OpenLockFile(lock_path, 0644);
  if (!lock) return Fail(Wrap("open repo lock", lock.error()));
  if (wait) {
    if (auto ok = lockWithin(*lock, lock_path, *wait); !ok) return ok;
  } else if (auto ok = lock->Lock(); !ok) {
    return Fail(Wrap("acquire repo lock", ok.error()));
  }
  // A failure of fn still reaches the Close below, and its status is what the caller gets.
  Status result = fn();
  lock->Close();
  return result;
}

Status withRepoIdentityLock(std::string_view common_dir, const std::function<Status()>& fn) {
  // The directory is used as given: paths are bytes, a blank one cannot be a common dir.
  if (base::IsBlank(common_dir)) return fn();
  return withLockFile(base::path::Join({common_dir, "vorn", "repo.lock"}), fn, kRepoIdentityLockWait);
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

Status withBusyRetry(Context ctx, std::string_view label, const std::function<Status()>& fn,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A process that bounds its database waits (a push) bounds its retries the same way.
  if (auto process = storage::BusyDeadline(); process && (!deadline || *process < *deadline))
    deadline = process;
  std::chrono::milliseconds wait = kBusyRetryFirstWait;
  Status last;
  int attempt = 1;
  for (;; ++attempt) {
    if (attempt > 1) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // Nothing notifies cv: the wait ends when the pause has passed or ctx is stopped, so a
      // cancelled caller does not sit out the pause.
      if (cv.wait_for(lk, ctx, wait, [] { return false; }) || ctx.stop_requested()) return Fail(Cancelled());
      wait *= 2;
    }
    last = fn();
    if (last) return last;
    // An error other than busy goes back unwrapped, without another attempt.
    if (!isBusyDatabaseError(last.error())) return last;
    if (attempt == kBusyRetryAttempts) break;
    // Here wait is the pause still to come. With 100 ms left after the first failure the 80 ms
    // pause fits; at the second failure 160 ms no longer does, and the loop ends with attempt at
    // 2.
    if (deadline && Clock::now() + wait >= *deadline) break;
  }
  return Fail(WrapText(std::string(label) + " failed after " + std::to_string(attempt) +
                           (attempt == 1 ? " attempt: " : " retries: ") + last.error().message,
                       last.error()));
}

}  // namespace vorn::vcs
