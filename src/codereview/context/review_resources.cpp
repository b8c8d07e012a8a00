/*
 * Finds chunks of review guidance for one review and renders them as context snippets. The review
 * input is reduced to a set of signals, which feed both the query text and the tag filter. The
 * text is embedded once, and the vector serves two store queries: one over the curated corpus,
 * then one narrowed to chunks matching the signals. The rows are joined in that order,
 * de-duplicated and cut to the limit, so corpus rows get the first places. A failed embedding or
 * corpus query fails the retrieval, while a failed tag query does not.
 */
#include "codereview/context/review_resources.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "codereview/context/code_index_context.h"
#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/policy/triage.h"
#include "semantic/config.h"
#include "semantic/turbopuffer.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;

namespace {

constexpr int kDefaultLimit = 8;
constexpr int kDeepLimit = 24;
// Bounds the file list in the query text alone; languages, frameworks and risk tags are still
// derived from the full list.
constexpr size_t kQueryFiles = 30;
constexpr const char* kDefaultNamespace = "vorn-review-knowledge";

// Curated chunks that are not research material, not historical and not superseded.
Json corpusConditions() {
  // The conditions are returned without their "And", so that callers can append more before
  // wrapping them. The tag filter does this with its "Or" group.
  return Json::array({Json::array({"source_kind", "Eq", "review_corpus"}),
                      Json::array({"tier", "NotEq", "research"}), Json::array({"historical", "Eq", false}),
                      Json::array({"superseded_by", "Eq", ""})});
}

// One ranked search, used for the vector and the text leg alike. Both get the same limit and
// filters, so neither leg can bring in rows the other was told to exclude.
Json knowledgeLeg(Json rank_by, int limit, const Json& filters) {
  Json l = Json::object();
  l["rank_by"] = std::move(rank_by);
  l["limit"] = Json{{"total", limit}};
  l["include_attributes"] = true;
  // A null filter is left out of the request altogether instead of being sent as a JSON null.
  if (!filters.is_null()) l["filters"] = filters;
  return l;
}

Error decodeError(const Json& v, std::string_view what) {
  return Wrap("decode review resource query",
              Err("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what)));
}

Result<std::vector<indexRow>> rowsOf(const Json& obj) {
  std::vector<indexRow> rows;
  auto it = obj.find("rows");
  // An absent or null "rows" means no rows, while any other non-array value is a decode error.
  if (it == obj.end() || it->is_null()) return rows;
  if (!it->is_array()) return Fail(decodeError(*it, "rows"));
  for (const auto& row : *it) rows.push_back(row);
  return rows;
}

}  // namespace

// ---- signals and query text ----

std::string reviewPolicyQueryText(const Options& opts) {
  return opts.ReviewPolicy ? opts.ReviewPolicy->QueryText() : "";
}

// Picks the knowledge tiers for a scope, ignoring case and outer spaces: " Testing " gives process
// and style. A scope not named here, including an empty one, falls through to all four tiers.
std::vector<std::string> categoriesForReviewScope(std::string_view scope) {
  const std::string s = base::ToLower(TrimSpace(scope));
  if (s == "docs" || s == "onboarding" || s == "architecture" || s == "maintainability")
    return {"process", "language", "style"};
  if (s == "testing") return {"process", "style"};
  if (s == "security") return {"security"};
  if (s == "performance") return {"language", "style"};
  if (s == "dependencies") return {"security", "style"};
  return {"process", "language", "style", "security"};
}

std::vector<std::string> categoriesForReview(const Options& opts) {
  // A deep, prompted or patch-focused review can touch any subject, so its scope does not narrow
  // the tiers.
  if (opts.Deep || !base::IsBlank(opts.Prompt) || opts.PatchFocused)
    return {"process", "language", "style", "security"};
  return categoriesForReviewScope(opts.Scope);
}

std::vector<std::string> reviewResourceIntents(const Options& opts) {
  std::vector<std::string> out = {
      "changed-line bug and regression checks",
      "security authn authz secret token and webhook verification checks",
      "data correctness migration transaction and partial failure checks",
      "race concurrency retry and idempotency checks",
      "error handling timeout cancellation and external API failure checks",
      "focused test coverage for changed behavior",
      "production observability logs errors metrics and status checks",
  };
  // One branch at most applies, in this order: a deep review that also has a prompt gets the deep
  // intents and not the prompt ones. A patch-focused review with neither keeps just the seven
  // common intents.
  if (opts.Deep) {
    out.insert(out.end(), {"Module Interface Depth locality and adapter architecture checks",
                           "performance scalability and resource usage checks",
                           "supply-chain dependency CI and deployment checks",
                           "documentation onboarding and REVIEW.md policy checks"});
  } else if (!base::IsBlank(opts.Prompt)) {
    out.insert(out.end(),
               {"user review_prompt checks", "broader codebase impact checks for the prompted concern"});
  } else if (!opts.PatchFocused) {
    out.push_back("requested scope " + TrimSpace(opts.Scope) + " checks");
  }
  return out;
}

reviewResourceSignalSet reviewResourceSignals(const RetrieveInput& input) {
  reviewResourceSignalSet s;
  s.Files = reviewSignalFiles(input);
  // Files must be filled first, since the language, framework and risk tags are computed from it.
  s.Languages = languageTagsForFiles(s.Files);
  s.Frameworks = frameworkTagsForFiles(s.Files, input.Facts.DependencyFiles);
  // Risk tags already in the plan are used as they are; they are worked out again only when the
  // plan has none.
  s.RiskTags = input.Plan.RiskTags.empty()
                   ? riskTagsForReview(s.Files, input.Facts.DependencyFiles, input.Options)
                   : input.Plan.RiskTags;
  s.Categories = categoriesForReview(input.Options);
  s.Intents = reviewResourceIntents(input.Options);
  for (const auto& h : input.Hints)
    if (std::string title = TrimSpace(h.Title); !title.empty()) s.Hints.push_back(std::move(title));
  // Sorting makes the query text, and so the embedded input, independent of the order in which the
  // hints were produced.
  std::sort(s.Hints.begin(), s.Hints.end());
  s.PolicyQuery = reviewPolicyQueryText(input.Options);
  return s;
}

std::string reviewResourceQueryText(const Options& opts, const reviewResourceSignalSet& s) {
  // Works on a copy, because the signal set is const and the tag filter is built from it
  // afterwards.
  std::vector<std::string> files = s.Files;
  if (files.size() > kQueryFiles) files.resize(kQueryFiles);
  std::vector<std::string> lines = {
      "VORN code review resource query",
      "profile: " + reviewProfile(opts),
      "scope: " + opts.Scope,
      std::string("depth: ") + (opts.Deep ? "deep" : "shallow"),
      "focus: " + TrimSpace(opts.Focus),
      "review prompt: " + TrimSpace(opts.Prompt),
      "primary task: find concrete review rules and failure modes for the current code change",
      "review intents: " + base::Join(s.Intents, "; "),
      "languages: " + base::Join(s.Languages, " "),
      "frameworks: " + base::Join(s.Frameworks, " "),
      "risk tags: " + base::Join(s.RiskTags, " "),
      "categories: " + base::Join(s.Categories, " "),
      "hints: " + base::Join(s.Hints, " "),
      "changed files: " + base::Join(files, " "),
  };
  // The policy gets its own block at the end, and a review without one gets no empty heading.
  if (std::string policy = TrimSpace(s.PolicyQuery); !policy.empty())
    lines.push_back("review policy direction:\n" + policy);
  return base::Join(lines, "\n");
}

Json reviewResourceSignalFilter(const reviewResourceSignalSet& s) {
  Json collected = Json::array();
  if (!s.Categories.empty()) collected.push_back(Json::array({"tier", "In", s.Categories}));
  if (!s.Languages.empty()) collected.push_back(Json::array({"language_tags", "ContainsAny", s.Languages}));
  if (!s.Frameworks.empty())
    collected.push_back(Json::array({"framework_tags", "ContainsAny", s.Frameworks}));
  // Each risk tag list is tested against two attributes, so a chunk carrying the tag in either one
  // matches.
  if (!s.RiskTags.empty()) {
    collected.push_back(Json::array({"risk_tag_values", "ContainsAny", s.RiskTags}));
    collected.push_back(Json::array({"review_tag_values", "ContainsAny", s.RiskTags}));
  }
  // Null tells the caller to skip the tagged query. categoriesForReview returns at least one tier
  // in every branch, so signals built by reviewResourceSignals do give a filter.
  if (collected.empty()) return nullptr;
  Json all = corpusConditions();
  // The signal conditions are alternatives inside one "Or", while the corpus conditions stay
  // mandatory. A chunk tagged for the right language is still left out when it is superseded or
  // historical.
  all.push_back(Json::array({"Or", std::move(collected)}));
  return Json::array({"And", std::move(all)});
}

// ---- store ----

turboPufferReviewResourceStore::turboPufferReviewResourceStore(std::string apiKey, std::string baseURL,
                                                               std::string ns)
    : fixedNamespaceStore(std::move(apiKey), std::move(baseURL), std::move(ns)) {}

Result<std::vector<indexRow>> turboPufferReviewResourceStore::Query(const Context& ctx,
                                                                    const reviewResourceQuery& q) const {
  const int limit = q.Limit > 0 ? q.Limit : kDefaultLimit;
  // The vector is converted before anything is sent, so a vector that cannot be written as JSON
  // costs no request.
  auto vec = semantic::vectorJSON(q.Vector);
  if (!vec) return Fail(Wrap("marshal review resource query", vec.error()));
  Json vectorLeg = knowledgeLeg(Json::array({"vector", "ANN", std::move(*vec)}), limit, q.Filters);
  Json body;
  // Without text there is nothing for BM25 to rank, so the vector leg becomes the whole request.
  // With text both legs go out together and the store merges them by reciprocal rank fusion (RRF).
  if (base::IsBlank(q.Text)) {
    body = std::move(vectorLeg);
  } else {
    body = Json{
        {"queries", Json::array({std::move(vectorLeg),
                                 knowledgeLeg(Json::array({"body", "BM25", q.Text}), limit, q.Filters)})},
        {"rerank_by", Json::array({"RRF"})}};
  }
  auto doc = post(ctx, body,
                  {.building = "review resource index is still building",
                   .status = "query review resources",
                   .transport = "query review resources",
                   .marshal = "marshal review resource query",
                   .decode = "decode review resource query"});
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return std::vector<indexRow>{};
  // Rows may sit at the top level or inside the first entry of "results". The top level is tried
  // first, and "results" is read only when it gave neither an error nor a row.
  auto rows = rowsOf(*doc);
  if (!rows || !rows->empty()) return rows;
  auto results = doc->find("results");
  if (results == doc->end() || results->is_null()) return rows;
  if (!results->is_array()) return Fail(decodeError(*results, "results"));
  if (results->empty() || results->front().is_null()) return rows;
  if (!results->front().is_object()) return Fail(decodeError(results->front(), "result"));
  return rowsOf(results->front());
}

// ---- retriever ----

std::shared_ptr<const ContextRetriever> reviewResourceRetrieverFromEnv() {
  if (!reviewSwitchOn("VORN_REVIEW_RESOURCES")) return nullptr;
  // The general key wins over the VORN one here, whereas for the base URL below the VORN variable
  // wins.
  const std::string embedKey =
      semantic::firstNonEmptyString({reviewEnv("OPENAI_API_KEY"), reviewEnv("VORN_OPENAI_API_KEY")});
  const std::string storeKey = reviewEnv("TURBOPUFFER_API_KEY");
  if (embedKey.empty() || storeKey.empty()) return nullptr;
  std::string ns = reviewEnv("VORN_REVIEW_KNOWLEDGE_NAMESPACE");
  if (ns.empty()) ns = kDefaultNamespace;
  const std::string embedBase = normalizeReviewOpenAIBaseURL(semantic::firstNonEmptyString(
      {reviewEnv("VORN_OPENAI_BASE_URL"), reviewEnv("OPENAI_BASE_URL"), semantic::kDefaultOpenAIBaseURL}));
  const std::string model =
      semantic::firstNonEmptyString({reviewEnv("VORN_OPENAI_EMBEDDING_MODEL"), "text-embedding-3-small"});
  auto r = std::make_shared<ReviewResourceRetriever>();
  // Trailing slashes are cut from the base URL before it reaches the embedder.
  r->Embedder = std::make_shared<semantic::OpenAIEmbedder>(embedKey, base::TrimRight(embedBase, "/"), model,
                                                           reviewEnvInt("VORN_EMBEDDING_DIMENSIONS", 512));
  r->Store = std::make_shared<turboPufferReviewResourceStore>(
      storeKey,
      semantic::firstNonEmptyString({reviewEnv("VORN_TPUF_BASE_URL"), semantic::kDefaultTurboPufferBaseURL}),
      ns);
  r->Namespace = ns;
  r->Limit = reviewEnvInt("VORN_REVIEW_RESOURCES_TOP_K", kDefaultLimit);
  return r;
}

Result<std::vector<ContextSnippet>> ReviewResourceRetriever::Retrieve(const Context& ctx,
                                                                      RetrieveInput input) const {
  if (!Embedder || !Store) return std::vector<ContextSnippet>{};
  // The plan can switch this source off only when it carries a triage class. With an empty class
  // the search runs even though RunReviewResources is false.
  if (!input.Plan.RunReviewResources && !input.Plan.Triage.Class.empty())
    return std::vector<ContextSnippet>{};
  const reviewResourceSignalSet signals = reviewResourceSignals(input);
  const std::string text = reviewResourceQueryText(input.Options, signals);
  auto vectors = Embedder->Embed(ctx.stop, {text});
  if (!vectors) return Fail(vectors.error());
  // One text went in, so exactly one vector must come back; the check also guards the front() call
  // below.
  if (vectors->size() != 1)
    return Fail("review resource embedding returned " + std::to_string(vectors->size()) + " vectors");
  int limit = Limit;
  // The deep floor is applied before the default. A deep review with Limit 0 gets 24, a shallow
  // one 8, and a deep one configured to 40 keeps 40.
  if (input.Options.Deep && limit < kDeepLimit) limit = kDeepLimit;
  if (limit < 1) limit = kDefaultLimit;

  reviewResourceQuery corpus;
  corpus.Vector = vectors->front();
  corpus.Text = text;
  // The general pass asks for half the limit, so it cannot crowd out the tagged rows: a limit of 8
  // asks for 4 and a deep 24 asks for 12. The minimum of 2 applies to limits below 4.
  corpus.Limit = std::max(limit / 2, 2);
  corpus.Filters = Json::array({"And", corpusConditions()});
  auto rows = Store->Query(ctx, corpus);
  if (!rows) return Fail(rows.error());
  if (Json tags = reviewResourceSignalFilter(signals); !tags.is_null()) {
    // The copy carries over the vector and text, so the second query needs no second embedding.
    reviewResourceQuery tagged = corpus;
    tagged.Limit = limit;
    tagged.Filters = std::move(tags);
    // The corpus rows stand on their own; a failed tag query only narrows the answer.
    if (auto more = Store->Query(ctx, tagged)) rows->insert(rows->end(), more->begin(), more->end());
  }
  return reviewResourceSnippets(*rows, limit, Namespace);
}

std::string reviewResourceSnippetText(std::string_view title, const indexRow& row, std::string_view text) {
  std::string s;
  if (!title.empty()) s += "Review resource: " + std::string(title) + "\n";
  for (const char* name : {"publisher", "source_url", "url", "tier", "authority", "precedence_group",
                           "section_path", "language_tags", "cwe_ids", "usefulness_rank"}) {
    // Attributes with no displayable value get no line, so the header lists just what the row has.
    if (std::string v = displayAttribute(rowValue(row, name)); !v.empty())
      s += std::string(name) + ": " + v + "\n";
  }
  s += "\n";
  s += text;
  return TrimSpace(s);
}

std::vector<ContextSnippet> reviewResourceSnippets(const std::vector<indexRow>& rows, int limit,
                                                   std::string_view ns) {
  std::string label = TrimSpace(ns);
  if (label.empty()) label = kDefaultNamespace;
  if (limit <= 0) limit = kDefaultLimit;
  std::vector<ContextSnippet> out;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    // The limit counts kept snippets, not rows read, so duplicates and rows without a body do not
    // use it up.
    if (static_cast<int>(out.size()) >= limit) break;
    std::string body = firstRowString(row, {"body", "text"});
    if (body.empty()) continue;
    std::string sourceID = firstRowString(row, {"source_id", "url"});
    std::string chunk = firstRowString(row, {"chunk_id", "chunk_index"});
    // Both store queries can return the same chunk; the first copy wins, which keeps the corpus
    // pass's order. Source "guide" and chunk "3" give the key "guide#3".
    if (!seen.insert(sourceID + "#" + chunk).second) continue;
    ContextSnippet s;
    s.Kind = "review_resource";
    s.Title = stringValue(rowValue(row, "title"));
    s.URL = firstRowString(row, {"source_url", "url"});
    // A row that names no publisher gets one derived from its URL, so the URL has to be set first.
    s.Publisher = firstNonEmpty({stringValue(rowValue(row, "publisher")), publisherFromURLHost(s.URL)});
    s.Ref = chunk.empty() ? sourceID : sourceID + "#" + chunk;
    s.Source = "turbopuffer:" + label;
    s.Text = reviewResourceSnippetText(s.Title, row, body);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vorn::codereview
