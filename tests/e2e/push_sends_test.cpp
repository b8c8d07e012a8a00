// What a push's capture stages rows for: the commits the push sends, those no remote-tracking
// branch held before it, never a teammate's commits the remote has already, however the pushed
// range reaches them (a branch made on a colleague's branch, a rebase onto a moved main).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"
#include "vcs/revision.h"

using namespace vorn;

namespace {

class PushSendsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto init = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    remote = repo.BareRemote();
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
    repo.Write("README.md", "# app\n");
    repo.Commit("Base");
    Push({"push", "-q", "origin", "main"});
  }

  void Push(const std::vector<std::string>& args) {
    auto r = repo.TryGit(args);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }

  // A colleague's clone of the remote, without vorn: commits carry trailers of their own.
  test::GitRepo Colleague() {
    const std::string dir = home.Root() + "/colleague";
    test::RunGit(home.Root(), {"clone", "-q", remote, dir});
    auto clone = test::GitRepo::Open(dir);
    clone.Git("config", "user.name", "Bo Mate");
    clone.Git("config", "user.email", "bo@example.com");
    return clone;
  }
  // n commits of the colleague, each with a trailer; their revision ids.
  std::vector<std::string> ColleagueCommits(const test::GitRepo& clone, const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto id = vcs::GenerateRevisionID();
      EXPECT_TRUE(id.has_value());
      clone.Write(prefix + std::to_string(i) + ".txt", "theirs\n");
      clone.Git("add", "-A");
      clone.Git("commit", "-q", "-m", vcs::StampRevisionTrailer("Theirs " + std::to_string(i), *id));
      ids.push_back(*id);
    }
    return ids;
  }
  // The user's own commits (the hooks stamp them); their revision ids.
  std::vector<std::string> OwnCommits(const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      repo.Write(prefix + std::to_string(i) + ".txt", "mine\n");
      repo.Commit("Mine " + std::to_string(i));
      auto found = vcs::ParseRevisionIDsFromMessage(repo.Git("log", "-1", "--format=%B"));
      EXPECT_EQ(found.size(), 1u);
      if (!found.empty()) ids.push_back(found.back());
    }
    return ids;
  }

  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  }
  static std::string List(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "'" : ",'") + id + "'";
    return out;
  }
  // The revision ids of the rows staged for one pushed range.
  std::set<std::string> RowIDs(const std::string& range) const {
    auto lines =
        base::SplitLines(Sql("select revision_id from capture_extracts where ref_range = '" + range + "'"));
    return {lines.begin(), lines.end()};
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string remote;
};

// A branch made on a colleague's pushed branch: the range from main reaches the colleague's
// commits, but the push sends only the user's own, and only those get rows.
TEST_F(PushSendsE2E, ABranchOnAColleaguesBranchStagesOnlyItsOwnCommits) {
  auto clone = Colleague();
  clone.Git("checkout", "-q", "-b", "feature");
  const auto theirs = ColleagueCommits(clone, "feature", 5);
  clone.Git("push", "-q", "origin", "feature");

  repo.Git("fetch", "-q", "origin");
  repo.Git("checkout", "-q", "-b", "mine", "origin/feature");
  const auto mine = OwnCommits("mine", 2);
  Push({"push", "-q", "origin", "mine"});

  const std::string tip = repo.Head();
  const auto rows = RowIDs("main.." + tip);
  EXPECT_EQ(rows, (std::set<std::string>(mine.begin(), mine.end())));
  EXPECT_EQ(Sql("select count(*) from capture_extracts where revision_id in (" + List(theirs) + ")"), "0");
  // The rows share one payload, and it links the sent commits alone: none of the colleague's.
  EXPECT_EQ(
      Sql("select count(distinct content_hash) from capture_extracts where ref_range = 'main.." + tip + "'"),
      "1");
  const std::string links =
      "json_each((select payload_json from capture_extracts_full where ref_range = 'main.." + tip +
      "' limit 1), '$.hunkLinks')";
  EXPECT_EQ(Sql("select count(distinct substr(json_extract(value, '$.hunkID'), 1, 40)) from " + links), "2");
  EXPECT_EQ(
      Sql("select count(*) from " + links + " where substr(json_extract(value, '$.hunkID'), 1, 40) in (" +
          List({repo.Git("rev-parse", "HEAD"), repo.Git("rev-parse", "HEAD~1")}) + ")"),
      "2");
}

// A topic rebased onto a main a colleague moved, then force-pushed: the range from the old tip
// holds the colleague's commits, which origin/main holds already; the rows are the rebased ones.
TEST_F(PushSendsE2E, ARebaseOntoAMovedMainThenAForcedPushStagesOnlyTheRebasedCommits) {
  repo.Git("checkout", "-q", "-b", "topic");
  const auto mine = OwnCommits("topic", 2);
  Push({"push", "-q", "origin", "topic"});
  const std::string before = repo.Head();

  auto clone = Colleague();
  const auto theirs = ColleagueCommits(clone, "main", 3);
  clone.Git("push", "-q", "origin", "main");

  repo.Git("fetch", "-q", "origin");
  {
    platform::RunOptions env;
    env.env_set = {{"GIT_EDITOR", "true"}};
    auto rebased = repo.TryGit({"rebase", "-q", "origin/main"}, env);
    ASSERT_TRUE(rebased.ok()) << rebased.err;
  }
  Push({"push", "-q", "-f", "origin", "topic"});

  const auto rows = RowIDs(before + ".." + repo.Head());
  EXPECT_EQ(rows, (std::set<std::string>(mine.begin(), mine.end())));
  EXPECT_EQ(Sql("select count(*) from capture_extracts where revision_id in (" + List(theirs) + ")"), "0");
  // Nor does the payload name the colleague's commits the range reaches.
  EXPECT_EQ(Sql("select json_extract(payload_json, '$.eligibleHunks') from capture_extracts_full where "
                "ref_range = '" +
                before + ".." + repo.Head() + "' limit 1"),
            "2");
}

// A repository pushed to a new remote for the first time, with no remote-tracking branch left:
// the push sends the whole history, and every commit gets its row.
TEST_F(PushSendsE2E, AFirstPushWithNoRemoteTrackingBranchStagesEveryCommit) {
  const auto mine = OwnCommits("more", 3);
  repo.Git("remote", "remove", "origin");
  repo.BareRemote(home.Root() + "/fresh.git");
  Push({"push", "-q", "origin", "main"});
  std::set<std::string> all(mine.begin(), mine.end());
  for (const auto& id : vcs::ParseRevisionIDsFromMessage(repo.Git("log", "-1", "--format=%B", "HEAD~3")))
    all.insert(id);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(RowIDs(repo.Head()), all);
}

}  // namespace
