// vorn beside the hook managers teams run, the real tools at the versions scripts/install-deps
// pins: husky and lefthook from npm, the pre-commit framework from Debian. In both orders
// (the manager first, vorn first), per repository and with `vorn init --global`, the set-up
// vorn names is followed as printed, and then a commit is recorded, an amend and a rebase are
// followed, a push is captured once, the team's own hooks still run and a failing one still
// blocks, and the doctor says the hooks are in place. A test skips only where its tool is not
// installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"
#include "support/text.h"

namespace vorn {
namespace {

using test::ReadAll;
using test::WriteFile;
using test::WriteScript;

const std::string kToolsBin = VORN_TEST_TOOLS_BIN;

// The tool's executable, or empty where it is not installed.
std::string ToolPath(const std::string& name) {
  if (name == "pre-commit") {
    auto found = platform::LookPath(name);
    return found ? *found : std::string();
  }
  const std::string path = kToolsBin + "/" + name;
  return platform::IsExecutable(path) ? path : std::string();
}

#define REQUIRE_TOOL(name)                                                                    \
  if (ToolPath(name).empty()) {                                                               \
    GTEST_SKIP() << name << " is not installed (scripts/install-deps installs it; husky and " \
                 << "lefthook into " << kToolsBin << ")";                                     \
  }

// The warning init printed for a slot it left ("Hook  <name> left as it is: ...").
std::string LeftLine(const std::string& err, const std::string& name) {
  for (const auto& l : base::SplitLines(err))
    if (l.find(" " + name + " left as it is: ") != std::string::npos) return l;
  return {};
}

// The commands a warning names in backquotes, in order.
std::vector<std::string> QuotedCommands(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex quoted("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

using test::Occurrences;

class HookManagersE2E : public test::TeamRepoFixture {
 protected:
  void SetUp() override {
    TeamRepoFixture::SetUp();
    // lefthook's hooks call lefthook from the search path, as a team's node_modules/.bin does.
    const char* path = std::getenv("PATH");
    home.Set("PATH", kToolsBin + ":" + (path ? path : "/usr/bin:/bin"));
    repo.BareRemote();
  }

  // A tool or git in the repository, its output merged; fails the test where it fails.
  platform::RunResult Run(const std::vector<std::string>& argv,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    opts.merge_stderr = true;
    opts.env_set = std::move(env);
    auto r = platform::Run(argv, opts);
    EXPECT_TRUE(r && r->ok()) << base::Join(argv, " ") << "\n" << (r ? r->out : r.error().message);
    return r ? *r : platform::RunResult{};
  }
  // A commit that goes through hooks and all.
  platform::RunResult CommitFile(const std::string& file, const std::string& message) {
    repo.Write(file, message + "\n");
    repo.Git("add", file);
    auto r = GitMerged({"commit", "-m", message});
    EXPECT_TRUE(r.ok()) << r.out;
    return r;
  }
  // The doctor's capture record.
  base::json::Json Doctor(int* status = nullptr) {
    auto r = Vorn({"doctor", "--json"});
    if (status) *status = r.status;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    return j ? (*j)["doctor"]["capture"] : base::json::Json();
  }
  // The doctor finds every slot doing vorn's part (whatever it says of commits made before).
  void ExpectDoctorSeesHooksIgnoringCommits() {
    auto capture = Doctor();
    EXPECT_EQ(capture["hookInstalled"], true) << capture.dump(2);
    for (const auto& issue : capture["issues"]) EXPECT_NE(issue["code"], "hook_missing") << issue.dump();
  }
  void ExpectDoctorSeesHooks() {
    int status = -1;
    auto capture = Doctor(&status);
    EXPECT_EQ(capture["hookInstalled"], true) << capture.dump(2);
    for (const auto& issue : capture["issues"]) EXPECT_NE(issue["code"], "hook_missing") << issue.dump();
    EXPECT_EQ(status, 0) << capture.dump(2);
  }

  // What a team's repository with vorn does from here on, and every hook that ran for it:
  // commits recorded, an amend and a rebase followed, a push captured once with the team's own
  // pre-push hook still run, the team's pre-commit hook still blocking, the doctor content.
  void ExpectVornAndTheTeamsHooksWork(const std::string& teamPrePush) {
    auto commit = CommitFile("a.txt", "first");
    EXPECT_NE(commit.out.find("team pre-commit ran"), std::string::npos) << commit.out;
    const std::string first = repo.Head();
    const std::string id = IDOf(first);
    ASSERT_FALSE(id.empty()) << repo.Git("log", "-1", "--format=%B");
    EXPECT_TRUE(Recorded(first));

    // Something of the commit changes, so the amend makes a new one even within the same second.
    repo.Write("a.txt", "first, amended\n");
    repo.Git("add", "a.txt");
    auto amend = GitMerged({"commit", "--amend", "--no-edit"});
    ASSERT_TRUE(amend.ok()) << amend.out;
    const std::string amended = repo.Head();
    ASSERT_NE(amended, first);
    EXPECT_EQ(IDOf(amended), id);
    EXPECT_TRUE(Recorded(amended));
    EXPECT_FALSE(Recorded(first));

    // A branch of two commits rebased onto a main that moved on.
    repo.CheckoutNew("topic");
    CommitFile("b.txt", "second");
    CommitFile("c.txt", "third");
    repo.Checkout("main");
    CommitFile("m.txt", "main moves on");
    repo.Checkout("topic");
    auto rebase = GitMerged({"rebase", "main"});
    ASSERT_TRUE(rebase.ok()) << rebase.out;
    for (const std::string rev : {"topic", "topic~1"})
      EXPECT_TRUE(Recorded(repo.Git("rev-parse", rev))) << rev;
    ExpectChangesMatchCommits();

    auto push = GitMerged({"push", "origin", "topic"});
    ASSERT_TRUE(push.ok()) << push.out;
    EXPECT_EQ(Occurrences(push.out, "capture staged extract="), 1u) << push.out;
    EXPECT_NE(push.out.find(teamPrePush), std::string::npos) << push.out;
    EXPECT_EQ(push.out.find("not captured"), std::string::npos) << push.out;
    EXPECT_EQ(Count("select count(distinct ref_range) from capture_extracts"), 1);

    // The team's failing hook still stops a commit.
    repo.Write("BLOCK", "");
    repo.Write("d.txt", "d\n");
    repo.Git("add", "d.txt");
    const std::string before = repo.Head();
    auto blocked = GitMerged({"commit", "-m", "blocked"});
    EXPECT_FALSE(blocked.ok()) << blocked.out;
    EXPECT_NE(blocked.out.find("team pre-commit ran"), std::string::npos) << blocked.out;
    EXPECT_EQ(repo.Head(), before);
    std::filesystem::remove(repo.Path("BLOCK"));

    ExpectDoctorSeesHooks();
  }

  // ---- the managers, set up as their own documents say ----

  // husky 9: `husky init` in a package, the team's hooks in .husky/.
  void InstallHusky() {
    WriteFile(repo.Path("package.json"), "{\"name\": \"team\", \"private\": true}\n");
    Run({ToolPath("husky"), "init"});
    WriteFile(repo.Path(".husky/pre-commit"), "echo team pre-commit ran\ntest ! -f BLOCK\n");
    WriteFile(repo.Path(".husky/pre-push"), "while read a b c d; do echo \"team pre-push saw $a\"; done\n");
  }
  // Each line as init printed it in .husky/<name>: first where the hook reads git's input.
  void AddHuskyLines(const std::string& err) {
    auto lines = test::PrintedHookLines(err);
    ASSERT_EQ(lines.size(), 6u) << err;
    for (const auto& [name, line] : lines) {
      const std::string path = repo.Path(".husky/" + name);
      const std::string own = ReadAll(path);
      WriteFile(path, name == "pre-push" || name == "post-rewrite" ? line + "\n" + own : own + line + "\n");
    }
  }

  const std::string kLefthookTeam =
      "pre-commit:\n"
      "  commands:\n"
      "    team:\n"
      "      run: echo team pre-commit ran; test ! -f BLOCK\n"
      "pre-push:\n"
      "  commands:\n"
      "    team:\n"
      "      run: echo team pre-push ran\n";
  // The entry init printed, as a block, joined to the team's pre-push commands in lefthook.yml
  // (the team's file names pre-push last): its vorn command and the lines below it.
  std::string LefthookWithVornEntry(const std::string& err) {
    const std::string block = test::PrintedHookBlock(err, "pre-push");
    EXPECT_TRUE(block.starts_with("pre-push:\n  commands:\n    vorn:\n      use_stdin: true\n      run: "))
        << err;
    EXPECT_NE(block.find("{1}"), std::string::npos) << err;
    const size_t command = block.find("    vorn:\n");
    return kLefthookTeam + (command == std::string::npos ? block : block.substr(command));
  }

  // The README's entry for vorn, as a team commits it.
  const std::string kLefthookVornEntry =
      "    vorn:\n"
      "      use_stdin: true\n"
      "      run: if command -v vorn >/dev/null 2>&1; then vorn capture push --remote \"{1}\" --stdin >&2 || "
      "true; "
      "fi\n";

  // The framework's configuration, committed as the framework wants it.
  void WritePreCommitConfig() {
    WriteFile(repo.Path(".pre-commit-config.yaml"),
              "repos:\n"
              "  - repo: local\n"
              "    hooks:\n"
              "      - id: team-check\n"
              "        name: team check\n"
              "        language: system\n"
              "        entry: sh -c 'echo team pre-commit ran; test ! -f BLOCK'\n"
              "        always_run: true\n"
              "        pass_filenames: false\n"
              "        verbose: true\n"
              "      - id: team-push\n"
              "        name: team push\n"
              "        language: system\n"
              "        entry: sh -c 'echo team pre-push ran'\n"
              "        stages: [push]\n"
              "        always_run: true\n"
              "        pass_filenames: false\n"
              "        verbose: true\n");
    repo.Git("add", ".pre-commit-config.yaml");
    repo.Git("commit", "-q", "--no-verify", "-m", "team hooks");
  }
  // A manager's install that sees the global core.hooksPath refuses, saying so.
  void ExpectRefusedForTheGlobalHooksPath(const std::vector<std::string>& argv) {
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    opts.merge_stderr = true;
    auto refused = platform::Run(argv, opts);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok()) << refused->out;
    EXPECT_NE(refused->out.find("core.hooksPath"), std::string::npos) << refused->out;
  }
  // What a global core.hooksPath keeps the managers from: their install, with it out of sight.
  const std::vector<std::pair<std::string, std::string>> kWithoutGlobalConfig = {
      {"GIT_CONFIG_GLOBAL", "/dev/null"}};
};

// ---- husky ----

TEST_F(HookManagersE2E, HuskyFirstThenVorn) {
  REQUIRE_TOOL("husky");
  InstallHusky();
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string name :
       {"prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite", "pre-push", "applypatch-msg"})
    EXPECT_NE(LeftLine(r.err, name).find("is husky's and runs " + repo.Path(".husky/" + name)),
              std::string::npos)
        << name << "\n"
        << r.err;
  AddHuskyLines(r.err);
  auto again = Init();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  ExpectVornAndTheTeamsHooksWork("team pre-push saw refs/heads/topic");

  // A teammate's clone without vorn: the committed lines do nothing and the hooks go on.
  repo.Write("e.txt", "e\n");
  repo.Git("add", "e.txt");
  auto bare = GitMerged({"commit", "-m", "no vorn here"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(bare.ok()) << bare.out;
  EXPECT_NE(bare.out.find("team pre-commit ran"), std::string::npos) << bare.out;
  EXPECT_TRUE(IDOf("HEAD").empty());
}

// husky removed as its documents say (`npm uninstall husky`, then `git config --unset
// core.hooksPath`): git runs .git/hooks again, where nothing of vorn's stands, so the next commit
// gets no trailer. The next vorn command sets the hooks up again and says so once; the doctor
// names the commit and the command that gives it its trailer, and after that command it is
// content.
TEST_F(HookManagersE2E, HuskyRemovedThenACommitAndTheDoctor) {
  REQUIRE_TOOL("husky");
  InstallHusky();
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  AddHuskyLines(r.err);
  CommitFile("a.txt", "with husky");
  ASSERT_FALSE(IDOf("HEAD").empty());

  // What `npm uninstall husky` leaves in this package (no node_modules here), then git's setting.
  WriteFile(repo.Path("package.json"), "{\"name\": \"team\", \"private\": true}\n");
  repo.Git("config", "--unset", "core.hooksPath");
  auto bare = CommitFile("b.txt", "after husky");
  EXPECT_TRUE(IDOf("HEAD").empty());
  EXPECT_EQ(bare.out.find("vorn"), std::string::npos) << bare.out;
  const std::string untrailed = repo.Git("rev-parse", "--short=7", "HEAD");

  int status = -1;
  auto first = Vorn({"doctor"});
  EXPECT_NE(first.err.find("warning: vorn's hooks were gone from " + repo.Path(".git/hooks")),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.out.find("Commits without id"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(untrailed.substr(0, 7) + " after husky"), std::string::npos) << first.out;
  EXPECT_NE(first.status, 0) << first.out;
  auto capture = Doctor(&status);
  EXPECT_EQ(capture["commitsWithoutTrailer"].size(), 1u) << capture.dump(2);
  EXPECT_NE(capture["issues"].dump().find("commits_without_trailer"), std::string::npos) << capture.dump(2);

  // Said once: the hooks are there now.
  auto second = Vorn({"doctor"});
  EXPECT_EQ(second.err.find("were gone"), std::string::npos) << second.err;
  // The mend it names, as printed.
  std::string mend;
  for (const auto& quoted : QuotedCommands(second.out))
    if (quoted.starts_with("git commit") || quoted.starts_with("git rebase")) mend = quoted;
  ASSERT_EQ(mend, "git commit --amend --no-edit") << second.out;
  auto mended = GitMerged({"commit", "--amend", "--no-edit"});
  ASSERT_TRUE(mended.ok()) << mended.out;
  EXPECT_FALSE(IDOf("HEAD").empty());
  EXPECT_TRUE(Recorded(repo.Head()));
  ExpectDoctorSeesHooks();
  CommitFile("c.txt", "after the doctor");
  EXPECT_TRUE(Recorded(repo.Head()));
}

// husky uninstalled and its folder gone with it, or its shims left with no script behind them:
// core.hooksPath still names .husky/_, so git runs no hook at all, and a commit and a push made
// then run no vorn. The next vorn command unsets the setting, as husky's removal does, sets the
// hooks up again in .git/hooks and says so once; the commits after it are recorded.
TEST_F(HookManagersE2E, HuskyRemovedWithItsFolderThenACommitAndAPushBeforeAnyVornCommand) {
  REQUIRE_TOOL("husky");
  struct Case {
    const char* what;
    bool keepShims;
  } cases[] = {{"the folder gone", false}, {"the shims left, nothing behind them", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(repo.Path(".husky"));
    std::filesystem::remove_all(repo.Path(".git/hooks"));
    InstallHusky();
    auto r = Init();
    ASSERT_EQ(r.status, 0) << r.err;
    AddHuskyLines(r.err);
    CommitFile("a.txt", std::string("with husky, ") + c.what);
    ASSERT_FALSE(IDOf("HEAD").empty());

    // `npm uninstall husky` (no node_modules here), then the team's folder goes.
    WriteFile(repo.Path("package.json"), "{\"name\": \"team\", \"private\": true}\n");
    for (const auto& entry : std::filesystem::directory_iterator(repo.Path(".husky")))
      if (!c.keepShims || entry.path().filename() != "_") std::filesystem::remove_all(entry.path());
    auto bare = CommitFile("b.txt", std::string("after husky, ") + c.what);
    EXPECT_TRUE(IDOf("HEAD").empty());
    EXPECT_EQ(bare.out.find("vorn"), std::string::npos) << bare.out;
    auto push = GitMerged({"push", "origin", "main"});
    ASSERT_TRUE(push.ok()) << push.out;
    EXPECT_EQ(push.out.find("capture"), std::string::npos) << push.out;

    auto first = Vorn({"help"});
    EXPECT_NE(
        first.err.find("warning: husky was removed but core.hooksPath still named " + repo.Path(".husky/_") +
                       ", from which git runs no hook, so commits made since got "
                       "no revision id and were not recorded"),
        std::string::npos)
        << first.err;
    EXPECT_NE(
        first.err.find("vorn unset core.hooksPath, as husky's removal does, and set its hooks up again in " +
                       repo.Path(".git/hooks")),
        std::string::npos)
        << first.err;
    EXPECT_FALSE(repo.TryGit({"config", "--get", "core.hooksPath"}).ok());
    auto second = Vorn({"help"});
    EXPECT_EQ(second.err.find("warning"), std::string::npos) << second.err;
    CommitFile("c.txt", std::string("after vorn, ") + c.what);
    EXPECT_TRUE(Recorded(repo.Head()));
    ExpectDoctorSeesHooksIgnoringCommits();
    repo.Git("config", "core.hooksPath", ".husky/_");  // husky again, for the next case
  }
}

TEST_F(HookManagersE2E, VornFirstThenHusky) {
  REQUIRE_TOOL("husky");
  ASSERT_EQ(Init().status, 0);
  InstallHusky();
  // Every command sets the repository up again and says what husky's folder leaves out.
  auto status = Vorn({"doctor"});
  EXPECT_NE(status.out.find("pre-push left as it is: " + repo.Path(".husky/_/pre-push") + " is husky's"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.status, 0);
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  AddHuskyLines(r.err);
  ExpectVornAndTheTeamsHooksWork("team pre-push saw refs/heads/topic");
}

// A repository's own core.hooksPath (husky's) keeps git from the machine-wide scripts: there
// the lines do vorn's part, as in any repository.
TEST_F(HookManagersE2E, HuskyBesideMachineWideHooks) {
  REQUIRE_TOOL("husky");
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  InstallHusky();
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  AddHuskyLines(r.err);
  ExpectVornAndTheTeamsHooksWork("team pre-push saw refs/heads/topic");
}

// ---- lefthook ----

TEST_F(HookManagersE2E, LefthookFirstThenVorn) {
  REQUIRE_TOOL("lefthook");
  WriteFile(repo.Path("lefthook.yml"), kLefthookTeam);
  Run({ToolPath("lefthook"), "install"});
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  // lefthook holds pre-commit and pre-push; vorn takes every other slot.
  EXPECT_NE(LeftLine(r.err, "pre-push").find("is lefthook's, so pushes are not captured"), std::string::npos)
      << r.err;
  WriteFile(repo.Path("lefthook.yml"), LefthookWithVornEntry(r.err));
  Run({ToolPath("lefthook"), "install"});
  auto again = Init();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  ExpectVornAndTheTeamsHooksWork("team pre-push ran");
}

// vorn's entry pasted without `use_stdin: true`: lefthook hands it no input, so vorn reads no
// pushed refs. The doctor fails on it and init names the block with it; the push says it is not
// captured. With the entry as printed, the doctor is content and the push is captured.
TEST_F(HookManagersE2E, LefthookEntryWithoutUseStdinIsNamedAndThePushSaysSo) {
  REQUIRE_TOOL("lefthook");
  const std::string withoutInput =
      "    vorn:\n"
      "      run: if command -v vorn >/dev/null 2>&1; then vorn capture push --remote \"{1}\" --stdin >&2 || "
      "true; fi\n";
  WriteFile(repo.Path("lefthook.yml"), kLefthookTeam + withoutInput);
  Run({ToolPath("lefthook"), "install"});
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(LeftLine(r.err, "pre-push").find("without `use_stdin: true`"), std::string::npos) << r.err;

  int status = -1;
  auto capture = Doctor(&status);
  EXPECT_EQ(capture["hookInstalled"], false) << capture.dump(2);
  EXPECT_NE(status, 0);
  std::string issues = capture["issues"].dump();
  EXPECT_NE(issues.find("use_stdin"), std::string::npos) << issues;
  auto text = Vorn({"doctor"});
  EXPECT_NE(text.out.find("      use_stdin: true\n"), std::string::npos) << text.out;

  CommitFile("a.txt", "first");
  auto push = GitMerged({"push", "origin", "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("team pre-push ran"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("given no pushed refs"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("use_stdin: true"), std::string::npos) << push.out;
  EXPECT_EQ(Count("select count(*) from capture_extracts"), 0);
  // Nothing pushed, nothing said.
  auto again = GitMerged({"push", "origin", "main"});
  EXPECT_EQ(again.out.find("given no pushed refs"), std::string::npos) << again.out;

  WriteFile(repo.Path("lefthook.yml"), LefthookWithVornEntry(r.err));
  Run({ToolPath("lefthook"), "install"});
  ExpectDoctorSeesHooks();
  CommitFile("b.txt", "second");
  auto captured = GitMerged({"push", "origin", "main"});
  ASSERT_TRUE(captured.ok()) << captured.out;
  EXPECT_EQ(Occurrences(captured.out, "capture staged extract="), 1u) << captured.out;
  EXPECT_EQ(captured.out.find("given no pushed refs"), std::string::npos) << captured.out;
}

// lefthook moves the hook it finds to <name>.old and never runs it: vorn's pre-push is no
// longer run, which the next command says, with the entry that brings it back.
TEST_F(HookManagersE2E, VornFirstThenLefthook) {
  REQUIRE_TOOL("lefthook");
  ASSERT_EQ(Init().status, 0);
  WriteFile(repo.Path("lefthook.yml"), kLefthookTeam);
  Run({ToolPath("lefthook"), "install"});
  auto help = Vorn({"help"});
  EXPECT_NE(help.err.find("warning: pre-push left as it is: " + repo.Path(".git/hooks/pre-push") +
                          " is lefthook's, so pushes are not captured; `vorn init` shows the line"),
            std::string::npos)
      << help.err;
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(repo.Path("lefthook.yml"), LefthookWithVornEntry(r.err));
  Run({ToolPath("lefthook"), "install"});
  ExpectVornAndTheTeamsHooksWork("team pre-push ran");
}

// lefthook's npm postinstall (`lefthook install` where no lefthook.yml exists) writes an example
// configuration and replaces vorn's prepare-commit-msg, keeping no .old; `lefthook uninstall`
// then puts back only vorn's scripts it kept. The next commit gets no trailer, and vorn's own
// post-commit, which runs again, says why, sets the hooks up again at once and names the amend
// that gives the commit its trailer; the push after it is captured and nothing is said twice.
TEST_F(HookManagersE2E, LefthookRemovedAfterItsPostinstallThenTheCommitsOwnHookSaysIt) {
  REQUIRE_TOOL("lefthook");
  ASSERT_EQ(Init().status, 0);
  Run({ToolPath("lefthook"), "install"});
  EXPECT_TRUE(std::filesystem::exists(repo.Path("lefthook.yml")));
  EXPECT_FALSE(std::filesystem::exists(repo.Path(".git/hooks/prepare-commit-msg.old")));
  Run({ToolPath("lefthook"), "uninstall"});
  ASSERT_FALSE(std::filesystem::exists(repo.Path(".git/hooks/prepare-commit-msg")));
  ASSERT_NE(ReadAll(repo.Path(".git/hooks/post-commit")).find("# vorn lifecycle hooks"), std::string::npos);

  auto commit = CommitFile("a.txt", "after lefthook");
  EXPECT_TRUE(IDOf("HEAD").empty());
  const std::string said = "vorn: commit " + repo.Git("rev-parse", "--short=7", "HEAD").substr(0, 7) +
                           " has no VORN revision trailer: vorn's hooks were gone from " +
                           repo.Path(".git/hooks") + " (prepare-commit-msg) after `lefthook uninstall`";
  EXPECT_NE(commit.out.find(said), std::string::npos) << commit.out;
  EXPECT_NE(
      commit.out.find("vorn set them up again; `git commit --amend --no-edit` gives this commit its trailer"),
      std::string::npos)
      << commit.out;
  EXPECT_NE(ReadAll(repo.Path(".git/hooks/prepare-commit-msg")).find("# vorn lifecycle hooks"),
            std::string::npos);

  auto push = GitMerged({"push", "origin", "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(Occurrences(push.out, "capture staged extract="), 1u) << push.out;
  EXPECT_EQ(push.out.find("were gone"), std::string::npos) << push.out;
  auto mended = GitMerged({"commit", "--amend", "--no-edit"});
  ASSERT_TRUE(mended.ok()) << mended.out;
  EXPECT_FALSE(IDOf("HEAD").empty());
  EXPECT_TRUE(Recorded(repo.Head()));
  EXPECT_EQ(mended.out.find("vorn"), std::string::npos) << mended.out;
  auto next = Vorn({"help"});
  EXPECT_EQ(next.err.find("warning"), std::string::npos) << next.err;
}

// Behind the machine-wide scripts, lefthook's hooks in the repository's own folder are chained
// after vorn's part, and the entry the team committed for vorn does not capture the push again.
TEST_F(HookManagersE2E, LefthookFirstThenMachineWideHooks) {
  REQUIRE_TOOL("lefthook");
  WriteFile(repo.Path("lefthook.yml"), kLefthookTeam + kLefthookVornEntry);
  Run({ToolPath("lefthook"), "install"});
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  ExpectVornAndTheTeamsHooksWork("team pre-push ran");
}

// After `init --global`, `lefthook install` refuses while the global core.hooksPath is in its
// sight; run without it, it writes the repository's own hooks, chained as above.
TEST_F(HookManagersE2E, MachineWideHooksFirstThenLefthook) {
  REQUIRE_TOOL("lefthook");
  auto global = Vorn({"init", "--global"});
  ASSERT_EQ(global.status, 0) << global.err;
  EXPECT_NE(global.out.find("`GIT_CONFIG_GLOBAL=/dev/null lefthook install`"), std::string::npos)
      << global.out;
  WriteFile(repo.Path("lefthook.yml"), kLefthookTeam + kLefthookVornEntry);
  ExpectRefusedForTheGlobalHooksPath({ToolPath("lefthook"), "install"});
  Run({ToolPath("lefthook"), "install"}, kWithoutGlobalConfig);
  ExpectVornAndTheTeamsHooksWork("team pre-push ran");
}

// ---- the pre-commit framework ----

// The framework's pre-push is left, and the route init names keeps the team's push hooks:
// the framework installed again over vorn's script runs it first, as pre-push.legacy.
TEST_F(HookManagersE2E, PreCommitFrameworkFirstThenVorn) {
  REQUIRE_TOOL("pre-commit");
  WritePreCommitConfig();
  Run({"pre-commit", "install", "-t", "pre-commit", "-t", "pre-push"});
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string left = LeftLine(r.err, "pre-push");
  EXPECT_NE(left.find(repo.Path(".git/hooks/pre-push") +
                      " is the pre-commit framework's, so pushes are not captured"),
            std::string::npos)
      << r.err;

  // The doctor names the slot as init does, and fails.
  int status = 0;
  auto capture = Doctor(&status);
  EXPECT_EQ(capture["hookInstalled"], false);
  EXPECT_NE(status, 0);
  ASSERT_FALSE(capture["issues"].empty()) << capture.dump(2);
  EXPECT_EQ(capture["issues"][0]["code"], "hook_missing");
  EXPECT_NE(capture["issues"][0]["message"].get<std::string>().find("pre-push left as it is: " +
                                                                    repo.Path(".git/hooks/pre-push")),
            std::string::npos)
      << capture.dump(2);
  auto text = Vorn({"doctor"});
  EXPECT_NE(text.out.find(left.substr(left.find("pre-push left"))), std::string::npos) << text.out << "\n"
                                                                                       << left;

  // The route as printed.
  const auto commands = QuotedCommands(left);
  ASSERT_EQ(commands, (std::vector<std::string>{"pre-commit uninstall -t pre-push", "vorn init",
                                                "pre-commit install -t pre-push"}))
      << left;
  Run(base::Split(commands[0], " "));
  ASSERT_EQ(Init().status, 0);
  Run(base::Split(commands[2], " "));
  EXPECT_NE(ReadAll(repo.Path(".git/hooks/pre-push.legacy")).find("# vorn lifecycle hooks"),
            std::string::npos);
  auto again = Init();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  ExpectVornAndTheTeamsHooksWork("team push");
}

// vorn's scripts first, then the framework for its own hooks and over vorn's (its migration
// mode): everything works, the push prints no warning, the doctor is content, and init says
// which hook runs vorn's script where.
TEST_F(HookManagersE2E, VornFirstThenPreCommitFramework) {
  REQUIRE_TOOL("pre-commit");
  WritePreCommitConfig();
  ASSERT_EQ(Init().status, 0);
  Run({"pre-commit", "install"});
  Run({"pre-commit", "install", "-t", "pre-push", "-t", "commit-msg", "-t", "post-rewrite"});
  test::RunVornOptions atTerminal;
  atTerminal.cwd = repo.Dir();
  atTerminal.terminal_stdin = true;
  auto loud = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, atTerminal);
  ASSERT_EQ(loud.status, 0) << loud.err;
  for (const std::string name : {"pre-push", "commit-msg", "post-rewrite"})
    EXPECT_NE(loud.out.find(name + ": the pre-commit framework runs vorn's script first, " +
                            repo.Path(".git/hooks/" + name + ".legacy")),
              std::string::npos)
        << name << "\n"
        << loud.out;
  EXPECT_NE(loud.out.find("post-commit: vorn's script, " + repo.Path(".git/hooks/post-commit")),
            std::string::npos)
      << loud.out;
  EXPECT_NE(loud.out.find("ok: commit metadata and push capture"), std::string::npos) << loud.out;
  EXPECT_EQ(loud.err.find("left as it is"), std::string::npos) << loud.err;
  ExpectVornAndTheTeamsHooksWork("team push");
}

// Installed before `init --global`, the framework's hooks are chained after vorn's part; after
// it, `pre-commit install` refuses while the global core.hooksPath is in its sight, and run
// without it writes the repository's own hooks, chained the same way.
TEST_F(HookManagersE2E, PreCommitFrameworkBesideMachineWideHooks) {
  REQUIRE_TOOL("pre-commit");
  WritePreCommitConfig();
  Run({"pre-commit", "install", "-t", "pre-commit", "-t", "pre-push"});
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  ExpectVornAndTheTeamsHooksWork("team push");
}

TEST_F(HookManagersE2E, MachineWideHooksFirstThenPreCommitFramework) {
  REQUIRE_TOOL("pre-commit");
  auto global = Vorn({"init", "--global"});
  ASSERT_EQ(global.status, 0) << global.err;
  EXPECT_NE(global.out.find("(or `... pre-commit install`)"), std::string::npos) << global.out;
  WritePreCommitConfig();
  ExpectRefusedForTheGlobalHooksPath({"pre-commit", "install"});
  Run({"pre-commit", "install", "-t", "pre-commit", "-t", "pre-push"}, kWithoutGlobalConfig);
  ExpectVornAndTheTeamsHooksWork("team push");
}

}  // namespace
}  // namespace vorn
