/*
 * Exercises the guard that runs a piece of work and afterwards puts the git index back as it was.
 * The fixture gives the tests a throwaway repository under a temporary home; the work stages files
 * with real git, and the tests then ask git what is staged or tracked. The index is put back when
 * HEAD did not move. It is left as the work made it when HEAD moved, when there was no commit to
 * begin with, or when the index lock is held.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/service.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

class IndexGuardTest : public ::testing::Test {
 protected:
  // Must stay above repo, whose initializer reads home.Root(): members are built in declaration
  // order.
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  Service svc = NewService();
  std::string index() const { return repo.Dir() + "/.git/index"; }
  std::string Staged() const { return repo.Git("diff", "--cached", "--name-only"); }
};

TEST_F(IndexGuardTest, RestoresIndexWhenHeadStays) {
  repo.Write("a.txt", "a");
  repo.Commit("first");
  repo.Write("b.txt", "b");
  auto st = svc.preservingGitIndex({}, repo.Dir(), [&]() -> Status {
    repo.Git("add", "b.txt");
    // Shows the file really was staged during the work, so the empty list afterwards can only come
    // from the restore.
    EXPECT_EQ(Staged(), "b.txt");
    return Fail("work failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "work failed");
  EXPECT_EQ(Staged(), "");
  EXPECT_FALSE(base::files::Exists(index() + ".lock"));
}

TEST_F(IndexGuardTest, ForCwdFromSubdirectory) {
  repo.Write("sub/a.txt", "a");
  repo.Commit("first");
  repo.Write("sub/b.txt", "b");
  auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which would return early on failure.
  std::filesystem::current_path(repo.Dir() + "/sub");
  auto st = svc.PreservingGitIndexForCwd({}, [&]() -> Status {
    repo.Git("add", "sub/b.txt");
    return {};
  });
  std::filesystem::current_path(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(Staged(), "");
}

TEST_F(IndexGuardTest, KeepsIndexWhenHeadMoved) {
  repo.Commit("first");
  repo.Write("b.txt", "b");
  ASSERT_TRUE(svc.preservingGitIndex({}, repo.Dir(), [&]() -> Status {
    repo.Git("add", "b.txt");
    repo.Git("commit", "-q", "-m", "second");
    return {};
  }));
  // The index from before the work did not list b.txt; putting it back over the new commit would
  // show the file as deleted.
  EXPECT_EQ(repo.Git("ls-files"), "b.txt");
}

TEST_F(IndexGuardTest, NoCommitYetRunsWorkWithoutRestore) {
  repo.Write("a.txt", "a");
  bool ran = false;
  ASSERT_TRUE(svc.preservingGitIndex({}, repo.Dir(), [&]() -> Status {
    ran = true;
    repo.Git("add", "a.txt");
    return {};
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(repo.Git("ls-files"), "a.txt");
}

TEST_F(IndexGuardTest, SkipsRestoreWhileIndexLockIsHeld) {
  repo.Commit("first");
  repo.Write("b.txt", "b");
  ASSERT_TRUE(svc.preservingGitIndex({}, repo.Dir(), [&]() -> Status {
    repo.Git("add", "b.txt");
    // Written after the add, since git refuses to change the index while index.lock exists.
    return base::files::WriteAtomic(index() + ".lock", "held", 0644);
  }));
  EXPECT_EQ(Staged(), "b.txt");
  auto lock = base::files::ReadFile(index() + ".lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, "held");
}

TEST_F(IndexGuardTest, OutsideRepositoryJustRuns) {
  std::string plain = home.Root() + "/plain";
  std::filesystem::create_directories(plain);
  // Keeps git's upward search from finding a repository above the temporary home.
  home.Set("GIT_CEILING_DIRECTORIES", home.Root());
  bool ran = false;
  EXPECT_TRUE(svc.preservingGitIndex({}, plain, [&]() -> Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
