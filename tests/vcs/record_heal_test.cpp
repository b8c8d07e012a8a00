// Which commits are this store's to heal: ids vorn could have made, git's reflog as the record of
// what this clone made, the ref tips read from the files, and the walk's count that is exact or
// says it is a lower bound.
#include "vcs/record_heal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "storage/db.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"
#include "vcs/repo_init.h"
#include "vcs/revision.h"
#include "vcs/store.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

TEST(CouldBeRevisionID, OnlyWhatVornMakes) {
  for (int i = 0; i < 200; ++i) {
    auto id = GenerateRevisionID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(couldBeRevisionID(*id)) << *id;
  }
  struct Case {
    std::string id;
    bool made;
  };
  const std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true},
      {"abcdefghijklmnopqrs-_w", true},
      {std::string(400, 'A'), false},
      {std::string(21, 'A'), false},
      {std::string(23, 'A'), false},
      {"AAAAAAAAAAAAAAAAAAAAAB", false},  // bits 16 bytes do not have
      {"AAAAAAAAAAAAAAAAAAAA+A", false},  // standard base64, not URL-safe
      {"AAAAAAAAAAAAAAAAAAAA/A", false},
      {"AAAAAAAAAAAAAAAAAAAA=A", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(couldBeRevisionID(c.id), c.made) << c.id;
}

// Messages as git 2.39 writes them into the reflog.
TEST(ReflogEntryMakesCommit, MadeHereOrBroughtIn) {
  struct Case {
    std::string message;
    bool made;
  };
  const std::vector<Case> cases = {
      {"commit: mine", true},
      {"commit (initial): first", true},
      {"commit (amend): mine2", true},
      {"commit (merge): Merge branch 'x'", true},
      {"cherry-pick: mine3", true},
      {"revert: Revert \"apy\"", true},
      {"am: Revert \"apy\"", true},
      {"rebase (pick): apy", true},
      {"rebase -i (reword): apy", true},
      {"rebase -i (squash): # This is a combination of 2 commits.", true},
      {"rebase -i (fixup): x", true},
      {"rebase (continue): resolved", true},
      {"pull -q --rebase (pick): mine2", true},
      {"merge ap: Merge made by the 'ort' strategy.", true},
      {"pull -q --no-rebase: Merge made by the 'ort' strategy.", true},
      {"pull: Fast-forward", false},
      {"merge origin/main: Fast-forward", false},
      {"clone: from /tmp/team.git", false},
      {"checkout: moving from main to t", false},
      {"rebase (start): checkout main", false},
      {"rebase: fast-forward", false},
      {"rebase (finish): returning to refs/heads/t", false},
      {"pull -q --rebase (finish): refs/heads/main onto ba30978", false},
      {"reset: moving to HEAD~1", false},
      {"branch: Created from HEAD", false},
      {"fetch origin main:main: fast-forward", false},
      {"committed-by-a-tool: x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reflogEntryMakesCommit(c.message), c.made) << c.message;
}

std::string Entry(char old_id, char new_id, const std::string& message) {
  return std::string(40, old_id) + " " + std::string(40, new_id) +
         " Ada <ada@example.com> 1700000000 +0000\t" + message + "\n";
}

// The newest entry of each work tree's HEAD log, where it made its commit within the window: its
// hook may still be running. A rebase that ended, a checkout, an entry dated after now or before
// the window, and a window of none spare nothing.
TEST(CommitsJustMade, OnlyTheNewestCommitOfEachWorkTreeWithinTheWindow) {
  test::TempHome home;
  const std::string common = home.Root() + "/git";
  const int64_t now = 1700000100;
  auto at = [](char old_id, char new_id, int64_t when, const std::string& message) {
    return std::string(40, old_id) + " " + std::string(40, new_id) + " Ada <ada@example.com> " +
           std::to_string(when) + " +0200\t" + message + "\n";
  };
  struct Case {
    std::string name, head, side;
    std::chrono::milliseconds window;
    std::set<std::string> spared;
  };
  const std::string older = at('0', 'a', now - 60, "commit: older");
  const std::vector<Case> cases = {
      {"a commit just made",
       older + at('a', 'b', now - 1, "commit: mine"),
       "",
       std::chrono::seconds(2),
       {std::string(40, 'b')}},
      {"an amend",
       older + at('a', 'b', now, "commit (amend): mine"),
       "",
       std::chrono::seconds(2),
       {std::string(40, 'b')}},
      {"made before the window",
       older + at('a', 'b', now - 3, "commit: mine"),
       "",
       std::chrono::seconds(2),
       {}},
      {"dated after now", older + at('a', 'b', now + 60, "commit: mine"), "", std::chrono::seconds(2), {}},
      {"a rebase that ended",
       older + at('a', 'c', now, "rebase (pick): mine") +
           at('c', 'c', now, "rebase (finish): returning to refs/heads/t"),
       "",
       std::chrono::seconds(2),
       {}},
      {"a checkout after it",
       older + at('a', 'b', now, "commit: mine") + at('b', 'a', now, "checkout: moving"),
       "",
       std::chrono::seconds(2),
       {}},
      {"no window", older + at('a', 'b', now, "commit: mine"), "", std::chrono::milliseconds(0), {}},
      {"each work tree's newest",
       older + at('a', 'b', now, "commit: mine"),
       at('a', 'd', now, "cherry-pick: side"),
       std::chrono::seconds(2),
       {std::string(40, 'b'), std::string(40, 'd')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common);
    test::WriteFile(common + "/logs/HEAD", c.head);
    if (!c.side.empty()) test::WriteFile(common + "/worktrees/side/logs/HEAD", c.side);
    auto spared = CommitsJustMade(common, now * 1000 + 400, c.window);
    ASSERT_TRUE(spared);
    EXPECT_EQ(*spared, c.spared);
  }
  fs::remove_all(common);
  fs::create_directories(common + "/reftable");
  EXPECT_FALSE(CommitsJustMade(common, now * 1000, std::chrono::seconds(2))) << "git's to tell";
}

// A HEAD's log: what a clone or pull brought is not made here; a rebase's picks are the branch's
// it returned to, unless the branch's own log names another.
TEST(MadeHere, FromTheLogsOfHeadAndTheBranches) {
  MadeHere made;
  made.addLog(Entry('0', 'a', "clone: from /tmp/team.git") + Entry('a', 'b', "commit: mine") +
                  Entry('b', 'c', "pull: Fast-forward") + Entry('c', 'c', "checkout: moving from main to t") +
                  Entry('c', 'd', "commit: on t") + Entry('d', 'c', "rebase (start): checkout main") +
                  Entry('c', 'e', "rebase (pick): on t") +
                  Entry('e', 'e', "rebase (finish): returning to refs/heads/t") +
                  Entry('e', 'f', "commit: detached") + Entry('f', '0', "checkout: moving to nothing"),
              "");
  made.addLog(Entry('0', 'a', "clone: from /tmp/team.git") + Entry('a', 'b', "commit: mine") +
                  Entry('b', 'c', "pull: Fast-forward"),
              "main");
  made.addLog(Entry('c', 'd', "commit: on t") + Entry('d', 'e', "rebase (finish): refs/heads/t onto c"), "t");
  EXPECT_FALSE(made.contains(std::string(40, 'a')));
  EXPECT_FALSE(made.contains(std::string(40, 'c')));
  EXPECT_FALSE(made.contains(std::string(40, '0')));
  EXPECT_EQ(made.branchOf(std::string(40, 'b')), "main");
  EXPECT_EQ(made.branchOf(std::string(40, 'd')), "t");
  EXPECT_EQ(made.branchOf(std::string(40, 'e')), "t");  // the pick, from HEAD's log
  EXPECT_TRUE(made.contains(std::string(40, 'f')));
  EXPECT_EQ(made.branchOf(std::string(40, 'f')), "");
  EXPECT_EQ(made.commits().size(), 4u);
}

// The search from the newest entry back answers as the full read does: only an entry's new
// commit counts (not its old one, not a message that names it), and only where it made the commit.
TEST(MadeHere, ALogSearchedFromItsEndAnswersAsTheFullRead) {
  const std::string head = Entry('0', 'a', "clone: from /tmp/team.git") + Entry('a', 'b', "commit: mine") +
                           Entry('b', 'c', "pull: Fast-forward") +
                           Entry('c', 'd', "commit: names " + std::string(40, 'e')) +
                           Entry('d', 'b', "reset: moving to HEAD~2") + Entry('b', 'f', "commit (amend): f");
  MadeHere made;
  made.addLog(head, "");
  for (char id : std::string("0abcdef")) {
    const std::string commit(40, id);
    EXPECT_EQ(MadeHere::LogMade(head, commit), made.contains(commit)) << id;
  }
  EXPECT_FALSE(MadeHere::LogMade("", std::string(40, 'b')));
  EXPECT_FALSE(MadeHere::LogMade(head, ""));
}

class HealRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    remote = repo.BareRemote();
    Commit("a.txt", "Root");
    repo.Git("push", "-q", "origin", "main");
  }
  std::string Commit(const std::string& file, const std::string& subject) {
    repo.Write(file, subject + "\n");
    repo.Git("add", file);
    repo.Git("commit", "-q", "-m", subject);
    return repo.Head();
  }
  RepoInfo Info() {
    auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : RepoInfo{};
  }
  // Commits made with post-commit moved aside.
  std::vector<std::string> Unrecorded(int n) {
    fs::rename(repo.Path(".git/hooks/post-commit"), repo.Path(".git/hooks/post-commit.away"));
    std::vector<std::string> made;
    for (int i = 0; i < n; ++i)
      made.push_back(Commit("u" + std::to_string(i) + ".txt", "Unseen " + std::to_string(i)));
    fs::rename(repo.Path(".git/hooks/post-commit.away"), repo.Path(".git/hooks/post-commit"));
    return made;
  }

  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  std::string remote;
  Service svc = NewService();
};

// The ref files say what `git for-each-ref` says: loose refs over packed ones, remote-tracking
// tips apart, a symbolic origin/HEAD left out; a ref file git would judge leaves it to git.
TEST_F(HealRepoTest, RefTipsFromTheFilesAreGitsOwn) {
  repo.Git("branch", "feat/one");
  Commit("b.txt", "Two");
  repo.Git("push", "-q", "origin", "main");
  repo.Git("pack-refs", "--all");
  Commit("c.txt", "Three");  // main loose again, over its packed line
  repo.Git("branch", "loose");
  repo.Git("remote", "set-head", "origin", "main");
  auto tips = refTipsFromFiles(repo.Path(".git"));
  ASSERT_TRUE(tips);
  std::map<std::string, std::string> want;
  for (const auto& line : base::SplitLines(
           repo.Git("for-each-ref", "--format=%(refname:lstrip=2) %(objectname)", "refs/heads/"))) {
    auto f = base::Fields(line);
    want[f[0]] = f[1];
  }
  EXPECT_EQ(tips->branches, want);
  EXPECT_EQ(tips->remote_commits, (std::set<std::string>{repo.Git("rev-parse", "origin/main")}));

  test::WriteFile(repo.Path(".git/refs/heads/broken"), "not an id\n");
  EXPECT_FALSE(refTipsFromFiles(repo.Path(".git")));
}

// The files answer for a commit made here, on a branch or in a linked worktree, and for a
// teammate's commit a fetch brought in, as git's own log of the reflogs does.
TEST_F(HealRepoTest, TheReflogFilesTellWhatThisCloneMade) {
  test::RunGit(home.Root(), {"clone", "-q", remote, "mate"});
  GitRepo mate = GitRepo::Open(home.Root() + "/mate");
  mate.Write("m.txt", "mate\n");
  mate.Git("add", "m.txt");
  mate.Git("commit", "-q", "-m", "Teammate");
  mate.Git("push", "-q", "origin", "main");
  const std::string theirs = mate.Head();
  const std::string mine = Commit("b.txt", "Mine");
  GitRepo side = repo.Worktree(home.Root() + "/side", "side");
  side.Write("s.txt", "side\n");
  side.Git("add", "s.txt");
  side.Git("commit", "-q", "-m", "Side");
  const std::string beside = side.Head();
  repo.Git("fetch", "-q", "origin");
  repo.Git("merge", "-q", "--no-edit", "origin/main");  // a merge commit, made here
  const std::string merged = repo.Head();

  const MadeHere read = MadeHere::Read(svc, {}, Info());
  for (const auto& [name, commit] : std::vector<std::pair<std::string, std::string>>{
           {"mine", mine}, {"beside", beside}, {"merged", merged}, {"theirs", theirs}}) {
    SCOPED_TRACE(name);
    auto held = MadeHere::HoldsFromFiles(repo.Path(".git"), commit);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, read.contains(commit));
    EXPECT_EQ(*held, name != "theirs");
  }
}

// Without --fix the walk stops at its limit and its count says so; with none it is exact.
TEST_F(HealRepoTest, TheCountIsExactOrALowerBound) {
  const auto unseen = Unrecorded(5);
  RepoInfo info = Info();
  auto store = openStore();
  ASSERT_TRUE(store);
  auto row = store->FindRepoByIdentity(info.GitCommonDir, info.RootPath);
  ASSERT_TRUE(row && row->has_value());
  const MadeHere made = MadeHere::Read(svc, {}, info);
  for (const auto& c : unseen) EXPECT_EQ(made.branchOf(c), "main");
  HealRepo heal{info, *store, (*row)->ID, made, nullptr};
  for (size_t limit : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(limit);
    auto gaps = FindUnrecordedCommits(svc, {}, heal, {"main"}, limit);
    ASSERT_TRUE(gaps) << gaps.error().text();
    ASSERT_EQ(gaps->size(), 1u);
    EXPECT_EQ((*gaps)[0].AtLeast, limit != 0);
    // Beyond the limit the reflog still names what was made here.
    if (limit == 0)
      EXPECT_EQ((*gaps)[0].Commits.size(), 5u);
    else
      EXPECT_GE((*gaps)[0].Commits.size(), 3u);
  }
  (void)store->Close();
}

}  // namespace
