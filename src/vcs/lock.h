#pragma once
// Locks that serialise commit recording and stack repair between processes, and the retry
// loop for a busy database.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

// How long commit recording waits for the repository identity lock. A holder records in
// milliseconds; one that takes longer is stopped or stuck (Ctrl-Z, a debugger), and git must
// not wait for it.
inline constexpr std::chrono::milliseconds kRepoIdentityLockWait{3000};

// Takes the exclusive lock on lock_path, runs fn, releases. Without a wait it blocks until the
// lock is free; with one, a lock still held after that long fails with kind "lock_timeout" and
// fn does not run. The lock file is created empty (0644) with its folders (0755) and never
// written.
Status withLockFile(const std::string& lock_path, const std::function<Status()>& fn,
                    std::optional<std::chrono::milliseconds> wait = std::nullopt);
// <commonDir>/vorn/repo.lock, waited for at most kRepoIdentityLockWait; a blank commonDir runs
// fn unlocked.
Status withRepoIdentityLock(std::string_view common_dir, const std::function<Status()>& fn);
// <repoRoot>/.vorn/repo.lock.
std::string repoLockPath(std::string_view repo_root);
Status withRepoLock(std::string_view repo_root, const std::function<Status()>& fn);

// True when the error's text, lower-cased, holds "sqlite_busy" or "database is locked".
bool isBusyDatabaseError(const Error& err);

// The busy retry: attempts in all, and the pause before the second one; each later pause is
// twice the one before (80, 160, 320, 640 ms).
inline constexpr int kBusyRetryAttempts = 5;
inline constexpr std::chrono::milliseconds kBusyRetryFirstWait{80};

// Up to kBusyRetryAttempts attempts of fn while it fails with a busy database, with the pauses
// above between them; with a deadline, no attempt starts after it. fn must be safe to run
// again from the start.
Status withBusyRetry(Context ctx, std::string_view label, const std::function<Status()>& fn,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace vorn::vcs
