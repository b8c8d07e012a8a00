// The scratch copy of the index and the change set, against real git repositories.
#include "codereview/scan/changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "codereview/scan/git_readonly.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The member order matters: repo builds its directory from home.Root(), so home has to be
// declared, and thereby constructed, before it. Destruction runs the other way, so the repository
// object goes first and the home under it last.
class ChangeSetTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  Context ctx;

  // An empty base means that no base was asked for, so the candidates are tried; any other value
  // is taken as an explicit base.
  ChangeSet resolve(const std::string& base = "") { return resolveChangeSet(ctx, repo.Dir(), base); }
};

TEST_F(ChangeSetTest, NoCommitsCleanTree) {
  ChangeSet cs = resolve();
  EXPECT_EQ(cs.Mode, "none");
  EXPECT_FALSE(cs.Reviewed());
  EXPECT_TRUE(cs.Files.empty());
  EXPECT_EQ(cs.Target, "the working tree (no commits in this repository)");
}

// The only commit is also main, so main...HEAD holds no change, and HEAD~1 does not exist. The
// result then leaves Base and Range empty, and the target lists what was tried.
TEST_F(ChangeSetTest, OneCommitOnMainNamesEveryCandidate) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  ChangeSet cs = resolve();
  EXPECT_EQ(cs.Mode, "none");
  EXPECT_EQ(cs.Base, "");
  EXPECT_EQ(cs.Range, "");
  EXPECT_EQ(cs.Target,
            "the working tree and a commit range against main, master, origin/main, origin/master, HEAD~1");
}

// On main itself main...HEAD is empty, so the choice falls through to HEAD~1. Only b.txt is
// listed, because a.txt came with the commit that is now the base.
TEST_F(ChangeSetTest, CleanMainWithTwoCommitsIsTheLastCommit) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  ChangeSet cs = resolve();
  EXPECT_EQ(cs.Mode, "range");
  EXPECT_EQ(cs.Base, "HEAD~1");
  EXPECT_EQ(cs.Range, "HEAD~1...HEAD");
  EXPECT_EQ(cs.Files, (Strings{"b.txt"}));
  EXPECT_EQ(cs.Target, "`HEAD~1...HEAD`");
}

TEST_F(ChangeSetTest, FirstExistingCandidateOnlyEvenWhenEmpty) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Branch("master");
  repo.CheckoutNew("feature");
  repo.Write("f.txt", "f\n");
  repo.Commit("feature one");
  repo.Write("g.txt", "g\n");
  repo.Commit("feature two");
  // main names the branch point, so its range holds both feature commits.
  ChangeSet cs = resolve();
  EXPECT_EQ(cs.Range, "main...HEAD");
  EXPECT_EQ(cs.Files, (Strings{"f.txt", "g.txt"}));

  // main moved to HEAD: its range is empty; master's is not, but only main is tried.
  repo.Git("branch", "-f", "main", "HEAD");
  // Had master been tried next, the range would be master...HEAD with f.txt and g.txt. The
  // fallback HEAD~1 holds only the last commit, so g.txt alone shows which path was taken.
  cs = resolve();
  EXPECT_EQ(cs.Range, "HEAD~1...HEAD");
  EXPECT_EQ(cs.Files, (Strings{"g.txt"}));
}

// A repository whose default branch is neither main nor master: origin/HEAD names it, and a
// committed change is taken against it before the fixed names (a stale local main among them).
TEST_F(ChangeSetTest, TheRemotesDefaultBranchIsTheBaseFirst) {
  test::GitRepo trunk{home.Root() + "/trunk", "trunk"};
  trunk.Write("a.txt", "a\n");
  trunk.Commit("first");
  // This main stays at the first commit. If it won over trunk, the range would hold b.txt as well
  // as c.txt, so the file list below tells the two bases apart.
  trunk.Branch("main");  // an old branch left behind
  trunk.Write("b.txt", "b\n");
  trunk.Commit("second");
  trunk.BareRemote();
  trunk.Git("push", "-q", "origin", "trunk");
  // Pushing a branch does not set origin/HEAD, so the test points it at origin/trunk by hand; that
  // symbolic ref is where the name trunk comes from.
  trunk.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk");
  trunk.CheckoutNew("feature");
  trunk.Write("c.txt", "c\n");
  trunk.Commit("third");
  // The default branch comes first, local name before remote-tracking name, followed by the four
  // fixed names. HEAD~1 is not in this list although resolving can still fall back to it.
  EXPECT_EQ(reviewBaseCandidates(ctx, trunk.Dir()),
            (Strings{"trunk", "origin/trunk", "main", "master", "origin/main", "origin/master"}));
  ChangeSet cs = resolveChangeSet(ctx, trunk.Dir(), "");
  EXPECT_EQ(cs.Base, "trunk");
  EXPECT_EQ(cs.Range, "trunk...HEAD");
  EXPECT_EQ(cs.Files, (Strings{"c.txt"}));

  // Without a local branch of that name, the remote-tracking one.
  trunk.Git("branch", "-q", "-m", "trunk", "old-trunk");
  // Renaming the local branch leaves refs/remotes/origin/trunk in place, so the second candidate
  // is now the first that exists, still ahead of the local main.
  EXPECT_EQ(resolveChangeSet(ctx, trunk.Dir(), "").Base, "origin/trunk");
}

// An explicit base that cannot be resolved gives mode "none" but keeps its range and target, so
// the caller can still say what was asked for. No candidate takes its place, even though HEAD~1
// would work here.
TEST_F(ChangeSetTest, ExplicitBaseIsNeverReplaced) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  struct Case {
    std::string base, mode, range;
  } cases[] = {
      {"nosuch", "none", "nosuch...HEAD"},
      {" HEAD~1 ", "range", "HEAD~1...HEAD"},
      // Read as an option by git, so it is an unknown ref here.
      {"--output=x", "none", "--output=x...HEAD"},
  };
  // Blanks around the base are trimmed before the range is built: " HEAD~1 " becomes
  // HEAD~1...HEAD. The same trimmed range, in backquotes, is the target in each case.
  for (const auto& c : cases) {
    ChangeSet cs = resolve(c.base);
    EXPECT_EQ(cs.Mode, c.mode) << c.base;
    EXPECT_EQ(cs.Range, c.range) << c.base;
    EXPECT_EQ(cs.Target, "`" + c.range + "`") << c.base;
  }
  EXPECT_FALSE(fs::exists(repo.Path("x"))) << "no option reached git";
  // A name with a leading dash and a blank name both count as refs that do not exist, while HEAD
  // shows that the check can succeed in this repository.
  EXPECT_FALSE(refExists(ctx, repo.Dir(), "-h"));
  EXPECT_TRUE(refExists(ctx, repo.Dir(), "HEAD"));
  EXPECT_FALSE(refExists(ctx, repo.Dir(), " "));
}

TEST_F(ChangeSetTest, WorkingTreeListsEachFileByItsPlainName) {
  repo.Write("old name.txt", "o\n");
  repo.Write("kept.txt", "k\n");
  repo.Write("gone.txt", "g\n");
  repo.Commit("first");
  // The rename is staged by git mv, whereas the removal and the edit below stay unstaged. Changes
  // of both kinds have to end up in one list.
  repo.Git("mv", "old name.txt", "new name.txt");
  fs::remove(repo.Path("gone.txt"));
  repo.Write("kept.txt", "changed\n");
  repo.Write("untracked/deep/x.txt", "u\n");
  // By default git prints such a name in double quotes with octal escapes. The expected list holds
  // the raw bytes, so the name can be used as a path directly.
  repo.Write("caf\xc3\xa9 \"q\".txt", "e\n");
  ChangeSet cs = resolve();
  EXPECT_EQ(cs.Mode, "working-tree");
  EXPECT_EQ(cs.Target, "the working tree");
  EXPECT_EQ(cs.Base, "");
  // The list is sorted by bytes, a rename appears under its new name only, and an untracked
  // directory is opened up to the file inside it instead of being listed as "untracked/".
  EXPECT_EQ(cs.Files, (Strings{"caf\xc3\xa9 \"q\".txt", "gone.txt", "kept.txt", "new name.txt",
                               "untracked/deep/x.txt"}));
}

TEST_F(ChangeSetTest, RangeNamesArePlainToo) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("sp ace/\xc3\xa9.txt", "e\n");
  repo.Commit("second");
  // The blanks around the range are trimmed, and the name comes back without git's quoting. The
  // two checks after it cover an empty directory and a blank range, which give an empty list.
  EXPECT_EQ(rangeChangedFiles(ctx, repo.Dir(), " HEAD~1...HEAD "), (Strings{"sp ace/\xc3\xa9.txt"}));
  EXPECT_TRUE(rangeChangedFiles(ctx, "", "HEAD~1...HEAD").empty());
  EXPECT_TRUE(rangeChangedFiles(ctx, repo.Dir(), "  ").empty());
}

// These cases need no repository, because the function works only from the given change set and
// two flags. With no changed files, no explicit base and no content, the set keeps its mode and
// target; the other rows become mode "repo".
TEST(WholeRepoChangeSet, SubjectAndTarget) {
  ChangeSet none{"none", "", "", {}, "the working tree (no commits in this repository)"};
  ChangeSet range{"range", "main", "main...HEAD", {"a.go"}, "`main...HEAD`"};
  ChangeSet tree{"working-tree", "", "", {"a.go"}, "the working tree"};
  ChangeSet unknown{"none", "nosuch", "nosuch...HEAD", {}, "`nosuch...HEAD`"};
  // The content flag matters only when there is nothing else to go on: the working tree row has it
  // false and still becomes "repo", because it has a changed file. An explicit base changes the
  // wording even if it is unknown.
  struct Case {
    std::string name;
    ChangeSet in;
    bool explicit_base, content;
    std::string mode, target;
  } cases[] = {
      {"empty repository, nothing changed", none, false, false, "none",
       "the working tree (no commits in this repository)"},
      {"content, nothing changed", none, false, true, "repo", "the repository"},
      {"committed change", range, false, true, "repo",
       "the repository (with `main...HEAD` as the change in focus)"},
      {"working tree", tree, false, false, "repo",
       "the repository (with the working tree as the change in focus)"},
      {"explicit base", range, true, true, "repo",
       "the repository (whole-repo review requested, so it set the subject over --base; `main...HEAD` kept "
       "as the "
       "change in focus)"},
      {"explicit unknown base keeps its range", unknown, true, true, "repo",
       "the repository (whole-repo review requested, so it set the subject over --base; `nosuch...HEAD` kept "
       "as the "
       "change in focus)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSet got = wholeRepoChangeSet(c.in, c.explicit_base, c.content);
    EXPECT_EQ(got.Mode, c.mode);
    EXPECT_EQ(got.Target, c.target);
    // Files and range pass through unchanged, since the change stays the focus while only the
    // subject widens to the repository.
    EXPECT_EQ(got.Files, c.in.Files);
    EXPECT_EQ(got.Range, c.in.Range);
  }
  // With no range to name, the text falls back to the base, here `b`.
  ChangeSet baseOnly{"none", "b", "", {}, ""};
  EXPECT_EQ(wholeRepoTarget(baseOnly, true),
            "the repository (whole-repo review requested, so it set the subject over --base; `b` kept as the "
            "change "
            "in focus)");
}

// Comparing raw bytes also catches a rewrite that changes only the cached file times, which no git
// listing would show.
std::string indexBytes(const test::GitRepo& repo) { return test::ReadAll(repo.Path(".git/index")); }

TEST_F(ChangeSetTest, ScratchIndexIsAPrivateCopyRemovedOnRelease) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  std::string dir;
  {
    ScratchGitIndex scratch = withScratchGitIndex(ctx, repo.Dir());
    dir = scratch.dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("vorn-review-index-"));
    EXPECT_EQ(fs::path(dir).parent_path().string(), home.Tmp());
    EXPECT_EQ(scratch.context().scratch_index, dir + "/index");
    EXPECT_EQ(test::ReadAll(dir + "/index"), indexBytes(repo));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Mode 0500 lets the owner enter and list the directory but not add entries. Git writes a new
    // index through a lock file next to the old one, so it cannot replace this copy. The mask
    // 07777 also checks that no special bits are set.
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    ASSERT_EQ(::stat((dir + "/index").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    GitCommand cmd = gitCommand(scratch.context(), repo.Dir(), {"ls-files"});
    EXPECT_EQ(cmd.options.cwd, repo.Dir());
    ASSERT_FALSE(cmd.options.env_set.empty());
    // The variable is expected as the last entry of the environment settings, so code that appends
    // another one after it would fail here.
    EXPECT_EQ(cmd.options.env_set.back(),
              (std::pair<std::string, std::string>{"GIT_INDEX_FILE", dir + "/index"}));
    // Two owners exist from here to the end of the block, but only the moved-to one may remove the
    // directory. The moved-from object is destroyed after it and must do nothing.
    ScratchGitIndex moved = std::move(scratch);
    EXPECT_TRUE(fs::exists(dir)) << "a move keeps the copy";
  }
  // A non-root owner cannot unlink a file from a directory with mode 0500, so the release has to
  // restore write permission before it can remove the copy.
  EXPECT_FALSE(fs::exists(dir));
  // The loop refers to a member of the returned temporary, which keeps the whole object alive
  // until the loop ends.
  for (const auto& [name, value] : gitCommand(ctx, repo.Dir(), {"status"}).options.env_set)
    EXPECT_NE(name, "GIT_INDEX_FILE") << "a released copy is no longer named";
}

TEST_F(ChangeSetTest, NoIndexMeansNoCopy) {
  ScratchGitIndex scratch = withScratchGitIndex(ctx, repo.Dir());  // a fresh repository has no index yet
  EXPECT_EQ(scratch.dir(), "");
  EXPECT_EQ(scratch.context().scratch_index, "");
  // A blank directory also gives an empty result instead of an error, and the check below shows
  // that neither call left a directory in the temporary folder.
  EXPECT_EQ(withScratchGitIndex(ctx, "  ").dir(), "");
  EXPECT_TRUE(fs::is_empty(home.Tmp()));
}

TEST_F(ChangeSetTest, ReadingTheChangeLeavesTheRealIndexAlone) {
  repo.Write("a.txt", "a\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("first");
  // New timestamps make git want to refresh (and rewrite) the index it reads.
  repo.Write("a.txt", "A\n");
  // The content of b.txt stays the same but its time moves five seconds ahead, so the index entry
  // looks stale until git compares the content. That is why b.txt is not among the changed files.
  auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  fs::last_write_time(repo.Path("b.txt"), later);
  // The bytes are taken after the edits and before the first read, so a difference at the end can
  // only come from the reading in between.
  const std::string before = indexBytes(repo);
  {
    ScratchGitIndex scratch = withScratchGitIndex(ctx, repo.Dir());
    ASSERT_FALSE(scratch.dir().empty());
    ChangeSet cs = resolveChangeSet(scratch.context(), repo.Dir(), "");
    EXPECT_EQ(cs.Files, (Strings{"a.txt"}));
  }
  EXPECT_EQ(indexBytes(repo), before);
  EXPECT_FALSE(fs::exists(repo.Path(".git/index.lock")));
}

TEST_F(ChangeSetTest, GitSeesTheCopyNotTheUserIndex) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  ScratchGitIndex scratch = withScratchGitIndex(ctx, repo.Dir());
  ASSERT_FALSE(scratch.dir().empty());
  // Staged after the copy was taken: the review does not see it.
  repo.Write("late.txt", "l\n");
  repo.Git("add", "late.txt");
  // The --cached option compares the index with HEAD. The copy equals HEAD, so nothing is printed,
  // while the real index would give late.txt.
  auto r = gitCommand(scratch.context(), repo.Dir(), {"diff", "--cached", "--name-only"}).Run();
  // Empty output proves something only if git ran and succeeded, so that is asserted first.
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, "");
}

TEST_F(ChangeSetTest, InheritedGitVariablesDoNotReachGit) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  // Neither path exists in the test home. If GIT_DIR got through, HEAD would not resolve, and if
  // GIT_INDEX_FILE did, git would name the other index below.
  home.Set("GIT_DIR", home.Root() + "/elsewhere");
  home.Set("GIT_INDEX_FILE", home.Root() + "/other-index");
  EXPECT_TRUE(refExists(ctx, repo.Dir(), "HEAD"));
  EXPECT_EQ(gitIndexPath(ctx, repo.Dir()), repo.Dir() + "/.git/index");
}

}  // namespace
}  // namespace vorn::codereview
