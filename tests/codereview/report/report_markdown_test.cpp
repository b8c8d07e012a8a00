// The Markdown report: warnings first, the numbered recommendations with their blocks, the
// verbose sections, colour only when asked for and enabled, exactly one trailing line feed.
#include "codereview/report/report_markdown.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

// Findings is present but empty, in contrast to the reset list used further down. The fallback
// reviewer name matters too, since it decides how a degraded warning is worded.
Report reviewed(std::string mode = "working-tree") {
  Report r;
  r.ReviewMode = std::move(mode);
  r.Reviewed = true;
  r.Reviewer = "heuristic fallback";
  r.Findings = std::vector<Finding>{};
  return r;
}

class MarkdownTest : public ::testing::Test {
 protected:
  // Colour depends on NO_COLOR and TERM, so both are fixed before each test; otherwise the
  // settings of the terminal running the tests could change the output.
  void SetUp() override {
    home.Unset("NO_COLOR");
    home.Set("TERM", "xterm-256color");
  }
  test::TempHome home;
};

TEST_F(MarkdownTest, NothingToReviewEndsAfterTheListLineWithWarningsFirst) {
  Report r;
  r.ReviewMode = "none";
  r.Reviewer = "none";
  EXPECT_EQ(
      RenderMarkdown(r),
      "## Recommendations\n- Nothing to review: no changes found in the working tree. No code was inspected, "
      "so this is not a clean review.\n");
  // The target is trimmed and takes the place of the working tree. With none as the reviewer, the
  // degraded reason is worded as AI review unavailable. Verbose adds no sections, because mode
  // none ends the report after its one list line.
  r.ReviewTarget = "  main...HEAD ";
  r.DegradedReasons = {"AI reviewer not configured"};
  r.Verbose = true;
  EXPECT_EQ(
      RenderMarkdown(r),
      "> Warning: AI review unavailable (AI reviewer not configured); results are from deterministic checks "
      "only.\n\n## Recommendations\n- Nothing to review: no changes found in main...HEAD. No code was "
      "inspected, so this is not a clean review.\n");
}

TEST_F(MarkdownTest, ABaseGitDoesNotKnowIsSaidAsSuch) {
  Report r;
  r.ReviewMode = "none";
  r.ReviewBase = "nosuchref";
  r.ReviewRange = "nosuchref...HEAD";
  r.ReviewTarget = "`nosuchref...HEAD`";
  // This flag replaces the usual no changes sentence with one that names the base and the range.
  r.ReviewBaseUnknown = true;
  EXPECT_EQ(
      RenderMarkdown(r),
      "## Recommendations\n- Nothing to review: git knows no revision `nosuchref`, so there is no range "
      "`nosuchref...HEAD` to review. No code was inspected, so this is not a clean review.\n");
}

// The degraded-run warning calls real only the findings it may: the reasons number the
// unverified ones.
TEST_F(MarkdownTest, TheDegradedWarningNeverCallsUnverifiedFindingsReal) {
  // A Verification entry whose value starts with unverified marks the first finding; the Judge
  // verification entry on the second does not.
  const Finding unverified{.ID = "u", .Title = "U", .Evidence = {{"Verification", "unverified: no verdict"}}};
  const Finding confirmed{.ID = "c", .Title = "C", .Evidence = {{"Judge verification", "seen"}}};
  // One confirmed finding allows the words are real, a mix narrows them to the other findings, and
  // two unverified ones leave none to call real.
  struct Case {
    std::vector<Finding> findings;
    std::string clause;
  } cases[] = {
      {{confirmed}, "); the findings below are real but this review"},
      {{confirmed, unverified}, "); the other findings below are real but this review"},
      {{unverified, unverified}, "); no finding below could be verified, and this review"},
  };
  for (const auto& c : cases) {
    Report r = reviewed();
    // This reviewer name selects the ran degraded wording; the heuristic fallback set by the
    // helper would give the unavailable one.
    r.Reviewer = "heuristic+ai";
    r.DegradedReasons = {"finding 2 below is unverified"};
    r.Findings = c.findings;
    const std::string md = RenderMarkdown(r);
    EXPECT_NE(md.find("> Warning: the AI review ran degraded (finding 2 below is unverified" + c.clause),
              std::string::npos)
        << md;
  }
}

// A line past the file's end is said on the default page; --verbose says it once, among the
// evidence.
TEST_F(MarkdownTest, ALinePastTheEndShowsWithoutVerbose) {
  // Without Verbose the plain Evidence entry stays hidden, while the Location entry gets a block
  // of its own after the next step.
  Report r = reviewed();
  r.Findings = std::vector<Finding>{{.ID = "a",
                                     .Title = "T",
                                     .Summary = "S",
                                     .Evidence = {{"Evidence", "app.go:99"},
                                                  {"Location",
                                                   "line 99 is past the end of `app.go`, which has 20 "
                                                   "line(s)"}},
                                     .Recommendation = "R"}};
  EXPECT_EQ(RenderMarkdown(r),
            "## Recommendations\n### 1. T\n\n**Why:** S\n\n**Do next:** R\n\n"
            "**Location:** line 99 is past the end of `app.go`, which has 20 line(s)\n");
  r.Verbose = true;
  const std::string verbose = RenderMarkdown(r);
  // Counts occurrences, moving one byte past each hit. Exactly one shows that the separate
  // Location block gives way to the evidence list and does not appear beside it.
  size_t n = 0;
  for (size_t at = verbose.find("past the end"); at != std::string::npos;
       at = verbose.find("past the end", at + 1))
    n++;
  EXPECT_EQ(n, 1u) << verbose;
}

TEST_F(MarkdownTest, WarningsForDegradedRunsEvidenceAndPartialCoverage) {
  Report r = reviewed();
  r.DegradedReasons = {"1 of 2 parallel reviews failed", "x"};
  r.Reviewer = "heuristic+ai";
  r.Evidence = {{.Source = "code", .State = "unavailable", .Detail = "503"},
                {.Source = "sessions", .State = "missing"}};
  // Three of four read makes the coverage partial, which has two effects: a warning of its own,
  // and a no-findings sentence limited to the part reviewed. Both carry the same statement.
  r.Coverage = {.Total = 4, .Read = 3, .Planned = true};
  EXPECT_EQ(
      RenderMarkdown(r),
      "> Warning: the AI review ran degraded (1 of 2 parallel reviews failed; x); the findings below are "
      "real "
      "but this review saw less than a healthy one would.\n\n"
      "> Warning: review evidence unavailable — code: 503; sessions: not indexed. Findings are based on the "
      "change and the checkout only.\n\n"
      "> Warning: partial coverage — Read 3 of 4 files.\n\n"
      "## Recommendations\n"
      "- No material issues found in the part of this change that was reviewed. This is not a clean bill of "
      "health for this change: Read 3 of 4 files.\n");
}

// Each model's error in one short line (the raw provider reply stays for --verbose), whatever
// its length; the whole text under --verbose.
TEST_F(MarkdownTest, LongModelErrorsAreOneShortLineEach) {
  Report r = reviewed();
  // With 900 bytes in each reason they are too long for a one-sentence warning, which turns into a
  // list with one line for each.
  const std::string body(900, 'b');
  r.DegradedReasons = {"AI reviewers failed — Bedrock A: status 400 (" + body + ")",
                       "AI reviewers failed — Bedrock B: denied\nraw: " + body};
  const std::string shown = RenderMarkdown(r);
  const std::string head = "> Warning: AI review unavailable; results are from deterministic checks only:\n";
  ASSERT_TRUE(shown.starts_with(head)) << shown;
  const auto lines = base::SplitLines(shown.substr(head.size(), shown.find("\n\n") - head.size()));
  ASSERT_EQ(lines.size(), 3u) << shown;
  EXPECT_TRUE(lines[0].starts_with("> - AI reviewers failed — Bedrock A: status 400 (bbb")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("...")) << lines[0];
  // Four bytes for the leading quote and list marks, then at most 160 for the shortened reason,
  // its three dots included.
  EXPECT_LE(lines[0].size(), 4u + 160u);
  // This reason is cut at its line feed, so the raw reply after it is gone and no dots are added.
  EXPECT_EQ(lines[1], "> - AI reviewers failed — Bedrock B: denied");
  EXPECT_EQ(lines[2], "> (`--verbose` shows each in full)");

  r.Verbose = true;
  const std::string whole = RenderMarkdown(r);
  EXPECT_NE(whole.find("status 400 (" + body + ")\n"), std::string::npos);
  EXPECT_NE(whole.find("raw: " + body), std::string::npos);
}

TEST_F(MarkdownTest, FindingsWithTheirBlocks) {
  Report r = reviewed("repo");
  r.ReviewTarget = "the repository";
  // The nist source has no title and is shown by its publisher, which folds it into the NIST
  // already given in SourcePublishers.
  r.Sources = {{.ID = "owasp", .Title = "OWASP Top 10"},
               {.ID = "nist", .Publisher = "NIST"},
               {.ID = "  ", .Title = "x"}};
  // Evidence and Anchors are set but Verbose is off, so neither is printed, and the blank Benefit
  // leaves out its block. Of the six merged findings three are listed: the untitled first one is
  // skipped, as are the two that repeat this title without a different next step.
  Finding first{
      .ID = "a",
      .Title = "Split the handler",
      .Summary = "It does three things.",
      .Benefit = "  ",
      .Evidence = {{"file", "a.go"}},
      .Anchors = {{"a.go", 3}},
      .Corroboration = {"A", "B"},
      .MergedFindings = {{.Reviewer = "B", .Recommendation = "r"},
                         {.Reviewer = " B ", .Title = " Handler too big ", .Recommendation = " split "},
                         {.Title = "Plain"},
                         // The other leg in this finding's own words: the agreement says it already.
                         {.Reviewer = "B",
                          .Title = " Split the handler",
                          .Recommendation = "Extract the parser."},
                         {.Reviewer = "B", .Title = "Split the handler"},
                         // Its own title with a next step of its own still tells something.
                         {.Reviewer = "B", .Title = "Split the handler", .Recommendation = "Add tests."}},
      .Recommendation = "Extract the parser.",
      .SourceIDs = {" owasp ", "nist", "unknown"},
      .SourcePublishers = {" Go project ", "NIST"}};
  // One corroborating name is no agreement. A ResolvedSources list that is not empty overrides the
  // publishers even when its label is blank, so there is no Informed by line. Why and Do next are
  // printed even when empty.
  Finding second{.ID = "b",
                 .Title = "T2",
                 .Benefit = "Faster.",
                 .Corroboration = {"A"},
                 .ResolvedSources = {{.Kind = " ", .Ref = " "}},
                 .SourcePublishers = {"ignored"}};
  r.Findings = std::vector<Finding>{first, second};
  EXPECT_EQ(RenderMarkdown(r),
            "## Recommendations\n"
            "\n_Reviewed the repository._\n\n"
            "### 1. Split the handler\n\n"
            "**Why:** It does three things.\n\n"
            "**Do next:** Extract the parser.\n\n"
            "**Agreement:** Flagged by both reviewers independently — A and B.\n\n"
            "**Also reported as:**\n"
            "- “Handler too big” (B) — do next: split\n"
            "- “Plain”\n"
            "- “Split the handler” (B) — do next: Add tests.\n\n"
            "**Informed by:** Go project · NIST · OWASP Top 10\n\n"
            "### 2. T2\n\n"
            "**Why:** \n\n"
            "**Benefit:** Faster.\n\n"
            "**Do next:** \n");
}

TEST_F(MarkdownTest, VerboseSections) {
  Report r = reviewed();
  r.Verbose = true;
  // The first two resolved sources differ by a leading space and share the label a.go:3, so it
  // appears once. The evidence entry without label or value still gives its list line.
  r.Findings = std::vector<Finding>{{.ID = "a",
                                     .Title = "T",
                                     .Summary = "S",
                                     .Evidence = {{"file", "a.go"}, {"", ""}},
                                     .Anchors = {{"a.go", 3}},
                                     .ResolvedSources = {{.Kind = "local", .File = "a.go", .StartLine = 3},
                                                         {.Kind = "local", .File = " a.go", .StartLine = 3},
                                                         {.Publisher = "OWASP", .Opaque = true}},
                                     .Recommendation = "R"}};
  // A title with a URL becomes a link, an ID alone serves as both label and code, and an entry
  // with nothing is called unknown source.
  r.Sources = {{.ID = "owasp", .Title = "Top 10", .URL = " https://owasp.org "}, {.ID = "id"}, {}};
  // An entry is headed by its ID, else its Kind, else the word context. The first shows no source
  // part; its Source and Kind are both local.
  r.SourceRefs = {{.ID = "L1", .Kind = "local", .Source = "local", .File = "a.go", .StartLine = 3},
                  {.Kind = "code", .Source = "turbopuffer:ns", .Publisher = "this repo", .File = "b.go"},
                  {.Title = "Guide", .URL = "https://x"}};
  r.TrackedFileCount = 9;
  r.TestFileCount = 2;
  r.ContextSnippets = 3;
  r.ReviewModels = {"m-a", "m-b"};
  r.ReviewTransport = " bedrock ";
  r.Coverage = {.Subject = "the change", .Total = 1, .Read = 1, .Planned = true};
  r.Evidence = {{.Source = "local", .State = "ok", .Snippets = 3}};
  r.Docs = {{"README.md", true}, {"docs/", false}};
  r.ChangedFiles = {"a.go"};
  EXPECT_EQ(
      RenderMarkdown(r),
      "## Recommendations\n"
      "### 1. T\n\n"
      "**Why:** S\n\n"
      "**Do next:** R\n\n"
      "**Informed by:** a.go:3 · OWASP\n\n"
      "**Evidence:**\n- file: a.go\n- : \n\n"
      "**Anchors:**\n- `a.go:3`\n\n\n"
      "## Sources\n- [Top 10](https://owasp.org)\n- id (`id`)\n- unknown source\n\n"
      "## Context Sources\n- `L1` `a.go:3`\n- `code` `b.go` · source=turbopuffer:ns · publisher=this repo\n"
      "- `context` [Guide](https://x)\n\n"
      "## Repo Facts\n- Tracked/source files scanned: `9`\n- Test files: `2`\n- Context snippets: `3`\n"
      "- AI models: `m-a`, `m-b`\n- AI transport: bedrock\n- Coverage: Read the 1 file in the change.\n"
      "- Evidence: local: ok, 3 snippet(s)\n- Dependency manifests: none detected\n\n"
      "## Docs\n- `README.md`: present\n- `docs/`: missing\n\n"
      "## Changed Files\n- `a.go`\n");

  // Empty sections differ: both source sections vanish, Repo Facts keeps its zero counts, Docs
  // keeps a bare heading, and Changed Files says none detected. The facts on models, transport,
  // coverage and evidence are left out when unset.
  Report bare = reviewed();
  bare.Verbose = true;
  bare.DependencyFiles = {"go.mod", "go.sum"};
  EXPECT_EQ(RenderMarkdown(bare),
            "## Recommendations\n- No material issues found in this change.\n\n"
            "## Repo Facts\n- Tracked/source files scanned: `0`\n- Test files: `0`\n- Context snippets: `0`\n"
            "- Dependency manifests: `go.mod`, `go.sum`\n\n## Docs\n\n## Changed Files\n- none detected\n");
}

TEST_F(MarkdownTest, FixedNoFindingsSentenceWins) {
  Report r = reviewed();
  // With no list at all the preset message still prints, trimmed, in place of the sentence built
  // from mode and coverage.
  r.Findings.reset();
  r.NoFindingsMessage = "  No material issues in this change (documentation-only). ";
  EXPECT_EQ(RenderMarkdown(r),
            "## Recommendations\n- No material issues in this change (documentation-only).\n");
}

TEST_F(MarkdownTest, ColourOnlyWhenAskedForAndEnabled) {
  Report r = reviewed();
  r.Findings = std::vector<Finding>{{.ID = "a", .Title = "T", .Summary = "S", .Recommendation = "R"}};
  r.Color = true;
  const std::string on = "\x1b[38;2;61;220;151m", off = "\x1b[0m";
  EXPECT_EQ(RenderMarkdown(r), on + "## Recommendations" + off + "\n" + on + "### 1. T" + off + "\n\n" + on +
                                   "**Why:**" + off + " S\n\n" + on + "**Do next:**" + off + " R\n");

  // Each switch is tested alone: the one before it is put back first, so a missing colour can have
  // one cause.
  home.Set("NO_COLOR", "1");
  EXPECT_EQ(RenderMarkdown(r).find('\x1b'), std::string::npos);
  home.Unset("NO_COLOR");
  // The capital letter checks that TERM is compared without regard to case.
  home.Set("TERM", "Dumb");
  EXPECT_EQ(RenderMarkdown(r).find('\x1b'), std::string::npos);
  home.Set("TERM", "xterm-256color");
  r.Color = false;
  EXPECT_EQ(RenderMarkdown(r).find('\x1b'), std::string::npos);
}

TEST_F(MarkdownTest, ForeignTextCannotDriveTheTerminal) {
  // A changed line that sets the window title and clears the screen, in every place the
  // report shows text from the repository or a model.
  const std::string attack = "\x1b]0;owned\x07\x1b[2J";
  // The control bytes ESC and BEL become four visible characters each, a backslash, an x and two
  // hex digits; the printable bytes between them stay.
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  Report r = reviewed();
  r.Verbose = true;
  r.Color = true;
  r.Findings = std::vector<Finding>{{.ID = "a",
                                     .Title = "T" + attack,
                                     .Summary = "S" + attack,
                                     .Evidence = {{.Label = "Line", .Value = "x = 1 " + attack}},
                                     .Anchors = {{.File = "a" + attack + ".go", .Line = 3}},
                                     .Recommendation = "R"}};
  r.ChangedFiles = {"a" + attack + ".go"};
  const std::string on = "\x1b[38;2;61;220;151m", off = "\x1b[0m";
  std::string md = RenderMarkdown(r);
  // The report's own reset follows the escaped title, so foreign text must be escaped before
  // colour is added; escaping the finished page would destroy the report's own sequences.
  EXPECT_NE(md.find(on + "### 1. T" + shown + off), std::string::npos) << md;
  EXPECT_NE(md.find("- Line: x = 1 " + shown + "\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- `a" + shown + ".go:3`\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- `a" + shown + ".go`\n"), std::string::npos) << md;
  // Only the report's own colour is left as escapes.
  for (const std::string& own : {on, off})
    for (size_t at = md.find(own); at != std::string::npos; at = md.find(own)) md.erase(at, own.size());
  // With the report's own sequences erased above, an ESC still present could come only from the
  // text of the findings or the changed files.
  EXPECT_EQ(md.find('\x1b'), std::string::npos) << md;
  EXPECT_EQ(md.find('\x07'), std::string::npos) << md;
}

TEST(MarkdownParts, Attributions) {
  // IDs are trimmed for the lookup, and the source without one is dropped: three go in, two are
  // kept.
  const auto sources =
      sourceMap({{.ID = " s1 ", .Title = "Title"}, {.ID = "s2"}, {.ID = "", .Publisher = "P"}});
  EXPECT_EQ(sources.size(), 2u);
  using S = std::vector<std::string>;
  // Title arrives both as a publisher and through s1 and is listed once; s2 has no title and shows
  // its ID; s3 is unknown and gives nothing.
  EXPECT_EQ(renderFindingAttributions({.SourceIDs = {"s1", "s2", "s3"}, .SourcePublishers = {"Title", " "}},
                                      sources),
            (S{"Title", "s2"}));
  // Resolved sources take over here: the code source with publisher P is labelled P, the blank one
  // is skipped, and Q is not used.
  EXPECT_EQ(renderFindingAttributions({.ResolvedSources = {{.Kind = "code", .Publisher = "P"}, {.Kind = " "}},
                                       .SourcePublishers = {"Q"}},
                                      sources),
            S{"P"});
}

// A second name is needed because the sentence says that both reviewers flagged the finding.
TEST(MarkdownParts, CorroborationNeedsTwoNames) {
  EXPECT_EQ(renderCorroboration({}), "");
  EXPECT_EQ(renderCorroboration({.Corroboration = {"A"}}), "");
  EXPECT_EQ(renderCorroboration({.Corroboration = {"model-a", "model-b"}}),
            "Flagged by both reviewers independently — model-a and model-b.");
}

}  // namespace
}  // namespace vorn::codereview
