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

namespace vorn {
namespace {

namespace fs = std::filesystem;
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

// The lines init printed to copy, by the hook whose command each calls: each stands alone,
// indented four blanks.
std::map<std::string, std::string> PrintedLines(const std::string& err) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"prepare-commit-msg", "vorn __hooks prepare-commit-msg "},
      {"commit-msg", "vorn __hooks commit-msg "},
      {"post-commit", "vorn __hooks post-commit "},
      {"post-rewrite", "vorn __hooks post-rewrite "},
      {"pre-push", "vorn capture push "}};
  std::map<std::string, std::string> lines;
  for (const auto& l : base::SplitLines(err)) {
    if (!l.starts_with("    ") || l.starts_with("     ")) continue;
    for (const auto& [name, call] : calls)
      if (l.find(call) != std::string::npos) lines[name] = l.substr(4);
  }
  return lines;
}

class InitForeignHooksE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
  }

  test::VornResult Vorn(const std::vector<std::string>& args) {
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    return test::RunVorn(args, o);
  }
  test::VornResult Init() {
    return Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"});
  }

  platform::RunResult GitMerged(const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::RunOptions opts;
    opts.merge_stderr = true;
    opts.env_set = {{"GIT_EDITOR", "true"}};
    for (auto& e : env) opts.env_set.push_back(std::move(e));
    return repo.TryGit(args, opts);
  }

  bool Recorded(const std::string& sha) {
    return Count("select count(*) from changes where current_commit_id = '" + sha + "'") == 1;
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
  auto lines = PrintedLines(r.err);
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
  auto lines = PrintedLines(r.err);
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

  // An amend: vorn follows the rewrite, and the user's script still reads git's pair.
  // A second later, or the amend made within the same second is the very same commit.
  const std::string later =
      "@" + std::to_string(std::stoll(repo.Git("log", "-1", "--format=%ct")) + 1) + " +0000";
  auto amend =
      GitMerged({"commit", "--amend", "--no-edit", "--allow-empty"}, {{"GIT_COMMITTER_DATE", later}});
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

}  // namespace
}  // namespace vorn
