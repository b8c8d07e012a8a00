// Parsing --fail-on levels and the findings that fail the gate.
#include <gtest/gtest.h>

#include "codereview/gate.h"

namespace vorn::codereview {
namespace {

// Checks the way from a --fail-on text to the findings that fail the gate. ParseFailOnLevel folds
// case, outer spaces, and a space or underscore between words into one spelling, and empty text
// becomes none. GateFailures then takes that level and picks from a Report, keeping report order.
TEST(ParseFailOnLevel, Levels) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "none"},     {"NONE", "none"},   {"  Worth Exploring ", "worth-exploring"},
      {"worth_exploring", "worth-exploring"}, {"Blocking", "blocking"}, {"any", "any"},
      {"speculative", "speculative"},          {"strong", "strong"},
  };
  for (const auto& c : cases) {
    auto l = ParseFailOnLevel(c.in);
    ASSERT_TRUE(l) << c.in;
    EXPECT_EQ(l->value, c.want) << c.in;
    EXPECT_EQ(l->Enabled(), c.want != "none") << c.in;
  }
}

TEST(ParseFailOnLevel, UnknownLevelNamesTheList) {
  // The second input has two inner spaces, which do not fold into one hyphen, so it misses the
  // list. The message quotes the input untrimmed.
  for (auto [in, quoted] : {std::pair{"high", "\"high\""}, std::pair{" worth  exploring", "\" worth  exploring\""}}) {
    auto l = ParseFailOnLevel(in);
    ASSERT_FALSE(l) << in;
    EXPECT_EQ(l.error().message, std::string("unsupported --fail-on level ") + quoted +
                                     " (want one of: none, any, speculative, worth-exploring, strong, blocking)");
  }
}

TEST(GateFailures, RankAtMostTheLevelsInReportOrder) {
  Report r;
  r.ReviewMode = "range";
  r.Findings = std::vector<Finding>{{.ID = "w", .Strength = "Worth exploring"},
                                    {.ID = "s", .Strength = "Strong"},
                                    {.ID = "b", .Strength = "Blocking"},
                                    {.ID = "e", .Strength = ""}};
  auto ids = [&](const char* level) {
    std::vector<std::string> out;
    for (const auto& f : GateFailures(r, *ParseFailOnLevel(level))) out.push_back(f.ID);
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(ids("strong"), (S{"s", "b"}));
  EXPECT_EQ(ids("blocking"), (S{"b"}));
  EXPECT_EQ(ids("worth-exploring"), (S{"w", "s", "b"}));
  // The finding with an empty strength ranks lowest: any and speculative catch it, worth-exploring
  // does not.
  EXPECT_EQ(ids("any"), (S{"w", "s", "b", "e"}));
  EXPECT_EQ(ids("speculative"), (S{"w", "s", "b", "e"}));
  EXPECT_EQ(ids("none"), S{});
  // Built by hand, this level bypasses the parser; an unknown value selects nothing.
  EXPECT_TRUE(GateFailures(r, FailOnLevel{"bogus"}).empty());
  // With review mode none, even any selects nothing, although the findings are still in the
  // report.
  r.ReviewMode = "none";
  EXPECT_EQ(ids("any"), S{});
}

}  // namespace
}  // namespace vorn::codereview
