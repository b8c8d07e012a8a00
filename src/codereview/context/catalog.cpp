/*
 * Turns scan facts, context snippets and review options into the fixed parts of a review brief:
 * the reference sources to name, the citation records, the package summaries and the rubric.
 * Snippets go through labelContextSnippets before sourceRefsFromContextSnippets, because a record
 * takes the label as its id and falls back to the reference without one. The package functions
 * filter and sort copies, so the scan's facts stay as they were. The only shared state is the
 * source table, which is built once and then read.
 */
#include "codereview/context/catalog.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/scan/whole_repo.h"

namespace vorn::codereview {

using base::TrimSpace;

// The order of the entries is the order in which SourcesForScopes returns them, and the scope
// words at the end of an entry are what it selects by.
const std::vector<Source>& sourceCatalog() {
  static const std::vector<Source> catalog = {
      {"owasp-asvs",
       "OWASP Application Security Verification Standard",
       "https://owasp.org/www-project-application-security-verification-standard/",
       "OWASP",
       {"security"}},
      {"owasp-secure-coding",
       "OWASP Secure Coding Practices",
       "https://owasp.org/www-project-secure-coding-practices-quick-reference-guide/stable-en/",
       "OWASP",
       {"security"}},
      {"nist-ssdf",
       "NIST Secure Software Development Framework",
       "https://csrc.nist.gov/pubs/sp/800/218/final",
       "NIST",
       {"security", "dependencies", "maintainability"}},
      {"openssf-scorecard",
       "OpenSSF Scorecard",
       "https://openssf.org/projects/scorecard/",
       "OpenSSF",
       {"dependencies", "security"}},
      {"openssf-best-practices",
       "OpenSSF Best Practices",
       "https://openssf.org/projects/best-practices-badge/",
       "OpenSSF",
       {"dependencies", "maintainability"}},
      {"slsa", "SLSA", "https://slsa.dev/spec/v1.2/about", "SLSA", {"dependencies", "security"}},
      {"core-web-vitals", "Core Web Vitals", "https://web.dev/articles/vitals", "web.dev", {"performance"}},
      {"go-diagnostics", "Go Diagnostics", "https://go.dev/doc/diagnostics", "Go project", {"performance"}},
      {"google-eng-practices",
       "Google Engineering Practices",
       "https://google.github.io/eng-practices/",
       "Google",
       {"maintainability", "testing"}},
      {"go-code-review-comments",
       "Go Code Review Comments",
       "https://go.dev/wiki/CodeReviewComments",
       "Go project",
       {"maintainability", "architecture"}},
      {"go-package-names",
       "Go Package Names",
       "https://go.dev/blog/package-names",
       "Go project",
       {"architecture", "maintainability"}},
      {"google-doc-style",
       "Google Developer Documentation Style Guide",
       "https://developers.google.com/style",
       "Google",
       {"docs", "onboarding"}},
      {"write-the-docs-guide",
       "Write the Docs Guide",
       "https://www.writethedocs.org/guide/",
       "Write the Docs",
       {"docs", "onboarding"}},
      {"diataxis",
       "Diataxis",
       "https://diataxis.fr/",
       "Di\xc3\xa1taxis",
       {"docs", "onboarding", "architecture"}},
      {"varnok-test-pyramid",
       "Practical Test Pyramid",
       "https://varnok.com/articles/practical-test-pyramid.html",
       "Varnok",
       {"testing"}},
      {"varnok-architecture",
       "Varnok Architecture Guide",
       "https://varnok.com/architecture/",
       "Varnok",
       {"architecture"}},
  };
  return catalog;
}

// Walks the catalog, not the requested scopes, so the order of the request has no effect. For
// {"testing", "docs"} the result is google-eng-practices, google-doc-style, write-the-docs-guide,
// diataxis, varnok-test-pyramid.
std::vector<Source> StaticCatalog::SourcesForScopes(const std::vector<std::string>& scopes) const {
  std::vector<Source> out;
  // No scopes means no sources, not the whole catalog.
  if (scopes.empty()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& s : sourceCatalog()) {
    // One shared scope is enough. The comparison is exact, so a scope with other capitals or stray
    // spaces matches nothing.
    bool wanted = std::any_of(s.Scopes.begin(), s.Scopes.end(), [&](const std::string& scope) {
      return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
    });
    // The order of the two tests matters: an id is recorded as seen only once its source is
    // wanted.
    if (wanted && seen.insert(s.ID).second) out.push_back(s);
  }
  return out;
}

// Gives one brief per source in the same order. Duplicates are not removed here; SourcesForScopes
// has already done that for its own results.
std::vector<SourceBrief> sourceBriefs(const std::vector<Source>& sources) {
  std::vector<SourceBrief> out;
  out.reserve(sources.size());
  for (const auto& s : sources) out.push_back({s.ID, TrimSpace(s.Publisher), s.Scopes});
  return out;
}

namespace {

// Spaces around the word and its case are ignored, so " Local " counts too.
bool isLocalSource(std::string_view source) { return base::EqualFold(TrimSpace(source), "local"); }
// Unlike the local test, this one is case-sensitive, and it looks only at the prefix: whatever
// follows the colon makes no difference.
bool isVectorStoreSource(std::string_view source) { return TrimSpace(source).starts_with("turbopuffer:"); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// The two tests exclude each other, so their order is free. An empty source falls through to "C".
std::string contextLabelPrefix(const ContextSnippet& snippet) {
  if (isVectorStoreSource(snippet.Source)) return "R";
  if (isLocalSource(snippet.Source)) return "L";
  return "C";
}

// Works on its own copy and numbers each prefix separately, in list order: sources local, vector
// store, local and empty become L1, R1, L2 and C1. The number depends on position, so label a list
// once its order and contents are final. If the first of L1 and L2 is dropped and the rest
// labelled again, the old L2 becomes L1, and since its text starts with "[L2]" it gets a second
// header.
std::vector<ContextSnippet> labelContextSnippets(std::vector<ContextSnippet> snippets) {
  std::map<std::string, int> counters;
  for (auto& s : snippets) {
    std::string prefix = contextLabelPrefix(s);
    // A new prefix starts at 0 in the map and is raised before it is read, so numbering starts at
    // 1.
    std::string label = prefix + std::to_string(++counters[prefix]);
    s.SourceLabel = label;
    // The label field is set before this test, so a snippet that already has its header still gets
    // its label. The closing bracket keeps "[L1]" from matching a text headed "[L10]".
    if (TrimSpace(s.Text).starts_with("[" + label + "]")) continue;
    std::string header = "[" + label + "] kind=" + TrimSpace(s.Kind) + " ref=" + TrimSpace(s.Ref) +
                         " source=" + TrimSpace(s.Source);
    // The outer trim removes the line break after the header when the text is empty, leaving the
    // header alone.
    s.Text = TrimSpace(header + "\n" + s.Text);
  }
  return snippets;
}

// Folds the detailed snippet kinds into a few citation kinds. A kind that is not listed passes
// through trimmed, so "module_file" stays "module_file", and a blank one becomes "context".
std::string sourceRefKind(const ContextSnippet& snippet) {
  std::string kind = TrimSpace(snippet.Kind);
  if (oneOf(kind, {"adr", "repo_doc", "domain_doc", "repo_inventory", "repo_source_file",
                   "dependency_lockfile", "dependency_manifest"}))
    return "local";
  if (kind == "indexed_code") return "code";
  if (kind == "review_policy") return "policy";
  if (kind == "indexed_session") return "session";
  if (kind == "review_resource") return "resource";
  if (kind == "review_reference") return "reference";
  return kind.empty() ? "context" : kind;
}

// Takes the first that is there: the title, file and line, the reference, the kind. Without a
// title, File "a.go" with StartLine 12 gives "a.go:12"; with StartLine 0 the file is passed over
// and the reference is tried.
std::string sourceRefTitle(const ContextSnippet& snippet) {
  if (std::string title = TrimSpace(snippet.Title); !title.empty()) return title;
  if (!snippet.File.empty() && snippet.StartLine > 0)
    return snippet.File + ":" + std::to_string(snippet.StartLine);
  if (!snippet.Ref.empty()) return snippet.Ref;
  return snippet.Kind;
}

// Goes from the most specific evidence to the least: a publisher set on the snippet, then the
// kind, then the URL's host, then the source. Snippets made by readSnippet stop at the first step,
// since they come with a publisher. An address on a snippet of a checkout or session kind is
// ignored, because the kind decides first.
std::string publisherForContextSnippet(const ContextSnippet& snippet) {
  if (std::string publisher = TrimSpace(snippet.Publisher); !publisher.empty()) return publisher;
  std::string kind = TrimSpace(snippet.Kind);
  // Policies, references and resources take the host of their URL when they have one and differ
  // only in the fallback: "local" for the first two, "unknown" for a resource.
  auto fromURL = [&](const char* without_url) {
    return snippet.URL.empty() ? std::string(without_url) : publisherFromURLHost(snippet.URL);
  };
  if (oneOf(kind, {"adr", "repo_doc", "domain_doc", "module_file", "changed_file", "repo_inventory",
                   "repo_source_file", "code_quality_file", "dependency_manifest"}))
    return "local";
  if (kind == "session" || kind == "indexed_session") return "session";
  if (kind == "indexed_code") return "indexed";
  if (kind == "review_policy" || kind == "review_reference") return fromURL("local");
  if (kind == "review_resource") return fromURL("unknown");
  // Reached only by kinds not listed above. The URL outranks the source here, so a snippet with
  // both is credited to the host.
  if (!snippet.URL.empty()) return publisherFromURLHost(snippet.URL);
  if (isLocalSource(snippet.Source)) return "local";
  if (isVectorStoreSource(snippet.Source)) return "indexed";
  return "unknown";
}

// A snippet with neither label nor reference cannot be cited, so it yields no record. Kind, title
// and publisher are derived by the helpers above; most other text fields are copied trimmed.
std::optional<SourceRef> sourceRefFromContextSnippet(const ContextSnippet& snippet) {
  std::string id = TrimSpace(snippet.SourceLabel);
  if (id.empty()) id = TrimSpace(snippet.Ref);
  if (id.empty()) return std::nullopt;
  SourceRef r;
  r.ID = id;
  r.Kind = sourceRefKind(snippet);
  r.Title = sourceRefTitle(snippet);
  r.URL = TrimSpace(snippet.URL);
  r.Source = TrimSpace(snippet.Source);
  r.Publisher = publisherForContextSnippet(snippet);
  // A snippet without a file, such as one from readSnippet, which sets only Ref, shows its
  // reference in this field.
  r.File = firstNonEmpty({snippet.File, snippet.Ref});
  r.StartLine = snippet.StartLine;
  r.EndLine = snippet.EndLine;
  r.Commit = TrimSpace(snippet.Commit);
  r.SessionID = TrimSpace(snippet.SessionID);
  r.RequestID = TrimSpace(snippet.RequestID);
  r.ResponseID = TrimSpace(snippet.ResponseID);
  r.ChunkHash = TrimSpace(snippet.ChunkHash);
  return r;
}

// Keeps input order and the first record of an id. Two unlabelled snippets with the reference
// "README.md" collapse into one record, while the same two labelled L1 and L2 give two.
std::vector<SourceRef> sourceRefsFromContextSnippets(const std::vector<ContextSnippet>& snippets) {
  std::vector<SourceRef> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : snippets) {
    auto r = sourceRefFromContextSnippet(s);
    // The set takes its own copy of the id before the record is moved into the result.
    if (r && seen.insert(r->ID).second) out.push_back(std::move(*r));
  }
  return out;
}

// The prefixes are tested from the start of the path and the names against its last element only:
// "cmd/tool" and "internal/version" are ignorable, "internal/cmd/x" is not.
bool ignorablePackage(std::string_view path) {
  if (path == "." || path.starts_with("cmd/") || path.starts_with("test/")) return true;
  std::string last = base::path::Base(path);
  return last == "version" || last == "buildconfig";
}

// Filters first, then ranks, so the limit counts only packages that passed. With (Go files, test
// files) of a (5, 1), b (5, 0) and c (9, 3) the order is c, b, a: size decides first, then fewer
// tests.
std::vector<PackageFact> topModules(const std::vector<PackageFact>& packages,
                                    const std::function<bool(const PackageFact&)>& keep, int limit) {
  std::vector<PackageFact> out;
  for (const auto& p : packages)
    if (keep(p)) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const PackageFact& a, const PackageFact& b) {
    if (a.GoFiles != b.GoFiles) return a.GoFiles > b.GoFiles;
    if (a.TestFiles != b.TestFiles) return a.TestFiles < b.TestFiles;
    return a.Path < b.Path;
  });
  // A negative limit keeps everything, while 0 keeps nothing; formatModuleList treats 0
  // differently. Testing the sign first keeps a negative value out of the unsigned cast.
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::vector<ModuleSummary> moduleSummaries(const RepoFacts& facts) {
  std::vector<ModuleSummary> out;
  for (const auto& p : topModules(
           facts.GoPackages, [](const PackageFact& p) { return !ignorablePackage(p.Path); }, 12)) {
    std::string reason;
    // Size is tested first, so a package with 7 Go files and no tests is "implementation-heavy".
    // With 3 files and no tests it gets the second reason; with 3 files and 1 test, or a single
    // file, the reason stays empty.
    if (p.GoFiles >= 6)
      reason = "implementation-heavy";
    else if (p.GoFiles >= 2 && p.TestFiles == 0)
      reason = "no colocated tests";
    out.push_back({p.Path, p.GoFiles, p.TestFiles, reason});
  }
  return out;
}

// Compares the whole last path element, so "internal/utils" is generic and "internal/stringutils"
// is not. Ignorable packages are not filtered out here.
std::vector<PackageFact> genericPackages(const std::vector<PackageFact>& packages) {
  std::vector<PackageFact> out;
  for (const auto& p : packages)
    if (oneOf(base::path::Base(p.Path),
              {"common", "shared", "utils", "util", "helpers", "helper", "types", "models", "lib"}))
      out.push_back(p);
  return out;
}

std::string formatModuleList(const std::vector<std::string>& modules, int limit) {
  if (modules.empty()) return "";
  // A limit of 0 has to be caught by the first test. Otherwise four modules would come out as "
  // and 4 more" with no name in front.
  const bool all = limit <= 0 || static_cast<size_t>(limit) >= modules.size();
  const size_t shown = all ? modules.size() : static_cast<size_t>(limit);
  std::vector<std::string> quoted;
  for (size_t i = 0; i < shown; i++) quoted.push_back("`" + modules[i] + "`");
  std::string out = base::Join(quoted, ", ");
  if (!all) out += " and " + std::to_string(modules.size() - shown) + " more";
  return out;
}

namespace {

// These texts are shared by several rubrics, so an edit here changes each of them. The rule about
// source URLs is in all four rubrics below; the others are in two each.
constexpr const char* kStaticToolsQuestion =
    "Do the static tools reveal failing tests, vet warnings, compile errors, or dependency problems?";
constexpr const char* kFirstFileQuestion =
    "Which recommendation has a clear first file to edit and verification command to run?";
constexpr const char* kNoSourceURLs = "Do not expose source URLs or source titles.";
constexpr const char* kHintsAreNotFindings = "Static hints are not findings by themselves.";
constexpr const char* kNoUngroundedAdvice =
    "Do not call anything best-practice advice unless it is tied to code, tool output, or retrieved context.";

}  // namespace

// A rubric is filled by position: the goal, the questions to ask, the rules for what to reject,
// and the form of the answer. Neighbouring string literals join into one, so the comma after each
// complete entry matters: without it two questions would silently merge into a single list item.
ArchitectureRubric deepReviewRubric() {
  return {
      "Run a full-spectrum review across bugs, security, data integrity, race and idempotency risks, "
      "architecture, "
      "testing, observability, performance, dependencies, documentation, and operability.",
      {
          kStaticToolsQuestion,
          "Which changed paths are high risk: authentication and authorization, token lifecycle, secrets, "
          "webhook "
          "verification, data writes, migrations, retries, concurrency, shell execution, network calls, "
          "deploys, or CI?",
          "Where does the patch need tests for failure modes, idempotency, rollback, retries, permissions, "
          "or "
          "compatibility?",
          "Where does understanding one concept mean bouncing across many Modules?",
          "Where is an Interface nearly as complex as its Implementation?",
          "Apply the deletion test: would deleting a Module remove complexity, marking it as shallow, or "
          "would the "
          "complexity spread to its callers, showing that it earns its keep?",
          "Where do tests bypass the Interface or verify implementation details?",
          "Where does a seam have only one adapter and amount mostly to indirection?",
          "Which dependency category applies: in-process, local-substitutable, remote but owned, or true "
          "external?",
          "Does the change bring performance, scalability, or resource-use risk?",
          "Would production observability (logs, errors, metrics, status, traces) catch a regression here?",
      },
      {
          kHintsAreNotFindings,
          kNoUngroundedAdvice,
          "Report missing docs only when they block a concrete Module, Interface, operation, or "
          "review-policy "
          "recommendation.",
          kNoSourceURLs,
          "Do not say component, service, API, or boundary where Module, Interface, or seam fits.",
      },
      "Return concrete recommendations only, each with title, summary, benefit, recommendation, optional "
      "evidence, "
      "and strength.",
  };
}

// Restricts the review to what the diff itself causes and allows an empty result. The questions
// name `static.diff_snippets` and `static.changed_files` as plain text, so the compiler will not
// notice if those names change elsewhere.
ArchitectureRubric patchReviewRubric() {
  return {
      "Review the current patch for concrete regressions, security issues, data-correctness problems, race "
      "and "
      "idempotency risks, error-handling gaps, missing tests, and observability gaps.",
      {
          "What behavior changed in `static.diff_snippets` and `static.changed_files`?",
          "Can the changed code fail for realistic inputs, missing state, retries, concurrency, time-outs, "
          "or partial "
          "outside failures?",
          "Does the patch touch authentication and authorization, tokens, secrets, webhook verification, "
          "database "
          "writes, migrations, file input and output, shell execution, network calls, or deploy and CI "
          "behavior?",
          "Which test would fail before the correct fix and pass after it?",
          "Would an operator have enough logs, errors, metrics, or status to diagnose this change in "
          "production?",
          "Is an architecture recommendation directly required to fix a defect or risk that the patch "
          "introduces?",
      },
      {
          "Do not give repository-wide architecture, naming, docs, or clean-up advice unless the diff itself "
          "creates "
          "the risk.",
          "File counts, missing docs, missing tests, or large Modules are not findings by themselves.",
          "Do not propose broad refactors where a local fix or test answers the risk.",
          kNoSourceURLs,
          "If there is no concrete patch-grounded issue, return no recommendations.",
      },
      "Return concrete patch-grounded recommendations only, each with title, summary, benefit, "
      "recommendation, "
      "optional evidence, and strength.",
  };
}

// Starts from the user's question and uses the diff as evidence, so unlike the patch rubric it
// lets findings reach into unchanged code around it.
ArchitectureRubric promptDirectedReviewRubric(const Options& opts) {
  std::string scope = TrimSpace(opts.Scope);
  // The scope is quoted in one of the questions, so a blank one is replaced before the text is put
  // together.
  if (scope.empty()) scope = "architecture";
  return {
      "Review the user's `review_prompt` against the current changes and the surrounding codebase, where the "
      "prompt, "
      "the diff, and the repository context meet.",
      {
          "What concern does `review_prompt` ask about?",
          "How do `static.diff_snippets` and `static.changed_files` bear on that concern?",
          "Which surrounding Modules, Interfaces, tests, docs, or local policies make it safer or riskier?",
          "Which finding is specific to the requested scope `" + scope +
              "` while still answering review_prompt?",
          kFirstFileQuestion,
      },
      {
          "Do not ignore the current diff; use it as evidence of why the concern matters now.",
          "Do not limit the review to changed lines when surrounding code explains the risk or the fix.",
          "Do not give generic repository-wide advice that does not answer the prompt.",
          kNoSourceURLs,
          "If there is no concrete finding tied to the prompt and repository evidence, return no "
          "recommendations.",
      },
      "Return concrete prompt-directed recommendations only, each with title, summary, benefit, "
      "recommendation, "
      "optional evidence, and strength.",
  };
}

// The rubric left when no other profile applies. It takes the trimmed scope from the options and,
// unlike the prompt-directed one, does not refer to the diff or to a prompt.
ArchitectureRubric scopedReviewRubric(const Options& opts) {
  return {
      "Review the requested scope for concrete findings tied to code, tool output, local project policy, or "
      "retrieved "
      "review resources.",
      {
          kStaticToolsQuestion,
          "Which code looks brittle, non-idiomatic, insecure, undertested, or likely to break under "
          "realistic inputs?",
          "Which findings are specific to the requested scope `" + TrimSpace(opts.Scope) + "`?",
          kFirstFileQuestion,
      },
      {
          kHintsAreNotFindings,
          kNoUngroundedAdvice,
          kNoSourceURLs,
          "Do not produce generic audit facts.",
      },
      "Return concrete scoped recommendations only, each with title, summary, benefit, recommendation, "
      "optional "
      "evidence, and strength.",
  };
}

// The first match wins, so the order of the tests is the precedence. Options with both Deep and
// PatchFocused set get the deep rubric, and a prompt selects its own rubric only when the three
// flags before it are off. A prompt of nothing but spaces counts as none.
ArchitectureRubric reviewRubric(const Options& opts) {
  if (opts.WholeRepo) return wholeRepoReviewRubric(opts);
  if (opts.Deep) return deepReviewRubric();
  if (opts.PatchFocused) return patchReviewRubric();
  if (!base::IsBlank(opts.Prompt)) return promptDirectedReviewRubric(opts);
  return scopedReviewRubric(opts);
}

}  // namespace vorn::codereview
