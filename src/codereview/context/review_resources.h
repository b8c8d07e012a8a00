#pragma once
// The review-knowledge source: chunks of a curated collection of review rules and failure modes
// in one vector-store namespace, found from the review's retrieval signals (files, languages,
// frameworks, risk tags, categories, intents, hints and the policy) once over the whole corpus
// and once restricted to the chunks tagged for the signals.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/context/turbopuffer_index.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

// The retrieval signals of one review.
struct reviewResourceSignalSet {
  std::vector<std::string> Files;
  std::vector<std::string> Languages;
  std::vector<std::string> Frameworks;
  std::vector<std::string> RiskTags;
  std::vector<std::string> Categories;
  std::vector<std::string> Hints;
  std::vector<std::string> Intents;
  std::string PolicyQuery;
};

reviewResourceSignalSet reviewResourceSignals(const RetrieveInput& input);
std::string reviewResourceQueryText(const Options& opts, const reviewResourceSignalSet& signals);
// The corpus conditions with an "Or" of the signal conditions; null when no signal applies.
base::json::Json reviewResourceSignalFilter(const reviewResourceSignalSet& signals);
std::vector<std::string> categoriesForReview(const Options& opts);
std::vector<std::string> categoriesForReviewScope(std::string_view scope);
std::vector<std::string> reviewResourceIntents(const Options& opts);
// The policy's query text when the options carry a policy, else "".
std::string reviewPolicyQueryText(const Options& opts);

struct reviewResourceQuery {
  semantic::Vector Vector;
  std::string Text;          // for the BM25 leg on "body"
  int Limit = 0;             // 0 or less: 8
  base::json::Json Filters;  // null: none
};

class reviewResourceStore {
 public:
  virtual ~reviewResourceStore() = default;
  virtual Result<std::vector<indexRow>> Query(const Context& ctx, const reviewResourceQuery& q) const = 0;
};

class turboPufferReviewResourceStore final : public reviewResourceStore, private fixedNamespaceStore {
 public:
  turboPufferReviewResourceStore(std::string apiKey, std::string baseURL, std::string ns);
  Result<std::vector<indexRow>> Query(const Context& ctx, const reviewResourceQuery& q) const override;
};

class ReviewResourceRetriever final : public ContextRetriever, public evidenceNamer {
 public:
  std::shared_ptr<reviewResourceEmbedder> Embedder;
  std::shared_ptr<const reviewResourceStore> Store;
  std::string Namespace;  // labels the snippets
  int Limit = 0;

  // Records nothing itself; embedding and corpus-query failures are its error.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
  std::string EvidenceSource() const override { return "review knowledge"; }
};

// Null when VORN_REVIEW_RESOURCES is "0" or the embeddings or vector-store key is missing.
std::shared_ptr<const ContextRetriever> reviewResourceRetrieverFromEnv();

std::vector<ContextSnippet> reviewResourceSnippets(const std::vector<indexRow>& rows, int limit,
                                                   std::string_view ns);
std::string reviewResourceSnippetText(std::string_view title, const indexRow& row, std::string_view text);

}  // namespace vorn::codereview
