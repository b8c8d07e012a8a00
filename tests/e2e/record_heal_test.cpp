// The store catches up with the trailers in git, end to end with the hooks `vorn init` installs:
// commits made and pushed while vorn's hooks did not run are recorded by the next push, a
// rewrite whose post-rewrite did not run is reported by the doctor and mended by its --fix.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

class HealE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    Git({"config", "user.name", "Ada Dev"});
    Git({"config", "user.email", "ada@example.com"});
    repo.BareRemote();
    Commit("README.md", "Initial");
    Git({"push", "-q", "origin", "main"});
  }

  // The named hooks moved aside while fn runs, then put back.
  template <class F>
  void WithoutHooks(const std::vector<std::string>& names, F fn) {
    for (const auto& n : names)
      fs::rename(repo.Path(".git/hooks/" + n), repo.Path(".git/hooks/" + n + ".away"));
    fn();
    for (const auto& n : names)
      fs::rename(repo.Path(".git/hooks/" + n + ".away"), repo.Path(".git/hooks/" + n));
  }

  test::VornResult Doctor(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), flags.begin(), flags.end());
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    return test::RunVorn(args, opts);
  }

  // Every commit of the branch above base that carries an id has its change at that commit,
  // and the branch's stack lists exactly those changes, oldest first.
  void ExpectBranchRecorded(const std::string& branch, const std::string& base) {
    SCOPED_TRACE(branch);
    std::vector<std::string> ids;
    const std::string range = base.empty() ? branch : base + ".." + branch;
    for (const auto& commit : base::SplitLines(repo.Git("rev-list", "--reverse", "--first-parent", range))) {
      const std::string id = IDOf(commit);
      ASSERT_FALSE(id.empty()) << commit;
      EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + id +
                      "' and current_commit_id = '" + commit + "'"),
                1)
          << commit;
      ids.push_back(id);
    }
    EXPECT_EQ(Sql("select c.jj_change_id from stack_changes sc join stacks s on s.id = sc.stack_id "
                  "join changes c on c.id = sc.change_id where s.bookmark_name = '" +
                  branch + "' order by sc.position"),
              base::Join(ids, "\n"));
  }
};

// Commits made and pushed without post-commit and pre-push: the next push records every one of
// them, on the default branch and on a topic branch (whose walk stops at its base).
TEST_F(HealE2E, PushRecordsCommitsPushedWhileTheHooksWereAway) {
  for (const std::string branch : {"main", "topic"}) {
    SCOPED_TRACE(branch);
    if (branch != "main") Git({"checkout", "-q", "-b", branch});
    std::vector<std::string> missed;
    WithoutHooks({"post-commit", "pre-push"}, [&] {
      for (int i = 0; i < 5; ++i)
        missed.push_back(
            Commit(branch + std::to_string(i) + ".txt", branch + " unseen " + std::to_string(i)));
      Git({"push", "-q", "origin", branch});
    });
    for (const auto& c : missed)
      EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + c + "'"), 0);
    Commit(branch + "-after.txt", branch + " with the hooks back");
    Git({"push", "-q", "origin", branch});
    ExpectBranchRecorded(branch, branch == "main" ? "" : "main");
  }
  ExpectChangesMatchCommits();
}

// vorn's hooks emptied (a hook manager's removal, the scripts deleted), then a commit and its
// push before any vorn command. The next command sets the hooks up again and says what those
// commits lack; the doctor names them, pushed as they are, with the command that mends them, and
// is content once it has run. Without prepare-commit-msg they lack their trailer; without
// post-commit they carry it and are not recorded.
TEST_F(HealE2E, CommitsMadeAndPushedWhileTheHooksWereGoneAreNamed) {
  home.Set("NO_COLOR", "1");
  struct Case {
    const char* name;
    std::vector<std::string> gone;
    const char* said;    // the set-up's warning
    const char* doctor;  // the doctor's line
    const char* mend;
  } cases[] = {
      {"all of them",
       {"prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite", "pre-push"},
       "so commits made since got no revision id and were not recorded",
       ": 1 on main (1 pushed) carry no revision trailer",
       "git commit --amend --no-edit && git push --force-with-lease"},
      {"post-commit",
       {"post-commit", "pre-push"},
       "), so commits made since were not recorded",
       " is not recorded; run `vorn doctor --fix`",
       "vorn doctor --fix"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& h : c.gone)
      if (fs::exists(repo.Path(".git/hooks/" + h))) fs::remove(repo.Path(".git/hooks/" + h));
    const std::string made = Commit("gone" + std::to_string(n++) + ".txt", std::string("Without ") + c.name);
    Git({"push", "-q", "origin", "main"});
    ASSERT_EQ(repo.Git("rev-parse", "origin/main"), made);

    auto first = Doctor();
    EXPECT_NE(first.err.find(c.said), std::string::npos) << first.err;
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_NE(first.out.find(c.doctor), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(c.mend), std::string::npos) << first.out;
    auto again = Doctor();
    EXPECT_EQ(again.err.find("were gone"), std::string::npos) << again.err;  // said once
    EXPECT_EQ(again.status, 1) << again.out;

    if (std::string(c.mend).starts_with("git ")) {
      Git({"commit", "-q", "--amend", "--no-edit"});
      EXPECT_FALSE(IDOf("HEAD").empty());
      Git({"push", "-q", "--force-with-lease", "origin", "main"});
    } else {
      EXPECT_EQ(Doctor({"--fix"}).status, 0);
    }
    auto mended = Doctor();
    EXPECT_EQ(mended.status, 0) << mended.out;
    EXPECT_EQ(mended.out.find("Commits without id"), std::string::npos) << mended.out;
    EXPECT_NE(mended.out.find("every branch matches git"), std::string::npos) << mended.out;
  }
  ExpectBranchRecorded("main", "");
  // On the default branch, which others share, pushed commits are named but not rewritten; the
  // next commit with its trailer closes the gap.
  Git({"remote", "set-head", "origin", "main"});
  for (const auto& h : cases[0].gone)
    if (fs::exists(repo.Path(".git/hooks/" + h))) fs::remove(repo.Path(".git/hooks/" + h));
  Commit("shared.txt", "Without hooks on the shared branch");
  Git({"push", "-q", "origin", "main"});
  auto shared = Doctor();
  EXPECT_NE(shared.out.find("published on the default branch, they stay as they are"), std::string::npos)
      << shared.out;
  EXPECT_EQ(shared.out.find("force-with-lease"), std::string::npos) << shared.out;
  Commit("next.txt", "With the hooks back");
  EXPECT_EQ(Doctor().out.find("Commits without id"), std::string::npos);
  ExpectChangesMatchCommits();
}

// A rebase whose post-rewrite did not run leaves the changes at the commits it replaced: the
// doctor names the branch and fails, --fix moves them as post-rewrite would and the stack
// follows, and the doctor is content again.
TEST_F(HealE2E, DoctorFixRecordsARebaseWhosePostRewriteDidNotRun) {
  Git({"checkout", "-q", "-b", "feat"});
  for (int i = 0; i < 3; ++i) Commit("f" + std::to_string(i) + ".txt", "Feature " + std::to_string(i));
  Git({"checkout", "-q", "main"});
  Commit("m.txt", "Main moves");
  Git({"checkout", "-q", "feat"});
  WithoutHooks({"post-rewrite"}, [&] { Git({"rebase", "-q", "main"}); });
  EXPECT_EQ(Count("select count(*) from changes c join stack_changes sc on sc.change_id = c.id "
                  "join stacks s on s.id = sc.stack_id where s.bookmark_name = 'feat' and "
                  "c.current_commit_id in ('" +
                  repo.Git("rev-parse", "feat~2") + "','" + repo.Git("rev-parse", "feat~1") + "','" +
                  repo.Head() + "')"),
            0);

  auto check = Doctor();
  EXPECT_NE(check.status, 0);
  EXPECT_NE(
      check.out.find("3 commits of `feat` in " + repo.Dir() + " are not recorded; run `vorn doctor --fix`"),
      std::string::npos)
      << check.out;
  // The verdict names it among its problems.
  const std::string verdict = check.out.substr(check.out.find("Verdict"));
  EXPECT_NE(verdict.find("3 commits of `feat`"), std::string::npos) << check.out;

  // The JSON form lists each branch checked with its count.
  auto json = nlohmann::json::parse(Doctor({"--json"}).out, nullptr, false);
  ASSERT_TRUE(json.is_object());
  int feat = -1;
  for (const auto& b : json["recorded_commits"])
    if (b["branch"] == "feat" && b["repo_root"] == repo.Dir()) feat = b["unrecorded"].get<int>();
  EXPECT_EQ(feat, 3) << json.dump(2);

  auto fix = Doctor({"--fix"});
  EXPECT_NE(fix.out.find("recorded 3 commits of `feat` in " + repo.Dir() + " from their trailers"),
            std::string::npos)
      << fix.out;
  ExpectBranchRecorded("feat", "main");
  // Moved, not copied: three changes on the branch, one revision row per commit they were at.
  EXPECT_EQ(Count("select count(*) from changes"), 5);
  EXPECT_EQ(Count("select count(*) from change_revisions r join changes c on c.id = r.change_id "
                  "where c.current_commit_id = r.jj_commit_id"),
            5);

  auto again = Doctor();
  EXPECT_NE(again.out.find("every branch matches git"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("not recorded"), std::string::npos) << again.out;
  ExpectChangesMatchCommits();
}

// The next push of the rebased branch does what --fix would.
TEST_F(HealE2E, PushRecordsARebaseWhosePostRewriteDidNotRun) {
  Git({"checkout", "-q", "-b", "feat"});
  for (int i = 0; i < 2; ++i) Commit("f" + std::to_string(i) + ".txt", "Feature " + std::to_string(i));
  Git({"push", "-q", "origin", "feat"});
  Git({"checkout", "-q", "main"});
  Commit("m.txt", "Main moves");
  Git({"checkout", "-q", "feat"});
  WithoutHooks({"post-rewrite"}, [&] { Git({"rebase", "-q", "main"}); });
  Git({"push", "-q", "-f", "origin", "feat"});
  ExpectBranchRecorded("feat", "main");
  ExpectChangesMatchCommits();
}

// A cherry-picked copy of a commit still on its own branch carries that change's id: it is
// the change's copy, not a commit the store lost, so the doctor has nothing to report and a
// fix moves nothing.
TEST_F(HealE2E, CopyOfAChangeStillOnItsBranchIsNotReported) {
  Git({"checkout", "-q", "-b", "feat"});
  Commit("f.txt", "Feature");
  Git({"checkout", "-q", "main"});
  const std::string original = Commit("m.txt", "Main change");
  Git({"checkout", "-q", "feat"});
  Git({"cherry-pick", original});
  ASSERT_EQ(IDOf("HEAD"), IDOf(original));

  auto check = Doctor();
  EXPECT_EQ(check.out.find("not recorded"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("every branch matches git"), std::string::npos) << check.out;
  auto fix = Doctor({"--fix"});
  EXPECT_EQ(fix.out.find("Recorded commits repair"), std::string::npos) << fix.out;
  EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + IDOf(original) + "'"),
            original);
  EXPECT_EQ(Count("select count(*) from changes"), 3);
}

}  // namespace

namespace {

// No hook records a merge; the push that publishes it does. So a merge not pushed yet is not
// reported, and one pushed without pre-push is, until --fix records it.
TEST_F(HealE2E, MergeIsReportedOnceItIsPublished) {
  Git({"checkout", "-q", "-b", "side"});
  Commit("s.txt", "Side");
  Git({"checkout", "-q", "main"});
  Commit("m.txt", "Main");
  Git({"merge", "-q", "--no-ff", "--no-edit", "side"});
  const std::string merge = repo.Head();
  ASSERT_FALSE(IDOf(merge).empty());
  ASSERT_EQ(Count("select count(*) from changes where current_commit_id = '" + merge + "'"), 0);

  auto local = Doctor();
  EXPECT_EQ(local.out.find("not recorded"), std::string::npos) << local.out;

  WithoutHooks({"pre-push"}, [&] { Git({"push", "-q", "origin", "main"}); });
  auto pushed = Doctor();
  EXPECT_NE(pushed.out.find("1 commit of `main` in " + repo.Dir() + " is not recorded"), std::string::npos)
      << pushed.out;
  Doctor({"--fix"});
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + merge +
                  "' and jj_change_id = '" + IDOf(merge) + "'"),
            1);
  ExpectBranchRecorded("main", "");
}

}  // namespace

namespace {

// A trailer id no vorn could have made (400 characters) is never a change: the push that sends
// it and the doctor's fix pass it by, and the doctor does not count it.
TEST_F(HealE2E, ATrailerIdVornCouldNotHaveMadeIsNeverRecorded) {
  const std::string bogus = std::string(400, 'A');
  std::string odd, fine;
  WithoutHooks({"post-commit", "pre-push"}, [&] {
    odd = Commit("odd.txt", "Odd\n\nVORN: https://vorn.invalid/r/" + bogus);
    fine = Commit("fine.txt", "Fine");
    Git({"push", "-q", "origin", "main"});
  });
  ASSERT_EQ(IDOf(odd), bogus);
  auto check = Doctor();
  EXPECT_NE(check.out.find("1 commit of `main` in " + repo.Dir() + " is not recorded"), std::string::npos)
      << check.out;
  Doctor({"--fix"});
  Commit("after.txt", "After");
  Git({"push", "-q", "origin", "main"});
  EXPECT_EQ(Count("select count(*) from changes where length(jj_change_id) != 22"), 0);
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + odd + "'"), 0);
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + fine + "'"), 1);
  EXPECT_NE(Doctor().out.find("every branch matches git"), std::string::npos);
}

// A full disk while commits are made and pushed: once there is room again the doctor counts
// exactly the commits it missed (pushed, so only the reflog shows they are this clone's), its fix
// records exactly those, and the doctor is content. The home is a 3 MB file system of its own,
// in a mount namespace (skipped where there is none).
TEST_F(HealE2E, AFullDiskSpellIsHealedExactly) {
  if (!platform::Run({"unshare", "-rm", "true"}).value_or(platform::RunResult{}).ok())
    GTEST_SKIP() << "no mount namespace here";
  const std::string out = home.Root() + "/after";
  const std::string script = R"(set -u
vorn=$1 repo=$2 out=$3
cp -a "$VORN_HOME" "$VORN_HOME.copy"
mount -t tmpfs -o size=3m tmpfs "$VORN_HOME"
cp -a "$VORN_HOME.copy/." "$VORN_HOME/"
dd if=/dev/zero of="$VORN_HOME/fill" bs=64k 2>/dev/null
for i in 1 2 3 4 5 6; do
  echo "$i" >"$repo/full$i.txt"; git -C "$repo" add "full$i.txt"
  git -C "$repo" commit -q -m "full $i" >/dev/null 2>&1
done
git -C "$repo" push -q origin main >/dev/null 2>&1
rm -f "$VORN_HOME/fill"
mkdir -p "$out"
(cd "$repo" && "$vorn" doctor >"$out/check.txt" 2>&1; "$vorn" doctor --fix >"$out/fix.txt" 2>&1;
 "$vorn" doctor >"$out/again.txt" 2>&1)
cp -a "$VORN_HOME"/vorn.db* "$out/"
)";
  platform::RunOptions opts;
  opts.stdin_data = script;
  opts.timeout = std::chrono::seconds(120);
  auto r = platform::Run({"unshare", "-rm", "sh", "-s", test::VornBinary(), repo.Dir(), out}, opts);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
  ASSERT_EQ(repo.Git("rev-parse", "origin/main"), repo.Head());  // the push went through
  const std::string check = test::ReadAll(out + "/check.txt");
  EXPECT_NE(check.find("6 commits of `main` in " + repo.Dir() + " are not recorded"), std::string::npos)
      << check;
  EXPECT_NE(test::ReadAll(out + "/fix.txt").find("recorded 6 commits of `main`"), std::string::npos)
      << test::ReadAll(out + "/fix.txt");
  EXPECT_NE(test::ReadAll(out + "/again.txt").find("every branch matches git"), std::string::npos)
      << test::ReadAll(out + "/again.txt");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(DBPath() + suffix);
    if (fs::exists(out + "/vorn.db" + suffix)) fs::copy_file(out + "/vorn.db" + suffix, DBPath() + suffix);
  }
  ExpectBranchRecorded("main", "");
  EXPECT_EQ(Count("select count(*) from changes"), 7);
  ExpectChangesMatchCommits();
}

}  // namespace
