/*
 * Turns the facts of a scanned repository into review findings. A table of rule ids and scopes is
 * paired with evaluator functions to form the rule list, and the evaluation step runs the rules
 * that touch an active scope, then filters and ranks what they return. The evaluators defined here
 * test the facts first, give nothing when their condition does not hold, and otherwise copy a
 * static template and fill in evidence, sources and, where package names matter, text. The same
 * table supplies the scopes of the rules and those stamped on findings built from templates, so
 * the two agree. A finding with an empty ID means "no finding" throughout.
 */
#include "codereview/rules/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "codereview/context/catalog.h"

namespace vorn::codereview {

namespace {

// One row of the rule table. A rule is active when at least one of its scopes equals an active
// scope, so listing more scopes makes it run in more reviews.
struct RuleScopes {
  std::string_view id;
  std::vector<std::string> scopes;
};
// Row order matters: defaultRules pairs row i with evaluator i, so a row added, moved or removed
// needs the same change there. The ids must also equal the template IDs, because fromTemplate
// looks the scopes up by them. The function-local static keeps the rows alive for the whole
// program, which lets ruleScopes hand out references into them.
const std::vector<RuleScopes>& ruleScopeTable() {
  static const std::vector<RuleScopes> table = {
      {"tools.static-failure", {"testing", "maintainability", "dependencies", "security"}},
      {"quality.ignored-results", {"maintainability", "testing", "architecture"}},
      {"security.quality-hints", {"security", "maintainability", "testing"}},
      {"architecture.domain-language-drift", {"architecture", "maintainability", "docs"}},
      {"architecture.implementation-heavy-module", {"architecture", "maintainability", "testing"}},
      {"architecture.generic-package-name", {"architecture", "maintainability"}},
      {"architecture.package-without-tests", {"architecture", "testing", "maintainability"}},
      {"onboarding.missing-agents", {"onboarding", "maintainability"}},
      {"docs.missing-readme", {"docs", "onboarding", "maintainability"}},
      {"testing.no-tests", {"testing", "maintainability"}},
      {"dependencies.no-manifest", {"dependencies", "maintainability"}},
      {"dependencies.javascript-unlocked", {"dependencies", "security", "maintainability"}},
  };
  return table;
}

// Leaves scopes, evidence and sources at their defaults, since they depend on the rule table and
// the repository; fromTemplate sets them on a copy. The strength is copied into a string, so the
// finding does not depend on the view.
Finding templateFinding(std::string id, std::string title, std::string summary, std::string benefit,
                        std::string recommendation, std::string_view strength) {
  Finding f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  f.Summary = std::move(summary);
  f.Benefit = std::move(benefit);
  f.Recommendation = std::move(recommendation);
  f.Strength = std::string(strength);
  return f;
}

// The template with its rule's scopes, the evidence and the sources filled in.
Finding fromTemplate(const Finding& tmpl, std::vector<Evidence> evidence, std::vector<std::string> sources) {
  Finding f = tmpl;
  // An ID without a table row gets an empty scope list here, and evaluateFindings then drops the
  // finding without any message. Changing an ID in only one of the two places therefore makes its
  // finding vanish.
  f.Scopes = ruleScopes(tmpl.ID);
  f.Evidence = std::move(evidence);
  f.SourceIDs = std::move(sources);
  return f;
}

// The empty summary and recommendation are placeholders: implementationHeavyModuleFindings writes
// both, as they name the packages it found. The template is built once on first use and stays
// constant; callers work on copies.
const Finding& heavyModuleTemplate() {
  static const Finding f = templateFinding("architecture.implementation-heavy-module",
                                           "Look for deeper Interfaces in the largest Modules", "",
                                           "Improves readability and testability by moving workflow ordering "
                                           "into one Module Interface, which should "
                                           "reduce caller knowledge and make future fixes more local.",
                                           "", kStrengthWorthExploring);
  return f;
}

const Finding& genericNameTemplate() {
  static const Finding f = templateFinding(
      "architecture.generic-package-name", "Generic package names reduce Interface clarity",
      "Generic package names make it harder to infer what Module Interface callers should rely on.",
      "Improves readability and navigation by making package names describe domain concepts instead of "
      "storage "
      "buckets for shared code.",
      "Review these packages and rename or split them around the domain concept they actually expose.",
      kStrengthWorthExploring);
  return f;
}

// Summary and recommendation stay empty here for the same reason as in heavyModuleTemplate:
// packageWithoutTestsFindings fills them with package names.
const Finding& untestedPackageTemplate() {
  static const Finding f = templateFinding("architecture.package-without-tests",
                                           "Test meaningful Modules through their package seam", "",
                                           "Improves refactor safety and exposes shallow Interfaces early: "
                                           "awkward tests point directly at seams that "
                                           "should be simplified.",
                                           "", kStrengthWorthExploring);
  return f;
}

const Finding& missingAgentsTemplate() {
  static const Finding f = templateFinding(
      "onboarding.missing-agents", "Missing agent instructions",
      "Agents do not have a repo-local instruction file for command, review, and version-control "
      "conventions.",
      "Reduces failed agent runs and accidental workflow drift by making build, test, and VORN/JJ "
      "conventions "
      "explicit.",
      "Add `AGENTS.md` with the expected build/test commands, version-control workflow, and repo-specific "
      "constraints.",
      kStrengthWorthExploring);
  return f;
}

const Finding& missingReadmeTemplate() {
  static const Finding f = templateFinding(
      "docs.missing-readme", "Missing README",
      "The repo lacks the standard entrypoint document new maintainers expect first.",
      "Improves onboarding speed by giving humans and agents one place to find setup, purpose, and common "
      "commands.",
      "Add a concise `README.md` covering purpose, setup, common commands, and where deeper documentation "
      "lives.",
      kStrengthStrong);
  return f;
}

const Finding& noTestsTemplate() {
  static const Finding f = templateFinding(
      "testing.no-tests", "No test files detected",
      "The local scan did not find test files, so there is no obvious test surface for review or future "
      "changes.",
      "Improves regression safety and makes later code review more specific because failures can be tied to "
      "executable behavior.",
      "Add tests around the highest-leverage public Interfaces before expanding review automation.",
      kStrengthStrong);
  return f;
}

const Finding& noManifestTemplate() {
  static const Finding f = templateFinding(
      "dependencies.no-manifest", "No dependency manifest detected",
      "The local scan did not find a standard dependency manifest, which limits dependency and supply-chain "
      "review.",
      "Improves dependency review and reproducibility by making the build inputs visible to VORN, CI, and "
      "teammates.",
      "Make sure the repo commits the dependency manifest and lockfile used by its build tooling.",
      kStrengthWorthExploring);
  return f;
}

const Finding& jsUnlockedTemplate() {
  static const Finding f = templateFinding(
      "dependencies.javascript-unlocked", "JavaScript dependencies are not locked",
      "A `package.json` was detected without a lockfile in the same directory, so installs may resolve "
      "differently across machines and CI.",
      "Improves reproducibility and supply-chain review by keeping dependency resolution stable across local "
      "machines and CI.",
      "Commit the lockfile produced by the package manager for each JavaScript package directory.",
      kStrengthStrong);
  return f;
}

// Packages in size order (most Go files first, then by path), at most limit.
std::vector<PackageFact> largestPackages(const RepoFacts& facts,
                                         const std::function<bool(const PackageFact&)>& keep, size_t limit) {
  // Ignorable packages are left out before sorting and cutting, so they never take one of the
  // limited places from a package worth reporting.
  std::vector<PackageFact> out;
  for (const auto& p : facts.GoPackages)
    if (keep(p) && !ignorablePackage(p.Path)) out.push_back(p);
  // The path breaks ties, so packages of equal size come out in the same order whatever order the
  // scan found them in. With b at 7 files, a at 7 and c at 9, the result is c, a, b.
  std::stable_sort(out.begin(), out.end(), [](const PackageFact& a, const PackageFact& b) {
    if (a.GoFiles != b.GoFiles) return a.GoFiles > b.GoFiles;
    return a.Path < b.Path;
  });
  // The size test is needed because resize on a shorter list would pad it with empty packages.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> paths(const std::vector<PackageFact>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.Path);
  return out;
}

// One common scope is enough. An empty list on either side gives false, so a finding without
// scopes is never active.
bool anyActive(const std::vector<std::string>& scopes, const std::set<std::string, std::less<>>& active) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return active.contains(s); });
}

}  // namespace

// Only packages with more than 5 Go files count, so 6 is the smallest size reported, and the five
// largest are kept. They all go into a single finding, with one evidence entry per package.
std::vector<Finding> implementationHeavyModuleFindings(const ReviewContext& ctx) {
  auto kept = largestPackages(
      ctx.Facts, [](const PackageFact& p) { return p.GoFiles > 5; }, 5);
  if (kept.empty()) return {};
  std::vector<Evidence> evidence;
  for (const auto& p : kept)
    evidence.push_back({"Module", fmt::format("`{}` has {} implementation file(s) and {} test file(s)",
                                              p.Path, p.GoFiles, p.TestFiles)});
  evidence.push_back(
      {"Deletion test",
       "If deleting one of these Modules would scatter the same complexity across callers, deepen "
       "its Interface; if deletion removes mostly pass-through code, collapse it."});
  Finding f = fromTemplate(heavyModuleTemplate(), std::move(evidence),
                           {"varnok-architecture", "google-eng-practices"});
  f.Summary = fmt::format(
      "{} are the largest Go Modules in this repo; inspect whether their Interfaces hide workflow complexity "
      "or "
      "force callers to know too much ordering, configuration, or error behavior.",
      formatModuleList(paths(kept), 3));
  // The first package is the largest one, because the list is sorted by size; the early return
  // above guarantees that it exists.
  f.Recommendation = fmt::format(
      "Start with `{}`: list the exported functions and the top two callers, then identify one workflow "
      "detail "
      "callers currently need to know. Move that detail behind a named package function or type, and add a "
      "package-level test that exercises the new Interface through the caller-facing path.",
      kept.front().Path);
  return {f};
}

std::vector<Finding> genericPackageNameFindings(const ReviewContext& ctx) {
  std::vector<Evidence> evidence;
  for (const auto& p : genericPackages(ctx.Facts.GoPackages))
    evidence.push_back({"Package", "`" + p.Path + "`"});
  // This test has to come before the explanatory entry is added, since after that the evidence is
  // never empty and the finding would appear for every repository.
  if (evidence.empty()) return {};
  evidence.push_back(
      {"Why this matters",
       "A package name should describe the concept behind its Interface, not just that code is shared."});
  return {fromTemplate(genericNameTemplate(), std::move(evidence),
                       {"go-package-names", "go-code-review-comments"})};
}

// A package with a single Go file is not reported even without tests: 2 files and 0 tests
// qualifies, 1 file and 0 tests does not. At most eight packages are listed, largest first.
std::vector<Finding> packageWithoutTestsFindings(const ReviewContext& ctx) {
  auto kept = largestPackages(
      ctx.Facts, [](const PackageFact& p) { return p.GoFiles >= 2 && p.TestFiles <= 0; }, 8);
  if (kept.empty()) return {};
  std::vector<Evidence> evidence;
  for (const auto& p : kept)
    evidence.push_back(
        {"Package", fmt::format("`{}` has {} implementation file(s) and no test files", p.Path, p.GoFiles)});
  Finding f = fromTemplate(untestedPackageTemplate(), std::move(evidence),
                           {"varnok-test-pyramid", "google-eng-practices"});
  f.Summary = fmt::format(
      "{} have non-trivial Implementation but no colocated tests, so review cannot tell whether their "
      "Interfaces "
      "are easy to exercise through the package seam.",
      formatModuleList(paths(kept), 3));
  f.Recommendation = fmt::format(
      "Add tests for `{}` through its public package Interface first. If that feels awkward, use the "
      "friction to "
      "reshape the Module before extracting more helpers.",
      kept.front().Path);
  return {f};
}

// When the document is present, the default-constructed Finding with its empty ID is returned;
// oneFinding turns that into an empty list. The other single-finding rules below use the same
// convention, so a direct caller must check the ID.
Finding missingAgentsFinding(const RepoFacts& facts) {
  if (facts.docPresent("AGENTS.md")) return {};
  return fromTemplate(missingAgentsTemplate(), {{"File", "`AGENTS.md` is missing"}},
                      {"google-eng-practices"});
}

Finding missingReadmeFinding(const RepoFacts& facts) {
  if (facts.docPresent("README.md")) return {};
  return fromTemplate(missingReadmeTemplate(), {{"File", "`README.md` is missing"}},
                      {"diataxis", "write-the-docs-guide"});
}

Finding noTestsFinding(const RepoFacts& facts) {
  if (facts.TestFileCount > 0) return {};
  return fromTemplate(noTestsTemplate(), {{"Test files", "0"}},
                      {"varnok-test-pyramid", "google-eng-practices"});
}

// Any entry in the dependency list suppresses the finding, whichever ecosystem it belongs to.
Finding noDependencyManifestFinding(const RepoFacts& facts) {
  if (!facts.DependencyFiles.empty()) return {};
  return fromTemplate(noManifestTemplate(), {{"Dependency manifests", "none detected"}},
                      {"openssf-scorecard", "openssf-best-practices"});
}

// Collects the directories holding a package.json and those holding a lockfile in one pass and
// compares them afterwards, so the order of the files does not matter. Given web/package.json,
// web/yarn.lock and api/package.json, the packages are api and web, only web is locked, and
// api/package.json is reported.
Finding jsDependencyLockFinding(const RepoFacts& facts) {
  static const std::set<std::string, std::less<>> lockfiles = {"bun.lock", "bun.lockb", "yarn.lock",
                                                               "pnpm-lock.yaml", "package-lock.json"};
  std::set<std::string> packages, locked;
  for (const auto& path : facts.DependencyFiles) {
    std::string dir = base::path::Dir(path);
    // The repository root is stored as an empty string, so its manifest is later spelled
    // "package.json" and not "./package.json" when it is looked up among the workspace-locked
    // paths.
    if (dir == ".") dir.clear();
    std::string name = base::path::Base(path);
    if (name == "package.json") packages.insert(dir);
    if (lockfiles.contains(name)) locked.insert(dir);
  }
  std::vector<std::string> entries;
  for (const auto& dir : packages) {
    std::string manifest = dir.empty() ? "package.json" : dir + "/package.json";
    // A workspace member is locked by the lockfile at the workspace's root.
    const auto& by_workspace = facts.WorkspaceLocked;
    // A lockfile in a parent directory does not count by itself; the manifest must be listed in
    // WorkspaceLocked for that.
    if (!locked.contains(dir) &&
        std::find(by_workspace.begin(), by_workspace.end(), manifest) == by_workspace.end())
      entries.push_back(std::move(manifest));
  }
  if (entries.empty()) return {};
  // The set is ordered by directory, which differs from the order of full paths: the root comes
  // first there, yet "api/package.json" sorts before "package.json".
  std::sort(entries.begin(), entries.end());
  return fromTemplate(jsUnlockedTemplate(),
                      {{"Package manifests without colocated lockfile", base::Join(entries, ", ")}},
                      {"openssf-scorecard", "openssf-best-practices", "slsa"});
}

// Adapts a rule that needs only the facts and gives at most one finding to the evaluator
// signature. The closure owns the wrapped function, so it can outlive this call.
RuleEvaluator oneFinding(std::function<Finding(const RepoFacts&)> rule) {
  return [rule = std::move(rule)](const ReviewContext& ctx) -> std::vector<Finding> {
    Finding f = rule(ctx.Facts);
    if (f.ID.empty()) return {};
    return {std::move(f)};
  };
}

Rules defaultRules() {
  // Must have the same length and order as ruleScopeTable, because the loop below matches them by
  // position alone. A swapped pair would run an evaluator under another rule's id and scopes.
  const RuleEvaluator evaluators[] = {
      staticToolFailureFindings,
      ignoredResultFindings,
      securityQualityHintFindings,
      domainLanguageDriftFindings,
      implementationHeavyModuleFindings,
      genericPackageNameFindings,
      packageWithoutTestsFindings,
      oneFinding(missingAgentsFinding),
      oneFinding(missingReadmeFinding),
      oneFinding(noTestsFinding),
      oneFinding(noDependencyManifestFinding),
      oneFinding(jsDependencyLockFinding),
  };
  Rules rules;
  size_t i = 0;
  for (const auto& row : ruleScopeTable())
    rules.push_back(std::make_shared<const ruleFunc>(std::string(row.id), row.scopes, evaluators[i++]));
  return rules;
}

const std::vector<std::string>& ruleScopes(std::string_view id) {
  // Static, so that the reference returned for an unknown id stays valid after the call.
  static const std::vector<std::string> none;
  for (const auto& row : ruleScopeTable())
    if (row.id == id) return row.scopes;
  return none;
}

// Scopes are tested twice, first on the rule and then on each finding it returns. With no active
// scopes the result is empty.
std::vector<Finding> evaluateFindings(const Rules& rules, const ReviewContext& ctx) {
  const std::set<std::string, std::less<>> active(ctx.ActiveScopes.begin(), ctx.ActiveScopes.end());
  std::set<std::string, std::less<>> catalog;
  for (const auto& s : ctx.Sources) catalog.insert(s.ID);

  std::vector<Finding> out;
  for (const auto& rule : rules) {
    // Testing the rule's scopes first spares the work of evaluating a rule outside the review;
    // null entries in the list are skipped.
    if (!rule || !anyActive(rule->Scopes(), active)) continue;
    for (auto& f : rule->Evaluate(ctx)) {
      // The finding's own scopes can be narrower than or different from those of its rule, so
      // passing the first test does not settle this one.
      if (f.ID.empty() || !anyActive(f.Scopes, active)) continue;
      // Source ids that the context does not list are removed so that no finding cites an unknown
      // source. The finding itself stays, even when no source is left.
      std::erase_if(f.SourceIDs, [&](const std::string& id) { return !catalog.contains(id); });
      out.push_back(std::move(f));
    }
  }
  // Lower strength ranks come first, then IDs in alphabetical order. The stable sort keeps
  // findings with equal rank and ID in the order their evaluators returned them.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    int ra = strengthRank(a.Strength), rb = strengthRank(b.Strength);
    if (ra != rb) return ra < rb;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace vorn::codereview
