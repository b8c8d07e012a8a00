/*
 * Turns a finished scan into material for a review of the whole repository: an inventory of paths
 * and counts, then the text of the best-ranked source files. wholeRepoContextSnippets drives this:
 * it gathers the paths to leave out, rankedRepoSourceFiles chooses among the rest, and
 * wholeRepoSourceSnippets reads each choice and splits it where it is too long. Two further
 * functions pick the files for repository-wide tools and write the review's goal, questions and
 * limits. The file list comes from RepoFacts, so the scan must have filled it first.
 */
#include "codereview/scan/whole_repo.h"

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/scan/impact.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

// The extension of the last path segment, lower-cased, dot included; "" without one.
std::string extensionOf(std::string_view path) {
  // Only the last dot counts: "a/B.TAR.GZ" gives ".gz". A name that starts with its only dot is
  // all extension, so ".gitignore" gives ".gitignore".
  std::string base = base::path::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : ToLower(base.substr(dot));
}

// A file at the root gives ".", so "main.go" has a directory key like "a/b.go" does with "a".
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// Sets the fields that snippets of the repository's own content share; the caller adds Ref and
// Text.
ContextSnippet localSnippet(std::string kind) {
  ContextSnippet s;
  s.Kind = std::move(kind);
  s.Source = "local";
  s.Publisher = "this repo";
  return s;
}

}  // namespace

// Returns nothing unless the WholeRepo option is set. The inventory comes first when the scan
// found files, then the sources in rank order.
std::vector<ContextSnippet> wholeRepoContextSnippets(std::string_view repo_root,
                                                     const std::vector<std::string>& changed,
                                                     const std::vector<ContextSnippet>& existing,
                                                     const RetrieveInput& input) {
  std::vector<ContextSnippet> out;
  if (!input.Options.WholeRepo) return out;
  if (auto inventory = repoInventorySnippet(input.Facts)) out.push_back(std::move(*inventory));
  // A snippet whose Ref is a plain path keeps that file from being sent again; a Ref that is no
  // path simply matches no file. Changed files are left out too, so the limit is spent on files
  // outside the change.
  std::set<std::string> skip;
  for (const auto& s : existing)
    if (std::string ref = TrimSpace(s.Ref); !ref.empty()) skip.insert(std::move(ref));
  for (const auto& f : normalizedChangedFiles(changed)) skip.insert(f);
  // The limit counts files, not snippets: a long file adds several, and one that cannot be read
  // adds none and is not replaced by the next in rank.
  for (const auto& rel :
       rankedRepoSourceFiles(input.Facts.Files, skip, maxWholeRepoSourceFiles, input.Options)) {
    auto parts = wholeRepoSourceSnippets(repo_root, rel);
    std::move(parts.begin(), parts.end(), std::back_inserter(out));
  }
  return out;
}

// The counts cover the whole scan even when the path list is cut short, and the closing line then
// says how many paths were left out.
std::optional<ContextSnippet> repoInventorySnippet(const RepoFacts& facts) {
  if (facts.Files.empty()) return std::nullopt;
  std::string text = "Whole-repo review inventory: " + std::to_string(facts.TrackedFileCount) +
                     " tracked files, " + std::to_string(facts.TestFileCount) + " test files.\n";
  if (std::string types = repoLanguageCounts(facts.Files); !types.empty())
    text += "File types: " + types + ".\n";
  if (!facts.DependencyFiles.empty())
    text += "Dependency manifests: " + base::Join(facts.DependencyFiles, ", ") + ".\n";
  text += "Files:\n";
  // Takes the first paths in the order of Files, without ranking.
  size_t listed = std::min(facts.Files.size(), static_cast<size_t>(maxWholeRepoInventoryPaths));
  for (size_t i = 0; i < listed; i++) text += facts.Files[i] + "\n";
  if (facts.Files.size() > listed)
    text += "[" + std::to_string(facts.Files.size() - listed) + " more files not listed]\n";
  ContextSnippet s = localSnippet("repo_inventory");
  s.Ref = "repository inventory";
  s.Text = std::move(text);
  return s;
}

std::string repoLanguageCounts(const std::vector<std::string>& files) {
  std::map<std::string, int> counts;
  for (const auto& f : files)
    if (std::string ext = extensionOf(f); !ext.empty()) counts[ext]++;
  std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
  // The map is ordered by extension and the sort is stable, so ties stay alphabetical: three .go,
  // two .h and two .c files give ".go 3, .c 2, .h 2".
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ordered.size() > 8) ordered.resize(8);
  std::vector<std::string> parts;
  for (const auto& [ext, n] : ordered) parts.push_back(ext + " " + std::to_string(n));
  return base::Join(parts, ", ");
}

// Expects a lower-case word. Words under three letters need no entry, because repoQueryTerms drops
// them by length.
bool isRepoQueryStopword(std::string_view word) {
  static const std::set<std::string, std::less<>> words = {
      "all",  "and",  "any",   "are",   "can",   "did",   "for",   "has",   "how",    "its",   "not",
      "our",  "out",  "the",   "was",   "who",   "why",   "you",   "code",  "does",   "file",  "from",
      "have", "here", "into",  "over",  "repo",  "that",  "this",  "were",  "what",   "when",  "will",
      "with", "your", "could", "files", "there", "where", "which", "would", "review", "should"};
  return words.contains(word);
}

// Splits the prompt, then the focus, into distinct lower-case words of letters and digits. "Why
// does the OAuth2 login fail?" gives oauth2, login and fail; a focus of "src/db" adds src, while
// "db" is too short.
std::vector<std::string> repoQueryTerms(const Options& opts) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& text : {opts.Prompt, opts.Focus}) {
    std::string word;
    // Runs at every separator, so it is often called with an empty word, which the length test
    // drops.
    auto flush = [&] {
      if (word.size() >= 3 && !isRepoQueryStopword(word) && taken.insert(word).second) out.push_back(word);
      word.clear();
    };
    for (char c : ToLower(text)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        word += c;
      else
        flush();
    }
    // The last word has no separator after it; without this call it would be lost, or run into the
    // focus text if word were shared.
    flush();
  }
  return out;
}

// Rejects by directory first, then by generated-file ending, and only then asks whether the
// extension is a known source type.
bool isRepoSourceFile(std::string_view file) {
  std::string dir = dirOf(file);
  // Needed although the walk prunes these directories, because files listed by git arrive without
  // that check.
  if (skipDir(dir)) return false;
  // dirOf gives "." for root files, so that segment is exempt from the rule against hidden
  // directories.
  for (const auto& seg : base::Split(dir, "/"))
    if ((seg.starts_with(".") && seg != ".") || seg == "testdata" || seg == "third_party" || seg == "Pods")
      return false;
  std::string base = ToLower(base::path::Base(file));
  // Tested apart from the extension, because "api.pb.go" would otherwise pass as ".go".
  for (const char* s : {".pb.go", "_generated.go", ".gen.go", "_gen.go", ".generated.ts", ".min.js", ".d.ts"})
    if (base.ends_with(s)) return false;
  static const std::set<std::string, std::less<>> exts = {
      ".c",   ".h",   ".m",    ".r",    ".cc",   ".cs",    ".ex",    ".go",   ".hs",  ".js",
      ".kt",  ".mm",  ".pl",   ".py",   ".rb",   ".rs",    ".sh",    ".tf",   ".ts",  ".cjs",
      ".cpp", ".erl", ".exs",  ".hpp",  ".jsx",  ".kts",   ".lua",   ".mjs",  ".php", ".sql",
      ".tsx", ".zsh", ".bash", ".dart", ".java", ".proto", ".scala", ".swift"};
  return exts.contains(extensionOf(file));
}

// Orders the source files by score, then by how many source files share their directory, then by
// path, and returns at most limit of them. A limit of 0 or less gives none.
std::vector<std::string> rankedRepoSourceFiles(const std::vector<std::string>& files,
                                               const std::set<std::string>& skip, int limit,
                                               const Options& opts) {
  if (limit <= 0) return {};
  const std::vector<std::string> terms = repoQueryTerms(opts);
  const ReviewPolicy& policy = reviewPolicyOf(opts);
  std::map<std::string, int> per_dir;
  std::vector<const std::string*> candidates;
  for (const auto& f : files) {
    if (!isRepoSourceFile(f)) continue;
    // Counted before the skip test, so a directory keeps its full weight even when some of its
    // files are already covered.
    per_dir[dirOf(f)]++;
    if (!skip.contains(f)) candidates.push_back(&f);
  }
  struct Candidate {
    const std::string* path;
    int score;
    int weight;
  };
  std::vector<Candidate> ranked;
  ranked.reserve(candidates.size());
  for (const std::string* f : candidates) {
    std::string lower = ToLower(*f);
    int score = 0;
    // Each term found anywhere in the path adds 3, as much as the other two bonuses together. For
    // the term "login", "src/auth/login.go" gets 3, plus 1 as a non-test file, plus 2 for the auth
    // match, so 6.
    for (const auto& t : terms)
      if (lower.find(t) != std::string::npos) score += 3;
    if (!isTestFile(*f)) score += 1;
    if (FileImpact(*f, policy).Matched()) score += 2;
    ranked.push_back({f, score, per_dir[dirOf(*f)]});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.weight != b.weight) return a.weight > b.weight;
    return *a.path < *b.path;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(limit); i++) out.push_back(*ranked[i].path);
  return out;
}

// Splits at line ends so that each part fits maxContextSnippetBytes. An unreadable file gives no
// snippets.
std::vector<ContextSnippet> wholeRepoSourceSnippets(std::string_view repo_root, std::string_view rel) {
  auto content = base::files::ReadFileWithin(std::string(repo_root), rel, maxWholeRepoSourceFileBytes);
  if (!content) return {};
  const std::vector<std::string> lines = base::Split(*content, "\n");
  struct Part {
    std::string text;
    int start, end;
  };
  std::vector<Part> parts;
  // Line numbers start at 1, and end is set only when the part is closed.
  Part cur{"", 1, 0};
  for (size_t i = 0; i < lines.size(); i++) {
    const int line_no = static_cast<int>(i) + 1;
    if (!cur.text.empty() && cur.text.size() + lines[i].size() + 1 > maxContextSnippetBytes) {
      cur.end = line_no - 1;
      parts.push_back(std::move(cur));
      cur = {"", line_no, 0};
    }
    cur.text += lines[i];
    cur.text += '\n';
  }
  if (!cur.text.empty()) {
    cur.end = static_cast<int>(lines.size());
    parts.push_back(std::move(cur));
  }
  std::vector<ContextSnippet> out;
  const std::string path(rel);
  const size_t n = parts.size();
  for (size_t k = 0; k < n; k++) {
    ContextSnippet s = localSnippet("repo_source_file");
    s.File = path;
    s.StartLine = parts[k].start;
    s.EndLine = parts[k].end;
    // A file in one piece goes out as plain text under its path. Parts carry their number in Ref
    // and their line range in the text, so a finding can still be tied to the right lines.
    if (n == 1) {
      s.Ref = path;
      s.Text = std::move(parts[k].text);
    } else {
      s.Ref = path + " (part " + std::to_string(k + 1) + "/" + std::to_string(n) + ")";
      s.Text = path + " lines " + std::to_string(parts[k].start) + "-" + std::to_string(parts[k].end) +
               " of " + std::to_string(lines.size()) + ":\n" + parts[k].text;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Takes files in scan order until the cap, without ranking. Dependency files are tested
// separately, since names such as "go.mod" have no source extension.
std::vector<std::string> repoWideStaticToolScope(const RepoFacts& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts.Files) {
    if (out.size() >= static_cast<size_t>(maxWholeRepoToolScopeFiles)) break;
    if (isRepoSourceFile(f) || isDependencyFile(f)) out.push_back(f);
  }
  return out;
}

// The questions name the snippet kinds repo_inventory and repo_source_file as the functions above
// set them, so a renamed kind must be changed here too.
ArchitectureRubric wholeRepoReviewRubric(const Options& opts) {
  ArchitectureRubric r;
  r.Goal =
      "Review the repository itself, and tie every finding to something you were given: the repository files "
      "provided, the current change in focus, tool output, the local project policy or retrieved review "
      "resources.";
  // Asked only when there is a prompt, and added first so that it leads the list.
  if (!base::IsBlank(opts.Prompt))
    r.Questions.push_back(
        "What does review_prompt ask about, and which of the provided repository files answer it?");
  // A blank scope becomes "architecture", so the question that quotes the scope never shows an
  // empty name.
  std::string scope = TrimSpace(opts.Scope);
  if (scope.empty()) scope = "architecture";
  r.Questions.insert(
      r.Questions.end(),
      {"What does the inventory (repo_inventory) say this repository is, and which Modules carry the most "
       "weight?",
       "Which code shown in the source snippets (repo_source_file) is insecure, brittle, undertested or "
       "likely to "
       "break under realistic inputs, whether or not the current diff touches it?",
       "How does the change in focus (static.diff_snippets) interact with the rest of the repository?",
       "Which findings are specific to the requested scope `" + scope +
           "`, while still covering security, dependencies, testing and maintainability?",
       "Which recommendation has a clear first file to edit and a verification command to run?"});
  r.Reject = {
      "Do not restrict findings to changed lines; repository-wide findings are the point of this review.",
      "Reject findings that cannot be grounded in something shown: a repository file, a diff snippet, tool "
      "output "
      "or context.",
      "Do not turn file counts, missing docs or missing tests directly into findings.",
      "Do not expose source URLs or source titles."};
  r.Output =
      "Return only concrete, repository-grounded recommendations with title, summary, benefit, "
      "recommendation, "
      "optional evidence and strength.";
  return r;
}

}  // namespace vorn::codereview
