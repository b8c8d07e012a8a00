// Removal of the retired background capture: profile blocks, the Codex provider, launchd.
#include "cli/legacycapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/init.h"
#include "platform/launchctl.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;

// Ends with a newline, so blocks can be joined with other profile lines as they stand. One case
// below cuts that last character off to cover a block at the very end of a file.
const std::string kBlock =
    "# >>> vorn ambient capture >>>\n"
    "export ANTHROPIC_BASE_URL=http://127.0.0.1:43123\n"
    "# <<< vorn ambient capture <<<\n";

// Checks both the text and the flag. Removing blocks also trims the blank lines left at the end:
// two blocks around "export A=1" leave a single final newline, and a file holding just a block
// becomes "\n", not an empty string. When no start marker is followed by an end marker, the text
// comes back byte for byte, even without a final newline.
TEST(LegacyShellBlock, StripCases) {
  struct Case {
    std::string name, in, want;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"two blocks", "alias ll='ls -l'\n" + kBlock + "export A=1\n\n" + kBlock + "\n\n",
       "alias ll='ls -l'\nexport A=1\n", true},
      {"only a block", kBlock, "\n", true},
      {"block without final newline", "x\n" + kBlock.substr(0, kBlock.size() - 1), "x\n", true},
      {"unterminated", "x\n# >>> vorn ambient capture >>>\nexport A=1\n",
       "x\n# >>> vorn ambient capture >>>\nexport A=1\n", false},
      {"end before start", "# <<< vorn ambient capture <<<\n# >>> vorn ambient capture >>>\n",
       "# <<< vorn ambient capture <<<\n# >>> vorn ambient capture >>>\n", false},
      {"nothing of ours", "export PATH=$HOME/bin:$PATH", "export PATH=$HOME/bin:$PATH", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a function that forgot to write the flag
    // would fail in both directions.
    bool changed = !c.changed;
    EXPECT_EQ(stripLegacyShellBlock(c.in, &changed), c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

struct CodexCase {
  std::string name;
  // Whole text of a config.toml, not a single entry, because the decision depends on where a key
  // stands.
  std::string in;
  bool points;
  std::string want;  // the reverted text when points
};

// A root model_provider is enough when no provider table is present, but a table whose base_url
// goes elsewhere overrules it. The same key inside [profiles.p] does not count. The revert takes
// out the root key and the provider table together, and closes up the blank lines around them.
TEST(LegacyCodex, DecisionAndRevert) {
  test::TempHome home;
  const std::vector<CodexCase> cases = {
      {"root provider only",
       "model = \"o3\"\nmodel_provider = \"vorn-openai\"\n\n[profiles.x]\nmodel = \"y\"\n", true,
       "model = \"o3\"\n\n[profiles.x]\nmodel = \"y\"\n"},
      {"provider table at the end",
       "model_provider='vorn-openai'\nmodel = \"o3\"\n\n\n[model_providers.vorn-openai]\nname = \"vorn\"\n"
       "base_url = \"http://127.0.0.1:43123/v1\"\n",
       true, "model = \"o3\"\n"},
      {"provider table in the middle",
       "model = \"o3\"\n\n[model_providers.vorn-openai]\nbase_url = \"http://127.0.0.1:43123/v1\"\n\n"
       "[mcp_servers.x]\ncommand = \"y\"\n",
       true, "model = \"o3\"\n\n[mcp_servers.x]\ncommand = \"y\"\n"},
      {"provider table elsewhere",
       "model_provider = \"vorn-openai\"\n[model_providers.vorn-openai]\nbase_url = "
       "\"https://api.example.com/v1\"\n",
       false, ""},
      {"other provider", "model_provider = \"openai\"\n", false, ""},
      {"provider only in a table", "[profiles.p]\nmodel_provider = \"vorn-openai\"\n", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacyCodexConfigPointsAtRetiredProxy(c.in), c.points) << c.name;
    // For a file that does not point at the proxy, want is empty and the revert is not exercised.
    if (!c.points) continue;
    auto [text, changed] = revertLegacyCodexConfigText(c.in);
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }

  // Another proxy address adds a host; the default one still counts.
  home.Set("VORN_PROXY_ADDR", " 10.1.2.3:9000 ");
  // The value was set with a blank on either side, so this also shows that it is trimmed. The
  // default host stays first in the list.
  EXPECT_EQ(legacyCodexProxyHosts(), (std::vector<std::string>{"127.0.0.1:43123", "10.1.2.3:9000"}));
  // One address has a /v1 path and the other has none: the host and port decide the match.
  for (const char* url : {"http://10.1.2.3:9000/v1", "http://127.0.0.1:43123"}) {
    EXPECT_TRUE(legacyCodexConfigPointsAtRetiredProxy(
        std::string("[model_providers.vorn-openai]\nbase_url = \"") + url + "\"\n"))
        << url;
  }
  // Unlike the host list, this pair follows the set address alone. The second member carries /v1,
  // the form compared with OPENAI_BASE_URL in the launchd test below.
  EXPECT_EQ(legacyProxyBaseURLs(),
            (std::pair<std::string, std::string>{"http://10.1.2.3:9000", "http://10.1.2.3:9000/v1"}));
}

class LegacyCleanupTest : public ::testing::Test {
 protected:
  // Must stay the first member: the path strings below are initialised from it, and members are
  // initialised in order of declaration.
  test::TempHome home;
  Context ctx;
  std::string zshrc = home.Home() + "/.zshrc";
  std::string bashrc = home.Home() + "/.bashrc";
  std::string agent = home.Home() + "/Library/LaunchAgents/dev.vorn.capture.plist";
  std::string codex = home.Home() + "/.codex/config.toml";

  // Finds backups by name prefix, since the suffix is a time the tests cannot predict. The .codex
  // folder has to exist by then, because directory_iterator throws on a missing one.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.Home() + "/.codex")) {
      std::string name = e.path().filename();
      if (name.starts_with("config.toml.vorn-backup-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(LegacyCleanupTest, RemovesEveryTraceOnceWithFakeLaunchctl) {
  test::FakeBin bin;
  // The first answer is padded with blanks and must still be recognised as the proxy. The second
  // is a foreign address that has to survive. The bootout and unsetenv calls match no branch and
  // print nothing.
  bin.Add("launchctl",
          "case \"$1 $2\" in\n"
          "  'getenv ANTHROPIC_BASE_URL') echo ' http://127.0.0.1:43123 ';;\n"
          "  'getenv OPENAI_BASE_URL') echo 'https://api.openai.com/v1';;\n"
          "esac");
  WriteFile(agent, "<plist/>");
  // The modes 0600 here and 0640 below differ from the usual 0644, so a rewrite that fell back to
  // a default mode would show.
  WriteFile(zshrc, "export A=1\n" + kBlock, 0600);
  const std::string codexText = "model_provider = \"vorn-openai\"\nmodel = \"o3\"\n";
  WriteFile(codex, codexText, 0640);

  legacyCleanupResult res = cleanupLegacyAmbientCapture(ctx);
  EXPECT_TRUE(res.CleanedLaunchAgent);
  EXPECT_TRUE(res.CleanedShellBlocks);
  EXPECT_TRUE(res.CleanedEnv);
  EXPECT_TRUE(res.CleanedCodexConfig);
  EXPECT_TRUE(res.Warnings.empty()) << res.Warnings[0];

  // launchd names a per-user service as gui/, the user id and the label, so the expected text is
  // built from the running user.
  const std::string target = "gui/" + std::to_string(::getuid()) + "/dev.vorn.capture";
  // The order matters: the service is unloaded first, then a variable is read before it is unset.
  // OPENAI_BASE_URL is read but gets no unsetenv, as its value is not the proxy's.
  EXPECT_EQ(bin.Calls("launchctl"), (std::vector<std::vector<std::string>>{{"bootout", target},
                                                                           {"getenv", "ANTHROPIC_BASE_URL"},
                                                                           {"unsetenv", "ANTHROPIC_BASE_URL"},
                                                                           {"getenv", "OPENAI_BASE_URL"}}));
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_EQ(ReadAll(zshrc), "export A=1\n");
  EXPECT_EQ(fs::status(zshrc).permissions() & fs::perms::mask, fs::perms(0600));
  // A profile that did not exist must not be created by the cleanup.
  EXPECT_FALSE(fs::exists(bashrc));
  EXPECT_EQ(ReadAll(codex), "model = \"o3\"\n");
  EXPECT_EQ(fs::status(codex).permissions() & fs::perms::mask, fs::perms(0640));
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadAll(backups[0]), codexText);
  // The backup is private to its owner even though the configuration itself was group-readable
  // with 0640.
  EXPECT_EQ(fs::status(backups[0]).permissions() & fs::perms::mask, fs::perms(0600));

  // Nothing is left: a second run reports nothing and leaves launchd alone.
  legacyCleanupResult again = cleanupLegacyAmbientCapture(ctx);
  EXPECT_FALSE(again.CleanedLaunchAgent || again.CleanedShellBlocks || again.CleanedEnv ||
               again.CleanedCodexConfig);
  EXPECT_TRUE(again.Warnings.empty());
  // The count covers both runs. Staying at 4 means that the second run did not even ask for a
  // variable, although the fake would still have answered with the proxy address.
  EXPECT_EQ(bin.Calls("launchctl").size(), 4u);
  EXPECT_EQ(Backups().size(), 1u);
}

// With port 5555 set, a variable holding the default port 43123 no longer counts as ours and is
// left alone, while the value on port 5555 is unset. Both values end in a newline, as command
// output does, which has to be trimmed before comparing.
TEST_F(LegacyCleanupTest, LaunchdVariablesFollowTheSetProxyAddress) {
  home.Set("VORN_PROXY_ADDR", "127.0.0.1:5555");
  std::map<std::string, std::string> env = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:43123\n"},
                                            {"OPENAI_BASE_URL", "http://127.0.0.1:5555/v1\n"}};
  std::vector<std::string> calls;
  // Takes the place of the real launchctl and records the calls, so the test also runs on systems
  // without launchd.
  legacyRunner run = [&](const Context&, const std::string& name,
                         const std::vector<std::string>& args) -> Result<std::string> {
    calls.push_back(name + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
    if (args[0] == "getenv") return env[args[1]];
    // A failed unsetenv must leave CleanedEnv false and turn into a warning, not end the cleanup.
    if (args[0] == "unsetenv") return Fail("exit status 3");
    return std::string();
  };
  WriteFile(bashrc, kBlock);
  legacyCleanupResult res = cleanupLegacyAmbientCapture(ctx, run);
  EXPECT_TRUE(res.CleanedShellBlocks);
  EXPECT_FALSE(res.CleanedLaunchAgent);
  EXPECT_FALSE(res.CleanedEnv);
  // There is no bootout here because this test writes no plist.
  EXPECT_EQ(calls, (std::vector<std::string>{"launchctl getenv ANTHROPIC_BASE_URL",
                                             "launchctl getenv OPENAI_BASE_URL",
                                             "launchctl unsetenv OPENAI_BASE_URL"}));
  EXPECT_EQ(res.Warnings, (std::vector<std::string>{"launchctl unsetenv OPENAI_BASE_URL: exit status 3"}));
  EXPECT_EQ(ReadAll(bashrc), "\n");
}

TEST_F(LegacyCleanupTest, WithoutLaunchctlTheOtherStepsStillRun) {
  test::FakeBin bin;  // an empty folder first on the path
  ::setenv("PATH", (bin.Dir() + ":/usr/bin:/bin").c_str(), 1);
  // The system folders stay on the path, so where launchctl is installed in one of them the case
  // cannot be set up.
  if (platform::launchctl::Available()) GTEST_SKIP() << "launchctl exists here";
  WriteFile(agent, "<plist/>");
  WriteFile(zshrc, kBlock + kBlock);
  legacyCleanupResult res = cleanupLegacyAmbientCapture(ctx);
  EXPECT_TRUE(res.CleanedLaunchAgent);
  EXPECT_TRUE(res.CleanedShellBlocks);
  EXPECT_FALSE(res.CleanedEnv);
  // A missing launchctl is an expected state and gives no warning, though a direct call to Run,
  // checked below, does report failure.
  EXPECT_TRUE(res.Warnings.empty());
  EXPECT_EQ(ReadAll(zshrc), "\n");
  EXPECT_FALSE(platform::launchctl::Run({}, {"getenv", "X"}));
}

TEST_F(LegacyCleanupTest, FailuresAreWarningsAndTheNextStepRuns) {
  // A folder in the profile's place makes reading fail for root too, which a restrictive file mode
  // would not.
  fs::create_directories(zshrc);  // unreadable as a file
  WriteFile(bashrc, kBlock);
  WriteFile(codex, "model_provider = \"vorn-openai\"\n");

  legacyCleanupResult res = cleanupLegacyAmbientCapture(
      ctx, [](const Context&, const std::string&, const std::vector<std::string>&) {
        return Result<std::string>(std::string());
      });
  // The single warning belongs to .zshrc; .bashrc and the Codex configuration come after it and
  // are still cleaned.
  ASSERT_EQ(res.Warnings.size(), 1u);
  EXPECT_TRUE(res.Warnings[0].starts_with("remove vorn ambient capture block from " + zshrc + ": "))
      << res.Warnings[0];
  EXPECT_TRUE(res.CleanedShellBlocks);
  EXPECT_TRUE(res.CleanedCodexConfig);

  // Both callers print the warnings, each with its own label; init adds its summary lines.
  std::ostringstream quietErr;
  // The first run already cleaned the other two files, but the folder is still in the way, so the
  // same warning text comes back.
  cleanupLegacyAmbientCaptureQuiet(ctx, quietErr);
  EXPECT_EQ(quietErr.str(), termstyle::LabelWarning("Legacy capture cleanup", res.Warnings[0]) + "\n");

  // Puts back what the earlier runs removed, as init would otherwise have nothing to summarise.
  WriteFile(bashrc, kBlock);
  WriteFile(codex, "model_provider = \"vorn-openai\"\n");
  Command cmd;
  std::ostringstream out, err;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  cleanupLegacyAmbientCaptureFromInit(ctx, cmd, false);
  EXPECT_EQ(err.str(), termstyle::LabelWarning("Legacy capture", res.Warnings[0]) + "\n");
  std::string o = termstyle::StripEscapes(out.str());
  // No plist was written in this test, so this summary line does not depend on one being found.
  EXPECT_NE(o.find("removed retired background capture service (dev.vorn.capture)"), std::string::npos) << o;
  EXPECT_NE(
      o.find("reverted ~/.codex/config.toml routing through the retired proxy (backup saved beside it)"),
      std::string::npos)
      << o;

  // Quiet init prints the warnings only.
  WriteFile(bashrc, kBlock);
  std::ostringstream out2, err2;
  cmd.SetOut(&out2);
  cmd.SetErr(&err2);
  cleanupLegacyAmbientCaptureFromInit(ctx, cmd, true);
  EXPECT_EQ(out2.str(), "");
  EXPECT_NE(err2.str().find("remove vorn ambient capture block from"), std::string::npos);
}

// Profiles and the Codex configuration are the user's: a link is written through, a read-only
// file is left with a warning (and no backup beside it).
TEST_F(LegacyCleanupTest, LinkedProfilesAreWrittenThroughAndReadOnlyOnesLeftAlone) {
  const std::string dotfiles = home.Home() + "/dotfiles/zshrc";
  WriteFile(dotfiles, "export A=1\n" + kBlock, 0600);
  // Replacing the path by renaming a new file over it would turn the link into a plain file; the
  // check on is_symlink below catches that.
  fs::create_symlink(dotfiles, zshrc);
  WriteFile(bashrc, kBlock, 0444);
  const std::string codexText = "model_provider = \"vorn-openai\"\n";
  WriteFile(codex, codexText, 0444);

  legacyCleanupResult res = cleanupLegacyAmbientCapture(
      ctx, [](const Context&, const std::string&, const std::vector<std::string>&) {
        return Result<std::string>(std::string());
      });
  EXPECT_TRUE(fs::is_symlink(zshrc));
  EXPECT_EQ(ReadAll(dotfiles), "export A=1\n");
  EXPECT_EQ(ReadAll(bashrc), kBlock);
  EXPECT_EQ(ReadAll(codex), codexText);
  // Warnings come in the order of the steps, profiles before Codex, and each names the step, then
  // the file, then the cause.
  EXPECT_EQ(res.Warnings,
            (std::vector<std::string>{"remove vorn ambient capture block from " + bashrc +
                                          ": refusing to overwrite " + bashrc + ": no write permission",
                                      "revert legacy codex proxy config " + codex +
                                          ": write codex config: refusing to overwrite " + codex +
                                          ": no write permission"}));
  // The permission check has to come before the backup is written, or each refused run would leave
  // another copy behind.
  EXPECT_TRUE(Backups().empty());
}

// Every command runs the cleanup, a push's too: a pipe or a device where a profile or the Codex
// configuration would be holds nothing of ours, and is neither waited on nor read without end.
TEST_F(LegacyCleanupTest, PipesAndDevicesArePassedOverAtOnce) {
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(zshrc.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", bashrc);
  // A link is created directly, so its parent folder must exist first.
  fs::create_directories(fs::path(codex).parent_path());
  fs::create_symlink("/dev/urandom", codex);
  const auto start = std::chrono::steady_clock::now();
  legacyCleanupResult res = cleanupLegacyAmbientCapture(
      ctx, [](const Context&, const std::string&, const std::vector<std::string>&) {
        return Result<std::string>(std::string());
      });
  // A blocking open would hang before this line is reached; the limit catches a cleanup that does
  // return, but late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(res.Warnings.empty()) << res.Warnings[0];
  EXPECT_FALSE(res.CleanedShellBlocks);
  EXPECT_FALSE(res.CleanedCodexConfig);
  EXPECT_TRUE(fs::is_fifo(zshrc));
  EXPECT_TRUE(fs::is_symlink(bashrc) && fs::is_symlink(codex));
}

TEST_F(LegacyCleanupTest, CodexBackupFailureLeavesTheConfiguration) {
  const std::string text = "model_provider = \"vorn-openai\"\n";
  WriteFile(codex, text);
  // Every backup name of this second and the next is taken by a folder.
  const long long now = static_cast<long long>(std::time(nullptr));
  for (long long t = now; t < now + 3; t++)
    fs::create_directories(codex + ".vorn-backup-" + std::to_string(t));
  // Called directly, the file function returns its error; the full cleanup turns such errors into
  // warnings.
  auto r = revertLegacyCodexConfigFile(codex);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("write codex config backup: ")) << r.error().message;
  // The backup is made before the rewrite, so its failure must leave the original bytes in place.
  EXPECT_EQ(ReadAll(codex), text);
}

}  // namespace
}  // namespace vorn::cli
