#pragma once
// The review's reading side of the vector store: what a namespace holds (the metadata probe), one
// ranked query with up to three legs that the store fuses, a query embedding per vector width,
// the fusion of several namespaces' answers, and the value rules every retriever applies to rows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "codereview/report/review_brief.h"
#include "codereview/scan/git_readonly.h"
#include "semantic/embedder.h"

namespace vorn::codereview {

struct EvidenceLog;

// One result row: the attribute values by name, as the store's JSON gives them.
using indexRow = base::json::Json;

// A namespace a retriever searches, and where the name came from (for the evidence texts).
struct codeIndexTarget {
  std::string Namespace;
  std::string Origin;
};

// What the metadata probe learned about one namespace.
struct indexProbe {
  std::string Namespace;  // as the caller gave it
  bool Exists = false;
  int Dimensions = 0;       // width of the "vector" attribute, 0 when none
  std::string BodyField;    // full-text attribute holding the row's text, or ""
  std::string SymbolField;  // "symbol" when it is full-text searchable, or ""
  std::set<std::string, std::less<>> Filterable;
  std::set<std::string, std::less<>> Fields;
  int64_t RowCount = 0;
  std::optional<int64_t> LastWrite;  // Unix nanoseconds
  std::optional<Error> Err;

  // Exists, no error, and some text or vector column to rank by.
  bool Usable() const;
  bool Has(std::string_view attribute) const;
  // The candidates the schema lists, in the candidates' order; empty (all) without a schema.
  std::vector<std::string> IncludeAttributes(const std::vector<std::string>& candidates) const;
};

// One logical query: a symbol BM25 leg, a body BM25 leg and a vector ANN leg, each when its
// inputs are there.
struct indexQuery {
  semantic::Vector Vector;
  std::string SymbolField;
  std::string SymbolQuery;
  std::string BodyField;
  std::string BodyQuery;
  int Limit = 0;                               // 0 or less: 48
  base::json::Json Filters;                    // null: none
  std::vector<std::string> IncludeAttributes;  // empty: every attribute

  int Legs() const;
};

// The request body of a query: one leg alone, or several fused by reciprocal rank.
Result<base::json::Json> indexQueryPayload(const indexQuery& q);

class indexStore {
 public:
  virtual ~indexStore() = default;
  // Never fails its caller: problems are in the probe's Err; a missing namespace has Exists false.
  virtual indexProbe Probe(const Context& ctx, const std::string& ns) const = 0;
  virtual Result<std::vector<indexRow>> Query(const Context& ctx, const std::string& ns,
                                              const indexQuery& q) const = 0;
};

inline constexpr size_t kIndexQueryReplyLimit = 4u << 20;
inline constexpr size_t kStoreReplyLimit = 8u << 20;

// The vector store's REST version 2 with a Bearer key; holds no mutable state, so one value
// serves every task of a retrieval.
class turboPufferIndexStore final : public indexStore {
 public:
  turboPufferIndexStore(std::string apiKey, std::string baseURL);
  indexProbe Probe(const Context& ctx, const std::string& ns) const override;
  Result<std::vector<indexRow>> Query(const Context& ctx, const std::string& ns,
                                      const indexQuery& q) const override;

 private:
  std::string apiKey_;
  std::string baseURL_;
  base::http::Client http_;
};

std::shared_ptr<const indexStore> newTurboPufferIndexStore(std::string apiKey, std::string baseURL);
// The store of TURBOPUFFER_API_KEY and VORN_TPUF_BASE_URL; without a key, null after recording the
// source as "disabled".
std::shared_ptr<const indexStore> indexStoreFromEnv(const std::string& source,
                                                    const std::shared_ptr<EvidenceLog>& evidence);

// The texts by which the fixed-namespace stores (legacy context, review knowledge) tell their
// failures apart.
struct namespaceQueryTexts {
  std::string building;   // HTTP 202
  std::string status;     // prefix of "status %s"
  std::string transport;  // prefix of a transport error
  std::string marshal;
  std::string decode;
};

// A store bound to one namespace when it is made ("/" stripped from both ends).
class fixedNamespaceStore {
 protected:
  fixedNamespaceStore(std::string apiKey, std::string baseURL, std::string ns);
  // POSTs the body to the namespace's query endpoint; the first JSON value of the reply.
  Result<base::json::Json> post(const Context& ctx, const base::json::Json& body,
                                const namespaceQueryTexts& texts) const;

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::string namespace_;
  base::http::Client http_;
};

// The namespace as one path segment: blanks trimmed, "/" stripped from both ends.
std::string cleanNamespace(std::string_view ns);
// "empty namespace" for a blank name; "." and ".." are refused too.
Status checkNamespace(std::string_view ns);

// An embedder for a vector width, and its label for the evidence texts; Embedder null: none.
using reviewResourceEmbedder = semantic::Embedder;
struct widthEmbedder {
  std::shared_ptr<reviewResourceEmbedder> Embedder;
  std::string Label;
};
using embedderFactory = std::function<widthEmbedder(int width)>;

widthEmbedder defaultEmbedderFactory(int width);
// The embedding model for a width, "" when there is none.
std::string embedModelForDimensions(int width);

// The per-namespace record of a fan-out.
struct namespaceResult {
  codeIndexTarget target;
  indexProbe probe;
  std::vector<indexRow> rows;
  std::optional<Error> err;
  bool queried = false;
};

// One probe per target, all at once; by namespace.
std::map<std::string, indexProbe> probeNamespaces(const Context& ctx, const indexStore& store,
                                                  const std::vector<codeIndexTarget>& targets);
// One query vector per width of the usable probes, one embedding call per width, all at once.
// Failures and widths without a model are recorded in the evidence under the source name.
std::map<int, semantic::Vector> embedForWidths(const Context& ctx, const std::string& source,
                                               const std::map<std::string, indexProbe>& probes,
                                               const std::string& text, const embedderFactory& factory,
                                               const std::shared_ptr<EvidenceLog>& evidence);
// One result per target in target order; each usable namespace whose query (from build) has a
// leg is queried in its own task.
std::vector<namespaceResult> queryNamespaces(const Context& ctx, const indexStore& store,
                                             const std::vector<codeIndexTarget>& targets,
                                             const std::map<std::string, indexProbe>& probes,
                                             const std::function<indexQuery(const indexProbe&)>& build);

using rowKeyFunc = std::function<std::string(const indexRow&)>;
// Reciprocal-rank fusion (constant 60) of ranked lists; rows with an empty key are skipped; of
// rows sharing a key the one with the longest body is kept.
std::vector<indexRow> fuseRankedRows(const std::vector<std::vector<indexRow>>& lists, const rowKeyFunc& key);

// The rows of every namespace that answered, fused, and the namespace each row key came from
// (the later namespace in target order for a key found in several).
struct fusedNamespaceRows {
  std::vector<indexRow> rows;
  std::map<std::string, std::string> namespaceByKey;
};
fusedNamespaceRows fuseNamespaceResults(const std::vector<namespaceResult>& results, const rowKeyFunc& key);
// Snippets per namespace: their Source without "turbopuffer:".
std::map<std::string, int> snippetsPerNamespace(const std::vector<ContextSnippet>& snippets);

// The row's attribute, null when absent.
const base::json::Json& rowValue(const indexRow& row, std::string_view name);
// Text trimmed; numbers in decimal (no exponent); anything else "".
std::string stringValue(const base::json::Json& value);
// Integers as they are; floats truncated toward zero; anything else 0.
int64_t intValue(const base::json::Json& value);
// Text trimmed; lists as their non-empty string forms joined by ", "; anything else "".
std::string displayAttribute(const base::json::Json& value);
// The longest string form of "content", "text" and "body", in bytes.
size_t indexRowBodyLength(const indexRow& row);
// The first non-blank string form of the named attributes.
std::string firstRowString(const indexRow& row, std::initializer_list<std::string_view> names);

// The variable, trimmed, as a decimal integer above 0; else the default.
int reviewEnvInt(const char* name, int fallback);
// Trimmed, trailing "/" removed, one trailing "/v1" removed; the public API base when empty.
std::string normalizeReviewOpenAIBaseURL(std::string_view raw);
// The trimmed variable, "" when unset.
std::string reviewEnv(const char* name);
// A source switch: off only when the trimmed value is "0".
bool reviewSwitchOn(const char* name);

}  // namespace vorn::codereview
