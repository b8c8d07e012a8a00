// Review context of a pushed revision: merging of the recorded analysis, structural status,
// risk score and the four evidence entries.
#include "reviewbundle/review_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vorn::reviewbundle {
namespace {

// Makes one analysis record. Hunk ids restart at h0 in each record, so two records with 2 and 3
// hunks share h0 and h1; the "hunks 2 + 3" case still reaches five because hunks are added up per
// record, not counted as distinct ids. Without raw there is no recorded analysis to merge.
DemuxEvidencePayload Evidence(std::string status, double confidence = 0, int hunks = 0,
                              std::optional<std::string> raw = std::nullopt) {
  DemuxEvidencePayload e;
  e.ProvenanceStatus = std::move(status);
  e.Confidence = confidence;
  for (int i = 0; i < hunks; ++i) e.HunkIDs.push_back("h" + std::to_string(i));
  e.Evidence = std::move(raw);
  return e;
}

std::vector<std::string> Files(int n) {
  std::vector<std::string> f;
  for (int i = 0; i < n; ++i) f.push_back("f" + std::to_string(i) + ".go");
  return f;
}

// Leaves the session count and the remaining lists empty, so a score comes from the files, the
// evidence and the graph status alone. The default "absent" matters just when evidence is empty.
cloud::ReviewContextPayload Build(const std::vector<std::string>& files,
                                  const std::vector<DemuxEvidencePayload>& evidence,
                                  const std::string& graphStatus = "absent") {
  return buildReviewContext(files, evidence, graphStatus, 0, {}, {}, {});
}

// Points that can be read from the cases: many files 20, absent or unknown provenance 20, low
// confidence 15, many hunks 15, an info warning 5, linked or explicit provenance 0. The sum is
// capped at 100.
TEST(RiskScore, Table) {
  const std::string dep = R"({"structural_dependencies":[{"from_file":"a","to_file":"b","symbol":"S"}]})";
  const std::string warn =
      R"({"feasibility_warnings":[{"severity":"warning","source":"deps","message":"m"}]})";
  // Carries a dependency and a warning in one record, so the "everything, capped" case can add
  // them to 20 + 15 + 15 for status, confidence and hunks and run into the cap.
  const std::string both = R"({"structural_dependencies":[{"from_file":"a","to_file":"b","symbol":"S"}],
                               "feasibility_warnings":[{"severity":"warning","source":"deps","message":"m"}]})";
  struct Case {
    const char* name;
    // Five files raise "many_files" and three do not.
    int files;
    // Confidence counts as low above 0 and below 0.85: 0.84 scores, while 0.85, 0 and negative
    // values do not. Hunks score from five upwards, summed over the records.
    std::vector<DemuxEvidencePayload> evidence;
    // Stands in for the provenance status when there are no records. With an "explicit" record and
    // "absent" here the score is 0, not 20.
    std::string graph;
    int64_t score;
    const char* level;
    // Compared as a whole list, so order counts: files, provenance, confidence, hunks,
    // dependencies, then warnings. A repeated status adds its points again but is listed once: two
    // "absent" records give 40 and a single "missing_provenance".
    std::vector<std::string> signals;
  } cases[] = {
      {"no evidence, absent, 3 files", 3, {}, "absent", 20, "low", {"missing_provenance"}},
      {"no evidence, linked, 5 files",
       5,
       {},
       "linked",
       20,
       "low",
       {"many_files", "linked_session_provenance"}},
      {"graph status ignored once evidence exists",
       0,
       {Evidence("explicit")},
       "absent",
       0,
       "low",
       {"explicit_session_provenance"}},
      {"everything, capped",
       0,
       {Evidence("absent", 0.5, 5, both)},
       "",
       100,
       "high",
       {"missing_provenance", "low_demux_confidence", "many_hunks", "structural_dependencies",
        "warning:deps"}},
      {"confidence 0", 0, {Evidence("linked", 0)}, "", 0, "low", {"linked_session_provenance"}},
      {"confidence 0.85", 0, {Evidence("linked", 0.85)}, "", 0, "low", {"linked_session_provenance"}},
      {"confidence negative", 0, {Evidence("linked", -0.2)}, "", 0, "low", {"linked_session_provenance"}},
      {"confidence 0.84",
       0,
       {Evidence("linked", 0.84)},
       "",
       15,
       "low",
       {"linked_session_provenance", "low_demux_confidence"}},
      {"hunks 2 + 3",
       0,
       {Evidence("linked", 0, 2), Evidence("linked", 0, 3)},
       "",
       15,
       "low",
       {"linked_session_provenance", "many_hunks"}},
      {"hunks 4",
       0,
       {Evidence("linked", 0, 1), Evidence("linked", 0, 3)},
       "",
       0,
       "low",
       {"linked_session_provenance"}},
      {"files, repo-local and a dependency",
       5,
       {Evidence("repo_local", 0, 0, dep)},
       "",
       40,
       "medium",
       {"many_files", "repo_local_provenance", "structural_dependencies"}},
      {"unknown and other statuses",
       0,
       {Evidence("unknown"), Evidence("other")},
       "",
       20,
       "low",
       {"unknown_provenance"}},
      {"empty status scores nothing", 5, {Evidence("")}, "", 20, "low", {"many_files"}},
      {"warning severity",
       0,
       {Evidence("repo_local", 0, 0, warn)},
       "",
       60,
       "high",
       {"repo_local_provenance", "warning:deps"}},
      {"repeated status adds twice",
       0,
       {Evidence("absent"), Evidence("absent")},
       "",
       40,
       "medium",
       {"missing_provenance"}},
      {"capital W is info",
       0,
       {Evidence("linked", 0, 0,
                 R"({"feasibility_warnings":[{"severity":"Warning","source":"x","message":"m"}]})")},
       "",
       5,
       "low",
       {"linked_session_provenance", "info:x"}},
  };
  for (const auto& c : cases) {
    auto ctx = Build(Files(c.files), c.evidence, c.graph);
    EXPECT_EQ(ctx.Risk.Score, c.score) << c.name;
    EXPECT_EQ(ctx.Risk.Level, c.level) << c.name;
    EXPECT_EQ(ctx.Risk.Signals, c.signals) << c.name;
  }
}

TEST(RiskScore, LevelBoundaries) {
  // Points come in fives: "absent" (20) plus 5 per info warning walks the boundaries.
  auto withInfos = [](int n) {
    // Builds n info warnings with the sources s0, s1 and so on, so that no two of them are alike.
    std::string w = R"({"feasibility_warnings":[)";
    for (int i = 0; i < n; ++i) {
      // A comma is needed between entries but not before the first; a misplaced one would make the
      // JSON invalid and the warnings would be lost.
      if (i) w += ",";
      w += R"({"severity":"info","source":"s)" + std::to_string(i) + R"(","message":"m"})";
    }
    return w + "]}";
  };
  // 20 + 5 = 25 is the lowest medium score; the linked record with four warnings below stops at 20
  // and stays low.
  EXPECT_EQ(Build({}, {Evidence("absent", 0, 0, withInfos(1))}).Risk.Level, "medium");  // 25
  // 20 + 8 * 5 = 60 is the lowest high score. One warning fewer gives 55, which is still medium.
  EXPECT_EQ(Build({}, {Evidence("absent", 0, 0, withInfos(8))}).Risk.Level, "high");    // 60
  EXPECT_EQ(Build({}, {Evidence("absent", 0, 0, withInfos(8))}).Risk.Score, 60);
  EXPECT_EQ(Build({}, {Evidence("absent", 0, 0, withInfos(7))}).Risk.Level, "medium");        // 55
  EXPECT_EQ(Build({}, {Evidence("linked", 0, 0, withInfos(4))}).Risk.Level, "low");           // 20
  // Here the 20 points come from the five files and the linked status adds none, so the boundary
  // does not depend on where the points come from.
  EXPECT_EQ(Build(Files(5), {Evidence("linked", 0, 0, withInfos(1))}).Risk.Level, "medium");  // 25
}

TEST(ReviewContext, MergesRecordsFirstWinsAndKeepsOrder) {
  const std::string first = R"({
    "structural_facts": [{"file": "a.go", "language": "go", "defined_symbols": ["A"]},
                         {"file": "b.go", "language": "go"}],
    "changed_symbols": [{"hunk_id": "h1", "file": "a.go", "symbol": "A", "kind": "func", "start_line": 1, "end_line": 2}],
    "semantic_labels": [{"label": "auth", "source": "bm25", "status": "accepted", "score": 0.5}]
  })";
  // Repeats a.go, symbol A and the label "auth", each with one field changed, to show which fields
  // belong to the key. Language and kind do not; the label's status does.
  const std::string second = R"({
    "structural_facts": [{"file": "a.go", "language": "other"}, {"file": "c.go", "language": "go"}],
    "changed_symbols": [{"hunk_id": "h1", "file": "a.go", "symbol": "A", "kind": "method"}],
    "semantic_labels": [{"label": "auth", "source": "bm25", "status": "rejected"}]
  })";
  auto ctx = Build({}, {Evidence("linked", 0, 0, first), Evidence("linked", 0, 0, second)});
  // Four facts go in and three come out. The repeated a.go is dropped whole, and c.go follows in
  // the order in which it was met.
  ASSERT_EQ(ctx.StructuralFacts.size(), 3u);
  EXPECT_EQ(ctx.StructuralFacts[0].File, "a.go");
  EXPECT_EQ(ctx.StructuralFacts[0].Language, "go");  // the first record's fact wins
  EXPECT_EQ(ctx.StructuralFacts[0].DefinedSymbols, std::vector<std::string>{"A"});
  EXPECT_EQ(ctx.StructuralFacts[1].File, "b.go");
  EXPECT_EQ(ctx.StructuralFacts[2].File, "c.go");
  ASSERT_EQ(ctx.ChangedSymbols.size(), 1u);
  // The second record's "method" neither replaces the kind nor adds a second symbol.
  EXPECT_EQ(ctx.ChangedSymbols[0].Kind, "func");
  ASSERT_EQ(ctx.SemanticLabels.size(), 2u);  // status is part of the key
  EXPECT_EQ(ctx.StructuralStatus, "available");
}

TEST(ReviewContext, KeyFieldsAreSeparated) {
  // "ab"+"c" and "a"+"bc" must not collide.
  auto ctx = Build({}, {Evidence("linked", 0, 0, R"({"structural_dependencies":[
      {"from_file":"ab","to_file":"c","symbol":"s"},{"from_file":"a","to_file":"bc","symbol":"s"}]})")});
  // Joined without a separator, both keys would read "abcs" and the second dependency would be
  // dropped as a duplicate.
  EXPECT_EQ(ctx.StructuralDependencies.size(), 2u);
}

TEST(ReviewContext, UndecodableEvidence) {
  // Not JSON at all: nothing merged, but the record still scores.
  auto invalid = Build({}, {Evidence("absent", 0.5, 5, std::nullopt)});
  EXPECT_TRUE(invalid.StructuralFacts.empty());
  // Status, confidence and hunks are fields of the record, not of its JSON, so they score without
  // it: 20 + 15 + 15 = 50.
  EXPECT_EQ(invalid.Risk.Score, 50);
  // One list of the wrong shape is dropped; the others are merged.
  auto partly = Build({}, {Evidence("linked", 0, 0, R"({"structural_facts": "nope",
      "structural_dependencies": [{"from_file": "a", "to_file": "b", "symbol": "S"}]})")});
  // A string stands where a list is expected. The loss is limited to that list, and the dependency
  // beside it survives.
  EXPECT_TRUE(partly.StructuralFacts.empty());
  EXPECT_EQ(partly.StructuralDependencies.size(), 1u);
  // A JSON value that is no object merges nothing.
  auto array = Build({}, {Evidence("linked", 0, 0, "[1, 2]")});
  // "[1, 2]" parses without error, so the status has to follow from what was merged and not from
  // the parse having succeeded.
  EXPECT_EQ(array.StructuralStatus, "unavailable");
}

// Labels and warnings are merged like the other lists, but they say nothing about code structure
// and so do not switch the status to "available".
TEST(ReviewContext, LabelsAndWarningsAloneLeaveStructureUnavailable) {
  auto ctx = Build({}, {Evidence("linked", 0, 0, R"({
    "semantic_labels": [{"label": "x"}],
    "feasibility_warnings": [{"severity": "info", "source": "s", "message": "m"}]})")});
  EXPECT_EQ(ctx.StructuralStatus, "unavailable");
  EXPECT_EQ(ctx.SemanticLabels.size(), 1u);
  EXPECT_EQ(ctx.FeasibilityWarnings.size(), 1u);
}

TEST(ReviewContext, EvidenceEntries) {
  reviewsource::TranscriptSource t;
  t.SessionID = "s1";
  t.RequestID = "r1";
  // The same transcript is passed twice and counted twice, so duplicates are not folded at this
  // stage. The linked session count is the 2 passed as the fourth argument and not a count of the
  // transcripts.
  auto ctx = buildReviewContext({}, {}, "", 2, {}, {t, t}, {});
  auto text = base::json::Encode(cloud::ToJSON(ctx));
  ASSERT_TRUE(text);
  // No signals: left out of "risk", null in the risk evidence entry; data keys in byte order;
  // an empty provenance status is left out of the provenance entry.
  const std::string want =
      R"("risk":{"level":"low","score":0},"evidence":[)"
      R"({"kind":"provenance","source":"change_sessions","data":{"linked_session_count":2,"transcript_source_count":2}},)"
      R"({"kind":"structural","source":"local_static_analysis","status":"unavailable","data":{"changed_symbol_count":0,"feasibility_warning_count":0,"structural_dependency_count":0,"structural_fact_count":0}},)"
      R"({"kind":"risk","source":"reviewbundle.computeRisk","status":"low","data":{"score":0,"signals":null}},)"
      R"({"kind":"semantic_labels","source":"local_bm25","status":"available","data":{"label_count":0}}]})";
  // Compares just the tail of the text, from "risk" on, so the fields written before it can change
  // without breaking this test. The four entries and their order are fixed by it.
  EXPECT_TRUE(text->ends_with(want)) << *text;

  // Five files and the absent graph status give 20 + 20 = 40, which is medium.
  auto scored = Build(Files(5), {}, "absent");
  ASSERT_EQ(scored.Evidence.size(), 4u);
  // Index 2 is the risk entry. It repeats the level as its status and carries the score and
  // signals as data, which must agree with the risk section.
  EXPECT_EQ(scored.Evidence[2].Status, "medium");
  EXPECT_EQ(scored.Evidence[2].Data.at("score"), 40);
  EXPECT_EQ(scored.Evidence[2].Data.at("signals"),
            base::json::Json::parse(R"(["many_files","missing_provenance"])"));
}

}  // namespace
}  // namespace vorn::reviewbundle
