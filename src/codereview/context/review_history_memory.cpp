/*
 * Turns one review into a search of the repository's earlier findings, and the reply into context
 * snippets. The retriever derives the repository name from the checkout root, builds a multi-line
 * query from the options, facts and hints, and sends it to the cloud client with the file paths
 * and a limit. The reply's three lists then share one cap, filled by exact matches first, then
 * summaries, then similar matches. Without a client or a repository name the answer is an empty
 * list, while a failed search is passed on as an error.
 */
#include "codereview/context/review_history_memory.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "codereview/context/review_resources.h"
#include "codereview/context/turbopuffer_index.h"
#include "codereview/policy/options.h"
#include "semantic/repo_identity.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

constexpr int kDefaultLimit = 8;
// A floor for deep reviews, not a cap: a configured limit of 8 is raised to 15, and one of 20
// stays 20.
constexpr int kDeepLimit = 15;
constexpr const char* kPublisher = "prior vorn reviews";

// A string attribute, trimmed; "" for any other value.
std::string stringAttribute(const cloud::JSONMap& attributes, const char* name) {
  auto it = attributes.find(name);
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (it == attributes.end() || !it->second.is_string()) return "";
  return TrimSpace(it->second.get_ref<const std::string&>());
}

ContextSnippet historySnippet(const char* kind, const char* source) {
  ContextSnippet s;
  s.Kind = kind;
  s.Source = source;
  s.Publisher = kPublisher;
  return s;
}

}  // namespace

std::shared_ptr<const ContextRetriever> reviewHistoryRetrieverFromEnv() {
  if (!reviewSwitchOn("VORN_REVIEW_HISTORY_CONTEXT")) return nullptr;
  cloud::Client client = cloud::NewClient();
  if (!client) return nullptr;
  auto r = std::make_shared<ReviewHistoryRetriever>();
  r->Client = std::move(client);
  r->Limit = reviewEnvInt("VORN_REVIEW_HISTORY_TOP_K", kDefaultLimit);
  return r;
}

// Looks up the lowercased text from the last dot onwards: "src/Main.CPP" gives ".cpp" and so
// "cpp". A ".h" file counts as "c", whatever the files around it are.
std::string reviewHistoryLanguage(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> languages = {{".c", "c"},
                                                                            {".h", "c"},
                                                                            {".cc", "cpp"},
                                                                            {".cpp", "cpp"},
                                                                            {".cxx", "cpp"},
                                                                            {".hh", "cpp"},
                                                                            {".hpp", "cpp"},
                                                                            {".hxx", "cpp"},
                                                                            {".go", "go"},
                                                                            {".java", "java"},
                                                                            {".js", "javascript"},
                                                                            {".jsx", "javascript"},
                                                                            {".mjs", "javascript"},
                                                                            {".cjs", "javascript"},
                                                                            {".py", "python"},
                                                                            {".rs", "rust"},
                                                                            {".sql", "sql"},
                                                                            {".ts", "typescript"},
                                                                            {".tsx", "typescript"}};
  auto dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, so "pkg.v2/Makefile" has no
  // extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  auto it = languages.find(base::ToLower(path.substr(dot)));
  return it == languages.end() ? "" : it->second;
}

std::string reviewHistoryQuery(const Options& opts, const RepoFacts& facts,
                               const std::vector<ReviewHint>& hints) {
  std::vector<std::string> parts = {
      "VORN code review history recall",      TrimSpace(opts.Prompt),      TrimSpace(opts.Scope),
      base::Join(facts.DependencyFiles, " "), reviewPolicyQueryText(opts),
  };
  // A file whose extension is not in the table adds nothing to the query text, though Retrieve
  // still sends its path in FilePaths. For "a/b.go" two parts are added, "go" and "a/b.go".
  for (const auto& f : facts.Files) {
    if (std::string lang = reviewHistoryLanguage(f); !lang.empty()) {
      parts.push_back(std::move(lang));
      parts.push_back(f);
    }
  }
  for (const auto& h : hints) {
    parts.push_back(h.Kind);
    parts.push_back(h.Title);
    parts.push_back(h.Why);
    parts.push_back(base::Join(h.Modules, " "));
  }
  // Empty parts are joined too, so a blank prompt leaves an empty line in the query.
  return base::Join(parts, "\n");
}

std::vector<ContextSnippet> reviewHistorySnippets(const cloud::CodeReviewHistorySearchResult& result,
                                                  int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  std::vector<ContextSnippet> out;
  // Counts the snippets kept so far across all three loops. With a limit of 8, five exact matches
  // and two summaries leave room for one similar match.
  auto full = [&] { return static_cast<int>(out.size()) >= limit; };
  for (const auto& m : result.ExactMatches) {
    if (full()) return out;
    ContextSnippet s = historySnippet("code_review_history", "vorn-cloud:code-review-history");
    s.Text = TrimSpace(
        base::Join({"Prior code review finding.", "Outcome: " + m.Outcome, "Category: " + m.Category,
                    "Language: " + m.Language, "File: " + m.FilePath, "Title: " + m.Title,
                    "Summary: " + m.Summary, "Recommendation: " + m.Recommendation},
                   "\n"));
    // The fingerprint comes first here, with the ID as the fallback; similar matches below use the
    // opposite order. ChunkHash holds the fingerprint in both cases.
    s.Ref = firstNonEmpty({m.Fingerprint, m.ID});
    s.Title = m.Title;
    s.File = m.FilePath;
    s.StartLine = static_cast<int>(m.LineStart);
    s.EndLine = static_cast<int>(m.LineEnd);
    s.ChunkHash = m.Fingerprint;
    out.push_back(std::move(s));
  }
  for (const auto& m : result.Summaries) {
    if (full()) return out;
    ContextSnippet s = historySnippet("code_review_summary", "vorn-cloud:code-review-history");
    s.Ref = m.ID;
    s.Title = "Prior " + firstNonEmpty({m.SummaryKind, "review"}) + " summary";
    s.Text = TrimSpace(m.SummaryText);
    out.push_back(std::move(s));
  }
  for (const auto& m : result.SimilarMatches) {
    if (full()) return out;
    // A match without text is passed over before it is counted, so it takes no place under the
    // limit.
    if (base::IsBlank(m.Text)) continue;
    // Similar matches carry their details in a loose attribute map, so a missing or non-string
    // value reads as "" and the fallbacks below take over.
    const std::string fingerprint = stringAttribute(m.Attributes, "review_fingerprint");
    ContextSnippet s = historySnippet("code_review_history", "turbopuffer:code-review-history");
    s.Ref = firstNonEmpty({m.ID, fingerprint});
    s.Title = firstNonEmpty({stringAttribute(m.Attributes, "review_category"), "Code review history"});
    s.File = stringAttribute(m.Attributes, "file");
    s.ChunkHash = fingerprint;
    s.Text = TrimSpace(m.Text);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ContextSnippet>> ReviewHistoryRetriever::Retrieve(const Context& ctx,
                                                                     RetrieveInput input) const {
  if (!Client) return std::vector<ContextSnippet>{};
  const std::string fullName = semantic::RepoFullNameForRoot(ctx.stop, input.RepoRoot);
  if (fullName.empty()) return std::vector<ContextSnippet>{};
  int limit = Limit > 0 ? Limit : kDefaultLimit;
  // Raised before the request is built, because the same number bounds both the search and the
  // conversion of its reply.
  if (input.Options.Deep) limit = std::max(limit, kDeepLimit);
  cloud::CodeReviewHistorySearchRequest req;
  req.RepoFullName = fullName;
  req.Query = reviewHistoryQuery(input.Options, input.Facts, input.Hints);
  req.FilePaths = input.Facts.Files;
  req.Limit = limit;
  auto result = Client.SearchCodeReviewHistory(ctx.stop, req);
  if (!result) return Fail(result.error());
  return reviewHistorySnippets(*result, limit);
}

}  // namespace vorn::codereview
