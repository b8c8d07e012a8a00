// The evidence log shared by retrievers, its warnings and summary lines, the evidence name of a
// retriever, and the coverage sentences.
#include "codereview/report/evidence.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::codereview {

// A retriever without a name of its own, as the checkout reader is.
struct PlainRetriever : ContextRetriever {
  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput) const override { return {}; }
};

namespace {

// Passes the strings on as written, blanks included, so trimming and defaults seen in the tests
// come from the code under test. The braces fill EvidenceStatus by position, so its field order
// must stay source, namespace, state, detail, count.
EvidenceStatus status(std::string source, std::string ns, std::string state, std::string detail = "",
                      int snippets = 0) {
  return {std::move(source), std::move(ns), std::move(state), std::move(detail), snippets};
}

// Four statuses go in and three come out, since a source of nothing but spaces is dropped.
// Statuses sorts by source, so the code-index entry recorded first is read back at index 2.
TEST(EvidenceLog, RecordTrimsSourceDefaultsStateAndDropsBlankSources) {
  EvidenceLog log;
  log.Record(status("  code-index ", " ns ", "", " d ", 2));
  log.Record(status("b", "", "   "));
  log.Record(status("c", "", " empty "));
  log.Record(status("   ", "ns", "ok"));
  auto got = log.Statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Source, "b");
  EXPECT_EQ(got[0].State, "ok");
  EXPECT_EQ(got[1].Source, "c");
  EXPECT_EQ(got[1].State, " empty ") << "a state that is not blank is stored as passed";
  // Of the text fields only Source is trimmed on recording; namespace and detail keep their spaces
  // until a line is rendered.
  EXPECT_EQ(got[2].Source, "code-index");
  EXPECT_EQ(got[2].Namespace, " ns ");
  EXPECT_EQ(got[2].State, "ok");
  EXPECT_EQ(got[2].Detail, " d ");
  EXPECT_EQ(got[2].Snippets, 2);
}

TEST(EvidenceLog, NullLogRecordsNothing) {
  std::shared_ptr<EvidenceLog> null;
  Record(null, status("a", "", "ok"));
  EXPECT_TRUE(Statuses(null).empty());
}

// The two a/y entries have equal sort keys, so first before second pins that ties keep the order
// of recording.
TEST(EvidenceLog, StatusesSortedBySourceThenNamespaceStably) {
  EvidenceLog log;
  log.Record(status("b", "x", "ok"));
  log.Record(status("a", "z", "ok"));
  log.Record(status("a", "y", "empty", "first"));
  log.Record(status("a", "y", "missing", "second"));
  auto got = log.Statuses();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Source + got[0].Namespace + got[0].Detail, "ayfirst");
  EXPECT_EQ(got[1].Source + got[1].Namespace + got[1].Detail, "aysecond");
  EXPECT_EQ(got[2].Source + got[2].Namespace, "az");
  EXPECT_EQ(got[3].Source + got[3].Namespace, "bx");
  // A returned copy is the caller's own.
  got.clear();
  EXPECT_EQ(log.Statuses().size(), 4u);
}

// Each worker's copy of the input holds its own shared_ptr to the one log. Eight threads times 200
// records gives 1600, and a lost update would lower that count.
TEST(EvidenceLog, RetrieverCopiesOfTheInputRecordIntoOneLogFromManyThreads) {
  RetrieveInput in;
  in.Evidence = std::make_shared<EvidenceLog>();
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([copy = in, t] {
      for (int i = 0; i < 200; ++i)
        Record(copy.Evidence, status("s" + std::to_string(t), std::to_string(i), "ok"));
    });
  // Destroying a jthread joins it, so clearing the vector waits for every worker; counting before
  // that would race with records still being added.
  workers.clear();
  EXPECT_EQ(Statuses(in.Evidence).size(), 1600u);
}

// The comparison is exact: a leading space or a capital letter makes a state count as not
// degraded.
TEST(EvidenceStatus, DegradedOnlyForMissingAndUnavailableAsWritten) {
  for (auto [state, want] : {std::pair{"missing", true},
                             {"unavailable", true},
                             {"ok", false},
                             {"empty", false},
                             {"disabled", false},
                             {" missing", false},
                             {"Unavailable", false}})
    EXPECT_EQ(status("s", "", state).Degraded(), want) << state;
}

// Statuses are grouped by source, giving at most one warning for each. If some namespace was read,
// as ok or empty, only unavailable ones are reported and missing ones are passed over; if none
// was, both kinds are. Without a detail, unavailable reads as query failed and missing as not
// indexed.
TEST(EvidenceWarnings, Cases) {
  using S = std::vector<std::string>;
  // In the last case b leads because its unavailable status comes first. The disabled status of a
  // is not counted, which leaves one missing status and so the short form without a namespace
  // count.
  struct Case {
    const char* name;
    std::vector<EvidenceStatus> in;
    S want;
  } cases[] = {
      {"missing namespace beside an ok one is no loss",
       {status("code", "N1", "ok", "", 3), status("code", "N2", "missing")},
       {}},
      {"missing namespace beside an empty one is no loss either",
       {status("code", "N1", "empty"), status("code", "N2", "missing")},
       {}},
      {"unavailable namespace beside an ok one: read in part",
       {status("code", "N1", "ok", "", 3), status("code", "N2", "unavailable")},
       {"code: read in part — 1 namespace(s) could not be read (N2: query failed)"}},
      {"single missing status without namespace or detail",
       {status("sessions", "", "missing")},
       {"sessions: not indexed"}},
      {"single status with namespace and detail, trimmed",
       {status("history", " ns ", "unavailable", "  HTTP 503 ")},
       {"history (ns): HTTP 503"}},
      {"two failed namespaces of a source that read nothing, unavailable first",
       {status("code", "m", "missing"), status("code", "u", "unavailable", "timeout")},
       {"code: none of 2 namespace(s) could be read (u: timeout; m: not indexed)"}},
      {"a blank namespace is listed by its state",
       {status("code", "", "missing"), status("code", "", "unavailable")},
       {"code: none of 2 namespace(s) could be read (unavailable: query failed; missing: not indexed)"}},
      {"sources keep the order of their first taken status; disabled is no warning",
       {status("b", "", "unavailable"), status("a", "", "disabled"), status("a", "", "missing"),
        status("b", "", "ok")},
       {"b: read in part — 1 namespace(s) could not be read (unavailable: query failed)", "a: not indexed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EvidenceWarnings(c.in), c.want) << c.name;
}

TEST(ReviewBrief, DegradedEvidenceIsTheWarnings) {
  ReviewBrief b;
  EXPECT_TRUE(b.DegradedEvidence().empty());
  b.Evidence = {status("code", "", "unavailable", "503"), status("local", "", "ok")};
  EXPECT_EQ(b.DegradedEvidence(), std::vector<std::string>{"code: 503"});
}

// Lives in the unnamed namespace, unlike PlainRetriever, yet its expected type name is
// codereview.NamedRetriever, so neither that namespace nor the outer vorn may show in the result.
struct NamedRetriever : ContextRetriever, evidenceNamer {
  std::string name;
  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput) const override { return {}; }
  std::string EvidenceSource() const override { return name; }
};

TEST(EvidenceSourceName, NamerElseTheTypeName) {
  NamedRetriever named;
  named.name = "  code_index ";
  EXPECT_EQ(evidenceSourceName(named), "code_index");
  named.name = "   ";
  EXPECT_EQ(evidenceSourceName(named), "codereview.NamedRetriever") << "a blank name falls back to the type";
  EXPECT_EQ(evidenceSourceName(PlainRetriever{}), "codereview.PlainRetriever");
}

// A blank namespace, a blank detail and a count of zero each leave their part out, and the parts
// that stay are trimmed.
TEST(EvidenceSummaryLine, Forms) {
  EXPECT_EQ(EvidenceSummaryLine(status("local", "", "empty")), "local: empty");
  EXPECT_EQ(EvidenceSummaryLine(status("code", " repo-ns ", "ok", " top 3 ", 3)),
            "code (repo-ns): ok, 3 snippet(s) — top 3");
  EXPECT_EQ(EvidenceSummaryLine(status("code", "  ", "disabled", "  ")), "code: disabled");
}

TEST(Coverage, StatementsAndCompleteness) {
  Coverage all{.Subject = "the change",
               .Units = "changed files",
               .Total = 10,
               .Read = 10,
               .Shards = 1,
               .Planned = true};
  EXPECT_EQ(all.Statement(), "Read all 10 changed files in the change.");
  EXPECT_TRUE(all.Complete());
  EXPECT_FALSE(all.Partial());

  // The copy keeps subject and units. With two shards the sentence names the parallel reviews, and
  // one failed shard adds a second sentence.
  Coverage part = all;
  part.Read = 8;
  part.Shards = 2;
  part.ShardsFailed = 1;
  EXPECT_EQ(part.Statement(),
            "Read 8 of 10 changed files in the change across 2 parallel reviews. 1 of 2 parallel reviews "
            "failed, so "
            "that share of the subject was not reviewed at all.");
  EXPECT_FALSE(part.Complete());
  EXPECT_TRUE(part.Partial());

  // Blank units fall back to files, and an empty subject drops the words that would name it.
  // Out-of-scope, truncated and dropped-context counts each add a sentence, in that order.
  Coverage every{.Units = "  ",
                 .Total = 3,
                 .Read = 3,
                 .Truncated = 1,
                 .ContextDropped = 4,
                 .OutOfScope = 2,
                 .Planned = true};
  EXPECT_EQ(
      every.Statement(),
      "Read all 3 files. 2 further tracked file(s) are outside the review's source scope (docs, testdata, "
      "vendored, generated). 1 were too large to send whole and were read in part. 4 lower-ranked context "
      "snippet(s) did not fit the budget.");
  EXPECT_TRUE(every.Partial()) << "a truncated unit makes it partial";

  // One file is one file.
  Coverage one{.Subject = "the change", .Units = "changed files", .Total = 1, .Read = 1, .Planned = true};
  EXPECT_EQ(one.Statement(), "Read the 1 changed file in the change.");
  one.Read = 0;
  EXPECT_EQ(one.Statement(), "Read 0 of 1 changed file in the change.");

  // Without Planned the numbers are ignored: 1 of 5 read is neither complete nor partial and has
  // no statement. A planned coverage with a total of zero is silent as well.
  Coverage unplanned{.Total = 5, .Read = 1};
  EXPECT_EQ(unplanned.Statement(), "");
  EXPECT_FALSE(unplanned.Complete());
  EXPECT_FALSE(unplanned.Partial());
  EXPECT_EQ(Coverage{.Planned = true}.Statement(), "");
}

// The mode picks the opening words, the repository for repo and this change for the other modes
// used here, while the statement after it takes its subject from Coverage. That is why the last
// case speaks of this change and then of files in the repository.
TEST(NoFindingsMessage, SubjectAndCoverage) {
  EXPECT_EQ(noFindingsMessage("working-tree", {}), "No material issues found in this change.");
  EXPECT_EQ(noFindingsMessage("range", Coverage{.Planned = true}),
            "No material issues found in this change.");
  Coverage all{.Units = "reviewable files", .Total = 4, .Read = 4, .Planned = true};
  EXPECT_EQ(noFindingsMessage("repo", all),
            "No material issues found in the repository. Read all 4 reviewable files.");
  Coverage part{.Subject = "the repository", .Total = 4, .Read = 2, .Planned = true};
  EXPECT_EQ(
      noFindingsMessage("repo", part),
      "No material issues found in the part of the repository that was reviewed. This is not a clean bill of "
      "health for the repository: Read 2 of 4 files in the repository.");
  EXPECT_EQ(
      noFindingsMessage("range", part),
      "No material issues found in the part of this change that was reviewed. This is not a clean bill of "
      "health for this change: Read 2 of 4 files in the repository.");
}

}  // namespace
}  // namespace vorn::codereview
