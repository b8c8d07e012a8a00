// Brief assembly: what the retriever sees, the labelled context, when the analysers run, the
// evidence read last, and the structural hints of the scan.
#include "codereview/report/brief.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codereview/policy/review_policy.h"
#include "codereview/report/evidence.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Answers fixed snippets (or fails), records one state and remembers its input.
class ScriptedRetriever final : public ContextRetriever {
 public:
  // Records its state before it fails, so a failed retrieval leaves evidence as well. The entry
  // goes through the log carried by the input, which is how it reaches the finished brief.
  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput input) const override {
    seen = input;
    Record(input.Evidence, {.Source = "scripted", .State = fail ? "unavailable" : "ok"});
    if (fail) return Fail("index unreachable");
    return snippets;
  }
  std::vector<ContextSnippet> snippets;
  bool fail = false;
  // Mutable because Retrieve is const but has to keep its input for the tests.
  mutable RetrieveInput seen;
};

// The numbers are the Go files and the test files of the package; without the second, the package
// has no tests.
PackageFact pkg(std::string path, int go, int tests = 0) { return {std::move(path), go, tests, true}; }

class BriefTest : public ::testing::Test {
 protected:
  // Lays out a small Rust checkout, so that the cargo analyser has something to run on, plus one
  // Go line that the code-quality scan reports.
  void SetUp() override {
    root = home.Root() + "/repo";
    fs::create_directories(root);
    test::WriteFile(root + "/Cargo.toml", "[package]\n");
    test::WriteFile(root + "/Cargo.lock", "");
    test::WriteFile(root + "/src/a.go", "panic(1)\n");
    // Its output must turn up in the tool results, and its recorded calls let a test prove that no
    // analyser ran.
    bin.Add("cargo", "echo checked");
  }

  // Blanks, a repeat and an empty entry are put in on purpose: the brief has to clean them. The
  // facts are set by hand and need not agree with the files on disk.
  RetrieveInput Input() {
    RetrieveInput in;
    in.RepoRoot = root;
    in.Options.Scope = "security";
    in.Options.Focus = " src ";
    in.Options.Prompt = "  look here ";
    in.Facts.TrackedFileCount = 7;
    in.Facts.TestFileCount = 2;
    in.Facts.GoPackages = {pkg("big", 8)};
    in.Facts.Files = {"src/a.go"};
    in.ChangedFiles = {" src/lib.rs", "src/lib.rs", ""};
    in.DiffRange = " main...HEAD ";
    return in;
  }

  test::TempHome home;
  test::FakeBin bin;
  std::string root;
};

TEST_F(BriefTest, TheRetrieverSeesACompletedInputAndItsContextIsLabelled) {
  ScriptedRetriever retriever;
  retriever.snippets = {{.Kind = "repo_doc", .Ref = "README.md", .Text = "readme", .Source = "local"},
                        {.Kind = "indexed_code", .Ref = "a.go", .Text = "code", .Source = "turbopuffer:ns"}};
  std::vector<Source> sources = {
      {.ID = "owasp-secure-coding", .Title = "t", .URL = "https://x", .Publisher = "OWASP"}};
  auto b = BuildReviewBrief({}, Input(), sources, retriever);
  ASSERT_TRUE(b) << b.error().message;

  ASSERT_TRUE(retriever.seen.Evidence) << "an evidence log is always there";
  // The package "big" has 8 Go files and no tests, which gives two hints: one for its size and one
  // for the missing tests. They are worked out before retrieval, so the retriever can use them.
  ASSERT_EQ(retriever.seen.Hints.size(), 2u);
  EXPECT_EQ(retriever.seen.Hints[0].Kind, "deepening_candidate");
  EXPECT_EQ(b->Hints.size(), 2u);

  ASSERT_EQ(b->Context.size(), 2u);
  // A snippet whose source is "local" gets an L label and one from an index gets an R label.
  EXPECT_EQ(b->Context[0].SourceLabel, "L1");
  EXPECT_EQ(b->Context[1].SourceLabel, "R1");
  EXPECT_EQ(b->SourceRefs.size(), 2u);
  ASSERT_EQ(b->SourceCatalog.size(), 1u);
  EXPECT_EQ(b->SourceCatalog[0].ID, "owasp-secure-coding");
  ASSERT_EQ(b->Evidence.size(), 1u);
  EXPECT_EQ(b->Evidence[0].Source, "scripted");

  EXPECT_EQ(b->RepoRoot, root);
  EXPECT_EQ(b->Scope, "security");
  EXPECT_EQ(b->Depth, "shallow");
  EXPECT_EQ(b->Focus, "src");
  EXPECT_EQ(b->ReviewPrompt, "look here");
  // Taken from the facts as given; the checkout holds fewer files, so the brief does not count
  // again.
  EXPECT_EQ(b->Static.FileCount, 7);
  EXPECT_EQ(b->Static.TestFileCount, 2);
  // The padded name and its repeat become one entry and the empty one is dropped.
  EXPECT_EQ(b->Static.ChangedFiles, Strings{"src/lib.rs"});
  EXPECT_EQ(b->Static.ReviewRange, "main...HEAD");
  ASSERT_EQ(b->Static.Modules.size(), 1u);
  EXPECT_EQ(b->Static.Modules[0].Reason, "implementation-heavy");
  ASSERT_EQ(b->Static.ToolResults.size(), 1u) << "an empty plan runs the analysers";
  EXPECT_EQ(b->Static.ToolResults[0].Output, "checked");
  // The checkout is read once for the code-quality hints: the retriever gets the brief's.
  ASSERT_EQ(b->Static.CodeQuality.size(), 1u);
  EXPECT_EQ(b->Static.CodeQuality[0].File, "src/a.go");
  ASSERT_TRUE(retriever.seen.CodeQuality);
  ASSERT_EQ(retriever.seen.CodeQuality->size(), 1u);
  EXPECT_EQ((*retriever.seen.CodeQuality)[0].Line, 1);

  // Hints the caller brings stay as they are.
  RetrieveInput own = Input();
  own.Hints = {{.Kind = "custom", .Title = "t", .Why = "w"}};
  // The file b.go does not exist in the checkout, so finding it in the brief proves that the given
  // hints replaced the scan.
  own.CodeQuality = std::vector<CodeQualityHint>{{"panic", "b.go", 3, "panic(x)", "r"}};
  b = BuildReviewBrief({}, own, {}, retriever);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Hints.size(), 1u);
  EXPECT_EQ(b->Hints[0].Kind, "custom");
  ASSERT_EQ(b->Static.CodeQuality.size(), 1u);
  EXPECT_EQ(b->Static.CodeQuality[0].File, "b.go");
}

TEST_F(BriefTest, PolicyFirstThenRetrievedThenTheWholeRepository) {
  test::WriteFile(root + "/REVIEW.md", "Be strict about error handling.\n");
  test::WriteFile(root + "/src/lib.rs", "pub fn f() {}\n");
  ScriptedRetriever retriever;
  retriever.snippets = {{.Kind = "indexed_code", .Ref = "x.go", .Text = "code", .Source = "turbopuffer:ns"}};
  RetrieveInput in = Input();
  in.Options.WholeRepo = true;
  // src/lib.rs is listed in the repository and is also a changed file, which is the overlap this
  // test is about.
  in.Facts.Files = {"Cargo.toml", "src/lib.rs"};
  auto b = BuildReviewBrief({}, in, {}, retriever);
  ASSERT_TRUE(b);
  ASSERT_TRUE(retriever.seen.Options.ReviewPolicy) << "the retriever sees the loaded policy";
  EXPECT_TRUE(retriever.seen.Options.ReviewPolicy->Present);
  Strings kinds, labels;
  for (const auto& c : b->Context) {
    kinds.push_back(c.Kind);
    labels.push_back(c.SourceLabel);
  }
  EXPECT_EQ(kinds, (Strings{"review_policy", "indexed_code", "repo_inventory"}))
      << "the changed src/lib.rs reaches the reviewers as a diff, not again as a source file";
  // L and R are counted separately, in the order of the context, so the inventory becomes L2
  // although it stands third.
  EXPECT_EQ(labels, (Strings{"L1", "R1", "L2"}));

  // A policy the caller already loaded is the one used: REVIEW.md is not read again.
  auto own = std::make_shared<const ReviewPolicy>();
  // This policy is default-made and so not present, while REVIEW.md still lies on disk. The policy
  // snippet is therefore missing from the second brief, which shows that the file was not
  // consulted.
  in.Options.ReviewPolicy = own;
  b = BuildReviewBrief({}, in, {}, retriever);
  ASSERT_TRUE(b);
  // Compares pointers: the retriever gets the very object of the caller, not an equal copy.
  EXPECT_EQ(retriever.seen.Options.ReviewPolicy, own);
  EXPECT_EQ(b->Context.front().Kind, "indexed_code");
}

TEST_F(BriefTest, ARetrieverErrorEndsTheBriefBeforeAnythingRuns) {
  ScriptedRetriever retriever;
  retriever.fail = true;
  auto b = BuildReviewBrief({}, Input(), {}, retriever);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "index unreachable");
  // Analysers run only after retrieval has succeeded, so an error costs no tool run.
  EXPECT_TRUE(bin.Calls("cargo").empty());
}

TEST_F(BriefTest, ThePlanDecidesWhetherTheAnalysersRun) {
  ScriptedRetriever retriever;
  // A wholly empty plan means that no one planned, and the analysers run. Once a class or scopes
  // are set the plan counts as made, and RunStaticTools alone decides.
  struct Case {
    std::string name;
    ReviewExecutionPlan plan;
    bool runs;
  } cases[] = {
      {"empty plan", {}, true},
      {"triaged, analysers off", {.Triage = {.Class = "code"}}, false},
      {"scopes only", {.ActiveScopes = {"security"}}, false},
      {"analysers on", {.ActiveScopes = {"security"}, .RunStaticTools = true}, true},
  };
  for (const auto& c : cases) {
    RetrieveInput in = Input();
    in.Plan = c.plan;
    auto b = BuildReviewBrief({}, in, {}, retriever);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Static.ToolResults.empty(), !c.runs) << c.name;
    EXPECT_EQ(b->Triage.Class, c.plan.Triage.Class) << c.name;
  }
}

TEST(ReviewHints, FromTheGoPackagesOfTheScan) {
  RepoFacts facts;
  EXPECT_TRUE(reviewHints(facts).empty());

  // The two largest packages, "." and cmd/vorn, are there to be passed over by the first two
  // hints.
  facts.GoPackages = {pkg(".", 30),        pkg("cmd/vorn", 20),   pkg("a", 6, 1), pkg("b", 9, 1),
                      pkg("c", 7),         pkg("d", 6, 2),        pkg("e", 6),    pkg("f", 8),
                      pkg("x/util", 1, 1), pkg("cmd/helpers", 1), pkg("one", 1),  pkg("two", 2)};
  auto hints = reviewHints(facts);
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].Kind, "deepening_candidate");
  EXPECT_EQ(hints[0].Title, "implementation-heavy Modules");
  // The packages e and a tie at 6 Go files; the one without tests comes first, although a was
  // scanned earlier.
  EXPECT_EQ(hints[0].Modules, (Strings{"b", "f", "c", "e", "a"})) << "most Go files first, five at most";
  EXPECT_EQ(hints[1].Kind, "test_surface_friction");
  // Lists packages without tests that have at least two Go files: "two" is in, "one" is not.
  EXPECT_EQ(hints[1].Modules, (Strings{"f", "c", "e", "two"}));
  EXPECT_EQ(hints[2].Kind, "interface_naming");
  // Judged by the last part of the path, so the generic names util and helpers are picked out
  // whatever the size of the package.
  EXPECT_EQ(hints[2].Modules, (Strings{"x/util", "cmd/helpers"})) << "scan order, ignorable ones too";
  for (const auto& h : hints) EXPECT_FALSE(h.Why.empty());

  // Too small for the first hint and tested, so it escapes the second; only its name is left to
  // report, and that hint moves to the front.
  facts.GoPackages = {pkg("lib", 3, 1)};
  hints = reviewHints(facts);
  ASSERT_EQ(hints.size(), 1u) << "hints without modules are left out";
  EXPECT_EQ(hints[0].Kind, "interface_naming");
}

}  // namespace
}  // namespace vorn::codereview
