// The root's pre-run hook, end to end: which commands initialise the repository, which send
// the install event, which write nothing, the quiet hook reinstall and retired-capture cleanup,
// and the key export seen by the children a command starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunVorn;
using test::RunVornOptions;

const std::string kInitLine = "Initializing vorn for this repository...\n";

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
  return n;
}

// A fresh home with the analytics service pointed at a fake, and a repository with one commit.
class PreRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Reply("POST", "/capture/", 200, "{}");
    home.Set("VORN_POSTHOG_KEY", "phc_test");
    home.Set("VORN_POSTHOG_HOST", server.URL());
    home.Set("NO_COLOR", "1");
    repo.Write("README.md", "hello\n");
    repo.Commit("first");
  }

  test::VornResult Vorn(const std::vector<std::string>& args, std::string cwd = {}) {
    RunVornOptions o;
    o.cwd = cwd.empty() ? repo.Dir() : cwd;
    return RunVorn(args, o);
  }

  std::string db() const { return home.VornHome() + "/vorn.db"; }

  // The initialised roots, read back with the sqlite3 program.
  std::vector<std::string> initializedRepos() const {
    if (!fs::exists(db())) return {};
    auto r = platform::Run({"sqlite3", db(), "SELECT root_path FROM initialized_repos ORDER BY root_path"});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
    if (!r) return {};
    return base::SplitLines(r->out);
  }

  size_t installEvents() const {
    size_t n = 0;
    for (const auto& req : server.Requests())
      if (req.path == "/capture/" && req.body.find("\"event\":\"cli.install\"") != std::string::npos) n++;
    return n;
  }

  size_t sentinels() const {
    std::error_code ec;
    const std::string dir = home.VornHome() + "/telemetry";
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  bool hookInstalled(const std::string& name) const {
    return readAll(repo.Path(".git/hooks/" + name)).find("# vorn lifecycle hooks") != std::string::npos;
  }

  test::TempHome home;
  test::FakeServer server;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(PreRunE2E, CommandMatrix) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool event;  // one "cli.install" and its sentinel
    bool init;   // the repository is recorded and its hooks installed
    bool line;   // "Initializing vorn for this repository..." on stderr
  } cases[] = {
      {"-h runs no hook", {"-h"}, false, false, false},
      {"--help on a command runs no hook", {"set", "key", "--help"}, false, false, false},
      {"a bare group only prints help", {"set"}, false, false, false},
      {"version writes nothing", {"version"}, false, false, false},
      {"review writes nothing", {"review"}, false, false, false},
      {"internal commands skip every step", {"__hooks", "post-commit", "--repo", "."}, false, false, false},
      {"set key", {"set", "key", "--provider", "openai", "--key", "k"}, true, false, false},
      {"auth status", {"auth", "status"}, true, false, false},
      {"help", {"help"}, true, true, true},
      {"the bare root screen", {}, true, true, true},
      {"doctor", {"doctor"}, true, true, true},
      {"doctor --json prepares silently", {"doctor", "--json"}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh home and repository.
    test::TempHome caseHome;
    caseHome.Set("VORN_POSTHOG_KEY", "phc_test");
    caseHome.Set("VORN_POSTHOG_HOST", server.URL());
    caseHome.Set("NO_COLOR", "1");
    test::GitRepo caseRepo(caseHome.Root() + "/repo");
    caseRepo.Write("a.txt", "a\n");
    caseRepo.Commit("first");
    const size_t eventsBefore = installEvents();

    RunVornOptions o;
    o.cwd = caseRepo.Dir();
    auto r = RunVorn(c.args, o);
    ASSERT_FALSE(r.timed_out);

    EXPECT_EQ(installEvents() - eventsBefore, c.event ? 1u : 0u);
    const std::string telemetryDir = caseHome.VornHome() + "/telemetry";
    EXPECT_EQ(fs::exists(telemetryDir), c.event);

    const std::string dbPath = caseHome.VornHome() + "/vorn.db";
    std::vector<std::string> roots;
    if (fs::exists(dbPath)) {
      auto q = platform::Run({"sqlite3", dbPath, "SELECT root_path FROM initialized_repos"});
      ASSERT_TRUE(q && q->ok());
      roots = base::SplitLines(q->out);
    }
    EXPECT_EQ(roots, c.init ? std::vector<std::string>{caseRepo.Dir()} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(caseRepo.Path(".git/hooks/post-commit")), c.init);
    EXPECT_EQ(occurrences(r.err, kInitLine), c.line ? 1u : 0u) << r.err;
    if (!c.event && !c.init && c.args.empty() == false && c.args[0] != "__hooks") {
      EXPECT_FALSE(fs::exists(dbPath)) << "no database for a command that writes nothing";
    }
  }
}

TEST_F(PreRunE2E, FirstRunInitialisesOnceAndSecondIsSilent) {
  auto first = Vorn({"help"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, kInitLine);
  EXPECT_EQ(initializedRepos(), std::vector<std::string>{repo.Dir()});
  for (const char* h : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"})
    EXPECT_TRUE(hookInstalled(h)) << h;
  EXPECT_NE(readAll(repo.Path(".git/info/exclude")).find(".vorn/\n"), std::string::npos);
  EXPECT_EQ(installEvents(), 1u);
  EXPECT_EQ(sentinels(), 1u);

  auto second = Vorn({"help"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(initializedRepos(), std::vector<std::string>{repo.Dir()});
  EXPECT_EQ(installEvents(), 1u) << "the install event is sent once";

  // From a subdirectory the same repository is found, still silently.
  fs::create_directories(repo.Path("sub/dir"));
  auto nested = Vorn({"help"}, repo.Path("sub/dir"));
  EXPECT_EQ(nested.err, "");
  EXPECT_EQ(initializedRepos(), std::vector<std::string>{repo.Dir()});
}

// Hooks gone from a repository set up before: commits went through unrecorded meanwhile (with
// their ids: prepare-commit-msg stayed), so the set-up that writes them again says so, once.
TEST_F(PreRunE2E, InitialisedRepositoryGetsItsHooksBackAndSaysSoOnce) {
  ASSERT_EQ(Vorn({"help"}).status, 0);
  fs::remove(repo.Path(".git/hooks/post-commit"));
  fs::remove(repo.Path(".git/hooks/pre-push"));
  auto r = Vorn({"help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: vorn's hooks were gone from " + repo.Path(".git/hooks") +
                       " (post-commit, pre-push), so commits made since were not recorded, pushes since "
                       "were not captured; vorn set them up again (`vorn doctor` names those commits)\n");
  EXPECT_TRUE(hookInstalled("post-commit"));
  EXPECT_TRUE(hookInstalled("pre-push"));
  auto again = Vorn({"help"});
  EXPECT_EQ(again.err, "");
}

TEST_F(PreRunE2E, ForeignHookIsAWarningAndTheCommandStillRuns) {
  const std::string path = repo.Path(".git/hooks/post-commit");
  const std::string foreign = "#!/bin/sh\necho team hook\n";
  std::ofstream(path) << foreign;
  ::chmod(path.c_str(), 0755);
  auto r = Vorn({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with(kInitLine + "warning: post-commit left as it is: " + path +
                                " is not vorn's, so commits are not recorded; `vorn init` shows the line"))
      << r.err;
  EXPECT_NE(r.out.find("Usage:"), std::string::npos) << "the command ran";
  EXPECT_EQ(readAll(path), foreign);
  EXPECT_EQ(initializedRepos(), std::vector<std::string>{repo.Dir()});
}

TEST_F(PreRunE2E, OutsideARepositoryNothingIsPreparedOrCleaned) {
  const std::string profile = home.Home() + "/.zshrc";
  const std::string block =
      "export A=1\n# >>> vorn ambient capture >>>\nexport X=y\n# <<< vorn ambient capture <<<\n";
  std::ofstream(profile) << block;
  const std::string outside = home.Root() + "/plain";
  fs::create_directories(outside);
  auto r = Vorn({"help"}, outside);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(db())) << "no database outside a repository";
  EXPECT_EQ(readAll(profile), block) << "the retired-capture cleanup runs only inside a repository";

  // Inside the repository the cleanup runs and prints nothing of its own.
  auto inside = Vorn({"help"});
  ASSERT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.err, kInitLine);
  EXPECT_EQ(readAll(profile), "export A=1\n");
}

// A repository that opted out is told from git's files, without a git process: every command
// run there, and every push behind the machine-wide hooks, passes this way. At the top of its work
// tree even its location is read from the files.
TEST_F(PreRunE2E, AnOptedOutRepositoryIsToldWithoutGit) {
  repo.Git("config", "vorn.enabled", "false");
  test::FakeBin bin;
  const std::string realGit = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
  bin.Add("git", "exec " + realGit + " \"$@\"");
  auto r = Vorn({"help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(initializedRepos(), std::vector<std::string>{});
  EXPECT_FALSE(hookInstalled("post-commit"));
  EXPECT_EQ(bin.Calls("git").size(), 0u) << bin.Log("git");
}

TEST_F(PreRunE2E, KeyExportReachesTheChildrenOfOrdinaryCommandsButNotGit) {
  // A git and a launchctl on the path that record the provider variables they were started
  // with; the retired-capture cleanup runs launchctl while its old launch agent is there.
  test::FakeBin bin;
  const std::string realGit = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
  const std::string probe =
      "echo \"A=${ANTHROPIC_API_KEY-unset} O=${OPENAI_API_KEY-unset}\" >> \"" + home.Root();
  bin.Add("git", probe + "/git.env\"\nexec " + realGit + " \"$@\"");
  bin.Add("launchctl", probe + "/launchctl.env\"");
  const std::string agent = home.Home() + "/Library/LaunchAgents/dev.vorn.capture.plist";
  ASSERT_EQ(Vorn({"set", "key", "--provider", "anthropic", "--key", "sk-stored"}).status, 0);
  const std::string below = repo.Dir() + "/src";
  fs::create_directories(below);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string git, other;  // the line each child logs
  } cases[] = {
      // The stored key is vorn's: git children never see it, nor the user's other key.
      {"stored key, user's OpenAI key",
       {{"OPENAI_API_KEY", "sk-user-openai"}},
       "A=unset O=unset",
       "A=sk-stored O=unset"},
      // A worker started by a vorn process that exported the key passes it on the same way.
      {"inherited from vorn",
       {{"ANTHROPIC_API_KEY", "sk-stored"}, {"VORN_EXPORTED_KEY_VAR", "ANTHROPIC_API_KEY"}},
       "A=unset O=unset",
       "A=sk-stored O=unset"},
      // The variable was in the user's own environment: it stays theirs.
      {"user's own Anthropic variable",
       {{"ANTHROPIC_API_KEY", "sk-user"}},
       "A=sk-stored O=unset",
       "A=sk-stored O=unset"},
  };
  for (const auto& c : cases) {
    fs::remove(home.Root() + "/git.env");
    fs::remove(home.Root() + "/launchctl.env");
    fs::create_directories(fs::path(agent).parent_path());
    std::ofstream(agent) << "<plist/>\n";
    RunVornOptions o;
    o.cwd = below;  // below the top, where git locates the repository
    o.env = c.env;
    auto r = RunVorn({"help"}, o);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    std::string git = readAll(home.Root() + "/git.env"), other = readAll(home.Root() + "/launchctl.env");
    ASSERT_FALSE(git.empty()) << c.name << ": help started git through the path";
    ASSERT_FALSE(other.empty()) << c.name << ": the cleanup ran no launchctl";
    for (const auto& line : base::SplitLines(git)) EXPECT_EQ(line, c.git) << c.name;
    for (const auto& line : base::SplitLines(other)) EXPECT_EQ(line, c.other) << c.name;
  }

  // Without a stored key the user's environment key is theirs alone.
  fs::remove(home.VornHome() + "/inference.json");
  fs::remove(home.Root() + "/git.env");
  RunVornOptions o;
  o.cwd = below;
  o.env = {{"ANTHROPIC_API_KEY", "sk-user"}};
  ASSERT_EQ(RunVorn({"help"}, o).status, 0);
  ASSERT_FALSE(readAll(home.Root() + "/git.env").empty());
  for (const auto& line : base::SplitLines(readAll(home.Root() + "/git.env")))
    EXPECT_EQ(line, "A=sk-user O=unset");

  fs::remove(home.Root() + "/git.env");
  // Settings given on git's command line are git's to read, so the hook asks git.
  o.env = {{"OPENAI_API_KEY", "sk-user-openai"},
           {"GIT_CONFIG_COUNT", "1"},
           {"GIT_CONFIG_KEY_0", "user.note"},
           {"GIT_CONFIG_VALUE_0", "x"}};
  auto internal = RunVorn({"__hooks", "post-commit", "--repo", repo.Dir()}, o);
  std::string seen = readAll(home.Root() + "/git.env");
  ASSERT_FALSE(seen.empty()) << internal.err;
  for (const auto& line : base::SplitLines(seen)) EXPECT_EQ(line, "A=unset O=sk-user-openai");
}

}  // namespace
}  // namespace vorn
