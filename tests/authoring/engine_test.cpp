// The Engine works on the repository of the working directory through the service it holds.
#include "authoring/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::authoring {
namespace {

namespace fs = std::filesystem;

// Enters dir for the scope of a test.
class InDir {
 public:
  // The old directory is read in the initializer, before the body changes it. The working
  // directory belongs to the whole process, so tests using this must not run in parallel threads.
  explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Engine, ReadiesTheWorkingDirectoryRepositoryOnce) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  fs::create_directories(repo.Path("src/deep"));
  auto engine = NewEngine();
  // Declared after the home and the repository, so it is destroyed first and the process has left
  // the directory before they are cleaned up.
  InDir in(repo.Path("src/deep"));

  auto first = engine->EnsureReadyRepo({});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->Prepared);
  EXPECT_TRUE(first->Initialized);
  // The call was made from src/deep, yet the root must be the top of the repository.
  EXPECT_EQ(first->Repo.RootPath, repo.Dir());

  auto second = engine->EnsureReadyRepo({});
  ASSERT_TRUE(second) << second.error().message;
  // The first call did the preparation; the second finds it done and still reports the same root.
  EXPECT_FALSE(second->Prepared);
  EXPECT_EQ(second->Repo.RootPath, repo.Dir());
}

TEST(Engine, OutsideARepositoryNothingHappens) {
  test::TempHome home;
  fs::create_directories(home.Root() + "/plain");
  auto engine = NewEngine();
  InDir in(home.Root() + "/plain");
  // No repository is a normal answer here, marked by an empty root, whereas Init treats it as an
  // error.
  auto r = engine->EnsureReadyRepo({});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Repo.RootPath, "");
  EXPECT_FALSE(r->Prepared);
  auto init = engine->Init({}, {});
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().message.starts_with("not a git repository")) << init.error().message;
}

TEST(Engine, InitAppliesTheGivenIdentityAndPreservingRunsTheFunction) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  auto engine = NewEngineWithVCS(vcs::NewService());
  InDir in(repo.Dir());
  vcs::InitOptions opts;
  opts.Name = "Ada";
  opts.Email = "ada@example.com";
  auto r = engine->Init({}, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->IdentityApplied);
  EXPECT_EQ(r->IdentityEmail, "ada@example.com");
  EXPECT_EQ(r->Repo.RootPath, repo.Dir());

  bool ran = false;
  // The callback fails on purpose: its own error must come back unchanged.
  auto st = engine->PreservingGitIndex({}, [&]() -> Status {
    ran = true;
    return Fail("inner failure");
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "inner failure");
}

}  // namespace
}  // namespace vorn::authoring
