/*
 * Talks to the vector store over HTTP and merges the answers of several namespaces into one ranked
 * list of rows. The steps feed each other: probeNamespaces reads what each namespace can rank on,
 * embedForWidths makes a query vector for each vector width found, queryNamespaces asks the usable
 * namespaces, and fuseNamespaceResults joins their rows. These fan-out steps run threads that
 * borrow the caller's arguments and are joined before the step returns. A failed probe, embedding
 * or query is kept beside the other results and does not stop them. fixedNamespaceStore is a
 * separate, simpler path that posts a ready body to one namespace.
 */
#include "codereview/context/turbopuffer_index.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/timeutil.h"
#include "codereview/report/evidence.h"
#include "semantic/config.h"
#include "semantic/turbopuffer.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;

namespace {

constexpr auto kStoreTimeout = std::chrono::seconds(20);
constexpr int kDefaultIndexQueryLimit = 48;

// The order is a ranking for applyMetadata, which takes the first searchable name as the body
// field. indexRowBodyLength looks at all of them and ignores the order.
const std::vector<std::string>& bodyFieldPreference() {
  static const std::vector<std::string> names = {"content", "text", "body"};
  return names;
}

// Captures the leading bracketed number of an attribute type: "[1536]f32" gives 1536, and a type
// without such a prefix does not match.
const RE2& vectorTypePattern() {
  static const RE2 re(R"(^\[(\d+)\])");
  return re;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Does not reject empty or dot names itself; Probe, Query and post each run checkNamespace before
// calling it.
std::string namespaceURL(const std::string& baseURL, const std::string& ns) {
  return baseURL + "/v2/namespaces/" + base::http::PathEscape(cleanNamespace(ns));
}

// "json: cannot unmarshal <type> into <what>", as a strict decoder says it.
Error typeError(const Json& v, std::string_view what) {
  return Err("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what));
}

// Splits the schema by use: Fields limits which attributes are requested, Filterable answers Has,
// and the full-text attributes supply the symbol and body fields. An error can leave p partly
// filled, so the caller must not use it then.
Status applyMetadata(const Json& doc, indexProbe& p) {
  if (doc.is_null()) {  // a reply of null decodes to nothing but still answers
    p.Exists = true;
    return {};
  }
  if (!doc.is_object()) return Fail(typeError(doc, "namespace metadata"));
  auto count = base::json::GetInt(doc, "approx_row_count");
  if (!count) return Fail(count.error());
  auto last = base::json::GetString(doc, "last_write_at");
  if (!last) return Fail(last.error());
  std::set<std::string, std::less<>> searchable;
  if (auto it = doc.find("schema"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError(*it, "schema"));
    for (const auto& [name, field] : it->items()) {
      // An attribute with null settings is still known to exist, but counts as neither filterable
      // nor searchable.
      if (field.is_null()) {
        p.Fields.insert(name);
        continue;
      }
      if (!field.is_object()) return Fail(typeError(field, "schema field"));
      auto type = base::json::GetString(field, "type");
      if (!type) return Fail(type.error());
      auto filterable = base::json::GetBool(field, "filterable");
      if (!filterable) return Fail(filterable.error());
      p.Fields.insert(name);
      if (*filterable) p.Filterable.insert(name);
      // Any value counts, false included: the attribute was declared with full-text settings.
      if (auto fts = field.find("full_text_search"); fts != field.end() && !fts->is_null())
        searchable.insert(name);
      std::string width;
      // Only the attribute named "vector" sets the width. A number too large for int fails the
      // conversion and leaves Dimensions as it was, so the namespace is simply not searched by
      // vector.
      if (name == "vector" && RE2::PartialMatch(*type, vectorTypePattern(), &width)) {
        int n = 0;
        auto [ptr, ec] = std::from_chars(width.data(), width.data() + width.size(), n);
        if (ec == std::errc() && ptr == width.data() + width.size()) p.Dimensions = n;
      }
    }
  }
  p.Exists = true;
  p.RowCount = *count;
  // A missing or unreadable time is no error; LastWrite just keeps its initial value.
  if (auto t = base::timeutil::ParseRFC3339(TrimSpace(*last))) p.LastWrite = *t;
  // These fields are picked from the full-text attributes only, because indexQueryPayload ranks on
  // them with BM25.
  if (searchable.contains("symbol")) p.SymbolField = "symbol";
  for (const auto& name : bodyFieldPreference()) {
    if (searchable.contains(name)) {
      p.BodyField = name;
      break;
    }
  }
  return {};
}

// The store's rank_by leg with its shared members.
Json leg(Json rank_by, const Json& limit, const Json& include, const Json& filters) {
  Json l = Json::object();
  l["rank_by"] = std::move(rank_by);
  l["limit"] = limit;
  l["include_attributes"] = include;
  if (!filters.is_null()) l["filters"] = filters;
  return l;
}

// Gives rowValue something lasting to refer to when an attribute is absent, since it returns a
// reference.
const Json nullValue;

}  // namespace

Status checkNamespace(std::string_view ns) {
  // The check runs on the cleaned name, the same form that goes into the URL, so "/../" is refused
  // as "..".
  const std::string clean = cleanNamespace(ns);
  if (clean.empty()) return Fail("empty namespace");
  // A dot segment would be resolved away and the request would reach another endpoint.
  if (clean == "." || clean == "..") return Fail("invalid namespace " + base::Quote(clean));
  return {};
}

std::string cleanNamespace(std::string_view ns) {
  return base::TrimRight(base::TrimLeft(TrimSpace(ns), "/"), "/");
}

// ---- probe ----

bool indexProbe::Usable() const {
  // An existing namespace still needs something to rank on: a text field or a known vector width.
  // The embedding, query and fusion steps all skip a probe that fails this test.
  return Exists && !Err && (!BodyField.empty() || !SymbolField.empty() || Dimensions > 0);
}

bool indexProbe::Has(std::string_view attribute) const { return Filterable.contains(attribute); }

std::vector<std::string> indexProbe::IncludeAttributes(const std::vector<std::string>& candidates) const {
  std::vector<std::string> out;
  // An empty list placed in an indexQuery makes indexQueryPayload ask for every attribute. That
  // happens both when the schema is unknown and when none of the candidates is in it.
  if (Fields.empty()) return out;
  for (const auto& c : candidates)
    if (Fields.contains(c)) out.push_back(c);
  return out;
}

turboPufferIndexStore::turboPufferIndexStore(std::string apiKey, std::string baseURL)
    : apiKey_(TrimSpace(apiKey)),
      baseURL_(base::TrimRight(TrimSpace(baseURL), "/")),
      http_(base::http::ClientOptions{.timeout = kStoreTimeout}) {
  // Trailing slashes were removed above because namespaceURL adds its own; a blank or slash-only
  // address falls back to the default here.
  if (baseURL_.empty()) baseURL_ = semantic::kDefaultTurboPufferBaseURL;
}

std::shared_ptr<const indexStore> newTurboPufferIndexStore(std::string apiKey, std::string baseURL) {
  return std::make_shared<turboPufferIndexStore>(std::move(apiKey), std::move(baseURL));
}

std::shared_ptr<const indexStore> indexStoreFromEnv(const std::string& source,
                                                    const std::shared_ptr<EvidenceLog>& evidence) {
  // A null result means there is no key, and that reason has already been recorded, so a caller
  // needs only to test the pointer.
  std::string key = reviewEnv("TURBOPUFFER_API_KEY");
  if (key.empty()) {
    Record(evidence, {.Source = source, .State = "disabled", .Detail = "TURBOPUFFER_API_KEY is not set"});
    return nullptr;
  }
  return newTurboPufferIndexStore(key, reviewEnv("VORN_TPUF_BASE_URL"));
}

indexProbe turboPufferIndexStore::Probe(const Context& ctx, const std::string& ns) const {
  indexProbe p;
  p.Namespace = ns;
  if (auto st = checkNamespace(ns); !st) {
    p.Err = st.error();
    return p;
  }
  if (ctx.stop.stop_requested()) {
    p.Err = Cancelled();
    return p;
  }
  base::http::Request r;
  r.method = "GET";
  r.url = namespaceURL(baseURL_, ns) + "/metadata";
  r.headers = {{"Authorization", "Bearer " + apiKey_}};
  r.max_response_bytes = kStoreReplyLimit;
  r.larger_reply_fails = true;
  r.same_origin_redirects = true;  // the key and the change's text stay with the store
  r.stop = ctx.stop;
  auto resp = http_.Do(r);
  if (!resp) {
    p.Err = resp.error();
    return p;
  }
  // A missing namespace is an ordinary answer: Exists stays false and Err stays empty, which sets
  // it apart from a failed probe. Usable is false for both.
  if (resp->status == 404) return p;
  if (!isSuccess(resp->status)) {
    p.Err = Err("status " + base::http::MaskSecrets(resp->status_text, {apiKey_}));
    return p;
  }
  auto doc = base::json::DecodeFirstValue(resp->body);
  Status applied = doc ? applyMetadata(*doc, p) : Fail(doc.error());
  if (!applied) {
    // Starts from a fresh probe so that fields set before the decoding error do not escape with
    // it.
    indexProbe failed;
    failed.Namespace = ns;
    failed.Err = Wrap("decode namespace metadata", applied.error());
    return failed;
  }
  return p;
}

// ---- query ----

int indexQuery::Legs() const {
  // The blank tests must match those in indexQueryPayload. queryNamespaces relies on a count of
  // zero to skip a query that the payload builder would refuse for having no ranked legs.
  int n = Vector.empty() ? 0 : 1;
  if (!base::IsBlank(SymbolField) && !base::IsBlank(SymbolQuery)) n++;
  if (!base::IsBlank(BodyField) && !base::IsBlank(BodyQuery)) n++;
  return n;
}

Result<Json> indexQueryPayload(const indexQuery& q) {
  // One leg becomes a plain query with a numeric limit; two or more become a list of queries whose
  // rankings the store merges with RRF. With Limit 10, a symbol query and a vector, the payload
  // has two legs, each limited by {"total": 10}. A Limit of 0 or less means 48.
  Json include = q.IncludeAttributes.empty() ? Json(true) : Json(q.IncludeAttributes);
  const int limit = q.Limit > 0 ? q.Limit : kDefaultIndexQueryLimit;
  std::vector<Json> legs;
  const std::string symbol = TrimSpace(q.SymbolField), body = TrimSpace(q.BodyField);
  if (!symbol.empty() && !base::IsBlank(q.SymbolQuery))
    legs.push_back(Json::array({symbol, "BM25", q.SymbolQuery}));
  if (!body.empty() && !base::IsBlank(q.BodyQuery)) legs.push_back(Json::array({body, "BM25", q.BodyQuery}));
  if (!q.Vector.empty()) {
    // A vector that cannot be written as JSON fails the whole query, even when text legs are
    // present.
    auto vec = semantic::vectorJSON(q.Vector);
    if (!vec) return Fail(Wrap("marshal index query", vec.error()));
    legs.push_back(Json::array({"vector", "ANN", std::move(*vec)}));
  }
  if (legs.empty()) return Fail("index query has no ranked legs");
  if (legs.size() == 1) return leg(std::move(legs[0]), limit, include, q.Filters);
  Json queries = Json::array();
  for (auto& l : legs) queries.push_back(leg(std::move(l), Json{{"total", limit}}, include, q.Filters));
  return Json{{"queries", std::move(queries)}, {"rerank_by", Json::array({"RRF"})}};
}

Result<std::vector<indexRow>> turboPufferIndexStore::Query(const Context& ctx, const std::string& ns,
                                                           const indexQuery& q) const {
  // The payload is built and encoded before the namespace and cancellation checks, so a malformed
  // query is reported first and nothing is sent.
  auto payload = indexQueryPayload(q);
  if (!payload) return Fail(payload.error());
  auto body = base::json::Encode(*payload, {.html_safe = false});
  if (!body) return Fail(Wrap("marshal index query", body.error()));
  if (auto st = checkNamespace(ns); !st) return Fail(st.error());
  if (ctx.stop.stop_requested()) return Fail(Cancelled());

  base::http::Request r;
  r.method = "POST";
  r.url = namespaceURL(baseURL_, ns) + "/query";
  r.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
  r.body = std::move(*body);
  r.max_response_bytes = kIndexQueryReplyLimit;
  r.larger_reply_fails = true;
  r.same_origin_redirects = true;  // the key and the change's text stay with the store
  r.stop = ctx.stop;
  auto resp = http_.Do(r);
  if (!resp) return Fail(resp.error());
  // 202 lies inside the range isSuccess accepts, so it has to be caught first or an unfinished
  // index would be read as a reply with rows.
  if (resp->status == 202) return Fail("index is still building");
  if (!isSuccess(resp->status)) {
    const std::string status = "status " + base::http::MaskSecrets(resp->status_text, {apiKey_});
    // Masked before the cut, so a key that straddles the cut cannot leave a piece behind.
    std::string text = base::http::MaskSecrets(TrimSpace(resp->body), {apiKey_});
    if (text.size() > 300) text.resize(300);
    return Fail(text.empty() ? status : status + ": " + text);
  }
  auto doc = base::json::Parse(resp->body);
  if (!doc) return Fail(Wrap("decode index query", doc.error()));
  std::vector<indexRow> rows;
  // Appends to the shared list and treats absent or null rows as none, so it serves both the top
  // level and each entry of "results".
  auto decodeRows = [&](const Json& obj) -> Status {
    auto it = obj.find("rows");
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_array()) return Fail(typeError(*it, "rows"));
    for (const auto& row : *it) rows.push_back(row);
    return {};
  };
  if (!doc->is_object() && !doc->is_null())
    return Fail(Wrap("decode index query", typeError(*doc, "query reply")));
  if (doc->is_object()) {
    if (auto st = decodeRows(*doc); !st) return Fail(Wrap("decode index query", st.error()));
    if (!rows.empty()) return rows;
    // Read only when the top level gave no rows. Rows of several results are joined in reply
    // order, and that order becomes their rank in fuseRankedRows.
    if (auto it = doc->find("results"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Wrap("decode index query", typeError(*it, "results")));
      for (const auto& result : *it) {
        if (result.is_null()) continue;
        if (!result.is_object()) return Fail(Wrap("decode index query", typeError(result, "result")));
        if (auto st = decodeRows(result); !st) return Fail(Wrap("decode index query", st.error()));
      }
    }
  }
  return rows;
}

// Unlike the index store above, this trims only slashes and supplies no default address, so the
// key and URL must arrive ready for use.
fixedNamespaceStore::fixedNamespaceStore(std::string apiKey, std::string baseURL, std::string ns)
    : apiKey_(std::move(apiKey)),
      baseURL_(base::TrimRight(baseURL, "/")),
      namespace_(base::TrimRight(base::TrimLeft(ns, "/"), "/")),
      http_(base::http::ClientOptions{.timeout = kStoreTimeout}) {}

Result<Json> fixedNamespaceStore::post(const Context& ctx, const Json& body,
                                       const namespaceQueryTexts& texts) const {
  // The texts argument supplies each caller's wording for failures, including cancellation, which
  // is reported as a transport failure. A namespace error is passed on unwrapped.
  auto encoded = base::json::Encode(body, {.html_safe = false});
  if (!encoded) return Fail(Wrap(texts.marshal, encoded.error()));
  if (auto st = checkNamespace(namespace_); !st) return Fail(st.error());
  if (ctx.stop.stop_requested()) return Fail(Wrap(texts.transport, Cancelled()));
  base::http::Request r;
  r.method = "POST";
  r.url = namespaceURL(baseURL_, namespace_) + "/query";
  r.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
  r.body = std::move(*encoded);
  r.max_response_bytes = kStoreReplyLimit;
  r.larger_reply_fails = true;
  r.same_origin_redirects = true;  // the key and the change's text stay with the store
  r.stop = ctx.stop;
  auto resp = http_.Do(r);
  if (!resp) return Fail(Wrap(texts.transport, resp.error()));
  if (resp->status == 202) return Fail(texts.building);
  if (!isSuccess(resp->status))
    return Fail(texts.status + ": status " + base::http::MaskSecrets(resp->status_text, {apiKey_}));
  auto doc = base::json::DecodeFirstValue(resp->body);
  if (!doc) return Fail(Wrap(texts.decode, doc.error()));
  // A null reply is passed through as success, so the caller must check for an object before
  // looking up members.
  if (!doc->is_object() && !doc->is_null()) return Fail(Wrap(texts.decode, typeError(*doc, "query reply")));
  return std::move(*doc);
}

// ---- embeddings ----

std::string normalizeReviewOpenAIBaseURL(std::string_view raw) {
  // Slashes go first so that the version suffix is exposed: "host/v1/" becomes "host/v1" and then
  // "host".
  std::string s = base::TrimRight(TrimSpace(raw), "/");
  s = base::TrimSuffix(s, "/v1");
  return s.empty() ? std::string(semantic::kDefaultOpenAIBaseURL) : s;
}

std::string embedModelForDimensions(int width) {
  // An explicit model setting wins for any positive width, then the code index model if its width
  // matches, then the built-in choices. With neither setting applying, 1536 gives
  // text-embedding-3-small and 768 gives an empty name, which makes defaultEmbedderFactory return
  // no embedder.
  if (width <= 0) return "";
  if (std::string m = reviewEnv("VORN_REVIEW_INDEX_EMBED_MODEL"); !m.empty()) return m;
  semantic::Config code = semantic::CodeIndexConfigFromEnv();
  if (width == code.EmbeddingDimensions && !base::IsBlank(code.OpenAIEmbeddingModel))
    return TrimSpace(code.OpenAIEmbeddingModel);
  if (width == 512 || width == 1536) return "text-embedding-3-small";
  if (width == 3072) return "text-embedding-3-large";
  return "";
}

widthEmbedder defaultEmbedderFactory(int width) {
  std::string model = embedModelForDimensions(width);
  // Without a model or a key the result has no Embedder, which embedForWidths records as disabled
  // before going on with text search.
  if (model.empty()) return {};
  std::string key =
      semantic::firstNonEmptyString({reviewEnv("OPENAI_API_KEY"), reviewEnv("VORN_OPENAI_API_KEY")});
  if (key.empty()) return {};
  std::string baseURL = normalizeReviewOpenAIBaseURL(semantic::firstNonEmptyString(
      {reviewEnv("VORN_OPENAI_BASE_URL"), reviewEnv("OPENAI_BASE_URL"), semantic::kDefaultOpenAIBaseURL}));
  widthEmbedder out;
  out.Label = model + "@" + std::to_string(width);
  out.Embedder = std::make_shared<semantic::OpenAIEmbedder>(key, base::TrimRight(baseURL, "/"), model, width);
  return out;
}

// ---- fan-out ----

std::map<std::string, indexProbe> probeNamespaces(const Context& ctx, const indexStore& store,
                                                  const std::vector<codeIndexTarget>& targets) {
  std::map<std::string, indexProbe> out;
  std::mutex mu;
  {
    // The inner scope joins the threads before out is returned. The map and mutex are declared
    // outside it so they outlive every task.
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (const auto& t : targets) {
      tasks.emplace_back([&, ns = t.Namespace] {
        indexProbe p = store.Probe(ctx, ns);
        // The lock is taken after the network call, so probes run side by side and wait only to
        // store their result.
        std::lock_guard lock(mu);
        out[ns] = std::move(p);
      });
    }
  }
  return out;
}

std::map<int, semantic::Vector> embedForWidths(const Context& ctx, const std::string& source,
                                               const std::map<std::string, indexProbe>& probes,
                                               const std::string& text, const embedderFactory& factory,
                                               const std::shared_ptr<EvidenceLog>& evidence) {
  std::map<int, semantic::Vector> out;
  // A set gives one embedding call per distinct width: usable namespaces of 1536, 1536 and 512
  // need two calls. A width whose embedding fails is absent from the returned map.
  std::set<int> widths;
  for (const auto& [ns, p] : probes)
    if (p.Usable() && p.Dimensions > 0) widths.insert(p.Dimensions);
  if (widths.empty() || base::IsBlank(text) || !factory) return out;
  std::mutex mu;
  {
    std::vector<std::jthread> tasks;
    for (int width : widths) {  // ascending
      // The factory runs on the calling thread, one width at a time; only Embed runs in the tasks.
      // Record is called from both, possibly at the same moment.
      widthEmbedder e = factory(width);
      if (!e.Embedder) {
        Record(evidence, {.Source = source,
                          .State = "disabled",
                          .Detail = "no embedding model configured for a " + std::to_string(width) +
                                    "-dimension index; using lexical retrieval only"});
        continue;
      }
      tasks.emplace_back([&, width, e = std::move(e)] {
        auto vectors = e.Embedder->Embed(ctx.stop, {text});
        // One text was sent, so any other number of vectors cannot be matched to it and counts as
        // a failure.
        if (!vectors || vectors->size() != 1) {
          std::string why =
              !vectors ? vectors.error().message : "returned " + std::to_string(vectors->size()) + " vectors";
          Record(evidence, {.Source = source,
                            .State = "unavailable",
                            .Detail = "embedding with " + e.Label + " failed: " + why});
          return;
        }
        std::lock_guard lock(mu);
        out[width] = std::move(vectors->front());
      });
    }
  }
  return out;
}

std::vector<namespaceResult> queryNamespaces(const Context& ctx, const indexStore& store,
                                             const std::vector<codeIndexTarget>& targets,
                                             const std::map<std::string, indexProbe>& probes,
                                             const std::function<indexQuery(const indexProbe&)>& build) {
  // Sized once and never grown, so pointers into it stay valid and each thread can write its own
  // slot without a lock. Slot i belongs to target i, even when that target is skipped.
  std::vector<namespaceResult> results(targets.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < targets.size(); ++i) {
      namespaceResult& res = results[i];
      res.target = targets[i];
      if (auto it = probes.find(targets[i].Namespace); it != probes.end()) res.probe = it->second;
      if (!res.probe.Usable()) continue;
      // The slot's address is captured by value because res ends with each loop pass. build is
      // shared by all the threads and may be called at the same time from several.
      tasks.emplace_back([&ctx, &store, &build, r = &res] {
        indexQuery q = build(r->probe);
        // Leaving queried false lets a caller tell a namespace that was never asked from one that
        // answered with no rows.
        if (q.Legs() == 0) return;
        r->queried = true;
        auto rows = store.Query(ctx, r->probe.Namespace, q);
        if (rows)
          r->rows = std::move(*rows);
        else
          r->err = rows.error();
      });
    }
  }
  return results;
}

std::vector<indexRow> fuseRankedRows(const std::vector<std::vector<indexRow>>& lists, const rowKeyFunc& key) {
  struct entry {
    double score = 0;
    size_t first = 0;
    // Points into the input lists, which are not changed during the merge; rows are copied only
    // once the final order is known.
    const indexRow* row = nullptr;
  };
  std::map<std::string, entry> byKey;
  size_t seen = 0;
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      std::string k = key(list[i]);
      if (k.empty()) continue;
      // Reciprocal rank fusion: ranks are compared, not the store's own scores. A key ranked first
      // in one list and third in another gets 1/61 + 1/63, about 0.032, and beats a key ranked
      // first in a single list, with about 0.016. Rows skipped for an empty key still use up their
      // rank.
      const double add = 1.0 / (60.0 + static_cast<double>(i + 1));
      auto [it, fresh] = byKey.try_emplace(std::move(k));
      entry& e = it->second;
      if (fresh) {
        e.first = seen++;
        e.row = &list[i];
      } else if (indexRowBodyLength(list[i]) > indexRowBodyLength(*e.row)) {
        // The fullest copy of a row represents its key; a tie in length keeps the earlier one.
        // This does not affect the score.
        e.row = &list[i];
      }
      e.score += add;
    }
  }
  std::vector<const entry*> order;
  order.reserve(byKey.size());
  for (const auto& [k, e] : byKey) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const entry* a, const entry* b) {
    if (a->score != b->score) return a->score > b->score;
    // Equal scores are common, as each list's top row earns the same amount. Order of first sight
    // settles them, which keeps the result repeatable although std::sort is not stable.
    return a->first < b->first;
  });
  std::vector<indexRow> out;
  out.reserve(order.size());
  for (const entry* e : order) out.push_back(*e->row);
  return out;
}

fusedNamespaceRows fuseNamespaceResults(const std::vector<namespaceResult>& results, const rowKeyFunc& key) {
  fusedNamespaceRows out;
  std::vector<std::vector<indexRow>> lists;
  for (const auto& res : results) {
    if (!res.probe.Usable() || res.err || res.rows.empty()) continue;
    // Each namespace stays a separate list so that its best row competes at rank one. Lists follow
    // target order, so earlier targets win ties.
    lists.push_back(res.rows);
    for (const auto& row : res.rows) out.namespaceByKey[key(row)] = res.probe.Namespace;
  }
  if (!lists.empty()) out.rows = fuseRankedRows(lists, key);
  return out;
}

std::map<std::string, int> snippetsPerNamespace(const std::vector<ContextSnippet>& snippets) {
  std::map<std::string, int> out;
  // The prefix is removed so the counts are keyed by plain namespace; a source without it is
  // counted under its full text.
  for (const auto& s : snippets) out[base::TrimPrefix(s.Source, "turbopuffer:")]++;
  return out;
}

// ---- row values ----

const Json& rowValue(const indexRow& row, std::string_view name) {
  // A row that is not an object acts as one with no attributes. Otherwise the reference points
  // into the row and is valid only as long as the row is.
  if (!row.is_object()) return nullValue;
  auto it = row.find(name);
  return it == row.end() ? nullValue : *it;
}

std::string stringValue(const Json& value) {
  if (value.is_string()) return TrimSpace(value.get_ref<const std::string&>());
  // Unsigned is tested first because the integer test also accepts unsigned values, and those
  // above the signed range would be changed by the signed conversion.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return "";
    // Fixed notation avoids exponents, so 1e6 reads "1000000". The largest double has 309 digits
    // before the point, which fits this buffer.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : "";
  }
  return "";
}

int64_t intValue(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Casting a double outside the int64_t range is undefined, so such values, infinities and NaN
    // become 0. Within range the fraction is dropped: 7.9 gives 7.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string displayAttribute(const Json& value) {
  if (value.is_string()) return TrimSpace(value.get_ref<const std::string&>());
  // Only strings and arrays are shown; a bare number gives an empty string. Array elements without
  // text are left out, so ["a", null, 3] reads "a, 3".
  if (!value.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& v : value) {
    std::string s = stringValue(v);
    if (!s.empty()) parts.push_back(std::move(s));
  }
  return base::Join(parts, ", ");
}

size_t indexRowBodyLength(const indexRow& row) {
  size_t n = 0;
  // Takes the longest of the body fields, in bytes after trimming; fuseRankedRows uses it to
  // choose between copies of a row.
  for (const auto& name : bodyFieldPreference()) n = std::max(n, stringValue(rowValue(row, name)).size());
  return n;
}

std::string firstRowString(const indexRow& row, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    std::string s = stringValue(rowValue(row, name));
    // Blank values are passed over, so later names act as fallbacks. A numeric 0 counts as a value
    // and returns "0".
    if (!s.empty()) return s;
  }
  return "";
}

// ---- settings ----

std::string reviewEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and a blank one look the same to callers: both give an empty string.
  return v ? TrimSpace(v) : std::string();
}

// Only a trimmed "0" turns a switch off; unset, blank or "false" leaves it on.
bool reviewSwitchOn(const char* name) { return reviewEnv(name) != "0"; }

int reviewEnvInt(const char* name, int fallback) {
  auto n = base::ParseInt(reviewEnv(name));
  // Zero, negative, unreadable and too large values all give the fallback, so a setting of 0
  // cannot mean "none".
  if (!n || *n <= 0 || *n > INT32_MAX) return fallback;
  return static_cast<int>(*n);
}

}  // namespace vorn::codereview
