// The shared test fixtures: every later test relies on them being hermetic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "support/fake_bin.h"
#include "support/git_repo.h"
#include "support/names.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::test {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHomeTest, HermeticAndRestored) {
  ::setenv("GH_TOKEN", "real-token", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "real-secret", 1);
  ::setenv("VORN_CLOUD_URL", "https://example.invalid", 1);
  ::setenv("GIT_DIR", "/somewhere/.git", 1);
  const auto old_home = Get("HOME");
  std::string root;
  {
    TempHome home;
    root = home.Root();
    EXPECT_TRUE(std::filesystem::is_directory(home.VornHome()));
    EXPECT_TRUE(std::filesystem::is_directory(home.Tmp()));
    EXPECT_EQ(Get("HOME"), home.Home());
    EXPECT_EQ(Get("VORN_HOME"), home.Home() + "/.vorn");
    EXPECT_EQ(Get("TMPDIR"), home.Tmp());
    EXPECT_EQ(Get("GIT_CONFIG_GLOBAL"), home.GitConfig());
    EXPECT_TRUE(std::filesystem::is_regular_file(home.GitConfig()));
    EXPECT_EQ(Get("GIT_CONFIG_NOSYSTEM"), "1");
    EXPECT_FALSE(Get("GH_TOKEN"));
    EXPECT_FALSE(Get("AWS_SECRET_ACCESS_KEY"));
    EXPECT_FALSE(Get("VORN_CLOUD_URL"));
    EXPECT_FALSE(Get("GIT_DIR"));
    bool has_home = false;
    for (const auto& [k, v] : home.Env()) has_home |= k == "VORN_HOME" && v == home.VornHome();
    EXPECT_TRUE(has_home);
    home.Set("OPENAI_API_KEY", "test-key");
    EXPECT_EQ(Get("OPENAI_API_KEY"), "test-key");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(Get("HOME"), old_home);
  EXPECT_EQ(Get("GH_TOKEN"), "real-token");
  EXPECT_EQ(Get("AWS_SECRET_ACCESS_KEY"), "real-secret");
  EXPECT_EQ(Get("VORN_CLOUD_URL"), "https://example.invalid");
  EXPECT_EQ(Get("GIT_DIR"), "/somewhere/.git");
  EXPECT_FALSE(Get("OPENAI_API_KEY"));
  for (const char* n : {"GH_TOKEN", "AWS_SECRET_ACCESS_KEY", "VORN_CLOUD_URL", "GIT_DIR"}) ::unsetenv(n);
}

TEST(GitRepoTest, CommitsBranchesWorktreesAndRemote) {
  TempHome home;
  GitRepo repo(home.Root() + "/repo");
  EXPECT_EQ(repo.Git("symbolic-ref", "--short", "HEAD"), "main");
  repo.Write("dir/a.txt", "one\n");
  const std::string first = repo.Commit("first");
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(repo.Git("log", "-1", "--format=%an <%ae> %s"), "Vorn Test <test@example.com> first");
  EXPECT_EQ(repo.Git("show", "HEAD:dir/a.txt"), "one");

  repo.CheckoutNew("feature");
  const std::string second = repo.Commit("empty second");
  EXPECT_NE(second, first);
  repo.Checkout("main");
  EXPECT_EQ(repo.Head(), first);

  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  EXPECT_EQ(wt.Head(), second);
  GitRepo wt2 = repo.Worktree(home.Root() + "/wt2", "fresh");
  EXPECT_EQ(wt2.Git("branch", "--show-current"), "fresh");

  const std::string remote = repo.BareRemote();
  repo.Git("push", "-q", "origin", "main");
  EXPECT_EQ(RunGit(remote, {"rev-parse", "main"}), first);

  auto bad = repo.TryGit({"rev-parse", "--verify", "-q", "no-such-ref"});
  EXPECT_FALSE(bad.ok());
}

TEST(FakeBinTest, LogsEveryCallAndRestoresPath) {
  const auto old_path = Get("PATH");
  {
    FakeBin bin;
    bin.Add("claude", "echo from-fake; exit 3");
    EXPECT_EQ(Get("PATH")->rfind(bin.Dir() + ":", 0), 0u);
    TempHome home;
    auto r = platform::Run({"claude", "mcp", "add", "two words"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "from-fake\n");
    EXPECT_TRUE(platform::Run({"claude", "--version"}));
    EXPECT_EQ(bin.Log("claude"), "mcp add two words\n--version\n");
    auto calls = bin.Calls("claude");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"mcp", "add", "two words"}));
    EXPECT_EQ(bin.Log("cursor"), "");
  }
  EXPECT_EQ(Get("PATH"), old_path);
}

TEST(RunVornTest, Argv0LinkPointsAtTheBuiltBinary) {
  EXPECT_EQ(VornBinary().front(), '/');
  const std::string link = VornBinaryAs("vornr");
  EXPECT_EQ(std::filesystem::path(link).filename(), "vornr");
  EXPECT_EQ(std::filesystem::read_symlink(link), VornBinary());
  EXPECT_EQ(VornBinaryAs("vornr"), link);
}

TEST(NamesTest, AFailureNamesWhatDiffers) {
  using V = std::vector<std::string>;
  struct Case {
    V got, want;
    std::string message;  // empty: the same
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, ""},
      {{"a", "c", "d"}, {"b", "a"}, "\nmissing: \"b\"\nextra: \"c\", \"d\""},
      {{"a"}, {"a", "a"}, "\nmissing: \"a\""},
      {{"a", "c", "b"}, {"a", "b", "c"}, "\nthe same names in another order; from [1] got: \"c\", \"b\""},
  };
  for (const auto& c : cases) {
    const auto list = SameList(c.got, c.want);
    EXPECT_EQ(list.message(), c.message) << ::testing::PrintToString(c.got);
    EXPECT_EQ(static_cast<bool>(list), c.message.empty());
  }
  EXPECT_TRUE(SameSet({"a", "b"}, {"b", "a"}));
  EXPECT_EQ(std::string(SameSet({"a", "c"}, {"a", "b"}).message()), "\nmissing: \"b\"\nextra: \"c\"");
}

}  // namespace
}  // namespace vorn::test
