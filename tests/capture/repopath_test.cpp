#include "capture/repopath/repopath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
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

// The worktrees as `git worktree list --porcelain` names them, however they were made, moved
// or taken away; read from the files, git is not started, except where they do not tell (a
// bare repository, a git dir kept apart), and then once per repository.
TEST(Worktrees, AsGitListsThem) {
  test::TempHome home;
  std::string root = home.Root() + "/repo";
  test::GitRepo repo(root);
  repo.Commit("init");
  std::string git = platform::LookPath("git").value_or("git");
  auto gitList = [&](const std::string& at) {
    platform::RunOptions opts;
    opts.cwd = at;
    auto r = platform::Run({git, "worktree", "list", "--porcelain"}, opts);
    std::vector<std::string> listed;
    if (r && r->ok())
      for (const auto& line : base::SplitLines(r->out))
        if (line.starts_with("worktree ")) listed.push_back(line.substr(9));
    return listed;
  };
  test::FakeBin bin;
  bin.Add("git", "exec '" + git + "' \"$@\"");
  auto expect_git = [&](const std::string& at, const std::string& when, bool asks) {
    SCOPED_TRACE(when);
    const std::string before = bin.Log("git");
    EXPECT_EQ(Worktrees(at), gitList(at));
    EXPECT_EQ(bin.Log("git") != before, asks) << bin.Log("git");
  };
  expect_git(root, "no other worktree", false);
  test::GitRepo feature = repo.Worktree(root + "/.wt/feature", "feature");
  repo.Worktree(home.Root() + "/side", "side");
  repo.Worktree(home.Root() + "/blank ", "blank");
  repo.Worktree(home.Root() + "/b-first", "b-first");
  expect_git(root, "linked ones, nested, beside, a name ending in a blank", false);
  expect_git(feature.Dir(), "from a linked worktree", false);
  repo.Git("worktree", "lock", home.Root() + "/side");
  std::filesystem::remove_all(home.Root() + "/b-first");
  expect_git(root, "a locked one, and one whose folder is gone", false);
  std::filesystem::create_directories(root + "/.git/worktrees/empty");
  test::WriteFile(root + "/.git/worktrees/stray", "");
  expect_git(root, "an entry without a gitdir file", false);

  test::GitRepo separate(home.Root() + "/separate");
  separate.Commit("init");
  std::filesystem::rename(separate.Path(".git"), home.Root() + "/store.git");
  test::WriteFile(separate.Path(".git"), "gitdir: " + home.Root() + "/store.git\n");
  expect_git(separate.Dir(), "a git dir kept apart", true);

  // Once per repository and process, whatever the number of paths.
  const std::string before = bin.Log("git");
  for (const char* p : {"/a.ts", "/b/c.ts", "/../elsewhere.ts"}) Rel(separate.Dir() + p, separate.Dir());
  EXPECT_EQ(bin.Log("git"), before + "worktree list --porcelain\n");
}

// A parse's mapper keeps each folder's real path: its answers are Rel's, for files that exist,
// are links, are missing, or lie in folders that are missing, linked or outside.
TEST(Rel, TheMapperAnswersAsRelDoes) {
  test::TempHome home;
  std::string root = home.Root() + "/repo";
  test::GitRepo repo(root);
  repo.Write("src/app.ts", "x\n");
  repo.Commit("init");
  std::filesystem::create_directories(home.Root() + "/outside/deep");
  ASSERT_EQ(symlink((home.Root() + "/outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(symlink((root + "/src/app.ts").c_str(), (home.Root() + "/outside/to-app.ts").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (home.Root() + "/link").c_str()), 0);
  const std::vector<std::string> paths = {root + "/src/app.ts",
                                          root + "/src/missing.ts",
                                          root + "/src/no/such/dir/x.ts",
                                          root + "/out/deep/x.ts",
                                          root + "/out/to-app.ts",
                                          home.Root() + "/outside/to-app.ts",
                                          home.Root() + "/link/src/a.ts",
                                          home.Root() + "/link/new/b.ts",
                                          "/nowhere/at/all.ts",
                                          "/top-level.ts",
                                          root,
                                          root + "/src",
                                          "src/app.ts",
                                          home.Root() + "/outside/deep/y"};
  ASSERT_EQ(chdir(root.c_str()), 0);
  Mapper mapper(root);
  for (int round = 0; round < 2; round++)
    for (const auto& p : paths) EXPECT_EQ(mapper.Rel(p), Rel(p, root)) << p;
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
