/*
 * Classifies a change by its paths and diff text and derives from that the scopes, risk tags and
 * stages of its review. TriageChange tries the classes in a fixed order and the first that fits
 * wins, while one tag set, seeded by riskTagsForReview, is extended by the security check.
 * reviewPlanFor turns the result into a plan, and planForChangeSet adjusts that plan when triage
 * is off or the change set is not reviewed. Tags are gathered in ordered sets, so the lists handed
 * out are sorted and free of repeats.
 */
#include "codereview/policy/triage.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "base/strings.h"
#include "codereview/policy/options.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}
bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}
bool endsWithAny(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}
bool isAny(std::string_view text, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}
void add(std::set<std::string>& tags, std::initializer_list<const char*> values) {
  for (const char* v : values) tags.insert(v);
}

// The lower-cased trimmed path with its base name and extension ("" without a dot).
struct PathParts {
  std::string path, base, ext;
};
PathParts partsOf(std::string_view rel) {
  PathParts p;
  p.path = ToLower(TrimSpace(rel));
  size_t slash = p.path.rfind('/');
  p.base = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
  size_t dot = p.base.rfind('.');
  // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz", and
  // ".gitignore" is its own extension.
  if (dot != std::string::npos) p.ext = p.base.substr(dot);
  return p;
}

template <class Pred>
bool everyFile(const std::vector<std::string>& files, Pred pred) {
  // all_of is true for an empty list, so without the first test a change with no files would count
  // as docs-only.
  return !files.empty() && std::all_of(files.begin(), files.end(), pred);
}

}  // namespace

std::vector<std::string> sortedKeys(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

std::set<std::string> stringSet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const auto& v : values)
    if (std::string t = TrimSpace(v); !t.empty()) out.insert(std::move(t));
  return out;
}

// On unless the variable is "0" after trimming; unset, empty and "false" all leave triage on.
bool triageEnabled() {
  const char* v = std::getenv("VORN_REVIEW_TRIAGE");
  return TrimSpace(v ? v : "") != "0";
}

bool isDocsOnlyReviewFile(std::string_view rel) {
  PathParts p = partsOf(rel);
  // Must come before the extension test, where ".md" would make these documents docs. They steer
  // reviews and agents, and isConfigOnlyReviewFile claims them.
  if (isAny(p.base, {"agents.md", "review.md", "security.md"})) return false;
  if (p.base == "codeowners" || startsWithAny(p.base, {"license", "copying", "notice", "readme", "changelog",
                                                       "contributing", "authors"}))
    return true;
  // Below a docs directory each file counts, whatever its extension.
  if (p.path.starts_with("docs/") || p.path.find("/docs/") != std::string::npos) return true;
  return isAny(p.ext, {".md", ".mdx", ".markdown", ".rst", ".adoc", ".asciidoc", ".txt", ".pdf", ".png",
                       ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".webp"});
}

bool isTestsOnlyReviewFile(std::string_view rel) {
  std::string path = ToLower(TrimSpace(rel));
  return isTestFile(path) || path.starts_with("testdata/") || path.find("/testdata/") != std::string::npos;
}

bool isConfigOnlyReviewFile(std::string_view rel) {
  PathParts p = partsOf(rel);
  if (isAny(p.base, {"agents.md", "review.md", "security.md", ".gitignore", ".gitattributes", ".editorconfig",
                     "codeql.yml", "codeql.yaml", "dependabot.yml", "dependabot.yaml"}))
    return true;
  if (isDependencyFile(TrimSpace(rel))) return true;
  if (p.path.ends_with(".lock")) return true;
  if (startsWithAny(p.path, {".github/workflows/", ".vscode/", ".idea/"})) return true;
  if (p.base.starts_with(".")) return true;
  // Both parts are needed: "app.config.json" is configuration, while "config.go" stays code.
  return p.base.find("config") != std::string::npos &&
         endsWithAny(p.base, {".json", ".yaml", ".yml", ".toml"});
}

namespace {

struct sensitiveGroup {
  std::initializer_list<std::string_view> words;
  std::initializer_list<const char*> tags;
};
// The position of a row is also its pattern's number in sensitiveWords, which
// securitySensitiveText uses to find the tags. A text can hit several rows and then gets the tags
// of each.
const sensitiveGroup kSensitiveGroups[] = {
    {{"regexp.", "regex", "mustcompile", "compile("}, {"regex", "injection"}},
    {{"select ", "insert ", "update ", "delete ", "sql.", "query(", "execcontext(", "exec("},
     {"sql-injection", "injection"}},
    {{"exec.command", "os/exec", "sh -c", "bash -c", "shell"}, {"command-injection", "injection"}},
    {{"json.unmarshal", "yaml.unmarshal", "deserialize", "deserializ", "pickle", "gob.decode"},
     {"deserialization"}},
    {{"../", "..\\\\", "filepath.clean", "filepath.join", "path traversal", "zip slip"}, {"path-traversal"}},
    {{"auth", "session", "crypto", "permission", "csrf", "jwt", "token", "password", "secret",
      "input parsing"},
     {"secure-coding"}},
};

// One pattern per group, its words as literals, matched together in one pass over the text. Bytes
// are read as Latin-1, whose case folding of these ASCII words is ASCII's: what the words find in
// the ASCII-lower-cased text.
const RE2::Set& sensitiveWords() {
  // Built on the first call and kept for the life of the process, since compiling the patterns for
  // each text would be wasted work.
  static const RE2::Set* set = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    auto* out = new RE2::Set(o, RE2::UNANCHORED);
    for (const auto& g : kSensitiveGroups) {
      std::string alternation;
      for (std::string_view w : g.words) {
        if (!alternation.empty()) alternation += '|';
        // Words such as "query(" and "sql." hold characters special to a pattern; quoting makes
        // them plain text, where a lone "(" would not even compile.
        alternation += RE2::QuoteMeta(re2::StringPiece(w.data(), w.size()));
      }
      // Patterns are numbered from 0 in the order they are added, so this loop must follow the
      // table's order.
      out->Add(alternation, nullptr);
    }
    // RE2 requires this after the last Add and before the first Match.
    out->Compile();
    return out;
  }();
  return *set;
}

}  // namespace

// Adds to tags and never clears them; without a hit they stay as they were. A text with "os/exec"
// and "token" hits rows 2 and 5 and adds "command-injection", "injection" and "secure-coding".
bool securitySensitiveText(std::string_view text, std::set<std::string>& tags) {
  std::vector<int> matched;
  if (!sensitiveWords().Match(re2::StringPiece(text.data(), text.size()), &matched)) return false;
  std::sort(matched.begin(), matched.end());
  for (int i : matched) add(tags, kSensitiveGroups[i].tags);
  return !matched.empty();
}

bool securitySensitiveChange(const std::vector<std::string>& files, const std::vector<DiffSnippet>& snippets,
                             std::set<std::string>& tags) {
  // The first path that tells ends the search, so only its tags are added and later files are not
  // looked at. The diff text is read only when no path decides.
  for (const auto& f : files) {
    std::string path = ToLower(f);
    if (isDependencyFile(f)) {
      add(tags, {"dependencies", "supply-chain"});
      return true;
    }
    if (containsAny(path, {"auth", "session", "permission", "crypto", "secret", "token"})) {
      add(tags, {"secure-coding"});
      return true;
    }
    if (path.ends_with(".sql") || containsAny(path, {"migration", "schema", "db/"})) {
      add(tags, {"database-security", "sql-injection", "injection"});
      return true;
    }
    // Sensitive by name alone; no tag is added in this case.
    if (containsAny(path, {"parser", "deserialize", "unmarshal", "path"})) return true;
    if (path.find("scripts/") != std::string::npos || path.ends_with(".sh")) {
      add(tags, {"command-injection", "injection"});
      return true;
    }
  }
  // The file name is put in front of the diff, so the words are looked for in both.
  for (const auto& s : snippets)
    if (securitySensitiveText(s.File + "\n" + s.Diff, tags)) return true;
  return false;
}

bool isGeneratedReviewFile(std::string_view rel) {
  PathParts p = partsOf(rel);
  return p.path.find("/generated/") != std::string::npos || p.base.find("generated") != std::string::npos ||
         endsWithAny(p.base, {".pb.go", "_generated.go", "_gen.go"});
}

bool renameOnlyDiff(const std::vector<DiffSnippet>& snippets) {
  // Without snippets there is nothing to show a rename, and the loops below would otherwise return
  // true.
  if (snippets.empty()) return false;
  for (const auto& s : snippets) {
    for (const auto& raw : base::Split(s.Diff, "\n")) {
      std::string line = TrimSpace(raw);
      // One other line in one snippet, such as a hunk header, settles it: content changed along
      // with the name.
      if (!line.empty() &&
          !startsWithAny(line, {"diff --git ", "similarity index ", "rename from ", "rename to "}))
        return false;
    }
  }
  return true;
}

bool whitespaceDominantDiff(const std::vector<DiffSnippet>& snippets) {
  int total = 0, whitespace_only = 0;
  for (const auto& s : snippets) {
    // A new queue for each snippet, so a line removed in one is never paired with a line added in
    // another.
    std::deque<std::string> removed;
    for (const auto& line : base::Split(s.Diff, "\n")) {
      // The file header lines are neither removals nor additions and would distort the share.
      if (line.starts_with("---") || line.starts_with("+++")) continue;
      if (line.starts_with("-")) {
        removed.push_back(TrimSpace(std::string_view(line).substr(1)));
        total++;
      } else if (line.starts_with("+")) {
        std::string added = TrimSpace(std::string_view(line).substr(1));
        // Compares the added line with the oldest removed ones in turn and drops those that differ
        // for good. Only spaces at the ends are ignored: a change of spacing inside a line does
        // not pair.
        while (!removed.empty()) {
          bool same = removed.front() == added;
          removed.pop_front();
          if (same) {
            // A pair is one removed and one added line, and total counts both.
            whitespace_only += 2;
            break;
          }
        }
        total++;
      }
    }
  }
  // Two pairs and one further added line give 4 * 100 / 5 = 80, which is enough; one pair among
  // four lines gives 50. The minimum of 4 comes first and also keeps the division from a total of
  // 0.
  return total >= 4 && whitespace_only * 100 / total >= 80;
}

bool mechanicalChange(const std::vector<std::string>& files, const std::vector<DiffSnippet>& snippets) {
  return everyFile(files, [](const std::string& f) { return isGeneratedReviewFile(f); }) ||
         renameOnlyDiff(snippets) || whitespaceDominantDiff(snippets);
}

ChangeTriage TriageChange(const std::vector<std::string>& changed_files,
                          const std::vector<DiffSnippet>& diff_snippets, const Options& opts) {
  std::vector<std::string> files = normalizedChangedFiles(changed_files);
  ChangeTriage t;
  t.Languages = languageTagsForFiles(files);
  // Starts from the tags that the paths and options give; securitySensitiveChange may add to the
  // same set while the class is chosen.
  std::set<std::string> tags = stringSet(riskTagsForReview(files, {}, opts));
  auto decide = [&](const char* cls, const char* why) {
    t.Class = cls;
    t.Rationale = {why};
  };
  // The order matters. The first three classes need every file to fit, while one file or snippet
  // is enough for security-sensitive, so a dependency file alone is config-only but beside a docs
  // page makes the change security-sensitive.
  if (everyFile(files, [](const std::string& f) { return isDocsOnlyReviewFile(f); }))
    decide("docs-only", "changed files are documentation, text, license, image, or CODEOWNERS files");
  else if (everyFile(files, [](const std::string& f) { return isTestsOnlyReviewFile(f); }))
    decide("tests-only", "changed files are test sources or test fixtures");
  else if (everyFile(files, [](const std::string& f) { return isConfigOnlyReviewFile(f); }))
    decide("config-only",
           "changed files are review policy, agent/security docs, CI, lockfile, or dot/editor configuration "
           "files");
  else if (!files.empty() && securitySensitiveChange(files, diff_snippets, tags))
    decide("security-sensitive", "paths or diff content touch security-sensitive review areas");
  else if (!files.empty() && mechanicalChange(files, diff_snippets))
    decide("mechanical", "diff appears generated, rename-only, or whitespace-dominant");
  else
    decide("code", "default code review classification");
  // Has to follow the chain above, which may still add tags.
  t.RiskTags = sortedKeys(tags);
  return t;
}

std::vector<std::string> activeScopeListForTriage(const Options& opts, const ChangeTriage& triage) {
  // Only a patch-focused request follows the class. The classes not named here, "tests-only" and
  // "code", get the usual list, as do other requests.
  if (opts.PatchFocused) {
    if (triage.Class == "docs-only") return {"docs"};
    if (triage.Class == "mechanical") return {"maintainability", "testing"};
    if (triage.Class == "config-only") return {"dependencies", "testing", "maintainability"};
    if (triage.Class == "security-sensitive")
      return {"security", "dependencies", "testing", "maintainability"};
  }
  return activeScopeList(opts);
}

ReviewExecutionPlan reviewPlanFor(const Options& opts, const ChangeTriage& triage) {
  ReviewExecutionPlan plan;
  plan.RiskTags = triage.RiskTags;
  // Covers a triage record that was not filled in; TriageChange itself gives at least the four
  // basic tags.
  if (plan.RiskTags.empty()) plan.RiskTags = riskTagsForReview({}, {}, opts);
  plan.ActiveScopes = activeScopeListForTriage(opts, triage);
  // Documentation alone needs no stages, unless the request is deep or brings a prompt of its own,
  // which must still be answered.
  bool skip = triage.Class == "docs-only" && opts.PatchFocused && !opts.Deep && base::IsBlank(opts.Prompt);
  plan.RunStaticTools = plan.RunAI = plan.RunReviewResources = !skip;
  plan.Triage = triage;
  return plan;
}

ReviewExecutionPlan planForChangeSet(const Options& opts, const ChangeTriage& triage, bool triage_on,
                                     const ChangeSet& changes, const RepoFacts& facts) {
  ReviewExecutionPlan plan = reviewPlanFor(opts, triage);
  // With triage off the class must not narrow the review: scopes, stages and tags are set again
  // from the options, and the tags now count the repository's dependency files as well.
  if (!triage_on) {
    plan.ActiveScopes = activeScopeList(opts);
    plan.RunStaticTools = plan.RunAI = plan.RunReviewResources = true;
    plan.RiskTags = riskTagsForReview(changes.Files, facts.DependencyFiles, opts);
  }
  // Comes after the override, so it holds with triage on or off. RunReviewResources keeps its
  // value.
  if (!changes.Reviewed()) plan.RunStaticTools = plan.RunAI = false;
  if (plan.ActiveScopes.empty()) plan.ActiveScopes = activeScopeList(opts);
  return plan;
}

std::vector<std::string> riskTagsForReview(const std::vector<std::string>& files,
                                           const std::vector<std::string>& dependency_files,
                                           const Options& opts) {
  // These four are present for each review, so the result is never empty.
  std::set<std::string> tags = {"bug", "regression", "error-handling", "testing"};
  if (opts.PatchFocused || opts.Deep || opts.WholeRepo)
    add(tags, {"secure-coding", "data-correctness", "race-condition", "idempotency", "observability"});
  // The requested scope becomes a tag itself, in lower case.
  if (std::string scope = ToLower(TrimSpace(opts.Scope)); !scope.empty()) tags.insert(scope);
  // The tests are independent, not alternatives: "db/auth.sql" gets both the database and the
  // authentication tags.
  for (const auto& f : files) {
    std::string path = ToLower(f);
    if (isDependencyFile(f)) add(tags, {"dependencies", "supply-chain"});
    if (path.ends_with(".sql") || containsAny(path, {"migration", "schema", "db/"}))
      add(tags, {"database-security", "data-correctness", "transactions"});
    if (containsAny(path, {".github/workflows/", "scripts/"}) || path.ends_with(".sh"))
      add(tags, {"ci-cd", "deployment", "command-injection"});
    if (containsAny(path, {"auth", "session", "permission", "security"}))
      add(tags, {"authn", "authz", "secure-coding"});
  }
  // Entries are checked again here, so a path that is not a dependency file adds nothing.
  for (const auto& f : dependency_files)
    if (isDependencyFile(f)) add(tags, {"dependencies", "supply-chain"});
  return sortedKeys(tags);
}

std::vector<std::string> languageTagsForFiles(const std::vector<std::string>& files) {
  struct Row {
    std::initializer_list<std::string_view> exts;
    std::initializer_list<const char*> tags;
  };
  // One extension may give several tags: a ".h" file alone does not tell C from C++, so it gets
  // both.
  static const Row rows[] = {
      {{".c"}, {"c"}},
      {{".h"}, {"c", "cpp"}},
      {{".cc", ".hh", ".cpp", ".cxx", ".hpp", ".hxx"}, {"cpp"}},
      {{".cs"}, {"csharp"}},
      {{".go"}, {"go"}},
      {{".js", ".jsx", ".cjs", ".mjs"}, {"javascript"}},
      {{".ts", ".tsx"}, {"typescript", "javascript"}},
      {{".py"}, {"python"}},
      {{".rs"}, {"rust"}},
      {{".java"}, {"java"}},
      {{".kt", ".kts"}, {"kotlin"}},
      {{".php"}, {"php"}},
      {{".sql"}, {"sql"}},
      {{".swift"}, {"swift"}},
      {{".sh", ".bash", ".zsh", ".ksh"}, {"shell"}},
  };
  std::set<std::string> tags;
  for (const auto& f : files) {
    PathParts p = partsOf(f);
    for (const auto& row : rows)
      if (isAny(p.ext, row.exts)) add(tags, row.tags);
    // These are known by their whole name, as they have no extension for the table to find.
    if (isAny(p.base, {"makefile", "justfile", "dockerfile"})) tags.insert("shell");
  }
  return sortedKeys(tags);
}

std::vector<std::string> frameworkTagsForFiles(const std::vector<std::string>& files,
                                               const std::vector<std::string>& dependency_files) {
  std::set<std::string> tags;
  // The tests are alternatives, so a path gives at most one tag and the earlier one wins:
  // "spring/mysql.yml" gives only "spring". Other files can still add "mysql".
  auto tag = [&](const std::string& f) {
    std::string p = ToLower(f);
    if (containsAny(p, {"spring"}))
      tags.insert("spring");
    else if (containsAny(p, {"android"}))
      tags.insert("android");
    else if (containsAny(p, {"ios/", "macos/"}))
      tags.insert("ios");
    else if (containsAny(p, {"dbt"}))
      tags.insert("dbt");
    else if (containsAny(p, {"postgres", "psql"}))
      tags.insert("postgresql");
    else if (containsAny(p, {"mysql"}))
      tags.insert("mysql");
    else if (containsAny(p, {"sqlserver", "mssql"}))
      tags.insert("sql-server");
  };
  for (const auto& f : files) tag(f);
  for (const auto& f : dependency_files) tag(f);
  return sortedKeys(tags);
}

}  // namespace vorn::codereview
