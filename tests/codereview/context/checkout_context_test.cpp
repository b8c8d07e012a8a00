// The checkout reader and the diff snippets of the changed files.
#include "codereview/context/checkout_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codereview/report/evidence.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Runs the local context retriever and the diff collector against a real git repository in a
// temporary home. The tests write, link or commit files and then read them back through retrieve()
// or diffs(), which fill in the repository root, so a test states just the facts, hints or range
// it is about. Results are compared as ordered lists, so the order of snippets is part of what is
// checked, along with the size limits and which paths may be read at all.
class CheckoutContextTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // home must stay declared before repo: members are built in declaration order, and this path is
  // made from home.Root().
  test::GitRepo repo{home.Root() + "/repo"};
  Context ctx;

  // A failed retrieval is recorded as a test failure and turned into an empty list, so no missing
  // value is dereferenced and the test goes on to its own checks.
  std::vector<ContextSnippet> retrieve(RetrieveInput in) {
    in.RepoRoot = repo.Dir();
    auto r = LocalContextRetriever().Retrieve(ctx, std::move(in));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<ContextSnippet>{};
  }
  // An empty kind keeps every snippet. The order is left as it came, which lets the tests compare
  // order as well as content.
  static Strings refs(const std::vector<ContextSnippet>& s, std::string_view kind = "") {
    Strings out;
    for (const auto& x : s)
      if (kind.empty() || x.Kind == kind) out.push_back(x.Ref);
    return out;
  }
  std::vector<DiffSnippet> diffs(const Strings& files, const std::string& range = "", bool deep = false) {
    Options o;
    o.Deep = deep;
    return collectDiffSnippets(ctx, repo.Dir(), files, range, o);
  }
};

TEST_F(CheckoutContextTest, DocumentsInTheirOrderAndCutAt16000Bytes) {
  repo.Write("README.md", std::string(20000, 'r'));
  auto only = retrieve({});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Kind, "repo_doc");
  EXPECT_EQ(only[0].Ref, "README.md");
  EXPECT_EQ(only[0].Source, "local");
  EXPECT_EQ(only[0].Publisher, "this repo");
  // The marker comes on top of the limit: 16000 bytes kept plus 13 for the marker gives 16013.
  EXPECT_EQ(only[0].Text, std::string(16000, 'r') + "\n[truncated]\n");

  repo.Write("CONTEXT.md", "c\n");
  repo.Write("AGENTS.md", std::string(16000, 'a'));
  auto all = retrieve({});
  // README.md was written first and AGENTS.md sorts first by name, so this is neither writing
  // order nor name order.
  EXPECT_EQ(refs(all), (Strings{"CONTEXT.md", "AGENTS.md", "README.md"}));
  EXPECT_EQ(all[0].Kind, "domain_doc");
  EXPECT_EQ(all[1].Text, std::string(16000, 'a')) << "exactly the limit is not cut";
  EXPECT_EQ(evidenceSourceName(LocalContextRetriever()), "codereview.LocalContextRetriever");
}

TEST_F(CheckoutContextTest, OnlyRegularFilesInsideTheRepositoryAreRead) {
  // The file lies beside the repository, so ../secret.txt leads to it from the repository root,
  // both as a link target and as a listed path.
  test::WriteFile(home.Root() + "/secret.txt", "outside\n");
  ASSERT_EQ(::symlink((home.Root() + "/secret.txt").c_str(), repo.Path("README.md").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", repo.Path("AGENTS.md").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(repo.Path("CONTEXT.md").c_str(), 0600), 0);
  RetrieveInput in;
  in.Facts.DependencyFiles = {"go.mod", "../secret.txt"};
  repo.Write("docs/inside.md", "inside\n");
  ASSERT_EQ(::symlink("docs/inside.md", repo.Path("go.mod").c_str()), 0);
  auto got = retrieve(in);
  EXPECT_EQ(refs(got), (Strings{"go.mod"})) << "only the link that stays inside is read";
}

TEST_F(CheckoutContextTest, DecisionRecordsDependencyFilesHintedPackagesAndQualityFiles) {
  repo.Write("docs/adr/1.md", "adr\n");
  repo.Write("go.mod", "module x\n");
  repo.Write("web/yarn.lock", "lock\n");
  for (const char* f : {"pkg/c.go", "pkg/a.go", "pkg/b.go", "pkg/a_test.go", "pkg/sub/z.go", "other/o.go"})
    repo.Write(f, "package p\n");
  RetrieveInput in;
  in.Facts.ADRFiles = {"docs/adr/1.md"};
  in.Facts.DependencyFiles = {"go.mod", "web/yarn.lock"};
  in.Facts.Files = {"other/o.go", "pkg/a.go",     "pkg/a_test.go", "pkg/b.go",
                    "pkg/c.go",   "pkg/sub/z.go", "pkgx/q.go"};
  // pkg is named by two hints, but its files come once, ahead of other. A normal review takes two
  // of its non-test files, a.go and b.go; a deep one adds c.go, the subpackage and, last, the test
  // file.
  in.Hints = {{"deepening_candidate", "t", {"pkg", "other"}, "w"},
              {"test_surface_friction", "t", {"pkg"}, "w"}};
  auto got = retrieve(in);
  EXPECT_EQ(refs(got),
            (Strings{"docs/adr/1.md", "go.mod", "web/yarn.lock", "pkg/a.go", "pkg/b.go", "other/o.go"}));
  EXPECT_EQ(got[1].Kind, "dependency_manifest");
  EXPECT_EQ(got[2].Kind, "dependency_lockfile");
  EXPECT_EQ(got[3].Kind, "module_file");

  in.Options.Deep = true;
  EXPECT_EQ(refs(retrieve(in), "module_file"),
            (Strings{"pkg/a.go", "pkg/b.go", "pkg/c.go", "pkg/sub/z.go", "pkg/a_test.go", "other/o.go"}));
}

TEST_F(CheckoutContextTest, FilesWithQualityHintsFiveOrTwelveWhenDeep) {
  RetrieveInput in;
  for (int i = 1; i <= 6; i++) {
    std::string f = "q" + std::to_string(i) + ".go";
    repo.Write(f, "panic(x)\n");
    in.Facts.Files.push_back(f);
  }
  auto got = retrieve(in);
  EXPECT_EQ(refs(got, "code_quality_file"), (Strings{"q1.go", "q2.go", "q3.go", "q4.go", "q5.go"}));
  // Six files are one more than the normal limit of five, so getting them all shows that deep mode
  // raises it.
  in.Options.Deep = true;
  EXPECT_EQ(refs(retrieve(in), "code_quality_file").size(), 6u);

  // Hints collected before are taken as they are, without reading the files for them again.
  in.CodeQuality = std::vector<CodeQualityHint>{{"panic", "q6.go", 1, "panic(x)", "r"},
                                                {"panic", "q2.go", 1, "panic(x)", "r"}};
  EXPECT_EQ(refs(retrieve(in), "code_quality_file"), (Strings{"q6.go", "q2.go"}));
}

TEST_F(CheckoutContextTest, WorkingTreeDiffsUnstagedFirstThenStagedAndTheContentFallback) {
  repo.Write("both.go", "one\n");
  repo.Write("staged.go", "one\n");
  repo.Commit("first");
  // both.go holds one in the commit, two in the index and three on disk. Its unstaged diff is
  // therefore two to three and its staged diff one to two, which tells the parts apart.
  repo.Write("both.go", "two\n");
  repo.Git("add", "both.go");
  repo.Write("both.go", "three\n");
  repo.Write("staged.go", "two\n");
  repo.Git("add", "staged.go");
  repo.Write("new.go", "fresh\n");

  // Five names give three snippets: " both.go" is trimmed and merges with its duplicate, and
  // gone.go has neither a diff nor content. new.go is untracked, so git diff says nothing about it
  // and its content stands in.
  auto got = diffs({"staged.go", " both.go", "new.go", "gone.go", "both.go"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].File, "both.go");
  size_t unstaged = got[0].Diff.find("+three"), staged = got[0].Diff.find("+two");
  ASSERT_NE(unstaged, std::string::npos) << got[0].Diff;
  ASSERT_NE(staged, std::string::npos) << got[0].Diff;
  EXPECT_LT(unstaged, staged);
  EXPECT_NE(got[0].Diff.find("-two\n+three\ndiff --git"), std::string::npos) << "joined by one line feed";
  EXPECT_EQ(got[1].File, "new.go");
  EXPECT_EQ(got[1].Diff, "No git diff was available for this changed file. Current file content:\nfresh");
  EXPECT_EQ(got[2].File, "staged.go");
  EXPECT_NE(got[2].Diff.find("+two"), std::string::npos);
}

TEST_F(CheckoutContextTest, RangeDiffsTakeNamesLiterallyAndRefuseOptionRanges) {
  repo.Write("a.go", "a\n");
  // As a git pathspec *.go would match a.go too, so both files change in the second commit to make
  // a wrong match visible.
  repo.Write("*.go", "star\n");
  repo.Commit("first");
  repo.Write("a.go", "a2\n");
  repo.Write("*.go", "star2\n");
  repo.Commit("second");
  auto got = diffs({"*.go"}, "HEAD~1...HEAD");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Diff.find("+star2"), std::string::npos);
  EXPECT_EQ(got[0].Diff.find("+a2"), std::string::npos) << "the name is not a pattern: " << got[0].Diff;

  // git diff would take this range as an option and write its output to a file, so such a range
  // has to give an empty result.
  EXPECT_EQ(diffForFile(ctx, repo.Dir(), "--output=leak.txt", "a.go"), "");
  EXPECT_EQ(test::FormOf(repo.Path("leak.txt")).type, '-');
  EXPECT_EQ(diffForFile(ctx, repo.Dir(), "nosuch...HEAD", "a.go"), "")
      << "a failed git command gives nothing";
}

TEST_F(CheckoutContextTest, ImpactOrderCapAndCut) {
  // Committed empty so that the second commit adds all 2000 lines. They come to 52890 bytes even
  // without the diff signs, well over the 32000 limit.
  repo.Write("big.go", "");
  repo.Commit("first");
  std::string big;
  for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + " of a long change\n";
  repo.Write("big.go", big);
  Strings files;
  // With big.go and auth.go these make 402 files, two over the cap of 400. Those two come first,
  // which leaves 398 places, f1000.go to f1397.go, so f1398.go and f1399.go drop out.
  for (int i = 0; i < 400; i++) files.push_back("f" + std::to_string(1000 + i) + ".go");
  files.push_back("big.go");
  files.push_back("auth.go");
  for (const auto& f : files)
    if (f != "big.go") repo.Write(f, "x\n");
  repo.Commit("second");

  auto got = diffs(files, "HEAD~1...HEAD");
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.front().File, "auth.go") << "riskiest first";
  EXPECT_EQ(got[1].File, "big.go");
  EXPECT_TRUE(got[1].Diff.ends_with("\n[truncated]\n"));
  EXPECT_LE(got[1].Diff.size(), 32000u + std::string("\n[truncated]\n").size());
  EXPECT_EQ(got.back().File, "f1397.go") << "the last two in impact order get no snippet";
}

}  // namespace
}  // namespace vorn::codereview
