#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/push_services.h"
#include "vcs/revision.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

std::string ID(int n) {
  std::string s = "rev" + std::to_string(n);
  return s + std::string(22 - s.size(), 'x');
}

// n commits on top of branch main in one `git fast-import`, each touching its own file and
// carrying a revision trailer; returns nothing, the caller lists them with git.
void FastCommits(const GitRepo& repo, int first, int count) {
  std::string parent = repo.TryGit({"rev-parse", "--verify", "-q", "refs/heads/main"}).out;
  parent = base::TrimSpace(parent);
  std::string stream;
  for (int i = first; i < first + count; ++i) {
    std::string msg = "commit " + std::to_string(i) + "\n\n" + RevisionTrailerLine(ID(i)) + "\n";
    std::string content = "line " + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\n";
    stream += "committer Vorn Test <test@example.com> " + std::to_string(1700000000 + i) + " +0000\n";
    stream += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (i == first && !parent.empty()) stream += "from " + parent + "\n";
    stream += "M 100644 inline f" + std::to_string(i) + ".txt\n";
    stream += "data " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  platform::RunOptions opts;
  opts.stdin_data = stream;
  auto r = repo.TryGit({"fast-import", "--quiet"}, opts);
  ASSERT_TRUE(r.ok()) << r.err << r.out;
  repo.Git("reset", "-q", "--hard", "main");
}

class PushedCommitsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};

  std::string Show(const std::string& sha) const {
    auto r = repo.TryGit({"show", "--format=", "--patch", sha});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }
};

TEST_F(PushedCommitsTest, KeepsTheNewest200OldestFirst) {
  repo.Commit("base");
  repo.BareRemote();
  repo.Git("push", "-q", "origin", "main");
  FastCommits(repo, 1, 250);

  // git from the search path, counted by a wrapper: a fixed few processes for 200 commits.
  std::string real_git = platform::LookPath("git").value_or("/usr/bin/git");
  std::string bin = home.Root() + "/bin", log = home.Root() + "/git.log";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(base::files::WriteAtomic(
      bin + "/git", "#!/bin/sh\necho \"$1 $2 $3 $4\" >> '" + log + "'\nexec '" + real_git + "' \"$@\"\n",
      0755));
  home.Set("PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : ""));
  auto got = PushedCommitsInGitRange({}, repo.Dir(), "origin/main..main");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 200u);
  auto logged = base::files::ReadFile(log);
  ASSERT_TRUE(logged);
  EXPECT_EQ(base::SplitLines(*logged).size(), 3u) << *logged;
  auto all = base::SplitLines(repo.Git("rev-list", "--reverse", "origin/main..main"));
  ASSERT_EQ(all.size(), 250u);
  for (size_t i = 0; i < 200; ++i) {
    const PushedCommit& c = (*got)[i];
    int n = static_cast<int>(i) + 51;
    ASSERT_EQ(c.CommitID, all[i + 50]) << i;
    EXPECT_EQ(c.Message, "commit " + std::to_string(n) + "\n\n" + RevisionTrailerLine(ID(n)));
    EXPECT_EQ(c.RevisionID, ID(n));
    EXPECT_EQ(c.Files, std::vector<std::string>{"f" + std::to_string(n) + ".txt"});
    EXPECT_EQ(c.Patch, Show(c.CommitID)) << i;
  }

  // A single ref means the commits no remote has.
  auto single = PushedCommitsInGitRange({}, repo.Dir(), " main ");
  ASSERT_TRUE(single) << single.error().text();
  ASSERT_EQ(single->size(), 200u);
  EXPECT_EQ(single->front().CommitID, all[50]);
  repo.Git("push", "-q", "origin", "main");
  auto none = PushedCommitsInGitRange({}, repo.Dir(), "main");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Every kind of commit is described exactly as one `git show` / `git diff-tree` per commit
// would: root, quoted names, rename, mode change, binary, empty, clean and conflicted merges.
TEST_F(PushedCommitsTest, MatchesOneByOneDescriptions) {
  repo.Write("a.txt", "one\ntwo\nthree\n");
  repo.Commit("root commit");
  repo.Write("x y.txt", "spaced\n");
  repo.Write("\xc3\xa9.txt", "accent\n");
  repo.Write("q\"uote\tab.txt", "odd\n");
  repo.Commit("odd names\n\nbody line\n\n" + RevisionTrailerLine(ID(1)));
  repo.Git("mv", "a.txt", "b.txt");
  repo.Commit("rename");
  repo.Git("update-index", "--chmod=+x", "b.txt");
  repo.Git("commit", "-q", "-m", "mode");
  repo.Write("bin.dat", std::string("\x00\x01\x02zz", 5));
  repo.Commit("binary\n\n" + RevisionTrailerLine(ID(2)) + "\n" + RevisionTrailerLine(ID(3)));
  repo.Commit("empty");
  repo.CheckoutNew("side");
  repo.Write("b.txt", "one\nside\nthree\n");
  repo.Commit("side edit");
  repo.Checkout("main");
  repo.Write("b.txt", "one\nmain\nthree\n");
  repo.Write("m.txt", "m\n");
  repo.Commit("main edit");
  repo.TryGit({"merge", "-q", "--no-edit", "side"});
  repo.Write("b.txt", "one\nresolved\nthree\n");
  repo.Commit("conflicted merge");
  repo.CheckoutNew("side2");
  repo.Write("s2.txt", "s2\n");
  repo.Commit("side2");
  repo.Checkout("main");
  repo.Git("merge", "-q", "--no-ff", "--no-edit", "side2");

  auto got = PushedCommitsInGitRange({}, repo.Dir(), "HEAD");
  ASSERT_TRUE(got) << got.error().text();
  auto shas = base::SplitLines(repo.Git("rev-list", "--reverse", "HEAD"));
  ASSERT_EQ(got->size(), shas.size());
  bool saw_combined = false;
  for (size_t i = 0; i < shas.size(); ++i) {
    auto one = describePushedCommit({}, repo.Dir(), shas[i]);
    ASSERT_TRUE(one) << one.error().text();
    const PushedCommit& c = (*got)[i];
    EXPECT_EQ(c.CommitID, shas[i]);
    EXPECT_EQ(c.Message, one->Message) << i;
    EXPECT_EQ(c.RevisionID, one->RevisionID) << i;
    EXPECT_EQ(c.Files, one->Files) << i;
    EXPECT_EQ(c.Patch, one->Patch) << i;
    EXPECT_EQ(one->Patch, Show(shas[i])) << i;
    saw_combined = saw_combined || c.Patch.starts_with("diff --cc ");
  }
  EXPECT_TRUE(saw_combined);
  // Names arrive unquoted; the last trailer wins.
  EXPECT_EQ((*got)[1].Files, (std::vector<std::string>{"q\"uote\tab.txt", "x y.txt", "\xc3\xa9.txt"}));
  EXPECT_EQ((*got)[1].Message, "odd names\n\nbody line\n\n" + RevisionTrailerLine(ID(1)));
  EXPECT_EQ((*got)[4].RevisionID, ID(3));
  EXPECT_EQ((*got)[0].RevisionID, "");
  EXPECT_EQ((*got)[5].Files, std::vector<std::string>{});
  EXPECT_EQ((*got)[5].Patch, "");
}

TEST_F(PushedCommitsTest, PatchLimitIsInclusive) {
  // The patch of a one-line new file grows byte for byte with the line.
  repo.Write("p0.txt", std::string(100, 'a') + "\n");
  std::string probe = repo.Commit("probe");
  size_t overhead = Show(probe).size() - 100;

  size_t at_limit = maxPushedCommitPatchBytes - overhead;
  repo.Write("p1.txt", std::string(at_limit, 'b') + "\n");
  std::string exact = repo.Commit("exact\n\n" + RevisionTrailerLine(ID(1)));
  ASSERT_EQ(Show(exact).size(), maxPushedCommitPatchBytes);
  repo.Write("p2.txt", std::string(at_limit + 1, 'c') + "\n");
  std::string over = repo.Commit("over\n\n" + RevisionTrailerLine(ID(2)));
  ASSERT_EQ(Show(over).size(), maxPushedCommitPatchBytes + 1);

  auto got = PushedCommitsInGitRange({}, repo.Dir(), probe + "..HEAD");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Patch, Show(exact));
  EXPECT_EQ((*got)[1].Patch, "");
  EXPECT_EQ((*got)[1].Message, "over\n\n" + RevisionTrailerLine(ID(2)));
  EXPECT_EQ((*got)[1].RevisionID, ID(2));
  EXPECT_EQ((*got)[1].Files, std::vector<std::string>{"p2.txt"});

  auto one = describePushedCommit({}, repo.Dir(), over);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Patch, "");
  EXPECT_EQ(one->Files, std::vector<std::string>{"p2.txt"});
}

TEST_F(PushedCommitsTest, InputsAndFailures) {
  repo.Commit("one");
  auto blank_root = PushedCommitsInGitRange({}, "  ", "HEAD");
  ASSERT_FALSE(blank_root);
  EXPECT_EQ(blank_root.error().text(), "repo root required");
  auto blank_range = PushedCommitsInGitRange({}, repo.Dir(), " \n");
  ASSERT_TRUE(blank_range);
  EXPECT_TRUE(blank_range->empty());

  std::string marker = home.Root() + "/injected";
  auto option = PushedCommitsInGitRange({}, repo.Dir(), "--output=" + marker);
  ASSERT_FALSE(option);
  EXPECT_FALSE(base::files::Exists(marker));

  auto bad = PushedCommitsInGitRange({}, repo.Dir(), "nosuchref..HEAD");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("git rev-list nosuchref..HEAD: exit status 128\n"))
      << bad.error().text();
  EXPECT_NE(bad.error().text().find("nosuchref"), std::string::npos);
}

// A commit whose content is gone fails the whole list, and the error names the step and commit.
TEST_F(PushedCommitsTest, OneUndescribableCommitFailsTheList) {
  repo.Commit("one");
  repo.Write("lost.txt", "this blob goes missing\n");
  std::string broken = repo.Commit("two");
  repo.Write("later.txt", "fine\n");
  repo.Commit("three");
  std::string blob = repo.Git("rev-parse", broken + ":lost.txt");
  std::filesystem::remove(repo.Path(".git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)));

  auto got = PushedCommitsInGitRange({}, repo.Dir(), "HEAD~2..HEAD");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("read commit patch " + broken.substr(0, 7) + ": git "))
      << got.error().text();
}

TEST(GitCombinedTest, ErrorNamesArgumentsAndOutput) {
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  repo.Commit("one");
  auto ok = gitCombined({}, repo.Dir(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "main\n");
  auto bad = gitCombined({}, repo.Dir(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "git rev-parse --verify nope: exit status 128\nfatal: Needed a single revision");
}

// What each ref of a push sends, split from one walk of all the push's tips: what git lists
// for that ref alone (`rev-list <tip> --not <base> --remotes`), in git's order, ties and
// merges included; and its trailer ids as the range scan gives them.
TEST_F(PushedCommitsTest, OneWalkSplitsWhatEachRefSends) {
  int64_t when = 1700000000;
  auto commit = [&](const std::string& message, int64_t at) {
    repo.Write("f" + std::to_string(when++) + ".txt", message + "\n");
    const std::string date = "@" + std::to_string(at) + " +0000";
    platform::RunOptions env;
    env.env_set = {{"GIT_COMMITTER_DATE", date}};
    EXPECT_TRUE(repo.TryGit({"add", "-A"}).ok());
    auto r = repo.TryGit({"commit", "-q", "-m", message + "\n\n" + RevisionTrailerLine(ID(int(when)))}, env);
    EXPECT_TRUE(r.ok()) << r.err;
    return repo.Head();
  };
  const std::string base = commit("base", 1700000000);
  repo.Git("update-ref", "refs/remotes/origin/main", base);
  repo.CheckoutNew("colleague");  // a colleague's branch the remote holds
  const std::string theirs = commit("theirs", 1700000100);
  repo.Git("update-ref", "refs/remotes/origin/colleague", theirs);
  repo.CheckoutNew("mine");  // on the colleague's branch: only its own commits are sent
  commit("mine 1", 1700000200);
  const std::string pushed = commit("mine 2", 1700000200);
  repo.Git("update-ref", "refs/remotes/origin/mine", pushed);
  commit("mine 3", 1700000200);
  repo.Checkout("main");
  repo.CheckoutNew("side");
  commit("side", 1700000300);
  repo.Checkout("mine");
  repo.Git("merge", "-q", "--no-edit", "--no-ff", "side");
  commit("mine 4", 1700000150);  // older than its parent

  const std::vector<std::string> tips = {repo.Git("rev-parse", "mine"), repo.Git("rev-parse", "side"),
                                         theirs};
  auto walk = UnpublishedWalk::Read(NewService(), {}, repo.Dir(), tips);
  ASSERT_TRUE(walk) << walk.error().message;
  struct Case {
    std::string tip, base;
  } cases[] = {{tips[0], ""}, {tips[0], pushed}, {tips[1], ""}, {theirs, ""}, {tips[0], tips[1]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tip + " over " + c.base);
    std::vector<std::string> args = {"rev-list", c.tip, "--not", "--remotes"};
    if (!c.base.empty()) args.push_back(c.base);
    const auto want = base::SplitLines(repo.Git(args));
    const auto sent = walk->Sent(c.tip, c.base);
    EXPECT_EQ(sent, want);
    const std::string range = c.base.empty() ? c.tip : c.base + ".." + c.tip;
    if (c.base == pushed) {  // all of that range is unpublished
      EXPECT_EQ(walk->RevisionIDsOf(sent), RevisionIDsInGitRange({}, repo.Dir(), range).value());
    }
  }
  EXPECT_TRUE(walk->Sent(theirs).empty());                                    // the remote holds it
  EXPECT_EQ(walk->Sent(tips[0], std::string(40, '0')), walk->Sent(tips[0]));  // a new ref
}

// The walk of what a push sends, read from the object files, holds what git's walk of the same
// tips gives: everything they reach on a first push to a new remote (no remote-tracking branch),
// else less what the remote-tracking branches reach; a commit in a form git prints otherwise (a
// committer line with no plain time) is left to git.
TEST_F(PushedCommitsTest, AWalkWithoutRemotesIsWhatGitWalks) {
  repo.Commit("base");
  repo.CheckoutNew("side");
  repo.Commit("side\n\nwith a body");
  repo.Checkout("main");
  repo.Commit("main moves on");
  repo.Git("merge", "-q", "--no-edit", "--no-ff", "side");
  platform::RunOptions input;
  input.stdin_data = "tree " + repo.Git("rev-parse", "HEAD^{tree}") + "\nparent " + repo.Head() +
                     "\nauthor a <a@b> 1700000000 +0000\ncommitter c <c@d> not-a-time +0000\n\nodd\n";
  const std::string odd = base::TrimSpace(
      repo.TryGit({"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, input).out);
  repo.Git("branch", "odd", odd);
  auto gitWalk = [&](const std::vector<std::string>& tips) {
    std::vector<std::string> args = {"log", "-z", "--format=%H%x00%P%x00%ct%x00%B"};
    args.insert(args.end(), tips.begin(), tips.end());
    auto tokens = base::Split(repo.TryGit(args).out, std::string_view("\0", 1));
    std::map<std::string, std::tuple<std::string, int64_t, std::string>> want;
    for (size_t t = 0; t + 3 < tokens.size(); t += 4)
      want[base::TrimSpace(tokens[t])] = {tokens[t + 1], base::ParseInt(tokens[t + 2]).value_or(0),
                                          tokens[t + 3]};
    return want;
  };
  auto same = [&](const std::vector<std::string>& tips, const std::vector<std::string>& exclusions) {
    auto walk = UnpublishedWalk::Read(NewService(), {}, repo.Dir(), tips);
    ASSERT_TRUE(walk) << walk.error().message;
    std::map<std::string, std::tuple<std::string, int64_t, std::string>> got;
    for (const auto& [id, c] : walk->commits()) got[id] = {base::Join(c.Parents, " "), c.Time, c.Message};
    std::vector<std::string> args = tips;
    args.insert(args.end(), exclusions.begin(), exclusions.end());
    EXPECT_EQ(got, gitWalk(args));
  };
  const std::vector<std::vector<std::string>> tipSets = {{repo.Git("rev-parse", "main")},
                                                         {repo.Git("rev-parse", "side"), odd}};
  for (const auto& tips : tipSets) same(tips, {});
  // With remote-tracking branches (a symbolic origin/HEAD among them), what they reach is left
  // out, as git's walk of the tips less --remotes leaves it.
  repo.Git("update-ref", "refs/remotes/origin/main", repo.Git("rev-parse", "main~1"));
  repo.Git("update-ref", "refs/remotes/up/side", repo.Git("rev-parse", "side"));
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main");
  for (const auto& tips : tipSets) same(tips, {"--not", "--remotes"});
}

}  // namespace
