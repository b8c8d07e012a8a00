// Triage: the class of a change, its tags and languages, the execution plan, and the signals.
#include "codereview/policy/triage.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "codereview/policy/options.h"
#include "support/names.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Normalising empty options gives the default review, which the tests below use as their baseline.
Options patchFocused() { return normalizeOptions({}); }

// Callers pass body lines with their sign. The "---" and "+++" header lines start with the same
// signs but must not count as changes, and the hunk counts stay fixed whatever lines are passed.
std::string diffOf(std::initializer_list<std::string> lines) {
  std::string out = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Triage, ClassOfAChange) {
  struct Case {
    Strings files;
    std::vector<DiffSnippet> snippets;
    std::string cls;
  };
  // Each removed line comes back with only its indentation changed. The four changed lines matter:
  // the whitespace test below shows that three are too few.
  const std::vector<DiffSnippet> reindent = {
      {"src/calc.c", diffOf({"-  alpha();", "-  beta();", "+    alpha();", "+    beta();"})}};
  // A class such as docs-only needs every file to fit it. AGENTS.md counts as config, so mixing it
  // with two documents gives "code". Security can be decided by the path, as for a .sql or .sh
  // file, or by the diff: src/calc.c is plain code with os.ReadFile but sensitive with db.Query.
  // No files at all give "code" too.
  for (const Case& c : std::vector<Case>{
           {{"README.md", "docs/setup.txt"}, {}, "docs-only"},
           {{"LICENSE-MIT", "CODEOWNERS", "img/logo.PNG"}, {}, "docs-only"},
           {{"pkg/x_test.go", "testdata/in.json"}, {}, "tests-only"},
           {{"package-lock.json", ".github/workflows/ci.yml"}, {}, "config-only"},
           {{"AGENTS.md", "app.config.yaml", ".eslintrc", "Cargo.lock"}, {}, "config-only"},
           {{"README.md", "docs/setup.txt", "AGENTS.md"}, {}, "code"},
           {{"internal/auth/login.go"}, {}, "security-sensitive"},
           {{"internal/pathutil/join.go"}, {}, "security-sensitive"},
           {{"db/migrate.sql"}, {}, "security-sensitive"},
           {{"tools/run.sh"}, {}, "security-sensitive"},
           {{"src/calc.c"}, reindent, "mechanical"},
           {{"api/types_gen.go", "api/more_gen.go"},
            {{"api/types_gen.go", diffOf({"+x", "-y"})}},
            "mechanical"},
           {{"src/a.c"},
            {{"src/a.c", "diff --git a/x b/y\nsimilarity index 100%\nrename from x\nrename to y\n"}},
            "mechanical"},
           {{"src/calc.c"}, {{"src/calc.c", diffOf({"+  return os.ReadFile(p)", "-  return nil"})}}, "code"},
           {{"src/calc.c"}, {{"src/calc.c", diffOf({"+ db.Query(q)"})}}, "security-sensitive"},
           {{}, {}, "code"},
       }) {
    ChangeTriage t = TriageChange(c.files, c.snippets, patchFocused());
    EXPECT_EQ(t.Class, c.cls) << base::Join(c.files, ",");
    EXPECT_EQ(t.Rationale.size(), 1u);
  }
}

TEST(Triage, TagsAndLanguages) {
  // The padded and the repeated path must neither add a language nor repeat a tag. package.json
  // adds no language of its own.
  ChangeTriage t = TriageChange({"internal/auth/login.go", " package.json ", "internal/auth/login.go"}, {},
                                patchFocused());
  EXPECT_EQ(t.Class, "security-sensitive");
  EXPECT_EQ(t.Rationale, Strings{"paths or diff content touch security-sensitive review areas"});
  EXPECT_EQ(t.Languages, Strings{"go"});
  EXPECT_TRUE(test::SameList(
      t.RiskTags, (Strings{"architecture", "authn", "authz", "bug", "data-correctness", "dependencies",
                           "error-handling", "idempotency", "observability", "race-condition", "regression",
                           "secure-coding", "supply-chain", "testing"})));

  // Tags of the security text test only when it decides the class.
  std::set<std::string> tags;
  // The three fragments answer for different tags: the regular expression for regex, the command
  // call for the injection tags, and the two dots with a backslash for path-traversal.
  EXPECT_TRUE(
      securitySensitiveText("x := regexp.MustCompile(p); exec.Command(\"sh\", \"-c\"); ..\\\\", tags));
  EXPECT_EQ(sortedKeys(tags), (Strings{"command-injection", "injection", "path-traversal", "regex"}));
  // The functions add to the set they are given, so it has to be emptied between checks.
  tags.clear();
  EXPECT_FALSE(securitySensitiveChange({"src/a.c"}, {{"src/a.c", "+int x = 1;"}}, tags));
  EXPECT_TRUE(tags.empty());
  // Only the first snippet that answers adds its tags.
  EXPECT_TRUE(
      securitySensitiveChange({"src/a.c"}, {{"src/a.c", "+ pickle.load"}, {"src/b.c", "+ password"}}, tags));
  EXPECT_EQ(sortedKeys(tags), Strings{"deserialization"});

  // Names match without regard to case. A .h file counts as both c and cpp since the extension
  // cannot tell them apart, and .TSX gives javascript along with typescript. Unknown extensions
  // are passed over, and the list comes out sorted.
  EXPECT_EQ(languageTagsForFiles({"web/App.TSX", "Dockerfile", "lib.h", "x.unknown", "Makefile"}),
            (Strings{"c", "cpp", "javascript", "shell", "typescript"}));
  EXPECT_EQ(frameworkTagsForFiles({"ios/App/Spring.swift", "db/postgres/init.sql"}, {"android/build.gradle"}),
            (Strings{"android", "postgresql", "spring"}));
}

TEST(Triage, WhitespaceDominance) {
  // Runs the check on a single snippet made of the given lines.
  auto dominant = [](std::initializer_list<std::string> lines) {
    return whitespaceDominantDiff({{"f", diffOf(lines)}});
  };
  EXPECT_TRUE(dominant({"-  a", "-  b", "+a", "+b"}));
  EXPECT_FALSE(dominant({"-  a", "+a", "-b"}));  // three lines in all
  // "+b" matches the second pending line and discards the first, so "+a" finds nothing.
  EXPECT_FALSE(dominant({"-a", "-b", "+b", "+a", "-c", "+c"}));
  // Removed lines are matched in order, so a and b pair up, then c. The context line is not
  // counted as a change.
  EXPECT_TRUE(dominant({"-a", "-b", "+a", "+b", "-c", "+c", " context"}));
  // With no snippets there is nothing to prove a rename or a mechanical change, so the answer is
  // no rather than trivially yes.
  EXPECT_FALSE(renameOnlyDiff({}));
  EXPECT_FALSE(mechanicalChange({}, {}));
}

TEST(Triage, PlanFollowsTheClass) {
  ChangeTriage docs = TriageChange({"README.md"}, {}, patchFocused());
  ReviewExecutionPlan plan = reviewPlanFor(patchFocused(), docs);
  EXPECT_EQ(plan.ActiveScopes, Strings{"docs"});
  // A docs-only change switches off all three stages in the default review.
  EXPECT_FALSE(plan.RunStaticTools || plan.RunAI || plan.RunReviewResources);
  EXPECT_EQ(plan.Triage.Class, "docs-only");

  // Asking for a deep review or giving a prompt overrides the docs-only shortcut: all stages run,
  // with the scopes of the options instead of just "docs".
  for (Options o : {normalizeOptions({.Deep = true}), normalizeOptions({.Prompt = "check links"})}) {
    ReviewExecutionPlan p = reviewPlanFor(o, TriageChange({"README.md"}, {}, o));
    EXPECT_TRUE(p.RunStaticTools && p.RunAI && p.RunReviewResources);
    EXPECT_EQ(p.ActiveScopes, activeScopeList(o));
  }
  struct Case {
    std::string cls;
    Strings scopes;
  };
  // Only Class is set, which shows that it alone picks the scopes. A class without a list of its
  // own, such as tests-only or the empty one, falls back to the patch-focused scopes.
  for (const Case& c : std::vector<Case>{
           {"mechanical", {"maintainability", "testing"}},
           {"config-only", {"dependencies", "testing", "maintainability"}},
           {"security-sensitive", {"security", "dependencies", "testing", "maintainability"}},
           {"tests-only", patchFocusedScopes()},
           {"", patchFocusedScopes()},
       }) {
    EXPECT_EQ(activeScopeListForTriage(patchFocused(), ChangeTriage{.Class = c.cls}), c.scopes) << c.cls;
  }
  Options scoped = normalizeOptions({.Scope = "security"});
  // A scope the caller names wins over the class, even over docs-only.
  EXPECT_EQ(activeScopeListForTriage(scoped, ChangeTriage{.Class = "docs-only"}), activeScopeList(scoped));
  // Without triage tags the plan takes those of the options alone.
  EXPECT_EQ(reviewPlanFor(scoped, {}).RiskTags,
            (Strings{"bug", "error-handling", "regression", "security", "testing"}));
}

TEST(Triage, SwitchAndTheDriversPlan) {
  test::TempHome home;
  EXPECT_TRUE(triageEnabled());
  // The value is trimmed before it is compared, so a padded 0 switches triage off. "off" is not
  // recognised and leaves it on, as an unset variable does.
  home.Set("VORN_REVIEW_TRIAGE", " 0 ");
  EXPECT_FALSE(triageEnabled());
  home.Set("VORN_REVIEW_TRIAGE", "off");
  EXPECT_TRUE(triageEnabled());

  const Options o = patchFocused();
  ChangeSet changes{.Mode = "working-tree", .Files = {"README.md", "scripts/x.sh"}};
  RepoFacts facts;
  facts.DependencyFiles = {"go.mod"};
  // The false argument switches triage off. The plan is then the full one for the options, its
  // risk tags come straight from the files and dependency files, and its Triage stays empty.
  ReviewExecutionPlan off = planForChangeSet(o, {}, false, changes, facts);
  EXPECT_EQ(off.ActiveScopes, activeScopeList(o));
  EXPECT_TRUE(off.RunStaticTools && off.RunAI && off.RunReviewResources);
  EXPECT_EQ(off.RiskTags, riskTagsForReview(changes.Files, facts.DependencyFiles, o));
  EXPECT_TRUE(off.Triage.Class.empty());

  // With no change to look at, the analysers and the AI are skipped, but the review resources
  // still run.
  ChangeSet none{.Mode = "none"};
  ReviewExecutionPlan empty = planForChangeSet(o, {}, false, none, facts);
  EXPECT_FALSE(empty.RunStaticTools || empty.RunAI);
  EXPECT_TRUE(empty.RunReviewResources);
}

TEST(Triage, RiskTagsOfPathsAndOptions) {
  // The padded, capitalised scope is normalised first. Tags from the changed paths, the dependency
  // files and the options are merged into one list without repeats.
  EXPECT_TRUE(
      test::SameList(riskTagsForReview({"db/schema.sql", ".github/workflows/ci.yml", "pkg/security/x.go"},
                                       {"go.sum", "x.txt"}, normalizeOptions({.Scope = " Testing "})),
                     (Strings{"authn", "authz", "bug", "ci-cd", "command-injection", "data-correctness",
                              "database-security", "dependencies", "deployment", "error-handling",
                              "regression", "secure-coding", "supply-chain", "testing", "transactions"})));
  // Entries are trimmed before they are compared, so " a " and "a" are one, and blank entries
  // vanish.
  EXPECT_EQ(stringSet({" a ", "", "  ", "a", "b"}), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vorn::codereview
