// The driver's retrieval stage: what the retriever is given, the labelled snippets, citation
// records and evidence that reach the report, and a retriever error ending the review.
#include <gtest/gtest.h>

#include "codereview/engine.h"
#include "codereview/report/evidence.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

// Retrieve is const, so the fields it writes are mutable. The input is kept by value and can be
// checked after the review has ended.
class Recording final : public ContextRetriever {
 public:
  mutable RetrieveInput seen;
  mutable int calls = 0;
  bool fail = false;

  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput input) const override {
    calls++;
    seen = input;
    if (fail) return Fail("retrieval broke");
    // Evidence does not travel in the return value. It is written to the log inside the input,
    // from which the engine fills the report.
    Record(input.Evidence, {.Source = "code index", .Namespace = "ns", .State = "ok", .Snippets = 1});
    ContextSnippet s;
    s.Kind = "indexed_code";
    s.Ref = "b.c:1";
    s.Source = "turbopuffer:ns";
    s.File = "b.c";
    s.Text = "int b;";
    return std::vector<ContextSnippet>{s};
  }
};

class EngineRetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns the model reviewer off, so the result rests on the repository and the fake retriever
    // alone.
    home.Set("VORN_REVIEW_AI", "0");
    repo.Write("a.txt", "a\n");
    repo.Commit("first");
  }
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::shared_ptr<Recording> retriever = std::make_shared<Recording>();
};

TEST_F(EngineRetrievalTest, SnippetsAndEvidenceReachTheReport) {
  // Written after the commit and left untracked, this file is the whole change, so it must be the
  // one changed file the retriever sees.
  repo.Write("b.c", "int b;\n");
  std::vector<std::string> progress;
  Engine engine = NewEngine();
  engine.retriever = retriever;
  auto r = engine.Review({}, repo.Dir(),
                         {.ProgressWriter = [&](std::string_view s) { progress.emplace_back(s); }});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(retriever->calls, 1);
  EXPECT_EQ(retriever->seen.RepoRoot, repo.Dir());
  EXPECT_EQ(retriever->seen.ChangedFiles, std::vector<std::string>{"b.c"});
  EXPECT_EQ(retriever->seen.Options.Scope, "architecture");  // the normalised request
  EXPECT_NE(retriever->seen.Options.ReviewPolicy, nullptr);
  EXPECT_EQ(r->ContextSnippets, 1);
  ASSERT_EQ(r->SourceRefs.size(), 1u);
  // The engine gives out the label, not the retriever. The snippet's kind "indexed_code" also
  // becomes "code" in the citation record.
  EXPECT_EQ(r->SourceRefs[0].ID, "R1");
  EXPECT_EQ(r->SourceRefs[0].Kind, "code");
  ASSERT_EQ(r->Evidence.size(), 1u);
  EXPECT_EQ(r->Evidence[0].Source, "code index");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Building review context\n"), progress.end());
}

TEST_F(EngineRetrievalTest, ARetrieverErrorEndsTheReviewAndNothingIsRetrievedWithoutChanges) {
  Engine engine = NewEngine();
  engine.retriever = retriever;
  // One commit and a clean tree leave no change to look at, so the review succeeds before
  // retrieval is reached.
  ASSERT_TRUE(engine.Review({}, repo.Dir(), {}));
  EXPECT_EQ(retriever->calls, 0);  // nothing to review: no brief

  repo.Write("b.c", "int b;\n");
  retriever->fail = true;
  auto r = engine.Review({}, repo.Dir(), {});
  ASSERT_FALSE(r);
  // The message is passed on without added text, and no partial report comes with it.
  EXPECT_EQ(r.error().message, "retrieval broke");
}

}  // namespace
}  // namespace vorn::codereview
