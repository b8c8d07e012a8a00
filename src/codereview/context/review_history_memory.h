#pragma once
// Recall of earlier review findings and summaries of the same repository through the cloud
// service's review-history search.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client/client.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

class ReviewHistoryRetriever final : public ContextRetriever, public evidenceNamer {
 public:
  cloud::Client Client;  // absent when the cloud is off
  int Limit = 0;         // 0 or less: 8

  // The cloud search's error is the retriever's; no client or no repository name gives nothing.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
  std::string EvidenceSource() const override { return "prior review findings"; }
};

// Null when VORN_REVIEW_HISTORY_CONTEXT is "0" or the cloud is off; the limit from
// VORN_REVIEW_HISTORY_TOP_K.
std::shared_ptr<const ContextRetriever> reviewHistoryRetrieverFromEnv();

std::string reviewHistoryQuery(const Options& opts, const RepoFacts& facts,
                               const std::vector<ReviewHint>& hints);
std::vector<ContextSnippet> reviewHistorySnippets(const cloud::CodeReviewHistorySearchResult& result,
                                                  int limit);
// The language name of a path's extension, "" when it has none the history knows.
std::string reviewHistoryLanguage(std::string_view path);

}  // namespace vorn::codereview
