#pragma once
// The model reviewers: one model reading one brief (the model client), and the two-leg reviewer
// that runs two such clients on the same brief at once and joins what they found.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "codereview/models/bedrock_transport.h"
#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"
#include "codereview/verify/dedupe_ai.h"

namespace vorn::codereview {

inline constexpr int maxAIContextSnippets = 48;
inline constexpr int maxAIDeepContextSnippets = 96;
inline constexpr int maxAIWholeRepoContextSnippets = 128;
inline constexpr size_t maxAIContextSnippetBytes = 16000;
inline constexpr size_t maxAIRepoInventoryBytes = 180000;
inline constexpr int maxAIDiffSnippets = 240;
inline constexpr int maxAIDeepDiffSnippets = 480;
inline constexpr int maxAIDiffSnippetBytes = 32000;
inline constexpr int maxAIChangedFiles = 400;
inline constexpr int maxAIModuleSummaries = 12;
inline constexpr int maxAICodeQualityHints = 20;
inline constexpr size_t maxAIStaticToolOutputBytes = 4000;

inline constexpr std::string_view kDefaultBedrockModelA = "us.anthropic.claude-opus-4-6-v1";
inline constexpr std::string_view kDefaultBedrockModelB = "us.anthropic.claude-opus-4-5-20251101-v1:0";

struct NotableChange {
  std::string File;
  int Line = 0;
  std::string Note;
};

// One reviewer's answer.
struct PRSummaryReview {
  std::string Overview;
  std::string DownstreamImpact;
  std::vector<NotableChange> NotableChanges;
  std::vector<Finding> Findings;
};
using aiReviewOutput = PRSummaryReview;

class AIReviewer {
 public:
  virtual ~AIReviewer() = default;
  virtual Result<std::vector<Finding>> Review(const Context& ctx, const ReviewBrief& brief) const = 0;
};

class AIReviewerWithSummary : public AIReviewer {
 public:
  virtual Result<PRSummaryReview> ReviewForSummary(const Context& ctx, const ReviewBrief& brief) const = 0;
};

class availabilityReporter {
 public:
  virtual ~availabilityReporter() = default;
  virtual bool Available() const = 0;
};

class unavailabilityReporter {
 public:
  virtual ~unavailabilityReporter() = default;
  virtual std::string UnavailableReason() const = 0;
};

// A reviewer without an availability report counts as available; no reviewer as unavailable.
bool reviewerAvailable(const AIReviewer* reviewer);

// One review call made ready: the system prompt and the user message (the compacted brief as
// JSON), and what the answer is read against (the compacted brief's source references and
// catalog). Nothing in it depends on the model, so the legs of one shard share it.
struct preparedAIReview {
  ReviewBrief labels;
  std::string system;
  std::string input;
  std::string body;  // the request body, for a route that sends one made ahead; "" otherwise
};
// With a transport, the request body its route would send too.
Result<preparedAIReview> prepareAIReview(const ReviewBrief& brief,
                                         const bedrockTransport* transport = nullptr);

// The calls of one brief made ready before they are sent: the brief of the shard they were
// made from (for legs that take the brief itself), and the model call when one was built.
struct preparedReview {
  const ReviewBrief* brief = nullptr;
  std::optional<Result<preparedAIReview>> call;
};

// A reviewer whose calls can be made ready ahead of the wait for a fan-out slot, so the slot is
// spent on the model's time only.
class preparingReviewer {
 public:
  virtual ~preparingReviewer() = default;
  // The brief must outlive the result.
  virtual preparedReview Prepare(const ReviewBrief& brief) const = 0;
  // Review of the brief it was prepared from.
  virtual Result<std::vector<Finding>> ReviewPrepared(const Context& ctx,
                                                      const preparedReview& prepared) const = 0;
};

// The model client every model caller holds: a model id and the transport it is reached by.
class bedrockAnthropicReviewer final : public AIReviewerWithSummary,
                                       public availabilityReporter,
                                       public preparingReviewer {
 public:
  bedrockAnthropicReviewer(std::string model, std::shared_ptr<const bedrockTransport> transport)
      : model(std::move(model)), transport(std::move(transport)) {}

  std::string model;
  std::shared_ptr<const bedrockTransport> transport;

  // `body`: the transport's prepareBody of the same call, or empty.
  Result<bedrockCompletion> completeJSON(const Context& ctx, std::string_view system, std::string_view input,
                                         int maxOutputTokens, std::string_view body = {}) const;
  bool Available() const override { return transport != nullptr; }
  Result<std::vector<Finding>> Review(const Context& ctx, const ReviewBrief& brief) const override;
  Result<PRSummaryReview> ReviewForSummary(const Context& ctx, const ReviewBrief& brief) const override;
  // The call made ready, sent and read.
  Result<PRSummaryReview> reviewPrepared(const Context& ctx, const preparedAIReview& call) const;
  preparedReview Prepare(const ReviewBrief& brief) const override;
  Result<std::vector<Finding>> ReviewPrepared(const Context& ctx,
                                              const preparedReview& prepared) const override;
};

std::shared_ptr<bedrockAnthropicReviewer> newBedrockReviewer(
    std::string model, std::shared_ptr<const bedrockTransport> transport);

// ---- the single call, exposed for tests ----
ReviewBrief compactReviewBriefForAI(const ReviewBrief& brief);
std::vector<DiffSnippet> compactDiffSnippets(const std::vector<DiffSnippet>& snippets, int limit);
std::vector<StaticToolResult> compactStaticToolResults(const std::vector<StaticToolResult>& results);
std::vector<ContextSnippet> compactContextSnippets(const std::vector<ContextSnippet>& snippets, int limit);
std::vector<ContextSnippet> prioritizeContextSnippets(const std::vector<ContextSnippet>& snippets);
std::vector<ContextSnippet> interleaveRetrievedSnippets(std::vector<ContextSnippet> snippets);
int contextSnippetPriority(const ContextSnippet& snippet);
bool isRetrievedSnippetKind(std::string_view kind);
std::string reviewDeveloperPrompt(const ReviewBrief& brief);
// A stop request while a chatty reply is searched for its answer gives a cancelled error.
Result<aiReviewOutput> parseAIReviewOutput(std::string_view content, const ReviewBrief& brief,
                                           std::stop_token stop = {});
// The leading decimal integer of a JSON string, a JSON integer, else 0.
int parseRecommendationLine(const base::json::Json* raw);

// ---- the two-leg reviewer ----

// What the legs failed at, one line per leg and error: "<leg>: <error>", or, when the leg failed
// so in some shards of several but not all, "<leg> in change 1/6, change 4/6: <error>".
class legFailureLog {
 public:
  // A failed call of the leg; the context names the shard, if any.
  void record(std::string_view label, const Error* err, const Context& ctx = {});
  // In order of the first shard each failed in, then as recorded.
  std::vector<std::string> reasons() const;

 private:
  struct failure {
    std::string label, error;
    std::map<int, std::string> shards;  // position to label
    int count = 0;                      // shards of the review; 0: not sharded
  };
  mutable std::mutex mu;
  std::vector<failure> failures;
};

class unavailableAIReviewer final : public AIReviewer,
                                    public availabilityReporter,
                                    public unavailabilityReporter {
 public:
  explicit unavailableAIReviewer(std::string reason) : reason(std::move(reason)) {}
  std::string reason;
  Result<std::vector<Finding>> Review(const Context&, const ReviewBrief&) const override {
    return Fail(reason);
  }
  bool Available() const override { return false; }
  std::string UnavailableReason() const override { return reason; }
};

struct namedAIReviewer {
  std::string name;   // "bedrock-a" or "bedrock-b"
  std::string label;  // "Bedrock A (claude-opus-4-6 via AWS)"
  std::shared_ptr<const AIReviewer> reviewer;
};

class multiAIReviewer final : public AIReviewerWithSummary,
                              public availabilityReporter,
                              public preparingReviewer {
 public:
  std::vector<namedAIReviewer> reviewers;
  std::shared_ptr<legFailureLog> legFailures = std::make_shared<legFailureLog>();
  std::shared_ptr<const duplicateAdjudicator> adjudicator;  // may be absent
  // The adjudicator's verdicts in this review, shared by every shard and the driver's pass.
  std::shared_ptr<duplicateVerdictMemo> verdicts = std::make_shared<duplicateVerdictMemo>();

  Result<std::vector<Finding>> Review(const Context& ctx, const ReviewBrief& brief) const override;
  Result<PRSummaryReview> ReviewForSummary(const Context& ctx, const ReviewBrief& brief) const override;
  bool Available() const override;
  // One call made ready for every leg that takes one.
  preparedReview Prepare(const ReviewBrief& brief) const override;
  Result<std::vector<Finding>> ReviewPrepared(const Context& ctx,
                                              const preparedReview& prepared) const override;

 private:
  Result<PRSummaryReview> reviewLegs(const Context& ctx, const preparedReview& prepared) const;
};

struct ReviewerInfo {
  std::vector<std::string> Models;
  std::string Transport;
};

// The reviewer of one review: none when VORN_REVIEW_AI is "0". model_hints are the Anthropic
// model hints of the repository's REVIEW.md, first for leg A, second for leg B; the judge hint
// chooses the duplicate adjudicator's model.
std::shared_ptr<const AIReviewer> reviewerFromEnvWithPolicy(const std::vector<std::string>& model_hints,
                                                            std::string_view judge_model_hint = {});
// Models of legs A and B, normalised.
std::pair<std::string, std::string> resolveBedrockReviewModels(const std::vector<std::string>& model_hints);
std::string shortBedrockModelName(std::string_view model);
std::string bedrockTransportShortName(std::string_view kind);
std::string bedrockLegLabel(std::string_view slot, std::string_view model, std::string_view transportKind);

std::vector<std::string> PartialReviewerFailures(const AIReviewer* reviewer);
// The two-leg reviewer's adjudicator, and the verdicts it has given; none for any other reviewer.
const duplicateAdjudicator* reviewerDuplicateAdjudicator(const AIReviewer* reviewer);
duplicateVerdictMemo* reviewerDuplicateVerdicts(const AIReviewer* reviewer);
std::string ReviewerUnavailableReason(const AIReviewer* reviewer);
std::string reviewerUnavailableReason(const namedAIReviewer& leg);
ReviewerInfo reviewerInfoFromReviewer(const AIReviewer* reviewer);
std::string ReviewerTransport(const AIReviewer* reviewer);
// The error's text trimmed, "unknown error" when empty, cut to 157 bytes and "..." past 160.
std::string formatReviewerDegradation(const Error* err);

}  // namespace vorn::codereview
