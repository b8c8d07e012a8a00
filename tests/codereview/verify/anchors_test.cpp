// Finding anchors against a real checkout: which anchors survive, in which bucket, and that
// nothing outside the repository is ever read or reported.
#include "codereview/verify/anchors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "codereview/verify/pull_request_lines.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Anchors = std::vector<FindingAnchor>;
using Strings = std::vector<std::string>;

Strings keys(const Anchors& anchors) {
  Strings out;
  for (const auto& a : anchors) out.push_back(a.File + ":" + std::to_string(a.Line));
  return out;
}

std::string twentyLines(const std::string& changed_line_10 = "") {
  std::string out;
  for (int i = 1; i <= 20; i++)
    out +=
        (i == 10 && !changed_line_10.empty() ? changed_line_10 : "func step" + std::to_string(i) + "() {}") +
        "\n";
  return out;
}

TEST(AnchorText, NormalisedPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"./docs/a.md", "docs/a.md"},
      {" /src/x.go ", "src/x.go"},
      {"a//b/./c.go", "a/b/c.go"},
      {"//etc/passwd", ""},
      {".", ""},
      {"./", ""},
      {"  ", ""},
      {"a/../../x", "../x"},
      {"src/", "src"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAnchorFile(c.in), c.want) << c.in;
}

TEST(AnchorText, HunkHeaders) {
  struct Case {
    std::string header;
    int want;
  } cases[] = {
      {"@@ -3,4 +12,9 @@ func run()", 12},
      {"@@ -1 +1 @@", 1},
      {"@@ -0,0 +1,3 @@", 1},
      {"@@ -1,2 @@", 0},
      {"@@ -1 +x @@", 0},
      {"@@ -5 ++7,2 @@", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNewHunkStart(c.header), c.want) << c.header;
}

TEST(AnchorText, NewSideLinesOfADiff) {
  const std::string diff =
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n"
      "@@ -4,4 +4,4 @@\n four\n-five\n+FIVE\n six\n\\ No newline at end of file\n"
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -20 +20 @@\n-old\n+new\n";
  struct Case {
    int line;
    bool want;
  } cases[] = {
      {4, true},    // context
      {5, true},    // added
      {6, true},    // context after the change
      {7, false},   // past the hunk: the next file's header is not part of it
      {3, false},   // before the hunk
      {20, true},   // the second diff's added line
      {21, false},  // the final newline is no line
  };
  for (const auto& c : cases) EXPECT_EQ(diffContainsNewLine(diff, c.line), c.want) << c.line;
  EXPECT_FALSE(diffContainsNewLine("@@ -3,2 +3 @@\n-gone\n kept\n", 4)) << "a deleted line is not counted";
  EXPECT_TRUE(diffContainsNewLine("@@ -3,2 +3 @@\n-gone\n kept\n", 3));
}

TEST(AnchorText, OldSideOfUnchangedLines) {
  // Old l1..l12; new: X inserted after l2, l9 and l10 deleted, as git writes it without context.
  diffHunkReader reader;
  reader.Feed("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -2,0 +3 @@\n+X\n@@ -9,2 +9,0 @@\n-l9\n-l10\n");
  auto files = reader.Take();
  ASSERT_EQ(files.size(), 1u);
  const auto& hunks = files["f"].hunks;
  struct Case {
    int line;
    std::optional<int> want;
  } cases[] = {
      {1, 1},             // before every hunk
      {2, 2},             // before the insertion
      {3, std::nullopt},  // added
      {4, 3},             // after the insertion
      {5, 4},             // between the hunks
      {9, 8},             // just before the deletion
      {10, 11},           // after it
      {11, 12},           // after the last hunk
  };
  for (const auto& c : cases) EXPECT_EQ(oldLineOf(hunks, c.line), c.want) << c.line;
  EXPECT_EQ(oldLineOf({}, 7), 7) << "no change";
}

// With diff.suppressBlankEmpty git prints a blank context line empty: the hunk goes on past it.
TEST(AnchorText, AnEmptyLineInsideAHunkIsContext) {
  diffHunkReader reader;
  reader.Feed("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n a\n\n+++ x\n b\n");
  auto files = reader.Take();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files["f"].hunks.size(), 1u);
  EXPECT_EQ(files["f"].hunks[0].new_count, 4);
}

// What the hunk reader keeps of a diff: the headers, by the new side's name, however the diff
// is cut into chunks and whatever the code in it looks like.
TEST(AnchorText, HunksOfADiffByName) {
  const std::string diff =
      "diff --git a/old_name.c b/new_name.c\nsimilarity index 90%\nrename from old_name.c\n"
      "rename to new_name.c\n--- a/old_name.c\n+++ b/new_name.c\n@@ -2,7 +2,7 @@\n a\n b\n c\n-d\n"
      "+++ d\n e\n f\n g\n"  // an added line that reads as a header
      "diff --git a/moved.c b/moved2.c\nsimilarity index 100%\nrename from moved.c\nrename to moved2.c\n"
      "diff --git a/gone.c b/gone.c\ndeleted file mode 100644\n--- a/gone.c\n+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n-x\n-y\n"
      "diff --git \"a/t\\tab.c\" \"b/t\\tab.c\"\n--- \"a/t\\tab.c\"\n+++ \"b/t\\tab.c\"\n@@ -0,0 +1 @@\n+z\n"
      "diff --git a/a b.c b/a b.c\n--- a/a b.c\t\n+++ b/a b.c\t\n@@ -5 +5,2 @@\n-p\n+q\n+r";
  for (size_t chunk : {diff.size(), size_t{1}, size_t{7}}) {
    diffHunkReader reader;
    for (size_t at = 0; at < diff.size(); at += chunk) reader.Feed(std::string_view(diff).substr(at, chunk));
    reader.Feed("\n");
    auto files = reader.Take();
    ASSERT_EQ(files.size(), 4u) << chunk;
    ASSERT_EQ(files["new_name.c"].hunks.size(), 1u) << chunk;
    EXPECT_EQ(files["new_name.c"].hunks[0].new_first, 2);
    EXPECT_EQ(files["new_name.c"].hunks[0].new_count, 7);
    EXPECT_FALSE(files.contains("moved2.c")) << "a rename without a change has no hunk";
    EXPECT_TRUE(files["gone.c"].deleted);
    ASSERT_EQ(files["t\tab.c"].hunks.size(), 1u) << "a quoted name";
    ASSERT_EQ(files["a b.c"].hunks.size(), 1u) << "the tab after a name with a blank";
    EXPECT_EQ(files["a b.c"].hunks[0].old_count, 1);
    EXPECT_EQ(files["a b.c"].hunks[0].new_count, 2);
  }
}

TEST(AnchorText, UsefulTokens) {
  struct Case {
    std::string haystack, text;
    bool want;
  } cases[] = {
      {"the retries never stop", "for (;;) retries++;", true},
      {"the retries never stop", "(retries)", true},
      {"calls `parse_config` twice", "x := parse_config(path)", true},
      {"short words only", "if a { go }", false},
      {"timeouts", "timeo", true},     // a piece of five bytes in the haystack
      {"timeouts", "TIMEOUT", false},  // the line text is compared as given (callers lower-case it)
  };
  for (const auto& c : cases) EXPECT_EQ(sharesUsefulToken(c.haystack, c.text), c.want) << c.text;
}

class AnchorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Write("src/app.go", twentyLines());
    repo.Write("lib/util.go", "package lib\n\nfunc Util() {}\n");
    repo.Commit("first");
    repo.Write("src/app.go", twentyLines("func stepTen() { retryForever() }"));
    review.Brief.RepoRoot = repo.Dir();
    review.Brief.Static.ChangedFiles = {"src/app.go"};
  }

  static Finding finding(Anchors anchors, std::string evidence = "src/app.go and lib/util.go") {
    Finding f;
    f.ID = "ai.review.1";
    f.Title = "Retry loop";
    f.File = anchors.empty() ? "" : anchors[0].File;
    f.Line = anchors.empty() ? 0 : anchors[0].Line;
    f.Anchors = std::move(anchors);
    if (!evidence.empty()) f.Evidence = {{"Evidence", evidence}};
    return f;
  }
  Strings validated(const Finding& f) { return keys(validatedAnchorsForFinding(Context{}, review, f)); }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  ReviewContext review;
};

TEST_F(AnchorsTest, LinesOfTheReviewedHunkWin) {
  // Line 10 is added, 8 is context inside its hunk, 18 is unchanged outside it.
  Anchors all = {{"src/app.go", 18}, {"./src/app.go", 10}, {"lib/util.go", 3}, {"src/app.go", 8}};
  EXPECT_EQ(validated(finding(all)), (Strings{"src/app.go:8", "src/app.go:10"}));
  EXPECT_EQ(validated(finding({{"lib/util.go", 3}, {"src/app.go", 18}})), (Strings{"src/app.go:18"}))
      << "without a hunk line, the changed file's anchor";
  EXPECT_EQ(validated(finding({{"lib/util.go", 3}, {"lib/util.go", 1}})),
            (Strings{"lib/util.go:1", "lib/util.go:3"}))
      << "with neither, the others, sorted";
  EXPECT_EQ(validated(finding({{"src/app.go", 10}, {"./src/app.go", 10}, {"/src/app.go", 10}})),
            (Strings{"src/app.go:10"}))
      << "one file and line is examined once";
}

TEST_F(AnchorsTest, NothingOutsideTheRepositoryBecomesAnAnchor) {
  test::WriteFile(home.Root() + "/x", twentyLines());  // what ../x would reach
  test::WriteFile(home.Root() + "/outside/secret.go", twentyLines());
  ASSERT_EQ(::symlink((home.Root() + "/outside/secret.go").c_str(), repo.Path("link.go").c_str()), 0);
  ASSERT_EQ(::symlink((home.Root() + "/outside").c_str(), repo.Path("outdir").c_str()), 0);
  ASSERT_EQ(::symlink("src/app.go", repo.Path("inner.go").c_str()), 0);
  const std::string evidence = "passwd x secret.go link.go outdir src app.go inner.go";
  Anchors bad = {
      {"/etc/passwd", 1},      {"//etc/passwd", 1}, {"../x", 1},        {"src/../../x", 2}, {"link.go", 1},
      {"outdir/secret.go", 1}, {"src", 1},          {"src/app.go", 21}, {"src/app.go", 0},  {"", 3}};
  EXPECT_EQ(validated(finding(bad, evidence)), Strings{});
  EXPECT_EQ(validated(finding({{"inner.go", 2}}, evidence)), (Strings{"inner.go:2"}))
      << "a link to a file inside the repository is read";
  EXPECT_FALSE(anchorLineText(repo.Dir(), "link.go", 1));
  EXPECT_EQ(anchorLineText(repo.Dir(), "src/app.go", 10).value_or("?"), "func stepTen() { retryForever() }");
}

TEST_F(AnchorsTest, AnAnchorMustRelateToTheFinding) {
  Finding by_name = finding({{"src/app.go", 18}}, "see app.go");
  EXPECT_EQ(validated(by_name), (Strings{"src/app.go:18"}));
  Finding unrelated = finding({{"src/app.go", 10}}, "a vague remark");
  EXPECT_EQ(validated(unrelated), Strings{});
  Finding by_word = finding({{"src/app.go", 10}}, "RetryForever never stops");
  EXPECT_EQ(validated(by_word), (Strings{"src/app.go:10"}));
  Finding no_evidence = finding({{"src/app.go", 10}}, "");
  no_evidence.Summary = "The loop in retryForever has no bound.";
  EXPECT_EQ(validated(no_evidence), (Strings{"src/app.go:10"}))
      << "title, summary and recommendation instead";
}

// A model that quotes its line has named its place, short as the line may be; the quote counts
// only inside the change's hunks and only for a line of some substance.
TEST_F(AnchorsTest, AQuotedLineOfTheHunksIsTheModelsPlace) {
  repo.Write("y.c",
             "int f(int *dst, int *src, int n) {\n  int i;\n  x = y + 1;\n  {\n"
             "  for (i = 0; i <= n; i++) dst[i] = src[i];\n  }\n}\n");
  repo.Git("add", "y.c");
  review.Brief.Static.ChangedFiles = {"src/app.go", "y.c"};
  struct Case {
    std::string evidence;
    int line;
    bool kept;
  } cases[] = {
      {"`for (i = 0; i <= n; i++) dst[i] = src[i];` iterates n+1 times", 5, true},
      {"`x = y + 1;` overflows when y is INT_MAX", 3, true},
      {"`for (i = 0; i <= n; i++) dst[i] = src[i];` iterates n+1 times", 3, false},  // another line
      {"the block { ... } and `}` close it", 6, false},  // a lone brace anchors nothing
      {"`  {` opens a scope", 4, false},
  };
  for (const auto& c : cases) {
    Finding f = finding({{"y.c", c.line}}, c.evidence);
    EXPECT_EQ(validated(f), c.kept ? Strings{"y.c:" + std::to_string(c.line)} : Strings{}) << c.evidence;
  }
  Finding in_summary = finding({{"y.c", 5}}, "");
  in_summary.Summary = "for (i = 0; i <= n; i++) dst[i] = src[i]; writes one past the end";
  EXPECT_EQ(validated(in_summary), Strings{"y.c:5"}) << "the summary quotes it";
  // Outside the hunks a quote is no relation: lib/util.go is not changed.
  EXPECT_EQ(validated(finding({{"lib/util.go", 3}}, "`func Util() {}` is empty")), Strings{});
}

TEST_F(AnchorsTest, EveryFindingKeepsItsPlaceAndFields) {
  std::vector<Finding> in = {finding({{"src/app.go", 18}, {"src/app.go", 10}}),
                             finding({{"/etc/passwd", 1}}, "passwd")};
  auto out = validateFindingAnchors(Context{}, in, review);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(keys(out[0].Anchors), (Strings{"src/app.go:10"}));
  EXPECT_EQ(out[0].File, "src/app.go");
  EXPECT_EQ(out[0].Line, 18);
  EXPECT_TRUE(out[1].Anchors.empty());
  EXPECT_EQ(out[1].File, "/etc/passwd");

  auto located = keepValidatedLocations(out, review);
  EXPECT_EQ(located[0].File, "src/app.go") << "a changed file";
  EXPECT_EQ(located[0].Line, 0) << "a line the check did not keep is no location";
  EXPECT_EQ(located[1].File, "") << "nothing outside the repository is reported";
  EXPECT_EQ(located[1].Line, 0);
  out[0].Line = 10;
  EXPECT_EQ(keepValidatedLocations(out, review)[0].Line, 10) << "a kept anchor";
  // A line the file does not have is said in the evidence; a line that is there, or a file that
  // is not, says nothing of its length.
  auto lines = [&](const std::string& file) {
    auto data = test::ReadAll(repo.Path(file));
    return static_cast<int>(std::count(data.begin(), data.end(), '\n'));
  };
  const int n = lines("src/app.go");
  for (const auto& [file, line, said] :
       std::vector<std::tuple<std::string, int, bool>>{{"src/app.go", n + 5, true},
                                                       {"src/app.go", n, false},
                                                       {"src/gone.go", 400, false},
                                                       {"../outside.go", 400, false}}) {
    Finding f;
    f.File = file;
    f.Line = line;
    auto kept = keepValidatedLocations({f}, review)[0];
    const bool has = !kept.Evidence.empty() && kept.Evidence.back().Label == "Location";
    EXPECT_EQ(has, said) << file << ":" << line;
    if (has) {
      EXPECT_EQ(kept.Evidence.back().Value, "line " + std::to_string(line) +
                                                " is past the end of `src/app.go`, "
                                                "which has " +
                                                std::to_string(n) + " line(s)");
    }
  }
  review.Brief.RepoRoot = "  ";
  for (const auto& f : validateFindingAnchors(Context{}, in, review)) EXPECT_TRUE(f.Anchors.empty());
}

TEST_F(AnchorsTest, WhichDiffCounts) {
  // A range consults only the range's diff.
  repo.Commit("second");
  repo.Write("lib/util.go", "package lib\n\nfunc Util() {}\nfunc More() {}\n");
  review.Brief.Static.ReviewRange = "HEAD~1..HEAD";
  EXPECT_TRUE(anchorMapsToReviewedHunk(Context{}, repo.Dir(), "HEAD~1..HEAD", "src/app.go", 10));
  EXPECT_FALSE(anchorMapsToReviewedHunk(Context{}, repo.Dir(), "HEAD~1..HEAD", "lib/util.go", 4));
  EXPECT_FALSE(anchorMapsToReviewedHunk(Context{}, repo.Dir(), "--output=leak", "src/app.go", 10));
  // The working tree's diff, staged changes included.
  EXPECT_TRUE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "lib/util.go", 4));
  repo.Git("add", "lib/util.go");
  EXPECT_TRUE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "lib/util.go", 4));
  // A clean file falls back to the last commit's diff.
  EXPECT_TRUE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "src/app.go", 10));
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "src/app.go", 18));
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "../x", 1));
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, "", "src/app.go", 10));
  EXPECT_FALSE(access(repo.Path("leak").c_str(), F_OK) == 0);
}

// A pull request holds HEAD: after a staged line is inserted at 5, HEAD's changed line 10 is the
// working tree's 11, and only lines the pull request's diff covers, untouched since, have a place
// there. The pull request here is HEAD's commit on top of its parent.
TEST_F(AnchorsTest, WhereAWorkingTreeLineSitsInHead) {
  repo.Write("lib/util.go", "package lib\n\nfunc Util() { retry() }\n");
  repo.Commit("second");  // changes src/app.go:10 and lib/util.go:3
  std::string app = twentyLines("func stepTen() { retryForever() }");
  app.insert(app.find("func step5()"), "func extra() { spin() }\n");
  repo.Write("src/app.go", app);
  repo.Git("add", "src/app.go");
  repo.Write("new.go", "package app\n");
  const auto lines = PullRequestLines::Read(Context{}, repo.Dir(), {.bases = {"nosuchbranch", "HEAD~1"}});
  struct Case {
    std::string file;
    int line;
    std::optional<int> want;
  } cases[] = {
      {"src/app.go", 5, std::nullopt},   // the staged line
      {"src/app.go", 11, 10},            // HEAD's changed line, moved down by one
      {"./src/app.go", 9, 8},            // context of HEAD's hunk
      {"src/app.go", 19, std::nullopt},  // unchanged, but outside HEAD's diff
      {"lib/util.go", 3, 3},             // a file without uncommitted changes
      {"lib/util.go", 1, 1},
      {"new.go", 1, std::nullopt},  // HEAD does not hold it
      {"../x", 1, std::nullopt},
      {"src/app.go", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lines.CommentLine(c.file, c.line), c.want) << c.file << ":" << c.line;
  EXPECT_EQ(PullRequestLines::Read(Context{}, "", {.bases = {"HEAD~1"}}).CommentLine("lib/util.go", 3),
            std::nullopt);
  EXPECT_EQ(PullRequestLines::Read(Context{}, repo.Dir(), {.bases = {"nosuchbranch"}})
                .CommentLine("lib/util.go", 3),
            std::nullopt)
      << "no base branch git knows: no line";
  EXPECT_EQ(
      PullRequestLines::Read(Context{}, repo.Dir(), {.range = "--output=leak"}).CommentLine("lib/util.go", 3),
      std::nullopt);
  EXPECT_FALSE(access(repo.Path("leak").c_str(), F_OK) == 0);
}

TEST(AnchorsSingleCommit, NothingIsInsideAHunk) {
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  repo.Write("a.go", "package a\n");
  repo.Commit("only");
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "a.go", 1));
}

TEST(AnchorsPathspec, ModelPathsAreLiteral) {
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  repo.Write("a.go", "package a\n");
  repo.Write("b.go", "package b\n");
  repo.Commit("first");
  repo.Write("b.go", "package b\n\nfunc B() {}\n");
  // As a pathspec "*.go" would match b.go's change; as a literal name it names no file.
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "*.go", 3));
  EXPECT_FALSE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), ":(glob)*.go", 3));
  EXPECT_TRUE(AnchorMapsToChangedHunk(Context{}, repo.Dir(), "b.go", 3));
}

}  // namespace
}  // namespace vorn::codereview
