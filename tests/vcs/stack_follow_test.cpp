// Stacks that follow their branch where no hook reports the change: stack repair (its own
// rebase runs the installed hooks) and the push-time recovery, with the hooks `vorn init`
// installs in a real repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"
#include "vcs/push_services.h"
#include "vcs/repo_init.h"
#include "vcs/revision.h"
#include "vcs/stack_repair.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

// Runs from inside the repository: stack repair acts on the working directory.
class StackFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(repo.Dir().c_str()), 0);
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    Commit("a.txt", "Root");
  }
  void TearDown() override { (void)chdir(old_cwd.c_str()); }

  RepoInfo Info() {
    auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : RepoInfo{};
  }
  std::string Commit(const std::string& file, const std::string& subject) {
    repo.Write(file, subject + "\n");
    repo.Git("add", file);
    repo.Git("commit", "-q", "-m", subject);
    return repo.Head();
  }
  std::string IDOf(const std::string& rev) {
    auto ids = ParseRevisionIDsFromMessage(repo.Git("log", "-1", "--format=%B", rev));
    return ids.empty() ? "" : ids.back();
  }
  // "id@commit" of the listed revs, as a stack should list them.
  std::vector<std::string> At(const std::vector<std::string>& revs) {
    std::vector<std::string> out;
    for (const auto& rev : revs) out.push_back(IDOf(rev) + "@" + repo.Git("rev-parse", rev));
    return out;
  }
  // The stack's members ("id@commit" in position order) and its head, read with the store.
  std::vector<std::string> Listing(const std::string& bookmark, std::string* head = nullptr) {
    std::vector<std::string> out;
    auto store = openStore();
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return out;
    RepoInfo info = Info();
    auto row = store->FindRepoByIdentity(info.GitCommonDir, info.RootPath);
    auto stack = row && row->has_value() ? store->FindStackByBookmark((*row)->ID, bookmark)
                                         : Result<std::optional<storage::Stack>>(std::nullopt);
    if (stack && stack->has_value()) {
      if (head) *head = (*stack)->HeadChangeID.value_or("") + "@" + (*stack)->HeadCommitID.value_or("");
      auto members = store->ListChangesByStackID((*stack)->ID);
      EXPECT_TRUE(members) << members.error().text();
      if (members)
        for (const auto& c : *members) out.push_back(c.JJChangeID + "@" + c.CurrentCommitID);
    }
    (void)store->Close();
    return out;
  }
  // What commit recording and rewrites write, without the repository row.
  std::string Rows() {
    auto db = home.VornHome() + "/vorn.db";
    auto r = platform::Run({"sqlite3", "-batch", db,
                            "select * from changes; select * from change_revisions;"
                            "select * from stacks; select * from stack_changes;"});
    EXPECT_TRUE(r && r->ok());
    return r ? r->out : "";
  }
  // A stack feature/x grown from feature/base (the stored authoring base), whose base is then
  // merged into main and deleted. With conflict, main changes the file feature/x's second
  // commit writes, so the repair's rebase stops after one pick.
  void MissingBase(bool conflict) {
    RepoInfo info = Info();
    info.AuthoringBase = "feature/base";
    auto store = openStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsertRepo(*store, info));
    (void)store->Close();
    repo.CheckoutNew("feature/base");
    Commit("base.txt", "Base work");
    repo.CheckoutNew("feature/x");
    Commit("x1.txt", "X one");
    Commit("shared.txt", "X two");
    repo.Checkout("main");
    repo.Git("merge", "-q", "--no-ff", "--no-edit", "feature/base");
    if (conflict) Commit("shared.txt", "Main's shared");
    repo.Git("branch", "-q", "-D", "feature/base");
  }

  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  Service svc = NewService();
  std::string old_cwd;
};

TEST_F(StackFollowTest, RepairedStackListsItsRebasedBranch) {
  MissingBase(false);
  ASSERT_EQ(Listing("feature/x").size(), 2u);
  RebaseOntoDefaultResult result;
  auto st = svc.RepairMissingStackBaseRefs({}, result);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(result.Fixed.size(), 1u) << (result.Failed.empty() ? "" : result.Failed[0].Error);
  std::string head;
  EXPECT_EQ(Listing("feature/x", &head), At({"feature/x~1", "feature/x"}));
  EXPECT_EQ(head, At({"feature/x"})[0]);
  EXPECT_EQ(repo.Git("rev-parse", "feature/x~2"), repo.Git("rev-parse", "main"));
}

TEST_F(StackFollowTest, RepairWhoseRebaseStopsLeavesTheStoreAsItWas) {
  MissingBase(true);
  const std::string before = Rows();
  const std::string tip = repo.Git("rev-parse", "feature/x");
  RebaseOntoDefaultResult result;
  ASSERT_TRUE(svc.RepairMissingStackBaseRefs({}, result));
  ASSERT_EQ(result.Failed.size(), 1u);
  EXPECT_NE(result.Failed[0].Error.find("rebase stack feature/x onto main"), std::string::npos)
      << result.Failed[0].Error;
  // Aborted: no rebase left behind, the branch as it was, the store as it was.
  EXPECT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
  EXPECT_EQ(repo.Git("rev-parse", "feature/x"), tip);
  EXPECT_EQ(Rows(), before);
}

TEST_F(StackFollowTest, PushRecordsAMergeAndItsStackHeadFollows) {
  repo.CheckoutNew("feature/m");
  Commit("m1.txt", "M one");
  Commit("m2.txt", "M two");
  const std::vector<std::string> feature = Listing("feature/m");
  repo.Checkout("main");
  Commit("main.txt", "Main work");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "feature/m");
  ASSERT_EQ(IDOf("HEAD").size(), 22u);  // stamped, but git runs no post-commit for a merge
  EXPECT_EQ(Listing("main"), At({"main~2", "main~1"}));

  auto ids = RevisionIDsInGitRange({}, repo.Dir(), "main");
  ASSERT_TRUE(ids) << ids.error().text();
  int restored = 0;
  auto st = RecoverMissingRevisions(svc, {}, Info(), *ids, restored);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(restored, 1);
  std::string head;
  EXPECT_EQ(Listing("main", &head), At({"main~2", "main~1", "main"}));
  EXPECT_EQ(head, At({"main"})[0]);
  EXPECT_EQ(Listing("feature/m"), feature);
}

// A topic branch's walk takes in what its merges brought that no other branch holds (a side
// branch merged, then deleted), each before its merge; a merged branch that still exists keeps
// its commits, and a branch stacked on the topic takes nothing away. The default branch keeps
// its first-parent line.
TEST_F(StackFollowTest, TopicWalkTakesInWhatItsMergesBroughtThatNoOtherBranchHolds) {
  const std::string root = repo.Head();
  repo.CheckoutNew("feature/t");
  const std::string t1 = Commit("t1.txt", "T one");
  repo.CheckoutNew("side");
  const std::string s1 = Commit("s1.txt", "S one");
  const std::string s2 = Commit("s2.txt", "S two");
  repo.Checkout("feature/t");
  const std::string t2 = Commit("t2.txt", "T two");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "side");
  const std::string merged_side = repo.Head();
  repo.Git("branch", "-q", "-D", "side");
  repo.Git("checkout", "-q", "-b", "kept", root);
  const std::string k1 = Commit("k1.txt", "K one");
  repo.Checkout("feature/t");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "kept");
  const std::string merged_kept = repo.Head();
  repo.CheckoutNew("feature/t2");
  Commit("u1.txt", "U one");
  repo.Checkout("main");
  repo.Git("checkout", "-q", "-b", "gone");
  Commit("g1.txt", "G one");
  repo.Checkout("main");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "gone");
  repo.Git("branch", "-q", "-D", "gone");

  storage::Stack topic;
  topic.BookmarkName = "feature/t";
  topic.BaseRef = "main";
  auto walk = stackBranchCommits(svc, {}, Info(), topic, {});
  ASSERT_TRUE(walk) << walk.error().text();
  ASSERT_TRUE(walk->has_value());
  EXPECT_EQ(**walk, (std::vector<std::string>{t1, t2, s1, s2, merged_side, merged_kept}));
  EXPECT_EQ(std::count(walk->value().begin(), walk->value().end(), k1), 0);

  storage::Stack trunk;
  trunk.BookmarkName = "main";
  trunk.BaseRef = "main";
  walk = stackBranchCommits(svc, {}, Info(), trunk, {});
  ASSERT_TRUE(walk) << walk.error().text();
  ASSERT_TRUE(walk->has_value());
  EXPECT_EQ(**walk, (std::vector<std::string>{root, repo.Head()}));

  // The walks read from the object files are git's: with them left to git (an empty grafts
  // file, which changes nothing git walks), every stack walks the same, one whose branch is
  // gone included, and one based on a remote-tracking branch too.
  repo.Git("update-ref", "refs/remotes/origin/main", root);
  storage::Stack onRemote = topic;
  onRemote.RemoteName = "origin";
  onRemote.BaseCommitID = t1;
  storage::Stack gone = topic;
  gone.BookmarkName = "feature/none";
  const std::vector<const storage::Stack*> stacks = {&topic, &trunk, &onRemote, &gone};
  std::vector<Result<std::optional<std::vector<std::string>>>> fromFiles;
  for (const auto* stack : stacks) fromFiles.push_back(stackBranchCommits(svc, {}, Info(), *stack, {}));
  repo.Write(".git/info/grafts", "");
  for (size_t i = 0; i < stacks.size(); ++i) {
    auto fromGit = stackBranchCommits(svc, {}, Info(), *stacks[i], {});
    ASSERT_TRUE(fromGit && fromFiles[i]) << i;
    EXPECT_EQ(*fromGit, *fromFiles[i]) << i;
  }
}

TEST_F(StackFollowTest, PushLeavesCopiesAndMovesWhatLeftItsBranch) {
  repo.CheckoutNew("feature/c");
  const std::string source = Commit("c.txt", "C work");
  const std::string id = IDOf("HEAD");
  repo.Checkout("main");
  Commit("main.txt", "Main work");
  repo.Git("cherry-pick", source);
  ASSERT_EQ(IDOf("HEAD"), id);
  ASSERT_NE(repo.Head(), source);

  int restored = 0;
  auto ids = RevisionIDsInGitRange({}, repo.Dir(), "main");
  ASSERT_TRUE(ids);
  ASSERT_TRUE(RecoverMissingRevisions(svc, {}, Info(), *ids, restored));
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(Listing("feature/c"), std::vector<std::string>{id + "@" + source});
  EXPECT_EQ(Listing("main"), At({"main~2", "main~1"}));

  // An amend the hooks did not see (opted out at the time): the push moves the change.
  repo.Checkout("feature/c");
  repo.Git("config", "vorn.enabled", "false");
  platform::RunOptions later;
  later.env_set = {{"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}};
  ASSERT_TRUE(repo.TryGit({"commit", "-q", "--amend", "--no-edit"}, later).ok());
  repo.Git("config", "--unset", "vorn.enabled");
  ids = RevisionIDsInGitRange({}, repo.Dir(), "feature/c");
  ASSERT_TRUE(ids);
  ASSERT_TRUE(RecoverMissingRevisions(svc, {}, Info(), *ids, restored));
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(Listing("feature/c"), std::vector<std::string>{id + "@" + repo.Head()});
}

TEST_F(StackFollowTest, BranchNamedLikeARemoteOneIsNotStale) {
  repo.CheckoutNew("origin/topic");
  Commit("t.txt", "Topic");
  repo.Checkout("main");
  StaleStackCleanupResult stale;
  ASSERT_TRUE(svc.ListStaleStacks({}, stale));
  EXPECT_TRUE(stale.Stale.empty());
  repo.Git("branch", "-q", "-D", "origin/topic");
  ASSERT_TRUE(svc.ListStaleStacks({}, stale));
  ASSERT_EQ(stale.Stale.size(), 1u);
  EXPECT_EQ(stale.Stale[0].BookmarkName, "origin/topic");
}

// A branch about to move counts at its new tip: what only its old tip held is off every branch.
TEST_F(StackFollowTest, CommitsOffBranchesCountTheMovingBranchAtItsNewTip) {
  const std::string root = repo.Head();
  repo.Git("checkout", "-q", "-b", "topic");
  const std::string old_tip = Commit("b.txt", "B");
  repo.Git("checkout", "-q", "main");
  auto plain = commitsOffBranches(svc, {}, repo.Dir(), {old_tip, root});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty()) << "topic still holds its tip";
  auto moving = commitsOffBranches(svc, {}, repo.Dir(), {old_tip, root}, "topic", root);
  ASSERT_TRUE(moving);
  EXPECT_EQ(*moving, std::set<std::string>{old_tip});
}

}  // namespace
