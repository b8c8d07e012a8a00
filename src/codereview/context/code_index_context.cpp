/*
 * Searches a repository's code index for source related to a review and turns the best rows into
 * context snippets. The review input becomes two texts: ranked identifiers for the symbol search,
 * and a descriptive body for both the text search and the embedding. Retrieval resolves and probes
 * the namespaces before it embeds or queries, because the probes decide which columns, filters and
 * vector widths a query uses. The answers are then fused, cut to the limit and reported in the
 * evidence log.
 */
#include "codereview/context/code_index_context.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "auth/upload.h"
#include "base/deadline.h"
#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/policy/triage.h"
#include "codereview/report/evidence.h"
#include "codereview/scan/scan.h"
#include "semantic/config.h"
#include "semantic/repo_identity.h"
#include "semantic/repo_index.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

constexpr const char* kSource = "code index";
constexpr int kDefaultLimit = 48;
constexpr int kWideLimit = 96;
constexpr size_t kSignalFiles = 80;
constexpr size_t kBodyFiles = 40;
constexpr int kQueryIdentifiers = 48;
constexpr size_t kAddedLinesBytes = 4000;
constexpr int kStaleDays = 14;

// Lookups use the lower-cased token, so each entry must be lower case; "String" in a diff is then
// dropped just like "string".
const std::set<std::string, std::less<>>& identifierStopWords() {
  static const std::set<std::string, std::less<>> words = {
      "and",       "any",       "are",     "bool",     "break",  "case",   "chan",    "class",  "const",
      "continue",  "def",       "default", "defer",    "else",   "err",    "error",   "export", "false",
      "float",     "for",       "func",    "function", "goto",   "here",   "iface",   "import", "int",
      "interface", "let",       "map",     "nil",      "not",    "null",   "package", "public", "range",
      "return",    "self",      "static",  "string",   "struct", "switch", "the",     "this",   "true",
      "type",      "undefined", "var",     "void",     "while",  "with",   "yield"};
  return words;
}

const RE2& identifierPattern() {
  static const RE2 re("([A-Za-z_][A-Za-z0-9_]{2,})");
  return re;
}

// Finds the places where an identifier divides: a run of separators, or a lower-case letter or
// digit followed by a capital. The second case captures both characters so that a replacement can
// put them back. A run of capitals has no such place, so "HTTPServer" stays whole.
const RE2& identifierBoundary() {
  static const RE2 re(R"([_\-.]+|([a-z0-9])([A-Z]))");
  return re;
}

// Counts of admitted tokens in first-admission order.
class tokenCounter {
 public:
  void admit(std::string_view raw) {
    std::string token = TrimSpace(raw);
    if (token.size() < 3 || token.size() > 64) return;
    if (identifierStopWords().contains(base::ToLower(token))) return;
    // index_ holds each token's position in entries_, which only grows, so positions stay valid.
    // The size taken here is the slot that push_back fills when the token is new.
    auto [it, fresh] = index_.try_emplace(token, entries_.size());
    if (fresh) entries_.push_back({token, 0});
    entries_[it->second].count++;
  }
  // Counts the whole name and then its parts: "retryLimit" adds "retryLimit", "retry" and "Limit".
  void admitWithParts(std::string_view identifier) {
    admit(identifier);
    for (const auto& part : splitIdentifier(identifier)) admit(part);
  }
  std::vector<std::string> ranked(int limit) const {
    std::vector<entry> sorted = entries_;
    // The sort must be stable so that tokens with equal counts keep the order in which they were
    // first seen.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const entry& a, const entry& b) { return a.count > b.count; });
    std::vector<std::string> out;
    for (const auto& e : sorted) {
      if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
      out.push_back(e.token);
    }
    return out;
  }

 private:
  struct entry {
    std::string token;
    int count = 0;
  };
  std::vector<entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

std::string joinNonBlank(const std::vector<std::string>& parts, std::string_view sep) {
  std::vector<std::string> kept;
  for (const auto& p : parts)
    if (!base::IsBlank(p)) kept.push_back(TrimSpace(p));
  return base::Join(kept, sep);
}

// Origins are compared as exact text. One that is not listed, such as the origin codeIndexTargets
// gives to preset namespaces, gets the general answer.
std::string missingDetail(std::string_view origin) {
  if (origin == "vorn code index") return "this repository has not been indexed; run `vorn index`";
  if (origin == "VORN Cloud code index") return "VORN Cloud has never indexed this repository";
  if (origin == "vorn code index (pre-remote name)")
    return "no index under this repository's pre-remote name";
  return "namespace does not exist";
}

const std::vector<std::string>& includeCandidates() {
  static const std::vector<std::string> names = {
      "content",      "text",        "file_path",      "file",     "symbol",     "symbol_name", "symbol_kind",
      "package_name", "start_line",  "end_line",       "language", "doc_type",   "commit_id",   "head_sha",
      "branch",       "branch_name", "repo_full_name", "repo_id",  "chunk_hash", "source_kind"};
  return names;
}

std::string codeIndexSnippetText(const indexRow& row, std::string_view file, int64_t start, int64_t end,
                                 std::string_view symbol, std::string_view caution, std::string_view body) {
  std::string s = "Indexed repository source.\n";
  if (std::string note = TrimSpace(caution); !note.empty()) s += "caution: " + note + "\n";
  s += "file: " + std::string(file) + "\n";
  if (start > 0) s += "lines: " + std::to_string(start) + "-" + std::to_string(end) + "\n";
  if (!symbol.empty()) s += "symbol: " + std::string(symbol) + "\n";
  if (std::string lang = stringValue(rowValue(row, "language")); !lang.empty())
    s += "language: " + lang + "\n";
  if (std::string commit = firstRowString(row, {"commit_id", "head_sha"}); !commit.empty())
    s += "commit: " + commit + "\n";
  s += "\n";
  s += body;
  return TrimSpace(s);
}

}  // namespace

std::shared_ptr<const ContextRetriever> codeIndexRetrieverFromEnv() {
  if (!reviewSwitchOn("VORN_REVIEW_CODE_INDEX")) return nullptr;
  auto r = std::make_shared<CodeIndexRetriever>();
  r->Limit = reviewEnvInt("VORN_REVIEW_CODE_INDEX_TOP_K", kDefaultLimit);
  return r;
}

std::string reviewOrgID() {
  auto upload = auth::LoadUpload();
  return upload ? TrimSpace(upload->OrgID) : std::string();
}

// ---- query texts ----

std::vector<std::string> reviewSignalFiles(const RetrieveInput& input) {
  std::vector<std::string> files = normalizedChangedFiles(input.ChangedFiles);
  // The scan's files stand in only when there are no changed files at all. If there are some but
  // none lies in the focus, the result is empty.
  if (files.empty()) files = input.Facts.Files;
  const std::string focus = TrimSpace(input.Options.Focus);
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (out.size() >= kSignalFiles) break;
    if (focus.empty() || inFocus(f, focus)) out.push_back(f);
  }
  return out;
}

std::vector<std::string> splitIdentifier(std::string_view identifier) {
  std::string s(identifier);
  // For a separator both groups are empty, so only the space remains; at a case change the two
  // characters return around it. "maxRetry_count" becomes "max Retry count".
  RE2::GlobalReplace(&s, identifierBoundary(), "\\1 \\2");
  s = base::ReplaceAll(s, "_", " ");
  std::vector<std::string> parts = base::Fields(s);
  // A single part would only repeat the identifier, so it is reported as none; admitWithParts
  // relies on this to avoid counting a name twice.
  if (parts.size() < 2) return {};
  return parts;
}

std::vector<std::string> changedIdentifiers(const std::vector<DiffSnippet>& diffs,
                                            const std::vector<std::string>& files, int limit) {
  tokenCounter tokens;
  for (const auto& d : diffs) {
    for (const auto& line : base::Split(d.Diff, "\n")) {
      if (!line.starts_with('+') && !line.starts_with('-')) continue;
      // Skips the file headers of the diff, whose path words would otherwise be counted as changed
      // code.
      if (line.size() > 2 && (line.starts_with("+++") || line.starts_with("---"))) continue;
      re2::StringPiece input(line);
      std::string match;
      while (RE2::FindAndConsume(&input, identifierPattern(), &match)) tokens.admitWithParts(match);
    }
  }
  // File names are admitted after the diffs, so on equal counts the names found in the code rank
  // ahead.
  for (const auto& f : normalizedChangedFiles(files)) {
    std::string name = base::path::Base(f);
    // Only the last extension goes: "retry_test.go" gives "retry_test", while ".gitignore" gives
    // an empty name, which is skipped.
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    if (!name.empty()) tokens.admitWithParts(name);
  }
  return tokens.ranked(limit);
}

std::string addedDiffText(const std::vector<DiffSnippet>& diffs, size_t limit) {
  std::string out;
  for (const auto& d : diffs) {
    for (const auto& line : base::Split(d.Diff, "\n")) {
      if (!line.starts_with('+') || line.starts_with("+++")) continue;
      std::string text = TrimSpace(std::string_view(line).substr(1));
      if (text.empty()) continue;
      // The extra 1 is the newline. Collection ends at the first line that would pass the limit,
      // even if a later one would fit: with a limit of 10, "abcd" and "efgh" fill it exactly and
      // the next non-blank added line stops it.
      if (out.size() + text.size() + 1 > limit) return TrimSpace(out);
      out += text;
      out += '\n';
    }
  }
  return TrimSpace(out);
}

codeIndexQueries codeIndexQueryText(const RetrieveInput& input) {
  const std::vector<std::string> files = reviewSignalFiles(input);
  const std::vector<std::string> languages = languageTagsForFiles(files);
  const std::vector<std::string> identifiers =
      changedIdentifiers(input.DiffSnippets, input.ChangedFiles, kQueryIdentifiers);
  codeIndexQueries q;
  q.Symbols = base::Join(identifiers, " ");
  // All signal files feed the language tags, but only the first 40 are named in the body.
  std::vector<std::string> bodyFiles(
      files.begin(), files.begin() + static_cast<ptrdiff_t>(std::min(files.size(), kBodyFiles)));
  std::vector<std::string> lines = {
      "Source code related to the following change.",
      "files: " + base::Join(bodyFiles, " "),
      "symbols: " + base::Join(identifiers, " "),
      "languages: " + base::Join(languages, " "),
  };
  if (std::string prompt = TrimSpace(input.Options.Prompt); !prompt.empty())
    lines.push_back("question: " + prompt);
  if (std::string focus = TrimSpace(input.Options.Focus); !focus.empty()) lines.push_back("focus: " + focus);
  if (std::string added = addedDiffText(input.DiffSnippets, kAddedLinesBytes); !added.empty())
    lines.push_back("changed lines:\n" + added);
  q.Body = base::Join(lines, "\n");
  return q;
}

// ---- targets and refresh ----

std::vector<codeIndexTarget> codeIndexTargets(const Context& ctx, std::string_view root) {
  std::vector<codeIndexTarget> out;
  // A preset replaces the derived candidates instead of adding to them. "a, ,b" gives the
  // namespaces a and b; a value of nothing but commas gives none, and Retrieve then reports a
  // missing namespace.
  if (std::string preset = reviewEnv("VORN_REVIEW_CODE_INDEX_NAMESPACE"); !preset.empty()) {
    for (const auto& item : base::Split(preset, ",")) {
      std::string ns = TrimSpace(item);
      if (!ns.empty()) out.push_back({ns, "VORN_REVIEW_CODE_INDEX_NAMESPACE"});
    }
    return out;
  }
  semantic::RepoIdentity identity = semantic::ResolveRepoIdentity(ctx.stop, root, reviewOrgID(), "");
  for (const auto& c : identity.Candidates()) out.push_back({c.Namespace, c.Origin});
  return out;
}

void refreshCodeIndex(const Context& ctx, std::string_view root, const std::shared_ptr<EvidenceLog>& evidence,
                      std::chrono::milliseconds limit) {
  if (reviewEnv("VORN_REVIEW_INDEX_REFRESH") == "0" || base::IsBlank(root)) return;
  semantic::Config settings = semantic::CodeIndexConfigFromEnv();
  // The refresh needs both keys. Without them, or with the index disabled, it is skipped with no
  // evidence, and the search goes on with the index as it stands.
  if (!settings.Enabled || settings.OpenAIAPIKey.empty() || settings.TurboPufferAPIKey.empty()) return;

  semantic::RepoIndexOptions opts;
  opts.RepoRoot = std::string(root);
  opts.OrgID = reviewOrgID();
  opts.Reason = "review";
  semantic::RepoIndexResult result;
  Status st;
  {
    base::Deadline timer(ctx.stop, limit);
    st = semantic::IndexRepository(timer.token(), opts, result);
  }
  if (!st) {
    Record(evidence, {.Source = kSource,
                      .State = "unavailable",
                      .Detail = "index refresh failed, retrieval will use whatever is already indexed: " +
                                st.error().message});
    return;
  }
  if (result.UpToDate()) return;
  Record(evidence, {.Source = kSource,
                    .Namespace = result.Namespace,
                    .State = "ok",
                    .Detail = "index refreshed before retrieval: " + std::to_string(result.FilesIndexed) +
                              " of " + std::to_string(result.FilesScanned) + " files reindexed, " +
                              std::to_string(result.ChunksUpserted) + " chunks upserted, " +
                              std::to_string(result.ChunksDeleted) + " deleted"});
}

// ---- rows and snippets ----

std::string codeIndexFreshnessDetail(const indexProbe& probe, std::chrono::system_clock::time_point now) {
  if (!probe.LastWrite) return "";
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(*probe.LastWrite)));
  // Floor counts whole days: a write 13 days and 23 hours old gives 13 and no caution, one exactly
  // 14 days old gives 14 and a caution. A write time ahead of now gives a negative count and no
  // caution.
  const auto days = std::chrono::floor<std::chrono::days>(now - written).count();
  if (days < kStaleDays) return "";
  return "index last written " + std::to_string(days) +
         " day(s) ago; results may describe code that no longer exists";
}

std::string codeIndexRowFile(const indexRow& row) { return firstRowString(row, {"file_path", "file"}); }

// Identifies a chunk by its place, such as "pkg/a.go:10-40", so the same lines found in two
// namespaces share one key. Rows without a file fall back to their id. Fusion and
// codeIndexSnippets must use this same key, or the namespace lookup misses.
std::string codeIndexRowKey(const indexRow& row) {
  std::string file = codeIndexRowFile(row);
  if (file.empty()) return stringValue(rowValue(row, "id"));
  return file + ":" + std::to_string(intValue(rowValue(row, "start_line"))) + "-" +
         std::to_string(intValue(rowValue(row, "end_line")));
}

std::vector<ContextSnippet> codeIndexSnippets(const std::vector<indexRow>& rows, int limit,
                                              const std::map<std::string, std::string>& namespaceByKey,
                                              const std::map<std::string, std::string>& cautionByNamespace) {
  if (limit <= 0) limit = kDefaultLimit;
  std::vector<ContextSnippet> out;
  for (const auto& row : rows) {
    if (static_cast<int>(out.size()) >= limit) break;
    std::string body = firstRowString(row, {"content", "text", "body"});
    std::string file = codeIndexRowFile(row);
    // Rows without text or a file are passed over and do not use up the limit.
    if (body.empty() || file.empty()) continue;
    const int64_t start = intValue(rowValue(row, "start_line"));
    const int64_t end = intValue(rowValue(row, "end_line"));
    std::string ref = start > 0 ? file + ":" + std::to_string(start) : file;
    std::string symbol = firstRowString(row, {"symbol_name", "symbol"});
    std::string ns;
    // A key that is not in the map leaves ns empty; the snippet is still made, with nothing after
    // the "turbopuffer:" prefix.
    if (auto it = namespaceByKey.find(codeIndexRowKey(row)); it != namespaceByKey.end()) ns = it->second;
    std::string caution;
    if (auto it = cautionByNamespace.find(ns); it != cautionByNamespace.end()) caution = it->second;

    ContextSnippet s;
    s.Kind = "indexed_code";
    s.Publisher = "indexed";
    s.Ref = ref;
    s.Title = symbol.empty() ? ref : symbol + " (" + ref + ")";
    s.Source = "turbopuffer:" + ns;
    s.Text = codeIndexSnippetText(row, file, start, end, symbol, caution, body);
    s.File = file;
    s.StartLine = static_cast<int>(start);
    s.EndLine = static_cast<int>(end);
    s.Commit = firstRowString(row, {"commit_id", "head_sha"});
    s.ChunkHash = stringValue(rowValue(row, "chunk_hash"));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- retrieval ----

Result<std::vector<ContextSnippet>> CodeIndexRetriever::Retrieve(const Context& ctx,
                                                                 RetrieveInput input) const {
  const auto& evidence = input.Evidence;
  std::shared_ptr<const indexStore> store = Store ? Store : indexStoreFromEnv(kSource, evidence);
  if (!store) return std::vector<ContextSnippet>{};
  std::vector<codeIndexTarget> targets = Namespaces;
  // Namespaces set by the caller skip the refresh as well as the derivation. Otherwise the refresh
  // comes before the probes, so that the search can see what it has just written.
  if (targets.empty()) {
    refreshCodeIndex(ctx, input.RepoRoot, evidence, RefreshLimit);
    targets = codeIndexTargets(ctx, input.RepoRoot);
  }
  if (targets.empty()) {
    Record(evidence,
           {.Source = kSource,
            .State = "missing",
            .Detail = "no namespace could be resolved for this repository (no git remote and no org)"});
    return std::vector<ContextSnippet>{};
  }

  const auto probes = probeNamespaces(ctx, *store, targets);
  const codeIndexQueries texts = codeIndexQueryText(input);
  int limit = Limit > 0 ? Limit : kDefaultLimit;
  // A deep or whole-repository review raises the limit to at least 96 but never lowers it: 48
  // becomes 96, while a configured 200 stays 200.
  if (input.Options.Deep || input.Options.WholeRepo) limit = std::max(limit, kWideLimit);
  // Vectors are keyed by width, so namespaces with the same dimensions share one embedding of the
  // body text.
  const auto vectors = embedForWidths(ctx, kSource, probes, texts.Body,
                                      EmbedderFor ? EmbedderFor : defaultEmbedderFactory, evidence);

  const auto results = queryNamespaces(ctx, *store, targets, probes, [&](const indexProbe& p) {
    indexQuery q;
    // The filter is added only where the probe reports the column; an index without it is searched
    // unfiltered.
    if (p.Has("source_kind")) q.Filters = base::json::Json::array({"source_kind", "Eq", "code_file"});
    q.IncludeAttributes = p.IncludeAttributes(includeCandidates());
    // With no vector for this width the query keeps its two text searches, so a failed embedding
    // costs only the semantic part.
    if (auto it = vectors.find(p.Dimensions); it != vectors.end()) q.Vector = it->second;
    q.SymbolField = p.SymbolField;
    q.SymbolQuery = texts.Symbols;
    q.BodyField = p.BodyField;
    q.BodyQuery = texts.Body;
    // Each namespace is asked for the full limit, since the best rows may all lie in one; the cut
    // to the overall limit comes after fusion.
    q.Limit = limit;
    return q;
  });

  const auto now = std::chrono::system_clock::now();
  std::map<std::string, std::string> cautionByNamespace;
  for (const auto& res : results)
    cautionByNamespace[res.probe.Namespace] = codeIndexFreshnessDetail(res.probe, now);
  const fusedNamespaceRows fused = fuseNamespaceResults(results, codeIndexRowKey);
  const std::vector<ContextSnippet> snippets =
      codeIndexSnippets(fused.rows, limit, fused.namespaceByKey, cautionByNamespace);
  std::map<std::string, int> perNamespace = snippetsPerNamespace(snippets);

  for (const auto& res : results) {
    const std::string& ns = res.target.Namespace;
    const indexProbe& p = res.probe;
    EvidenceStatus st{.Source = kSource, .Namespace = ns};
    // The order of these cases matters: a probe error is reported before existence is considered,
    // then a query error, then a namespace that could not be queried. Only after these does an
    // empty row list mean that nothing matched.
    if (p.Err) {
      st.State = "unavailable";
      st.Detail = res.target.Origin + ": " + p.Err->message;
    } else if (p.Exists && res.err) {
      st.State = "unavailable";
      st.Detail = res.err->message;
    } else if (p.Exists && !res.queried) {
      st.State = "unavailable";
      st.Detail = "namespace exposes no queryable text or vector column this reviewer can use";
    } else if (p.Exists && !res.rows.empty()) {
      st.State = "ok";
      // Marks a namespace that has vectors when no query vector of its width could be had; one
      // without a vector width is not marked.
      const bool lexicalOnly = p.Dimensions > 0 && !vectors.contains(p.Dimensions);
      st.Detail = joinNonBlank({codeIndexFreshnessDetail(p, now),
                                lexicalOnly ? "semantic (vector) leg unavailable; lexical results only" : ""},
                               "; ");
      // Counts the snippets left after the fused limit, so a namespace can be "ok" with 0 when
      // rows from others outranked its own.
      st.Snippets = perNamespace[ns];
    } else if (p.Exists) {
      st.State = "empty";
      st.Detail = codeIndexFreshnessDetail(p, now);
    } else {
      st.State = "missing";
      st.Detail = missingDetail(res.target.Origin);
    }
    Record(evidence, std::move(st));
  }
  return snippets;
}

}  // namespace vorn::codereview
