// Duplicate-pair adjudication: the view of a finding the model reads, batches of 25 in flight
// together, reading chatty or cut answers, and which verdicts count.
#include "codereview/verify/dedupe_ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "codereview/models/ai.h"
#include "support/fake_model_service.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using test::ModelAnswer;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// IDs run from ai.review.0 to ai.review.(n-1), so a finding's ID tells its index. That lets the
// batching test below name a pair by ID and know which indices it came from.
std::vector<Finding> findings(size_t n) {
  std::vector<Finding> out;
  for (size_t i = 0; i < n; i++) {
    Finding f;
    f.ID = "ai.review." + std::to_string(i);
    f.Title = "t";
    out.push_back(f);
  }
  return out;
}

// n pairs (0,1), (0,2), ... over enough findings.
std::vector<pairCandidate> pairs(size_t n) {
  std::vector<pairCandidate> out;
  // Index 0 is on the left of each pair and the right index climbs to n, so the findings passed
  // along must number at least n + 1: 60 pairs go with findings(61).
  for (size_t i = 0; i < n; i++) out.push_back({0, i + 1, 0.5});
  return out;
}

TEST(DuplicateAdjudicatorFinding, WhatTheModelReads) {
  Finding f;
  f.Title = "  Leak  ";
  f.Summary = std::string(1000, 's');
  f.Recommendation = " fix it ";
  f.File = "main.go";
  f.Anchors = {{"a/x.go", 2}};
  auto view = duplicateAdjudicatorFinding(f);
  EXPECT_EQ(view.Title, "Leak");
  // The cut keeps 900 characters and puts the ellipsis after them, so the mark is not counted in
  // the 900.
  EXPECT_EQ(view.Summary, std::string(900, 's') + "…");
  EXPECT_EQ(view.Recommendation, "fix it");
  // The finding's own file gets no special place: main.go comes after a/x.go, which is only an
  // anchor, because the list is in alphabetical order.
  EXPECT_EQ(view.Files, (Strings{"a/x.go", "main.go"}));
  auto wire = base::json::Encode(
      ToJSON(duplicatePairInput{"p0-3", view, duplicateAdjudicatorFinding(Finding{.Title = "t"})}));
  // These 30 characters pin the key order as well as the names: pair_id is written first, then
  // finding_a.
  EXPECT_EQ(wire.value().substr(0, 30), R"({"pair_id":"p0-3","finding_a":)");
  EXPECT_THAT(wire.value(), ::testing::EndsWith(R"("finding_b":{"title":"t"}})"))
      << "empty parts are left out";
}

// Answers every pair as the same defect, fails batches whose first pair id it is told, and
// waits until the expected number of batches is in flight.
class ConcurrentAdjudicator final : public duplicateAdjudicator {
 public:
  // Runs on several threads at once, one call per batch. The counters are updated under the lock,
  // and the answer is built after it is released.
  Result<std::vector<duplicateVerdict>> AdjudicateDuplicates(
      const Context&, const std::vector<duplicatePairInput>& batch) const override {
    {
      std::unique_lock lock(mu_);
      sizes.push_back(batch.size());
      in_flight++;
      max_in_flight = std::max(max_in_flight, in_flight);
      // Batches already waiting recheck their condition only when woken, so each arrival has to
      // notify before it starts its own wait.
      cv_.notify_all();
      // Waiting releases the lock, which lets the other batches in. The condition looks at sizes,
      // which only grows, and not at in_flight, which drops again as soon as the first batch
      // leaves. The two-second limit makes a caller that sends batches one after another fail on
      // max_in_flight instead of hanging.
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return static_cast<int>(sizes.size()) >= expect; });
      in_flight--;
    }
    if (batch[0].PairID == fail_at) return Fail("batch " + fail_at + " failed");
    std::vector<duplicateVerdict> out;
    // The ids come back padded with spaces, so these verdicts count only if the caller trims an id
    // before matching it.
    for (const auto& p : batch) out.push_back({" " + p.PairID + " ", true, ""});
    out.push_back({batch[0].PairID, false, "a later no keeps the yes"});
    out.push_back({"p99-100", true, "never asked"});
    return out;
  }
  int expect = 1;
  std::string fail_at;
  // Filled in order of arrival, which varies from run to run, so a test has to sort it before
  // comparing.
  mutable std::vector<size_t> sizes;
  mutable int max_in_flight = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int in_flight = 0;
};

TEST(AdjudicateDuplicatePairs, BatchesOfTwentyFiveTogether) {
  ConcurrentAdjudicator adj;
  adj.expect = 3;
  // Batches hold 25 pairs, so the third starts at the 51st pair, which is (0,51), and holds the
  // last 10.
  adj.fail_at = "p0-51";  // the third batch
  auto fs = findings(61);
  auto out = adjudicateDuplicatePairs(Context{}, &adj, fs, pairs(60));
  std::sort(adj.sizes.begin(), adj.sizes.end());
  EXPECT_EQ(adj.sizes, (std::vector<size_t>{10, 25, 25}));
  EXPECT_EQ(adj.max_in_flight, 3);
  // The failed batch takes away only its own 10 pairs: 60 - 10 = 50 stay answered, and its error
  // is reported next to them. The extra verdicts the adjudicator adds to each batch raise neither
  // this count nor the set of same pairs.
  EXPECT_EQ(out.answered, 50);
  EXPECT_EQ(out.same.size(), 50u);
  EXPECT_TRUE(out.same.contains(duplicatePairKey("ai.review.0", "ai.review.1")));
  EXPECT_FALSE(out.same.contains(duplicatePairKey("ai.review.99", "ai.review.100")));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "batch p0-51 failed");
  EXPECT_EQ(adjudicateDuplicatePairs(Context{}, nullptr, fs, pairs(3)).answered, 0);
  EXPECT_EQ(adjudicateDuplicatePairs(Context{}, &adj, fs, {}).answered, 0);
}

TEST(ParseDuplicateAdjudication, ChattyAnswers) {
  const Strings asked = {"p0-1", "p0-2"};
  // Three objects sit in the chatter: one without results, one that answers p0-1 alone, and one
  // that answers both pairs. The last is used, hence two verdicts and p0-1 judged different; the
  // middle one would give a single yes.
  auto wrapped = parseDuplicateAdjudication(
      R"(Sure. {"note":"x"} {"results":[{"pair_id":"p0-1","same_defect":true}]} then {"results":[{"pair_id":"p0-1","same_defect":false},{"pair_id":"p0-2","same_defect":true}]} bye)",
      asked);
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  ASSERT_EQ(wrapped->size(), 2u);
  EXPECT_FALSE((*wrapped)[0].Same);
  // same_defect must be a JSON boolean. The string "yes" makes the whole object unusable, so the
  // error is the one for an answer with no results object.
  auto none = parseDuplicateAdjudication(R"({"results":[{"pair_id":"p0-1","same_defect":"yes"}]})", asked);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "decode de-duplication JSON: no complete JSON object with a results field in response");

  std::stop_source stop;
  stop.request_stop();
  // The text would parse, but the stop was requested beforehand, so cancellation wins over a
  // usable answer.
  auto stopped = parseDuplicateAdjudication(R"({"results":[{"pair_id":"p0-1","same_defect":true}]})", asked,
                                            stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled()) << stopped.error().text();
}

// Sends the real Bedrock adjudicator to a local fake service. SetUp runs before each test body, so
// the runtime URL is in place before any transport is built.
class AdjudicatorCallTest : public ::testing::Test {
 protected:
  void SetUp() override { home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL()); }
  bedrockDuplicateAdjudicator adjudicator(std::string model) {
    return bedrockDuplicateAdjudicator(
        newBedrockReviewer(std::move(model), newDirectBedrockTransport("AK", "SK", "", "us-west-2")));
  }
  std::vector<duplicatePairInput> batch() { return {{"p0-1", {.Title = "a"}, {.Title = "b"}}}; }
  test::TempHome home;
  test::FakeModelService fake;
};

TEST_F(AdjudicatorCallTest, OneCallWithItsCap) {
  fake.On("m", "pairs",
          ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":true,"reason":"same"}]})"));
  auto got = adjudicator("m").AdjudicateDuplicates(Context{}, batch());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].Same);
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_tokens, 4000);
  EXPECT_EQ(calls[0].system, duplicateAdjudicatorPrompt());
  // Pins the number of line breaks in the prompt; adding or removing a line there means changing
  // this number too.
  EXPECT_EQ(std::count(calls[0].system.begin(), calls[0].system.end(), '\n'), 12);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter here.
  EXPECT_EQ(
      base::json::Parse(calls[0].input).value(),
      Json::parse(R"({"pairs":[{"pair_id":"p0-1","finding_a":{"title":"a"},"finding_b":{"title":"b"}}]})"));
  EXPECT_TRUE(adjudicator("m").AdjudicateDuplicates(Context{}, {}).value().empty());
  EXPECT_EQ(fake.Calls().size(), 1u) << "no pairs, no call";
}

TEST_F(AdjudicatorCallTest, AnAnswerCutAtTheCap) {
  // The answer breaks off in the middle of a pair id and carries the stop reason max_tokens, which
  // lets the error name the output cap instead of reporting plain bad JSON.
  fake.On("m", "", ModelAnswer::Canned(R"({"results":[{"pair_id":"p0)", "max_tokens"));
  auto cut = adjudicator("m").AdjudicateDuplicates(Context{}, batch());
  ASSERT_FALSE(cut);
  EXPECT_THAT(
      cut.error().text(),
      StartsWith(
          "de-duplication response stopped at the 4000-token output cap before its JSON was complete"));
  // An adjudicator built without a client returns an error instead of dereferencing null.
  EXPECT_EQ(bedrockDuplicateAdjudicator(nullptr).AdjudicateDuplicates(Context{}, batch()).error().text(),
            "duplicate adjudicator is not configured");
}

TEST(DuplicateAdjudicatorFromEnv, OnlyWithARouteAndNotSwitchedOff) {
  test::TempHome home;
  EXPECT_EQ(duplicateAdjudicatorFromEnvWithPolicy(""), nullptr) << "no AWS keys, no sign-in";
  home.Set("AWS_ACCESS_KEY_ID", "AK");
  home.Set("AWS_SECRET_ACCESS_KEY", "SK");
  // The cast gives null both when no adjudicator was made and when it is of another type, so the
  // check below covers the two cases.
  auto adj = std::dynamic_pointer_cast<const bedrockDuplicateAdjudicator>(
      duplicateAdjudicatorFromEnvWithPolicy("claude-x"));
  ASSERT_NE(adj, nullptr);
  EXPECT_EQ(adj->client->model, "us.anthropic.claude-x");
  // The leading space shows that the value is trimmed before it is compared. Both keys are still
  // set at this point.
  home.Set("VORN_REVIEW_DEDUPE", " 0");
  EXPECT_EQ(duplicateAdjudicatorFromEnvWithPolicy(""), nullptr);
}

}  // namespace
}  // namespace vorn::codereview
