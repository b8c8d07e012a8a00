// Strength order, joining finding lists, and the label of a cited source.
#include "codereview/report/findings.h"

#include <gtest/gtest.h>

#include "codereview/finding_ids.h"

namespace vorn::codereview {
namespace {

Finding strengthFinding(std::string id, std::string strength, std::string title = "") {
  Finding f;
  f.ID = std::move(id);
  f.Strength = std::move(strength);
  f.Title = std::move(title);
  return f;
}

// Rank 3 takes whatever is not one of the three exact words, so Speculative, an empty strength, a
// lower-case blocking and a trailing space sort last together.
TEST(StrengthRank, ExactWordsOnly) {
  struct Case {
    std::string strength;
    int rank;
  } cases[] = {
      {"Blocking", 0}, {"Strong", 1}, {"Worth exploring", 2}, {"blocking", 3},
      {"Strong ", 3},  {"", 3},       {"Speculative", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(strengthRank(c.strength), c.rank) << '"' << c.strength << '"';
}

// The x.y of the first list stands even though the second list rates the same id Blocking, so it
// sorts at rank 2. The ranks run z 0, a and b 1, x.y 2, lower 3.
TEST(MergeFindings, FirstIdWinsBlankDroppedSortedByStrengthThenId) {
  std::vector<Finding> rules = {strengthFinding("x.y", "Worth exploring", "rule"),
                                strengthFinding("b", "Strong"), strengthFinding("  ", "Blocking")};
  std::vector<Finding> models = {strengthFinding(" x.y ", "Blocking", "model"),
                                 strengthFinding("a", "Strong"), strengthFinding("z", "Blocking"),
                                 strengthFinding("lower", "blocking")};
  auto got = mergeFindings(rules, models);
  EXPECT_EQ(findingIDs(got), (std::vector<std::string>{"z", "a", "b", "x.y", "lower"}));
  EXPECT_EQ(got[3].Title, "rule");
  EXPECT_EQ(rules.size(), 3u);  // inputs untouched
  EXPECT_EQ(rules[0].ID, "x.y");
  EXPECT_TRUE(mergeFindings({}, {}).empty());
}

// In bytes a space is 0x20, B is 0x42 and b is 0x62, so the id with its leading space comes first.
TEST(MergeFindings, EqualRankKeepsByteOrderOfUntrimmedId) {
  auto got = mergeFindings(
      {strengthFinding("b", "Strong"), strengthFinding("B", "Strong"), strengthFinding(" c", "Strong")}, {});
  EXPECT_EQ(findingIDs(got), (std::vector<std::string>{" c", "B", "b"}));
}

// An opaque source ignores its file and gives publisher, then kind, then a fixed phrase. Otherwise
// the order is file with its line when set, ref, publisher, kind; a URL alone gives an empty
// label.
TEST(ResolvedSourceLabel, FirstMatchWins) {
  struct Case {
    ResolvedSource s;
    std::string want;
  } cases[] = {
      {{.Kind = "resource", .Publisher = " OWASP ", .Opaque = true, .File = "a.go"}, "OWASP"},
      {{.Kind = " resource ", .Opaque = true, .Ref = "title"}, "resource"},
      {{.Opaque = true}, "review resource"},
      {{.Kind = "code", .Publisher = "P", .Ref = "r", .File = " a.go ", .StartLine = 12}, "a.go:12"},
      {{.Ref = "r", .File = "a.go"}, "a.go"},
      {{.Kind = "k", .Publisher = "P", .Ref = " r "}, "r"},
      {{.Kind = "k", .Publisher = " P "}, "P"},
      {{.Kind = " k "}, "k"},
      {{.URL = "https://x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedSourceLabel(c.s), c.want);
}

}  // namespace
}  // namespace vorn::codereview
