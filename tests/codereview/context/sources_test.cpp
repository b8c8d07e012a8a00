// Cited-source resolution: which record a label names, and how each record is labelled.
#include "codereview/context/sources.h"

#include <gtest/gtest.h>

namespace vorn::codereview {
namespace {

// The records differ in which fields are set, so every fallback has input: L1 has a file and a
// line, L2 a file without one, R1 just a URL, C1 a blank kind with an index source, and C2 a kind
// with no publisher, file or address to go on. The third reuses "owasp-asvs", which is also an ID
// in the built-in catalog, so a lookup of that label has two candidates.
ReviewBrief briefWithRefs() {
  ReviewBrief b;
  b.SourceRefs = {
      SourceRef{.ID = "L1", .Kind = "local", .Publisher = "this repo", .File = "src/a.go", .StartLine = 12},
      SourceRef{.ID = "L2", .Kind = "local", .Publisher = "this repo", .File = "src/b.go"},
      SourceRef{.ID = "owasp-asvs", .Kind = "code", .Title = "indexed excerpt"},
      SourceRef{.ID = "R1", .Kind = "review_resource", .URL = "https://www.owasp.org/x"},
      SourceRef{.ID = "C1", .Kind = "", .Source = "turbopuffer:ns"},
      SourceRef{.ID = "C2", .Kind = "mystery"},
  };
  // "slsa" leaves its publisher blank and "unknown-entry" brings its own, so the catalog test can
  // tell a looked-up publisher from a carried one.
  b.SourceCatalog = {SourceBrief{"slsa", "", {"security"}}, SourceBrief{"unknown-entry", "Someone", {}}};
  return b;
}

TEST(ResolveSourceLabels, EachLabelOnceInOrderUnmatchedDropped) {
  // Five labels give two results: " L1 " is trimmed and then counts as a repeat of the first,
  // while the empty label and "nothing" match no record.
  auto got = resolveSourceLabels({"L1", " L1 ", "", "nothing", "L2"}, briefWithRefs());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "L1");
  EXPECT_EQ(got[0].Ref, "src/a.go:12");
  EXPECT_EQ(ResolvedSourceLabel(got[0]), "src/a.go:12");
  EXPECT_FALSE(got[0].Opaque);
  EXPECT_EQ(got[0].Publisher, "this repo");
  // Without a start line the Ref falls back to the record's ID, while the display label still
  // shows the bare file path.
  EXPECT_EQ(got[1].Ref, "L2");
  EXPECT_EQ(ResolvedSourceLabel(got[1]), "src/b.go");
}

TEST(ResolveSourceLabels, CitationRecordsWinOverCatalogIds) {
  auto got = resolveSourceLabels({"owasp-asvs"}, briefWithRefs());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "code");
  // The record sets no publisher, so its code kind supplies "indexed", and its title serves as the
  // Ref because it names no file.
  EXPECT_EQ(got[0].Publisher, "indexed");
  EXPECT_EQ(got[0].Ref, "indexed excerpt");
}

TEST(ResolveSourceLabels, CatalogEntriesOfTheBriefAndOfTheBuiltInCatalog) {
  auto got = resolveSourceLabels({"slsa", "go-diagnostics", "unknown-entry"}, briefWithRefs());
  ASSERT_EQ(got.size(), 3u);
  // Listed in the brief: the publisher comes from the built-in source.
  EXPECT_EQ(got[0].Kind, "catalog");
  EXPECT_TRUE(got[0].Opaque);
  EXPECT_EQ(got[0].Publisher, "SLSA");
  EXPECT_EQ(got[0].Ref, "SLSA");
  // Not listed (its scopes were not active): still the built-in catalog.
  EXPECT_EQ(got[1].ID, "go-diagnostics");
  EXPECT_EQ(got[1].Kind, "catalog");
  EXPECT_EQ(got[1].Publisher, "Go project");
  EXPECT_EQ(ResolvedSourceLabel(got[1]), "Go project");
  // A brief entry without a built-in source keeps its own publisher.
  EXPECT_EQ(got[2].Publisher, "Someone");
  // The entry carries no title and no built-in source adds one, so the Ref stays empty rather than
  // repeating the label.
  EXPECT_EQ(got[2].Ref, "");
}

TEST(PublisherForSourceRef, ByKindAddressAndSource) {
  auto got = resolveSourceLabels({"R1", "C1", "C2"}, briefWithRefs());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].Opaque);  // "review_resource" contains "resource"
  // R1 has neither publisher nor title, so "OWASP" can come only from the host of its URL.
  EXPECT_EQ(got[0].Publisher, "OWASP");
  // C1's kind is blank, so its "turbopuffer:" source decides the publisher. C2 has neither and
  // ends as "unknown".
  EXPECT_EQ(got[1].Publisher, "indexed");
  EXPECT_FALSE(got[1].Opaque);
  EXPECT_EQ(got[2].Publisher, "unknown");
  EXPECT_FALSE(got[2].Opaque);
}

TEST(SourceRefOpaque, Kinds) {
  for (const char* open : {"code", " local ", "policy", "session", "", "indexed_code"})
    EXPECT_FALSE(sourceRefOpaque(open)) << open;
  // Longer kinds count too: "web_resources" is opaque because it contains "resource", and
  // "review_reference" because it contains "reference".
  for (const char* closed : {"catalog", "resource", "reference", "review_reference", "web_resources"})
    EXPECT_TRUE(sourceRefOpaque(closed)) << closed;
}

TEST(ResolvedSourceLabel, OpaqueWithoutPublisherOrKind) {
  ResolvedSource s;
  s.Opaque = true;
  // This is the last fallback, so an opaque source without a publisher still shows some text
  // instead of an empty label.
  EXPECT_EQ(ResolvedSourceLabel(s), "review resource");
}

}  // namespace
}  // namespace vorn::codereview
