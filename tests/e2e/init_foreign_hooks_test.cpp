// `vorn init` in repositories that already have hooks of their own: a plain foreign hook and a
// husky-shaped folder (core.hooksPath at shims that run .husky/<name>). Every free slot is
// written, every slot left is named with the line that does vorn's part, and with that line
// added commits are recorded, amends followed and pushes captured while the user's own hooks
// still run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"
#include "support/text.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::Occurrences;
using test::ReadAll;
using test::WriteScript;

const std::vector<std::string> kSlots = {"prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite",
                                         "pre-push"};

// husky 9's runner and shims, cut to what decides how a hook runs.
const std::string kHuskyRunner =
    "#!/usr/bin/env sh\n"
    "n=$(basename \"$0\")\n"
    "s=$(dirname \"$(dirname \"$0\")\")/$n\n"
    "[ ! -f \"$s\" ] && exit 0\n"
    "sh -e \"$s\" \"$@\"\n"
    "c=$?\n"
    "[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\n"
    "exit $c\n";
const std::string kHuskyShim = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";

class InitForeignHooksE2E : public test::TeamRepoFixture {
 protected:
  // A commit that goes through hooks and all.
  platform::RunResult CommitFile(const std::string& file, const std::string& message) {
    repo.Write(file, message + "\n");
    Git({"add", file});
    auto r = GitMerged({"commit", "-m", message});
    EXPECT_TRUE(r.ok()) << r.out;
    return r;
  }
  bool DoctorSeesHooks() {
    auto r = Vorn({"doctor", "--json"});
    auto j = base::json::Parse(r.out);
    return j && (*j)["doctor"]["capture"]["hookInstalled"] == true;
  }
};

TEST_F(InitForeignHooksE2E, APlainForeignPostCommitIsNamedAndItsLineFinishesTheSetUp) {
  const std::string hook = repo.Path(".git/hooks/post-commit");
  const std::string own = "#!/bin/sh\necho team post-commit ran\n";
  WriteScript(hook, own);

  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Under --yes too: the slot, its cost and the line, and no other slot.
  EXPECT_NE(r.err.find(hook), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("commits are not recorded"), std::string::npos) << r.err;
  auto lines = test::PrintedHookLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ASSERT_TRUE(lines.contains("post-commit")) << r.err;
  for (const auto& name : kSlots) {
    if (name == "post-commit") continue;
    EXPECT_NE(ReadAll(repo.Path(".git/hooks/" + name)).find("# vorn lifecycle hooks"), std::string::npos)
        << name;
  }
  EXPECT_EQ(ReadAll(hook), own);
  EXPECT_FALSE(DoctorSeesHooks());

  // The line as printed, added to the user's hook.
  WriteScript(hook, own + lines["post-commit"] + "\n");
  auto again = Init();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ReadAll(hook), own + lines["post-commit"] + "\n");

  repo.Write("a.txt", "a\n");
  Git({"add", "a.txt"});
  auto commit = GitMerged({"commit", "-m", "first"});
  ASSERT_TRUE(commit.ok()) << commit.out;
  EXPECT_NE(commit.out.find("team post-commit ran"), std::string::npos) << commit.out;
  const std::string sha = repo.Head();
  EXPECT_FALSE(IDOf(sha).empty());
  EXPECT_TRUE(Recorded(sha));
  EXPECT_TRUE(DoctorSeesHooks());

  // Where vorn is not on the search path, the line does nothing and the hook goes on.
  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  auto bare = GitMerged({"commit", "-m", "second"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(bare.ok()) << bare.out;
  EXPECT_NE(bare.out.find("team post-commit ran"), std::string::npos) << bare.out;
}

TEST_F(InitForeignHooksE2E, AHuskyFolderGetsItsLinesInHuskyScriptsAndEveryStageWorks) {
  const std::string shims = repo.Path(".husky/_");
  WriteScript(shims + "/h", kHuskyRunner);
  for (const auto& name : kSlots) WriteScript(shims + "/" + name, kHuskyShim);
  WriteScript(shims + "/pre-commit", kHuskyShim);
  WriteScript(repo.Path(".husky/pre-commit"), "echo team pre-commit ran\n");
  repo.Git("config", "core.hooksPath", ".husky/_");

  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = test::PrintedHookLines(r.err);
  EXPECT_EQ(lines.size(), kSlots.size()) << r.err;
  for (const auto& name : kSlots) {
    EXPECT_NE(r.err.find(repo.Path(".husky/" + name)), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(ReadAll(shims + "/" + name), kHuskyShim) << name;
  }
  EXPECT_NE(r.err.find("pushes are not captured"), std::string::npos) << r.err;

  // The user's own scripts with vorn's line: the input hooks read git's input after it.
  const std::string readInput = "while read a b c d; do echo \"team saw $a $b\"; done\n";
  WriteScript(repo.Path(".husky/prepare-commit-msg"),
              lines["prepare-commit-msg"] + "\necho team prepare ran\n");
  WriteScript(repo.Path(".husky/commit-msg"), "echo team commit-msg ran\n" + lines["commit-msg"] + "\n");
  WriteScript(repo.Path(".husky/post-commit"), "echo team post-commit ran\n" + lines["post-commit"] + "\n");
  WriteScript(repo.Path(".husky/post-rewrite"), lines["post-rewrite"] + "\n" + readInput);
  WriteScript(repo.Path(".husky/pre-push"), lines["pre-push"] + "\n" + readInput);

  auto again = Init();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  for (const auto& name : kSlots) EXPECT_EQ(ReadAll(shims + "/" + name), kHuskyShim) << name;

  repo.Write("a.txt", "a\n");
  Git({"add", "a.txt"});
  auto commit = GitMerged({"commit", "-m", "first"});
  ASSERT_TRUE(commit.ok()) << commit.out;
  for (const char* said :
       {"team pre-commit ran", "team prepare ran", "team commit-msg ran", "team post-commit ran"})
    EXPECT_NE(commit.out.find(said), std::string::npos) << said << "\n" << commit.out;
  const std::string first = repo.Head();
  const std::string id = IDOf(first);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Recorded(first));
  EXPECT_TRUE(DoctorSeesHooks());

  // An amend: vorn follows the rewrite, and the user's script still reads git's pair. The
  // file changes, so the amend makes a new commit even within the same second.
  repo.Write("a.txt", "a, amended\n");
  Git({"add", "a.txt"});
  auto amend = GitMerged({"commit", "--amend", "--no-edit"});
  ASSERT_TRUE(amend.ok()) << amend.out;
  const std::string amended = repo.Head();
  EXPECT_EQ(IDOf(amended), id);
  EXPECT_TRUE(Recorded(amended));
  EXPECT_FALSE(Recorded(first));
  EXPECT_NE(amend.out.find("team saw " + first + " " + amended), std::string::npos) << amend.out;

  repo.BareRemote();
  auto push = GitMerged({"push", "origin", "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("capture staged extract="), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("team saw refs/heads/main " + amended), std::string::npos) << push.out;
  EXPECT_EQ(Sql("select count(*) from capture_extracts where repo_root = '" + repo.Dir() + "'"), "1");
}

// A team's hooks committed in the work tree, core.hooksPath pointing there: init changes and
// adds no file git tracks or shows. The team's pre-push is named with its line; vorn's own
// scripts in the free slots are ignored through info/exclude, so neither `git status` nor
// `git add -A` sees them, and commits are recorded at once while the team's hooks still run.
TEST_F(InitForeignHooksE2E, ATrackedHooksFolderStaysTheTeamsAndVornsScriptsStayOutOfGitStatus) {
  const std::string teamPush = "#!/bin/sh\nwhile read a b c d; do echo \"team pre-push saw $a\"; done\n";
  const std::string teamCommit = "#!/bin/sh\necho team pre-commit ran\n";
  WriteScript(repo.Path(".githooks/pre-push"), teamPush);
  WriteScript(repo.Path(".githooks/pre-commit"), teamCommit);
  Git({"add", ".githooks"});
  Git({"commit", "-q", "--no-verify", "-m", "team hooks"});
  repo.Git("config", "core.hooksPath", ".githooks");
  // Beside the two files init writes into every work tree (.claude/settings.json, AGENTS.md).
  auto status = [&] {
    return repo.Git("status", "--porcelain", "--untracked-files=all", "--", ".", ":!.claude", ":!AGENTS.md");
  };
  ASSERT_EQ(status(), "");

  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Under --yes, what it could not do: the team's slot, its cost and the line.
  auto lines = test::PrintedHookLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ASSERT_TRUE(lines.contains("pre-push")) << r.err;
  EXPECT_NE(r.err.find(repo.Path(".githooks/pre-push") + " is not vorn's, so pushes are not captured"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadAll(repo.Path(".githooks/pre-push")), teamPush);
  EXPECT_EQ(ReadAll(repo.Path(".githooks/pre-commit")), teamCommit);
  for (const std::string name : {"prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite"}) {
    EXPECT_NE(ReadAll(repo.Path(".githooks/" + name)).find("# vorn lifecycle hooks"), std::string::npos)
        << name;
    EXPECT_NE(ReadAll(repo.Path(".git/info/exclude")).find("\n/.githooks/" + name + "\n"), std::string::npos)
        << name;
  }
  EXPECT_EQ(status(), "");
  Git({"add", "-A"});
  EXPECT_EQ(status(), "");

  // Interactive init says where its scripts are and that they are not to be committed.
  test::RunVornOptions atTerminal;
  atTerminal.cwd = repo.Dir();
  atTerminal.terminal_stdin = true;
  auto loud = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, atTerminal);
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.out.find("Hooks folder .githooks (core.hooksPath) is in the work tree: vorn changes no file "
                          "of it that git tracks; vorn's scripts there (prepare-commit-msg, post-commit, "
                          "post-rewrite, commit-msg, applypatch-msg) are ignored by git"),
            std::string::npos)
      << loud.out;
  EXPECT_NE(loud.out.find("they are not to be committed"), std::string::npos) << loud.out;
  EXPECT_EQ(Occurrences(ReadAll(repo.Path(".git/info/exclude")), "/.githooks/post-commit"), 1u);

  // The team's hooks run, vorn records, and still nothing shows.
  auto commit = CommitFile("a.txt", "first");
  EXPECT_NE(commit.out.find("team pre-commit ran"), std::string::npos) << commit.out;
  EXPECT_FALSE(IDOf(repo.Head()).empty());
  EXPECT_TRUE(Recorded(repo.Head()));
  EXPECT_EQ(status(), "");

  // With the team's line added (the team's change to commit), the push is captured too.
  WriteScript(repo.Path(".githooks/pre-push"),
              "#!/bin/sh\n" + lines["pre-push"] + "\n" + teamPush.substr(10));
  repo.BareRemote();
  auto push = GitMerged({"push", "origin", "main"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("capture staged extract="), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("team pre-push saw refs/heads/main"), std::string::npos) << push.out;
  EXPECT_TRUE(DoctorSeesHooks());
  EXPECT_EQ(status(), "M .githooks/pre-push");
}

}  // namespace
}  // namespace vorn
