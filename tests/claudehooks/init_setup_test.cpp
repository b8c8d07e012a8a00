// Agent setup of init: MCP registrations through fake agent programs, the Codex table read
// back by a real TOML parser, and the AGENTS.md offer.
#include "cli/init_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;

std::string Plain(const std::ostringstream& s) { return termstyle::StripEscapes(s.str()); }

class AgentSetupTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeBin bin;
  std::string root = home.Root() + "/repo";
  std::string codex = home.Home() + "/.codex/config.toml";
  void SetUp() override {
    fs::create_directories(root);
    // Only the fakes and the system folders: a real agent CLI never sees these tests.
    ::setenv("PATH", (bin.Dir() + ":/usr/bin:/bin").c_str(), 1);
  }
};

TEST_F(AgentSetupTest, RegistersWithEachAgentProgramFound) {
  const std::vector<std::string> expected_args = {
      "mcp", "add", "vorn", "--", "env", "VORN_BINARY=/opt/vorn", "/opt/vorn-mcp"};
  struct Case {
    std::string name;
    std::string cursor;  // script body; empty: not installed
    std::string claude;
    std::vector<std::string> names;
    size_t cursor_calls, claude_calls;
  };
  const std::vector<Case> cases = {
      {"cursor missing, claude registers", "", "exit 0", {"Claude Code"}, 0, 1},
      {"both register", "exit 0", "exit 0", {"Cursor", "Claude Code"}, 1, 1},
      {"earlier registrations",
       "echo 'MCP server vorn ALREADY exists' >&2; exit 1",
       "echo 'Error: server already configured'; exit 1",
       {"Cursor", "Claude Code"},
       2,
       2},
      {"failures are left out", "echo 'no such command' >&2; exit 2", "exit 1", {}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin.Dir() + "/cursor");
    fs::remove(bin.Dir() + "/claude");
    fs::remove(bin.Dir() + "/cursor.calls");
    fs::remove(bin.Dir() + "/claude.calls");
    if (!c.cursor.empty()) bin.Add("cursor", c.cursor);
    if (!c.claude.empty()) bin.Add("claude", c.claude);
    EXPECT_EQ(registerMCPClients(Context{}, "/opt/vorn", "/opt/vorn-mcp").names, c.names);
    ASSERT_EQ(bin.Calls("cursor").size(), c.cursor_calls);
    ASSERT_EQ(bin.Calls("claude").size(), c.claude_calls);
    for (const auto& call : bin.Calls("cursor")) EXPECT_EQ(call, expected_args);
    for (const auto& call : bin.Calls("claude")) EXPECT_EQ(call, expected_args);
  }
}

// Reads the file with Python's own TOML parser and returns it as JSON.
base::json::Json LoadTOML(const std::string& path) {
  auto r = platform::Run({"python3", "-c",
                          "import json,sys,tomllib\n"
                          "print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
                          path},
                         {});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
  if (!r || !r->ok()) return {};
  auto j = base::json::Parse(r->out);
  EXPECT_TRUE(j);
  return j ? *j : base::json::Json();
}

TEST_F(AgentSetupTest, CodexTableIsValidTOMLForAwkwardPaths) {
  const std::string vorn = "C:\\tools\\\"vorn\" \t\x01\x7f é";
  const std::string mcp = "/opt/mcp dir/vorn-mcp";
  for (const std::string& original : {std::string("model = \"o3\"\n"), std::string("model = \"o3\""),
                                      std::string("[profiles.a]\nmodel = 'x'\n")}) {
    SCOPED_TRACE(original);
    WriteFile(codex, original, 0600);
    auto merged = mergeCodexMCPServer(vorn, mcp);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(*merged);
    std::string text = ReadAll(codex);
    EXPECT_TRUE(text.starts_with(original + "\n[mcp_servers.vorn]\ncommand = \"env\"\nargs = [\"")) << text;
    EXPECT_EQ(fs::status(codex).permissions() & fs::perms::mask, fs::perms(0600));
    auto toml = LoadTOML(codex);
    EXPECT_EQ(toml["mcp_servers"]["vorn"]["command"], "env");
    EXPECT_EQ(toml["mcp_servers"]["vorn"]["args"], (base::json::Json{"VORN_BINARY=" + vorn, mcp}));
    if (original.starts_with("model")) {
      EXPECT_EQ(toml["model"], "o3");
    }

    // Once there, the table is not added again.
    auto again = mergeCodexMCPServer("/other", mcp);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(ReadAll(codex), text);
  }

  fs::remove(codex);
  auto missing = mergeCodexMCPServer(vorn, mcp);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(codex));
}

TEST_F(AgentSetupTest, MCPBinaryLookupAndTheMCPLine) {
  // Nothing anywhere: a warning, and the offer still runs.
  std::ostringstream out, err;
  std::istringstream in("n\n");
  ASSERT_TRUE(runInitRepoSetup({root, false, &in, &out, &err}));
  EXPECT_NE(Plain(err).find("vorn-mcp not found; install VORN CLI package first"), std::string::npos)
      << err.str();
  EXPECT_NE(Plain(out).find("skipped"), std::string::npos);

  // ~/.local/bin is the last place looked at; the search path comes before it.
  WriteFile(home.Home() + "/.local/bin/vorn-mcp", "#!/bin/sh\n", 0755);
  EXPECT_EQ(resolveMCPBinary("/nowhere/vorn").value(), home.Home() + "/.local/bin/vorn-mcp");
  std::string onPath = bin.Add("vorn-mcp");
  EXPECT_EQ(resolveMCPBinary("/nowhere/vorn").value(), onPath);
  WriteFile(home.Root() + "/inst/vorn-mcp", "", 0644);
  fs::create_directories(home.Root() + "/dir/vorn-mcp");
  EXPECT_EQ(resolveMCPBinary(home.Root() + "/inst/vorn").value(), home.Root() + "/inst/vorn-mcp");
  EXPECT_EQ(resolveMCPBinary(home.Root() + "/dir/vorn").value(), onPath);

  // No agent program: the muted "skipped" line; with claude, its name.
  std::ostringstream out2, err2;
  std::istringstream in2("n\n");
  ASSERT_TRUE(runInitRepoSetup({root, false, &in2, &out2, &err2}));
  EXPECT_EQ(err2.str(), "");
  EXPECT_EQ(out2.str().find(
                termstyle::LabelValue("MCP", termstyle::Muted("skipped (no supported agent CLI found)"))),
            0u)
      << out2.str();

  bin.Add("claude");
  std::ostringstream out3, err3;
  std::istringstream in3("n\n");
  ASSERT_TRUE(runInitRepoSetup({root, false, &in3, &out3, &err3}));
  EXPECT_EQ(out3.str().find(termstyle::LabelValue("MCP", termstyle::Success("ok") + ": Claude Code")), 0u)
      << out3.str();
  ASSERT_EQ(bin.Calls("claude").size(), 1u);
  EXPECT_EQ(bin.Calls("claude")[0].back(), "vorn-mcp");  // in a shared temp folder: from the search path
  EXPECT_EQ(agentMCPPath("/opt/tools/vorn-mcp"), "/opt/tools/vorn-mcp");
  EXPECT_EQ(bin.Calls("claude")[0][5], "VORN_BINARY=" + agentVORNPath().value());

  // Quiet: registrations still happen, nothing is printed, AGENTS.md is never written.
  std::ostringstream out4, err4;
  ASSERT_TRUE(runInitRepoSetup({root, true, nullptr, &out4, &err4}));
  EXPECT_EQ(out4.str() + err4.str(), "");
  EXPECT_EQ(bin.Calls("claude").size(), 2u);
  EXPECT_FALSE(fs::exists(root + "/AGENTS.md"));
}

TEST_F(AgentSetupTest, AgentsMDAnswers) {
  const std::string path = root + "/AGENTS.md";
  const std::string block = base::TrimSpace(agentsMDBlock()) + "\n";
  struct Case {
    std::string input;
    bool accepted;
  };
  const std::vector<Case> cases = {{"n\n", false},  {"No\n", false},   {"maybe\n", false}, {"\n", true},
                                   {"YES\n", true}, {" y \r\n", true}, {"", true},         {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer: [" + c.input + "]");
    WriteFile(path, "# Project\n\nNotes.\n\n\n\n");
    std::istringstream in(c.input);
    std::ostringstream out, err;
    ASSERT_TRUE(offerInitAgentsMD({root, false, &in, &out, &err}));
    std::string o = Plain(out);
    EXPECT_TRUE(o.starts_with("Add VORN workflow instructions to AGENTS.md? [Y/n] ")) << o;
    if (c.accepted) {
      EXPECT_EQ(ReadAll(path), "# Project\n\nNotes.\n\n" + block);
      EXPECT_NE(o.find("ok: added VORN workflow instructions"), std::string::npos) << o;
    } else {
      EXPECT_EQ(ReadAll(path), "# Project\n\nNotes.\n\n\n\n");
      EXPECT_NE(o.find("skipped"), std::string::npos) << o;
    }
  }

  // Already there: no question, no second block.
  std::istringstream in("y\n");
  std::ostringstream out, err;
  ASSERT_TRUE(offerInitAgentsMD({root, false, &in, &out, &err}));
  EXPECT_EQ(Plain(out).find("Add VORN"), std::string::npos);
  EXPECT_NE(Plain(out).find("ok: VORN instructions already present"), std::string::npos);
  EXPECT_EQ(ReadAll(path), "# Project\n\nNotes.\n\n" + block);

  // A missing file gets just the block, mode 0644.
  fs::remove(path);
  std::istringstream yes("\n");
  ASSERT_TRUE(offerInitAgentsMD({root, false, &yes, &out, &err}));
  EXPECT_EQ(ReadAll(path), block);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0644));
  EXPECT_TRUE(
      block.starts_with("# Agents\n\nVersion control: plain Git. Once `vorn init` installs the hooks"));
  EXPECT_NE(block.find("automatically \u2014 there is no VORN save verb."), std::string::npos);
}

}  // namespace
}  // namespace vorn::cli
