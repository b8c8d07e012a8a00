// The revision walk read from the object files lists what git's own walk lists, in its order,
// on histories whose dates are skewed and tied (where git's walk stops early and its order
// breaks ties), with merges and several roots; and answers nothing where git must be asked.
#include "vcs/rev_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/git_layout.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

class RevWalkTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};

  // A history of n commits made by fast-import: each takes one to three earlier commits as
  // parents (or none: another root), with dates that mostly rise but jump back and repeat.
  // Returns the commits by their place.
  std::vector<std::string> RandomHistory(std::mt19937& rng, int n) {
    std::string stream;
    int64_t clock = 1700000000;
    for (int i = 0; i < n; ++i) {
      std::uniform_int_distribution<int> pct(0, 99);
      const int roll = pct(rng);
      if (roll < 15) {
      } else if (roll < 35) {
        clock -= std::uniform_int_distribution<int>(1, 400)(rng);
      } else {
        clock += std::uniform_int_distribution<int>(1, 60)(rng);
      }
      std::vector<int> parents;
      if (i > 0 && pct(rng) >= 6) {
        int k = pct(rng) < 70 ? 1 : pct(rng) < 80 ? 2 : 3;
        for (int j = 0; j < k && static_cast<int>(parents.size()) < i; ++j) {
          // Mostly a recent commit, sometimes one far back.
          int back = pct(rng) < 75 ? std::uniform_int_distribution<int>(1, std::min(i, 3))(rng)
                                   : std::uniform_int_distribution<int>(1, i)(rng);
          int p = i - back;
          if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
      }
      const std::string msg = "c" + std::to_string(i) + "\n";
      if (parents.empty()) stream += "reset refs/tmp/walk\n";
      stream += "commit refs/tmp/walk\nmark :" + std::to_string(i + 1) + "\n";
      stream += "committer c <c@example.com> " + std::to_string(clock) + " +0000\n";
      stream += "data " + std::to_string(msg.size()) + "\n" + msg;
      for (size_t j = 0; j < parents.size(); ++j)
        stream += std::string(j == 0 ? "from" : "merge") + " :" + std::to_string(parents[j] + 1) + "\n";
      stream += "\n";
    }
    const std::string marks = home.Root() + "/marks";
    platform::RunOptions in;
    in.stdin_data = stream;
    auto imported = repo.TryGit({"fast-import", "--quiet", "--force", "--export-marks=" + marks}, in);
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    std::vector<std::string> ids(n);
    for (const auto& line : base::SplitLines(base::files::ReadFile(marks).value_or(""))) {
      auto f = base::Fields(line);
      if (f.size() == 2) ids.at(std::stoi(f[0].substr(1)) - 1) = f[1];
    }
    return ids;
  }

  std::vector<std::string> GitRevList(const std::vector<WalkTip>& tips, bool first_parent) {
    std::vector<std::string> args = {"rev-list"};
    if (first_parent) args.push_back("--first-parent");
    for (const auto& t : tips) args.push_back((t.excluded ? "^" : "") + t.id);
    return base::SplitLines(repo.Git(args));
  }

  std::vector<std::string> Ours(const std::vector<WalkTip>& tips, bool first_parent) {
    auto reader = GitObjectReader::Open(repo.Dir());
    EXPECT_TRUE(reader);
    if (!reader) return {"no reader"};
    auto walk = LimitedWalk(*reader, tips, first_parent);
    if (!walk) return {"no walk"};
    std::vector<std::string> ids;
    for (const auto& c : *walk) ids.push_back(c.id);
    return ids;
  }
};

TEST_F(RevWalkTest, ListsWhatGitListsOnSkewedHistories) {
  std::mt19937 rng(82);
  int compared = 0, stoppedEarly = 0;
  auto reachable = [&](const std::vector<WalkTip>& tips, bool excluded) {
    std::vector<std::string> args = {"rev-list"};
    for (const auto& t : tips)
      if (t.excluded == excluded) args.push_back(t.id);
    std::set<std::string> ids;
    if (args.size() > 1)
      for (auto& id : base::SplitLines(repo.Git(args))) ids.insert(std::move(id));
    return ids;
  };
  for (int history = 0; history < 8; ++history) {
    const auto ids = RandomHistory(rng, 60);
    std::uniform_int_distribution<int> any(0, static_cast<int>(ids.size()) - 1);
    for (int query = 0; query < 10; ++query) {
      std::vector<WalkTip> tips;
      const int included = std::uniform_int_distribution<int>(1, 3)(rng);
      const int excluded = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < included; ++i) tips.push_back({ids[any(rng)], false});
      for (int i = 0; i < excluded; ++i) tips.push_back({ids[any(rng)], true});
      std::shuffle(tips.begin(), tips.end(), rng);
      size_t listed = 0;
      for (bool fp : {false, true}) {
        const auto want = GitRevList(tips, fp);
        ASSERT_EQ(Ours(tips, fp), want)
            << "history " << history << " query " << query << " first-parent " << fp;
        if (!fp) listed = want.size();
        ++compared;
      }
      // The skew must make git's walk stop before it proves what an exclusion reaches, now and
      // then: that is the stop the walk must copy, not plain reachability.
      std::set<std::string> exact = reachable(tips, false);
      for (const auto& id : reachable(tips, true)) exact.erase(id);
      if (exact.size() != listed) ++stoppedEarly;
    }
    repo.Git("update-ref", "-d", "refs/tmp/walk");
  }
  EXPECT_EQ(compared, 8 * 10 * 2);
  EXPECT_GT(stoppedEarly, 0);
}

TEST_F(RevWalkTest, LeavesToGitWhatItCannotReadAsGit) {
  const std::string base = repo.Commit("base");
  auto walk = [&](const std::vector<WalkTip>& tips) {
    auto reader = GitObjectReader::Open(repo.Dir());
    return reader ? LimitedWalk(*reader, tips, false) : std::nullopt;
  };
  ASSERT_TRUE(walk({{base, false}}));
  // A commit without an author line right after its parents, one with an odd committer date,
  // one whose parent is listed twice, and one that is not there.
  const std::string tree = repo.Git("rev-parse", "HEAD^{tree}");
  auto made = [&](const std::string& header) {
    platform::RunOptions in;
    in.stdin_data = "tree " + tree + "\n" + header + "\nodd\n";
    return base::TrimSpace(
        repo.TryGit({"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, in).out);
  };
  for (const std::string& header :
       {"parent " + base + "\ncommitter c <c@d> 1700000000 +0000\nauthor a <a@b> 1700000000 +0000\n",
        "parent " + base + "\nauthor a <a@b> 1700000000 +0000\ncommitter c <c@d> soon +0000\n",
        "parent " + base + "\nparent " + base + "\nauthor a <a@b> 1 +0000\ncommitter c <c@d> 1 +0000\n"}) {
    const std::string odd = made(header);
    ASSERT_EQ(odd.size(), 40u) << header;
    EXPECT_FALSE(walk({{odd, false}})) << header;
    EXPECT_FALSE(walk({{base, false}, {odd, true}})) << header;
  }
  EXPECT_FALSE(walk({{std::string(40, 'e'), false}}));
}

TEST_F(RevWalkTest, RemoteRefsInTheOrderGitWalksThem) {
  const std::string a = repo.Commit("a");
  const std::string b = repo.Commit("b");
  const std::string c = repo.Commit("c");
  // Loose and packed, a packed one shadowed by a loose one, and origin/HEAD naming its branch.
  repo.Git("update-ref", "refs/remotes/origin/main", b);
  repo.Git("update-ref", "refs/remotes/origin/zeta", a);
  repo.Git("update-ref", "refs/remotes/up/feat/x", c);
  repo.Git("pack-refs", "--all");
  repo.Git("update-ref", "refs/remotes/origin/zeta", c);
  repo.Git("update-ref", "refs/remotes/origin/A", a);
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main");
  auto paths = gitPathsFromLayout(repo.Dir());
  ASSERT_TRUE(paths);
  auto ours = remoteRefCommitsFromFiles(paths->CommonDir);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, base::SplitLines(repo.Git("for-each-ref", "--format=%(objectname)", "refs/remotes/")));
  // A symbolic ref that names nothing is git's to judge.
  repo.Git("symbolic-ref", "refs/remotes/up/HEAD", "refs/remotes/up/gone");
  EXPECT_FALSE(remoteRefCommitsFromFiles(paths->CommonDir));
}

}  // namespace
