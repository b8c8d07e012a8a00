// A push reads each range's commits from git once: the capture's added lines and the review
// artifact's messages, paths and patches all come from that one read. Each must be what git
// gives when asked for it alone.
#include <gtest/gtest.h>

#include "capture/git/hunks.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/push_services.h"

using namespace vorn;

namespace {

class PushRead : public ::testing::Test {
 protected:
  // Stages the whole working tree first, so a test just writes or removes files and then calls
  // this. With --allow-empty a commit is made even when nothing changed, which the "empty" step
  // relies on.
  std::string Commit(const std::string& message) {
    repo.Git("add", "-A");
    repo.Git("commit", "-q", "--allow-empty", "-m", message);
    return repo.Head();
  }

  // The added lines of every commit as `git log --unified=0` gives them, oldest first.
  std::vector<capture::CommitHunk> AddedLinesAlone() {
    // The leading NUL is built with an explicit length because a plain literal would end at it.
    // The 14 bytes match what the log format prints before each id.
    static const std::string mark = std::string("\0", 1) + "\x01vorn-commit ";
    const std::string text =
        repo.TryGit({"-c", "color.ui=never", "log", "--no-color", "--reverse", "--root", "--cc", "--patch",
                     "--unified=0", "--format=%x00%x01vorn-commit %H%x00"})
            .out;
    std::vector<capture::CommitHunk> all;
    for (size_t at = text.find(mark); at != std::string::npos;) {
      // With a mark at 0, a 40-character id fills 14 to 53, idEnd is 54 and the diff starts at 55.
      // If the next mark is at 155, the diff is 155 - 54 - 1 = 100 bytes long. The last commit has
      // no next mark and takes the rest of the text, after which the loop ends.
      const size_t idEnd = text.find('\0', at + mark.size());
      const std::string id = text.substr(at + mark.size(), idEnd - at - mark.size());
      const size_t next = text.find(mark, idEnd);
      auto hunks = capture::git::parseDiff(
          std::string_view(text).substr(idEnd + 1,
                                        next == std::string::npos ? std::string::npos : next - idEnd - 1),
          id, 0);
      all.insert(all.end(), hunks.begin(), hunks.end());
      at = next;
    }
    return all;
  }

  test::TempHome home;
  // Built from home.Root(), so home must stay declared above it.
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(PushRead, EveryCommitShapeReadsAsGitGivesItAlone) {
  repo.Write("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
  // The later edit keeps these 16 bytes and adds 9. That is 16 of 25, or 64% alike, above git's
  // default rename threshold of 50%.
  repo.Write("old name.txt", "kept\nlines\nhere\n");
  repo.Write("gone.txt", "bye\n");
  Commit("root");
  // Changes far apart in one file, a rename with an edit, a deletion, a binary, a name git quotes.
  repo.Write("a.txt", "one\nTWO\nthree\nfour\nfive\nsix\nSEVEN\neight\nnine");
  repo.Git("mv", "old name.txt", "new name.txt");
  repo.Write("new name.txt", "kept\nlines\nhere\nand more\n");
  repo.Git("rm", "-q", "gone.txt");
  // The length of 10 keeps the bytes after the leading NUL, and that NUL is what makes git treat
  // the file as binary.
  repo.Write("bin.dat", std::string("\0\x01\x02 binary", 10));
  repo.Write("caf\xc3\xa9/\xe2\x82\xac.txt", "euro\n");
  // In byte order '-' comes before '.', so this path sorts ahead of a.b and a.txt. The file lists
  // are compared element by element, so a different order fails the test.
  repo.Write("a-b/x.txt", "dir\n");
  repo.Write("a.b", "file\n");
  Commit("shapes\n\nVORN: rev-aaaaaaaaaaaaaaaaaaaaaA");
  repo.Git("update-index", "--chmod=+x", "a.b");
  Commit("mode only");
  Commit("empty");
  // A merge whose result differs from both parents, and one side far from the other.
  repo.Git("checkout", "-q", "-b", "side");
  repo.Write("a.txt", "one\nTWO\nthree\nfour\nside\nsix\nSEVEN\neight\nnine");
  Commit("side");
  repo.Git("checkout", "-q", "main");
  repo.Write("a.txt", "main\nTWO\nthree\nfour\nfive\nsix\nSEVEN\neight\nnine");
  Commit("main");
  ASSERT_TRUE(repo.TryGit({"merge", "-q", "--no-commit", "side"}).ok());
  repo.Write("a.txt", "main\nTWO\nthree\nfour\nresolved\nsix\nSEVEN\neight\nnine\n");
  repo.Write("s.txt", "only the merge adds this\n");
  Commit("merge");
  // Makes sure the commit above really closed the merge; an ordinary commit would leave the
  // combined diff untested.
  ASSERT_EQ(repo.Git("rev-list", "--count", "--merges", "HEAD"), "1");

  auto range = capture::git::Range::ForCapture(repo.Dir(), "", "HEAD");
  ASSERT_TRUE(range) << range.error().message;
  auto read = range->Commits();
  ASSERT_TRUE(read) << read.error().message;
  auto alone = vcs::PushedCommitsInGitRange({}, repo.Dir(), repo.Head());
  ASSERT_TRUE(alone) << alone.error().message;
  // Must be an ASSERT, since the loop indexes both lists by the same i.
  ASSERT_EQ(read->size(), alone->size());
  for (size_t i = 0; i < read->size(); ++i) {
    const auto& r = (*read)[i];
    const vcs::PushedCommit described = vcs::DescribedCommit(r.ID, r.Message, r.Files, r.Patch);
    const vcs::PushedCommit& asked = (*alone)[i];
    SCOPED_TRACE(asked.Message);
    EXPECT_EQ(described.CommitID, asked.CommitID);
    EXPECT_EQ(described.Message, asked.Message);
    EXPECT_EQ(described.RevisionID, asked.RevisionID);
    EXPECT_EQ(described.Files, asked.Files);
    EXPECT_EQ(described.Patch, asked.Patch);
  }
  // The same commits read by id, newest first as a caller may list them, read the same.
  std::vector<std::string> ids;
  for (auto r = read->rbegin(); r != read->rend(); ++r) ids.push_back(r->ID);
  auto listed = capture::git::Range::Listed(repo.Dir(), ids);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), read->size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& byID = (*listed)[i];
    // ids runs newest first and read oldest first, so the index is mirrored: with seven commits, i
    // = 0 pairs with entry 6.
    const auto& inRange = (*read)[read->size() - 1 - i];
    SCOPED_TRACE(inRange.Message);
    EXPECT_EQ(byID.ID, inRange.ID);
    EXPECT_EQ(byID.Parents, inRange.Parents);
    EXPECT_EQ(byID.Message, inRange.Message);
    EXPECT_EQ(byID.Files, inRange.Files);
    EXPECT_EQ(byID.Patch, inRange.Patch);
  }

  auto hunks = range->Hunks();
  ASSERT_TRUE(hunks) << hunks.error().message;
  const auto expected = AddedLinesAlone();
  ASSERT_EQ(hunks->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*hunks)[i].CommitSHA, expected[i].CommitSHA);
    EXPECT_EQ((*hunks)[i].FilePath, expected[i].FilePath);
    EXPECT_EQ((*hunks)[i].AddedLines, expected[i].AddedLines) << expected[i].FilePath;
  }
}

// A rename gives both its names, a copy just its destination, and a deletion the path that went.
// Quoted octal escapes become bytes again (\303\251 is C3 A9), and the result is sorted rather
// than in input order.
TEST(RawPaths, AsDiffTreeListsThem) {
  const std::string raw =
      ":100644 100644 1111111 2222222 M\ta.txt\n"
      ":100644 100644 3333333 4444444 R086\told.txt\tnew.txt\n"
      ":100644 100644 5555555 5555555 C100\tsource.txt\tcopy.txt\n"
      ":000000 100644 0000000 6666666 A\t\"caf\\303\\251.txt\"\n"
      ":100644 000000 7777777 0000000 D\tb.txt\n";
  EXPECT_EQ(capture::git::rawPaths(raw), (std::vector<std::string>{"a.txt", "b.txt", "caf\xc3\xa9.txt",
                                                                   "copy.txt", "new.txt", "old.txt"}));
  EXPECT_TRUE(capture::git::rawPaths("").empty());
}

}  // namespace
