#include "vcs/stack_repair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "storage/db.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/repo_init.h"
#include "vcs/store.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

std::string Dump(const base::json::OJson& j) {
  auto text = base::json::Encode(j);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Runs each test from inside the repository: the operations act on the working directory.
class StackRepairTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  Service svc = NewService();
  std::string old_cwd;

  void SetUp() override {
    char buf[PATH_MAX];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(repo.Dir().c_str()), 0);
  }
  void TearDown() override { (void)chdir(old_cwd.c_str()); }

  RepoInfo Info() {
    auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : RepoInfo{};
  }
  int64_t RepoRow(std::optional<std::string> authoring = std::nullopt) {
    RepoInfo info = Info();
    info.AuthoringBase = authoring;
    auto store = openStore();
    EXPECT_TRUE(store) << store.error().text();
    auto id = upsertRepo(*store, info);
    EXPECT_TRUE(id) << id.error().text();
    (void)store->Close();
    return id ? *id : 0;
  }
  int64_t AddStack(int64_t repo_id, const std::string& bookmark, const std::string& base,
                   const std::string& status = "draft", std::optional<std::string> remote = std::nullopt) {
    auto store = openStore();
    EXPECT_TRUE(store);
    storage::Stack s;
    s.RepoID = repo_id;
    s.Name = "name of " + bookmark;
    s.BookmarkName = bookmark;
    s.BaseRef = base;
    s.BaseCommitID = "0000000";
    s.RemoteName = remote;
    s.Status = status;
    s.CreatedAt = s.UpdatedAt = 1;
    auto id = store->UpsertStack(s);
    EXPECT_TRUE(id) << id.error().text();
    (void)store->Close();
    return id ? *id : 0;
  }
  storage::Stack Stack(int64_t repo_id, const std::string& bookmark) {
    auto store = openStore();
    EXPECT_TRUE(store);
    auto row = store->FindStackByBookmark(repo_id, bookmark);
    EXPECT_TRUE(row && row->has_value()) << bookmark;
    (void)store->Close();
    return row && row->has_value() ? **row : storage::Stack{};
  }
  std::string AuthoringBase() {
    auto store = openStore();
    EXPECT_TRUE(store);
    RepoInfo info = Info();
    auto row = store->FindRepoByIdentity(info.GitCommonDir, info.RootPath);
    (void)store->Close();
    return row && row->has_value() ? (*row)->AuthoringBase.value_or("<none>") : "<no row>";
  }
  // A branch off the current HEAD with one commit of its own; the checkout returns to main.
  void BranchWithCommit(const std::string& branch, const std::string& file, const std::string& content,
                        const std::string& from = "main") {
    repo.Checkout(from);
    repo.CheckoutNew(branch);
    repo.Write(file, content);
    repo.Commit(branch + " work");
    repo.Checkout("main");
  }
  bool Ancestor(const std::string& a, const std::string& b) {
    return repo.TryGit({"merge-base", "--is-ancestor", a, b}).ok();
  }
};

TEST_F(StackRepairTest, DetectsOpenStacksWhoseBaseIsGone) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  for (const char* b : {"feature/x", "feature/y", "feature/z", "feature/w", "feature/at", "feature/closed",
                        "feature/merged", "release@origin"})
    repo.Branch(b);
  // Healthy repository, no row: nothing, no error.
  auto none = svc.DetectMissingStackBaseRefs({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(Dump(ToJSON(*none)), "{}");

  int64_t id = RepoRow();
  int64_t x = AddStack(id, "feature/x", " feature/gone ");
  AddStack(id, "feature/y", "main");                // the default base itself
  AddStack(id, "feature/z", "  ");                  // no base
  AddStack(id, "feature/deleted", "feature/gone");  // its own branch is gone too
  AddStack(id, "feature/closed", "feature/gone", " closed ");
  AddStack(id, "feature/merged", "feature/gone", "MERGED");
  AddStack(id, "feature/w", "release", "draft", std::string(" "));  // found as release@origin
  int64_t at = AddStack(id, "feature/at", "gone@origin", "draft", std::string("upstream"));

  auto got = svc.DetectMissingStackBaseRefs({});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Issues.size(), 2u);
  // Most recently written first.
  EXPECT_EQ(got->Issues[0].StackID, at);
  EXPECT_EQ(got->Issues[0].MissingBaseRef, "gone@origin");
  EXPECT_EQ(got->Issues[1].StackID, x);
  EXPECT_EQ(Dump(ToJSON(got->Issues[1])),
            R"({"stack_id":)" + std::to_string(x) +
                R"(,"name":"name of feature/x","bookmark_name":"feature/x",)"
                R"("missing_base_ref":"feature/gone","default_base_ref":"main"})");
  std::string json = Dump(ToJSON(*got));
  EXPECT_TRUE(json.starts_with(R"({"issues":[{"stack_id":)")) << json;
  EXPECT_TRUE(json.ends_with(R"(],"needs_rebase_onto_default":true,"repair_command":"vorn doctor"})"))
      << json;
}

TEST_F(StackRepairTest, RebasesStacksOntoTheDefaultBranch) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  BranchWithCommit("feature/base", "base.txt", "base\n");
  BranchWithCommit("feature/x", "x.txt", "x\n", "feature/base");
  BranchWithCommit("feature/y", "y.txt", "y\n", "feature/base");
  repo.Write("main.txt", "main moved on\n");
  repo.Commit("main work");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "feature/base");
  repo.Git("branch", "-q", "-D", "feature/base");

  int64_t id = RepoRow(std::string("feature/base"));
  AddStack(id, "feature/x", "feature/base");
  AddStack(id, "feature/y", "feature/base");
  AddStack(id, "feature/old", "feature/base", "closed");  // renamed too, whatever its status

  RebaseOntoDefaultResult result;
  auto st = svc.RepairMissingStackBaseRefs({}, result);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(result.RepoRoot, Info().RootPath);
  ASSERT_EQ(result.Fixed.size(), 2u);
  EXPECT_TRUE(result.Failed.empty());
  EXPECT_EQ(result.Actions,
            (std::vector<std::string>{"rebased stack " + result.Fixed[0].BookmarkName +
                                          " onto main and updated stored base ref from feature/base",
                                      "rebased stack " + result.Fixed[1].BookmarkName +
                                          " onto main and updated stored base ref from feature/base",
                                      "changed VORN authoring base from feature/base to main"}));

  std::string main_sha = repo.Git("rev-parse", "main");
  for (const char* b : {"feature/x", "feature/y"}) {
    EXPECT_TRUE(Ancestor("main", b)) << b;
    storage::Stack s = Stack(id, b);
    EXPECT_EQ(s.BaseRef, "main");
    EXPECT_EQ(s.BaseCommitID, main_sha);
    EXPECT_EQ(s.HeadCommitID.value_or(""), repo.Git("rev-parse", b));
    EXPECT_EQ(s.HeadChangeID.value_or(""), repo.Git("rev-parse", b));  // no trailer: the commit
  }
  EXPECT_EQ(Stack(id, "feature/old").BaseRef, "main");
  EXPECT_EQ(AuthoringBase(), "main");
  // The checkout stays on the last repaired branch.
  EXPECT_EQ(repo.Git("branch", "--show-current"), result.Fixed[1].BookmarkName);

  std::string json = Dump(ToJSON(result));
  EXPECT_TRUE(json.starts_with(R"({"repo_root":")" + result.RepoRoot + R"(","fixed":[{)")) << json;
  EXPECT_EQ(json.find("\"failed\""), std::string::npos);
  EXPECT_NE(json.find(R"("actions":["rebased stack )"), std::string::npos);

  // Nothing left to do.
  RebaseOntoDefaultResult second;
  ASSERT_TRUE(svc.RepairMissingStackBaseRefs({}, second));
  EXPECT_EQ(Dump(ToJSON(second)), R"({"repo_root":")" + result.RepoRoot + R"("})");
}

TEST_F(StackRepairTest, ConflictingRebaseIsAbortedAndReported) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  BranchWithCommit("feature/c", "a.txt", "branch side\n");
  BranchWithCommit("feature/ok", "ok.txt", "ok\n");
  repo.Write("a.txt", "main side\n");
  repo.Commit("main edits the same line");
  std::string before = repo.Git("rev-parse", "feature/c");
  int64_t id = RepoRow();
  AddStack(id, "feature/c", "gone-c");
  AddStack(id, "feature/ok", "gone-ok");

  RebaseOntoDefaultResult result;
  auto st = svc.RepairMissingStackBaseRefs({}, result);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(result.Failed.size(), 1u);
  EXPECT_EQ(result.Failed[0].Issue.BookmarkName, "feature/c");
  EXPECT_TRUE(result.Failed[0].Error.starts_with(
      "rebase stack feature/c onto main: git rebase --onto main main feature/c: exit status 1\n"))
      << result.Failed[0].Error;
  ASSERT_EQ(result.Fixed.size(), 1u);
  EXPECT_EQ(result.Fixed[0].BookmarkName, "feature/ok");

  // No rebase left in progress; the failed branch and its row are as they were.
  EXPECT_FALSE(base::files::Exists(repo.Path(".git/rebase-merge")));
  EXPECT_FALSE(base::files::Exists(repo.Path(".git/rebase-apply")));
  EXPECT_EQ(repo.Git("status").find("rebase"), std::string::npos) << repo.Git("status");
  EXPECT_EQ(repo.Git("rev-parse", "feature/c"), before);
  EXPECT_EQ(Stack(id, "feature/c").BaseRef, "gone-c");
  EXPECT_EQ(Stack(id, "feature/ok").BaseRef, "main");

  std::string json = Dump(ToJSON(result));
  EXPECT_NE(json.find(R"("failed":[{"issue":{"stack_id":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("error":"rebase stack feature/c onto main: )"), std::string::npos);
}

TEST_F(StackRepairTest, RebaseFailuresThatNeverReachGit) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  repo.Branch("feature/x");

  // No repository row.
  MissingStackBaseRef issue{1, "x", "feature/x", "gone", "main"};
  RebaseOntoDefaultResult result;
  auto unregistered = svc.RebaseMissingStackBaseRefs({}, {issue}, result);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().text(), "repo not registered in vorn storage");

  int64_t id = RepoRow();
  AddStack(id, "feature/x", "gone");
  std::string marker_branch = "evil";
  std::vector<MissingStackBaseRef> issues = {
      {1, "blank", "  ", "gone", "main"},
      {2, "opt", "--orphan=" + marker_branch, "gone", "main"},
      {3, "x", "feature/x", "gone", "trunk"},
      {4, "x", "feature/x", "gone", "-main"},
  };
  ASSERT_TRUE(svc.RebaseMissingStackBaseRefs({}, issues, result));
  ASSERT_EQ(result.Failed.size(), 4u);
  EXPECT_EQ(result.Failed[0].Error, "missing bookmark for stack \"blank\"");
  EXPECT_EQ(result.Failed[1].Error,
            "checkout stack branch --orphan=evil: ref \"--orphan=evil\" must not begin with \"-\"");
  EXPECT_EQ(result.Failed[2].Error, "default base ref \"trunk\" does not exist");
  EXPECT_EQ(result.Failed[3].Error, "default base ref \"-main\" does not exist");
  EXPECT_TRUE(result.Fixed.empty());
  EXPECT_FALSE(repo.TryGit({"rev-parse", "--verify", "refs/heads/evil"}).ok());
  EXPECT_EQ(repo.Git("branch", "--show-current"), "main");
  EXPECT_EQ(Stack(id, "feature/x").BaseRef, "gone");
}

TEST_F(StackRepairTest, RepairWithoutIssuesResetsAMissingAuthoringBase) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  repo.Branch("develop");
  int64_t id = RepoRow(std::string(" gone-base "));
  AddStack(id, "feature/merged-away", "gone-base", "merged");

  RebaseOntoDefaultResult result;
  ASSERT_TRUE(svc.RepairMissingStackBaseRefs({}, result));
  EXPECT_EQ(result.Actions, std::vector<std::string>{"updated repo authoring base from gone-base to main"});
  EXPECT_EQ(AuthoringBase(), "main");
  EXPECT_EQ(Stack(id, "feature/merged-away").BaseRef, "main");

  // An authoring base that exists is left alone.
  RepoRow(std::string("develop"));
  RebaseOntoDefaultResult again;
  ASSERT_TRUE(svc.RepairMissingStackBaseRefs({}, again));
  EXPECT_TRUE(again.Actions.empty());
  EXPECT_EQ(AuthoringBase(), "develop");
}

TEST_F(StackRepairTest, StaleStacksAreListedAndClosed) {
  repo.Write("a.txt", "a\n");
  repo.Commit("root");
  repo.Branch("feature/live");
  StaleStackCleanupResult empty;
  ASSERT_TRUE(svc.ListStaleStacks({}, empty));
  EXPECT_EQ(Dump(ToJSON(empty)), R"({"repo_root":")" + Info().RootPath + R"(","stale":null,"actions":null})");

  int64_t id = RepoRow();
  AddStack(id, "feature/live", "main");
  int64_t gone = AddStack(id, " feature/gone ", "main", "draft");
  AddStack(id, "feature/done", "main", "Closed");
  AddStack(id, "", "main");

  StaleStackCleanupResult listed;
  ASSERT_TRUE(svc.ListStaleStacks({}, listed));
  ASSERT_EQ(listed.Stale.size(), 1u);
  EXPECT_EQ(
      Dump(ToJSON(listed)),
      R"({"repo_root":")" + Info().RootPath + R"(","stale":[{"stack_id":)" + std::to_string(gone) +
          R"(,"name":"name of  feature/gone ","bookmark_name":"feature/gone","status":"draft"}],"actions":null})");
  EXPECT_EQ(Stack(id, " feature/gone ").Status, "draft");

  StaleStackCleanupResult cleaned;
  ASSERT_TRUE(svc.CleanupStaleStacks({}, cleaned));
  ASSERT_EQ(cleaned.Stale.size(), 1u);
  EXPECT_EQ(cleaned.Actions, std::vector<std::string>{"closed stale stack feature/gone"});
  EXPECT_EQ(Stack(id, " feature/gone ").Status, "closed");
  EXPECT_EQ(Stack(id, "feature/live").Status, "draft");

  StaleStackCleanupResult after;
  ASSERT_TRUE(svc.ListStaleStacks({}, after));
  EXPECT_TRUE(after.Stale.empty());
}

TEST_F(StackRepairTest, OutsideARepositoryEveryOperationFails) {
  std::string outside = home.Root() + "/plain";
  std::filesystem::create_directories(outside);
  ASSERT_EQ(chdir(outside.c_str()), 0);
  EXPECT_FALSE(svc.DetectMissingStackBaseRefs({}));
  RebaseOntoDefaultResult r;
  EXPECT_FALSE(svc.RepairMissingStackBaseRefs({}, r));
  EXPECT_EQ(r.RepoRoot, "");
  StaleStackCleanupResult s;
  EXPECT_FALSE(svc.CleanupStaleStacks({}, s));
  EXPECT_EQ(s.RepoRoot, "");
}

}  // namespace
