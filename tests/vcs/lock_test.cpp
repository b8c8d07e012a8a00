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
#include "vcs/lock.h"
#include "vcs/service.h"

using namespace vorn;
using namespace vorn::vcs;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Another process holds the lock with the flock(1) tool; a taker here waits for it.
TEST(RepoIdentityLock, WaitsForAnotherProcess) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  std::string common = repo.Dir() + "/.git";
  std::string lock_path = common + "/vorn/repo.lock";
  base::files::MkdirAll(common + "/vorn");
  std::string marker = home.Root() + "/held";

  std::jthread holder([&] {
    platform::Run({"flock", lock_path, "sh", "-c", "touch '" + marker + "'; sleep 3"});
  });
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!base::files::Exists(marker) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::files::Exists(marker));

  auto start = Clock::now();
  double ran_after = -1;
  auto st = withRepoIdentityLock(common, [&]() -> Status {
    ran_after = SecondsSince(start);
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(ran_after, 2.0);

  struct stat s {};
  ASSERT_EQ(::stat(lock_path.c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 0);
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

  EXPECT_EQ(repoLockPath(wt.Dir()), wt.Dir() + "/.vorn/repo.lock");
  ASSERT_TRUE(withRepoLock(wt.Dir(), [] { return Status{}; }));
  EXPECT_TRUE(base::files::Exists(wt.Dir() + "/.vorn/repo.lock"));
}

TEST(LockFile, DirectoryProblemsStopTheWork) {
  test::TempHome home;
  ASSERT_TRUE(base::files::WriteAtomic(home.Root() + "/file", "x", 0644));
  bool ran = false;
  auto st = withLockFile(home.Root() + "/file/sub/repo.lock", [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create lock dir: ")) << st.error().text();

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
  EXPECT_EQ(calls, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "record commit metadata failed after 5 retries: upsert change: database is locked "
            "(SQLITE_BUSY)");
  EXPECT_GE(took, 1.19);
  EXPECT_LT(took, 3.0);
}

TEST(BusyRetry, OtherErrorsAndSuccessEndTheLoop) {
  int calls = 0;
  auto st = withBusyRetry({}, "x", [&]() -> Status {
    ++calls;
    return Fail("no such table");
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no such table");

  calls = 0;
  st = withBusyRetry({}, "x", [&]() -> Status {
    return ++calls < 3 ? Fail("Database Is Locked") : Status{};
  });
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
  auto st = withBusyRetry(stop.get_token(), "x", [] { return Status(Fail("sqlite_busy")); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_LT(SecondsSince(start), 0.5);
}

}  // namespace
