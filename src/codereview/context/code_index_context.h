#pragma once
// The code-index source: brings the repository's code index up to date with a short incremental
// run, searches every namespace the repository's code may live in with a hybrid query, fuses the
// answers and gives the best rows as "indexed_code" snippets, with one evidence status per
// namespace.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/context/turbopuffer_index.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

inline constexpr auto kCodeIndexRefreshTimeout = std::chrono::seconds(90);

class CodeIndexRetriever final : public ContextRetriever, public evidenceNamer {
 public:
  std::shared_ptr<const indexStore> Store;  // null: made from the environment per retrieval
  std::vector<codeIndexTarget> Namespaces;  // empty: refresh, then derive from the repository
  int Limit = 0;                            // 0 or less: 48
  embedderFactory EmbedderFor;              // empty: defaultEmbedderFactory
  std::chrono::milliseconds RefreshLimit = kCodeIndexRefreshTimeout;

  // Never an error: every problem becomes an evidence status.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
  std::string EvidenceSource() const override { return "code index"; }
};

// Null when VORN_REVIEW_CODE_INDEX is "0"; the limit from VORN_REVIEW_CODE_INDEX_TOP_K.
std::shared_ptr<const ContextRetriever> codeIndexRetrieverFromEnv();

// The two query texts of one retrieval.
struct codeIndexQueries {
  std::string Symbols;  // identifier words
  std::string Body;     // descriptive text
};
codeIndexQueries codeIndexQueryText(const RetrieveInput& input);

// The changed files (else the scan's files), inside the focus, at most 80: the file signals that
// the code index, sessions and review knowledge share.
std::vector<std::string> reviewSignalFiles(const RetrieveInput& input);
// Identifiers of the changed lines and file names, most frequent first; at most limit when above 0.
std::vector<std::string> changedIdentifiers(const std::vector<DiffSnippet>& diffs,
                                            const std::vector<std::string>& files, int limit);
// The camel-case and separator parts of an identifier; none unless there are at least two.
std::vector<std::string> splitIdentifier(std::string_view identifier);
// The added lines' texts, trimmed, up to limit bytes with their newlines.
std::string addedDiffText(const std::vector<DiffSnippet>& diffs, size_t limit);

// The trimmed organisation id of the upload credentials, or "".
std::string reviewOrgID();
// The namespaces to search: VORN_REVIEW_CODE_INDEX_NAMESPACE, else the repository's candidates.
std::vector<codeIndexTarget> codeIndexTargets(const Context& ctx, std::string_view root);
// The incremental index run before a search; its requests are stopped when the limit passes.
// Failures and work done are recorded.
void refreshCodeIndex(const Context& ctx, std::string_view root, const std::shared_ptr<EvidenceLog>& evidence,
                      std::chrono::milliseconds limit = kCodeIndexRefreshTimeout);

// "index last written N day(s) ago; ..." for a namespace written 14 days or more before now.
std::string codeIndexFreshnessDetail(const indexProbe& probe, std::chrono::system_clock::time_point now);
std::string codeIndexRowFile(const indexRow& row);
std::string codeIndexRowKey(const indexRow& row);
// Snippets of the fused rows; namespaces and cautions are looked up by the row key.
std::vector<ContextSnippet> codeIndexSnippets(const std::vector<indexRow>& rows, int limit,
                                              const std::map<std::string, std::string>& namespaceByKey,
                                              const std::map<std::string, std::string>& cautionByNamespace);

}  // namespace vorn::codereview
