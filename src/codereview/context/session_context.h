#pragma once
// Two sources of rows written into the vector store outside this program: recall of the captured
// agent sessions behind the changed code, and the legacy indexed context (code and session rows
// of one configured namespace).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/context/turbopuffer_index.h"
#include "codereview/report/review_brief.h"

namespace vorn::codereview {

class SessionContextRetriever final : public ContextRetriever, public evidenceNamer {
 public:
  std::shared_ptr<const indexStore> Store;  // null: made from the environment per retrieval
  std::vector<codeIndexTarget> Namespaces;  // empty: derived per retrieval
  int Limit = 0;                            // 0 or less: 6
  embedderFactory EmbedderFor;              // empty: defaultEmbedderFactory

  // Never an error: every problem becomes an evidence status.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
  std::string EvidenceSource() const override { return "indexed sessions"; }
};

// Null when VORN_REVIEW_SESSION_CONTEXT is "0"; the limit from VORN_REVIEW_SESSION_CONTEXT_TOP_K.
std::shared_ptr<const ContextRetriever> sessionContextRetrieverFromEnv();

// VORN_REVIEW_SESSION_NAMESPACE, else the organisation's session namespace and the legacy one.
std::vector<codeIndexTarget> sessionNamespaceTargets(std::string_view root, std::string_view repoFullName);
std::string sessionQueryText(const RetrieveInput& input);
std::string sessionRowKey(const indexRow& row);
std::vector<ContextSnippet> sessionSnippets(const std::vector<indexRow>& rows, int limit,
                                            const std::map<std::string, std::string>& namespaceByKey);

// ---- legacy indexed context ----

struct indexedContextQuery {
  semantic::Vector Vector;
  int Limit = 0;             // 0 or less: 8
  base::json::Json Filters;  // null: none
  std::vector<std::string> IncludeAttributes;
};

class indexedContextStore {
 public:
  virtual ~indexedContextStore() = default;
  virtual Result<std::vector<indexRow>> Query(const Context& ctx, const indexedContextQuery& q) const = 0;
};

class turboPufferIndexedContextStore final : public indexedContextStore, private fixedNamespaceStore {
 public:
  turboPufferIndexedContextStore(std::string apiKey, std::string baseURL, std::string ns);
  Result<std::vector<indexRow>> Query(const Context& ctx, const indexedContextQuery& q) const override;
};

class IndexedContextRetriever final : public ContextRetriever, public evidenceNamer {
 public:
  std::shared_ptr<reviewResourceEmbedder> Embedder;
  std::shared_ptr<const indexedContextStore> Store;
  std::string Namespace;  // labels the snippets
  int Limit = 0;

  // Records nothing itself; embedding and query failures are its error.
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
  std::string EvidenceSource() const override { return "legacy indexed context"; }
};

// Null when VORN_REVIEW_INDEXED_CONTEXT is "0" or the legacy index settings are not enabled and valid.
std::shared_ptr<const ContextRetriever> indexedContextRetrieverFromEnv();

base::json::Json indexedContextFilter(std::string_view repoRoot);
std::vector<ContextSnippet> indexedContextSnippets(const std::vector<indexRow>& rows, int limit,
                                                   std::string_view ns);

}  // namespace vorn::codereview
