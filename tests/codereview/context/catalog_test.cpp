// The reference-source catalog, citation labels and records, package summaries and rubrics.
#include "codereview/context/catalog.h"

#include <gtest/gtest.h>

#include "codereview/policy/options.h"
#include "codereview/scan/whole_repo.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Keeps order and duplicates, so comparing the result also catches a wrong order or a source
// listed twice.
Strings ids(const std::vector<Source>& sources) {
  Strings out;
  for (const auto& s : sources) out.push_back(s.ID);
  return out;
}

TEST(Catalog, SourcesForScopesInCatalogOrderEachOnce) {
  StaticCatalog c;
  EXPECT_EQ(ids(c.SourcesForScopes({"security", "docs"})),
            (Strings{"owasp-asvs", "owasp-secure-coding", "nist-ssdf", "openssf-scorecard", "slsa",
                     "google-doc-style", "write-the-docs-guide", "diataxis"}));
  // A known scope selects its sources; no scope, or one that no entry carries, gives an empty list
  // and not the whole catalog.
  EXPECT_EQ(ids(c.SourcesForScopes({"testing"})), (Strings{"google-eng-practices", "varnok-test-pyramid"}));
  EXPECT_TRUE(c.SourcesForScopes({}).empty());
  EXPECT_TRUE(c.SourcesForScopes({"style"}).empty());
}

TEST(Catalog, EveryEntryIsAPublicPageOfItsPublisher) {
  const auto& all = sourceCatalog();
  // The fixed count must change along with the catalog. Asserting it first also keeps the index 6
  // below in range.
  ASSERT_EQ(all.size(), 16u);
  for (const auto& s : all) {
    EXPECT_TRUE(s.URL.starts_with("https://")) << s.ID;
    // The label rule and the catalog agree, so a model's citation shows the same publisher.
    EXPECT_EQ(publisherFromURLHost(s.URL), s.Publisher) << s.ID << " " << s.URL;
    // Catches an entry tagged with a scope outside the supported set.
    for (const auto& scope : s.Scopes) EXPECT_TRUE(supportedScopes().contains(scope)) << s.ID << " " << scope;
  }
  EXPECT_EQ(all[6].ID, "core-web-vitals");
  EXPECT_EQ(all[6].Publisher, "web.dev");
}

TEST(Catalog, SourceBriefsTrimPublisherAndKeepScopes) {
  auto briefs = sourceBriefs({{"x", "Title", "https://a", " Pub ", {"security", "docs"}}});
  ASSERT_EQ(briefs.size(), 1u);
  EXPECT_EQ(briefs[0].ID, "x");
  EXPECT_EQ(briefs[0].Publisher, "Pub");
  EXPECT_EQ(briefs[0].Scopes, (Strings{"security", "docs"}));
}

// Builds a snippet without label, title, URL, file or publisher, so each test adds just the fields
// whose effect it checks.
ContextSnippet snippet(std::string source, std::string kind = "repo_doc", std::string ref = "README.md") {
  ContextSnippet s;
  s.Kind = std::move(kind);
  s.Ref = std::move(ref);
  s.Text = "body";
  s.Source = std::move(source);
  return s;
}

// Each letter has its own counter: the three local snippets become L1, L2 and L3 although others
// stand between them. The source is matched without regard to case or outer spaces, and the header
// shows it trimmed.
TEST(Labels, RunningNumberPerLetterAndOneHeader) {
  auto labelled = labelContextSnippets({snippet("local"), snippet(" turbopuffer:ns"), snippet("local"),
                                        snippet("review-history"), snippet("LOCAL")});
  Strings labels;
  for (const auto& s : labelled) labels.push_back(s.SourceLabel);
  EXPECT_EQ(labels, (Strings{"L1", "R1", "L2", "C1", "L3"}));
  EXPECT_EQ(labelled[1].Text, "[R1] kind=repo_doc ref=README.md source=turbopuffer:ns\nbody");

  // Labelling again must not add a second header or change the numbers in the text.
  auto twice = labelContextSnippets(labelled);
  for (size_t i = 0; i < twice.size(); i++) EXPECT_EQ(twice[i].Text, labelled[i].Text) << i;
}

// "local" has to match as a whole, so "local-ish" falls to C, while "turbopuffer:" matches as a
// prefix even with nothing after it. An empty source also gets C.
TEST(Labels, PrefixTable) {
  EXPECT_EQ(contextLabelPrefix(snippet("")), "C");
  EXPECT_EQ(contextLabelPrefix(snippet(" Local ")), "L");
  EXPECT_EQ(contextLabelPrefix(snippet("local-ish")), "C");
  EXPECT_EQ(contextLabelPrefix(snippet("turbopuffer:")), "R");
}

TEST(Citations, OneRecordPerIdAndNoneWithoutId) {
  // A blank ref and no label leave nothing to use as an id, so this snippet yields no record.
  ContextSnippet none = snippet("local", "repo_doc", " ");
  ContextSnippet a = snippet("local");
  a.SourceLabel = "L1";
  ContextSnippet b = snippet("local", "adr", "docs/adr/1.md");
  // Trimmed, this label repeats the one above. The first record wins, which is why refs[0] names
  // README.md and not the ADR.
  b.SourceLabel = " L1 ";
  // Without a label the ref serves as the id.
  ContextSnippet by_ref = snippet("local", "adr", "docs/adr/2.md");
  auto refs = sourceRefsFromContextSnippets({none, a, b, by_ref});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].ID, "L1");
  EXPECT_EQ(refs[0].File, "README.md");
  EXPECT_EQ(refs[1].ID, "docs/adr/2.md");
  EXPECT_FALSE(sourceRefFromContextSnippet(none));
}

TEST(Citations, ModuleFileKeepsItsKindAndTheCheckoutPublisher) {
  ContextSnippet s = snippet("local", "module_file", "pkg/a.go");
  s.SourceLabel = "L4";
  // An explicit publisher is kept; the source alone would have given "local".
  s.Publisher = "this repo";
  auto r = sourceRefFromContextSnippet(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "module_file");
  EXPECT_EQ(r->Publisher, "this repo");
  EXPECT_EQ(r->Title, "pkg/a.go");
}

TEST(Citations, KindTitleAndPublisherTables) {
  struct Case {
    std::string kind, source, url;
    std::string want_kind, want_publisher;
  } cases[] = {
      {"dependency_lockfile", "local", "", "local", "local"},
      {"dependency_manifest", "local", "", "local", "local"},
      {"indexed_code", "turbopuffer:ns", "", "code", "indexed"},
      {"review_policy", "local", "", "policy", "local"},
      {"review_policy", "local", "https://owasp.org/x", "policy", "OWASP"},
      {"review_reference", "local", "https://example.com/x", "reference", ""},
      {"indexed_session", "turbopuffer:s", "", "session", "session"},
      {"review_resource", "knowledge", "", "resource", "unknown"},
      {"review_resource", "knowledge", "https://go.dev/doc", "resource", "Go project"},
      {" ", "local", "", "context", "local"},
      {"history", "turbopuffer:h", "", "history", "indexed"},
      {"history", "cloud", "", "history", "unknown"},
      {"history", "cloud", "https://slsa.dev/", "history", "SLSA"},
  };
  // A URL decides the publisher before the source does: a local policy with an OWASP link shows
  // OWASP, and an unrecognised host gives an empty publisher, not "local". Without a URL, the
  // source and kind decide, ending in "unknown". A blank kind becomes "context".
  for (const auto& c : cases) {
    ContextSnippet s = snippet(c.source, c.kind, "ref");
    s.URL = c.url;
    EXPECT_EQ(sourceRefKind(s), c.want_kind) << c.kind;
    EXPECT_EQ(publisherForContextSnippet(s), c.want_publisher) << c.kind << " " << c.source << " " << c.url;
  }
  // With an empty ref the title falls back to the kind. The same snippet then gains a file, a
  // start line and a title, and each stronger choice replaces the one before.
  ContextSnippet t = snippet("local", "indexed_code", "");
  EXPECT_EQ(sourceRefTitle(t), "indexed_code");
  t.File = "a.go";
  EXPECT_EQ(sourceRefTitle(t), "indexed_code") << "a file without a start line is no title";
  t.StartLine = 12;
  EXPECT_EQ(sourceRefTitle(t), "a.go:12");
  t.Title = " Title ";
  EXPECT_EQ(sourceRefTitle(t), "Title");
}

TEST(Modules, OrderReasonsAndIgnoredPackages) {
  RepoFacts f;
  // Larger second numbers come first, and on a tie the smaller third number wins, so b (7, 0)
  // precedes a (7, 1). The five packages with 9 would lead the list, but their paths are ignored.
  f.GoPackages = {{"a", 7, 1},
                  {"b", 7, 0},
                  {"c", 3, 0},
                  {"d", 1, 0},
                  {"cmd/tool", 9, 0},
                  {".", 9, 0},
                  {"test/e2e", 9, 0},
                  {"internal/version", 9, 0},
                  {"x/buildconfig", 9, 0},
                  {"e", 5, 2}};
  auto m = moduleSummaries(f);
  Strings paths, reasons;
  for (const auto& s : m) {
    paths.push_back(s.Path);
    reasons.push_back(s.Reason);
  }
  EXPECT_EQ(paths, (Strings{"b", "a", "e", "c", "d"}));
  // b has a third number of 0 just like c, yet its size reason takes precedence. d has 0 too, but
  // is too small to get a reason.
  EXPECT_EQ(reasons, (Strings{"implementation-heavy", "implementation-heavy", "", "no colocated tests", ""}));

  std::vector<PackageFact> many;
  // Twenty eligible packages show the cap of 12.
  for (int i = 0; i < 20; i++) many.push_back({"p" + std::to_string(100 + i), 2, 0});
  f.GoPackages = many;
  EXPECT_EQ(moduleSummaries(f).size(), 12u);

  // "cmd" counts only at the start of the path, and "version" must match a whole segment.
  EXPECT_FALSE(ignorablePackage("internal/cmd/x"));
  EXPECT_FALSE(ignorablePackage("versions"));
  EXPECT_TRUE(ignorablePackage("version"));
}

TEST(Modules, GenericNamesAndModuleList) {
  std::vector<PackageFact> pkgs = {
      {"internal/utils", 1, 0}, {"app", 1, 0}, {"lib", 1, 0}, {"x/typesx", 1, 0}, {"cmd/helpers", 1, 0}};
  Strings names;
  // The last path segment decides, and as a whole: "x/typesx" is not generic. Packages under cmd
  // are reported here, although the module summaries skip them.
  for (const auto& p : genericPackages(pkgs)) names.push_back(p.Path);
  EXPECT_EQ(names, (Strings{"internal/utils", "lib", "cmd/helpers"}));

  Strings four = {"a", "b", "c", "d"};
  // With a limit of 2, two of the four names are shown and 4 - 2 = 2 are counted. A limit equal to
  // the length drops the tail, and 0 means no limit.
  EXPECT_EQ(formatModuleList(four, 2), "`a`, `b` and 2 more");
  EXPECT_EQ(formatModuleList(four, 4), "`a`, `b`, `c`, `d`");
  EXPECT_EQ(formatModuleList(four, 0), "`a`, `b`, `c`, `d`");
  EXPECT_EQ(formatModuleList({}, 2), "");
}

TEST(Rubrics, ScopeNamedInTheirQuestions) {
  Options o;
  o.Prompt = "check retries";
  // No scope has been set yet, so the question names the default, `architecture`. Using at() makes
  // a list that is too short throw instead of reading past its end.
  EXPECT_EQ(
      promptDirectedReviewRubric(o).Questions.at(3),
      "Which finding is specific to the requested scope `architecture` while still answering review_prompt?");
  o.Scope = " security ";
  EXPECT_EQ(scopedReviewRubric(o).Questions.at(2),
            "Which findings are specific to the requested scope `security`?");
  EXPECT_EQ(deepReviewRubric().Questions.size(), 11u);

  // The profile's precedence: whole repository, deep, patch-focused, prompt, scope.
  struct Case {
    // Designated initialisers must follow the declaration order of Options; fields left out keep
    // their defaults.
    Options opts;
    std::string goal_start;
  } cases[] = {
      {{.Deep = true, .WholeRepo = true}, wholeRepoReviewRubric({}).Goal.substr(0, 20)},
      {{.Deep = true, .Prompt = "p", .PatchFocused = true}, "Run a full-spectrum"},
      {{.Prompt = "p", .PatchFocused = true}, "Review the current patch"},
      {{.Prompt = "p"}, "Review the user's"},
      {{.Scope = "docs"}, "Review the requested scope"},
  };
  // Rows that set several options show which one wins: Deep beats both a prompt and PatchFocused,
  // and PatchFocused beats a prompt. The first row takes its expected start from the rubric
  // itself, so it checks the choice and not the wording.
  for (const auto& c : cases)
    EXPECT_TRUE(reviewRubric(c.opts).Goal.starts_with(c.goal_start)) << c.goal_start;
  // Pins this rule as the last entry, so a new reject rule has to go before it.
  EXPECT_EQ(patchReviewRubric().Reject.back(),
            "If there is no concrete patch-grounded issue, return no recommendations.");
}

}  // namespace
}  // namespace vorn::codereview
