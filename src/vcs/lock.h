#pragma once
// Locks that serialise commit recording and stack repair between processes, and the retry
// loop for a busy database.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

// Blocks until the exclusive lock on lock_path is held, runs fn, releases. The lock file is
// created empty (0644) with its folders (0755) and never written.
Status withLockFile(const std::string& lock_path, const std::function<Status()>& fn);
// <commonDir>/vorn/repo.lock; a blank commonDir runs fn unlocked.
Status withRepoIdentityLock(std::string_view common_dir, const std::function<Status()>& fn);
// <repoRoot>/.vorn/repo.lock.
std::string repoLockPath(std::string_view repo_root);
Status withRepoLock(std::string_view repo_root, const std::function<Status()>& fn);

// True when the error's text, lower-cased, holds "sqlite_busy" or "database is locked".
bool isBusyDatabaseError(const Error& err);

// Up to five attempts of fn while it fails with a busy database, waiting 80, 160, 320 and
// 640 ms between them. fn must be safe to run again from the start.
Status withBusyRetry(Context ctx, std::string_view label, const std::function<Status()>& fn);

}  // namespace vorn::vcs
