// The report document: key order, what is always written, null against [], escapes, newline.
#include <gtest/gtest.h>

#include "base/json.h"
#include "codereview/review.h"
#include "support/names.h"

namespace vorn::codereview {
namespace {

std::vector<std::string> keys(const base::json::OJson& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

std::string doc(const Report& r) {
  auto s = ReportJSON(r);
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : "";
}

Report fullReport() {
  Report r;
  r.RepoRoot = "/repo";
  r.Scope = "security";
  r.Deep = true;
  r.Focus = "src";
  r.Prompt = "p";
  r.BaselineScopes = {"dependencies"};
  r.Docs = {{"README.md", true}};
  r.DependencyFiles = {"go.mod"};
  r.TestFileCount = 2;
  r.TrackedFileCount = 9;
  r.ChangedFiles = {"a.go"};
  r.ObservationLabels = {"o"};
  Finding f;
  f.ID = "x.y";
  f.Title = "t";
  r.Findings = std::vector<Finding>{f};
  r.Sources = {{"s1", "T", "https://x", "P", {"security"}}};
  SourceRef ref;
  ref.ID = "L1";
  ref.Kind = "local";
  r.SourceRefs = {ref};
  r.Reviewer = "heuristic+ai";
  r.ReviewModels = {"m"};
  r.ReviewTransport = "bedrock";
  r.ContextSnippets = 3;
  r.Verbose = true;
  r.Color = true;
  r.Triage.Class = "code";
  r.NoFindingsMessage = "n";
  r.DegradedReasons = {"d"};
  r.Evidence = {{"code-index", "ns", "ok", "", 2}};
  r.Coverage.Total = 1;
  r.Reviewed = true;
  r.ReviewMode = "range";
  r.ReviewBase = "main";
  r.ReviewRange = "main...HEAD";
  r.ReviewTarget = "`main...HEAD`";
  return r;
}

TEST(ReportJSON, EveryKeyInFieldOrderAndNeverVerboseOrColor) {
  auto j = base::json::ParseOrdered(doc(fullReport()));
  ASSERT_TRUE(j);
  const std::vector<std::string> want = {"repo_root",
                                         "scope",
                                         "deep",
                                         "focus",
                                         "prompt",
                                         "baseline_scopes",
                                         "docs",
                                         "dependency_files",
                                         "test_file_count",
                                         "tracked_file_count",
                                         "changed_files",
                                         "observation_labels",
                                         "findings",
                                         "sources",
                                         "source_refs",
                                         "reviewer",
                                         "review_models",
                                         "review_transport",
                                         "context_snippets",
                                         "triage",
                                         "no_findings_message",
                                         "degraded_reasons",
                                         "evidence",
                                         "coverage",
                                         "reviewed",
                                         "review_mode",
                                         "review_base",
                                         "review_range",
                                         "review_target"};
  EXPECT_TRUE(test::SameList(keys(*j), want));
}

TEST(ReportJSON, ZeroReportKeepsTheAlwaysWrittenKeys) {
  std::string s = doc(Report{});
  EXPECT_EQ(s,
            "{\n"
            "  \"deep\": false,\n"
            "  \"test_file_count\": 0,\n"
            "  \"tracked_file_count\": 0,\n"
            "  \"findings\": null,\n"
            "  \"context_snippets\": 0,\n"
            "  \"triage\": {},\n"
            "  \"coverage\": {\n"
            "    \"total\": 0,\n"
            "    \"read\": 0\n"
            "  },\n"
            "  \"reviewed\": false\n"
            "}\n");
}

TEST(ReportJSON, AbsentFindingsAreNullPresentEmptyAreAList) {
  Report r;
  EXPECT_NE(doc(r).find("\"findings\": null,"), std::string::npos);
  r.Findings = std::vector<Finding>{};
  EXPECT_NE(doc(r).find("\"findings\": [],"), std::string::npos);
}

TEST(ReportJSON, HTMLSafeEscapesAndInvalidUTF8Replaced) {
  Report r;
  r.Prompt = "<a&b> \xff\xfe caf\xc3\xa9";
  std::string s = doc(r);
  EXPECT_NE(s.find("\"prompt\": \"\\u003ca\\u0026b\\u003e \xEF\xBF\xBD\xEF\xBF\xBD caf\xc3\xa9\""),
            std::string::npos)
      << s;
  EXPECT_TRUE(s.ends_with("}\n"));
  EXPECT_FALSE(s.ends_with("\n\n"));
}

TEST(ReportJSON, FindingOmitsZeroMembersButKeepsIdTitleAndEvidencePairs) {
  Finding f;
  f.Evidence = {{"", ""}};
  EXPECT_EQ(ToJSON(f).dump(), R"({"id":"","title":"","evidence":[{"label":"","value":""}]})");

  Finding all;
  all.ID = "i";
  all.Scopes = {"s"};
  all.Title = "t";
  all.Summary = "su";
  all.Benefit = "b";
  all.Evidence = {{"l", "v"}};
  all.Anchors = {{"a.go", 3}};
  all.File = "f.go";
  all.Line = 7;
  all.Corroboration = {"A"};
  all.MergedFindings = {{"m", "", "mt", "", ""}};
  all.ResolvedSources = {{"L1", "local", "", true, "", "", 0, 0, ""}};
  all.Recommendation = "r";
  all.Strength = "Strong";
  all.SourceIDs = {"c1"};
  all.SourcePublishers = {"OWASP"};
  EXPECT_TRUE(test::SameList(
      keys(ToJSON(all)),
      (std::vector<std::string>{"id", "scopes", "title", "summary", "benefit", "evidence", "anchors", "file",
                                "line", "corroboration", "merged_findings", "resolved_sources",
                                "recommendation", "strength", "source_ids", "source_publishers"})));
  EXPECT_EQ(ToJSON(all.MergedFindings[0]).dump(), R"({"id":"m","title":"mt"})");
  EXPECT_EQ(ToJSON(all.ResolvedSources[0]).dump(), R"({"id":"L1","kind":"local","opaque":true})");
  EXPECT_EQ(ToJSON(all.Anchors[0]).dump(), R"({"file":"a.go","line":3})");
}

TEST(ReportJSON, RecordsKeepTheirAlwaysWrittenKeys) {
  struct Case {
    base::json::OJson got;
    std::string want;
  } cases[] = {
      {ToJSON(FilePresence{"docs/", false}), R"({"path":"docs/","present":false})"},
      {ToJSON(Source{"s", "", "", "", {}}), R"({"id":"s"})"},
      {ToJSON(SourceRef{}), R"({"id":"","kind":""})"},
      {ToJSON(EvidenceStatus{"code-index", "", "disabled", "", 0}),
       R"({"source":"code-index","state":"disabled"})"},
      {ToJSON(EvidenceStatus{"s", "n", "ok", "d", 4}),
       R"({"source":"s","namespace":"n","state":"ok","detail":"d","snippets":4})"},
      {ToJSON(ChangeTriage{"code", {"auth"}, {"go"}, {"why"}}),
       R"({"class":"code","risk_tags":["auth"],"languages":["go"],"rationale":["why"]})"},
      {ToJSON(Coverage{"the change", "changed files", 3, 2, 1, 2, 1, 4, 5, true}),
       R"({"subject":"the change","units":"changed files","total":3,"read":2,"truncated":1,"shards":2,)"
       R"("shards_failed":1,"context_dropped":4,"out_of_scope":5,"planned":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

}  // namespace
}  // namespace vorn::codereview
