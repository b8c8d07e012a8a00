// The fallback rules: which rules run for the active scopes, which source ids survive, the report
// order, the repository-shape rules and the rules that read the change (failed analysers, line
// hints and internal terms leaking into public files).
#include "codereview/rules/rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codereview/context/checkout_context.h"
#include "codereview/rules/quality.h"
#include "support/files.h"
#include "support/names.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Turning on all eight scopes takes scope filtering out of play, so what a test then sees depends
// only on the facts and hints it sets up.
const Strings kAllScopes = {"architecture", "security",     "performance", "onboarding",
                            "docs",         "dependencies", "testing",     "maintainability"};

// Keeps the order of the findings, so comparing the result with a list checks the report order as
// well as which findings are present.
Strings ids(const std::vector<Finding>& findings) {
  Strings out;
  for (const auto& f : findings) out.push_back(f.ID);
  return out;
}

Strings labels(const Finding& f) {
  Strings out;
  for (const auto& e : f.Evidence) out.push_back(e.Label);
  return out;
}

// Only the id is filled in, which is enough for the evaluation to decide which of a finding's
// source ids survive.
std::vector<Source> catalogOf(const Strings& source_ids) {
  std::vector<Source> out;
  for (const auto& id : source_ids) out.push_back({.ID = id});
  return out;
}

// With tests left at zero, a package qualifies for the missing-tests rule as soon as it has two
// implementation files; tests about size or name pass one test file to keep that rule quiet.
PackageFact pkg(std::string path, int go, int tests = 0) { return {std::move(path), go, tests, true}; }

// Returns the first match as a pointer into the given vector, or null when the id is absent. The
// vector must outlive the pointer; a call on a temporary is good only within the same full
// expression.
const Finding* find(const std::vector<Finding>& findings, std::string_view id) {
  for (const auto& f : findings)
    if (f.ID == id) return &f;
  return nullptr;
}

// Both the kind and the ref matter: the same text under another kind or another path yields no
// internal terms.
ContextSnippet contextDoc(std::string text) {
  return {.Kind = "domain_doc", .Ref = "CONTEXT.md", .Text = std::move(text)};
}

// Yields exactly `ledger` and `vault`. The second Ledger heading differs only in case and
// decoration, so it is a duplicate, and the level-one heading before vault does not end the
// section.
constexpr const char* kLedgerContext =
    "# Context\n## Internal Terms\n### `ledger`\n### **Ledger**\n# Top\n### vault\n";

class RulesTest : public ::testing::Test {
 protected:
  // The repository sits one level below the temporary home, which leaves room beside it for files
  // that lie outside the repository. Repeated calls are harmless, since creating an existing
  // directory does nothing.
  std::string Root() {
    std::string dir = home.Root() + "/repo";
    fs::create_directories(dir);
    return dir;
  }
  void Write(const std::string& rel, const std::string& content) {
    test::WriteFile(Root() + "/" + rel, content);
  }

  // A context in which every rule has something to say.
  ReviewContext Everything() {
    ReviewContext c;
    c.ActiveScopes = kAllScopes;
    // The missing-document rules go by these presence flags, not by the disk. That is why
    // README.md can be reported missing here and still be written below for the vocabulary rule to
    // read.
    c.Facts.Docs = {{"README.md", false}, {"AGENTS.md", false}};
    c.Facts.DependencyFiles = {"package.json"};
    // `big` is large enough for the implementation-heavy rule, `util` trips the generic-name rule,
    // and both lack tests.
    c.Facts.GoPackages = {pkg("big", 9), pkg("util", 2)};
    c.Facts.Files = {"README.md"};
    c.Brief.RepoRoot = Root();
    Write("README.md", "The ledger keeps entries.\n");
    c.Brief.Context = {contextDoc(kLedgerContext)};
    c.Brief.Static.ChangedFiles = {"a.go"};
    c.Brief.Static.ToolResults = {
        {.Name = "go vet", .Command = "go vet ./...", .ExitCode = 1, .Output = "bad"}};
    // Four hints of one kind in a changed file, one more than the three security findings the rule
    // will make.
    for (int i = 1; i <= 4; ++i)
      c.Brief.Static.CodeQuality.push_back({"shell_injection", "a.go", i, "exec(x)", "reason", true});
    // b.go is deliberately absent from the changed files: the ignored-result rule goes by the
    // hint's own changed flag, while the security rule also needs the file to be listed.
    c.Brief.Static.CodeQuality.push_back({"ignored_result", "b.go", 3, "_ = f()", "reason", true});
    return c;
  }

  test::TempHome home;
};

// The expected list is several alphabetical runs, one per strength: the blocking tool failure,
// then the strong findings from architecture to testing, then the weaker ones, starting again at
// architecture.
TEST_F(RulesTest, EveryRuleFiringComesOutByStrengthThenId) {
  auto got = evaluateFindings(defaultRules(), Everything());
  EXPECT_TRUE(test::SameList(
      ids(got), (Strings{"tools.static-failure", "architecture.domain-language-drift",
                         "dependencies.javascript-unlocked", "docs.missing-readme",
                         "security.quality-hints.1", "security.quality-hints.2", "security.quality-hints.3",
                         "testing.no-tests", "architecture.generic-package-name",
                         "architecture.implementation-heavy-module", "architecture.package-without-tests",
                         "onboarding.missing-agents", "quality.ignored-results"})));
  for (const auto& f : got) {
    // The context has no source catalog, and evaluation drops each source id that the catalog does
    // not hold, so nothing remains even for rules that name sources.
    EXPECT_TRUE(f.SourceIDs.empty()) << f.ID << ": no catalog source was chosen for the review";
    EXPECT_FALSE(f.Title.empty()) << f.ID;
    EXPECT_FALSE(f.Benefit.empty()) << f.ID;
  }
  EXPECT_EQ(find(got, "docs.missing-readme")->Scopes, (Strings{"docs", "onboarding", "maintainability"}));
  EXPECT_EQ(find(got, "security.quality-hints.2")->Scopes,
            (Strings{"security", "maintainability", "testing"}));

  // Thirteen findings come from eleven rules, because the security hints rule gives three. The
  // twelfth is the no-manifest rule, which cannot fire while package.json is listed. The rules'
  // own order differs from the report order and matters when strength and id tie.
  Strings rule_ids;
  for (const auto& r : defaultRules()) rule_ids.push_back(r->ID());
  EXPECT_EQ(rule_ids.size(), 12u);
  EXPECT_EQ(rule_ids.front(), "tools.static-failure");
  EXPECT_EQ(rule_ids.back(), "dependencies.javascript-unlocked");
}

// One shared scope is enough for a finding to appear: the README finding carries docs, onboarding
// and maintainability, so it shows up in both the docs and the onboarding case. An empty set of
// active scopes reports nothing.
TEST_F(RulesTest, OnlyRulesOfActiveScopesRun) {
  struct Case {
    Strings active;
    Strings want;
  } cases[] = {
      {{}, {}},
      {{"performance"}, {}},
      {{"docs"}, {"architecture.domain-language-drift", "docs.missing-readme"}},
      {{"onboarding"}, {"docs.missing-readme", "onboarding.missing-agents"}},
  };
  for (const auto& c : cases) {
    ReviewContext ctx = Everything();
    ctx.ActiveScopes = c.active;
    EXPECT_EQ(ids(evaluateFindings(defaultRules(), ctx)), c.want) << testing::PrintToString(c.active);
  }
}

TEST_F(RulesTest, EvaluationFiltersSourcesAndKeepsRuleOrderForTies) {
  // Title stays empty by default, which lets the test tell apart two findings that share the id
  // "same".
  auto make = [](std::string id, Strings scopes, Strings sources, std::string strength = "Strong") {
    Finding f;
    f.ID = std::move(id);
    f.Scopes = std::move(scopes);
    f.SourceIDs = std::move(sources);
    f.Strength = std::move(strength);
    return f;
  };
  // The first rule mixes findings that must be dropped with ones that must stay. An empty id is
  // discarded, and "off-scope" is discarded although its rule is active, so scopes are checked on
  // the finding as well as on the rule. A rule with a null evaluator contributes nothing and must
  // not be called.
  Rules rules = {
      std::make_shared<const ruleFunc>("first", Strings{"docs"},
                                       [&](const ReviewContext&) {
                                         return std::vector<Finding>{
                                             make("b", {"docs"}, {"x", "kept", "y", "kept"}, "Odd"),
                                             make("same", {"docs"}, {}, "Strong"), make("", {"docs"}, {}),
                                             make("off-scope", {"security"}, {})};
                                       }),
      std::make_shared<const ruleFunc>("no evaluator", Strings{"docs"}, nullptr),
      std::make_shared<const ruleFunc>(
          "second", Strings{"docs"},
          [&](const ReviewContext&) {
            // Same id and strength as a finding of the first rule. One of its two scopes is
            // active, which is enough to keep it.
            auto again = make("same", {"testing", "docs"}, {"kept"}, "Strong");
            again.Title = "second";
            return std::vector<Finding>{again, make("a", {"docs"}, {}, "Worth exploring")};
          }),
  };
  ReviewContext ctx;
  ctx.ActiveScopes = {"docs"};
  ctx.Sources = catalogOf({"kept", "other"});
  auto got = evaluateFindings(rules, ctx);
  // Both "same" findings are Strong and survive, so ids are not made unique. The unknown strength
  // "Odd" ranks below Strong: "b" would otherwise come before "same" by id.
  ASSERT_EQ(ids(got), (Strings{"same", "same", "a", "b"}));
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[1].Title, "second") << "equal strength and id keep the rule order";
  // Of x, kept, y, kept only the ids in the catalog remain. This is a filter and not a set
  // operation, so the repeated id stays twice.
  EXPECT_EQ(got[3].SourceIDs, (Strings{"kept", "kept"})) << "order and repeats kept";
  EXPECT_EQ(got[0].SourceIDs, Strings{});
}

TEST_F(RulesTest, PackageRulesSkipIgnorablePackagesAndCap) {
  ReviewContext ctx;
  ctx.ActiveScopes = {"architecture"};
  // The first four packages are big and untested, yet the package rules pass over them because of
  // their paths. `five` is one file short of the heavy limit and `one` is one short of the
  // missing-tests limit. `cmd/utils` is still reported, so the generic-name rule does not skip
  // packages under cmd.
  ctx.Facts.GoPackages = {
      pkg(".", 20),      pkg("cmd/tool", 12),    pkg("x/version", 9), pkg("y/buildconfig", 9),
      pkg("five", 5, 1), pkg("cmd/utils", 1, 1), pkg("one", 1)};
  EXPECT_EQ(ids(evaluateFindings(defaultRules(), ctx)), Strings{"architecture.generic-package-name"});
  EXPECT_EQ(find(evaluateFindings(defaultRules(), ctx), "architecture.generic-package-name")
                ->Evidence.front()
                .Value,
            "`cmd/utils`");

  // The smallest sizes that count: six implementation files for the heavy rule and two for the
  // missing-tests rule. Each package triggers just one of them, since `six` has a test file.
  ctx.Facts.GoPackages = {pkg("six", 6, 1), pkg("two", 2)};
  auto got = evaluateFindings(defaultRules(), ctx);
  ASSERT_EQ(ids(got),
            (Strings{"architecture.implementation-heavy-module", "architecture.package-without-tests"}));
  EXPECT_EQ(got[0].Evidence[0].Value, "`six` has 6 implementation file(s) and 1 test file(s)");
  EXPECT_EQ(got[1].Evidence[0].Value, "`two` has 2 implementation file(s) and no test files");

  ctx.Facts.GoPackages.clear();
  // The sizes for h0 to h6 are 6, 7, 8, 6, 7, 8, 6. Sorted by size with ties in their given order,
  // the list starts h2, h5, h1. It is cut to five before the summary is written, hence "2 more"
  // (five less the three named) and not four.
  for (int i = 0; i < 7; ++i) ctx.Facts.GoPackages.push_back(pkg("h" + std::to_string(i), 6 + (i % 3), 1));
  // Odd numbers get three files and even ones two, so u1, u3 and u5 lead. The ten are cut to
  // eight, which gives "5 more" in the summary. The h packages each have a test file and stay out
  // of this finding.
  for (int i = 0; i < 10; ++i) ctx.Facts.GoPackages.push_back(pkg("u" + std::to_string(i), 2 + (i % 2)));
  got = evaluateFindings(defaultRules(), ctx);
  const Finding* heavy = find(got, "architecture.implementation-heavy-module");
  // Stops the test here if the finding is absent, because the lines below dereference the pointer.
  ASSERT_NE(heavy, nullptr);
  EXPECT_EQ(labels(*heavy), (Strings{"Module", "Module", "Module", "Module", "Module", "Deletion test"}));
  EXPECT_EQ(
      heavy->Summary,
      "`h2`, `h5`, `h1` and 2 more are the largest Go Modules in this repo; inspect whether their Interfaces "
      "hide workflow complexity or force callers to know too much ordering, configuration, or error "
      "behavior.");
  EXPECT_TRUE(heavy->Recommendation.starts_with("Start with `h2`: list the exported functions"))
      << heavy->Recommendation;
  const Finding* untested = find(got, "architecture.package-without-tests");
  ASSERT_NE(untested, nullptr);
  EXPECT_EQ(untested->Evidence.size(), 8u);
  EXPECT_TRUE(untested->Summary.starts_with("`u1`, `u3`, `u5` and 5 more have non-trivial Implementation"))
      << untested->Summary;
  EXPECT_TRUE(
      untested->Recommendation.starts_with("Add tests for `u1` through its public package Interface first."));
}

TEST_F(RulesTest, ShapeRulesOfTheScan) {
  // Each case varies only documents, dependency files and the test count. A document with no entry
  // counts as missing, and where a name is listed twice the first entry wins. A lock file covers
  // only the package.json in its own directory, so web/yarn.lock does nothing for the root. In the
  // no-manifest case testing comes before dependencies, against the alphabet, because its finding
  // is stronger.
  struct Case {
    std::string name;
    std::vector<FilePresence> docs;
    Strings deps;
    int tests;
    Strings want;
  } cases[] = {
      {"everything there", {{"README.md", true}, {"AGENTS.md", true}}, {"go.mod"}, 3, {}},
      {"no docs entries", {}, {"go.mod"}, 3, {"docs.missing-readme", "onboarding.missing-agents"}},
      {"first entry decides",
       {{"AGENTS.md", false}, {"AGENTS.md", true}, {"README.md", true}},
       {"go.mod"},
       1,
       {"onboarding.missing-agents"}},
      {"no manifest",
       {{"README.md", true}, {"AGENTS.md", true}},
       {},
       0,
       {"testing.no-tests", "dependencies.no-manifest"}},
      {"locked packages",
       {{"README.md", true}, {"AGENTS.md", true}},
       {"a/package.json", "a/bun.lockb", "package.json", "package-lock.json"},
       1,
       {}},
      {"root unlocked",
       {{"README.md", true}, {"AGENTS.md", true}},
       {"package.json", "web/package.json", "web/yarn.lock"},
       1,
       {"dependencies.javascript-unlocked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case leaves packages, tool results and hints empty, so the other
    // rules have nothing to report.
    ReviewContext ctx;
    ctx.ActiveScopes = kAllScopes;
    ctx.Facts.Docs = c.docs;
    ctx.Facts.DependencyFiles = c.deps;
    ctx.Facts.TestFileCount = c.tests;
    EXPECT_EQ(ids(evaluateFindings(defaultRules(), ctx)), c.want);
  }

  RepoFacts facts;
  // web has its own lock file and is left out. The remaining two are reported in sorted order
  // although z was given first.
  facts.DependencyFiles = {"z/package.json", "package.json", "web/package.json", "web/yarn.lock"};
  EXPECT_EQ(jsDependencyLockFinding(facts).Evidence.at(0).Value, "package.json, z/package.json");
  Finding missing = missingReadmeFinding(facts);
  EXPECT_EQ(missing.Title, "Missing README");
  EXPECT_EQ(missing.Strength, "Strong");
  EXPECT_EQ(missing.Evidence.at(0).Label, "File");
  EXPECT_EQ(missing.Evidence.at(0).Value, "`README.md` is missing");
  // Calling the rule's builder directly skips the catalog filter, so the full list of source ids
  // is visible here.
  EXPECT_EQ(missing.SourceIDs, (Strings{"diataxis", "write-the-docs-guide"}));
}

TEST_F(RulesTest, FailedAnalysersBlock) {
  ReviewContext ctx;
  ctx.ActiveScopes = {"testing"};
  // One test file silences the no-tests rule, which shares the testing scope and would otherwise
  // add a second finding.
  ctx.Facts.TestFileCount = 1;
  ctx.Sources = catalogOf({"google-eng-practices"});
  // Two of the four results count as failures. tsc is left out because it was skipped, not because
  // of its exit code: ruff also has -1 and is reported. go test ended with zero.
  ctx.Brief.Static.ToolResults = {
      {.Name = "tsc",
       .Command = "tsc --noEmit",
       .ExitCode = -1,
       .Output = "partial",
       .Skipped = true,
       .Reason = "timed out"},
      {.Name = "go test", .Command = "go test ./...", .ExitCode = 0, .Output = "ok"},
      {.Name = "cargo check",
       .Command = "cargo check",
       .ExitCode = 101,
       .Output = "  error[E0308]: mismatched types\n"},
      {.Name = "ruff", .Command = "ruff check ./a.py", .ExitCode = -1},
  };
  auto got = evaluateFindings(defaultRules(), ctx);
  ASSERT_EQ(got.size(), 1u);
  const Finding& f = got[0];
  EXPECT_EQ(f.ID, "tools.static-failure");
  EXPECT_EQ(f.Strength, "Blocking");
  EXPECT_EQ(f.Title, "Fix static tool failures before architecture advice");
  EXPECT_EQ(
      f.Summary,
      "`cargo check` failed, so the review found concrete correctness or best-practice diagnostics before "
      "speculative structure work.");
  ASSERT_EQ(f.Evidence.size(), 2u);
  EXPECT_EQ(f.Evidence[0].Label, "cargo check");
  // The tool's output is trimmed before it becomes evidence. With no output, as for ruff, the
  // command and its exit code stand in for it.
  EXPECT_EQ(f.Evidence[0].Value, "error[E0308]: mismatched types");
  EXPECT_EQ(f.Evidence[1].Label, "ruff");
  EXPECT_EQ(f.Evidence[1].Value, "ruff check ./a.py exited with code -1");
  EXPECT_EQ(f.SourceIDs, Strings{"google-eng-practices"});
  EXPECT_EQ(f.Scopes, (Strings{"testing", "maintainability", "dependencies", "security"}));

  // Leaves the skipped tsc and the passing go test, so there is no failure to report.
  ctx.Brief.Static.ToolResults.erase(ctx.Brief.Static.ToolResults.begin() + 2,
                                     ctx.Brief.Static.ToolResults.end());
  EXPECT_TRUE(staticToolFailureFindings(ctx).empty()) << "a skipped tool gives no verdict";
}

TEST_F(RulesTest, LineHints) {
  ReviewContext ctx;
  ctx.ActiveScopes = kAllScopes;
  // The padded name and the empty entry check that listed paths are trimmed before they are
  // compared with the hints' paths.
  ctx.Brief.Static.ChangedFiles = {" a.go ", "b.py", ""};
  // Hints on lines the change leaves as they were are context: no finding is made of them.
  ctx.Brief.Static.CodeQuality = {
      {"hardcoded_secret", "unchanged.go", 1, "key = \"[redacted]\"", "secret"},
      {"shell_injection", "a.go", 1, "exec.Command(\"sh\", \"-c\", old)", "shell", false},
      {"ignored_result", "a.go", 2, "_ = old()", "ignored", false},
      {"unsafe_html", "a.go", 2, "innerHTML = x", "html", true},
      {"sql_interpolation", "a.go", 3, "q := fmt.Sprintf(...)", "  interpolated SQL  ", true},
      {"ignored_result", "lib/x.go", 7, "_ = f()", "ignored", true},
      {"shell_injection", " b.py", 4, "os.system(x)", "shell", true},
      {"unsafe_regex", "a.py", 5, "re.compile(q)", "regex", true},
      {"hardcoded_secret", "b.py", 6, "token = ...", "secret", true},
  };
  // Without this entry the regex hint in a.py would not count, and the secret in b.py would take
  // the third place.
  ctx.Brief.Static.ChangedFiles.push_back("a.py");
  for (int i = 0; i < 6; ++i)
    ctx.Brief.Static.CodeQuality.push_back({"ignored_result", "c.go", 10 + i, "_ = g()", "r", true});

  // Findings are numbered in hint order and stop at three: SQL, shell, regex. The secret in b.py
  // qualifies but comes fourth, and the unsafe_html hint gives no security finding here.
  auto security = securityQualityHintFindings(ctx);
  ASSERT_EQ(ids(security),
            (Strings{"security.quality-hints.1", "security.quality-hints.2", "security.quality-hints.3"}));
  EXPECT_EQ(security[0].Title, "Avoid SQL string interpolation");
  EXPECT_EQ(security[0].Summary, "interpolated SQL");
  EXPECT_EQ(security[0].Evidence.at(0).Label, "a.go:3");
  EXPECT_EQ(security[0].Evidence.at(0).Value, "q := fmt.Sprintf(...)");
  ASSERT_EQ(security[0].Anchors.size(), 1u);
  EXPECT_EQ(security[0].Anchors[0].File, "a.go");
  EXPECT_EQ(security[0].Anchors[0].Line, 3);
  EXPECT_EQ(security[0].File, "a.go");
  EXPECT_EQ(security[0].Line, 3);
  EXPECT_EQ(security[1].Title, "Avoid shell command injection") << "a hint's path is trimmed before matching";
  EXPECT_EQ(security[2].Title, "Validate regex patterns from user input");
  EXPECT_EQ(security[2].Strength, "Strong");
  EXPECT_EQ(security[2].SourceIDs, Strings{"owasp-secure-coding"});

  // Unlike the security hints, which become one finding each, ignored results are gathered into a
  // single finding with one evidence entry per line and a closing explanation.
  auto ignored = ignoredResultFindings(ctx);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(labels(ignored[0]),
            (Strings{"lib/x.go:7", "c.go:10", "c.go:11", "c.go:12", "c.go:13", "Why this matters"}));
  EXPECT_TRUE(ignored[0].Summary.starts_with("`lib/x.go:7` discards a result in production code;"));
  EXPECT_TRUE(
      ignored[0].Recommendation.starts_with("Start with `lib/x.go:7`, then the next four ignored results"));
  EXPECT_EQ(ignored[0].File, "lib/x.go") << "the finding is placed at its first hint";
  EXPECT_EQ(ignored[0].Line, 7);
  ASSERT_EQ(ignored[0].Anchors.size(), 1u);
  EXPECT_EQ(ignored[0].Anchors[0].File, "lib/x.go");
  EXPECT_EQ(ignored[0].Anchors[0].Line, 7);
  // The changed files are still listed at this point, so these checks show that a listed file is
  // not enough: the hint itself must be flagged as changed.
  for (auto& h : ctx.Brief.Static.CodeQuality) h.Changed = false;
  EXPECT_TRUE(ignoredResultFindings(ctx).empty()) << "results the files already discarded";
  EXPECT_TRUE(securityQualityHintFindings(ctx).empty());
  // Flags every hint again, so that the emptied file list below is the only reason the security
  // findings vanish.
  for (auto& h : ctx.Brief.Static.CodeQuality) h.Changed = true;

  ctx.Brief.Static.ChangedFiles = {};
  EXPECT_TRUE(securityQualityHintFindings(ctx).empty());
}

// Functions whose names end in "system" are no shell calls: they no longer fill the three
// security findings ahead of a real secret in a later file.
TEST_F(RulesTest, IdentifiersEndingInACallNameLeaveRoomForTheSecret) {
  ReviewContext ctx;
  ctx.ActiveScopes = kAllScopes;
  ctx.Brief.RepoRoot = Root();
  Write("attr.c", "static int git_attr_system(void)\n{\n\treturn 0;\n}\n");
  Write("config.c", "int git_config_system(void)\n");
  Write("env.c", "if (my_system (x))\n");
  Write("zz.py", "password = \"hunter2hunter2x\"\n");
  // zz.py comes last on purpose: a false match in each of the three C files would use up the three
  // security findings before the secret is reached.
  ctx.Facts.Files = {"attr.c", "config.c", "env.c", "zz.py"};
  ctx.Brief.Static.ChangedFiles = ctx.Facts.Files;
  // New files: every line is the change's.
  std::vector<DiffSnippet> snippets;
  // The whole content of each file serves as its diff snippet, which makes all of its lines count
  // as changed. Without that, the hints would lack the flag the security rule asks for.
  for (const auto& f : ctx.Facts.Files) snippets.push_back({f, fileContentSnippet(Root(), f)});
  ChangedLines changed({}, Root(), "", ctx.Facts.Files, snippets);
  ctx.Brief.Static.CodeQuality = collectCodeQualityHints(Root(), ctx.Facts, {}, {}, &changed);
  auto security = securityQualityHintFindings(ctx);
  ASSERT_EQ(security.size(), 1u);
  EXPECT_EQ(security[0].Title, "Remove hardcoded secrets from source");
  EXPECT_EQ(security[0].Evidence.at(0).Label, "zz.py:1");
}

// A new public file not yet added leaks the vocabulary as much as a tracked one; a range's
// review reads no such file.
TEST_F(RulesTest, InternalTermsInANewFileNotYetAdded) {
  // Holds no internal term, so the one match can only come from the new file, which is on disk and
  // in the changed files but not in the scanned file list.
  Write("README.md", "Intro\n");
  Write("skills/new.md", "Use the ledger.\n");
  ReviewContext ctx;
  ctx.ActiveScopes = {"docs"};
  ctx.Brief.RepoRoot = Root();
  ctx.Brief.Context = {contextDoc(kLedgerContext)};
  ctx.Facts.Files = {"README.md"};
  ctx.Brief.Static.ChangedFiles = {"skills/new.md"};
  auto got = domainLanguageDriftFindings(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(labels(got[0]), (Strings{"skills/new.md:1", "Decision rule"}));
  // Nothing on disk changes here; setting a range alone is enough to leave the unlisted file out.
  ctx.Brief.Static.ReviewRange = "main...HEAD";
  EXPECT_TRUE(domainLanguageDriftFindings(ctx).empty());
}

TEST_F(RulesTest, InternalTermsComeFromTheInternalTermsSection) {
  EXPECT_EQ(internalTermsFromContext({contextDoc(kLedgerContext)}), (Strings{"ledger", "vault"}))
      << "a level-one heading leaves the section open";
  // Three things are shown: the ledger heading belongs to another section, a hyphenated heading
  // also opens the section, and a term that is blank once its decoration is removed is skipped.
  EXPECT_EQ(internalTermsFromContext(
                {contextDoc("## Glossary\n### ledger\n## internal-terminology\n### ** **\n### Pot\n")}),
            Strings{"Pot"});
  // One document has the right path but the wrong kind, the other the right kind but the wrong
  // path. Both conditions must hold.
  EXPECT_EQ(
      internalTermsFromContext({{.Kind = "repo_doc", .Ref = "CONTEXT.md", .Text = kLedgerContext},
                                {.Kind = "domain_doc", .Ref = "docs/CONTEXT.md", .Text = kLedgerContext}}),
      Strings{});
  // Terms from several documents are merged without regard to case, and the first spelling is
  // kept, so "a" is dropped in favour of "A".
  EXPECT_EQ(internalTermsFromContext(
                {contextDoc("## Internal terms\n### A\n"), contextDoc("## Internal terms\n### a\n### B\n")}),
            (Strings{"A", "B"}));

  // Double quotes and backticks delimit text, single quotes do not, and a quote that is never
  // closed contributes nothing. The pieces are joined with a space.
  EXPECT_EQ(quotedLineText(R"(x "one" y `two` 'three' "open)"), "one two");
  // The backslash is an ordinary character: the text opens at the first double quote and ends at
  // the next one, which takes in the backslash before it.
  EXPECT_EQ(quotedLineText(R"(a \"b\" c)"), R"(b\)") << "no escapes";
  EXPECT_EQ(quotedLineText("none"), "");
  // Three terms are named and the rest counted, so five terms leave "2 more".
  EXPECT_EQ(formatTermList({"a", "b", "c", "d", "e"}), "`a`, `b`, `c` and 2 more");
  EXPECT_EQ(formatTermList({"a", "b"}), "`a`, `b`");
}

TEST_F(RulesTest, InternalTermsInPublicFiles) {
  Write("README.md", "Intro\nThe Ledger holds entries.\n");
  Write("AGENTS.md", "nothing here\n");
  Write("mcp/src/tools/list.ts",
        "const ledger = 1;\n"
        "  description: \"Lists the ledger entries\",\n"
        "  description: ledger,\n"
        "  return `ledger`;\n");
  Write("skills/ledger.test.md", "ledger\n");
  Write("skills/use.md", "Use the vault.\n");
  Write("docs/guide.md", "ledger\n");
  fs::create_directories(home.Root() + "/outside");
  test::WriteFile(home.Root() + "/outside/secret.md", "ledger outside\n");
  fs::create_directories(Root() + "/skills/linked");
  // The link's name looks like a public skill file, but its target lies outside the repository.
  // Its text must not turn up in the evidence.
  fs::create_symlink(home.Root() + "/outside/secret.md", Root() + "/skills/linked/x.md");

  ReviewContext ctx;
  ctx.ActiveScopes = {"docs"};
  // The padding checks that the root is trimmed before paths are built from it.
  ctx.Brief.RepoRoot = " " + Root() + " ";
  ctx.Brief.Context = {contextDoc(kLedgerContext)};
  // skills/missing.md is listed but never written, so the rule has to pass over a file it cannot
  // read.
  ctx.Facts.Files = {"AGENTS.md",
                     "README.md",
                     "docs/guide.md",
                     "mcp/src/tools/list.ts",
                     "skills/ledger.test.md",
                     "skills/linked/x.md",
                     "skills/missing.md",
                     "skills/use.md"};
  auto got = domainLanguageDriftFindings(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(labels(got[0]), (Strings{"README.md:2", "mcp/src/tools/list.ts:2", "mcp/src/tools/list.ts:4",
                                     "skills/use.md:1", "Decision rule"}));
  EXPECT_EQ(got[0].Evidence[1].Value, "description: \"Lists the ledger entries\",");
  EXPECT_EQ(got[0].Summary,
            "`CONTEXT.md` marks `ledger`, `vault` as internal implementation language, but public-facing "
            "files still "
            "expose that vocabulary.");

  // Eight matching lines end the search: the later file is never read.
  std::string many;
  for (int i = 0; i < 9; ++i) many += "ledger line\n";
  Write("README.md", many);
  got = domainLanguageDriftFindings(ctx);
  ASSERT_EQ(got.size(), 1u);
  // Nine lines match, the search stops at eight, and the decision rule is added as the ninth
  // entry.
  EXPECT_EQ(got[0].Evidence.size(), 9u);
  EXPECT_EQ(got[0].Evidence[7].Label, "README.md:8");
  EXPECT_EQ(got[0].Evidence[8].Label, "Decision rule");

  // A root that is blank after trimming means there is no repository to read, so the rule reports
  // nothing.
  ctx.Brief.RepoRoot = "  ";
  EXPECT_TRUE(domainLanguageDriftFindings(ctx).empty());
}

}  // namespace
}  // namespace vorn::codereview
