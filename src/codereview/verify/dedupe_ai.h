#pragma once
// Candidate duplicate pairs that token overlap cannot settle are put to a model: for each pair
// it answers whether both findings report the same defect, so that one fix resolves both.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codereview/report/findings.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/verify/dedupe.h"

namespace vorn::codereview {

class bedrockAnthropicReviewer;

inline constexpr size_t dedupeAdjudicationBatch = 25;
inline constexpr int defaultDedupeMaxOutputTokens = 4000;
inline constexpr size_t kAdjudicatorSummaryBytes = 900;
inline constexpr size_t kAdjudicatorRecommendationBytes = 700;

// The view of one finding the model reads.
struct duplicateFindingT {
  std::string Title;
  std::string Summary;
  std::string Recommendation;
  std::vector<std::string> Files;
};

struct duplicatePairInput {
  std::string PairID;  // "p0-3" for the findings at positions 0 and 3
  duplicateFindingT Left;
  duplicateFindingT Right;
};

struct duplicateVerdict {
  std::string PairID;
  bool Same = false;
  std::string Reason;
};

class duplicateAdjudicator {
 public:
  virtual ~duplicateAdjudicator() = default;
  virtual Result<std::vector<duplicateVerdict>> AdjudicateDuplicates(
      const Context& ctx, const std::vector<duplicatePairInput>& pairs) const = 0;
};

class bedrockDuplicateAdjudicator final : public duplicateAdjudicator {
 public:
  explicit bedrockDuplicateAdjudicator(std::shared_ptr<const bedrockAnthropicReviewer> client)
      : client(std::move(client)) {}
  std::shared_ptr<const bedrockAnthropicReviewer> client;
  Result<std::vector<duplicateVerdict>> AdjudicateDuplicates(
      const Context& ctx, const std::vector<duplicatePairInput>& pairs) const override;
};

// None when VORN_REVIEW_DEDUPE is "0" or there is no model route; the model is the judge's.
std::shared_ptr<const duplicateAdjudicator> duplicateAdjudicatorFromEnvWithPolicy(
    std::string_view judge_model_hint);

// The adjudicator's verdicts of one review by the question put: the two findings as the model
// reads them, in either order. The legs' pass of each shard and the driver's pass over the
// whole review share it, so a pair judged once is not asked again. Safe across shards.
class duplicateVerdictMemo {
 public:
  std::optional<bool> find(const duplicatePairInput& pair) const;
  // A pair once judged the same defect stays so.
  void remember(const duplicatePairInput& pair, bool same);

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> verdicts_;
};

struct duplicateAdjudication {
  std::set<std::string, std::less<>> same;  // duplicatePairKey of every pair answered the same defect
  int answered = 0;                         // distinct asked pairs with a verdict
  std::optional<Error> err;                 // the first failed batch's, in batch order
};

// All batches of 25 at once; a failed batch leaves its pairs unanswered. Pairs the memo holds a
// verdict for count as answered without a call; the answers of the calls are remembered.
duplicateAdjudication adjudicateDuplicatePairs(const Context& ctx, const duplicateAdjudicator* adjudicator,
                                               const std::vector<Finding>& findings,
                                               const std::vector<pairCandidate>& pairs,
                                               duplicateVerdictMemo* memo = nullptr);

duplicateFindingT duplicateAdjudicatorFinding(const Finding& finding);
std::string duplicateAdjudicatorPrompt();
Result<std::vector<duplicateVerdict>> parseDuplicateAdjudication(std::string_view content,
                                                                 const std::vector<std::string>& asked,
                                                                 std::stop_token stop = {});
std::vector<std::string> duplicatePairIDs(const std::vector<duplicatePairInput>& pairs);

base::json::OJson ToJSON(const duplicatePairInput& pair);

}  // namespace vorn::codereview
