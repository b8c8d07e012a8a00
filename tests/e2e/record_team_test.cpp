// Joining a team that uses vorn, end to end with the hooks `vorn init` installs: the project's
// history carries trailers made in another home (a teammate's, or the user's own on another
// machine). It is history, not lost records: the doctor is green on a fresh clone, after a pull
// and on a teammate's branch, nothing of it is recorded, and a push over a teammate's commit
// not fetched yet is captured without git's raw complaints.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Someone who committed with vorn's hooks in a home of their own and pushed to team.git.
struct Author {
  std::string name, email;
};

class TeamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    test::WriteFile(home.GitConfig(), "[user]\n\tname = Ada Dev\n\temail = ada@example.com\n");
  }

  // The other home's variables, for the commands run there.
  Env OtherEnv() const {
    return {{"HOME", other + "/home"},
            {"VORN_HOME", other + "/home/.vorn"},
            {"GIT_CONFIG_GLOBAL", other + "/gitconfig"}};
  }

  platform::RunResult GitAt(const std::string& dir, const std::vector<std::string>& args,
                            const Env& env = {}) {
    platform::RunOptions opts;
    opts.env_set = env;
    opts.env_set.emplace_back("GIT_EDITOR", "true");
    opts.merge_stderr = true;
    auto r = test::GitRepo::Open(dir).TryGit(args, opts);
    EXPECT_TRUE(r.ok()) << dir << ": git " << base::Join(args, " ") << "\n" << r.out;
    return r;
  }
  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& cwd, const Env& env = {}) {
    test::RunVornOptions opts;
    opts.cwd = cwd;
    opts.env = env;
    auto r = test::RunVorn(args, opts);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  std::string CommitAt(const std::string& dir, const std::string& file, const std::string& message,
                       const Env& env = {}) {
    test::WriteFile(dir + "/" + file, message + "\n");
    GitAt(dir, {"add", file}, env);
    GitAt(dir, {"commit", "-q", "-m", message}, env);
    return base::TrimSpace(GitAt(dir, {"rev-parse", "HEAD"}, env).out);
  }

  // The author's history in the other home: n commits on main and a topic branch, pushed.
  void TeamHistory(const Author& author, int n) {
    fs::create_directories(other + "/home");
    test::WriteFile(other + "/gitconfig", "[user]\n\tname = " + author.name + "\n\temail = " + author.email +
                                              "\n[init]\n\tdefaultBranch = main\n");
    mate = other + "/repo";
    fs::create_directories(mate);
    GitAt(mate, {"init", "-q", "-b", "main"}, OtherEnv());
    auto init = Vorn({"init", "--yes", "--name", author.name, "--email", author.email}, mate, OtherEnv());
    ASSERT_EQ(init.status, 0) << init.err;
    for (int i = 0; i < n; ++i) TheirCommit("m" + std::to_string(i) + ".txt", "Team " + std::to_string(i));
    GitAt(mate, {"checkout", "-q", "-b", "mate/feat"}, OtherEnv());
    for (int i = 0; i < 3; ++i) TheirCommit("f" + std::to_string(i) + ".txt", "Feat " + std::to_string(i));
    GitAt(mate, {"checkout", "-q", "main"}, OtherEnv());
    team = home.Root() + "/team.git";
    fs::create_directories(team);
    test::RunGit(team, {"init", "-q", "--bare", "-b", "main"});
    GitAt(mate, {"remote", "add", "origin", team}, OtherEnv());
    GitAt(mate, {"push", "-q", "origin", "main", "mate/feat"}, OtherEnv());
  }

  // A clone of team.git in this home, set up with `vorn init` (or, machine-wide, cloned under
  // the hooks `vorn init --global` installed).
  void Join(bool machine_wide = false) {
    me = home.Root() + "/c";
    if (machine_wide) {
      auto global =
          Vorn({"init", "--global", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, home.Root());
      ASSERT_EQ(global.status, 0) << global.err;
    }
    GitAt(home.Root(), {"clone", "-q", team, me});
    if (machine_wide) return;
    auto init = Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, me);
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // A commit made in the other home; its id joins theirs.
  std::string TheirCommit(const std::string& file, const std::string& message) {
    const std::string sha = CommitAt(mate, file, message, OtherEnv());
    std::string id = test::LastRevisionID(GitAt(mate, {"log", "-1", "--format=%B", sha}, OtherEnv()).out);
    EXPECT_FALSE(id.empty()) << "their hooks stamp every commit";
    theirs.insert(id);
    return sha;
  }

  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query;
    return r ? base::TrimSpace(r->out) : std::string();
  }
  // Nothing of theirs is a change of this store, and what it holds is the user's own.
  void ExpectOnlyOwnChanges(int own) {
    ASSERT_FALSE(theirs.empty());
    const auto rows = base::SplitLines(Sql("select jj_change_id from changes"));
    for (const auto& id : rows) EXPECT_FALSE(theirs.contains(id)) << "their " << id << " recorded";
    EXPECT_EQ(static_cast<int>(rows.size()), own) << Sql("select jj_change_id, description from changes");
  }

  // The doctor passes, in the repository and from outside any (where its stack checks have no
  // repository to look at), in text and JSON.
  void ExpectGreen(const std::string& where) {
    SCOPED_TRACE(where);
    for (const std::string& cwd : {me, home.Root()}) {
      auto text = Vorn({"doctor"}, cwd);
      if (cwd == me) {
        EXPECT_EQ(text.status, 0) << cwd << "\n" << text.out << text.err;
      }
      EXPECT_NE(text.out.find("Verdict ok\n"), std::string::npos) << text.out;
      EXPECT_EQ(text.out.find("not recorded"), std::string::npos) << text.out;
      auto json = Vorn({"doctor", "--json"}, cwd);
      if (cwd == me) {
        EXPECT_EQ(json.status, 0) << json.out << json.err;
      }
      auto doc = nlohmann::json::parse(json.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << json.out;
      for (const auto& b : doc.value("recorded_commits", nlohmann::json::array()))
        EXPECT_EQ(b["unrecorded"], 0) << b.dump();
    }
  }

  // The git programs `vorn <args>` started, counted with strace; -1 where it cannot trace.
  int GitStarts(const std::vector<std::string>& args, const std::string& cwd) {
    auto strace = platform::LookPath("strace");
    if (!strace) return -1;
    const std::string trace = home.Tmp() + "/trace-" + std::to_string(++traces);
    std::vector<std::string> argv = {*strace,       "-f", "-qq", "-e", "trace=execve",    "-e",
                                     "signal=none", "-o", trace, "--", test::VornBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions o;
    o.cwd = cwd;
    o.timeout = std::chrono::seconds(120);
    auto r = platform::Run(argv, o);
    if (!r) return -1;
    int n = 0;
    for (const auto& line : base::SplitLines(test::ReadAll(trace))) {
      size_t at = line.find("execve(\"");
      if (at == std::string::npos || !line.ends_with("= 0")) continue;
      size_t end = line.find('"', at + 8);
      if (end != std::string::npos && base::path::Base(line.substr(at + 8, end - at - 8)) == "git") ++n;
    }
    return n;
  }

  test::TempHome home;
  int traces = 0;
  std::string other = home.Root() + "/other", mate, team, me;
  std::set<std::string> theirs;
};

// A fresh clone of history made in another home, whoever made it (a teammate, or the user on
// another machine), set up per repository or machine-wide: the doctor is green before and after the user's
// first commit and on the teammate's branch, its --fix records nothing, the first commit's hook leaves the
// tip under it alone, and an opted-out clone fails nothing.
struct CloneCase {
  const char* name;
  Author author;
  bool machine_wide;
};

void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.name; }

class FreshCloneE2E : public TeamE2E, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(FreshCloneE2E, HistoryMadeElsewhereIsHistory) {
  const CloneCase& c = GetParam();
  TeamHistory(c.author, 40);
  Join(c.machine_wide);
  ExpectGreen("fresh clone");
  auto fix = Vorn({"doctor", "--fix"}, me);
  EXPECT_EQ(fix.out.find("Recorded commits repair"), std::string::npos) << fix.out;
  EXPECT_EQ(Sql("select count(*) from changes"), "0");

  GitAt(me, {"checkout", "-q", "mate/feat"});
  ExpectGreen("the teammate's branch checked out");
  GitAt(me, {"checkout", "-q", "main"});

  CommitAt(me, "mine.txt", "Mine");
  ExpectOnlyOwnChanges(1);
  ExpectGreen("after the first commit");

  GitAt(me, {"config", "vorn.enabled", "false"});
  CommitAt(me, "quiet.txt", "While opted out");
  ExpectGreen("opted out");
}

INSTANTIATE_TEST_SUITE_P(
    Team, FreshCloneE2E,
    ::testing::Values(CloneCase{"Teammate", {"Mate", "mate@example.com"}, false},
                      CloneCase{"OwnFromAnotherMachine", {"Ada Dev", "ada@example.com"}, false},
                      CloneCase{"TeammateMachineWide", {"Mate", "mate@example.com"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pull brings a teammate's commits: fast-forward, rebase or merge, the doctor stays green,
// and the user's commits are all the store holds (their merge of the pull included).
TEST_F(TeamE2E, APullBringingATeammatesCommitsStaysGreen) {
  TeamHistory({"Mate", "mate@example.com"}, 10);
  Join();
  int own = 0;
  for (const std::string kind : {"--ff-only", "--rebase", "--no-rebase"}) {
    SCOPED_TRACE(kind);
    if (kind != "--ff-only") {
      CommitAt(me, "own" + kind + ".txt", "Mine before " + kind);
      ++own;
    }
    GitAt(mate, {"pull", "-q", "--no-rebase", "origin", "main"}, OtherEnv());
    for (int i = 0; i < 4; ++i)
      TheirCommit("later" + kind + std::to_string(i) + ".txt", "Later " + kind + " " + std::to_string(i));
    GitAt(mate, {"push", "-q", "origin", "main"}, OtherEnv());
    GitAt(me, {"pull", "-q", kind, "origin", "main"});
    ExpectGreen("after the pull");
    CommitAt(me, "after" + kind + ".txt", "Mine after " + kind);
    ++own;
    if (kind == "--no-rebase") ++own;  // the merge is the user's, recorded under their commit
    ExpectOnlyOwnChanges(own);
    ExpectGreen("after a commit on the pull");
    GitAt(me, {"push", "-q", "origin", "main"});
  }
}

// A teammate pushed first: the rejected push and the forced one both capture what no
// remote-tracking branch holds, print none of git's raw lines and no warning, and the forced
// push's range is in the store.
TEST_F(TeamE2E, APushOverACommitNotFetchedYetIsCaptured) {
  TeamHistory({"Mate", "mate@example.com"}, 5);
  Join();
  CommitAt(me, "mine.txt", "Mine");
  GitAt(me, {"push", "-q", "origin", "main"});
  GitAt(mate, {"pull", "-q", "--no-rebase", "origin", "main"}, OtherEnv());
  TheirCommit("first.txt", "The teammate pushes first");
  GitAt(mate, {"push", "-q", "origin", "main"}, OtherEnv());

  const std::string published = base::TrimSpace(GitAt(me, {"rev-parse", "origin/main"}).out);
  const std::string head = CommitAt(me, "second.txt", "Mine again");
  platform::RunOptions opts;
  opts.merge_stderr = true;
  auto rejected = test::GitRepo::Open(me).TryGit({"push", "origin", "main"}, opts);
  EXPECT_FALSE(rejected.ok()) << rejected.out;
  auto forced = test::GitRepo::Open(me).TryGit({"push", "--force", "origin", "main"}, opts);
  ASSERT_TRUE(forced.ok()) << forced.out;
  for (const auto* push : {&rejected, &forced}) {
    EXPECT_EQ(push->out.find("fatal:"), std::string::npos) << push->out;
    EXPECT_EQ(push->out.find("warning:"), std::string::npos) << push->out;
    EXPECT_NE(push->out.find("capture staged extract="), std::string::npos) << push->out;
    EXPECT_NE(push->out.find(" ref=" + published + ".." + head + " "), std::string::npos) << push->out;
  }
  EXPECT_EQ(Sql("select count(*) from capture_extracts where ref_range = '" + published + ".." + head + "'"),
            "1");
  EXPECT_FALSE(fs::exists(home.VornHome() + "/capture-kept") &&
               !fs::is_empty(home.VornHome() + "/capture-kept"));
  ExpectOnlyOwnChanges(2);
  ExpectGreen("after the forced push");
}

// A branch off a teammate's pushed topic, and the topic then squash-merged and deleted, fetched
// with --prune: no remote-tracking branch holds the teammate's commits any more, and they are
// still theirs. The doctor stays green, --fix records none of them, and neither does a commit's
// hook on the teammate's old tip.
TEST_F(TeamE2E, ATeammatesBranchSquashMergedAndDeletedStaysTheirs) {
  TeamHistory({"Mate", "mate@example.com"}, 5);
  Join();
  GitAt(mate, {"checkout", "-q", "-b", "tB"}, OtherEnv());
  for (int i = 0; i < 3; ++i)
    TheirCommit("tb" + std::to_string(i) + ".txt", "Their topic " + std::to_string(i));
  // Their last one without their hooks: no trailer, and not this clone's to mend either.
  test::WriteFile(mate + "/bare.txt", "bare\n");
  GitAt(mate, {"add", "bare.txt"}, OtherEnv());
  GitAt(mate, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "Theirs, no trailer"}, OtherEnv());
  const std::string their_tip = base::TrimSpace(GitAt(mate, {"rev-parse", "HEAD"}, OtherEnv()).out);
  GitAt(mate, {"push", "-q", "-u", "origin", "tB"}, OtherEnv());

  GitAt(me, {"fetch", "-q"});
  GitAt(me, {"checkout", "-q", "-b", "aOnB", "origin/tB"});
  CommitAt(me, "mine.txt", "Mine on their topic");
  ExpectOnlyOwnChanges(1);
  ExpectGreen("on their pushed topic");

  GitAt(mate, {"checkout", "-q", "main"}, OtherEnv());
  GitAt(mate, {"merge", "-q", "--squash", "tB"}, OtherEnv());
  TheirCommit("squash.txt", "Their topic, squashed");
  GitAt(mate, {"push", "-q", "origin", "main", ":tB"}, OtherEnv());
  GitAt(me, {"fetch", "-q", "--prune"});
  ASSERT_TRUE(GitAt(me, {"branch", "-r", "--contains", their_tip}).out.empty()) << "no remote holds them";
  ExpectGreen("after the squash-merge and the prune");
  auto fix = Vorn({"doctor", "--fix"}, me);
  EXPECT_EQ(fix.out.find("Recorded commits repair"), std::string::npos) << fix.out;
  ExpectOnlyOwnChanges(1);

  // A branch at their old tip: the first commit's hook leaves the tip under it alone.
  GitAt(me, {"checkout", "-q", "-b", "atTheirTip", their_tip});
  ExpectGreen("their old tip checked out");
  CommitAt(me, "again.txt", "Mine on their old tip");
  ExpectOnlyOwnChanges(2);
  ExpectGreen("a commit on their old tip");
}

// A branch off a teammate's pushed topic, rebased onto main after the topic was squash-merged
// and deleted: git drops the teammate's commits as already upstream and reports each as
// rewritten into the squash commit the rebase started from, which this clone only fetched. None
// of it is recorded; the user's own commit follows its rebase, and its stack lists it alone.
TEST_F(TeamE2E, ARebaseDroppingATeammatesSquashedCommitsRecordsOnlyOwn) {
  TeamHistory({"Mate", "mate@example.com"}, 3);
  Join();
  GitAt(mate, {"checkout", "-q", "-b", "squash1"}, OtherEnv());
  for (int i = 0; i < 3; ++i) TheirCommit("s" + std::to_string(i) + ".txt", "Squash1 " + std::to_string(i));
  GitAt(mate, {"push", "-q", "origin", "squash1"}, OtherEnv());

  GitAt(me, {"fetch", "-q"});
  GitAt(me, {"checkout", "-q", "-b", "on-squash1", "origin/squash1"});
  const std::string mine = CommitAt(me, "mine.txt", "Mine on squash1");
  const std::string own_id = test::LastRevisionID(GitAt(me, {"log", "-1", "--format=%B", mine}).out);
  ASSERT_FALSE(own_id.empty());
  ExpectOnlyOwnChanges(1);

  GitAt(mate, {"checkout", "-q", "main"}, OtherEnv());
  GitAt(mate, {"merge", "-q", "--squash", "squash1"}, OtherEnv());
  const std::string squash = TheirCommit("squash.txt", "squash1 squashed");
  GitAt(mate, {"push", "-q", "origin", "main", ":squash1"}, OtherEnv());

  GitAt(me, {"fetch", "-q", "--prune"});
  auto rebase = GitAt(me, {"rebase", "origin/main"});
  EXPECT_NE(rebase.out.find("dropping"), std::string::npos) << "git drops their commits\n" << rebase.out;
  const std::string rebased = base::TrimSpace(GitAt(me, {"rev-parse", "HEAD"}).out);
  ASSERT_EQ(base::TrimSpace(GitAt(me, {"rev-parse", "HEAD^"}).out), squash);

  ExpectOnlyOwnChanges(1);
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + own_id + "'"), rebased);
  EXPECT_EQ(Sql("select count(*) from change_revisions where jj_commit_id = '" + squash + "'"), "0");
  EXPECT_EQ(Sql("select c.jj_change_id from stack_changes sc join stacks s on s.id = sc.stack_id "
                "join changes c on c.id = sc.change_id order by s.bookmark_name, sc.position"),
            own_id);
  EXPECT_EQ(Sql("select head_change_id from stacks where bookmark_name = 'on-squash1'"), own_id);
  ExpectGreen("after the rebase");
}

// What the doctor asks git does not grow with the open stacks (their branches are read once, and
// one walk serves all that have commits no remote holds), and a registered clone adds no call
// to the check of its recorded commits.
TEST_F(TeamE2E, TheDoctorsGitCallsDoNotGrowWithStacksAndOneAtMostPerClone) {
  if (!platform::LookPath("strace")) GTEST_SKIP() << "strace is not installed";
  TeamHistory({"Mate", "mate@example.com"}, 20);
  Join();
  auto topics = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      GitAt(me, {"checkout", "-q", "-b", "topic/" + std::to_string(i), "main"});
      CommitAt(me, "t" + std::to_string(i) + ".txt", "Topic " + std::to_string(i));
    }
    GitAt(me, {"checkout", "-q", "main"});
  };
  topics(0, 10);
  const int ten = GitStarts({"doctor"}, me);
  ASSERT_GT(ten, 0);
  topics(10, 30);
  EXPECT_EQ(GitStarts({"doctor"}, me), ten);
  for (int k = 0; k < 4; ++k) {
    const std::string clone = home.Root() + "/clone" + std::to_string(k);
    GitAt(home.Root(), {"clone", "-q", team, clone});
    ASSERT_EQ(Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, clone).status, 0);
  }
  // The hook check's two questions per repository; the recorded commits of a clean clone are
  // answered from its files.
  EXPECT_LE(GitStarts({"doctor"}, me), ten + 2 * 4);
  ExpectOnlyOwnChanges(30);
}

}  // namespace
