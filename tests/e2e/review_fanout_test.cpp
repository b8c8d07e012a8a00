// `vorn review` of a change too large for one model call, end to end through the built executable
// and the fake model service: twenty files with about 40 KB added each are reviewed in shards of
// six cut diffs, under the concurrency limit, and a failing shard leaves the others' findings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "support/review_fixture.h"

namespace vorn {
namespace {

using base::json::Json;
using test::ModelAnswer;
using test::ModelCall;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

using test::kJudge;
using test::kModelA;

// The diff files one call was given, in order.
Strings diffFiles(const ModelCall& call) {
  Strings out;
  auto input = base::json::Parse(call.input);
  if (!input || !input->contains("static")) return out;
  for (const auto& d : (*input)["static"].value("diff_snippets", Json::array()))
    out.push_back(d.value("file", ""));
  return out;
}

// Each leg reports one finding in a file of its shard: leg A the first, leg B the last.
ModelAnswer legAnswer(const ModelCall& call) {
  Strings files = diffFiles(call);
  if (files.empty()) return ModelAnswer::Canned(R"({"recommendations":[]})");
  const bool a = call.model == kModelA;
  const std::string file = a ? files.front() : files.back();
  Json rec = {{"title", (a ? "Unchecked sum in " : "Missing bound near ") + file},
              {"summary", "The added values in " + file + " are never checked"},
              {"benefit", "fewer wrong sums"},
              {"recommendation", "check them"},
              {"strength", "Strong"},
              {"file", file},
              {"line", 2},
              {"evidence", Json::array({file + ":2"})}};
  return ModelAnswer::Canned(Json{{"recommendations", Json::array({rec})}}.dump());
}

class ReviewFanOutE2E : public test::ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    UseCloud();
    for (int i = 1; i <= 20; i++) repo.Write(File(i), "int first = 0;\n");
    repo.Commit("first");
    for (int i = 1; i <= 20; i++) {
      std::string body = "int first = 0;\n";
      for (int n = 0; body.size() < 40000; n++)
        body += "int v" + std::to_string(i) + "_" + std::to_string(n) + " = " + std::to_string(n) + ";\n";
      repo.Write(File(i), body);
    }
    repo.Git("add", "-A");
  }
  static std::string File(int i) {
    return "src/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".c";
  }
  // The review calls of the two legs (not the judge's), grouped by the files they were given.
  std::vector<Strings> ShardsSeen() const {
    std::vector<Strings> out;
    for (const auto& c : fake.Calls())
      if (c.model == kModelA) out.push_back(diffFiles(c));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReviewFanOutE2E, TwentyLargeDiffsAreReviewedInFourShardsWithShardIds) {
  fake.On(kJudge, "candidates", test::ConfirmEveryCandidate());
  fake.SetDefault(ModelAnswer::Computed(legAnswer));
  Json doc = Review();
  EXPECT_TRUE(Reasons(doc).empty()) << doc.dump(2);

  // Each diff is cut at 32,000 bytes, so six fill a 200,000-byte shard: 6 + 6 + 6 + 2.
  std::vector<Strings> shards = ShardsSeen();
  ASSERT_EQ(shards.size(), 4u);
  std::vector<size_t> sizes;
  Strings every;
  for (const auto& s : shards) {
    sizes.push_back(s.size());
    every.insert(every.end(), s.begin(), s.end());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 6, 6, 6}));
  std::sort(every.begin(), every.end());
  Strings want;
  for (int i = 1; i <= 20; i++) want.push_back(File(i));
  EXPECT_EQ(every, want) << "every file in exactly one shard";

  Strings ids;
  for (const auto& f : doc["findings"]) ids.push_back(f["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Strings{"bedrock-a.ai.review.1.s1", "bedrock-a.ai.review.1.s2", "bedrock-a.ai.review.1.s3",
                          "bedrock-a.ai.review.1.s4", "bedrock-b.ai.review.1.s1", "bedrock-b.ai.review.1.s2",
                          "bedrock-b.ai.review.1.s3", "bedrock-b.ai.review.1.s4"}));
  const Json& cov = doc["coverage"];
  EXPECT_EQ(cov["shards"], 4);
  EXPECT_EQ(cov["total"], 20);
  EXPECT_EQ(cov["read"], 20);
  EXPECT_EQ(cov["truncated"], 20);
  EXPECT_FALSE(cov.contains("shards_failed"));
}

TEST_F(ReviewFanOutE2E, ConcurrencyOneRunsOneShardAtATime) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  fake.SetDefault(ModelAnswer::Computed(legAnswer, 150));
  home.Set("VORN_REVIEW_FANOUT_CONCURRENCY", "1");
  Review();
  EXPECT_EQ(fake.Calls().size(), 8u);
  EXPECT_EQ(fake.MaxInFlight(), 2) << "one shard at a time, its two legs together";

  test::FakeModelService unbounded;
  home.Set("VORN_CLOUD_URL", unbounded.URL());
  home.Unset("VORN_REVIEW_FANOUT_CONCURRENCY");
  unbounded.SetDefault(ModelAnswer::Computed(legAnswer, 300));
  Review();
  EXPECT_GT(unbounded.MaxInFlight(), 2) << "without the limit shards overlap";
}

TEST_F(ReviewFanOutE2E, OneFailingShardLeavesTheOthersAndSaysSo) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  // Both legs of the shard that holds f07 fail.
  fake.SetDefault(ModelAnswer::Computed([](const ModelCall& call) {
    Strings files = diffFiles(call);
    if (std::find(files.begin(), files.end(), "src/f07.c") != files.end())
      return ModelAnswer::Status(500, "model overloaded");
    return legAnswer(call);
  }));
  Json doc = Review();
  Strings reasons = Reasons(doc);
  EXPECT_THAT(reasons, ::testing::Contains("1 of 4 parallel reviews failed")) << doc.dump(2);
  EXPECT_EQ(doc["reviewer"], "heuristic+ai");
  EXPECT_EQ(doc["coverage"]["shards_failed"], 1);
  EXPECT_LT(doc["coverage"]["read"].get<int>(), 20);
  EXPECT_GE(doc["coverage"]["read"].get<int>(), 14);
  for (const auto& f : doc["findings"]) EXPECT_THAT(f["title"].get<std::string>(), Not(HasSubstr("f07")));
}

TEST_F(ReviewFanOutE2E, OneLegFailingInOneShardNamesTheShard) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  fake.SetDefault(ModelAnswer::Computed([](const ModelCall& call) {
    Strings files = diffFiles(call);
    if (call.model == kModelA && std::find(files.begin(), files.end(), "src/f07.c") != files.end())
      return ModelAnswer::Status(500, "model overloaded");
    return legAnswer(call);
  }));
  Json doc = Review();
  Strings reasons = Reasons(doc);
  ASSERT_EQ(reasons.size(), 1u) << doc.dump(2);
  EXPECT_THAT(reasons[0],
              ::testing::MatchesRegex(
                  "one reviewer did not run — Bedrock A \\(claude-opus-4-6 via VORN Cloud\\) in change "
                  "[1-4]/4: VORN Cloud Bedrock call for .* failed: .*model overloaded"));
  EXPECT_FALSE(doc["coverage"].contains("shards_failed")) << "leg B read that shard";
}

}  // namespace
}  // namespace vorn
