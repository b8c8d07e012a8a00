// What `vorn init` hands to the programs it starts: git and the agent programs that register the
// MCP server never get the inference key vorn exported from its store, and the sign-up list
// is never reached over a URL without a scheme.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "support/fake_bin.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;
using test::ReadAll;

class InitChildrenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string realGit = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
    // Each program records the key variables it was started with, then does its work.
    for (const char* name : {"git", "claude", "cursor"}) {
      std::string body =
          "echo \"" + std::string(name) +
          " A=${ANTHROPIC_API_KEY-unset} O=${OPENAI_API_KEY-unset} M=${VORN_EXPORTED_KEY_VAR-unset}\" >> \"" +
          log + "\"";
      if (std::string(name) == "git") body += "\nexec " + realGit + " \"$@\"";
      bin.Add(name, body);
    }
    bin.Add("vorn-mcp");
  }

  test::VornResult Init(std::vector<std::pair<std::string, std::string>> env = {}) {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    opts.stdin_data = "n\n";
    opts.terminal_stdin = true;
    env.emplace_back("PATH", bin.Dir() + ":/usr/bin:/bin");
    opts.env = std::move(env);
    return test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
  }

  // The lines of one program, with its name cut off.
  std::vector<std::string> Seen(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : base::SplitLines(ReadAll(log)))
      if (line.starts_with(name + " ")) out.push_back(line.substr(name.size() + 1));
    return out;
  }

  test::TempHome home;
  test::FakeBin bin;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string log = home.Root() + "/children.env";
};

TEST_F(InitChildrenE2E, GitAndAgentsNeverGetTheStoredKey) {
  auto set = test::RunVorn({"set", "key", "--provider", "anthropic", "--key", "sk-ant-stored-key"});
  ASSERT_EQ(set.status, 0) << set.err;

  auto r = Init({{"OPENAI_API_KEY", "sk-user-openai"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MCP           ok: Cursor, Claude Code"), std::string::npos) << r.out;
  for (const char* name : {"git", "claude", "cursor"}) {
    auto lines = Seen(name);
    ASSERT_FALSE(lines.empty()) << name << " was not run";
    for (const auto& line : lines) EXPECT_EQ(line, "A=unset O=unset M=unset") << name;
  }
  EXPECT_EQ(ReadAll(log).find("sk-ant-stored-key"), std::string::npos);
}

TEST_F(InitChildrenE2E, TheUsersOwnKeyStaysTheirs) {
  auto r = Init({{"ANTHROPIC_API_KEY", "sk-ant-users-own"}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"git", "claude", "cursor"}) {
    auto lines = Seen(name);
    ASSERT_FALSE(lines.empty()) << name << " was not run";
    for (const auto& line : lines) EXPECT_EQ(line, "A=sk-ant-users-own O=unset M=unset") << name;
  }
}

TEST_F(InitChildrenE2E, SignUpListWithoutSchemeIsAWarningAndNothingIsSent) {
  test::FakeServer lisket;
  lisket.SetDefault([](const test::RecordedRequest&) { return test::FakeReply{201, ""}; });
  const std::string bare = lisket.URL().substr(std::string("http://").size()) + "/signups";
  auto r = Init({{"VORN_LISKET_URL", bare}, {"VORN_LISKET_API_KEY", "lisket-secret-key"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("Post \"" + bare + "?on_conflict=email\": unsupported protocol scheme \"\""),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("lisket-secret-key"), std::string::npos);
  EXPECT_TRUE(lisket.Requests().empty());
}

}  // namespace
