// Parsing --fail-on levels and the findings that fail the gate.
#include "codereview/report/gate.h"

#include <gtest/gtest.h>

namespace vorn::codereview {
namespace {

// Case and outer spaces do not matter, and an inner space or underscore becomes a hyphen. Empty
// input means none, the one level listed here for which Enabled is false.
TEST(ParseFailOnLevel, Levels) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "none"},
      {"NONE", "none"},
      {"  Worth Exploring ", "worth-exploring"},
      {"worth_exploring", "worth-exploring"},
      {"Blocking", "blocking"},
      {"any", "any"},
      {"speculative", "speculative"},
      {"strong", "strong"},
  };
  for (const auto& c : cases) {
    auto l = ParseFailOnLevel(c.in);
    ASSERT_TRUE(l) << c.in;
    EXPECT_EQ(l->value, c.want) << c.in;
    EXPECT_EQ(l->Enabled(), c.want != "none") << c.in;
  }
}

// The message quotes the input untrimmed. The doubled space in the second input is not collapsed
// to one, so it matches no level.
TEST(ParseFailOnLevel, UnknownLevelNamesTheList) {
  for (auto [in, quoted] :
       {std::pair{"high", "\"high\""}, std::pair{" worth  exploring", "\" worth  exploring\""}}) {
    auto l = ParseFailOnLevel(in);
    ASSERT_FALSE(l) << in;
    EXPECT_EQ(l.error().message,
              std::string("unsupported --fail-on level ") + quoted +
                  " (want one of: none, any, speculative, worth-exploring, strong, blocking)");
  }
}

// Lower ranks are stronger, so a level takes in its own rank and those below: strong has rank 1
// and picks s and b. Both any and speculative reach rank 3, which includes the finding without a
// strength.
TEST(GateFailures, RankAtMostTheLevelsInReportOrder) {
  Report r;
  r.ReviewMode = "range";
  r.Findings = std::vector<Finding>{{.ID = "w", .Strength = "Worth exploring"},
                                    {.ID = "s", .Strength = "Strong"},
                                    {.ID = "b", .Strength = "Blocking"},
                                    {.ID = "e", .Strength = ""}};
  auto ids = [&](const char* level) {
    std::vector<std::string> out;
    // The parsed level is dereferenced unchecked, so ids may be called only with names the parser
    // accepts.
    for (const auto& f : GateFailures(r, *ParseFailOnLevel(level))) out.push_back(f.ID);
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(ids("strong"), (S{"s", "b"}));
  EXPECT_EQ(ids("blocking"), (S{"b"}));
  EXPECT_EQ(ids("worth-exploring"), (S{"w", "s", "b"}));
  EXPECT_EQ(ids("any"), (S{"w", "s", "b", "e"}));
  EXPECT_EQ(ids("speculative"), (S{"w", "s", "b", "e"}));
  EXPECT_EQ(ids("none"), S{});
  // Built directly because the parser would refuse this name; an unknown level fails nothing.
  EXPECT_TRUE(GateFailures(r, FailOnLevel{"bogus"}).empty());
  // With review mode none even any fails nothing, though the findings are still in the report.
  r.ReviewMode = "none";
  EXPECT_EQ(ids("any"), S{});
}

ReviewContext patchReview(std::vector<std::string> changed) {
  ReviewContext rc;
  rc.Options.PatchFocused = true;
  rc.Brief.Static.ChangedFiles = std::move(changed);
  return rc;
}

std::vector<std::string> idsOf(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

TEST(FilterPatchFocusedFindings, AnalysersAndFindingsNamingAChangedFile) {
  const std::vector<Finding> findings = {
      {.ID = "tools.static-failure", .Title = "go vet failed"},
      {.ID = "docs.readme", .Summary = "README.md is thin"},
      {.ID = "ai.review.1", .Anchors = {{"cmd/app.txt", 12}}},
      {.ID = "ai.review.2", .File = "cmd/app.txt", .Line = 0},
      {.ID = "ai.review.3", .Summary = "see ./cmd/app.txt."},
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(idsOf(filterPatchFocusedFindings(findings, patchReview({" cmd/app.txt ", ""}))),
            (S{"tools.static-failure", "ai.review.1", "ai.review.3"}));
  EXPECT_EQ(idsOf(filterPatchFocusedFindings(findings, patchReview({}))), S{"tools.static-failure"})
      << "without changed files only analyser findings survive";
  EXPECT_EQ(idsOf(filterPatchFocusedFindings({{.ID = " tools.x"}}, patchReview({}))), S{})
      << "the analyser prefix is compared without trimming";

  ReviewContext wide = patchReview({"cmd/app.txt"});
  // With PatchFocused off the list passes through whole.
  wide.Options.PatchFocused = false;
  EXPECT_EQ(filterPatchFocusedFindings(findings, wide).size(), findings.size());
}

// Words are compared whole: a bare app.txt matches by base name, pkg/app.txt names another
// directory and fails, and cmd/app.txt:3 matches despite its line suffix. File and Anchors count
// only with a positive line.
TEST(FindingMentionsChangedFile, TokensMatchPathsOrBaseNames) {
  const std::vector<std::string> changed = {"cmd/app.txt", "internal/x.txt"};
  struct Case {
    Finding f;
    bool want;
  } cases[] = {
      {{.Summary = "app.txt grows"}, true},         {{.Summary = "pkg/app.txt grows"}, false},
      {{.Title = "./internal/x.txt"}, true},        {{.Benefit = "x.txt"}, true},
      {{.Recommendation = "other/x.txt"}, false},   {{.Evidence = {{"file", "cmd/app.txt:3"}}}, true},
      {{.Evidence = {{"cmd/app.txt", ""}}}, true},  {{.File = "cmd/app.txt", .Line = 0}, false},
      {{.File = " cmd/app.txt ", .Line = 2}, true}, {{.Anchors = {{"cmd/app.txt", 0}}}, false},
      {{.Summary = "cmd/app.txtx"}, false},         {{.Summary = "nothing here"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findingMentionsChangedFile(changed, c.f), c.want)
        << c.f.Title << c.f.Summary << c.f.Benefit << c.f.Recommendation << c.f.File;
}

// Entries with a blank file or a line below 1 are skipped. Each kept anchor ends with a line feed,
// which fileLineText does not add.
TEST(FindingTexts, AnchorsAndFileLine) {
  EXPECT_EQ(anchorsText({{" a.go ", 3}, {"", 4}, {"b.go", 0}, {"c.go", -1}, {"d.go", 7}}),
            "a.go:3\nd.go:7\n");
  EXPECT_EQ(fileLineText(" a.go ", 5), "a.go:5");
  EXPECT_EQ(fileLineText("  ", 5), "");
  EXPECT_EQ(fileLineText("a.go", 0), "");
}

}  // namespace
}  // namespace vorn::codereview
