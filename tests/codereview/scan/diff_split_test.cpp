// Cutting one git diff over many files into each file's part, and refusing whenever a part
// cannot be told apart for certain.
#include "codereview/scan/diff_split.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "codereview/policy/options.h"
#include "codereview/scan/changes.h"
#include "codereview/verify/anchors.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Asked = std::set<std::string, std::less<>>;
using Parts = std::map<std::string, std::string, std::less<>>;
using Strings = std::vector<std::string>;

// The header comes without its line feed, which is added here. The default body is a valid hunk:
// one old line and two new ones, a kept "x" and an added "y".
std::string section(const std::string& header, const std::string& body = "@@ -1 +1,2 @@\n x\n+y\n") {
  return header + "\nindex 1111111..2222222 100644\n" + body;
}

// Parts are matched to paths by their header lines, and the bytes of each part are kept exactly as
// they came. A path that was asked for but has no part gets no entry, so callers must look it up
// and not assume one.
TEST(DiffSplit, EachAskedPathGetsItsHeadersInOrder) {
  const std::string a = section("diff --git a/a.go b/a.go");
  const std::string readme = section("diff --git a/README.md b/README.md");
  const std::string docs = section("diff --git a/docs/README.md b/docs/README.md");
  // The name itself contains " b/", so cutting at the first one would give "x" and a wrong rest.
  // Only the cut in the middle leaves "a/x b/y.go" and "b/x b/y.go", which name the same path once
  // their prefixes are gone.
  const std::string spaced = section("diff --git a/x b/y.go b/x b/y.go");
  // The raw string keeps the backslashes as git writes them. Octal 303 and 251 are the bytes c3
  // and a9 that the asked path holds.
  const std::string quoted = section(R"(diff --git "a/tab\t\303\251.go" "b/tab\t\303\251.go")");
  // When a file turns into a symbolic link, git writes a deletion and then a creation under the
  // same name. Both parts must be joined in that order, or half of the change is lost.
  const std::string gone = "diff --git a/link b/link\ndeleted file mode 100644\n--- a/link\n+++ /dev/null\n";
  const std::string made = "diff --git a/link b/link\nnew file mode 120000\n--- /dev/null\n+++ b/link\n";
  const std::string other = section("diff --git a/other.go b/other.go");
  struct Case {
    std::string name, diff;
    Asked asked;
    Parts want;
  } cases[] = {
      {"plain", a + readme, {"a.go", "README.md"}, {{"a.go", a}, {"README.md", readme}}},
      {"a name that ends another",
       readme + docs,
       {"README.md", "docs/README.md"},
       {{"README.md", readme}, {"docs/README.md", docs}}},
      {"blanks and a prefix inside the name", spaced, {"x b/y.go"}, {{"x b/y.go", spaced}}},
      {"quoted", quoted, {"tab\t\xc3\xa9.go"}, {{"tab\t\xc3\xa9.go", quoted}}},
      {"a type change is two parts of one path", gone + made, {"link"}, {{"link", gone + made}}},
      {"paths not asked for are dropped", a + other, {"a.go", "missing.go"}, {{"a.go", a}}},
      {"no prefixes",
       section("diff --git a b/x a b/x"),
       {"a b/x"},
       {{"a b/x", section("diff --git a b/x a b/x")}}},
      {"mnemonic prefixes",
       section("diff --git i/a.go w/a.go"),
       {"a.go"},
       {{"a.go", section("diff --git i/a.go w/a.go")}}},
      {"combined and unmerged",
       "diff --cc a.go\n@@@ -1 -1 +1 @@@\n* Unmerged path b.go\n",
       {"a.go", "b.go"},
       {{"a.go", "diff --cc a.go\n@@@ -1 -1 +1 @@@\n"}, {"b.go", "* Unmerged path b.go\n"}}},
      {"no output", "", {"a.go"}, {}},
      {"no final line feed",
       "diff --git a/a.go b/a.go\n+x",
       {"a.go"},
       {{"a.go", "diff --git a/a.go b/a.go\n+x"}}},
  };
  for (const auto& c : cases) {
    auto got = splitDiffByPath(c.diff, c.asked);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->parts, c.want) << c.name;
    // None of these diffs changes something underneath an asked path, so this set has to stay
    // empty.
    EXPECT_TRUE(got->below.empty()) << c.name;
  }
}

// A path can be a file on one side and a directory on the other, and git given that path would
// also show what lies below it. The split reports such paths so that they can be handled apart.
TEST(DiffSplit, AnAskedPathWithChangesBelowItIsNamed) {
  const std::string diff = section("diff --git a/dir b/dir") + section("diff --git a/dir/in.go b/dir/in.go") +
                           section("diff --git a/dirx.go b/dirx.go") +
                           section("diff --git a/e/f/g.go b/e/f/g.go");
  auto got = splitDiffByPath(diff, {"dir", "dirx.go", "e/f"});
  ASSERT_TRUE(got);
  // The slash decides: dir/in.go lies below dir, but dirx.go only shares its first letters. For
  // e/f there is no part of its own, yet e/f/g.go below it is enough to name it.
  EXPECT_EQ(got->below, (Asked{"dir", "e/f"}));
  // The two parts are dir and dirx.go; dir/in.go and e/f/g.go were not asked for under their own
  // names.
  EXPECT_EQ(got->parts.size(), 2u);
}

// A refusal is an empty optional for the whole diff, even when some of its parts are readable, so
// a caller never gets a partial result that looks complete. One pair of prefixes has to hold for
// the whole diff: a/ and b/ followed by i/ and w/ is refused.
TEST(DiffSplit, RefusesWhatItCannotTellApart) {
  struct Case {
    std::string name, diff;
  } cases[] = {
      {"text before the first header", "warning: x\n" + section("diff --git a/a.go b/a.go")},
      {"a submodule summary",
       section("diff --git a/a.go b/a.go") + "Submodule sub 1234567..89abcde:\n  > m\n"},
      {"prefixes of its own", section("diff --git old/a.go new/a.go")},
      {"prefixes that change", section("diff --git a/a.go b/a.go") + section("diff --git i/b.go w/b.go")},
      {"halves that differ", section("diff --git a/a.go b/b.go")},
      {"a broken quote", section(R"(diff --git "a/a.go "b/a.go")")},
      {"colour", "\x1b[1mdiff --git a/a.go b/a.go\x1b[m\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(splitDiffByPath(c.diff, {"a.go", "b.go"})) << c.name;
}

// The whole input must be one quoted string. A plain name gives no value, which differs from the
// empty string that a pair of quotes gives. An octal escape needs three digits, so \30 before the
// closing quote fails, as do an unknown escape and an unescaped inner quote.
TEST(DiffSplit, UnquotesGitNames) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\303\251\"\\")", "\xc3\xa9\"\\"},
      {R"("\a\b\f\n\r\v")", "\a\b\f\n\r\v"},
      {R"("")", ""},
      {R"(plain)", std::nullopt},
      {R"("open)", std::nullopt},
      {R"("bad\q")", std::nullopt},
      {R"("short\30")", std::nullopt},
      {R"("inner"quote")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteGitName(c.in), c.want) << c.in;
}

// The texts of one git call over many files against those of one call per file, for the changes
// a review meets and the settings that change how git writes a diff.
class FileDiffsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  Context ctx;

  // Each setting is tried on its own, then removed again. Without one, git runs once per side
  // and once more per side for each path that has to be diffed alone.
  void expectEachAlone(const test::GitRepo& repo, const std::string& range, const Strings& files,
                       size_t calls) {
    // The real git is looked up before the fake one is added, since the script has to run the real
    // program; a script that found itself would never end.
    auto git = platform::LookPath("git");
    // A failed ASSERT returns from this helper only, which is why it returns void; the test that
    // called it carries on.
    ASSERT_TRUE(git);
    test::FakeBin bin;
    // The quoted "$@" passes each argument on unchanged, which matters for the file names with
    // blanks and tabs.
    bin.Add("git", "exec '" + *git + "' \"$@\"");
    const std::string order = home.Root() + "/order";
    // This order moves names starting with x, and then README.md, ahead of the rest. A split that
    // relied on the order of the files instead of on their headers would mix up the texts.
    test::WriteFile(order, "x*\nREADME.md\n");
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"", ""},
        {"diff.noprefix", "true"},
        {"diff.mnemonicPrefix", "true"},
        {"core.quotePath", "false"},
        {"diff.renames", "copies"},
        {"diff.orderFile", order},
        {"color.diff", "always"},
        {"color.ui", "always"},
    };
    // What git gives without any setting: a colour setting must leave every text as plain as this.
    Strings plain;
    // The entry without a key has to come first, because it fills the plain texts that the colour
    // settings are compared with later.
    for (const auto& [key, value] : settings) {
      if (!key.empty()) repo.Git("config", key, value);
      const bool colour = key.starts_with("color.");
      // Both ways of asking git must give the same texts, so each is compared with the same
      // expected values.
      for (bool every_change : {true, false}) {
        // The log keeps growing, also through the calls for single files below, so only the
        // difference from this point counts for the batch.
        const size_t before = bin.Calls("git").size();
        Strings got = reviewedFileDiffs(ctx, repo.Dir(), range, files, every_change);
        if (key.empty()) {
          EXPECT_EQ(bin.Calls("git").size() - before, calls) << bin.Log("git");
        }
        ASSERT_EQ(got.size(), files.size());
        if (key.empty()) plain = got;
        for (size_t i = 0; i < files.size(); i++) {
          // Most settings may change the text, so the expected one is made under the same setting.
          // Colour is the exception: there the text recorded without any setting is expected.
          std::string want = colour          ? plain[i]
                             : range.empty() ? fileDiff(ctx, repo.Dir(), files[i])
                                             : rangeFileDiff(ctx, repo.Dir(), range, files[i]);
          EXPECT_EQ(got[i], want) << files[i] << " with " << key
                                  << (every_change ? ", every change" : ", listed");
          if (colour) {
            // The call for a single file must drop colour too; otherwise a path that is diffed
            // alone would differ from its neighbours in the batch.
            std::string one = range.empty() ? fileDiff(ctx, repo.Dir(), files[i])
                                            : rangeFileDiff(ctx, repo.Dir(), range, files[i]);
            EXPECT_EQ(one, plain[i]) << files[i] << " alone with " << key;
          }
        }
      }
      // Asking before the files are known works only for the working tree, so an explicit range
      // skips this part.
      if (range.empty()) {
        // The same texts when git is asked before the files are known.
        const size_t before = bin.Calls("git").size();
        Strings got = WorkingTreeDiff(ctx, repo.Dir()).FileDiffs(files);
        if (key.empty()) {
          EXPECT_EQ(bin.Calls("git").size() - before, calls) << bin.Log("git");
        }
        ASSERT_EQ(got.size(), files.size());
        for (size_t i = 0; i < files.size(); i++)
          EXPECT_EQ(got[i], colour ? plain[i] : fileDiff(ctx, repo.Dir(), files[i]))
              << files[i] << " asked early with " << key;
      }
      // The setting is removed before the next one is tried, so that a failure can be pinned on
      // one key and no two settings act together.
      if (!key.empty()) repo.Git("config", "--unset", key);
    }
  }
};

TEST_F(FileDiffsTest, WorkingTreeTextsAreThoseOfOneCallPerFile) {
  test::GitRepo repo(home.Root() + "/repo");
  const Strings committed = {"a.go",           "sp ace.go", "tab\t\xc3\xa9.go", "quote\"d.go", "README.md",
                             "docs/README.md", "gone.go",   "staged.go",        "both.go",     "dir",
                             "x b/y.go",       " lead.go"};
  for (const auto& f : committed) repo.Write(f, "one\n");
  repo.Write("link", "target\n");
  repo.Commit("first");
  for (const auto& f : {"a.go", "sp ace.go", "tab\t\xc3\xa9.go", "quote\"d.go", "README.md", "docs/README.md",
                        "x b/y.go", " lead.go"})
    repo.Write(f, "two\n");
  // The link is replaced without staging, which gives a type change between the index and the
  // working tree.
  ASSERT_EQ(::unlink(repo.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("a.go", repo.Path("link").c_str()), 0);
  ASSERT_EQ(::unlink(repo.Path("gone.go").c_str()), 0);
  repo.Write("staged.go", "two\n");
  repo.Write("both.go", "two\n");
  repo.Git("add", "staged.go", "both.go");
  // The file now has one change staged (one to two) and another unstaged (two to three). Its text
  // needs both sides.
  repo.Write("both.go", "three\n");
  // The file must be gone from both the index and the disk before a directory of the same name can
  // take its place. That leaves dir deleted and dir/in.go added.
  repo.Git("rm", "-q", "dir");
  repo.Write("dir/in.go", "in\n");
  repo.Git("add", "dir/in.go");
  repo.Write("new.go", "fresh\n");

  Strings files = changedFiles(ctx, repo.Dir());
  // There are fifteen changes: eight plain edits, the link, the deletion, staged.go, both.go, dir,
  // dir/in.go and the untracked new.go. A shorter list would quietly weaken the comparison.
  ASSERT_GE(files.size(), 15u);
  // Two names that the list of changes does not give: a file that never existed, and a directory
  // with its trailing slash. Each still needs an entry in the result, equal to what a call for it
  // alone gives.
  files.push_back("missing.go");
  files.push_back("dir/");
  expectEachAlone(repo, "", files, 5);
}

TEST_F(FileDiffsTest, RangeTextsAreThoseOfOneCallPerFile) {
  test::GitRepo repo(home.Root() + "/repo");
  std::string body;
  // Twenty lines give git enough content to pair the moved file with its old name, and the line
  // added to a.go stays a small hunk.
  for (int i = 0; i < 20; i++) body += "line " + std::to_string(i) + "\n";
  for (const auto& f : {"a.go", "moved.go", "sp ace.go", "tab\t.go", "dir", "x/README.md", "README.md"})
    repo.Write(f, body);
  repo.Commit("first");
  repo.Write("a.go", body + "more\n");
  repo.Git("mv", "moved.go", "elsewhere.go");
  repo.Write("sp ace.go", "new\n");
  repo.Write("tab\t.go", "new\n");
  repo.Git("rm", "-q", "dir");
  repo.Write("dir/in.go", body);
  repo.Write("x/README.md", "new\n");
  repo.Write("README.md", "new\n");
  repo.Commit("second");

  // Renames are listed by their new name; the old names are asked for too.
  Strings files = rangeChangedFiles(ctx, repo.Dir(), "HEAD~1...HEAD");
  files.insert(files.end(), {"moved.go", "dir"});
  // A range has one side, so one call covers all files and the second is for a path that has to be
  // diffed alone.
  expectEachAlone(repo, "HEAD~1...HEAD", files, 2);
  // A bad range gives one empty text per file, not an empty list, so results can still be matched
  // to files by index. Strings{""} is a list of one empty string. A range that looks like an
  // option is treated like an unknown one.
  EXPECT_EQ(reviewedFileDiffs(ctx, repo.Dir(), "--output=leak.txt", {"a.go"}, true), Strings{""});
  EXPECT_EQ(reviewedFileDiffs(ctx, repo.Dir(), "nosuch...HEAD", {"a.go"}, true), Strings{""});
}

TEST_F(FileDiffsTest, ConflictTextsAreThoseOfOneCallPerFile) {
  test::GitRepo repo(home.Root() + "/repo");
  for (const auto& f : {"a.go", "b.go", "c.go"}) repo.Write(f, "base\n");
  repo.Commit("base");
  repo.CheckoutNew("side");
  repo.Write("a.go", "side\n");
  repo.Write("b.go", "side\n");
  repo.Commit("side");
  repo.Checkout("main");
  repo.Write("a.go", "main\n");
  repo.Write("b.go", "main\n");
  repo.Commit("main");
  // The merge has to fail: only then are a.go and b.go left unmerged in the index, where git
  // writes combined diffs and unmerged notes instead of the usual headers.
  EXPECT_FALSE(repo.TryGit({"merge", "-q", "side"}).ok());
  repo.Write("c.go", "edited\n");
  // Two calls mean one for each side, with no path diffed alone, so the unmerged forms must be
  // split from the batch as well.
  expectEachAlone(repo, "", {"a.go", "b.go", "c.go"}, 2);
}

TEST_F(FileDiffsTest, OneGitCallPerSideHoweverManyFiles) {
  test::GitRepo repo(home.Root() + "/repo");
  Strings files;
  // The files are spread over three directories, pkg0 to pkg2, so a call per directory would show
  // up in the count just as a call per file would.
  for (int i = 0; i < 30; i++)
    files.push_back("pkg" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".go");
  for (const auto& f : files) repo.Write(f, "one\n");
  repo.Commit("first");
  for (const auto& f : files) repo.Write(f, "two\n");
  repo.Git("add", files[0]);
  repo.Commit("second");
  for (const auto& f : files) repo.Write(f, "three\n");

  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  test::FakeBin bin;
  bin.Add("git", "exec '" + *git + "' \"$@\"");
  for (bool every_change : {true, false}) {
    Strings working = reviewedFileDiffs(ctx, repo.Dir(), "", files, every_change);
    Strings range = reviewedFileDiffs(ctx, repo.Dir(), "HEAD~1...HEAD", files, every_change);
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_NE(working[i].find("+three"), std::string::npos) << files[i];
      EXPECT_NE(range[i].find("+two"), std::string::npos) << files[i];
    }
  }
  // Each of the two rounds makes two calls for the working tree, staged and unstaged, and one for
  // the range: 2 * (2 + 1) = 6. Thirty files do not change that.
  EXPECT_EQ(bin.Calls("git").size(), 6u) << bin.Log("git");
}

TEST(DiffPartCut, KeepsEachFilesPartUpToTheCapHoweverTheStreamIsChunked) {
  // The part is 355 bytes long. Its first 77 are the header, the index line and the hunk line, so
  // a cap of 120 cuts inside the run of plus signs, after 43 of them. The later "+diff --git" line
  // starts with a plus and so opens no new part.
  const std::string big = section("diff --git a/big.txt b/big.txt",
                                  "@@ -1,3 +1,3 @@\n" + std::string(200, '+') + "\n" +
                                      "+diff --git a/fake b/fake\n" + std::string(50, '-') + "\n");
  const std::string small = section("diff --git a/s.go b/s.go");
  const std::string last = section("diff --git a/z.go b/z.go", "@@ -1 +1 @@\n-a\n+b");  // no final line feed
  // The cap counts per part, not for the whole diff. A part cut in the middle of a line gets a
  // line feed only when another part follows, so that the next header starts its own line; cut to
  // 64 bytes as the last part, it ends without one.
  struct Case {
    std::string name, diff, want;
    size_t cap;
  } cases[] = {
      {"parts within the cap", big + small, big + small, 4096},
      {"a long part cut (ending its line), the next one whole", big + small + last,
       big.substr(0, 120) + "\n" + small + last, 120},
      {"a line that only looks like a header inside a part", big, big.substr(0, 64), 64},
      {"text before the first header is a part of its own; a header line is kept whole",
       "warning: x\n" + small, "warni\n" + small.substr(0, small.find('\n') + 1), 5},
      {"nothing", "", "", 10},
  };
  for (const auto& c : cases) {
    // A chunk of one byte splits each header across many feeds, so the cutter must carry its state
    // between calls. With npos the whole diff goes in at once, and the step then ends the loop.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{11}, size_t{64}, std::string::npos}) {
      DiffPartCut cut(c.cap);
      for (size_t at = 0; at < c.diff.size(); at += chunk)
        cut.Feed(std::string_view(c.diff).substr(at, chunk));
      EXPECT_EQ(cut.Take(), c.want) << c.name << ", chunks of " << chunk;
    }
  }
  DiffPartCut reused(8);
  reused.Feed(small);
  // Taking the result also resets the cutter: the next part starts with a fresh count under the
  // same cap of 8, and nothing of the first diff appears in the second result.
  reused.Take();
  reused.Feed("diff --git a/x b/x\n");
  EXPECT_EQ(reused.Take(), "diff --git a/x b/x\n") << "a header line is kept whole";
}

TEST_F(FileDiffsTest, AHugeChangeIsReadOnlyAsFarAsItsSnippetsCut) {
  test::GitRepo repo(home.Root() + "/repo");
  std::string old_text, new_text;
  for (int i = 0; i < 20000; i++) {
    old_text += "line " + std::to_string(i) + " of the old text\n";
    new_text += "line " + std::to_string(i) + " of the new text\n";
  }
  repo.Write("huge.txt", old_text);
  repo.Write("small.go", "one\n");
  repo.Commit("first");
  repo.Write("huge.txt", new_text);
  repo.Write("small.go", "two\n");
  repo.Git("add", "huge.txt");
  // The staged side now holds the full rewrite, while the unstaged side only adds the last line.
  // The text for the working tree therefore joins a huge diff and a tiny one.
  repo.Write("huge.txt", new_text + "tail\n");

  const Strings files = {"huge.txt", "small.go"};
  for (bool every_change : {true, false}) {
    for (const std::string& range : {std::string(), std::string("HEAD")}) {
      Strings got = reviewedFileDiffs(ctx, repo.Dir(), range, files, every_change);
      ASSERT_EQ(got.size(), 2u);
      const std::string whole = range.empty() ? fileDiff(ctx, repo.Dir(), "huge.txt")
                                              : rangeFileDiff(ctx, repo.Dir(), range, "huge.txt");
      // This makes sure that the cap really takes effect; with a smaller diff the checks below
      // would hold without any cutting.
      ASSERT_GT(whole.size(), 4 * maxReviewedDiffReadBytes);
      // The extra byte leaves room for the line feed that ends a cut part.
      EXPECT_LE(got[0].size(), 2 * maxReviewedDiffReadBytes + 1) << "each side read up to the cap";
      // The early cut must not show: shortened to 32000 at a hunk boundary, the capped text and
      // the complete one have to give the same snippet.
      EXPECT_EQ(truncateAtHunkBoundary(got[0], 32000), truncateAtHunkBoundary(whole, 32000))
          << "range '" << range << "', " << (every_change ? "every change" : "listed");
      // The small file comes after the huge one in git's output, so reading has to go on past the
      // cut part to reach it whole.
      EXPECT_EQ(got[1], range.empty() ? fileDiff(ctx, repo.Dir(), "small.go")
                                      : rangeFileDiff(ctx, repo.Dir(), range, "small.go"));
    }
  }
  Strings early = WorkingTreeDiff(ctx, repo.Dir()).FileDiffs(files);
  EXPECT_EQ(truncateAtHunkBoundary(early[0], 32000),
            truncateAtHunkBoundary(fileDiff(ctx, repo.Dir(), "huge.txt"), 32000));
}

}  // namespace
}  // namespace vorn::codereview
