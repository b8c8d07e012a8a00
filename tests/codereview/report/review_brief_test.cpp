// The brief's JSON: the keys the model reads, which lists are null and which are empty arrays
// when they hold nothing, and what is left out.
#include "codereview/report/review_brief.h"

#include <gtest/gtest.h>

namespace vorn::codereview {
namespace {

std::string compact(const ReviewBrief& b) { return base::json::Encode(ToJSON(b)).value(); }

TEST(ReviewBriefJSON, EmptyBriefShowsNullsAndEmptyArraysWhereTheModelExpectsThem) {
  ReviewBrief b;
  b.RepoRoot = "/r";
  b.Scope = "architecture";
  b.Depth = "shallow";
  b.ReviewProfile = "patch_focused";
  EXPECT_EQ(compact(b),
            R"({"repo_root":"/r","scope":"architecture","depth":"shallow","review_profile":"patch_focused",)"
            R"("triage":{},"static":{"file_count":0,"test_file_count":0,"dependency_files":[],"docs":[],)"
            R"("modules":null,"changed_files":[]},"hints":null,"context":[],"source_catalog":[],)"
            R"("rubric":{"goal":"","questions":[],"reject":[],"output":""}})");
}

TEST(ReviewBriefJSON, FilledRecordsKeepTheirKeyOrderAndDropEmptyOptionalKeys) {
  ReviewBrief b;
  b.Depth = "deep";
  b.Focus = "src";
  b.ReviewPrompt = "why";
  b.Triage.Class = "code";
  b.Static.Modules = {{".", 3, 0, "no colocated tests"}, {"pkg", 1, 1, ""}};
  b.Static.ADRFiles = {"docs/adr/1.md"};
  b.Static.ReviewRange = "main...HEAD";
  b.Static.DiffSnippets = {{"a.go", "+x"}};
  b.Static.ToolResults = {{"go vet", "go vet ./...", -1, "", true, "timed out"},
                          {"go test", "go test", 0, "ok", false, ""}};
  b.Static.CodeQuality = {{"todo", "a.go", 3, "// TODO", "left work"}};
  b.Hints = {{"k", "t", {}, "w"}};
  ContextSnippet s;
  s.Kind = "module_file";
  s.Ref = "a.go";
  s.Text = "[L1] a.go";
  s.Source = "local";
  s.SourceLabel = "L1";
  s.StartLine = 4;
  b.Context = {s};
  b.SourceRefs = {SourceRef{.ID = "L1", .Kind = "local"}};
  b.SourceCatalog = {{"owasp", "", {}}};
  b.Evidence = {{"checkout", "", "ok", "", 1}};
  const std::string got = compact(b);
  for (
      const char* want : {
          R"("depth":"deep","review_profile":"","focus":"src","review_prompt":"why","triage":{"class":"code"})",
          R"("adr_files":["docs/adr/1.md"],"modules":[{"path":".","go_files":3,"test_files":0,"reason":"no colocated tests"},{"path":"pkg","go_files":1,"test_files":1}])",
          R"("review_range":"main...HEAD","diff_snippets":[{"file":"a.go","diff":"+x"}])",
          R"("static_tool_results":[{"name":"go vet","command":"go vet ./...","exit_code":-1,"skipped":true,"reason":"timed out"},{"name":"go test","command":"go test","exit_code":0,"output":"ok"}])",
          R"("code_quality_hints":[{"kind":"todo","file":"a.go","line":3,"text":"// TODO","reason":"left work"}])",
          R"("hints":[{"kind":"k","title":"t","why":"w"}])",
          R"("context":[{"kind":"module_file","ref":"a.go","text":"[L1] a.go","source":"local","source_label":"L1","start_line":4}])",
          R"("source_refs":[{"id":"L1","kind":"local"}],"source_catalog":[{"id":"owasp","scopes":[]}])",
          R"("evidence":[{"source":"checkout","state":"ok","snippets":1}])",
      })
    EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
}

}  // namespace
}  // namespace vorn::codereview
