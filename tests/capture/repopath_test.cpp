#include "capture/repopath/repopath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::capture::repopath {
namespace {

TEST(Rel, WithoutARepositoryOnlyTrims) {
  EXPECT_EQ(Rel("  ./src/app.ts \n", ""), "src/app.ts");
  EXPECT_EQ(Rel("/abs/file", ""), "/abs/file");
  EXPECT_EQ(Rel("   ", ""), "");
  EXPECT_EQ(Rel("././x", ""), "./x");  // one leading "./" only
}

TEST(Rel, MapsWorktreesAndLinksIntoTheRepository) {
  test::TempHome home;
  std::string root = home.Root() + "/repo";
  test::GitRepo repo(root);
  repo.Write("src/app.ts", "x\n");
  repo.Commit("init");
  // A worktree nested inside the main checkout: its longer root wins.
  repo.Worktree(root + "/.wt/feature", "feature");
  // One beside it, reached only through git's list, and one whose name ends in a blank.
  repo.Worktree(home.Root() + "/side", "side");
  repo.Worktree(home.Root() + "/blank ", "blank");
  std::string link = home.Root() + "/link";
  ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/src/app.ts", "src/app.ts"},
      {root + "/.wt/feature/src/app.ts", "src/app.ts"},
      {root, "."},
      {home.Root() + "/side/lib/x.ts", "lib/x.ts"},
      {home.Root() + "/blank /lib/y.ts", "lib/y.ts"},
      {"  " + root + "/.wt/feature/new/later.ts ", "new/later.ts"},
      {link + "/src/new-file.ts", "src/new-file.ts"},  // not there yet: the existing part resolves
      {home.Root() + "/elsewhere/a.ts", home.Root() + "/elsewhere/a.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rel(c.path, root), c.want) << c.path;
  // A parse's mapper answers the same, also when it is asked again.
  Mapper paths(root);
  for (int round = 0; round < 2; round++)
    for (const auto& c : cases) EXPECT_EQ(paths.Rel(c.path), c.want) << c.path;

  // A relative path is taken from the working directory.
  ASSERT_EQ(chdir(root.c_str()), 0);
  EXPECT_EQ(Rel("src/app.ts", root), "src/app.ts");
  // The repository given through its link finds the same roots.
  EXPECT_EQ(Rel(root + "/.wt/feature/src/app.ts", link), "src/app.ts");
  auto roots = CheckoutRoots(root);
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0], root + "/.wt/feature");
}

TEST(Rel, GitListsTheWorktreesOncePerRepository) {
  test::TempHome home;
  std::string root = home.Root() + "/repo";
  test::GitRepo repo(root);
  repo.Commit("init");
  // git comes from the search path.
  std::string git = platform::LookPath("git").value_or("git");
  test::FakeBin bin;
  bin.Add("git", "exec '" + git + "' \"$@\"");
  for (const char* p : {"/a.ts", "/b/c.ts", "/../elsewhere.ts"}) Rel(root + p, root);
  EXPECT_EQ(bin.Log("git"), "worktree list --porcelain\n");
}

TEST(Rel, AFolderThatIsNoRepositoryIsItsOwnRoot) {
  test::TempHome home;
  std::string dir = home.Root() + "/plain";
  test::WriteFile(dir + "/a/b.txt", "");
  EXPECT_EQ(Rel(dir + "/a/b.txt", dir), "a/b.txt");
  EXPECT_EQ(CheckoutRoots(dir), std::vector<std::string>{dir});
}

}  // namespace
}  // namespace vorn::capture::repopath
