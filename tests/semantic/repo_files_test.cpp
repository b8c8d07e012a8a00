/*
 * Checks which files of a folder are offered for indexing. Inside a git repository
 * listRepositoryFiles works from git's own listing and honours its ignore rules and linguist
 * attributes; elsewhere it walks the folder. Both ways apply the same name tables and size limit,
 * leave symbolic links out and return paths relative to the root in sorted order. The tests build
 * real folders under a temporary home and compare the paths that come back.
 */
#include "semantic/repo_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::semantic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the listing, so the ElementsAre checks below also prove the sorting.
std::vector<std::string> Paths(const std::vector<repoFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Folder names count at any depth and match by exact case, while extensions match in any case, as
// logo.PNG shows. A leading dot alone does not exclude a path.
TEST(ShouldIndexRepoPath, SkipTables) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"main.go", true},
      {"Makefile", true},
      {"src/app.ts", true},
      {"", false},
      {"vendor/x.go", false},
      {"a/b/node_modules/pkg/index.js", false},
      {"ios/Pods/lib.swift", false},
      {"pods/lib.swift", true},  // directory names compare exactly
      {"dist", false},           // the file name is compared with the directory table too
      {"src/dist.go", true},
      {"yarn.lock", false},
      {"rust/Cargo.lock", false},
      {"go.sum", false},
      {"web/app.min.js", false},
      {"web/site.MIN.CSS", false},
      {"img/logo.PNG", false},
      {"data/file.SQLite3", false},
      {"notes.ipynb", false},
      {"pkg/testdata/case.go", false},
      {".github/workflows/ci.yml", true},
      {".bashrc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldIndexRepoPath(c.path), c.want) << c.path;
}

class RepoFilesTest : public ::testing::Test {
 protected:
  test::TempHome home_;
};

TEST_F(RepoFilesTest, GitListingHonoursIgnoreAttributesLinksAndSizes) {
  test::GitRepo repo(home_.Root() + "/app");
  repo.Write("main.go", "package main\n");
  repo.Write("gen.go", "package main // generated\n");
  repo.Write("third/lib.go", "package lib\n");
  repo.Write("keep.go", "package main\n");
  repo.Write("plain.go", "package main\n");
  repo.Write(".gitattributes",
             "gen.go linguist-generated\nthird/** linguist-vendored=true\nkeep.go linguist-generated=false\n"
             "plain.go -linguist-generated\n");
  repo.Write(".gitignore", "ignored.go\n");
  // The size limit is inclusive: a file of exactly codeMaxFileBytes is listed, and one byte more
  // leaves over.txt out.
  repo.Write("exact.txt", std::string(codeMaxFileBytes, 'a'));
  repo.Write("over.txt", std::string(codeMaxFileBytes + 1, 'a'));
  repo.Write("node_modules/dep/index.js", "x\n");
  repo.Write("logo.PNG", "png");
  repo.Commit("first");
  // Written after the commit, so git does not track it. Untracked files are listed as long as no
  // ignore rule covers them, which is what separates this one from ignored.go.
  repo.Write("untracked.go", "package main\n");
  repo.Write("ignored.go", "package main\n");
  // The link's target is a listed file inside the repository, but the link itself is still left
  // out.
  ASSERT_EQ(::symlink("main.go", repo.Path("link.go").c_str()), 0);

  auto files = listRepositoryFiles({}, repo.Dir());
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_THAT(Paths(*files), ElementsAre(".gitattributes", ".gitignore", "exact.txt", "keep.go", "main.go",
                                         "plain.go", "untracked.go"));
  EXPECT_EQ((*files)[2].size, codeMaxFileBytes);
  // Entry 4 is main.go, whose text is 12 characters and a newline.
  EXPECT_EQ((*files)[4].size, 13);
}

// Without git nobody evaluates .gitattributes, so gen.go is listed here although the same
// attribute excludes it in a repository.
TEST_F(RepoFilesTest, WalkWithoutGitIgnoresAttributesButKeepsTheSkipTables) {
  std::string root = home_.Root() + "/plain";
  test::WriteFile(root + "/gen.go", "package main\n");
  test::WriteFile(root + "/.gitattributes", "gen.go linguist-generated\n");
  test::WriteFile(root + "/sub/a.py", "x = 1\n");
  test::WriteFile(root + "/build/out.js", "x\n");
  test::WriteFile(root + "/Pods/p.swift", "x\n");
  test::WriteFile(root + "/big.txt", std::string(codeMaxFileBytes + 1, 'b'));
  test::WriteFile(root + "/outside/secret.txt", "s\n");
  std::filesystem::create_directory_symlink(root + "/outside", root + "/linked");
  ASSERT_EQ(::symlink("gen.go", (root + "/alias.go").c_str()), 0);
  // Leaves linked pointing at nothing, and the walk has to get past it without failing. The link
  // elsewhere leads to a folder that does exist, and x.go behind it must not show up.
  std::filesystem::remove_all(root + "/outside");
  test::WriteFile(home_.Root() + "/elsewhere/x.go", "package x\n");
  std::filesystem::create_directory_symlink(home_.Root() + "/elsewhere", root + "/elsewhere");

  auto files = listRepositoryFiles({}, root);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_THAT(Paths(*files), ElementsAre(".gitattributes", "gen.go", "sub/a.py"));
}

TEST_F(RepoFilesTest, TrackedPathThroughAFolderLinkLeadingOutIsLeftOut) {
  test::GitRepo repo(home_.Root() + "/app");
  repo.Write("lib/a.go", "package lib\n");
  repo.Write("main.go", "package main\n");
  repo.Commit("first");
  // The index still names lib/a.go; the folder now leads out of the repository.
  test::WriteFile(home_.Root() + "/outside/a.go", "secret\n");
  // The folder has to go first, because the link takes over its name.
  std::filesystem::remove_all(repo.Path("lib"));
  std::filesystem::create_directory_symlink(home_.Root() + "/outside", repo.Path("lib"));

  auto files = listRepositoryFiles({}, repo.Dir());
  ASSERT_TRUE(files);
  EXPECT_THAT(Paths(*files), ElementsAre("main.go"));
}

TEST_F(RepoFilesTest, PathsAreTrimmedAndRepeatsDropped) {
  test::GitRepo repo(home_.Root() + "/app");
  repo.Write(" spaced.go ", "package main\n");
  repo.Write("b.go", "package main\n");
  repo.Commit("first");
  std::vector<std::string> paths;
  ASSERT_TRUE(gitTrackedFiles({}, repo.Dir(), paths));
  // A space sorts before b, so the spaced name comes first in git's order and keeps that place
  // after trimming.
  EXPECT_THAT(paths, ElementsAre("spaced.go", "b.go"));  // git's order, trimmed
  // The trimmed name names no file, so it is not listed.
  auto files = listRepositoryFiles({}, repo.Dir());
  ASSERT_TRUE(files);
  EXPECT_THAT(Paths(*files), ElementsAre("b.go"));
  // The home folder itself is not a repository, so the call reports failure.
  EXPECT_FALSE(gitTrackedFiles({}, home_.Root(), paths));
}

TEST_F(RepoFilesTest, AttributesOfOtherValuesDoNotExclude) {
  test::GitRepo repo(home_.Root() + "/app");
  repo.Write(".gitattributes",
             "a.go linguist-vendored\nb.go linguist-generated=true\nc.go linguist-generated=no\n");
  // None of these files exist on disk: the attributes are looked up by path alone. Only a bare
  // attribute or the value true excludes, so c.go with the value no stays, as does d.go with no
  // rule.
  EXPECT_EQ(excludedByGitAttributes({}, repo.Dir(), {"a.go", "b.go", "c.go", "d.go"}),
            (std::set<std::string>{"a.go", "b.go"}));
  EXPECT_THAT(excludedByGitAttributes({}, repo.Dir(), {}), IsEmpty());
}

TEST_F(RepoFilesTest, AtMostFiftyThousandFilesInPathOrder) {
  std::string root = home_.Root() + "/many";
  std::filesystem::create_directories(root);
  // The <= creates one file more than the limit. Zero padding makes name order equal number order,
  // so f50000.txt is the one dropped.
  for (size_t i = 0; i <= codeMaxFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05zu.txt", i);
    int fd = ::open((root + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto files = walkRepositoryFiles(root);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), codeMaxFiles);
  EXPECT_EQ(files->front().path, "f00000.txt");
  EXPECT_EQ(files->back().path, "f49999.txt");
}

}  // namespace
}  // namespace vorn::semantic
