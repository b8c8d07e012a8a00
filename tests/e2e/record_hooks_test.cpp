// Commit recording end to end: the three adapters installed as a repository's hooks, real git
// commits, amends and rebases, and the rows read back from vorn.db with SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "storage/db.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;
using vorn::test::GitRepo;

namespace {

using test::LastRevisionID;
using test::ShellQuote;

class RecordE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    const std::string bin = ShellQuote(test::VornBinary());
    const std::string top = "--repo \"$(git rev-parse --show-toplevel)\"";
    WriteHook("prepare-commit-msg",
              "exec " + bin + " __hooks prepare-commit-msg " + top + " --message-path \"$1\"");
    WriteHook("post-commit", "exec " + bin + " __hooks post-commit " + top);
    WriteHook("post-rewrite", "exec " + bin + " __hooks post-rewrite " + top);
    repo.Write("README.md", "hello\n");
    main_head = repo.Commit("initial");
  }

  void WriteHook(const std::string& name, const std::string& body) {
    ASSERT_TRUE(
        base::files::WriteAtomic(repo.Dir() + "/.git/hooks/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }

  std::string main_head;
};

TEST_F(RecordE2E, FeatureBranchCommitIsFiledUnderItsStackOnce) {
  std::string main_id = IDOf("HEAD");
  repo.CheckoutNew("feature/login-page");
  std::string head = Commit("login.txt", "Add login page");
  std::string id = IDOf("HEAD");
  ASSERT_EQ(id.size(), 22u);

  EXPECT_EQ(Sql("select current_commit_id, description, parent_change_id, status from changes "
                "where jj_change_id = '" +
                id + "'"),
            head + "|Add login page|" + main_id + "|draft");
  EXPECT_EQ(Sql("select changed_files_json, jj_operation_id from change_revisions "
                "where jj_commit_id = '" +
                head + "'"),
            "[\"login.txt\"]|" + head);
  EXPECT_EQ(Sql("select name, base_ref, base_commit_id, head_change_id, head_commit_id, status "
                "from stacks where bookmark_name = 'feature/login-page'"),
            "login-page|main|" + main_head + "|" + id + "|" + head + "|draft");
  EXPECT_EQ(Sql("select c.jj_change_id, sc.position from stack_changes sc "
                "join stacks s on s.id = sc.stack_id join changes c on c.id = sc.change_id "
                "where s.bookmark_name = 'feature/login-page'"),
            id + "|1");
  // The first commit on main: its own stack, based on the commit itself (no parent).
  EXPECT_EQ(Sql("select name, base_ref, base_commit_id from stacks where bookmark_name = 'main'"),
            "main|main|" + main_head);
  // Recording is not initialisation.
  EXPECT_EQ(Count("select count(*) from initialized_repos"), 0);

  // Running the adapter again for the same HEAD writes nothing.
  std::string before = Dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = test::RunVorn({"__hooks", "post-commit", "--repo", repo.Dir()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Dump(), before);
}

TEST_F(RecordE2E, AmendKeepsOneChangeWithTwoRevisions) {
  std::string first = Commit("a.txt", "Add a");
  std::string id = IDOf("HEAD");
  repo.Write("a.txt", "changed\n");
  Git({"add", "a.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  std::string amended = repo.Head();
  ASSERT_NE(amended, first);
  EXPECT_EQ(IDOf("HEAD"), id);

  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), amended);
  EXPECT_EQ(Sql("select jj_commit_id from change_revisions r join changes c on c.id = r.change_id "
                "where c.jj_change_id = '" +
                id + "' order by r.id"),
            first + "\n" + amended);
  EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = 'main'"), amended);
  EXPECT_EQ(Count("select count(*) from stack_changes sc join changes c on c.id = sc.change_id "
                  "where c.jj_change_id = '" +
                  id + "'"),
            1);
  ExpectChangesMatchCommits();
}

TEST_F(RecordE2E, NewMessageAndAutosquashLeaveNoGhostChanges) {
  // An amend that replaces the message gives the commit a new id: the old change stays with
  // the old commit instead of joining the new one.
  Commit("a.txt", "Add a");
  std::string old_id = IDOf("HEAD");
  Git({"commit", "-q", "--amend", "-m", "Add a, reworded"});
  EXPECT_NE(IDOf("HEAD"), old_id);
  ExpectChangesMatchCommits();

  // A fixup folded into its target by autosquash: the fixup's change stays on its own
  // (now unreachable) commit, the target's change moves to the squashed commit.
  std::string target = Commit("b.txt", "Add b");
  std::string target_id = IDOf("HEAD");
  Commit("c.txt", "Add c");
  repo.Write("b.txt", "fixed\n");
  Git({"add", "b.txt"});
  Git({"commit", "-q", "--fixup", target});
  Git({"rebase", "-q", "-i", "--autosquash", "HEAD~3"});
  std::string squashed = repo.Git("rev-parse", "HEAD~1");
  EXPECT_EQ(IDOf(squashed), target_id);
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + target_id + "'"), squashed);
  ExpectChangesMatchCommits();
}

TEST_F(RecordE2E, RebaseFilesCommitsUnderTheRebasedBranch) {
  repo.CheckoutNew("feature/many");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    Commit("f" + std::to_string(i) + ".txt", "Feature step " + std::to_string(i));
    ids.push_back(IDOf("HEAD"));
  }
  repo.Checkout("main");
  Commit("m.txt", "Main moves on");
  repo.Checkout("feature/many");
  Git({"rebase", "-q", "main"});

  EXPECT_EQ(Count("select count(*) from stacks where bookmark_name = ''"), 0);
  EXPECT_EQ(Count("select count(*) from stack_changes sc join stacks s on s.id = sc.stack_id "
                  "where s.bookmark_name = 'feature/many'"),
            10);
  EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = 'feature/many'"), repo.Head());
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + ids[i] + "'"),
              repo.Git("rev-parse", "HEAD~" + std::to_string(9 - i)));
  ExpectChangesMatchCommits();
}

TEST_F(RecordE2E, DetachedHeadAndPendingCommitContext) {
  Git({"checkout", "-q", "--detach"});
  std::string detached = Commit("d.txt", "Detached work");
  EXPECT_EQ(Sql("select s.name, s.head_commit_id from stacks s where s.bookmark_name = ''"), "|" + detached);

  // A pending context names the branch; it is read once and removed.
  repo.Checkout("main");
  const std::string pending = repo.Dir() + "/.git/vorn-pending-commit.json";
  ASSERT_TRUE(base::files::WriteAtomic(
      pending, R"({"worktree_root":"","git_common_dir":"","branch":"feature/a"})", 0644));
  std::string filed = Commit("p.txt", "Pending branch");
  EXPECT_FALSE(base::files::Exists(pending));
  EXPECT_EQ(Sql("select name, head_commit_id from stacks where bookmark_name = 'feature/a'"), "a|" + filed);

  // An unreadable context is ignored (and removed): the commit goes to the current branch.
  ASSERT_TRUE(base::files::WriteAtomic(pending, "{not json", 0644));
  std::string plain = Commit("q.txt", "Current branch");
  EXPECT_FALSE(base::files::Exists(pending));
  EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = 'main'"), plain);
}

TEST_F(RecordE2E, LinkedWorktreeSharesTheRepositoryRow) {
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature/wt");
  wt.Write("w.txt", "w\n");
  std::string head = wt.Commit("Worktree work");
  std::string id = LastRevisionID(wt.Git("log", "-1", "--format=%B"));
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(Count("select count(*) from repos"), 1);
  EXPECT_EQ(Sql("select s.name, s.head_change_id from stacks s join repos r on r.id = s.repo_id "
                "where s.bookmark_name = 'feature/wt'"),
            "wt|" + id);
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), head);
  // A pending context is read from the worktree's own git dir.
  std::string wt_git_dir = wt.Git("rev-parse", "--absolute-git-dir");
  ASSERT_TRUE(base::files::WriteAtomic(wt_git_dir + "/vorn-pending-commit.json",
                                       R"({"branch":"feature/from-wt"})", 0644));
  wt.Write("v.txt", "v\n");
  std::string second = wt.Commit("Pending in worktree");
  EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = 'feature/from-wt'"), second);
}

TEST_F(RecordE2E, HeldIdentityLockDelaysRecording) {
  const std::string lock = repo.Dir() + "/.git/vorn/repo.lock";
  const std::string marker = home.Tmp() + "/locked";
  std::thread holder([&] {
    (void)platform::Run({"flock", lock, "sh", "-c", "touch " + ShellQuote(marker) + "; sleep 1.5"});
  });
  for (int i = 0; i < 500 && !base::files::Exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::files::Exists(marker));
  auto start = std::chrono::steady_clock::now();
  std::string head = Commit("l.txt", "Behind the lock");
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + head + "'"), 1);
}

// Holds the database's write lock for the given time from another process.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::string& db, const std::string& marker, double seconds) {
    thread_ = std::thread([db, marker, seconds] {
      std::string script = "(echo 'BEGIN EXCLUSIVE;'; echo '.shell touch " + marker +
                           "';"
                           " sleep " +
                           std::to_string(seconds) + "; echo 'COMMIT;') | sqlite3 " + ShellQuote(db);
      (void)platform::Run({"sh", "-c", script});
    });
    for (int i = 0; i < 500 && !base::files::Exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~WriteLockHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(RecordE2E, BusyDatabaseIsWaitedOutThenReported) {
  const double busy = std::chrono::duration<double>(storage::kBusyTimeout).count();
  {
    WriteLockHolder hold(DBPath(), home.Tmp() + "/short", busy - 2);
    ASSERT_TRUE(base::files::Exists(home.Tmp() + "/short"));
    std::string head = Commit("s.txt", "Short hold");
    EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + head + "'"), 1);
  }
  {
    WriteLockHolder hold(DBPath(), home.Tmp() + "/long", busy + 3);
    ASSERT_TRUE(base::files::Exists(home.Tmp() + "/long"));
    repo.Write("t.txt", "t\n");
    Git({"add", "t.txt"});
    auto r = Git({"commit", "-q", "-m", "Long hold"});
    // The commit stands; the adapter said why it could not record it.
    EXPECT_EQ(repo.Git("log", "-1", "--format=%s"), "Long hold");
    EXPECT_NE((r.out + r.err).find("database is locked"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("vorn post-commit metadata recording failed\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 0);
}

TEST_F(RecordE2E, HistoryEditingKeepsEveryChangeOnItsCommit) {
  repo.CheckoutNew("feature/edit");
  Commit("1.txt", "One");
  Commit("2.txt", "Two");
  std::string three = Commit("3.txt", "Three");
  // Amend, then reword the middle commit keeping its trailer.
  repo.Write("3.txt", "three again\n");
  Git({"add", "3.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  Git({"rebase", "-q", "-i", "HEAD~2"}, {{"GIT_SEQUENCE_EDITOR", "sed -i '1s/^pick/reword/'"},
                                         {"GIT_EDITOR", "sed -i '1s/.*/Two, reworded/'"}});
  EXPECT_EQ(repo.Git("log", "-1", "--format=%s", "HEAD~1"), "Two, reworded");
  // Main moves; the branch is rebased onto it; a commit of the branch is cherry-picked.
  repo.Checkout("main");
  Commit("m.txt", "Main");
  repo.Checkout("feature/edit");
  Git({"rebase", "-q", "main"});
  repo.Checkout("main");
  Git({"cherry-pick", "feature/edit~1"});
  repo.Checkout("feature/edit");
  std::string fix_target = repo.Git("rev-parse", "HEAD~2");
  repo.Write("1.txt", "one fixed\n");
  Git({"add", "1.txt"});
  Git({"commit", "-q", "--fixup", fix_target});
  Git({"rebase", "-q", "-i", "--autosquash", "main"});
  ExpectChangesMatchCommits();
  (void)three;
}

// A commit without a trailer (made where the hooks did not run) is not recorded, and the
// adapter says so in one line. One left without a trailer on purpose, an empty message the user
// allowed, is said nothing of (the parity tests run it through the installed scripts).
TEST_F(RecordE2E, ACommitWithoutTrailerIsOneLine) {
  repo.Write("n.txt", "n\n");
  Git({"add", "n.txt"});
  Git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "Made without the hooks"});
  auto r = test::RunVorn({"__hooks", "post-commit", "--repo", repo.Dir()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "vorn: commit " + repo.Head().substr(0, 7) + " has no VORN revision trailer\n");
}

TEST_F(RecordE2E, PostRewriteInputAndOptOut) {
  test::RunVornOptions opts;
  opts.stdin_data = std::string(64 * 1024, 'a') + "\n";
  // A failure is reported with the line the scripts printed before, and git goes on.
  auto long_line = test::RunVorn({"__hooks", "post-rewrite", "--repo", repo.Dir()}, opts);
  EXPECT_EQ(long_line.status, 0);
  EXPECT_NE(long_line.err.find("too long"), std::string::npos) << long_line.err;
  EXPECT_TRUE(long_line.err.ends_with("\nvorn post-rewrite metadata update failed\n")) << long_line.err;

  // Opted out: the adapters read their input and change nothing.
  std::string before = Dump();
  Git({"config", "vorn.enabled", "off"});
  std::string skipped = Commit("o.txt", "Opted out");
  opts.stdin_data = main_head + " " + skipped + "\n" + skipped + " " + main_head + "\n" + main_head + " " +
                    main_head + " extra\n";
  auto rewrite = test::RunVorn({"__hooks", "post-rewrite", "--repo", repo.Dir()}, opts);
  EXPECT_EQ(rewrite.status, 0) << rewrite.err;
  EXPECT_EQ(Dump(), before);

  // No commit yet: git's answer for HEAD is the error, and a pending context stays for the
  // commit it was meant for.
  GitRepo empty(home.Root() + "/empty");
  const std::string pending = empty.Dir() + "/.git/vorn-pending-commit.json";
  ASSERT_TRUE(base::files::WriteAtomic(pending, R"({"branch":"feature/a"})", 0644));
  auto unborn = test::RunVorn({"__hooks", "post-commit", "--repo", empty.Dir()});
  EXPECT_EQ(unborn.status, 0);
  EXPECT_NE(unborn.err.find("rev-parse --verify HEAD"), std::string::npos) << unborn.err;
  EXPECT_TRUE(unborn.err.ends_with("\nvorn post-commit metadata recording failed\n")) << unborn.err;
  EXPECT_TRUE(base::files::Exists(pending));

  // Outside a repository the adapter fails with git's reason.
  auto outside = test::RunVorn({"__hooks", "post-commit", "--repo", home.Tmp()});
  EXPECT_EQ(outside.status, 0);
  EXPECT_NE(outside.err.find("not a git repository"), std::string::npos) << outside.err;
  EXPECT_TRUE(outside.err.ends_with("\nvorn post-commit metadata recording failed\n")) << outside.err;
}

}  // namespace
