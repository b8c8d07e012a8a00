#pragma once
// The repository's own review policy, REVIEW.md at its root: its text (summarised when long),
// the web pages it links to, the reviewer models its prose asks for and its high-risk paths.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

inline constexpr int maxReviewPolicySummaryBytes = 8000;
inline constexpr int maxReviewReferenceSummaryBytes = 5000;
inline constexpr int64_t maxReviewReferenceRawBytes = 1048576;
inline constexpr std::chrono::seconds reviewReferenceTimeout{8};

// One web page the policy links to.
struct ReviewReference {
  std::string URL;
  std::string Status;  // "ok" or "failed"
  std::string Summary;
  std::string Error;
  int64_t ByteSize = 0;  // bytes read, at most one past the page limit
  bool Summarized = false;
  bool Capped = false;  // the page was longer than the limit
};

struct ReviewModelHint {
  std::string Provider;  // "openai" or "anthropic"
  std::string Model;
  std::string Role;  // a role word or "general"
  std::string Raw;   // the trimmed line it came from
};

struct RiskPath {
  std::string Glob;
  std::string Message;
  std::string Raw;
};

struct ReviewPolicy {
  bool Present = false;
  std::string Path;
  int64_t ByteSize = 0;
  std::string Text;
  bool Summarized = false;
  std::vector<std::string> URLs;            // distinct, sorted
  std::vector<ReviewReference> References;  // one per URL, in the order of URLs
  std::vector<ReviewModelHint> ModelHints;
  std::vector<codereview::RiskPath> RiskPaths;
  std::vector<std::string> Diagnostics;

  // The policy and its fetched pages as brief context.
  std::vector<ContextSnippet> ContextSnippets() const;
  // Query text for the retrievers; "" when there is no policy.
  std::string QueryText() const;
  // Models asked for the review legs: Anthropic hints that are not for the judge.
  std::vector<std::string> AnthropicModelHints() const;
  std::string AnthropicModelHint() const;
  // The Anthropic model asked for the judge, or "".
  std::string JudgeModelHint() const;
};

OJson ToJSON(const ReviewReference& r);
OJson ToJSON(const ReviewModelHint& h);
OJson ToJSON(const codereview::RiskPath& p);
OJson ToJSON(const ReviewPolicy& p);

// Reads <repoRoot>/REVIEW.md (a regular file inside the repository only) and fetches the pages
// it links to. Never fails: without the file the policy is not present.
ReviewPolicy LoadReviewPolicy(const Context& ctx, std::string_view repo_root);
// The options' policy, or an empty one when they carry none.
const ReviewPolicy& reviewPolicyOf(const Options& opts);

// A changed path against a risk-path glob: shell-style, "*" not crossing "/", plus the "**"
// forms; a malformed pattern matches nothing.
bool MatchRiskPathGlob(std::string_view pattern, std::string_view file);

std::pair<std::string, bool> summarizeReviewText(std::string_view text, int max_bytes);
std::string trimReviewTextAtBoundary(std::string_view text, int max_bytes);
std::string normalizeReviewWhitespace(std::string_view text);
std::string plainReviewReferenceText(std::string_view content_type, std::string_view text);

std::vector<std::string> extractReviewPolicyURLs(std::string_view text);
std::vector<codereview::RiskPath> parseReviewRiskPaths(std::string_view text);
std::vector<ReviewModelHint> parseReviewModelHints(std::string_view text);
std::string inferReviewModelProvider(std::string_view model);
std::string normalizeReviewModel(std::string_view provider, std::string_view model);
std::string inferReviewModelRole(std::string_view line);

// Whether a policy link may be fetched from this numeric address: never loopback, link-local,
// private, unspecified or multicast; 127.0.0.1 only with VORN_REVIEW_POLICY_ALLOW_LOOPBACK=1.
bool reviewReferenceAddressAllowed(const std::string& address);
std::vector<ReviewReference> fetchReviewReferences(const Context& ctx, const std::vector<std::string>& urls);
ReviewReference fetchReviewReference(const Context& ctx, const base::http::Client& client,
                                     const std::string& url);

}  // namespace vorn::codereview
