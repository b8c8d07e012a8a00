// The machine-wide installer, its state report and how its scripts chain to a repository's hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;
using test::WriteScript;

std::string GlobalConfig(const std::string& key) {
  auto r = platform::Run({"git", "config", "--global", "--get", key});
  return r && r->ok() ? r->out.substr(0, r->out.find('\n')) : std::string();
}

class GlobalTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::string dir() const { return home.VornHome() + "/hooks"; }
  std::string log() const { return home.Root() + "/calls.log"; }
  // What the repository's own hooks wrote to path since the last call.
  static std::string taken(const std::string& path) {
    std::string text = ReadAll(path);
    fs::remove(path);
    return text;
  }
  // A machine-wide script of an older text from the golden files, with /opt/vorn as its
  // executable and dir() as its directory.
  void writeOlder(const std::string& set, const std::string& name) {
    std::string text =
        ReadAll(std::string(VORN_TEST_SOURCE_DIR) + "/tests/hooks/golden/older/" + set + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    text = base::ReplaceAll(text, "'/opt/vorn tools/bin/vorn'", shellQuote("/opt/vorn"));
    WriteScript(dir() + "/" + name, base::ReplaceAll(text, "'/home/dev/.vorn/hooks'", shellQuote(dir())));
  }
  // A repository's installation behind the machine-wide directory (every command's quiet
  // reinstall) leaves the current texts, each with the executable of the older ones.
  void expectCurrentAfterAnInstallation() {
    test::GitRepo repo(home.Root() + "/repo");
    ASSERT_TRUE(Install({repo.Dir(), "/somewhere/else/vorn"}));
    for (const auto& spec : globalHookSpecs())
      EXPECT_EQ(ReadAll(dir() + "/" + spec.name), globalHookScript(spec, "/opt/vorn", dir())) << spec.name;
  }
  // A stand-in for the executable that logs each call.
  std::string fakeVorn(const std::string& tail = "") {
    const std::string path = home.Root() + "/bin/vorn";
    WriteScript(path, "#!/bin/sh\nprintf 'vorn %s\\n' \"$*\" >> '" + log() + "'\n" + tail);
    return path;
  }
};

TEST_F(GlobalTest, FreshInstallWritesAllAndSetsTheSettingThenIsIdempotent) {
  auto r = InstallGlobal({}, {"", "/opt/vorn"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->HooksDir, dir());
  EXPECT_EQ(r->Scripts, GlobalHookNames());
  EXPECT_EQ(r->Written, GlobalHookNames());
  EXPECT_TRUE(r->ConfigUpdated);
  EXPECT_EQ(r->PreviousPath, "");
  EXPECT_EQ(GlobalConfig("core.hooksPath"), dir());
  for (const auto& spec : globalHookSpecs()) {
    EXPECT_EQ(ReadAll(dir() + "/" + spec.name), globalHookScript(spec, "/opt/vorn", dir())) << spec.name;
  }
  auto state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Enabled);
  EXPECT_TRUE(state->Installed);
  EXPECT_FALSE(state->NeedsRepair());

  const std::string configBefore = ReadAll(home.GitConfig());
  auto again = InstallGlobal({}, {"", "/opt/vorn"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Scripts.size(), GlobalHookNames().size());
  EXPECT_TRUE(again->Written.empty());
  EXPECT_FALSE(again->ConfigUpdated);
  EXPECT_EQ(again->PreviousPath, dir());
  EXPECT_EQ(ReadAll(home.GitConfig()), configBefore);
}

TEST_F(GlobalTest, SettingThatReachesTheDirectoryIndirectlyIsLeftAlone) {
  fs::create_directories(dir());
  fs::create_directory_symlink(dir(), home.Root() + "/hooks-link");
  // Written as a path git expands ("~/"), and as a link: both are the same directory.
  for (const std::string& configured : {std::string("~/.vorn/hooks"), home.Root() + "/hooks-link"}) {
    SCOPED_TRACE(configured);
    ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", configured}));
    const std::string before = ReadAll(home.GitConfig());
    auto r = InstallGlobal({}, {"", "/opt/vorn"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->ConfigUpdated);
    EXPECT_EQ(ReadAll(home.GitConfig()), before);
    auto state = GlobalStatus({});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Enabled);
    EXPECT_EQ(state->Conflict, "");
  }
}

TEST_F(GlobalTest, ForeignGlobalDirectoryIsRefusedButAnOldOneOfOursIsTakenOver) {
  const std::string husky = home.Root() + "/husky";
  WriteScript(husky + "/pre-commit", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", husky}));
  auto r = InstallGlobal({}, {"", "/opt/vorn"});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "git config --global core.hooksPath is already set to " + husky +
          ", which is not managed by VORN; VORN chains to each repository's own hooks but will not take "
          "over another global hooks directory. Move those hooks into " +
          dir() +
          " (they will be chained from there) or unset the config with `git config --global --unset "
          "core.hooksPath`, then re-run `vorn init --global`");
  EXPECT_EQ(GlobalConfig("core.hooksPath"), husky);
  EXPECT_FALSE(fs::exists(dir() + "/post-commit"));

  // A directory holding one machine-wide script of ours (an earlier home) is ours.
  const std::string old = home.Root() + "/old-home/hooks";
  WriteScript(old + "/post-merge", globalHookScript(globalHookSpecs()[12], "/opt/vorn", old));
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", old}));
  auto taken = InstallGlobal({}, {"", "/opt/vorn"});
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->ConfigUpdated);
  EXPECT_EQ(taken->PreviousPath, old);
  EXPECT_EQ(GlobalConfig("core.hooksPath"), dir());
}

TEST_F(GlobalTest, ForeignScriptInTheDirectoryIsNeverReplaced) {
  WriteScript(dir() + "/pre-commit", "#!/bin/sh\necho lint\n");
  auto r = InstallGlobal({}, {"", "/opt/vorn"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing to overwrite non-VORN script at " + dir() +
                                   "/pre-commit; move it aside before retrying `vorn init --global`");
  EXPECT_EQ(ReadAll(dir() + "/pre-commit"), "#!/bin/sh\necho lint\n");
  EXPECT_EQ(GlobalConfig("core.hooksPath"), "");
  // Our own per-repository script there counts as ours and is rewritten.
  fs::remove(dir() + "/pre-commit");
  WriteScript(dir() + "/post-commit", "#!/bin/sh\n# vorn lifecycle hooks\n");
  ASSERT_TRUE(InstallGlobal({}, {"", "/opt/vorn"}));
}

TEST_F(GlobalTest, StatusAndRepairTable) {
  const std::string elsewhere = home.Root() + "/elsewhere";
  fs::create_directories(elsewhere);
  auto status = [] {
    auto s = GlobalStatus({});
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(GlobalState{});
  };
  // Nothing at all.
  GlobalState s = status();
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.MissingScripts.size(), GlobalHookNames().size());
  EXPECT_FALSE(s.NeedsRepair());
  // Pointing elsewhere without any script of ours: no conflict.
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", elsewhere}));
  s = status();
  EXPECT_EQ(s.ConfiguredPath, elsewhere);
  EXPECT_EQ(s.Conflict, "");
  // One script of ours present: the setting is a conflict.
  WriteScript(dir() + "/update", globalHookScript(globalHookSpecs()[16], "/opt/vorn", dir()));
  s = status();
  EXPECT_EQ(s.Conflict, elsewhere);
  EXPECT_EQ(s.MissingScripts.size(), GlobalHookNames().size() - 1);
  EXPECT_EQ(s.MissingScripts.front(), "prepare-commit-msg");
  // Installed, then one script lost: enabled and in need of repair.
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "--unset", "core.hooksPath"}));
  ASSERT_TRUE(InstallGlobal({}, {"", "/opt/vorn"}));
  fs::remove(dir() + "/post-rewrite");
  s = status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.MissingScripts, std::vector<std::string>{"post-rewrite"});
  EXPECT_TRUE(s.NeedsRepair());
  // All scripts, but the setting removed: repair too.
  ASSERT_TRUE(InstallGlobal({}, {"", "/opt/vorn"}));
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "--unset", "core.hooksPath"}));
  s = status();
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.NeedsRepair());
}

// Scripts of an older text (they started git for every lookup) are ours but need repair; a
// repository's installation behind the machine-wide directory (every command's quiet
// reinstall) brings them up to date, each keeping the executable it calls.
TEST_F(GlobalTest, OlderScriptsNeedRepairAndTheNextInstallationReplacesThem) {
  ASSERT_TRUE(InstallGlobal({}, {"", "/opt/vorn"}));
  const std::vector<std::string> older = {"post-commit", "pre-push", "reference-transaction"};
  for (const auto& name : older) writeOlder("global", name);
  WriteScript(dir() + "/pre-commit", "#!/bin/sh\necho lint\n");  // not ours
  auto state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->OutdatedScripts, older);
  EXPECT_EQ(state->MissingScripts, std::vector<std::string>{"pre-commit"});
  EXPECT_TRUE(state->NeedsRepair());

  fs::remove(dir() + "/post-update");
  test::GitRepo repo(home.Root() + "/repo");
  ASSERT_TRUE(Install({repo.Dir(), "/somewhere/else/vorn"}));
  for (const auto& spec : globalHookSpecs()) {
    if (spec.name == "pre-commit" || spec.name == "post-update") continue;
    EXPECT_EQ(ReadAll(dir() + "/" + spec.name), globalHookScript(spec, "/opt/vorn", dir())) << spec.name;
  }
  EXPECT_EQ(ReadAll(dir() + "/pre-commit"), "#!/bin/sh\necho lint\n");
  EXPECT_FALSE(fs::exists(dir() + "/post-update"));
  EXPECT_FALSE(fs::exists(repo.Path(".git/hooks/post-commit")));
  state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->OutdatedScripts.empty());
}

TEST_F(GlobalTest, ChainsToTheRepositoryOwnHooksButNeverBackIntoItself) {
  const std::string vorn = fakeVorn();
  ASSERT_TRUE(InstallGlobal({}, {"", vorn}));
  test::GitRepo repo(home.Root() + "/repo");
  const std::string own = home.Root() + "/own.log";
  WriteScript(repo.Path(".git/hooks/post-commit"), "#!/bin/sh\necho own-post-commit >> '" + own + "'\n");
  WriteScript(repo.Path(".git/hooks/commit-msg"), "#!/bin/sh\necho own-commit-msg \"$1\" >> '" + own + "'\n");
  // Not executable: never run.
  WriteFile(repo.Path(".git/hooks/pre-commit"), "#!/bin/sh\necho own-pre-commit >> '" + own + "'\n", 0644);
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  EXPECT_EQ(ReadAll(own), "own-commit-msg .git/COMMIT_EDITMSG\nown-post-commit\n");
  const std::string calls = ReadAll(log());
  EXPECT_NE(
      calls.find("vorn __hooks prepare-commit-msg --message-path .git/COMMIT_EDITMSG --source message\n"),
      std::string::npos)
      << calls;
  EXPECT_NE(calls.find("vorn __hooks post-commit\n"), std::string::npos) << calls;

  // Our own per-repository post-commit is not chained: that would repeat the work.
  fs::remove(own);
  fs::remove(log());
  WriteScript(repo.Path(".git/hooks/post-commit"), repoHookScripts(vorn)[1].second);
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  std::string second = ReadAll(log());
  size_t n = 0;
  for (size_t at = second.find("post-commit"); at != std::string::npos;
       at = second.find("post-commit", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << second;

  // A repository whose own hooks path is the machine-wide directory: no endless chain.
  repo.Git("config", "core.hooksPath", dir());
  repo.Write("c.txt", "c\n");
  repo.TryGit({"add", "-A"});
  auto r = repo.TryGit({"commit", "-q", "-m", "third"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The repository's own hook is found wherever git keeps it: the main work tree, a linked
// worktree, a git dir kept elsewhere, and the hooks of a bare repository receiving a push; a
// repository's own core.hooksPath (also from an included file) is honoured.
TEST_F(GlobalTest, FindsTheRepositoryOwnHookInEveryLayout) {
  ASSERT_TRUE(InstallGlobal({}, {"", fakeVorn()}));
  const std::string own = home.Root() + "/own.log";
  auto ownHook = [&](const std::string& path) {
    WriteScript(path, "#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> '" + own +
                          "'\n"
                          "while read -r line; do echo \"  $line\" >> '" +
                          own + "'; done\n");
  };
  auto ran = [&] { return taken(own); };
  test::GitRepo repo(home.Root() + "/repo");
  repo.Commit("first");

  ownHook(repo.Path(".git/hooks/post-checkout"));
  repo.Git("checkout", "-q", "-B", "a");
  EXPECT_NE(ran().find("post-checkout "), std::string::npos) << "main work tree";

  test::GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  ran();
  wt.Git("checkout", "-q", "-B", "b");
  EXPECT_NE(ran().find("post-checkout "), std::string::npos) << "linked worktree";

  test::GitRepo separate(home.Root() + "/separate");
  separate.Commit("first");
  fs::rename(separate.Path(".git"), home.Root() + "/separate.git");
  test::WriteFile(separate.Path(".git"), "gitdir: ../separate.git\n");
  ownHook(home.Root() + "/separate.git/hooks/post-checkout");
  separate.Git("checkout", "-q", "-B", "c");
  EXPECT_NE(ran().find("post-checkout "), std::string::npos) << "git dir elsewhere";

  // A repository whose own core.hooksPath names the machine-wide directory (also from an
  // included file) has nothing of its own chained: .git/hooks is not where git looks.
  WriteScript(repo.Path(".git/hooks/post-checkout"), "#!/bin/sh\necho chained >> '" + own + "'\n");
  repo.Git("config", "core.hooksPath", dir());
  repo.Git("checkout", "-q", "-B", "d");
  EXPECT_EQ(ran(), "") << "core.hooksPath";
  repo.Git("config", "--unset", "core.hooksPath");
  test::WriteFile(home.Root() + "/included.gitconfig", "[core]\n\thooksPath = " + dir() + "\n");
  repo.Git("config", "include.path", home.Root() + "/included.gitconfig");
  repo.Git("checkout", "-q", "-B", "e");
  EXPECT_EQ(ran(), "") << "core.hooksPath in an included file";
  repo.Git("config", "--unset", "include.path");
  repo.Git("checkout", "-q", "-B", "f");
  EXPECT_EQ(ran(), "chained\n");

  const std::string bare = repo.BareRemote();
  ownHook(bare + "/hooks/pre-receive");
  ASSERT_EQ(repo.TryGit({"push", "-q", "origin", "e"}).exit_code, 0);
  std::string received = ran();
  EXPECT_NE(received.find("pre-receive \n  "), std::string::npos) << received;
  EXPECT_NE(received.find(" refs/heads/e"), std::string::npos) << received;
}

// A chained hook gets the path git itself gives it as $0, in every layout: each operation runs
// once through the machine-wide scripts and once by git alone, and the two logs are the same.
TEST_F(GlobalTest, ChainedHooksGetThePathGitGivesThem) {
  ASSERT_TRUE(InstallGlobal({}, {"", fakeVorn()}));
  const std::string own = home.Root() + "/own.log";
  const std::string plain = home.Root() + "/plain.gitconfig";
  WriteFile(plain, "", 0644);
  auto ownHook = [&](const std::string& path) {
    WriteScript(path, "#!/bin/sh\necho \"$0\" >> '" + own + "'\ncat > /dev/null\n");
  };
  auto ran = [&] { return taken(own); };
  test::GitRepo repo(home.Root() + "/repo");
  repo.Commit("first");
  fs::create_directories(repo.Path("sub"));
  test::GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  test::GitRepo separate(home.Root() + "/separate");
  separate.Commit("first");
  fs::rename(separate.Path(".git"), home.Root() + "/separate.git");
  WriteFile(separate.Path(".git"), "gitdir: ../separate.git\n", 0644);
  const std::string bare = repo.BareRemote();
  ownHook(repo.Path(".git/hooks/post-checkout"));
  ownHook(home.Root() + "/separate.git/hooks/post-checkout");
  ownHook(bare + "/hooks/pre-receive");
  ownHook(bare + "/hooks/update");
  ran();

  struct Case {
    const char* what;
    const test::GitRepo& in;
    std::string cwd;
    std::vector<std::string> args;
  };
  int n = 0;
  const std::vector<Case> cases = {
      {"main work tree", repo, repo.Dir(), {"checkout", "-q", "-B", "a"}},
      {"a subfolder", repo, repo.Path("sub"), {"checkout", "-q", "-B", "b"}},
      {"linked worktree", wt, wt.Dir(), {"checkout", "-q", "-B", "c"}},
      {"git dir elsewhere", separate, separate.Dir(), {"checkout", "-q", "-B", "d"}},
      {"bare repository receiving", repo, repo.Dir(), {"push", "-q", "origin", "HEAD:refs/heads/e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string logs[2];
    for (int k = 0; k < 2; ++k) {
      platform::RunOptions opts;
      opts.cwd = c.cwd;
      if (k == 1) opts.env_set = {{"GIT_CONFIG_GLOBAL", plain}};
      std::vector<std::string> args = c.args;
      args.back() += std::to_string(++n);
      auto r = c.in.TryGit(args, opts);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      logs[k] = ran();
    }
    EXPECT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]);
  }
}

// Scripts of the text that ran capture once per pushed ref (before the set chained every hook
// git knows) are brought up to the current set, the hooks added since included.
TEST_F(GlobalTest, AnOlderSetGetsTheCurrentTextsAndTheHooksAddedSince) {
  fs::create_directories(dir());
  size_t older = 0;
  for (const auto& spec : globalHookSpecs()) {
    const std::string path =
        std::string(VORN_TEST_SOURCE_DIR) + "/tests/hooks/golden/older/global-per-ref/" + spec.name;
    EXPECT_EQ(fs::exists(path), !spec.added) << spec.name;
    if (!fs::exists(path)) continue;
    std::string text = base::ReplaceAll(ReadAll(path), "'/opt/vorn tools/bin/vorn'", shellQuote("/opt/vorn"));
    WriteScript(dir() + "/" + spec.name,
                base::ReplaceAll(text, "'/home/dev/.vorn/hooks'", shellQuote(dir())));
    ++older;
  }
  EXPECT_EQ(older, 21u);
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", dir()}));
  auto state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Enabled);
  EXPECT_FALSE(state->Installed);
  EXPECT_TRUE(state->NeedsRepair());

  expectCurrentAfterAnInstallation();
  state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Installed);
  EXPECT_FALSE(state->NeedsRepair());
}

TEST_F(GlobalTest, FailingProgramNeverDecidesTheOutcomeButTheRepositoryHookDoes) {
  const std::string vorn = fakeVorn("exit 5\n");
  ASSERT_TRUE(InstallGlobal({}, {"", vorn}));
  test::GitRepo repo(home.Root() + "/repo");
  repo.Write("a.txt", "a\n");
  repo.TryGit({"add", "-A"});
  auto r = repo.TryGit({"commit", "-q", "-m", "first"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("vorn prepare-commit-msg failed; commit continues without a VORN trailer"),
            std::string::npos);
  EXPECT_EQ(repo.Git("log", "-1", "--format=%s"), "first");

  WriteScript(repo.Path(".git/hooks/pre-commit"), "#!/bin/sh\necho blocked >&2\nexit 1\n");
  repo.Write("b.txt", "b\n");
  repo.TryGit({"add", "-A"});
  auto blocked = repo.TryGit({"commit", "-q", "-m", "second"});
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_NE(blocked.err.find("blocked"), std::string::npos);
}

// The set whose work bodies waited on vorn (found on the search path in a subshell, started for
// every message and every pick) and whose chaining read the settings before it looked for the
// repository's hook: every script is of an older text, and an installation behind the
// machine-wide directory replaces them all, each keeping its executable.
TEST_F(GlobalTest, TheSetThatWaitedOnVornIsReplacedWhole) {
  fs::create_directories(dir());
  for (const auto& spec : globalHookSpecs()) writeOlder("global-waiting", spec.name);
  ASSERT_TRUE(platform::Run({"git", "config", "--global", "core.hooksPath", dir()}));
  auto state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Installed);
  EXPECT_EQ(state->OutdatedScripts, GlobalHookNames());
  EXPECT_TRUE(state->NeedsRepair());

  expectCurrentAfterAnInstallation();
  state = GlobalStatus({});
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->NeedsRepair());
}

// One script of an older text in a set otherwise current (the post-rewrite that started vorn
// for every amend; the commit-msg that read all of its functions before it looked for
// prepare-commit-msg's note; the pre-push whose chained hook captured the push again): that one
// script is outdated, and the next installation replaces it with its executable.
TEST_F(GlobalTest, AnOlderScriptInACurrentSetIsReplaced) {
  const std::pair<std::string, std::string> older[] = {{"global-amend-twice", "post-rewrite"},
                                                       {"global-child", "commit-msg"},
                                                       {"global-captured-twice", "pre-push"}};
  for (const auto& [set, name] : older) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(InstallGlobal({}, {"", "/opt/vorn"}));
    writeOlder(set, name);
    auto state = GlobalStatus({});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Installed);
    EXPECT_EQ(state->OutdatedScripts, std::vector<std::string>{name});
    EXPECT_TRUE(state->NeedsRepair());

    expectCurrentAfterAnInstallation();
    state = GlobalStatus({});
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->NeedsRepair());
  }
}

}  // namespace
}  // namespace vorn::hooks
