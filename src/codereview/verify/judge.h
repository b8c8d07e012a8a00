#pragma once
// The verification judge: the last model step of a review. Candidate findings go in batches to
// a second model together with the content of the files they name; only the findings it
// confirms as consequential stay, re-ranked. Findings it could not rule on are reported
// unverified, cut to the three strongest.
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "cloud/json_read.h"
#include "codereview/models/bedrock_transport.h"
#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

class bedrockAnthropicReviewer;

inline constexpr size_t judgeBatchSize = 24;
inline constexpr size_t maxJudgeCandidateBytes = 24576;
inline constexpr int defaultJudgeMaxOutputTokens = 32000;
inline constexpr size_t maxAdvisoryFindings = 3;
inline constexpr std::string_view kDefaultJudgeModel = "us.anthropic.claude-sonnet-4-6";

struct judgeContentSnippet {
  std::string File;
  std::string Text;
};

struct judgeCandidate {
  std::string CandidateID;
  std::string Title;
  std::string Summary;
  std::string Recommendation;
  std::vector<std::string> Evidence;
  std::vector<std::string> SourcePublishers;
  std::vector<std::string> NamedFiles;
  std::vector<judgeContentSnippet> FileContentSnippets;
};

// The user message of one batch call.
struct judgeRequest {
  std::string RepoRoot;
  std::vector<std::string> ChangedFiles;
  std::vector<judgeCandidate> Candidates;
};

struct judgeResult {
  std::string CandidateID;
  std::string Analysis;
  std::string Verdict;
  std::string Impact;
  int64_t Severity = 0;
  double Confidence = 0;
  std::string VerificationNote;
};

struct judgeBatchOutcome {
  std::vector<Finding> Judged;    // confirmed and re-ranked
  std::vector<Finding> Unjudged;  // of failed batches, or left unanswered
  std::optional<Error> Err;       // the first failed batch's error, in batch order
  int Batches = 0;
  int BatchesFailed = 0;
  int Unanswered = 0;
};

class FindingJudge {
 public:
  virtual ~FindingJudge() = default;
  virtual Result<std::vector<judgeResult>> Judge(const Context& ctx, const judgeRequest& request) const = 0;
};

// A judge without it counts as available.
class judgeAvailabilityReporter {
 public:
  virtual ~judgeAvailabilityReporter() = default;
  virtual bool Available() const = 0;
};

class bedrockReviewJudge final : public FindingJudge, public judgeAvailabilityReporter {
 public:
  explicit bedrockReviewJudge(std::shared_ptr<const bedrockAnthropicReviewer> client)
      : client(std::move(client)) {}
  std::shared_ptr<const bedrockAnthropicReviewer> client;
  Result<std::vector<judgeResult>> Judge(const Context& ctx, const judgeRequest& request) const override;
  bool Available() const override { return client != nullptr; }
};

class unavailableReviewJudge final : public FindingJudge, public judgeAvailabilityReporter {
 public:
  explicit unavailableReviewJudge(std::string reason) : reason(std::move(reason)) {}
  std::string reason;
  Result<std::vector<judgeResult>> Judge(const Context&, const judgeRequest&) const override {
    return Fail(reason);
  }
  bool Available() const override { return false; }
};

// VORN_REVIEW_JUDGE "0" (trimmed).
bool judgeDisabledFromEnv();
bool judgeAvailable(const FindingJudge* judge);
// The judge of a review: none when switched off; unavailable (with the transport plan's error)
// without a model route. judge_model_hint is the judge hint of the repository's REVIEW.md.
std::shared_ptr<const FindingJudge> judgeFromEnvWithPolicy(std::string_view judge_model_hint);
// VORN_REVIEW_JUDGE_MODEL, the REVIEW.md hint, the default; normalised.
std::string resolveBedrockJudgeModel(std::string_view judge_model_hint);

judgeBatchOutcome runJudge(const Context& ctx, const FindingJudge& judge,
                           const std::vector<Finding>& candidates, const ReviewContext& review);
judgeRequest buildJudgeRequest(const std::vector<Finding>& findings, const ReviewContext& review);
// The confirmed, consequential findings with their new strength, ranked.
std::vector<Finding> applyJudgeResults(const std::vector<Finding>& findings,
                                       const std::vector<judgeResult>& results);
// At most three, Blocking first, then more corroboration, then id; the input is not changed.
std::vector<Finding> capAdvisoryFindings(const std::vector<Finding>& findings);
// A rule's finding of a committed token of the secret catalogue (an AWS key id, a GitHub token,
// a private key): a fact of the code whatever a model makes of it.
// Its anchored lines are read under repo_root when one is given.
bool committedTokenFinding(const Finding& finding, std::string_view repo_root = "");
// What keeps its strength first (failing local analysers, "tools." and exactly "Blocking", and
// committed tokens), everything else second: the first bypass de-duplication, judge and cap.
std::pair<std::vector<Finding>, std::vector<Finding>> splitBlockingToolFindings(
    std::vector<Finding> findings, std::string_view repo_root = "");

// "none" 0, "cosmetic" 1, "breaking" 3, anything else 2 (trimmed, any case).
int impactRank(std::string_view impact);
std::string strengthFromImpact(std::string_view impact);

std::string judgeDeveloperPrompt();
Result<std::vector<judgeResult>> parseJudgeResponse(std::string_view content,
                                                    const std::vector<std::string>& asked,
                                                    std::stop_token stop = {});
std::vector<std::string> judgeCandidateIDs(const judgeRequest& request);

std::vector<std::string> findingEvidenceStrings(const Finding& finding);
std::vector<std::string> namedFilesForFinding(const Finding& finding, const ReviewContext& review,
                                              const std::set<std::string, std::less<>>& known);
std::set<std::string, std::less<>> knownReviewFiles(const ReviewContext& review);
// Content of the named files within one candidate's budget; only regular files inside the
// repository are read, and hard-coded values are masked as in the reviewers' brief.
std::vector<judgeContentSnippet> judgeFileContentSnippets(std::string_view root,
                                                          const std::vector<std::string>& files);

// Repository paths written in a text (in backticks, or path-like with an extension), each once
// in first-seen order: those in `known`, or, when known is empty, those that exist under root
// (every one when root is blank).
std::vector<std::string> parseReviewFilePaths(std::string_view text,
                                              const std::set<std::string, std::less<>>& known,
                                              std::string_view root);
// A repository-relative path, or "" for a URL, an absolute path, one leading out, or a word.
std::string normalizeReviewPath(std::string_view raw);
// Trimmed, blanks and repeats dropped, first-seen order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values);

base::json::OJson ToJSON(const judgeRequest& request);

// The answer of one batch call (judge or adjudicator): among the complete JSON objects of the
// reply, the one whose "results" list names the most asked ids; "decode <what> JSON: ..." when
// there is none; cancelled when stop is requested. decode reads one result; id is the member
// naming what it answers.
template <class T>
Result<std::vector<T>> parseBatchAnswer(std::string_view content, const std::vector<std::string>& asked,
                                        std::string_view what, Result<T> (*decode)(const base::json::Json&),
                                        std::string T::*id, std::stop_token stop) {
  using base::json::Json;
  auto results = [decode](const Json& object) -> Result<std::vector<T>> {
    if (auto st = cloud::jsonread::RequireObject(object, "response"); !st) return Fail(st.error());
    std::vector<T> out;
    cloud::jsonread::Reader r(object);
    r.List("results", out, decode);
    if (auto st = r.Done(); !st) return Fail(st.error());
    return out;
  };
  const std::set<std::string, std::less<>> ids(asked.begin(), asked.end());
  auto score = [&](const Json& object) {
    if (!object.contains("results")) return 0;
    if (ids.empty()) return 1;
    auto got = results(object);
    if (!got) return 0;
    int n = 1;
    for (const T& r : *got) n += ids.contains(base::TrimSpace(r.*id)) ? 1 : 0;
    return n;
  };
  const std::string prefix = "decode " + std::string(what) + " JSON";
  std::string picked = pickAnsweringJSONObject(content, score, stop);
  if (stop.stop_requested()) return Fail(Cancelled());
  if (picked.empty() && answeredProse(content)) return Fail(prefix + ": " + std::string(kAnsweredProse));
  if (picked.empty()) return Fail(prefix + ": no complete JSON object with a results field in response");
  auto parsed = base::json::Parse(picked);
  if (!parsed) return Fail(Wrap(prefix, parsed.error()));
  auto got = results(*parsed);
  if (!got) return Fail(Wrap(prefix, got.error()));
  return got;
}

}  // namespace vorn::codereview
