// The review driver with the stages that exist: request checks, the scan, the change set, the
// short-circuit report, the assembled report and the scratch index's lifetime.
#include "codereview/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codereview/report/evidence.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Records what the driver hands the scan, and can fail it.
class RecordingScanner final : public Scanner {
 public:
  // Scan is const, so what it records must be mutable. The call count lets a test prove that a
  // request was refused before any scan.
  mutable int calls = 0;
  mutable std::string scratch_index, focus;
  bool fail = false;

  Result<RepoFacts> Scan(const Context& ctx, const std::string& root, const std::string& f) const override {
    calls++;
    scratch_index = ctx.scratch_index;
    focus = f;
    // The failure comes after the values are recorded, so a test can still see what a failed scan
    // was given.
    if (fail) return Fail("walk failed");
    // The facts come from the real scanner, so the reports in these tests describe the actual
    // scratch repository.
    return LocalScanner().Scan(ctx, root, f);
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // The order of these members matters. The repository lives under the home's root and the engine
  // takes the scanner, so each must be built before the member that uses it.
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::shared_ptr<RecordingScanner> scanner = std::make_shared<RecordingScanner>();
  Engine engine{.scanner = scanner};

  Result<Report> review(Options opts, const std::string& root = "") {
    // An empty root stands for the test repository, so a test of a missing root has to pass blanks
    // instead, as the first one does.
    return engine.Review(Context{}, root.empty() ? repo.Dir() : root, std::move(opts));
  }
  // Looks for any leftover scratch index by its name prefix in the temporary directory of this
  // test's home.
  bool scratchLeft() const {
    for (const auto& e : fs::directory_iterator(home.Tmp()))
      if (e.path().filename().string().starts_with("vorn-review-index-")) return true;
    return false;
  }
};

TEST_F(EngineTest, RequestErrorsComeBeforeAnyScan) {
  auto blank = review({}, "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "repo root is required");
  auto style = review({.Scope = "style"});
  ASSERT_FALSE(style);
  EXPECT_EQ(style.error().message, "unsupported review scope \"style\"");
  // One zero covers both refusals: the blank root and the unknown scope stop the review before the
  // scanner runs.
  EXPECT_EQ(scanner->calls, 0);
}

TEST_F(EngineTest, NothingToReviewIsTheNoneReport) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  std::vector<std::string> progress;
  Options opts;
  opts.ProgressWriter = [&](std::string_view s) { progress.emplace_back(s); };
  // The root is padded with spaces, and the report must carry the trimmed path.
  auto r = review(opts, " " + repo.Dir() + " ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->RepoRoot, repo.Dir());
  // The tree is clean and the only commit has no parent, so neither the working tree nor a commit
  // range yields a change.
  EXPECT_EQ(r->ReviewMode, "none");
  EXPECT_FALSE(r->Reviewed);
  EXPECT_EQ(r->Reviewer, "none");
  // Unset findings mean that no review took place. A review that found nothing has a list that is
  // present but empty, which is why the scoped test below requires a value.
  EXPECT_FALSE(r->Findings.has_value());
  EXPECT_TRUE(r->ChangedFiles.empty());
  EXPECT_TRUE(r->ObservationLabels.empty());
  EXPECT_TRUE(r->DegradedReasons.empty());
  EXPECT_EQ(r->Scope, "architecture");
  EXPECT_EQ(r->BaselineScopes, (Strings{"dependencies", "testing", "maintainability"}));
  EXPECT_EQ(r->TrackedFileCount, 1);
  // With no target found, the text names every place that was tried, in order, so the user can see
  // why nothing was reviewed.
  EXPECT_EQ(r->ReviewTarget,
            "the working tree and a commit range against main, master, origin/main, origin/master, HEAD~1");
  // The single line shows that the driver stopped after the scan, before it built a brief or ran
  // any rules.
  EXPECT_EQ(progress, (Strings{"Scanning repository\n"}));
}

TEST_F(EngineTest, ScopedReviewOfACleanTreeIsTheRepository) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  // The scope is trimmed and lowered before it is checked, so "SECURITY " is accepted as
  // "security".
  auto r = review({.Scope = "SECURITY "});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Scope, "security");
  // Naming a scope changes what a clean tree means: the request widens to the whole repository,
  // where the unscoped one above ended as "none".
  EXPECT_EQ(r->ReviewMode, "repo");
  EXPECT_EQ(r->ReviewTarget, "the repository");
  EXPECT_TRUE(r->Reviewed);
  EXPECT_EQ(r->Reviewer, "heuristic fallback");
  ASSERT_TRUE(r->Findings.has_value());
  EXPECT_EQ(r->BaselineScopes, (Strings{"dependencies", "testing", "maintainability"}));
  EXPECT_EQ(r->ObservationLabels.front(), "`README.md` is missing.");
}

TEST_F(EngineTest, ChangedWorkGivesTheFullReportWithoutAModel) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.c", "int b;\n");
  // An empty setting leaves the model reviewer on. Without credentials it cannot run, so the
  // review falls back to the rules and records the reason. Switching it off by choice, with any
  // case or padding, gives the same reviewer but no degraded reason.
  struct Case {
    std::string ai;
    Strings reasons;
  } cases[] = {
      {"",
       {"Bedrock reviewer has no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (plus "
        "AWS_SESSION_TOKEN for temporary credentials)"}},
      {" No ", {}},
      {"0", {}},
      {"false", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ai);
    home.Set("VORN_REVIEW_AI", c.ai);
    auto r = review({.Verbose = true, .Color = true});
    ASSERT_TRUE(r) << r.error().message;
    // An untracked file is enough to make this a working-tree review.
    EXPECT_EQ(r->ReviewMode, "working-tree");
    EXPECT_EQ(r->ChangedFiles, (Strings{"b.c"}));
    EXPECT_EQ(r->Reviewer, "heuristic fallback");
    EXPECT_EQ(r->DegradedReasons, c.reasons);
    EXPECT_TRUE(r->ReviewModels.empty());
    EXPECT_TRUE(r->Verbose);
    EXPECT_TRUE(r->Color);
  }
}

// Answers with one source per requested scope, so the test sees which scopes the driver asked for.
class ScopeEchoCatalog final : public Catalog {
 public:
  std::vector<Source> SourcesForScopes(const std::vector<std::string>& scopes) const override {
    std::vector<Source> out;
    // The ID is the scope itself, so the order of the sources in the report is the order in which
    // the driver passed the scopes.
    for (const auto& s : scopes) out.push_back({.ID = s});
    return out;
  }
};

TEST_F(EngineTest, CatalogSourcesOfTheActiveScopesOnlyInAFullReport) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  auto none = review({});
  ASSERT_TRUE(none);
  // A report without a review lists no sources, even though its scopes are known.
  EXPECT_TRUE(none->Sources.empty());

  repo.Write("b.c", "int b;\n");
  auto patch = review({});
  ASSERT_TRUE(patch);
  Strings ids;
  for (const auto& s : patch->Sources) ids.push_back(s.ID);
  // No scope was asked for, so this is the built-in choice for "architecture" and the three
  // baseline scopes. A change to the catalog's entries or their order shows up here.
  EXPECT_EQ(ids, (Strings{"owasp-asvs", "owasp-secure-coding", "nist-ssdf", "openssf-scorecard",
                          "openssf-best-practices", "slsa", "google-eng-practices", "go-code-review-comments",
                          "go-package-names", "varnok-test-pyramid"}));

  engine.catalog = std::make_shared<ScopeEchoCatalog>();
  auto scoped = review({.Scope = "docs"});
  ASSERT_TRUE(scoped);
  ids.clear();
  for (const auto& s : scoped->Sources) ids.push_back(s.ID);
  // The requested scope comes first and the baseline scopes follow, even when the request names
  // just one.
  EXPECT_EQ(ids, (Strings{"docs", "dependencies", "testing", "maintainability"}));
}

// Gives fixed snippets, or fails.
class FixedRetriever final : public ContextRetriever {
 public:
  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput input) const override {
    // Evidence is recorded before the failure check, so the log is filled on both paths.
    Record(input.Evidence, {.Source = "fixed", .State = "ok", .Snippets = 1});
    if (fail) return Fail("retrieval broke");
    return std::vector<ContextSnippet>{{.Kind = "repo_doc", .Ref = "b.txt", .Text = "b", .Source = "local"}};
  }
  bool fail = false;
};

TEST_F(EngineTest, TheBriefAndTheRulesTakeTheirStages) {
  home.Set("VORN_REVIEW_AI", "0");
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.txt", "b\n");
  // Corroboration is a list in which only the length matters here, so it is filled with that many
  // copies of one word.
  auto finding = [](std::string id, std::string strength, int corroboration = 0) {
    Finding f;
    f.ID = std::move(id);
    f.Strength = std::move(strength);
    f.Scopes = {"testing"};
    f.Corroboration.resize(corroboration, "leg");
    return f;
  };
  // The findings are returned in mixed order on purpose, so the order in the report must come from
  // the engine's own ranking.
  engine.rules =
      Rules{std::make_shared<const ruleFunc>("scripted", Strings{"testing"}, [&](const ReviewContext& ctx) {
        // The size of 1 is the retriever's snippet. If the rules ran before retrieval, the context
        // would be empty here.
        EXPECT_EQ(ctx.Brief.Context.size(), 1u) << "rules run after the brief";
        return std::vector<Finding>{finding("z.worth", "Worth exploring", 2),
                                    finding("tools.a", "Blocking"),
                                    finding("b.strong", "Strong"),
                                    finding("a.worth", "Worth exploring"),
                                    finding("tools.b", "Blocking"),
                                    finding("c.strong", "Strong"),
                                    finding("d.odd", "Odd")};
      })};
  auto retriever = std::make_shared<FixedRetriever>();
  engine.retriever = retriever;
  Strings progress;
  auto r = review(
      {.Scope = "testing", .ProgressWriter = [&](std::string_view line) { progress.emplace_back(line); }});
  ASSERT_TRUE(r) << r.error().message;
  Strings ids;
  for (const auto& f : *r->Findings) ids.push_back(f.ID);
  // Seven findings become five. Both "tools" entries stay and take no place from the limit of
  // three. The two strong ones then fill two places, and z.worth takes the last ahead of a.worth,
  // because its two corroborations count for more than the alphabet. The unknown strength "Odd"
  // ranks too low to be kept.
  EXPECT_EQ(ids, (Strings{"tools.a", "tools.b", "b.strong", "c.strong", "z.worth"}))
      << "failing analysers in full and first, then the three strongest advisory findings";
  EXPECT_EQ(progress, (Strings{"Scanning repository\n", "Building review context\n",
                               "Checking fallback review rules\n"}));
  EXPECT_EQ(r->ContextSnippets, 1);
  ASSERT_EQ(r->SourceRefs.size(), 1u);
  // The snippet came from the "local" source and gets an L label, whereas the indexed snippet in
  // the retrieval test gets an R label.
  EXPECT_EQ(r->SourceRefs[0].ID, "L1");
  ASSERT_EQ(r->Evidence.size(), 1u);
  EXPECT_EQ(r->Evidence[0].Source, "fixed");

  // The retriever is shared with the engine, so setting its flag here changes the next review
  // without building a new engine.
  retriever->fail = true;
  auto failed = review({.Scope = "testing"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "retrieval broke");
  EXPECT_FALSE(scratchLeft());
}

TEST_F(EngineTest, WholeRepositoryKeepsTheChangeInFocus) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  // The tree is clean but there are two commits, so the last one supplies the range. The whole
  // repository is reviewed, and the range is still kept as the focus.
  auto r = review({.WholeRepo = true});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ReviewMode, "repo");
  EXPECT_EQ(r->ReviewRange, "HEAD~1...HEAD");
  EXPECT_EQ(r->ReviewTarget, "the repository (with `HEAD~1...HEAD` as the change in focus)");

  // A base that does not exist is not an error. The review ends as "none" and names the range as
  // it was asked for, instead of trying the usual branches.
  auto explicitBase = review({.Base = "nosuch"});
  ASSERT_TRUE(explicitBase);
  EXPECT_EQ(explicitBase->ReviewMode, "none") << "an explicit base is never widened";
  EXPECT_EQ(explicitBase->ReviewTarget, "`nosuch...HEAD`");
}

TEST_F(EngineTest, TheScanReadsTheScratchIndexWhichIsGoneOnEveryWayOut) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  auto ok = review({.Focus = " a "});
  ASSERT_TRUE(ok);
  // The path was recorded while the scan ran, which shows that the index was in use then. Its
  // absence is checked once the review has returned.
  EXPECT_TRUE(scanner->scratch_index.starts_with(home.Tmp() + "/vorn-review-index-"))
      << scanner->scratch_index;
  EXPECT_EQ(scanner->focus, "a");
  EXPECT_FALSE(scratchLeft());

  // The scan fails while the index is in use, so the cleanup must not depend on reaching the end
  // of the review.
  scanner->fail = true;
  auto failed = review({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "walk failed");
  EXPECT_FALSE(scratchLeft());

  // A refused request ends before the scan and must leave nothing behind either.
  auto style = review({.Scope = "style"});
  ASSERT_FALSE(style);
  EXPECT_FALSE(scratchLeft());
}

TEST_F(EngineTest, ACancelledReviewEndsAsCancelled) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  std::stop_source stop;
  // The stop is requested before the review starts, so the result does not depend on timing.
  stop.request_stop();
  auto r = engine.Review(Context{stop.get_token(), ""}, repo.Dir(), {});
  ASSERT_FALSE(r);
  // The error keeps its cancelled kind, so a caller can tell a stop from a failure without reading
  // the message.
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_FALSE(scratchLeft());
}

}  // namespace
}  // namespace vorn::codereview
