// Commit hunks read from real git, the diff parser, and the exclusion globs.
#include "capture/git/hunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "base/strings.h"
#include "capture/exclude/exclude.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/revision.h"
#include "vcs/service.h"

namespace vorn::capture::git {
namespace {

class HunksTest : public ::testing::Test {
 protected:
  // A commit with a fixed committer time (Unix seconds).
  std::string CommitAt(const std::string& message, int64_t seconds) {
    const std::string date = "@" + std::to_string(seconds) + " +0000";
    platform::RunOptions env;
    env.env_set = {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}};
    auto r = repo.TryGit({"add", "-A"});
    EXPECT_TRUE(r.ok());
    r = repo.TryGit({"commit", "-q", "--allow-empty", "-m", message}, env);
    EXPECT_TRUE(r.ok()) << r.err;
    return repo.Head();
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(HunksTest, RangeCountTimesAndHunks) {
  repo.Write("a.txt", "base\n");
  repo.Write("b.txt", "gone\n");
  const std::string base = CommitAt("base", 1'700'000'000);
  repo.Write("a.txt", "base\nadded one\n+plus line\n");
  const std::string c1 = CommitAt("first", 1'700'000'000 + 5 * 60);
  repo.Write("a.txt", "base\nadded one\n+plus line\n++ double plus\nlast\n");
  std::remove(repo.Path("b.txt").c_str());
  repo.Write("a b.txt", "spaced\n");
  repo.Write("\xc3\xa9.txt", "accent\n");
  const std::string c2 = CommitAt("second", 1'700'000'000 + 20 * 60);
  repo.Write("a.txt", "base\n");
  CommitAt("only removes", 1'700'000'000 + 30 * 60);
  repo.Git("config", "color.ui", "always");
  repo.Git("config", "log.showSignature", "true");

  HunkOptions opts{repo.Dir(), base, ""};
  auto count = CommitCount(opts);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 3);
  auto times = CommitRange(opts);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->first, (1'700'000'000LL + 5 * 60) * 1000);
  EXPECT_EQ(times->second, (1'700'000'000LL + 30 * 60) * 1000);

  auto hunks = CollectHunks(opts);
  ASSERT_TRUE(hunks) << hunks.error().message;
  ASSERT_EQ(hunks->size(), 4u);
  EXPECT_EQ((*hunks)[0].CommitSHA, c1);
  EXPECT_EQ((*hunks)[0].FilePath, "a.txt");
  EXPECT_EQ((*hunks)[0].AddedLines, (std::vector<std::string>{"added one", "+plus line"}));
  EXPECT_EQ((*hunks)[0].CommitTime, (1'700'000'000LL + 5 * 60) * 1000);
  // "++ double plus" shows as "+++ double plus" and is not taken; names come unquoted.
  EXPECT_EQ((*hunks)[1].FilePath, "a b.txt");
  EXPECT_EQ((*hunks)[2].FilePath, "a.txt");
  EXPECT_EQ((*hunks)[2].AddedLines, (std::vector<std::string>{"last"}));
  EXPECT_EQ((*hunks)[3].FilePath, "\xc3\xa9.txt");
  EXPECT_EQ((*hunks)[3].CommitSHA, c2);

  EXPECT_EQ(RevListCount(repo.Dir(), "").value(), 4);
  EXPECT_EQ(RevListCount(repo.Dir(), c1).value(), 2);
}

TEST_F(HunksTest, BadEndsAndEmptyRange) {
  repo.Write("a.txt", "x\n");
  CommitAt("one", 1'700'000'000);
  repo.Git("branch", "-m", "trunk");

  auto noMain = CommitCount({repo.Dir(), "", ""});
  ASSERT_FALSE(noMain);
  EXPECT_TRUE(noMain.error().message.starts_with(
      "invalid base ref \"main\": git rev-parse --verify main^{commit}: exit status 128: fatal:"))
      << noMain.error().message;
  auto badHead = CollectHunks({repo.Dir(), "HEAD", "nope"});
  ASSERT_FALSE(badHead);
  EXPECT_TRUE(badHead.error().message.starts_with("invalid head ref \"nope\": ")) << badHead.error().message;
  auto option = CommitCount({repo.Dir(), "--all", "HEAD"});
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message, "invalid base ref \"--all\": ref must not begin with \"-\"");
  EXPECT_FALSE(RevListCount(repo.Dir(), "nope"));

  EXPECT_EQ(CommitCount({repo.Dir(), " HEAD ", " HEAD "}).value(), 0);
  auto empty = CommitRange({repo.Dir(), "HEAD", "HEAD"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_TRUE(CollectHunks({repo.Dir(), "HEAD", "HEAD"}).value().empty());
}

TEST_F(HunksTest, DefaultBaseIsTheFirstThatResolves) {
  EXPECT_EQ(DefaultBase(repo.Dir()), "main");  // no commit at all
  repo.Write("a.txt", "x\n");
  CommitAt("one", 1'700'000'000);
  EXPECT_EQ(DefaultBase(repo.Dir()), "main");
  repo.Git("branch", "-m", "master");
  EXPECT_EQ(DefaultBase(repo.Dir()), "master");
  repo.Git("update-ref", "refs/remotes/origin/main", "HEAD");
  repo.Git("branch", "-m", "trunk");
  EXPECT_EQ(DefaultBase(repo.Dir()), "origin/main");
  // The repository's own default branch comes first, locally or as origin's; one that names
  // nothing, or reads as an option, is passed over.
  EXPECT_EQ(DefaultBase(repo.Dir(), "trunk"), "trunk");
  repo.Git("update-ref", "refs/remotes/origin/develop", "HEAD");
  EXPECT_EQ(DefaultBase(repo.Dir(), " develop "), "origin/develop");
  EXPECT_EQ(DefaultBase(repo.Dir(), "gone"), "origin/main");
  EXPECT_EQ(DefaultBase(repo.Dir(), "--all"), "origin/main");
}

// The range a capture takes, and its revision ids as the trailer scan finds them.
TEST_F(HunksTest, CaptureRangeAndItsFallback) {
  const std::string prefix = vcs::revisionTrailerPrefix();
  repo.Write("a.txt", "one\n");
  const std::string c1 = CommitAt("one\n\n" + prefix + "id1", 1'700'000'000);
  repo.Write("a.txt", "one\ntwo\n");
  const std::string c2 = CommitAt("two\n\n" + prefix + "id2\n" + prefix + "id1", 1'700'000'100);
  repo.Write("b.txt", "three\n");
  const std::string c3 = CommitAt("three\n\n" + prefix + "id3", 1'700'000'200);

  // Object ids at both ends, as the pre-push hook passes them.
  auto pushed = Range::ForCapture(repo.Dir(), c1, c3);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->Text(), c1 + ".." + c3);
  EXPECT_EQ(pushed->Count().value(), 2);
  EXPECT_EQ(pushed->Hunks().value().size(), 2u);
  EXPECT_EQ(pushed->Times().value(), (std::pair<int64_t, int64_t>{1'700'000'100'000, 1'700'000'200'000}));
  EXPECT_EQ(pushed->RevisionIDs().value(), (std::vector<std::string>{"id3", "id2", "id1"}));
  EXPECT_EQ(pushed->RevisionIDs().value(),
            vcs::RevisionIDsInGitRange({}, repo.Dir(), pushed->Text()).value());

  struct Case {
    std::string base, head, text;
    int64_t count;
  } cases[] = {
      {"", "HEAD", "HEAD", 3},                  // main is HEAD: the head's history, root included
      {c3, c3, c3, 3},                          // nothing new at the same id
      {c3, c2, c2, 2},                          // the head lies behind the base
      {"HEAD~1", " HEAD ", "HEAD~1..HEAD", 1},  // names, padded
  };
  for (const auto& c : cases) {
    auto r = Range::ForCapture(repo.Dir(), c.base, c.head);
    ASSERT_TRUE(r) << c.base << ".." << c.head << ": " << r.error().message;
    EXPECT_EQ(r->Text(), c.text);
    EXPECT_EQ(r->Count().value(), c.count) << c.text;
    EXPECT_EQ(r->RevisionIDs().value(), vcs::RevisionIDsInGitRange({}, repo.Dir(), r->Text()).value())
        << c.text;
  }

  // The ends are worded as the lookup words them, ids that name nothing included.
  const std::string missing(40, 'e');
  for (const auto& [base, head, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {missing, c3, "commit count: invalid base ref \"" + missing + "\": git rev-parse --verify "},
           {c1, missing, "commit count: invalid head ref \"" + missing + "\": git rev-parse --verify "},
           {"--all", "HEAD", "commit count: invalid base ref \"--all\": ref must not begin with \"-\""}}) {
    auto r = Range::ForCapture(repo.Dir(), base, head);
    ASSERT_FALSE(r) << base << ".." << head;
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
  }
}

// A new ref of a push stands on the repository's default branch, or on its own commits where no
// name gives a base, and is read only as far as what no remote-tracking branch holds.
TEST_F(HunksTest, APushedNewRefReadsWhatItSends) {
  repo.Git("checkout", "-q", "-b", "trunk");
  repo.Write("a.txt", "one\n");
  const std::string c1 = CommitAt("one", 1'700'000'000);
  repo.Git("checkout", "-q", "-b", "topic");
  repo.Write("b.txt", "two\n");
  const std::string c2 = CommitAt("two", 1'700'000'100);
  repo.Write("c.txt", "three\n");
  const std::string c3 = CommitAt("three", 1'700'000'200);

  // Nothing of the usual names: the head's own history, never a base that names nothing.
  auto none = Range::ForCapture(repo.Dir(), "", "HEAD");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->Text(), "HEAD");
  EXPECT_EQ(none->Count().value(), 3);

  struct Case {
    std::string published;  // what a remote-tracking branch holds, empty for none
    std::string text;
    int64_t count;
  } cases[] = {
      {"", "trunk..HEAD", 2},  // nothing published: the range from the default branch
      {c2, "trunk..HEAD", 1},  // a colleague's commit the range reaches is left out
      {c3, "trunk..HEAD", 0},  // the push sends nothing: empty, no failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    if (!c.published.empty()) repo.Git("update-ref", "refs/remotes/origin/feature", c.published);
    // Alone, and split from one log of two heads.
    std::vector<Result<Range>> reads;
    reads.push_back(Range::ForCapture(repo.Dir(), "", "HEAD", {"trunk", true}));
    reads.push_back(
        std::move(Range::ForCaptures(repo.Dir(), {{"", "HEAD"}, {"", "topic"}}, {"trunk", true})[0]));
    for (auto& r : reads) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->Text(), c.text);
      EXPECT_EQ(r->Count().value(), c.count);
      EXPECT_EQ(static_cast<int64_t>(r->Hunks().value().size()), c.count);
    }
  }

  // A range kept to the commits a push sends: its count, hunks and times are theirs.
  auto pushed = Range::ForCapture(repo.Dir(), c1, c3);
  ASSERT_TRUE(pushed) << pushed.error().message;
  ASSERT_TRUE(pushed->Keep({c3}));
  EXPECT_EQ(pushed->Text(), c1 + ".." + c3);
  EXPECT_EQ(pushed->Count().value(), 1);
  ASSERT_EQ(pushed->Hunks().value().size(), 1u);
  EXPECT_EQ(pushed->Hunks().value()[0].CommitSHA, c3);
  EXPECT_EQ(pushed->Times().value(), (std::pair<int64_t, int64_t>{1'700'000'200'000, 1'700'000'200'000}));
  EXPECT_EQ(pushed->Commits().value().size(), 1u);
}

// A history the range holds nothing of is taken whole, its root commit included: git's own
// way of naming everything up to a commit is the commit alone.
TEST_F(HunksTest, CaptureFallbackCountsEveryReachableCommit) {
  repo.Write("a.txt", "x\n");
  const std::string root = CommitAt("one", 1'700'000'000);
  auto single = Range::ForCapture(repo.Dir(), "", "HEAD");
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(single->Text(), "HEAD");
  EXPECT_EQ(single->Count().value(), 1);
  ASSERT_EQ(single->Hunks().value().size(), 1u);
  EXPECT_EQ(single->Hunks().value()[0].CommitSHA, root);
  EXPECT_EQ(single->Ends().value(), (std::pair<std::string, std::string>{"", root}));

  // Four commits reachable, two on the first-parent line: all of them, however they join.
  repo.Git("checkout", "-q", "-b", "side");
  repo.Write("s.txt", "s\n");
  CommitAt("side", 1'700'000'100);
  repo.Git("checkout", "-q", "main");
  repo.Write("m.txt", "m\n");
  CommitAt("main", 1'700'000'200);
  repo.Git("merge", "-q", "--no-edit", "side");
  auto merged = Range::ForCapture(repo.Dir(), "", "HEAD");
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->Text(), "HEAD");
  EXPECT_EQ(merged->Count().value(), 4);
}

// Branches on one base are read by one log and split in memory: each lists what git lists for
// it alone, in git's order, also where commit times tie, run backwards, or merges join them.
TEST_F(HunksTest, RangesOnOneBaseListAsEachAlone) {
  const int64_t t0 = 1'700'000'000;
  int file = 0;
  auto commit = [&](const std::string& message, int64_t at) {
    repo.Write("f" + std::to_string(++file) + ".txt", message + "\nline\n");
    return CommitAt(message, at);
  };
  auto merge = [&](const std::string& branch, int64_t at) {
    const std::string date = "@" + std::to_string(at) + " +0000";
    platform::RunOptions env;
    env.env_set = {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}};
    auto r = repo.TryGit({"merge", "-q", "--no-edit", "--no-ff", branch}, env);
    ASSERT_TRUE(r.ok()) << r.err;
  };
  commit("base", t0);
  repo.CheckoutNew("ties");  // one second for every commit
  for (int i = 0; i < 3; ++i) commit("tie " + std::to_string(i), t0 + 10);
  repo.CheckoutNew("backwards");  // on the ties, each commit older than its parent
  commit("back 1", t0 + 5);
  commit("back 2", t0 + 3);
  repo.Checkout("main");
  repo.CheckoutNew("merging");
  commit("merging 1", t0 + 10);
  merge("ties", t0 + 10);
  commit("after merge", t0 + 10);
  repo.Checkout("main");
  repo.CheckoutNew("old");  // older than the base
  commit("old 1", t0 - 100);
  repo.CheckoutNew("both");
  merge("backwards", t0 + 4);
  merge("merging", t0 + 10);
  commit("on both", t0 + 1);
  repo.Checkout("main");
  repo.Branch("at-base");  // nothing beyond the base: its fallback
  repo.Git("checkout", "-q", "--orphan", "unrelated");
  repo.Git("rm", "-q", "-rf", ".");
  commit("unrelated root", t0 + 2);
  repo.Checkout("main");

  const std::vector<std::string> heads = {"ties", "backwards", "merging",   "old",
                                          "both", "at-base",   "unrelated", "ties"};
  std::vector<std::pair<std::string, std::string>> ends;
  for (const auto& h : heads) ends.emplace_back("", h);
  auto together = Range::ForCaptures(repo.Dir(), ends);
  ASSERT_EQ(together.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    auto alone = Range::ForCapture(repo.Dir(), "", heads[i]);
    ASSERT_TRUE(alone) << alone.error().message;
    ASSERT_TRUE(together[i]) << together[i].error().message;
    Range& split = *together[i];
    EXPECT_EQ(split.Text(), alone->Text());
    EXPECT_EQ(split.Count().value(), alone->Count().value());
    EXPECT_EQ(split.Times().value(), alone->Times().value());
    EXPECT_EQ(split.Ends().value(), alone->Ends().value());
    EXPECT_EQ(split.RevisionIDs().value(), alone->RevisionIDs().value());
    auto a = alone->Commits().value(), b = split.Commits().value();
    ASSERT_EQ(b.size(), a.size());
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(b[k].ID, a[k].ID) << k;
      EXPECT_EQ(b[k].Parents, a[k].Parents) << k;
      EXPECT_EQ(b[k].Message, a[k].Message) << k;
      EXPECT_EQ(b[k].Files, a[k].Files) << k;
      EXPECT_EQ(b[k].Patch, a[k].Patch) << k;
    }
    auto ha = alone->Hunks().value(), hb = split.Hunks().value();
    ASSERT_EQ(hb.size(), ha.size());
    for (size_t k = 0; k < ha.size(); ++k)
      EXPECT_EQ(std::tie(hb[k].CommitSHA, hb[k].FilePath, hb[k].AddedLines, hb[k].CommitTime),
                std::tie(ha[k].CommitSHA, ha[k].FilePath, ha[k].AddedLines, ha[k].CommitTime))
          << k;
  }
  // The order is git's own: the ties and the backwards run as git lists them alone.
  auto listed = [&](const std::string& range) {
    return base::SplitLines(repo.Git("rev-list", "--reverse", range));
  };
  std::vector<std::string> ids;
  const auto both = together[4]->Commits().value();
  for (const auto& c : both) ids.push_back(c.ID);
  EXPECT_EQ(ids, listed("main..both"));
}

// The log a push starts ahead for its branches on one base is the one their capture reads: the
// push starts no second one, and none where the files do not name every end.
TEST_F(HunksTest, PrefetchedLogOfBranchesIsTheOneTheyRead) {
  repo.Write("base.txt", "base\n");
  CommitAt("base", 1'700'000'000);
  for (const std::string b : {"one", "two"}) {
    repo.CheckoutNew(b);
    repo.Write(b + ".txt", b + "\n");
    CommitAt(b, 1'700'000'010);
    repo.Checkout("main");
  }
  repo.Branch("at-base");
  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  test::FakeBin bin;
  bin.Add("git", "exec '" + *git + "' \"$@\"");
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"", "one"}, {"", "two"}, {"main", "at-base"}};
  {
    vcs::Prefetch prefetch;
    Range::PrefetchCaptures(prefetch, repo.Dir(), ends);
    auto ranges = Range::ForCaptures(repo.Dir(), ends);
    ASSERT_EQ(ranges.size(), 3u);
    for (auto& r : ranges) ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ranges[0]->Count().value(), 1);
    EXPECT_EQ(ranges[1]->Count().value(), 1);
    EXPECT_EQ(ranges[1]->Commits().value().front().Message, "two\n");
  }
  // The walk of both branches, taken from the one started ahead, and the last commits of the one
  // at its base.
  auto calls = bin.Calls("git");
  auto walks = std::count_if(calls.begin(), calls.end(), [](const auto& args) {
    return std::find(args.begin(), args.end(), "--stdin") != args.end();
  });
  EXPECT_EQ(calls.size(), 2u) << bin.Log("git");
  EXPECT_EQ(walks, 1) << bin.Log("git");
  {
    vcs::Prefetch prefetch;
    Range::PrefetchCaptures(prefetch, repo.Dir(), {{"", "one~0"}, {"", "two"}});  // a name git must read
  }
  EXPECT_EQ(bin.Calls("git").size(), 2u) << bin.Log("git");
}

TEST(ParseDiff, HeadersAndLines) {
  const std::string diff =
      "diff --git a/a.txt b/a.txt\n"
      "--- a/a.txt\n"
      "+++ b/a.txt\n"
      "@@ -0,0 +1,2 @@\n"
      "+one\r\n"
      "+two\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-removed\n"
      "diff --git src/x.js src/x.js\n"
      "+++ src/x.js\n"
      "@@ -1,0 +1,3 @@\n"
      "+x\n"
      "+++ y\n"  // the added line "++ y"
      "+++x\n"
      "diff --git \"a/q\\\"t\\303\\251.txt\" \"b/q\\\"t\\303\\251.txt\"\n"
      "+++ \"b/q\\\"t\\303\\251.txt\"\n"
      "+q\n"
      "+++ b/only-header\n";
  auto hunks = parseDiff(diff, "sha", 7);
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(hunks[0].FilePath, "a.txt");
  EXPECT_EQ(hunks[0].AddedLines, (std::vector<std::string>{"one\r", "two"}));
  EXPECT_EQ(hunks[0].CommitTime, 7);
  EXPECT_EQ(hunks[1].FilePath, "src/x.js");
  EXPECT_EQ(hunks[1].AddedLines, (std::vector<std::string>{"x"}));
  EXPECT_EQ(hunks[2].FilePath, "q\"t\xc3\xa9.txt");
  EXPECT_TRUE(parseDiff("-only\n-removed\n", "sha", 0).empty());
}

TEST(UnquoteGitPath, Table) {
  EXPECT_EQ(unquoteGitPath("\"a\\tb\\\\c\\n\"").value(), "a\tb\\c\n");
  EXPECT_EQ(unquoteGitPath("\"\\303\\251\"").value(), "\xc3\xa9");
  EXPECT_FALSE(unquoteGitPath("plain"));
  EXPECT_FALSE(unquoteGitPath("\"bad\\q\""));
  EXPECT_FALSE(unquoteGitPath("\"trailing\\\""));
}

TEST(Exclude, DefaultPatterns) {
  auto m = exclude::NewMatcher(exclude::DefaultPatterns());
  for (const char* p :
       {"yarn.lock", "./yarn.lock", "svc/yarn.lock", "a/b/yarn.lock", "a/yarn.lock.orig",
        "web/node_modules/x/y.js", "node_modules/x.js", "a/.vorn/state.json", "dist/app.js",
        "lib/dist/app.js", "go.sum", "x/y/go.sum", "api/v1/x_gen.go", "p/q.pb.go", "vendor/m/a.go",
        "build/out.o", "a/_generated/t.go", "package-lock.json", "pnpm-lock.yaml"})
    EXPECT_TRUE(m.IsExcluded(p)) << p;
  for (const char* p :
       {"src/build.ts", "docs/vendor.md", "distro/a.js", "src/app.ts", "gen.go", "mydist/a.js"})
    EXPECT_FALSE(m.IsExcluded(p)) << p;
  EXPECT_TRUE(exclude::globExcludes("tmp/**", "tmp"));
  EXPECT_TRUE(exclude::globExcludes("tmp/**", "tmp/a/b"));
  EXPECT_FALSE(exclude::globExcludes("tmp/**", "tmpx/a"));
}

}  // namespace
}  // namespace vorn::capture::git
