/*
 * Tests the file locks around repository work, the retry loop for a busy database, and the way a
 * failed store open is remembered. Where a lock must be contended, a child process takes it with
 * flock(1) on the same path and then creates a marker file; the test polls for the marker and
 * starts its clock only once the lock is held. The retry tests count the calls of a failing
 * callback and check the final error, with time bounds taken from the production constants where
 * the pauses matter. Times come from the steady clock, so a change of the system time does not
 * disturb them.
 */
#include "vcs/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/service.h"
#include "vcs/store.h"

using namespace vorn;
using namespace vorn::vcs;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The identity lock's wait as its error says it.
std::string WaitText() { return std::to_string(kRepoIdentityLockWait.count() / 1000) + "s"; }

// Another process holds the lock with the flock(1) tool; a taker here waits for it.
TEST(RepoIdentityLock, WaitsForAnotherProcess) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  std::string common = repo.Dir() + "/.git";
  std::string lock_path = common + "/vorn/repo.lock";
  // flock(1) creates a missing lock file but not its directory.
  ASSERT_TRUE(base::files::MkdirAll(common + "/vorn"));
  std::string marker = home.Root() + "/held";

  // Held for half the identity lock's wait.
  const double held = Seconds(kRepoIdentityLockWait) / 2;
  // Run returns only when the child ends, so it needs a thread of its own. The jthread joins on
  // leaving the scope, also when an ASSERT returns early.
  std::jthread holder([&] {
    EXPECT_TRUE(platform::Run(
        {"flock", lock_path, "sh", "-c", "touch '" + marker + "'; sleep " + std::to_string(held)}));
  });
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!base::files::Exists(marker) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::files::Exists(marker));

  auto start = Clock::now();
  // Stays negative if the work is never called, which fails the lower bound below.
  double ran_after = -1;
  auto st = withRepoIdentityLock(common, [&]() -> Status {
    ran_after = SecondsSince(start);
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  // The clock starts a little after the child got the lock (touch, then a poll of up to 10 ms), so
  // the wait measured here is shorter than the full hold; the half second allows for that.
  EXPECT_GE(ran_after, held - 0.5);

  struct stat s {};
  ASSERT_EQ(::stat(lock_path.c_str(), &s), 0);
  // The lock sits on the open file, not in its content: the file remains after release, with
  // nothing written to it.
  EXPECT_EQ(s.st_size, 0);
}

// A holder that keeps the lock (stopped, stuck) makes the taker give up after the wait, with
// an error naming the lock; the work does not run.
TEST(RepoIdentityLock, GivesUpOnAStuckHolder) {
  test::TempHome home;
  std::string common = home.Root() + "/common";
  std::string lock_path = common + "/vorn/repo.lock";
  ASSERT_TRUE(base::files::MkdirAll(common + "/vorn"));
  std::string marker = home.Root() + "/held";
  std::stop_source stop;
  std::jthread holder([&] {
    platform::RunOptions opts;
    opts.stop = stop.get_token();
    // Stopped at the test's end, so it ends cancelled; the lock it held is what the test reads.
    (void)platform::Run({"flock", lock_path, "sh", "-c", "touch '" + marker + "'; sleep 30"}, opts);
  });
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!base::files::Exists(marker) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::files::Exists(marker));

  auto start = Clock::now();
  bool ran = false;
  auto st = withRepoIdentityLock(common, [&]() -> Status {
    ran = true;
    return {};
  });
  double took = SecondsSince(start);
  // Comes after the time is taken, so that the release cannot shorten the wait, and before the
  // holder is joined, which would otherwise last until sleep 30 ends. The jthread's own stop
  // request does not reach the token given to Run.
  stop.request_stop();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kLockTimeout));
  EXPECT_EQ(st.error().text(),
            "repository lock " + lock_path + " is held by another process (waited " + WaitText() + ")");
  EXPECT_GE(took, Seconds(kRepoIdentityLockWait) - 0.1);
  EXPECT_LT(took, Seconds(kRepoIdentityLockWait) + 1.5);
}

TEST(RepoIdentityLock, FileModeSharedByWorktreesAndBlankDir) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  repo.Commit("first");
  auto wt = repo.Worktree(home.Root() + "/wt", "feature");
  Service svc = NewService();
  auto a = svc.ResolveVORNRepoAtPath({}, repo.Dir());
  auto b = svc.ResolveVORNRepoAtPath({}, wt.Dir());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GitCommonDir, b->GitCommonDir);

  ::umask(077);
  bool ran = false;
  ASSERT_TRUE(withRepoIdentityLock(b->GitCommonDir, [&]() -> Status {
    ran = true;
    return {};
  }));
  ::umask(022);
  EXPECT_TRUE(ran);
  struct stat s {};
  // The lock was taken through the linked worktree's common dir and is looked up through the main
  // checkout's: one file serves both.
  ASSERT_EQ(::stat((a->GitCommonDir + "/vorn/repo.lock").c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));

  // No common dir: the work runs without any lock file.
  ran = false;
  auto st = withRepoIdentityLock("  ", [&]() -> Status {
    ran = true;
    return Fail("inner");
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "inner");

  // Unlike the identity lock, this one lives in the worktree's own .vorn directory, so worktrees
  // of one repository do not wait for each other on it.
  EXPECT_EQ(repoLockPath(wt.Dir()), wt.Dir() + "/.vorn/repo.lock");
  ASSERT_TRUE(withRepoLock(wt.Dir(), [] { return Status{}; }));
  EXPECT_TRUE(base::files::Exists(wt.Dir() + "/.vorn/repo.lock"));
}

TEST(LockFile, DirectoryProblemsStopTheWork) {
  test::TempHome home;
  ASSERT_TRUE(base::files::WriteAtomic(home.Root() + "/file", "x", 0644));
  bool ran = false;
  // A regular file stands where a parent directory is needed, so the failure comes before there is
  // a lock file to open.
  auto st = withLockFile(home.Root() + "/file/sub/repo.lock", [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create lock dir: ")) << st.error().text();

  // Here the parent exists and the directory step passes, but the lock path itself is a directory
  // and cannot be opened as a file.
  std::filesystem::create_directories(home.Root() + "/dir/repo.lock");
  st = withLockFile(home.Root() + "/dir/repo.lock", [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("open repo lock: ")) << st.error().text();
}

TEST(BusyRetry, GivesUpAfterFiveAttemptsWithDoublingWaits) {
  int calls = 0;
  auto start = Clock::now();
  auto st = withBusyRetry({}, "record commit metadata", [&]() -> Status {
    ++calls;
    return Fail("upsert change: database is locked (SQLITE_BUSY)");
  });
  double took = SecondsSince(start);
  EXPECT_EQ(calls, kBusyRetryAttempts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "record commit metadata failed after " + std::to_string(kBusyRetryAttempts) +
                                   " retries: upsert change: database is locked (SQLITE_BUSY)");
  // The pauses double from the first: first * (2^(attempts-1) - 1) in all.
  const auto paused = kBusyRetryFirstWait * ((1 << (kBusyRetryAttempts - 1)) - 1);
  // With five attempts there are four pauses, 1 + 2 + 4 + 8 = 15 times the first, which is (1 <<
  // 4) - 1. No pause follows the last failure.
  EXPECT_GE(took, Seconds(paused) - 0.01);
  EXPECT_LT(took, Seconds(paused) + 1.8);
}

// A deadline ends the retries early: no attempt starts after it.
TEST(BusyRetry, DeadlineEndsTheRetries) {
  struct Case {
    std::string name;
    // The deadline counts from the start of the case, and attempt_takes is how long the work
    // sleeps before it fails. The table multiplies before it divides, because 15 / 4 alone would
    // be cut to 3 in integer arithmetic.
    std::chrono::milliseconds deadline, attempt_takes;
    int calls;
    std::string text;
  } cases[] = {
      // The first two pauses (1 and 2 times the first) fit before 3.75 times the first; the
      // next (4 times) does not.
      {"quick failures", kBusyRetryFirstWait * 15 / 4, std::chrono::milliseconds(0), 3,
       "x failed after 3 retries: database is locked"},
      {"one long wait", kBusyRetryFirstWait * 5 / 2,
       kBusyRetryFirstWait * 5 / 2 + std::chrono::milliseconds(50), 1,
       "x failed after 1 attempt: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto start = Clock::now();
    auto st = withBusyRetry(
        {}, "x",
        [&]() -> Status {
          // A running attempt is not cut short: in the second case the first one ends 50 ms past
          // the deadline and still counts, and only a further start is refused.
          ++calls;
          std::this_thread::sleep_for(c.attempt_takes);
          return Fail("database is locked");
        },
        start + c.deadline);
    EXPECT_EQ(calls, c.calls);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_LT(SecondsSince(start), 0.6);
  }
}

// A database that failed to open fails again at once for the rest of the process, even once
// it would open: each further try would wait the busy timeout again.
TEST(OpenStore, RemembersAFailedOpen) {
  test::TempHome home;
  ASSERT_TRUE(base::files::MkdirAll(home.VornHome()));
  std::string db = home.VornHome() + "/vorn.db";
  // Filled with x, the file lacks the header SQLite expects, so the open fails for its content and
  // not for a missing path or permission.
  ASSERT_TRUE(base::files::WriteAtomic(db, std::string(4096, 'x'), 0600));
  auto first = openStore();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("file is not a database"), std::string::npos) << first.error().text();
  // Takes away the cause of the failure. A real second try would find no bad file, so the same
  // text again shows that the first error was kept.
  ASSERT_TRUE(base::files::Remove(db));
  auto second = openStore();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), first.error().text());

  // Another database path is another matter.
  home.Set("VORN_HOME", home.Root() + "/other");
  auto other = openStore();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->Close());
}

TEST(BusyRetry, OtherErrorsAndSuccessEndTheLoop) {
  int calls = 0;
  auto st = withBusyRetry({}, "x", [&]() -> Status {
    ++calls;
    return Fail("no such table");
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st);
  // An error that is not about a busy database comes back unchanged, without the "failed after"
  // wording.
  EXPECT_EQ(st.error().text(), "no such table");

  calls = 0;
  // Calls 1 and 2 fail and call 3 succeeds, so the loop ends with attempts to spare. The capitals
  // show that the busy check ignores case.
  st =
      withBusyRetry({}, "x", [&]() -> Status { return ++calls < 3 ? Fail("Database Is Locked") : Status{}; });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
}

TEST(BusyRetry, CancelledDuringWait) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.request_stop();
  });
  auto start = Clock::now();
  // The work fails at once, so the stop after 30 ms is meant to land in a pause. The bare
  // "sqlite_busy" must count as busy too: otherwise the loop would return that error immediately
  // instead of a cancellation.
  auto st = withBusyRetry(stop.get_token(), "x", [] { return Status(Fail("sqlite_busy")); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_LT(SecondsSince(start), 0.5);
}

}  // namespace
