// The single review call (compaction, prompt, answer parsing) and the two-leg reviewer (legs in
// parallel, order, failures, models and labels), against stub legs and the fake model service.
#include "codereview/models/ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "codereview/finding_ids.h"
#include "support/fake_model_service.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using test::ModelAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Follows an AI review from the brief to labelled findings. compactReviewBriefForAI orders and
// cuts the brief, the Bedrock client sends it with the developer prompt, and parseAIReviewOutput
// turns the reply into findings. multiAIReviewer runs two such legs, joins their findings and
// keeps leg failures for PartialReviewerFailures to read afterwards. The last tests build that
// reviewer from environment settings. Stub legs and a fake model service stand in for real models,
// and rec writes a recommendation with the text fields the parser needs, plus any extra JSON.
std::string rec(const std::string& title, const std::string& extra = "") {
  return R"({"title":")" + title + R"(","summary":"s","benefit":"b","recommendation":"r")" + extra + "}";
}

TEST(ParseAIReviewOutput, ChattyRepliesAndTheAnsweringObject) {
  ReviewBrief brief;
  // The answer sits in a code fence between chatter, and the lone brace after it must not spoil
  // the parse.
  auto fenced =
      parseAIReviewOutput("Sure!\n```json\n{\"recommendations\":[" + rec("t") + "]}\n```\nDone {", brief);
  ASSERT_TRUE(fenced) << fenced.error().text();
  EXPECT_EQ(findingIDs(fenced->Findings), Strings{"ai.review.1"});

  // The first object with a recommendations list is the answer, even when that list is empty; the
  // finding in the later object is ignored.
  auto two = parseAIReviewOutput(
      R"(a {"overview":" o ","recommendations":[]} b {"recommendations":[)" + rec("later") + "]}", brief);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->Overview, "o");
  EXPECT_TRUE(two->Findings.empty());

  auto bad = parseAIReviewOutput("no json here", brief);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "decode AI review JSON: the model answered prose, not JSON");
  // This reply starts its JSON but never closes it, so it must get a decode error other than the
  // one for prose.
  auto cut = parseAIReviewOutput("```json\n{\"recommendations\":[{\"title\":\"half", brief);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text(), StartsWith("decode AI review JSON: "));
  EXPECT_THAT(cut.error().text(), ::testing::Not(::testing::HasSubstr("prose")))
      << "a cut answer is no prose";

  // Stopped while a chatty reply is searched: cancelled, not a reply without an answer.
  std::stop_source stop;
  stop.request_stop();
  // About a million opening braces (1 << 20) make a long search with a valid answer at its very
  // end. As the stop was requested beforehand, the result must be the cancellation and not that
  // answer.
  auto stopped =
      parseAIReviewOutput(std::string(1 << 20, '{') + "{\"recommendations\":[]}", brief, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled()) << stopped.error().text();
}

TEST(ParseAIReviewOutput, RecommendationsBecomeFindings) {
  ReviewBrief brief;
  // Gives the label L1 something to resolve to. The answer also cites zz, which matches no source
  // and is dropped.
  brief.SourceRefs = {SourceRef{.ID = "L1", .Kind = "local", .File = "a.go", .StartLine = 3}};
  const std::string answer =
      R"({"recommendations":[)" +
      rec(" first ",
          R"(,"strength":"","evidence":[" e1 ",""],"file":"a.go","line":"42x","source_labels":["L1","zz"])") +
      R"(,{"title":"no benefit","summary":"s","recommendation":"r"},)" +
      rec("third",
          R"(,"strength":"Blocking","file":"a.go","line":0,"anchors":[{"file":" b.go ","line":7},{"file":"c.go","line":9}],"sources":["L1"])") +
      "," + rec("fourth", R"(,"line":4.5,"anchors":[{"file":"","line":2},{"file":"d.go","line":0}])") +
      R"(],"notable_changes":[{"file":" a.go ","line":"5","note":" n "},{"file":"x","note":" "}]})";
  auto out = parseAIReviewOutput(answer, brief);
  ASSERT_TRUE(out) << out.error().text();
  // The second recommendation has no benefit and is dropped, but numbering follows the position in
  // the model's list, so the IDs go from 1 to 3.
  ASSERT_EQ(findingIDs(out->Findings), (Strings{"ai.review.1", "ai.review.3", "ai.review.4"}));

  const Finding& a = out->Findings[0];
  EXPECT_EQ(a.Title, "first");
  // The model sent an empty strength, so this is the default.
  EXPECT_EQ(a.Strength, "Worth exploring");
  EXPECT_EQ(a.File, "a.go");
  // The line came as the text 42x; its leading digits are used.
  EXPECT_EQ(a.Line, 42);
  // The model sent no anchors here, so one is made from the finding's own file and line.
  ASSERT_EQ(a.Anchors.size(), 1u);
  EXPECT_EQ(a.Anchors[0].Line, 42);
  // Two evidence entries were sent; the empty one is dropped and the other trimmed.
  ASSERT_EQ(a.Evidence.size(), 1u);
  EXPECT_EQ(a.Evidence[0].Label, "Evidence");
  EXPECT_EQ(a.Evidence[0].Value, "e1");
  EXPECT_EQ(a.Scopes, (Strings{"architecture", "dependencies", "testing", "maintainability"}));
  ASSERT_EQ(a.ResolvedSources.size(), 1u);
  EXPECT_EQ(a.ResolvedSources[0].Ref, "a.go:3");

  const Finding& c = out->Findings[1];
  EXPECT_EQ(c.Strength, "Blocking");
  EXPECT_EQ(c.File, "b.go");
  EXPECT_EQ(c.Line, 7);
  ASSERT_EQ(c.Anchors.size(), 1u);
  EXPECT_EQ(c.Anchors[0].File, "b.go");
  ASSERT_EQ(c.ResolvedSources.size(), 1u);  // older "sources" list

  const Finding& d = out->Findings[2];
  EXPECT_EQ(d.File, "");
  EXPECT_EQ(d.Line, 2);
  EXPECT_EQ(d.Anchors.size(), 2u);  // as the model wrote them

  // The second change has a blank note and is dropped; the first one's line arrives as text and is
  // still read as 5.
  ASSERT_EQ(out->NotableChanges.size(), 1u);
  EXPECT_EQ(out->NotableChanges[0].File, "a.go");
  EXPECT_EQ(out->NotableChanges[0].Line, 5);
  EXPECT_EQ(out->NotableChanges[0].Note, "n");
}

// A string gives its leading whole number after trimming, sign included, so trailing words do no
// harm but a leading letter gives 0. A fraction gives 0 rather than being rounded.
TEST(ParseRecommendationLine, RawValues) {
  struct Case {
    const char* raw;
    int want;
  } cases[] = {{"42", 42}, {"\" 42 \"", 42}, {"\"-3 lines\"", -3}, {"\"L42\"", 0},
               {"4.5", 0}, {"true", 0},      {"null", 0},          {"\"\"", 0}};
  for (const auto& c : cases) {
    Json v = Json::parse(c.raw);
    EXPECT_EQ(parseRecommendationLine(&v), c.want) << c.raw;
  }
  // A null pointer gives 0, the same result as a value that can't be read.
  EXPECT_EQ(parseRecommendationLine(nullptr), 0);
}

ContextSnippet snippet(std::string kind, std::string ref, std::string text = "t") {
  ContextSnippet s;
  s.Kind = std::move(kind);
  s.Ref = std::move(ref);
  s.Text = std::move(text);
  return s;
}

std::vector<std::string> refs(const std::vector<ContextSnippet>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Ref);
  return out;
}

// Snippets of the retrieved kinds share out the positions they already hold, one per kind in turn,
// while the repo_doc D keeps index 1. The free positions 0, 2, 3, 4 and 5 get A1, R1, H1, then A2
// and A3 once the other kinds have run out.
TEST(InterleaveRetrievedSnippets, CyclesKindsInTheirPositions) {
  std::vector<ContextSnippet> in = {snippet("indexed_code", "A1"),    snippet("repo_doc", "D"),
                                    snippet("indexed_code", "A2"),    snippet("indexed_code", "A3"),
                                    snippet("review_resource", "R1"), snippet("code_review_history", "H1")};
  EXPECT_EQ(refs(interleaveRetrievedSnippets(in)), (Strings{"A1", "D", "R1", "H1", "A2", "A3"}));
  std::vector<ContextSnippet> one_kind = {snippet("indexed_code", "A1"), snippet("indexed_code", "A2")};
  EXPECT_EQ(refs(interleaveRetrievedSnippets(one_kind)), (Strings{"A1", "A2"}));
}

// A lower number goes earlier in a brief that has to be cut. An unlisted kind gets 10, but a
// source that marks it as indexed or as coming from turbopuffer lifts it to 5.
TEST(ContextSnippetPriority, KindsAndSources) {
  EXPECT_EQ(contextSnippetPriority(snippet("domain_doc", "")), 0);
  EXPECT_EQ(contextSnippetPriority(snippet("dependency_lockfile", "")), 11);
  ContextSnippet other = snippet("other", "");
  EXPECT_EQ(contextSnippetPriority(other), 10);
  other.Source = "turbopuffer:ns";
  EXPECT_EQ(contextSnippetPriority(other), 5);
  other.Source = "indexed";
  EXPECT_EQ(contextSnippetPriority(other), 5);
}

TEST(CompactReviewBriefForAI, ContextLimitsByDepthAndProfile) {
  ReviewBrief brief;
  brief.Depth = "DEEP";
  // Even numbers are domain docs and odd ones manifests, 50 of each, so a sort by priority shows
  // in the refs.
  for (int i = 0; i < 100; i++)
    brief.Context.push_back(snippet(i % 2 ? "dependency_manifest" : "domain_doc", std::to_string(i)));
  auto deep = compactReviewBriefForAI(brief);
  // The deep limit is 96, and the depth is matched whatever its case. After the 50 domain docs
  // there is room for 46 manifests, and each kind keeps its own order.
  ASSERT_EQ(deep.Context.size(), 96u);
  EXPECT_EQ(deep.Context[0].Ref, "0");
  EXPECT_EQ(deep.Context[49].Ref, "98");  // all 50 domain docs first
  EXPECT_EQ(deep.Context[50].Ref, "1");
  EXPECT_EQ(brief.Context.size(), 100u) << "the caller's brief is left alone";

  ReviewBrief small;
  for (int i = 0; i < 30; i++)
    small.Context.push_back(
        snippet(i % 2 ? "dependency_manifest" : "domain_doc", std::to_string(i), "  x  "));
  auto kept = compactReviewBriefForAI(small);
  EXPECT_EQ(kept.Context.size(), 30u);
  // Thirty snippets fit the limit, so nothing is reordered: the manifest at index 1 stays between
  // two domain docs. The texts are trimmed all the same.
  EXPECT_EQ(kept.Context[1].Ref, "1");
  EXPECT_EQ(kept.Context[1].Text, "x");

  ReviewBrief repo;
  repo.ReviewProfile = " whole_repo ";
  for (int i = 0; i < 200; i++) repo.Context.push_back(snippet("repo_source_file", std::to_string(i)));
  // No depth is set here; the whole_repo profile, matched after trimming, raises the limit to 128.
  EXPECT_EQ(compactReviewBriefForAI(repo).Context.size(), 128u);
  EXPECT_THAT(reviewDeveloperPrompt(repo), HasSubstr("whole-repository review"));
  const std::string whole = reviewDeveloperPrompt(repo), patch = reviewDeveloperPrompt(ReviewBrief{});
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 39);  // 40 lines
  EXPECT_EQ(std::count(patch.begin(), patch.end(), '\n'), 34);  // 35 lines
  // The whole-repository prompt is the patch prompt with five lines added at the end, so a change
  // to the shared part alters both. The last line has no newline, hence counts one below the
  // number of lines.
  EXPECT_TRUE(whole.starts_with(patch));
}

TEST(CompactReviewBriefForAI, TextAndListCuts) {
  ReviewBrief b;
  // The text limit depends on the kind: the inventory passes whole at 170000 characters, while a
  // repo_doc is cut to 16000 and gets the marker. The marker comes on top of the limit.
  b.Context = {snippet("repo_inventory", "inv", std::string(170000, 'i')),
               snippet("repo_doc", "doc", std::string(17000, 'd'))};
  for (int i = 0; i < 245; i++)
    b.Static.DiffSnippets.push_back({"f" + std::to_string(i), i < 3 ? " " : "+x"});
  // This list and the two below run just past their caps: 410 files for 400, 13 modules for 12 and
  // 21 quality entries for 20.
  for (int i = 0; i < 410; i++) b.Static.ChangedFiles.push_back("c" + std::to_string(i));
  for (int i = 0; i < 13; i++) b.Static.Modules.push_back({std::to_string(i), 1, 0, ""});
  for (int i = 0; i < 21; i++) b.Static.CodeQuality.push_back({"k", "f", i, "t", "r"});
  b.Static.ToolResults = {{"go vet", "go vet", 1, "  " + std::string(5000, 'o') + "  ", false, ""}};
  auto c = compactReviewBriefForAI(b);
  EXPECT_EQ(c.Context[0].Text.size(), 170000u);
  EXPECT_EQ(c.Context[1].Text, std::string(16000, 'd') + "\n[truncated]\n");
  ASSERT_EQ(c.Static.DiffSnippets.size(), 237u);  // 240 considered, 3 blank dropped, none replaced
  EXPECT_EQ(c.Static.DiffSnippets.back().File, "f239");
  EXPECT_EQ(c.Static.ChangedFiles.size(), 400u);
  EXPECT_EQ(c.Static.Modules.size(), 12u);
  EXPECT_EQ(c.Static.CodeQuality.size(), 20u);
  // Trimming comes before the cut. The other way round, the two leading spaces would use up part
  // of the 4000 characters.
  EXPECT_EQ(c.Static.ToolResults[0].Output, std::string(4000, 'o') + "\n[truncated]\n");
}

// ---- the model client against the fake service ----

class ModelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL());
    // The key and region must match those that client() passes to the transport, as the fake
    // service checks request signatures against them.
    fake.RequireSigV4("secret", "us-west-2");
  }
  std::shared_ptr<bedrockAnthropicReviewer> client(std::string model) {
    return newBedrockReviewer(std::move(model), newDirectBedrockTransport("AK", "secret", "", "us-west-2"));
  }
  test::TempHome home;
  test::FakeModelService fake;
};

TEST_F(ModelClientTest, SendsTheCompactedBriefAndReadsTheAnswer) {
  fake.On("m", "static", ModelAnswer::Canned(R"({"recommendations":[)" + rec("found") + "]}"));
  ReviewBrief b;
  b.ReviewProfile = "patch_focused";
  b.Static.ChangedFiles = {"a.go"};
  auto r = client("m")->ReviewForSummary(Context{}, b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(findingIDs(r->Findings), Strings{"ai.review.1"});
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_tokens, 6000);
  // The prompt travels as the system text and the brief as JSON input, so the two are checked
  // apart.
  EXPECT_EQ(calls[0].system, reviewDeveloperPrompt(b));
  auto input = base::json::Parse(calls[0].input).value();
  EXPECT_EQ(input["static"]["changed_files"], Json::array({"a.go"}));
  EXPECT_EQ(input["review_profile"], "patch_focused");
}

// Both models return the same broken JSON and differ only in the stop reason. That reason, not the
// text, decides whether the error names the output cap or a plain decode failure.
TEST_F(ModelClientTest, AnAnswerCutAtTheCapSaysSo) {
  fake.On("m", "", ModelAnswer::Canned(R"({"recommendations":[{"title":"half)", "max_tokens"));
  fake.On("n", "", ModelAnswer::Canned(R"({"recommendations":[{"title":"half)", "end_turn"));
  auto cut = client("m")->Review(Context{}, ReviewBrief{});
  ASSERT_FALSE(cut);
  EXPECT_THAT(
      cut.error().text(),
      StartsWith("AI review response stopped at the 6000-token output cap before its JSON was complete"));
  auto plain = client("n")->Review(Context{}, ReviewBrief{});
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().text(), StartsWith("decode AI review JSON: "));
}

TEST(BedrockAnthropicReviewer, WithoutTransport) {
  bedrockAnthropicReviewer r("m", nullptr);
  EXPECT_FALSE(r.Available());
  // completeJSON is called although Available() is false: it must return an error instead of using
  // the null transport.
  EXPECT_EQ(r.completeJSON(Context{}, "", "", 0).error().text(), "Bedrock reviewer has no transport");
}

// ---- the two-leg reviewer ----

class StubLeg final : public AIReviewerWithSummary {
 public:
  StubLeg(std::vector<std::string> finding_ids, int delay_ms = 0, std::string error = "")
      : ids_(std::move(finding_ids)), delay_ms_(delay_ms), error_(std::move(error)) {}
  Result<std::vector<Finding>> Review(const Context& ctx, const ReviewBrief& b) const override {
    auto r = ReviewForSummary(ctx, b);
    if (!r) return Fail(r.error());
    return r->Findings;
  }
  Result<PRSummaryReview> ReviewForSummary(const Context&, const ReviewBrief&) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    if (!error_.empty()) return Fail(error_);
    PRSummaryReview out;
    // The outer spaces are there so that the tests can see the overview being trimmed.
    out.Overview = " overview of " + (ids_.empty() ? std::string("none") : ids_[0]) + " ";
    for (const auto& id : ids_) {
      Finding f;
      f.ID = id;
      // Gives each finding evidence of its own, which shows where the joined review puts the
      // reviewer entry.
      f.Evidence = {{"Evidence", "own"}};
      out.Findings.push_back(f);
    }
    return out;
  }

 private:
  std::vector<std::string> ids_;
  int delay_ms_;
  std::string error_;
};

multiAIReviewer twoLegs(std::shared_ptr<const AIReviewer> a, std::shared_ptr<const AIReviewer> b) {
  multiAIReviewer m;
  // The short name becomes the prefix of the leg's finding IDs; the label appears in evidence,
  // corroboration and failure texts.
  m.reviewers = {{"bedrock-a", "Bedrock A (x via AWS)", std::move(a)},
                 {"bedrock-b", "Bedrock B (y via AWS)", std::move(b)}};
  return m;
}

TEST(MultiAIReviewer, LegsRunTogetherAndJoinInLegOrder) {
  auto m = twoLegs(std::make_shared<StubLeg>(Strings{"ai.review.1"}, 200),
                   std::make_shared<StubLeg>(Strings{"ai.review.2"}, 150));
  const auto start = std::chrono::steady_clock::now();
  auto r = m.ReviewForSummary(Context{}, ReviewBrief{});
  // One after the other, the legs would need at least 200 + 150 = 350 ms; together they need about
  // 200. The limit of 330 lies between, so changing a delay means checking it again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(330))
      << "legs ran one after the other";
  ASSERT_TRUE(r) << r.error().text();
  // The second leg finishes first, yet its finding comes second: the order is that of the legs.
  // The prefix keeps IDs apart when both legs number from 1.
  EXPECT_EQ(findingIDs(r->Findings), (Strings{"bedrock-a.ai.review.1", "bedrock-b.ai.review.2"}));
  // Only one overview is kept, that of the first leg that succeeded.
  EXPECT_EQ(r->Overview, "overview of ai.review.1");
  const Finding& f = r->Findings[0];
  ASSERT_EQ(f.Evidence.size(), 2u);
  // The reviewer entry goes in front of the leg's own evidence.
  EXPECT_EQ(f.Evidence[0].Label, "Reviewer");
  EXPECT_EQ(f.Evidence[0].Value, "Bedrock A (x via AWS)");
  EXPECT_EQ(f.Corroboration, Strings{"Bedrock A (x via AWS)"});
  EXPECT_TRUE(PartialReviewerFailures(&m).empty());
}

TEST(MultiAIReviewer, OneLegFailingLeavesTheOther) {
  auto m = twoLegs(std::make_shared<StubLeg>(Strings{}, 0, "boom"),
                   std::make_shared<StubLeg>(Strings{"ai.review.1"}));
  for (int i = 0; i < 2; i++) {  // two shards failing the same way leave one line
    auto r = m.ReviewForSummary(Context{}, ReviewBrief{});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(findingIDs(r->Findings), Strings{"bedrock-b.ai.review.1"});
    EXPECT_EQ(r->Overview, "overview of ai.review.1");
  }
  // The failures stay with the reviewer object across calls, and the repeated one is listed once.
  // The review itself succeeded both times, so this is the only sign that a leg was lost.
  EXPECT_EQ(PartialReviewerFailures(&m), Strings{"Bedrock A (x via AWS): boom"});
}

TEST(LegFailureLog, NamesTheShardsOfSeveralUnlessEveryOne) {
  // Indexes count from zero and labels from one: shard(0, 6) reads change 1/6.
  auto shard = [](int index, int count) {
    Context ctx;
    ctx.shard_index = index;
    ctx.shard_count = count;
    ctx.shard_label = "change " + std::to_string(index + 1) + "/" + std::to_string(count);
    return ctx;
  };
  // The cases hold pointers to these errors, so they must outlive the loop below.
  const Error boom = Err("boom"), other = Err("other");
  // A failure in every shard drops the shard list, while a partial one names shards in index
  // order, whatever order they were recorded in. Beyond three, the rest are counted: five failures
  // of six give three labels and 2 more.
  struct Case {
    std::string name;
    std::vector<std::pair<const Error*, Context>> failures;
    Strings want;
  } cases[] = {
      {"one shard of six", {{&boom, shard(0, 6)}}, {"A in change 1/6: boom"}},
      {"every shard of two", {{&boom, shard(1, 2)}, {&boom, shard(0, 2)}}, {"A: boom"}},
      {"five of six",
       {{&boom, shard(5, 6)},
        {&boom, shard(1, 6)},
        {&boom, shard(0, 6)},
        {&boom, shard(3, 6)},
        {&boom, shard(2, 6)}},
       {"A in change 1/6, change 2/6, change 3/6 and 2 more: boom"}},
      {"two errors, in shard order",
       {{&other, shard(3, 4)}, {&boom, shard(1, 4)}},
       {"A in change 2/4: boom", "A in change 4/4: other"}},
      {"a single shard", {{&boom, Context{}}, {&boom, Context{}}}, {"A: boom"}},
  };
  for (const auto& c : cases) {
    // A new log for each case, since records add up.
    legFailureLog log;
    for (const auto& [err, ctx] : c.failures) log.record("A", err, ctx);
    EXPECT_EQ(log.reasons(), c.want) << c.name;
  }
  // Legs that failed everywhere with one error share its line; a leg that failed in some shards
  // keeps its own.
  legFailureLog both;
  both.record("A", &boom);
  both.record("B", &other);
  both.record("C", &boom);
  EXPECT_EQ(both.reasons(), (Strings{"A and C: boom", "B: other"}));
  legFailureLog sharded;
  sharded.record("A", &boom, shard(0, 2));
  sharded.record("A", &boom, shard(1, 2));
  sharded.record("B", &boom, shard(1, 2));
  // The error is the same, but A failed in both shards and B in one, so they are not joined: a
  // shared line would lose which shard B missed.
  EXPECT_EQ(sharded.reasons(), (Strings{"A: boom", "B in change 2/2: boom"}));
}

TEST(MultiAIReviewer, NoLegAvailable) {
  const std::string why = "no keys";
  auto m =
      twoLegs(std::make_shared<unavailableAIReviewer>(why), std::make_shared<unavailableAIReviewer>(why));
  EXPECT_FALSE(m.Available());
  EXPECT_FALSE(reviewerAvailable(&m));
  // Both legs give the same reason, so it is shown once here. The error from Review repeats it for
  // each leg, and PartialReviewerFailures groups the two labels before it.
  EXPECT_EQ(ReviewerUnavailableReason(&m), "no keys");
  auto r = m.Review(Context{}, ReviewBrief{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "AI reviewers failed: Bedrock A (x via AWS): no keys; Bedrock B (y via AWS): no keys");
  EXPECT_EQ(PartialReviewerFailures(&m), Strings{"Bedrock A (x via AWS) and Bedrock B (y via AWS): no keys"});
  // With no legs at all the error is the bare heading, without a colon or list.
  EXPECT_EQ(multiAIReviewer{}.Review(Context{}, ReviewBrief{}).error().text(), "AI reviewers failed");
}

// A null reviewer and one without a transport get slightly different texts, and an available
// reviewer gives an empty reason.
TEST(ReviewerUnavailableReason, OtherReviewers) {
  EXPECT_EQ(ReviewerUnavailableReason(nullptr), "AI reviewer not configured");
  bedrockAnthropicReviewer bare("m", nullptr);
  EXPECT_EQ(ReviewerUnavailableReason(&bare), "AI reviewer is not configured");
  StubLeg ok({});
  EXPECT_EQ(ReviewerUnavailableReason(&ok), "");
}

TEST(FormatReviewerDegradation, Cuts) {
  Error long_error = Err(std::string(200, 'e'));
  // The cut text is 160 characters long in all: 157 kept and three dots.
  EXPECT_EQ(formatReviewerDegradation(&long_error), std::string(157, 'e') + "...");
  Error empty = Err("  ");
  EXPECT_EQ(formatReviewerDegradation(&empty), "unknown error");
  EXPECT_EQ(formatReviewerDegradation(nullptr), "unknown error");
}

TEST(LegLabels, ShortNamesAndRoutes) {
  // The region and provider prefix and the version suffix go, with or without a trailing :0, but
  // the date stays as part of the name. An ARN has no such shape and is returned whole.
  EXPECT_EQ(shortBedrockModelName("us.anthropic.claude-opus-4-5-20251101-v1:0"), "claude-opus-4-5-20251101");
  EXPECT_EQ(shortBedrockModelName("us.anthropic.claude-opus-4-6-v1"), "claude-opus-4-6");
  EXPECT_EQ(shortBedrockModelName("arn:aws:x"), "arn:aws:x");
  EXPECT_EQ(bedrockLegLabel("Bedrock A", "us.anthropic.claude-opus-4-6-v1", "direct"),
            "Bedrock A (claude-opus-4-6 via AWS)");
  EXPECT_EQ(bedrockLegLabel("Bedrock B", "m", "cloud"), "Bedrock B (m via VORN Cloud)");
  // An unknown route is left out, as is an empty model name; with neither, the brackets go too.
  EXPECT_EQ(bedrockLegLabel("Bedrock B", "m", ""), "Bedrock B (m)");
  EXPECT_EQ(bedrockLegLabel("Bedrock B", "", "cloud"), "Bedrock B (via VORN Cloud)");
  EXPECT_EQ(bedrockLegLabel("Bedrock B", "", ""), "Bedrock B");
}

class ReviewerFromEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_CREDENTIAL_STORE", "file");
    // Switches the cloud route off, so that a test has one only if it sets one itself.
    home.Set("VORN_CLOUD_URL", "off");
  }
  test::TempHome home;
};

TEST_F(ReviewerFromEnvTest, SwitchAndModelChoice) {
  home.Set("VORN_REVIEW_AI", " 0 ");
  // Zero, after trimming, switches AI review off and gives a null reviewer; the word false does
  // not.
  EXPECT_EQ(reviewerFromEnvWithPolicy({}), nullptr);
  home.Set("VORN_REVIEW_AI", "false");
  EXPECT_NE(reviewerFromEnvWithPolicy({}), nullptr);
  home.Unset("VORN_REVIEW_AI");

  EXPECT_EQ(resolveBedrockReviewModels({}),
            (std::pair<std::string, std::string>{"us.anthropic.claude-opus-4-6-v1",
                                                 "us.anthropic.claude-opus-4-5-20251101-v1:0"}));
  home.Set("VORN_REVIEW_ANTHROPIC_MODEL", "claude-x");
  home.Set("VORN_REVIEW_BEDROCK_MODEL_B", "anthropic.y");
  // A bare model name gets the full us.anthropic. prefix, and one that already has its provider
  // gets only the region.
  EXPECT_EQ(resolveBedrockReviewModels({}),
            (std::pair<std::string, std::string>{"us.anthropic.claude-x", "us.anthropic.y"}));
  home.Set("VORN_REVIEW_BEDROCK_MODEL_A", "eu.anthropic.z");
  // The setting for model A wins over VORN_REVIEW_ANTHROPIC_MODEL, and a name with its own region
  // is kept as it is.
  EXPECT_EQ(resolveBedrockReviewModels({}).first, "eu.anthropic.z");
  // Models passed by the caller win over the environment, slot by slot: one entry sets only the
  // first model, and the second still comes from its setting.
  EXPECT_EQ(resolveBedrockReviewModels({"arn:aws:p/1"}),
            (std::pair<std::string, std::string>{"arn:aws:p/1", "us.anthropic.y"}));
  EXPECT_EQ(resolveBedrockReviewModels({"a1", "b1"}).second, "b1");
}

TEST_F(ReviewerFromEnvTest, WithoutARouteBothLegsCarryThePlanError) {
  auto r = reviewerFromEnvWithPolicy({});
  ASSERT_NE(r, nullptr);
  // Without a route the factory still returns a reviewer, not null, so callers must ask whether it
  // is available and can show why it isn't.
  EXPECT_FALSE(reviewerAvailable(r.get()));
  EXPECT_THAT(ReviewerUnavailableReason(r.get()), StartsWith("Bedrock reviewer has no AWS credentials"));
  EXPECT_EQ(ReviewerUnavailableReason(r.get()).find(';'), std::string::npos) << "the text once";
  EXPECT_TRUE(reviewerInfoFromReviewer(r.get()).Models.empty());
}

TEST_F(ReviewerFromEnvTest, InfoOverTheCloudProxy) {
  home.Set("VORN_CLOUD_URL", "http://127.0.0.1:9");
  home.Set("GH_TOKEN", "gho_x");
  auto r = reviewerFromEnvWithPolicy({});
  // No review is requested here; the test reads only how the legs were set up.
  ASSERT_TRUE(reviewerAvailable(r.get()));
  auto info = reviewerInfoFromReviewer(r.get());
  EXPECT_EQ(info.Models,
            (Strings{"us.anthropic.claude-opus-4-6-v1", "us.anthropic.claude-opus-4-5-20251101-v1:0"}));
  EXPECT_THAT(info.Transport, StartsWith("VORN Cloud"));
  // The factory returns the base type, so the cast is needed to reach the legs. Their labels use
  // the short model name, while info.Models keeps the full IDs.
  auto* multi = dynamic_cast<const multiAIReviewer*>(r.get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->reviewers[0].label, "Bedrock A (claude-opus-4-6 via VORN Cloud)");
  EXPECT_EQ(multi->reviewers[1].name, "bedrock-b");
}

}  // namespace
}  // namespace vorn::codereview
