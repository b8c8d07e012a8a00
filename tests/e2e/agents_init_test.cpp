// `vorn init` wiring the agents end to end: Claude Code hooks, MCP registrations through fake
// agent programs, the Codex table, AGENTS.md and the removal of the retired capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

const std::string kBlock =
    "# >>> vorn ambient capture >>>\nexport OPENAI_BASE_URL=http://127.0.0.1:43123/v1\n"
    "# <<< vorn ambient capture <<<\n";

class AgentsInitE2E : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeBin bin;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string settings = repo.Path(".claude/settings.json");
  std::string codex = home.Home() + "/.codex/config.toml";
  // The fake server lies in a shared temp folder, so settings name it from the search path.
  const std::string mcp = "vorn-mcp";

  void SetUp() override { bin.Add("vorn-mcp"); }

  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& input = "") {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    opts.stdin_data = input;
    // Answered at a terminal: without one init asks nothing.
    opts.terminal_stdin = true;
    // Only the fakes, the build's own folder and the system folders: a real agent CLI never
    // sees these runs, and hooks that call `vorn` from the search path (a build under a temp
    // folder) find this one.
    opts.env = {
        {"PATH", bin.Dir() + ":" + fs::path(test::VornBinary()).parent_path().string() + ":/usr/bin:/bin"}};
    return test::RunVorn(args, opts);
  }

  base::json::Json Settings() const {
    auto j = base::json::Parse(ReadAll(settings));
    EXPECT_TRUE(j) << ReadAll(settings);
    return j ? *j : base::json::Json();
  }
};

TEST_F(AgentsInitE2E, LoudInitWiresEveryAgentOnce) {
  bin.Add("cursor");
  bin.Add("claude", "echo 'MCP server vorn already exists in local config' >&2; exit 1");
  WriteFile(codex, "model = \"o3\"\n");
  WriteFile(home.Home() + "/.zshrc", "export A=1\n" + kBlock);
  WriteFile(settings, R"J({"permissions": {"allow": ["Bash(make:*)"]}, "cleanupPeriodDays": 1e3})J");

  auto first = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "y\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string& out = first.out;
  size_t legacy = out.find("removed retired background capture service (dev.vorn.capture)");
  size_t claude = out.find("Claude hooks  ok: Stop/SessionEnd transcript capture");
  size_t mcpLine = out.find("MCP           ok: Cursor, Claude Code, Codex");
  size_t question = out.find("Add VORN workflow instructions to AGENTS.md? [Y/n] ");
  size_t agents = out.find("AGENTS.md     ok: added VORN workflow instructions");
  ASSERT_NE(legacy, std::string::npos) << out;
  ASSERT_NE(claude, std::string::npos) << out;
  ASSERT_NE(mcpLine, std::string::npos) << out;
  ASSERT_NE(question, std::string::npos) << out;
  ASSERT_NE(agents, std::string::npos) << out;
  EXPECT_TRUE(legacy < claude && claude < mcpLine && mcpLine < question && question < agents) << out;
  EXPECT_EQ(first.err, "");

  EXPECT_EQ(ReadAll(home.Home() + "/.zshrc"), "export A=1\n");
  auto s = Settings();
  EXPECT_EQ(s["permissions"], base::json::Json::parse(R"J({"allow": ["Bash(make:*)"]})J"));
  EXPECT_NE(ReadAll(settings).find("\"cleanupPeriodDays\": 1e3"), std::string::npos) << ReadAll(settings);
  for (const char* event : {"Stop", "SessionEnd"}) {
    ASSERT_EQ(s["hooks"][event].size(), 1u) << event;
    EXPECT_EQ(s["hooks"][event][0]["hooks"][0]["command"], test::EmbeddedVornPath() + " capture transcript");
    EXPECT_EQ(s["hooks"][event][0]["hooks"][0]["async"], true);
  }
  const std::vector<std::string> args = {
      "mcp", "add", "vorn", "--", "env", "VORN_BINARY=" + test::EmbeddedVornPath(), mcp};
  EXPECT_EQ(bin.Calls("cursor"), (std::vector<std::vector<std::string>>{args}));
  EXPECT_EQ(bin.Calls("claude").size(), 2u);  // the failure is run again to read its output
  EXPECT_EQ(ReadAll(codex),
            "model = \"o3\"\n\n[mcp_servers.vorn]\ncommand = \"env\"\nargs = [\"VORN_BINARY=" +
                test::EmbeddedVornPath() + "\", \"" + mcp + "\"]\n");
  EXPECT_EQ(Count(ReadAll(repo.Path("AGENTS.md")), "Version control: plain Git"), 1u);

  // A second run finds everything in place; end of input would accept, but nothing is asked.
  const std::string settingsBefore = ReadAll(settings);
  auto second = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("AGENTS.md     ok: VORN instructions already present"), std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Add VORN workflow"), std::string::npos);
  EXPECT_NE(second.out.find("MCP           ok: Cursor, Claude Code\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("removed retired background capture"), std::string::npos);
  EXPECT_EQ(ReadAll(settings), settingsBefore);
  EXPECT_EQ(Count(ReadAll(codex), "[mcp_servers.vorn]"), 1u);
  EXPECT_EQ(Count(ReadAll(repo.Path("AGENTS.md")), "Version control: plain Git"), 1u);
}

TEST_F(AgentsInitE2E, QuietInitWiresHooksButNeverWritesAgentsMD) {
  bin.Add("claude");
  WriteFile(home.Home() + "/.bashrc", kBlock);
  auto r = Vorn({"init", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Settings()["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(bin.Calls("claude").size(), 1u);
  EXPECT_FALSE(fs::exists(repo.Path("AGENTS.md")));
  EXPECT_EQ(ReadAll(home.Home() + "/.bashrc"), "\n");
}

TEST_F(AgentsInitE2E, AgentsMDEndOfInputAcceptsAndNoSkips) {
  auto no = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "No\n");
  ASSERT_EQ(no.status, 0) << no.err;
  EXPECT_NE(no.out.find("AGENTS.md     skipped"), std::string::npos) << no.out;
  EXPECT_FALSE(fs::exists(repo.Path("AGENTS.md")));

  auto eof = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "");
  ASSERT_EQ(eof.status, 0) << eof.err;
  EXPECT_NE(eof.out.find("AGENTS.md     ok: added VORN workflow instructions"), std::string::npos) << eof.out;
  EXPECT_TRUE(ReadAll(repo.Path("AGENTS.md")).starts_with("# Agents\n"));
}

TEST_F(AgentsInitE2E, MalformedClaudeSettingsIsAWarning) {
  WriteFile(settings, "{\"hooks\": ");
  auto loud = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "n\n");
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.err.find("Claude hooks  parse " + settings + ": unexpected end of JSON input"),
            std::string::npos)
      << loud.err;
  EXPECT_EQ(ReadAll(settings), "{\"hooks\": ");

  auto quiet = Vorn({"init", "--yes"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// The hook command names the executable as started, blanks and dollar signs included, and the
// shell reads it back literally.
TEST_F(AgentsInitE2E, ExecutablePathNeedingQuotesReachesTheShellLiterally) {
  // Under a temp folder nothing is embedded (plain `vorn`); the quoting itself is unit-tested.
  if (test::VornBinaryUnderTempDir()) GTEST_SKIP() << "build lies under a temp folder";
  const std::string dir = fs::path(test::VornBinary()).parent_path().string() + "/agents e2e/$HOME`x`";
  fs::create_directories(dir);
  const std::string link = dir + "/vorn";
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(test::VornBinary(), link);

  platform::RunOptions opts;
  opts.cwd = repo.Dir();
  opts.env_set = {{"PATH", bin.Dir() + ":/usr/bin:/bin"}};
  auto r = platform::Run({link, "init", "--yes"}, opts);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << r->err;
  auto again = platform::Run({link, "init", "--yes"}, opts);
  ASSERT_TRUE(again && again->ok());

  auto s = Settings();
  for (const char* event : {"Stop", "SessionEnd"}) {
    ASSERT_EQ(s["hooks"][event].size(), 1u) << event;
    std::string command = s["hooks"][event][0]["hooks"][0]["command"];
    EXPECT_EQ(command.front(), '"') << command;
    auto sh = platform::Run({"/bin/sh", "-c", "set -- " + command + "; printf '%s|' \"$@\""});
    ASSERT_TRUE(sh && sh->ok());
    EXPECT_EQ(sh->out, link + "|capture|transcript|");
  }
  fs::remove_all(fs::path(test::VornBinary()).parent_path() / "agents e2e", ec);
}

}  // namespace
