// Commit recording that follows git, end to end with the hooks `vorn init` installs: amends,
// interactive rebases, copies of commits, a rebase that stops and is aborted, the apply backend,
// and git's own output (other hooks, comment characters, warnings, ambiguous names, quoting).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "record_support.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"

using namespace vorn;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

// What a stack should list: the changes (by revision id, oldest first) whose commits lie on a
// first-parent range of its branch.
struct Expected {
  std::string range;
  std::vector<std::string> ids;
};

class RewriteE2E : public test::RecordFixture {
 protected:
  void SetUp() override { Init(); }

  void Init() {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // "id@commit" of the stack's members in position order.
  std::vector<std::string> Listing(const std::string& bookmark) {
    return base::SplitLines(
        Sql("select c.jj_change_id || '@' || c.current_commit_id from stack_changes sc "
            "join stacks s on s.id = sc.stack_id join changes c on c.id = sc.change_id "
            "where s.bookmark_name = '" +
            bookmark + "' order by sc.position, sc.id"));
  }

  // "id@commit" for the commits of a first-parent range that carry one of ids, oldest first.
  std::vector<std::string> OnBranch(const std::string& range, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::string log = repo.Git("log", "--first-parent", "--reverse", "--format=%H%x00%B%x01", range);
    for (const auto& record : base::Split(log, "\x01")) {
      auto nul = record.find('\0');
      if (nul == std::string::npos) continue;
      std::string commit = base::TrimSpace(record.substr(0, nul));
      std::string id = test::LastRevisionID(record.substr(nul + 1));
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.push_back(id + "@" + commit);
    }
    return out;
  }

  // After every step: each change row on a commit carrying its id; each stack listing exactly
  // the expected changes on their branch commits, in branch order, with the newest as head;
  // no stack but the expected ones; nothing in the stack without a branch.
  void ExpectDay(const std::string& step, const std::map<std::string, Expected>& stacks) {
    SCOPED_TRACE(step);
    ExpectChangesMatchCommits();
    for (const auto& [bookmark, want] : stacks) {
      std::vector<std::string> on_branch = OnBranch(want.range, want.ids);
      std::vector<std::string> ids_on_branch;
      for (const auto& e : on_branch) ids_on_branch.push_back(e.substr(0, e.find('@')));
      EXPECT_EQ(ids_on_branch, want.ids) << bookmark << ": the branch itself";
      EXPECT_EQ(Listing(bookmark), on_branch) << bookmark;
      EXPECT_EQ(Sql("select head_change_id || '@' || head_commit_id from stacks "
                    "where bookmark_name = '" +
                    bookmark + "'"),
                on_branch.empty() ? "" : on_branch.back())
          << bookmark << ": head";
    }
    std::vector<std::string> names;
    for (const auto& [bookmark, _] : stacks) names.push_back(bookmark);
    EXPECT_EQ(base::SplitLines(Sql("select bookmark_name from stacks order by bookmark_name")), names);
    EXPECT_EQ(Count("select count(*) from stack_changes sc join stacks s on s.id = sc.stack_id "
                    "where s.bookmark_name = ''"),
              0);
  }

  std::string CommitOf(const std::string& range, const std::string& id) {
    for (const auto& e : OnBranch(range, {id})) return e.substr(e.find('@') + 1);
    ADD_FAILURE() << id << " not on " << range;
    return {};
  }
};

TEST_F(RewriteE2E, ScriptedDayKeepsStacksOnTheirBranches) {
  const std::string feature = "feature/login-page";
  const std::string on_feature = "main.." + feature;
  std::map<std::string, Expected> stacks;
  Commit("README.md", "Initial");
  stacks["main"] = {"main", {IDOf("HEAD")}};
  ExpectDay("first commit", stacks);

  repo.CheckoutNew(feature);
  std::vector<std::string> f;
  for (int i = 1; i <= 5; ++i) {
    Commit("f" + std::to_string(i) + ".txt", "Login step " + std::to_string(i));
    f.push_back(IDOf("HEAD"));
  }
  stacks[feature] = {on_feature, f};
  ExpectDay("five commits", stacks);

  repo.Write("f5.txt", "step 5, amended\n");
  Git({"add", "f5.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  EXPECT_EQ(IDOf("HEAD"), f[4]);
  ExpectDay("amend --no-edit", stacks);

  // A message given anew carries no trailer: the commit becomes a change of its own and the
  // old one leaves the stack with its commit.
  Git({"commit", "-q", "--amend", "-m", "Login step 5, new message"});
  ASSERT_NE(IDOf("HEAD"), f[4]);
  f[4] = IDOf("HEAD");
  stacks[feature].ids = f;
  ExpectDay("amend -m", stacks);

  repo.Checkout("main");
  Commit("m1.txt", "Main moves on");
  stacks["main"].ids.push_back(IDOf("HEAD"));
  repo.Checkout(feature);
  Git({"rebase", "-q", "main"});
  ExpectDay("rebase onto a moved main", stacks);

  // reword 1, fixup 2 into it, pick 3, squash 4 into 3 (the later trailer wins), drop 5.
  Git({"rebase", "-q", "-i", "main"},
      {{"GIT_SEQUENCE_EDITOR",
        "sed -i -e '1s/^pick/reword/' -e '2s/^pick/fixup/' -e '4s/^pick/squash/' -e '5s/^pick/drop/'"},
       {"GIT_EDITOR", "sed -i '1s/^Login step 1$/Login step 1, reworded/'"}});
  EXPECT_EQ(repo.Git("log", "--format=%s", on_feature), "Login step 3\nLogin step 1, reworded");
  stacks[feature].ids = {f[0], f[3]};
  ExpectDay("rebase -i with reword, fixup, squash and drop", stacks);
  EXPECT_EQ(Sql("select description from changes where jj_change_id = '" + f[0] + "'"),
            "Login step 1, reworded");

  repo.Write("f1.txt", "step 1, fixed\n");
  Git({"add", "f1.txt"});
  Git({"commit", "-q", "--fixup", CommitOf(on_feature, f[0])});
  stacks[feature].ids.push_back(IDOf("HEAD"));
  ExpectDay("fixup commit", stacks);
  Git({"rebase", "-q", "-i", "--autosquash", "main"});
  stacks[feature].ids = {f[0], f[3]};
  ExpectDay("autosquash", stacks);

  // A copy on another branch carries the same id; the change stays on its own branch.
  const std::string squashed = CommitOf(on_feature, f[3]);
  Git({"checkout", "-q", "-b", "release", "main"});
  Git({"cherry-pick", squashed}, {{"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}});
  ASSERT_NE(repo.Head(), squashed);
  Commit("notes.txt", "Release notes");
  stacks["release"] = {"main..release", {IDOf("HEAD")}};
  ExpectDay("cherry-pick to another branch", stacks);
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + f[3] + "'"), squashed);

  // A rebase that stops on a conflict after a pick, then is aborted: the store is as before.
  repo.Checkout("main");
  Commit("f4.txt", "Main's own f4");
  stacks["main"].ids.push_back(IDOf("HEAD"));
  repo.Checkout(feature);
  const std::string before = Dump();
  platform::RunOptions opts;
  opts.env_set = {{"GIT_EDITOR", "true"}};
  auto stopped = repo.TryGit({"rebase", "main"}, opts);
  ASSERT_FALSE(stopped.ok());
  ASSERT_TRUE(fs::exists(repo.Path(".git/rebase-merge")));
  EXPECT_NE(repo.Git("rev-parse", "HEAD"), repo.Git("rev-parse", "main"));  // one pick made
  EXPECT_EQ(Dump(), before);
  Git({"rebase", "--abort"});
  EXPECT_EQ(Dump(), before);
  ExpectDay("aborted rebase", stacks);

  repo.Checkout("main");
  Git({"rm", "-q", "f4.txt"});
  Git({"commit", "-q", "-m", "Main drops its f4"});
  stacks["main"].ids.push_back(IDOf("HEAD"));
  repo.Checkout(feature);
  Git({"rebase", "-q", "--apply", "main"});
  ExpectDay("rebase --apply", stacks);
}

// A clone that keeps no reflog (core.logAllRefUpdates off) cannot say what it made: its own
// amends and rebases are followed all the same.
TEST_F(RewriteE2E, WithoutAReflogRewritesAreFollowed) {
  Git({"config", "core.logAllRefUpdates", "false"});
  std::filesystem::remove_all(repo.Dir() + "/.git/logs");
  Commit("base.txt", "base");
  Git({"checkout", "-q", "-b", "topic"});
  Commit("a.txt", "a");
  Commit("b.txt", "b");
  ASSERT_FALSE(std::filesystem::exists(repo.Dir() + "/.git/logs/HEAD"));
  const std::string id = IDOf("HEAD");
  repo.Write("b.txt", "b amended\n");
  Git({"add", "b.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  Git({"rebase", "-q", "-f", "HEAD~2"});
  EXPECT_EQ(IDOf("HEAD"), id);
  ExpectChangesMatchCommits();
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), repo.Head());
}

TEST_F(RewriteE2E, WorkDoneAtARebaseStopJoinsTheStackInBranchOrder) {
  const std::string feature = "feature/edit";
  std::map<std::string, Expected> stacks;
  Commit("README.md", "Initial");
  stacks["main"] = {"main", {IDOf("HEAD")}};
  repo.CheckoutNew(feature);
  std::vector<std::string> f;
  for (int i = 1; i <= 3; ++i) {
    Commit("f" + std::to_string(i) + ".txt", "Edit step " + std::to_string(i));
    f.push_back(IDOf("HEAD"));
  }
  stacks[feature] = {"main.." + feature, f};
  ExpectDay("three commits", stacks);

  // Stop at the first commit; amend it, then add a commit of its own before the rest.
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '1s/^pick/edit/'"}});
  ASSERT_TRUE(fs::exists(repo.Path(".git/rebase-merge")));
  repo.Write("f1.txt", "step 1, amended at the stop\n");
  Git({"add", "f1.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  EXPECT_EQ(IDOf("HEAD"), f[0]);
  Commit("between.txt", "Made at the stop");
  const std::string between = IDOf("HEAD");
  EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + between + "'"), 0)
      << "a commit with a new id waits for the rebase's end";
  Git({"rebase", "--continue"}, {{"GIT_EDITOR", "true"}});
  ASSERT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
  stacks[feature].ids = {f[0], between, f[1], f[2]};
  ExpectDay("edit stop with an amend and a new commit", stacks);
  EXPECT_EQ(repo.Git("show", "--format=", "--name-only", CommitOf("main.." + feature, f[0])), "f1.txt");

  // An amend at a stop of a rebase that is then aborted changes nothing.
  const std::string before = Dump();
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '2s/^pick/edit/'"}});
  repo.Write("between.txt", "amended, then abandoned\n");
  Git({"add", "between.txt"});
  Git({"commit", "-q", "--amend", "--no-edit"});
  Git({"rebase", "--abort"});
  EXPECT_EQ(Dump(), before);
  ExpectDay("aborted rebase after an amend at its stop", stacks);

  // So does a new commit made at a stop: no change row of it is left, in a stack or in none.
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '2s/^pick/edit/'"}});
  Commit("abandoned.txt", "Made at a stop, then abandoned");
  const std::string abandoned = IDOf("HEAD");
  Git({"rebase", "--abort"});
  EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + abandoned + "'"), 0);
  EXPECT_EQ(Dump(), before);
  ExpectDay("aborted rebase after a new commit at its stop", stacks);
}

TEST_F(RewriteE2E, CopiesLeaveTheChangeWhereItsBranchHasIt) {
  Commit("README.md", "Initial");
  repo.CheckoutNew("feature/x");
  const std::string source = Commit("x.txt", "Feature work");
  const std::string id = IDOf("HEAD");

  // commit -C on another branch, then an amend of that copy: the change stays at its source.
  Git({"checkout", "-q", "-b", "feature/y", "main"});
  Git({"commit", "-q", "--allow-empty", "-C", source});
  ASSERT_EQ(IDOf("HEAD"), id);
  Git({"commit", "-q", "--allow-empty", "--amend", "--no-edit"});
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), source);
  EXPECT_EQ(Listing("feature/x"), std::vector<std::string>{id + "@" + source});
  EXPECT_TRUE(Listing("feature/y").empty());

  // An amend on a detached HEAD leaves the branch as it was: so does the change.
  Git({"checkout", "-q", "--detach", "feature/x"});
  Git({"commit", "-q", "--allow-empty", "--amend", "--no-edit"});
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), source);

  // Once its commit has left the branch, a copy made there takes the change.
  repo.Checkout("feature/x");
  Git({"reset", "-q", "--hard", "HEAD~1"});
  Git({"commit", "-q", "--allow-empty", "-C", source});
  const std::string remade = repo.Head();
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), remade);
  EXPECT_EQ(Listing("feature/x"), std::vector<std::string>{id + "@" + remade});
  ExpectChangesMatchCommits();
}

TEST_F(RewriteE2E, MessagesKeepTheirTrailerWhateverGitAndOtherHooksDo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string commit_msg_hook;  // appended to the message file by a commit-msg hook
    std::vector<std::string> commit;
    std::string editor;
  } cases[] = {
      {"a commit-msg hook appends a line", {}, "Reviewed-by: Bo <bo@x>", {"-m", "Hooked"}, "true"},
      {"comment char ';' with a sign-off and the editor",
       {{"core.commentChar", ";"}},
       "",
       {"-s"},
       "sed -i '1s/^$/Semicolon comments/'"},
      {"comment char auto after a '#' subject",
       {{"core.commentChar", "auto"}},
       "",
       {"-s", "-e", "-m", "#12 Hash subject"},
       "true"},
  };
  Commit("README.md", "Initial");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.config) Git({"config", key, value});
    const std::string hook = repo.Path(".git/hooks/commit-msg");
    if (!c.commit_msg_hook.empty())
      test::WriteScript(hook, "#!/bin/sh\necho " + test::ShellQuote(c.commit_msg_hook) + " >> \"$1\"\n");
    const std::string file = "n" + std::to_string(++n) + ".txt";
    repo.Write(file, c.name);
    Git({"add", file});
    std::vector<std::string> args = {"commit", "-q"};
    args.insert(args.end(), c.commit.begin(), c.commit.end());
    Git(args, {{"GIT_EDITOR", c.editor}});

    const std::string id = IDOf("HEAD");
    ASSERT_EQ(id.size(), 22u) << repo.Git("log", "-1", "--format=%B");
    // git itself still reads every trailer of the last paragraph.
    std::string trailers = repo.Git("log", "-1", "--format=%(trailers:only,unfold)");
    EXPECT_NE(trailers.find("VORN: "), std::string::npos) << trailers;
    if (std::find(c.commit.begin(), c.commit.end(), "-s") != c.commit.end()) {
      EXPECT_NE(trailers.find("Signed-off-by: "), std::string::npos) << trailers;
    }
    if (!c.commit_msg_hook.empty()) {
      EXPECT_NE(trailers.find(c.commit_msg_hook), std::string::npos) << trailers;
    }
    EXPECT_EQ(Sql("select jj_change_id from changes where current_commit_id = '" + repo.Head() + "'"), id);

    // An amend is still the same change.
    Git({"commit", "-q", "--amend", "--no-edit"}, {{"GIT_EDITOR", "true"}});
    EXPECT_EQ(IDOf("HEAD"), id);
    EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), repo.Head());
    for (const auto& [key, value] : c.config) Git({"config", "--unset", key});
    fs::remove(hook);
  }
  ExpectChangesMatchCommits();
}

TEST_F(RewriteE2E, GitWarningsAndAmbiguousNamesStayOutOfTheRows) {
  const std::string first = Commit("README.md", "Initial");
  // A tag named like the base branch, pointing elsewhere, and a setting that makes every git
  // command warn on standard error.
  Git({"tag", "-a", "-m", "old", "main", first});
  const std::string base = Commit("b.txt", "Base");
  Git({"config", "core.fsyncObjectFiles", "true"});
  repo.CheckoutNew("feature/quiet");
  Commit("q.txt", "Quiet work");
  EXPECT_EQ(Sql("select name, base_ref, base_commit_id from stacks where bookmark_name = 'feature/quiet'"),
            "quiet|main|" + base);
  EXPECT_EQ(Sql("select bookmark_name from stacks order by bookmark_name"), "feature/quiet\nmain");
  EXPECT_EQ(Count("select count(*) from repos where default_remote is not null"), 0);

  // A local branch may be called like a remote-tracking one; it is filed as it is.
  repo.CheckoutNew("origin/topic");
  Commit("t.txt", "Topic work");
  EXPECT_EQ(Sql("select name, head_change_id from stacks where bookmark_name = 'origin/topic'"),
            "topic|" + IDOf("HEAD"));
  EXPECT_EQ(Count("select count(*) from stacks where bookmark_name = 'topic'"), 0);
  ExpectChangesMatchCommits();
}

TEST_F(RewriteE2E, FileNamesAreRecordedUnquoted) {
  Commit("README.md", "Initial");
  repo.Write("\xc3\xa9t\xc3\xa9.txt", "summer\n");
  repo.Write("a b.txt", "space\n");
  repo.Write("tab\there.txt", "tab\n");
  Git({"add", "\xc3\xa9t\xc3\xa9.txt", "a b.txt", "tab\there.txt"});
  Git({"commit", "-q", "-m", "Odd names"});
  const std::string want = R"(["a b.txt","tab\there.txt","été.txt"])";
  EXPECT_EQ(Sql("select changed_files_json from change_revisions where jj_commit_id = '" + repo.Head() + "'"),
            want);
  // The rewrite path reads the same names.
  Commit("z.txt", "On top");
  Git({"rebase", "-q", "--apply", "--force-rebase", "HEAD~2"},
      {{"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}});
  EXPECT_EQ(Sql("select changed_files_json from change_revisions where jj_commit_id = '" +
                repo.Git("rev-parse", "HEAD~1") + "'"),
            want);
}

TEST_F(RewriteE2E, RepositoryMadeAgainAtTheSamePathListsOnlyItsOwnCommits) {
  Commit("README.md", "Initial");
  Commit("a.txt", "Old work");
  fs::remove_all(repo.Dir());
  GitRepo again(repo.Dir());
  Init();
  Commit("README.md", "Fresh start");
  const std::string id = IDOf("HEAD");
  EXPECT_EQ(Listing("main"), std::vector<std::string>{id + "@" + repo.Head()});
  EXPECT_EQ(Sql("select head_change_id from stacks where bookmark_name = 'main'"), id);
  Commit("b.txt", "Second");
  EXPECT_EQ(Listing("main").size(), 2u);
}

// History edits under the scripts of one repository (false) and under the machine-wide ones
// (true): a commit the rebase makes itself starts no vorn and is recorded when the rebase
// ends; commits made at a stop or by an exec line are recorded at their time.
class PicksE2E : public RewriteE2E, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RewriteE2E::SetUp();
    if (!GetParam()) return;
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--global", "--yes"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A commit made without any hook: its message has no trailer.
  std::string Unhooked(const std::string& file, const std::string& message) {
    repo.Write(file, message + "\n");
    Git({"add", file});
    Git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", message});
    return repo.Head();
  }

  // main with its first commit, then branch with n commits (those whose number is in bare made
  // without hooks), then main moves on. Returns the ids of the hooked ones, "" for the others.
  std::vector<std::string> Setup(std::map<std::string, Expected>& stacks, const std::string& branch, int n,
                                 const std::set<int>& bare = {}) {
    Commit("README.md", "Initial");
    stacks["main"] = {"main", {IDOf("HEAD")}};
    repo.CheckoutNew(branch);
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) {
      const std::string file = "f" + std::to_string(i) + ".txt", message = "Step " + std::to_string(i);
      if (bare.contains(i)) {
        Unhooked(file, message);
        ids.push_back("");
      } else {
        Commit(file, message);
        ids.push_back(IDOf("HEAD"));
      }
    }
    repo.Checkout("main");
    Commit("m.txt", "Main moves on");
    stacks["main"].ids.push_back(IDOf("HEAD"));
    repo.Checkout(branch);
    return ids;
  }

  void ResolveAConflict(bool user_commits);

  // The ids of the range's commits, oldest first, every one of them carrying one.
  std::vector<std::string> IdsOn(const std::string& range) {
    std::vector<std::string> ids;
    for (const auto& c : base::SplitLines(repo.Git("rev-list", "--reverse", "--first-parent", range))) {
      ids.push_back(IDOf(c));
      EXPECT_EQ(ids.back().size(), 22u) << c;
    }
    return ids;
  }
};

INSTANTIATE_TEST_SUITE_P(Scripts, PicksE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MachineWide" : "PerRepository"; });

TEST_P(PicksE2E, TenPicksKeepTheirIdsAndOneWithoutGetsItsOwn) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/ten";
  std::vector<std::string> ids = Setup(stacks, branch, 10, {4});
  stacks[branch] = {"main.." + branch, {}};
  for (const auto& id : ids)
    if (!id.empty()) stacks[branch].ids.push_back(id);
  ExpectDay("ten commits, one without a trailer", stacks);

  Git({"rebase", "-q", "main"});
  ASSERT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
  std::vector<std::string> rebased = IdsOn("main.." + branch);
  ASSERT_EQ(rebased.size(), 10u);
  ids[3] = rebased[3];
  EXPECT_EQ(rebased, ids);
  stacks[branch].ids = ids;
  ExpectDay("rebase: the commit without a trailer got its own id", stacks);

  // Fixups fold picks into the one before: the folded change stays on its own commit, off the
  // branch, and the rest moves.
  Git({"rebase", "-q", "-i", "main"},
      {{"GIT_SEQUENCE_EDITOR", "sed -i -e '3s/^pick/fixup/' -e '7s/^pick/fixup/'"}});
  stacks[branch].ids = {ids[0], ids[1], ids[3], ids[4], ids[5], ids[7], ids[8], ids[9]};
  EXPECT_EQ(IdsOn("main.." + branch), stacks[branch].ids);
  ExpectDay("rebase -i with two fixups", stacks);
}

TEST_P(PicksE2E, AbortMidwayLeavesTheStoreAsBefore) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/abort";
  std::vector<std::string> ids = Setup(stacks, branch, 6, {2});
  const std::string before = Dump();
  // Picks, one of them taking a new id, then a stop at the fifth.
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '5s/^pick/edit/'"}});
  ASSERT_TRUE(fs::exists(repo.Path(".git/rebase-merge")));
  EXPECT_EQ(Dump(), before);
  // A new commit of the user's at the stop goes with the rest: no change row of it is left.
  Commit("at-stop.txt", "Made at the stop, then abandoned");
  const std::string abandoned = IDOf("HEAD");
  ASSERT_EQ(abandoned.size(), 22u);
  Git({"rebase", "--abort"});
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + abandoned + "'"), 0);
  stacks[branch] = {"main.." + branch, {ids[0], ids[2], ids[3], ids[4], ids[5]}};
  ExpectDay("aborted rebase", stacks);
}

// `rebase --quit` keeps the rebased commits but takes the rebase's folder: the next commit
// records itself and its parent, and the push records every commit of its range.
TEST_P(PicksE2E, QuitThenACommitAndAPushRecordEverything) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  repo.BareRemote();
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/quit";
  Setup(stacks, branch, 6, {2, 5});
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '6s/^pick/edit/'"}});
  Git({"rebase", "--quit"});
  ASSERT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
  Git({"checkout", "-q", "-B", branch});
  Commit("after.txt", "After the quit");
  const std::string head_id = IDOf("HEAD"), parent_id = IDOf("HEAD~1");
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + head_id + "'"), repo.Head());
  EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + parent_id + "'"), 1);
  ExpectChangesMatchCommits();

  Git({"push", "-q", "origin", "main", branch});
  std::vector<std::string> all = IdsOn("main.." + branch);
  ASSERT_EQ(all.size(), 7u);
  stacks[branch] = {"main.." + branch, all};
  ExpectDay("pushed after the quit", stacks);
}

// The user's own commit at an edit stop waits with the rebase's picks (an abort takes it away
// with them) and is recorded in branch order when the rebase ends.
TEST_P(PicksE2E, OwnCommitAtAnEditStopIsRecordedWhenTheRebaseEnds) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/edit";
  std::vector<std::string> ids = Setup(stacks, branch, 3, {3});
  Git({"rebase", "-q", "-i", "main"}, {{"GIT_SEQUENCE_EDITOR", "sed -i -e '1s/^pick/edit/'"}});
  ASSERT_TRUE(fs::exists(repo.Path(".git/rebase-merge")));
  Commit("between.txt", "Made at the stop");
  const std::string between = IDOf("HEAD");
  EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + between + "'"), 0);
  Git({"rebase", "--continue"});
  std::vector<std::string> all = IdsOn("main.." + branch);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], ids[0]);
  EXPECT_EQ(all[1], between);
  EXPECT_EQ(all[2], ids[1]);
  stacks[branch] = {"main.." + branch, all};
  ExpectDay("edit stop with a commit of the user's", stacks);
}

// A rebase that keeps the merges takes a merged branch's commits along: the stack of the merged
// branch, since deleted, keeps no row naming a commit no branch holds, and the rebased branch's
// stack lists every change of its range, each merged one before its merge.
TEST_P(PicksE2E, ARebaseKeepingMergesLeavesNoRowOnACommitNoBranchHolds) {
  const std::string feature = "feature/merged";
  Commit("README.md", "Initial");
  repo.CheckoutNew(feature);
  Commit("a.txt", "Before the side");
  repo.CheckoutNew("side");
  Commit("s1.txt", "Side one");
  Commit("s2.txt", "Side two");
  repo.Checkout(feature);
  Commit("b.txt", "Beside the side");
  Git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
  Git({"branch", "-q", "-D", "side"});
  Commit("c.txt", "After the merge");
  repo.Checkout("main");
  Commit("m.txt", "Main moves on");
  repo.Checkout(feature);

  Git({"rebase", "-q", "--rebase-merges", "main"});
  ASSERT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
  ExpectChangesMatchCommits();
  const auto line = base::SplitLines(repo.Git("rev-list", "--first-parent", "--reverse", "main.." + feature));
  ASSERT_EQ(line.size(), 4u);
  const std::string merge = line[2];
  std::vector<std::string> want;
  for (const std::string& c : {line[0], line[1], repo.Git("rev-parse", merge + "^2^"),
                               repo.Git("rev-parse", merge + "^2"), merge, line[3]})
    want.push_back(IDOf(c) + "@" + c);
  EXPECT_EQ(Listing(feature), want);
  EXPECT_TRUE(Listing("side").empty());
  EXPECT_EQ(Sql("select head_commit_id from stacks where bookmark_name = '" + feature + "'"), line[3]);
  for (const auto& commit :
       base::SplitLines(Sql("select head_commit_id from stacks where head_commit_id is not null "
                            "union select commit_id from stack_changes where commit_id is not null")))
    EXPECT_NE(repo.Git("branch", "--contains", commit), "") << commit << " is held by no branch";
}

// Exec lines commit on their own, autostash puts the user's edit back, and a range picked onto
// another branch copies ids that stay with their own branch.
TEST_P(PicksE2E, ExecAutostashAndACherryPickedRange) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/exec";
  std::vector<std::string> ids = Setup(stacks, branch, 3, {2});
  repo.Write("f1.txt", "edited, not staged\n");
  Git({"rebase", "-q", "--autostash", "-x", "git commit -q --allow-empty -m 'From exec'", "main"});
  EXPECT_EQ(test::ReadAll(repo.Path("f1.txt")), "edited, not staged\n");
  std::vector<std::string> all = IdsOn("main.." + branch);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], ids[0]);
  EXPECT_EQ(all[4], ids[2]);
  stacks[branch] = {"main.." + branch, all};
  ExpectDay("rebase with exec lines and autostash", stacks);
  Git({"checkout", "-q", "--", "f1.txt"});

  Git({"checkout", "-q", "-b", "release", "main"});
  Git({"cherry-pick", "--allow-empty", "main.." + branch + "~2"},
      {{"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}});
  EXPECT_EQ(IdsOn("main..release"), std::vector<std::string>(all.begin(), all.end() - 2));
  ExpectDay("cherry-picked range", stacks);
  Commit("notes.txt", "Release notes");
  stacks["release"] = {"main..release", {IDOf("HEAD")}};
  ExpectDay("a commit of the release's own", stacks);
}

// A branch reset past its commits and the same range picked back: the first copy moves its
// change and leaves the others listed by no stack; each later copy must still take its own.
TEST_P(PicksE2E, ARangePickedBackAfterAResetFollowsItsCopies) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/again";
  std::vector<std::string> ids = Setup(stacks, branch, 3);
  const std::string old_head = repo.Head();
  Git({"reset", "-q", "--hard", "HEAD~3"});
  Git({"cherry-pick", old_head + "~3.." + old_head}, {{"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}});
  EXPECT_EQ(IdsOn("main.." + branch), ids);
  stacks[branch] = {"main.." + branch, ids};
  ExpectDay("range picked back onto its own branch", stacks);

  // A copy of a change whose commit is still on its branch stays a copy.
  Git({"checkout", "-q", "-b", "release", "main"});
  Git({"cherry-pick", branch}, {{"GIT_COMMITTER_DATE", "2030-01-02T00:00:00Z"}});
  ExpectDay("a copy onto another branch", stacks);
}

// The installed prepare-commit-msg leaves a message without starting vorn only where vorn
// would leave it as it is. Each message goes through the script and, as a second copy,
// straight through vorn: the files end byte for byte alike, and vorn was started (it removes
// the empty note beside the message) exactly where the shell could not prove the trailer.
TEST_P(PicksE2E, StampedMessagesAreLeftByTheShellAloneAndNothingElse) {
  Commit("README.md", "Initial");
  const std::string T = "VORN: https://vorn.invalid/r/AAAAAAAAAAAAAAAAAAAAAA";
  const std::string U = "VORN: https://vorn.invalid/r/BBBBBBBBBBBBBBBBBBBBBB";
  struct Case {
    const char* what;
    std::string message;
    bool shell;  // the shell alone leaves it
  } cases[] = {
      {"a subject", "Subject\n\n" + T + "\n", true},
      {"paragraphs and an indented line", "Subject\nwraps\n\nBody one\n  indented\n\nBody 2\n\n" + T + "\n",
       true},
      {"a CR inside a body line", "Subject\n\nBody\r\n\n" + T + "\n", true},
      {"a colon in an indented line", "Subject\n\nBody\n  note: x\n\n" + T + "\n", false},
      {"a subject shaped like a trailer", "fix: the parser\n\n" + T + "\n", true},
      {"blank-only lines between paragraphs", "Subject\n \t\nBody\n\n" + T + "\n", true},
      {"two trailers", "Subject\n\n" + U + "\n" + T + "\n", false},
      {"the trailer in the body too", "Subject\n\n" + T + "\n\n" + T + "\n", false},
      {"an indented trailer in the body", "Subject\n\n  " + U + "\n\n" + T + "\n", false},
      {"a trailer-looking line in the body", "Subject\n\nReviewed by: Bo\n\n" + T + "\n", false},
      {"a trailer block of the body", "Subject\n\nBody\n\nCo-authored-by: Bo <b@x>\n\n" + T + "\n", false},
      {"a sign-off right above", "Subject\n\nSigned-off-by: A <a@x>\n" + T + "\n", false},
      {"no blank line", "Subject\n" + T + "\n", false},
      {"two blank lines", "Subject\n\n\n" + T + "\n", false},
      {"a blank line of spaces", "Subject\n  \n" + T + "\n", false},
      {"CRLF", "Subject\r\n\r\n" + T + "\r\n", false},
      {"a line of a CR", "Subject\n\nBody\n\r\nMore\n\n" + T + "\n", false},
      {"a line starting with a symbol", "Subject\n\n- item\n\n" + T + "\n", false},
      {"a comment line", "Subject\n# comment\n\n" + T + "\n", false},
      {"a letter outside ASCII",
       "\xc3\x9c"
       "ber subject\n\n" +
           T + "\n",
       false},
      {"an empty body", "\n" + T + "\n", false},
      {"the trailer alone", T + "\n", false},
      {"no final newline", "Subject\n\n" + T, false},
      {"a line after the trailer", "Subject\n\n" + T + "\n\n", false},
      {"a trailer with more words", "Subject\n\n" + T + " x\n", false},
      {"a token with a dot", "Subject\n\n" + T + ".b\n", false},
      {"another review-link base", "Subject\n\nVORN: https://elsewhere.example/r/AAAA\n", false},
      {"no trailer", "Subject\n\nBody\n", false},
  };
  // The ids vorn makes for a message without one are its own: they are compared as "NEW".
  auto normal = [](std::string text) {
    const std::string at = "vorn.invalid/r/";
    for (size_t p = text.find(at); p != std::string::npos; p = text.find(at, p + 1)) {
      const std::string id = text.substr(p + at.size(), 22);
      if (id.size() == 22 && id != std::string(22, 'A') && id != std::string(22, 'B'))
        text.replace(p + at.size(), 22, "NEW");
    }
    return text;
  };
  const std::string script =
      GetParam() ? home.VornHome() + "/hooks/prepare-commit-msg" : repo.Path(".git/hooks/prepare-commit-msg");
  const std::string by_shell = repo.Path(".git/MSG_SHELL"), by_vorn = repo.Path(".git/MSG_VORN");
  platform::RunOptions opts;
  opts.cwd = repo.Dir();
  opts.env_set = {{"GIT_EDITOR", ":"}};
  test::RunVornOptions direct;
  direct.cwd = repo.Dir();
  direct.env = {{"GIT_EDITOR", ":"}};
  for (const std::string source : {"message", "commit", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", source \"" + source + "\"");
      for (const auto& file : {by_shell, by_vorn}) {
        test::WriteFile(file, c.message, 0644);
        test::WriteFile(file + ".vorn-prepared", "", 0644);
      }
      auto r = platform::Run({script, by_shell, source}, opts);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->exit_code, 0) << r->err;
      auto v = test::RunVorn({"__hooks", "prepare-commit-msg", "--message-path", by_vorn, "--source", source},
                             direct);
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(normal(test::ReadAll(by_shell)), normal(test::ReadAll(by_vorn)));
      EXPECT_EQ(fs::exists(by_shell + ".vorn-prepared"), c.shell) << "vorn was started: " << !c.shell;
      if (c.shell) {
        EXPECT_EQ(test::ReadAll(by_shell), c.message);
      }
    }
  }
  // A note of an earlier commit beside the message is vorn's to remove.
  test::WriteFile(by_shell, cases[0].message, 0644);
  test::WriteFile(by_shell + ".vorn-prepared", "an earlier note\n", 0644);
  auto r = platform::Run({script, by_shell, "message"}, opts);
  ASSERT_TRUE(r && r->exit_code == 0);
  EXPECT_FALSE(fs::exists(by_shell + ".vorn-prepared"));
  EXPECT_EQ(test::ReadAll(by_shell), cases[0].message);
}

// A pick that stops on a conflict, resolved and continued (the user committing the resolution
// first, or the rebase): the commits end on their branch with their ids and nothing is lost.
void PicksE2E::ResolveAConflict(bool user_commits) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/conflict";
  std::vector<std::string> ids = Setup(stacks, branch, 4, {4});
  repo.Checkout("main");
  repo.Write("f2.txt", "main's own f2\n");
  Git({"add", "f2.txt"});
  Git({"commit", "-q", "-m", "Main writes f2"});
  stacks["main"].ids.push_back(IDOf("HEAD"));
  repo.Checkout(branch);
  platform::RunOptions opts;
  opts.env_set = {{"GIT_EDITOR", "true"}};
  auto stopped = repo.TryGit({"rebase", "-q", "main"}, opts);
  ASSERT_FALSE(stopped.ok());
  ASSERT_TRUE(fs::exists(repo.Path(".git/rebase-merge")));
  repo.Write("f2.txt", "resolved\n");
  Git({"add", "f2.txt"});
  if (user_commits) Git({"commit", "-q", "--no-edit"});
  Git({"rebase", "--continue"});
  std::vector<std::string> all = IdsOn("main.." + branch);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.end() - 1),
            std::vector<std::string>(ids.begin(), ids.end() - 1));
  stacks[branch] = {"main.." + branch, all};
  ExpectDay("after the conflict", stacks);
}

TEST_P(PicksE2E, ConflictResolvedAndContinued) { ResolveAConflict(false); }
TEST_P(PicksE2E, ConflictCommittedByTheUserThenContinued) { ResolveAConflict(true); }

// Something else than a regular file where post-commit notes a rebase's picks (a named pipe,
// a link to a file outside the git dir, a link to nothing): the rebase is not held up, nothing
// is written where a link leads, and the picks are recorded all the same.
TEST_P(PicksE2E, APipeOrLinkInPlaceOfThePickNoteHoldsNothingUp) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/planted";
  std::vector<std::string> ids = Setup(stacks, branch, 3);
  stacks[branch] = {"main.." + branch, ids};
  const std::string outside = home.Root() + "/outside.txt", nothing = home.Root() + "/nothing";
  test::WriteFile(outside, "kept\n", 0644);
  const std::string note = test::ShellQuote(repo.Path(".git/rebase-merge/vorn-picked"));
  struct Case {
    const char* what;
    std::string plant;  // run as the sequence editor, once the rebase's folder is there
  } cases[] = {
      {"a named pipe", "mkfifo " + note},
      {"a link to a file outside the git dir", "ln -s " + test::ShellQuote(outside) + " " + note},
      {"a link to nothing", "ln -s " + test::ShellQuote(nothing) + " " + note},
      {"a named pipe in place of the rewrites kept for the rebase's end",
       "mkfifo " + test::ShellQuote(repo.Path(".git/rebase-merge/vorn-deferred-rewrites"))},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repo.Checkout("main");
    Commit("m" + std::to_string(++round) + ".txt", "Main moves on again");
    stacks["main"].ids.push_back(IDOf("HEAD"));
    repo.Checkout(branch);
    platform::RunOptions opts;
    opts.env_set = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", c.plant + "; true"}};
    opts.timeout = std::chrono::seconds(60);
    auto r = repo.TryGit({"rebase", "-q", "-i", "main"}, opts);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_FALSE(fs::exists(repo.Path(".git/rebase-merge")));
    EXPECT_EQ(IdsOn("main.." + branch), ids);
    ExpectDay(c.what, stacks);
    EXPECT_EQ(test::ReadAll(outside), "kept\n");
    EXPECT_FALSE(fs::exists(nothing));
  }
}

// In a linked worktree (its .git a file naming its own git dir) the picks are noted in that
// git dir's rebase folder, and recorded when the rebase ends.
TEST_P(PicksE2E, PicksInALinkedWorktreeWaitInItsOwnRebaseFolder) {
  std::map<std::string, Expected> stacks;
  const std::string branch = "feature/wt";
  std::vector<std::string> ids = Setup(stacks, branch, 4, {2});
  repo.Checkout("main");
  GitRepo wt = repo.Worktree(home.Root() + "/wt", branch);
  const std::string git_dir = wt.Git("rev-parse", "--absolute-git-dir");
  platform::RunOptions opts;
  opts.env_set = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "sed -i -e '3s/^pick/edit/'"}};
  ASSERT_TRUE(wt.TryGit({"rebase", "-q", "-i", "main"}, opts).ok());
  EXPECT_EQ(base::SplitLines(test::ReadAll(git_dir + "/rebase-merge/vorn-picked")).size(), 3u);
  ASSERT_TRUE(wt.TryGit({"rebase", "--continue"}, opts).ok());
  std::vector<std::string> all;
  for (const auto& c : base::SplitLines(wt.Git("rev-list", "--reverse", "main.." + branch)))
    all.push_back(IDOf(c));
  ASSERT_EQ(all.size(), 4u);
  ids[1] = all[1];
  EXPECT_EQ(all, ids);
  stacks[branch] = {"main.." + branch, ids};
  ExpectDay("rebase in a linked worktree", stacks);
}

}  // namespace
