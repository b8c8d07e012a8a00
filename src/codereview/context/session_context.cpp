/*
 * Recalls indexed agent sessions, and in a second retriever indexed code and sessions, from a
 * vector store. Session recall picks its target namespaces, probes them, embeds the query for the
 * vector widths found, queries them and fuses the rows into one list. It then records one evidence
 * status for each namespace result, which is why the snippets are built before the statuses. The
 * second retriever is simpler: one embedding, one query against a fixed namespace, and
 * de-duplicated snippets. It records no status itself and reports failures as errors.
 */
#include "codereview/context/session_context.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "codereview/context/code_index_context.h"
#include "codereview/context/review_resources.h"
#include "codereview/policy/options.h"
#include "codereview/report/evidence.h"
#include "semantic/config.h"
#include "semantic/repo_identity.h"
#include "semantic/turbopuffer.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;

namespace {

constexpr const char* kSource = "indexed sessions";
constexpr int kDefaultLimit = 6;
constexpr int kDeepLimit = 14;
constexpr size_t kQueryFiles = 30;
constexpr int kQueryIdentifiers = 24;
constexpr const char* kLegacySessionNamespace = "vorn-sessions-dev";

// The values accepted for source_kind when a namespace has that attribute; rows of any other kind
// are then filtered out by the store.
const std::vector<std::string>& sessionSourceKinds() {
  static const std::vector<std::string> kinds = {"published_session_context", "session_transcript",
                                                 "session_context"};
  return kinds;
}

// Candidates, not a fixed request: each probe turns them into the include list for its own
// namespace. An attribute that sessionSnippetText or sessionSnippets reads should be listed here
// as well, or the row may come back without it.
const std::vector<std::string>& sessionIncludeCandidates() {
  static const std::vector<std::string> names = {
      "text",           "content",        "source_kind", "source_id",   "session_id", "request_id",
      "response_id",    "repo_full_name", "repo_root",   "branch_name", "commit_id",  "head_sha",
      "revision_title", "file",           "file_path",   "files",       "model",      "provider",
      "agent_tool",     "created_at",     "event_id"};
  return names;
}

std::string sessionSnippetText(const indexRow& row, std::string_view body) {
  std::string s = "Captured agent session for this repository.\n";
  for (const char* name :
       {"source_kind", "repo_full_name", "branch_name", "commit_id", "head_sha", "revision_title",
        "session_id", "request_id", "agent_tool", "provider", "model", "file", "files"}) {
    if (std::string v = displayAttribute(rowValue(row, name)); !v.empty())
      s += std::string(name) + ": " + v + "\n";
  }
  s += "\n";
  s += body;
  return TrimSpace(s);
}

// The legacy store's include list, always sent.
const std::vector<std::string>& legacyIncludeAttributes() {
  // Keep this in step with indexedContextSnippet and its text builder: an attribute they read but
  // the query does not request would look empty.
  static const std::vector<std::string> names = {
      "text",       "source_kind",    "source_id", "repo_root",  "repo_full_name",    "branch_name",
      "commit_id",  "revision_title", "file_path", "symbol",     "start_line",        "end_line",
      "chunk_hash", "language",       "doc_type",  "session_id", "request_id",        "response_id",
      "agent_tool", "provider",       "model",     "created_at", "provenance_status", "context_format"};
  return names;
}

std::string indexedContextSnippetText(const indexRow& row, std::string_view body) {
  std::string s;
  for (const char* name :
       {"source_kind", "repo_full_name", "repo_root", "branch_name", "commit_id", "revision_title",
        "file_path", "symbol", "start_line", "end_line", "chunk_hash", "session_id", "request_id",
        "response_id", "agent_tool", "provider", "model", "provenance_status"}) {
    if (std::string v = displayAttribute(rowValue(row, name)); !v.empty())
      s += std::string(name) + ": " + v + "\n";
  }
  // The blank line separates header from body, so it is added only when there is a header.
  if (!s.empty()) s += "\n";
  s += body;
  return TrimSpace(s);
}

// Converts one row, or gives nothing when the row has no text, no usable reference or a
// source_kind outside the three handled below.
std::optional<ContextSnippet> indexedContextSnippet(const indexRow& row, const std::string& ns) {
  std::string body = stringValue(rowValue(row, "text"));
  if (body.empty()) return std::nullopt;
  std::string ref = firstRowString(row, {"source_id", "file_path", "session_id"});
  if (ref.empty()) return std::nullopt;
  ContextSnippet s;
  // The title falls back to the raw reference, because ref is replaced by its kind-specific form
  // only further down.
  s.Title = firstNonEmpty(
      {stringValue(rowValue(row, "revision_title")), stringValue(rowValue(row, "symbol")), ref});
  s.Text = indexedContextSnippetText(row, body);
  s.File = stringValue(rowValue(row, "file_path"));
  s.StartLine = static_cast<int>(intValue(rowValue(row, "start_line")));
  s.EndLine = static_cast<int>(intValue(rowValue(row, "end_line")));
  s.Commit = stringValue(rowValue(row, "commit_id"));
  s.SessionID = stringValue(rowValue(row, "session_id"));
  s.RequestID = stringValue(rowValue(row, "request_id"));
  s.ResponseID = stringValue(rowValue(row, "response_id"));
  s.ChunkHash = stringValue(rowValue(row, "chunk_hash"));
  s.Source = "turbopuffer:" + ns;
  s.Publisher = "this repo";
  const std::string kind = stringValue(rowValue(row, "source_kind"));
  if (kind == "code_file") {
    s.Kind = "indexed_code";
    // Code is cited by position, such as "src/a.cpp:12". Without a file or a positive start line
    // the raw reference stays.
    if (!s.File.empty() && s.StartLine > 0) ref = s.File + ":" + std::to_string(s.StartLine);
  } else if (kind == "session_context" || kind == "session_transcript") {
    s.Kind = "indexed_session";
    // A session is cited as "s1/r7" when both IDs are present, and as "s1" when the request ID is
    // missing.
    if (!s.SessionID.empty()) ref = s.RequestID.empty() ? s.SessionID : s.SessionID + "/" + s.RequestID;
  } else {
    return std::nullopt;
  }
  s.Ref = ref;
  return s;
}

}  // namespace

// ---- session recall ----

std::shared_ptr<const ContextRetriever> sessionContextRetrieverFromEnv() {
  if (!reviewSwitchOn("VORN_REVIEW_SESSION_CONTEXT")) return nullptr;
  // No store or key is looked for here; Retrieve opens the store, where it has the evidence to
  // pass along.
  auto r = std::make_shared<SessionContextRetriever>();
  r->Limit = reviewEnvInt("VORN_REVIEW_SESSION_CONTEXT_TOP_K", kDefaultLimit);
  return r;
}

std::vector<codeIndexTarget> sessionNamespaceTargets(std::string_view root, std::string_view repoFullName) {
  std::vector<codeIndexTarget> out;
  // A preset replaces the derived namespaces entirely, the legacy one included. "a, ,b" gives the
  // targets a and b, and a preset holding nothing but commas gives no target at all.
  if (std::string preset = reviewEnv("VORN_REVIEW_SESSION_NAMESPACE"); !preset.empty()) {
    for (const auto& item : base::Split(preset, ",")) {
      std::string ns = TrimSpace(item);
      if (!ns.empty()) out.push_back({ns, "VORN_REVIEW_SESSION_NAMESPACE"});
    }
    return out;
  }
  std::string org = TrimSpace(semantic::NamespaceForRepo(reviewOrgID(), repoFullName, root));
  if (!org.empty()) out.push_back({org, "org session namespace"});
  // The comparison keeps the legacy namespace from being listed twice. It also holds when org is
  // empty, so without a preset there is at least one target.
  if (org != kLegacySessionNamespace) out.push_back({kLegacySessionNamespace, "legacy session namespace"});
  return out;
}

std::string sessionQueryText(const RetrieveInput& input) {
  std::vector<std::string> files = reviewSignalFiles(input);
  // Files are cut to 30 and identifiers to 24 to bound the query, which is both embedded and used
  // as the text search.
  if (files.size() > kQueryFiles) files.resize(kQueryFiles);
  return base::Join(
      {
          "VORN code review: recall the agent sessions behind this code.",
          "Wanted: the instructions an agent was given, the decisions and trade-offs it recorded, "
          "constraints it "
          "was told to respect, and known-incomplete work in these files.",
          "changed files: " + base::Join(files, " "),
          "changed symbols: " +
              base::Join(changedIdentifiers(input.DiffSnippets, input.ChangedFiles, kQueryIdentifiers), " "),
          "review prompt: " + TrimSpace(input.Options.Prompt),
          "scope: " + TrimSpace(input.Options.Scope),
      },
      "\n");
}

// Identifies a row during fusion and again when its namespace is looked up, so both steps must use
// this same function.
std::string sessionRowKey(const indexRow& row) {
  if (std::string id = firstRowString(row, {"source_id", "id"}); !id.empty()) return id;
  // Rows without an ID are keyed by session, request and event together. The separator is a NUL
  // given with an explicit length, since a plain "\0" literal would convert to an empty string. It
  // keeps the parts "ab", "c" apart from "a", "bc".
  return base::Join({stringValue(rowValue(row, "session_id")), stringValue(rowValue(row, "request_id")),
                     stringValue(rowValue(row, "event_id"))},
                    std::string_view("\0", 1));
}

std::vector<ContextSnippet> sessionSnippets(const std::vector<indexRow>& rows, int limit,
                                            const std::map<std::string, std::string>& namespaceByKey) {
  // Rows are taken in the order given, so the fused ranking decides which ones survive the limit.
  if (limit <= 0) limit = kDefaultLimit;
  std::vector<ContextSnippet> out;
  for (const auto& row : rows) {
    if (static_cast<int>(out.size()) >= limit) break;
    std::string body = firstRowString(row, {"text", "content"});
    if (body.empty()) continue;
    // A row needs some identifier to be cited; one with text but none of these three is dropped.
    std::string ref = firstRowString(row, {"session_id", "source_id", "event_id"});
    if (ref.empty()) continue;
    ContextSnippet s;
    s.SessionID = stringValue(rowValue(row, "session_id"));
    s.RequestID = stringValue(rowValue(row, "request_id"));
    s.ResponseID = stringValue(rowValue(row, "response_id"));
    // The session and request pair replaces the first reference when both are known, and the
    // fallback title below then uses it too.
    if (!s.SessionID.empty() && !s.RequestID.empty()) ref = s.SessionID + "/" + s.RequestID;
    s.Kind = "indexed_session";
    s.Publisher = "session";
    s.Ref = ref;
    s.Title = firstNonEmpty({stringValue(rowValue(row, "revision_title")), "Agent session " + ref});
    std::string ns;
    // A key missing from the map leaves the namespace empty, and the source is then just
    // "turbopuffer:".
    if (auto it = namespaceByKey.find(sessionRowKey(row)); it != namespaceByKey.end()) ns = it->second;
    s.Source = "turbopuffer:" + ns;
    s.Text = sessionSnippetText(row, body);
    s.File = firstRowString(row, {"file", "file_path"});
    s.Commit = firstRowString(row, {"commit_id", "head_sha"});
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ContextSnippet>> SessionContextRetriever::Retrieve(const Context& ctx,
                                                                      RetrieveInput input) const {
  const auto& evidence = input.Evidence;
  // A store set on the object takes precedence over one built from the environment.
  std::shared_ptr<const indexStore> store = Store ? Store : indexStoreFromEnv(kSource, evidence);
  if (!store) return std::vector<ContextSnippet>{};
  const std::string fullName = semantic::RepoFullNameForRoot(ctx.stop, input.RepoRoot);
  std::vector<codeIndexTarget> targets =
      Namespaces.empty() ? sessionNamespaceTargets(input.RepoRoot, fullName) : Namespaces;
  // Reached when the preset namespace variable holds no usable name. The status is recorded here
  // because there will be no per-namespace results to report on.
  if (targets.empty()) {
    Record(evidence, {.Source = kSource,
                      .State = "missing",
                      .Detail = "no session namespace could be resolved for this repository"});
    return std::vector<ContextSnippet>{};
  }

  const auto probes = probeNamespaces(ctx, *store, targets);
  const std::string text = sessionQueryText(input);
  int limit = Limit > 0 ? Limit : kDefaultLimit;
  // The deep minimum is a floor: the default 6 becomes 14, while a configured 20 stays.
  if (input.Options.Deep) limit = std::max(limit, kDeepLimit);
  // Embedding follows probing because the vector widths to produce come from the probes.
  const auto vectors = embedForWidths(ctx, kSource, probes, text,
                                      EmbedderFor ? EmbedderFor : defaultEmbedderFactory, evidence);

  // Builds the query for one namespace from what its probe found, since namespaces may differ in
  // attributes, text column and vector width.
  const auto results = queryNamespaces(ctx, *store, targets, probes, [&](const indexProbe& p) {
    std::vector<Json> conditions;
    // A condition is added only for an attribute the probe reports, so older layouts can still be
    // searched without it.
    if (p.Has("source_kind")) conditions.push_back(Json::array({"source_kind", "In", sessionSourceKinds()}));
    if (!fullName.empty() && p.Has("repo_full_name"))
      conditions.push_back(Json::array({"repo_full_name", "Eq", fullName}));
    indexQuery q;
    // One condition is sent bare and two are wrapped in "And"; with none, the filter stays unset.
    // At most two can be collected above, so these cases cover everything.
    if (conditions.size() == 1) q.Filters = conditions[0];
    if (conditions.size() == 2) q.Filters = Json::array({"And", conditions});
    q.IncludeAttributes = p.IncludeAttributes(sessionIncludeCandidates());
    // When no vector was made for this width, the query keeps its empty vector and the text fields
    // are what remain to search with.
    if (auto it = vectors.find(p.Dimensions); it != vectors.end()) q.Vector = it->second;
    q.BodyField = p.BodyField;
    q.BodyQuery = text;
    // Each namespace may return the full limit; the cut to one shared limit happens after fusion,
    // in sessionSnippets.
    q.Limit = limit;
    return q;
  });

  const fusedNamespaceRows fused = fuseNamespaceResults(results, sessionRowKey);
  const std::vector<ContextSnippet> snippets = sessionSnippets(fused.rows, limit, fused.namespaceByKey);
  // Not const, because the lookup below uses operator[], which reads a namespace absent from the
  // map as 0.
  std::map<std::string, int> perNamespace = snippetsPerNamespace(snippets);

  for (const auto& res : results) {
    const indexProbe& p = res.probe;
    EvidenceStatus st{.Source = kSource, .Namespace = res.target.Namespace};
    // The order of the tests matters. A probe error is reported before a query error, and an
    // existing namespace counts as "empty" only if it was really queried. "missing" is left for a
    // namespace the probe did not find.
    if (p.Err) {
      st.State = "unavailable";
      st.Detail = p.Err->message;
    } else if (p.Exists && res.err) {
      st.State = "unavailable";
      st.Detail = res.err->message;
    } else if (p.Exists && !res.rows.empty()) {
      // "ok" means rows came back, even if none of them survived fusion and the limit; Snippets
      // then shows 0.
      st.State = "ok";
      st.Snippets = perNamespace[res.target.Namespace];
    } else if (p.Exists && res.queried) {
      st.State = "empty";
    } else if (p.Exists) {
      st.State = "unavailable";
      st.Detail = "namespace exposes no queryable text or vector column this reviewer can use";
    } else {
      st.State = "missing";
      st.Detail = "no captured sessions have been indexed here";
    }
    Record(evidence, std::move(st));
  }
  return snippets;
}

// ---- legacy indexed context ----

turboPufferIndexedContextStore::turboPufferIndexedContextStore(std::string apiKey, std::string baseURL,
                                                               std::string ns)
    : fixedNamespaceStore(std::move(apiKey), std::move(baseURL), std::move(ns)) {}

Result<std::vector<indexRow>> turboPufferIndexedContextStore::Query(const Context& ctx,
                                                                    const indexedContextQuery& q) const {
  auto vec = semantic::vectorJSON(q.Vector);
  if (!vec) return Fail(Wrap("marshal indexed context query", vec.error()));
  Json body = Json::object();
  // Ranks by vector alone; this store has no text leg.
  body["rank_by"] = Json::array({"vector", "ANN", std::move(*vec)});
  body["limit"] = q.Limit > 0 ? q.Limit : 8;
  body["include_attributes"] = q.IncludeAttributes;
  if (!q.Filters.is_null()) body["filters"] = q.Filters;
  auto doc = post(ctx, body,
                  {.building = "indexed context is still building",
                   .status = "query indexed context",
                   .transport = "query indexed context",
                   .marshal = "marshal indexed context query",
                   .decode = "decode indexed context query"});
  if (!doc) return Fail(doc.error());
  std::vector<indexRow> rows;
  if (doc->is_object()) {
    // An absent or null "rows", or a reply that is not an object, counts as no rows. Any other
    // non-array value is an error.
    if (auto it = doc->find("rows"); it != doc->end() && !it->is_null()) {
      if (!it->is_array())
        return Fail(Wrap("decode indexed context query",
                         Err("json: cannot unmarshal " + std::string(it->type_name()) + " into rows")));
      for (const auto& row : *it) rows.push_back(row);
    }
  }
  return rows;
}

std::shared_ptr<const ContextRetriever> indexedContextRetrieverFromEnv() {
  if (!reviewSwitchOn("VORN_REVIEW_INDEXED_CONTEXT")) return nullptr;
  semantic::Config settings;
  // Unreadable settings and disabled settings are treated alike: the source is left out and no
  // error is raised.
  if (auto st = semantic::ConfigFromEnv(settings); !st || !settings.Enabled) return nullptr;
  auto r = std::make_shared<IndexedContextRetriever>();
  r->Embedder = semantic::NewOpenAIEmbedder(settings);
  r->Store = std::make_shared<turboPufferIndexedContextStore>(
      settings.TurboPufferAPIKey, settings.TurboPufferBaseURL, settings.TurboPufferNamespace);
  r->Namespace = settings.TurboPufferNamespace;
  r->Limit = reviewEnvInt("VORN_REVIEW_INDEXED_CONTEXT_TOP_K", 8);
  return r;
}

Json indexedContextFilter(std::string_view repoRoot) {
  Json conditions = Json::array();
  conditions.push_back(Json::array(
      {"source_kind", "In", Json::array({"code_file", "session_transcript", "session_context"})}));
  // Limits the search to rows indexed under this checkout root. With a blank root the kind
  // condition stands alone, still inside "And".
  if (std::string root = TrimSpace(repoRoot); !root.empty())
    conditions.push_back(Json::array({"repo_root", "Eq", root}));
  return Json::array({"And", std::move(conditions)});
}

std::vector<ContextSnippet> indexedContextSnippets(const std::vector<indexRow>& rows, int limit,
                                                   std::string_view ns) {
  std::string label = TrimSpace(ns);
  if (label.empty()) label = "vorn-sessions";
  if (limit <= 0) limit = 8;
  std::vector<ContextSnippet> out;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (static_cast<int>(out.size()) >= limit) break;
    auto s = indexedContextSnippet(row, label);
    if (!s) continue;
    // The chunk hash is part of the key, so two chunks cited as the same "src/a.cpp:12" are both
    // kept when their hashes differ.
    std::string key = s->Kind + '\0' + s->Ref + '\0' + s->ChunkHash;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<ContextSnippet>> IndexedContextRetriever::Retrieve(const Context& ctx,
                                                                      RetrieveInput input) const {
  if (!Embedder || !Store) return std::vector<ContextSnippet>{};
  // Reuses the review-knowledge signals and query text, so a change to that text changes this
  // embedding as well.
  const std::string text =
      "VORN indexed codebase and session context query\n" +
      reviewResourceQueryText(input.Options, reviewResourceSignals(input)) +
      "\nFind code chunks and prior session transcript chunks that explain changed behavior, "
      "related Modules, previous agent decisions, and review risks.";
  auto vectors = Embedder->Embed(ctx.stop, {text});
  if (!vectors) return Fail(vectors.error());
  // Exactly one vector must come back for the one text, and front() below relies on it.
  if (vectors->size() != 1)
    return Fail("indexed context embedding returned " + std::to_string(vectors->size()) + " vectors");
  int limit = Limit;
  // A deep review gets at least 24 rows, even with Limit 0; the default of 8 is reached only by
  // shallow reviews.
  if (input.Options.Deep && limit < 24) limit = 24;
  if (limit <= 0) limit = 8;
  indexedContextQuery q;
  q.Vector = std::move(vectors->front());
  q.Limit = limit;
  q.Filters = indexedContextFilter(input.RepoRoot);
  q.IncludeAttributes = legacyIncludeAttributes();
  auto rows = Store->Query(ctx, q);
  if (!rows) return Fail(rows.error());
  return indexedContextSnippets(*rows, limit, Namespace);
}

}  // namespace vorn::codereview
