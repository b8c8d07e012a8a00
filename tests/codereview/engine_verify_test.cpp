// The driver's stages after the model review: anchors, the blocking split, de-duplication and
// the judge or the three-finding cap, with their degraded-review reasons.
#include <gtest/gtest.h>

#include <mutex>

#include "codereview/engine.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Runs Engine::Review on a small git repository with a reviewer that returns a prepared list, so
// whatever differs between that list and the Report was done by the stages after the model review.
// The fixture's review() builds the engine from the list and an optional judge, collects progress
// lines and hands back the Report. StubJudge then shapes the outcome by confirming, omitting or
// failing candidates, and the tests compare finding IDs, evidence labels and degraded reasons.
Strings ids(const std::vector<Finding>& fs) {
  Strings out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

class FixedReviewer final : public AIReviewer {
 public:
  explicit FixedReviewer(std::vector<Finding> findings) : findings_(std::move(findings)) {}
  Result<std::vector<Finding>> Review(const Context&, const ReviewBrief&) const override { return findings_; }

 private:
  std::vector<Finding> findings_;
};

// Confirms every candidate except one it leaves out; fails the batch that holds `fail_id`.
class StubJudge final : public FindingJudge {
 public:
  Result<std::vector<judgeResult>> Judge(const Context&, const judgeRequest& req) const override {
    // Judge is const, so the counter and its mutex are mutable; the lock keeps the count right if
    // batches are judged at the same time. Counting comes first, so a batch that fails is counted
    // too.
    std::lock_guard lock(mu_);
    batches++;
    std::vector<judgeResult> out;
    for (const auto& c : req.Candidates) {
      // Returning here throws away the verdicts already gathered for this batch, so all its
      // candidates stay unverified. An ID equal to skip_id instead leaves the batch successful
      // with one verdict short.
      if (c.CandidateID == fail_id) return Fail("judge model refused");
      if (c.CandidateID != skip_id)
        out.push_back({c.CandidateID, "a", "confirmed", "breaking", 4, 0.9, "checked"});
    }
    return out;
  }
  std::string fail_id, skip_id;
  mutable int batches = 0;

 private:
  mutable std::mutex mu_;
};

Finding finding(std::string id, std::string title, std::string strength = "Worth exploring") {
  Finding f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  // Reads f.Title because the parameter title has just been moved from.
  f.Summary = "summary of " + f.Title;
  f.Strength = std::move(strength);
  return f;
}

class EngineVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Write("a.txt", "a\n");
    repo.Commit("first");
    // Written after the commit and so not part of it, which gives the review a change to look at.
    repo.Write("b.txt", "b\n");
  }
  Report review(std::vector<Finding> model, std::shared_ptr<const FindingJudge> judge = nullptr) {
    // No fallback rules: only the model's findings reach these stages.
    Engine e{.rules = Rules{},
             .reviewer = std::make_shared<FixedReviewer>(std::move(model)),
             .autoReviewer = false,
             .judge = std::move(judge)};
    Options opts;
    opts.Scope = "security";  // not patch-focused: every finding stays whatever it names
    opts.ProgressWriter = [this](std::string_view s) {
      std::lock_guard lock(mu);
      progress.emplace_back(s);
    };
    auto r = e.Review(Context{}, repo.Dir(), opts);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
    // failed review yields an empty Report, and the ASSERT on Findings then ends the test.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Report{};
  }

  test::TempHome home;
  // Must stay below home: members are built in declaration order, and this path needs home.Root().
  test::GitRepo repo{home.Root() + "/repo"};
  std::mutex mu;
  Strings progress;
};

// Distinct titles, so nothing folds.
std::vector<Finding> fiveFindings() {
  // Only 2 and 4 are Strong, so ranking has to move them ahead of 1.
  return {finding("ai.review.1", "Unbounded retry loop"),
          finding("ai.review.2", "Leaked descriptor", "Strong"), finding("ai.review.3", "Stale cache entry"),
          finding("ai.review.4", "Missing timeout", "Strong"), finding("ai.review.5", "Racy counter")};
}

// Seven findings go in and five come out. Both Blocking ones are exempt from the cap of three,
// which the two Strong ones and the first Worth exploring one fill. The Blocking pair comes out in
// ID order, not in the order pushed.
TEST_F(EngineVerifyTest, WithoutAJudgeThreeAdvisoryFindingsAndEveryBlockingOne) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  auto model = fiveFindings();
  model.push_back(finding("tools.static-failure", "go vet failed", "Blocking"));
  model.push_back(finding("tools.other-failure", "tsc failed", "Blocking"));
  Report r = review(model, std::make_shared<StubJudge>());
  ASSERT_TRUE(r.Findings);
  EXPECT_EQ(ids(*r.Findings), (Strings{"tools.other-failure", "tools.static-failure", "ai.review.2",
                                       "ai.review.4", "ai.review.1"}));
  // A judge was passed in, so the missing progress line shows that the setting switched it off.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "Verifying review findings\n"), 0);
  EXPECT_TRUE(r.DegradedReasons.empty());
}

TEST_F(EngineVerifyTest, TheJudgeKeepsWhatItConfirmsAndReportsItsShortfall) {
  std::vector<Finding> model;
  // Numbering from 100 keeps every ID three digits long, so text order and number order agree.
  for (int i = 0; i < 30; i++)
    model.push_back(finding("ai.review." + std::to_string(100 + i),
                            "Distinct issue number " + std::to_string(i) + " word" + std::to_string(i)));
  auto judge = std::make_shared<StubJudge>();
  judge->skip_id = "ai.review.103";
  judge->fail_id = "ai.review.127";  // in the second batch
  Report r = review(model, judge);
  ASSERT_TRUE(r.Findings);
  // The first batch holds 24 candidates, 100 to 123, and the second the other six. With 103
  // skipped, 23 are confirmed; 103 and the failed six make seven without a verdict, of which three
  // are shown and four left out.
  EXPECT_EQ(judge->batches, 2);
  // 23 confirmed, then the best three of the eight left unverified.
  ASSERT_EQ(r.Findings->size(), 26u);
  // The candidates went in as Worth exploring, so this strength comes from the judge's verdict.
  EXPECT_EQ((*r.Findings)[0].Strength, "Strong");
  EXPECT_EQ((*r.Findings)[0].Evidence.back().Label, "Judge verification");
  EXPECT_EQ(ids({r.Findings->end() - 3, r.Findings->end()}),
            (Strings{"ai.review.103", "ai.review.124", "ai.review.125"}));
  // What the page says is what happened: which findings are unverified, and how many the cap left out.
  EXPECT_EQ(r.DegradedReasons, (Strings{"1 of 2 finding verification batches failed: judge model refused",
                                        "1 candidate finding(s) got no verdict from the verification model, "
                                        "so they are reported unverified",
                                        "findings 24 to 26 below are unverified; the cap of 3 on unverified "
                                        "findings left out 4 more"}));
  // The reason text counts from one, so its findings 24 to 26 are indexes 23 to 25 here.
  for (size_t i = 0; i < r.Findings->size(); i++)
    EXPECT_EQ((*r.Findings)[i].Evidence.back().Label, i < 23 ? "Judge verification" : "Verification") << i;
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "Verifying review findings\n"), 1);
}

// Both titles name pool.go, which makes them one candidate pair, yet they are not alike enough to
// fold without a decision. Both findings stay and the open pair is reported.
TEST_F(EngineVerifyTest, LookAlikePairsWithoutAnAdjudicatorAreADegradedReason) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  Finding a = finding("ai.review.1", "Connection leak in pool.go");
  Finding b = finding("ai.review.2", "Pool drains slowly, pool.go");
  Report r = review({a, b});
  EXPECT_EQ(r.Reviewer, "heuristic+ai");
  EXPECT_EQ(
      r.DegradedReasons,
      Strings{"1 candidate duplicate pair(s) were not adjudicated, so near-duplicate findings may remain"});
  ASSERT_TRUE(r.Findings);
  EXPECT_EQ(r.Findings->size(), 2u);
}

}  // namespace
}  // namespace vorn::codereview
