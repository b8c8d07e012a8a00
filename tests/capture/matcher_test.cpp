// The edit-to-hunk matcher: the three tiers, which hunk an event picks, and the links built
// from the outcome.
#include "capture/matcher/matcher.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"

namespace vorn::capture::matcher {
namespace {

// A time of 0, the default, counts as unknown, so an event built without one cannot reach the
// temporal tier and a test sees the text tiers alone.
SessionEvent Edit(std::string path, std::string newText, int64_t ts = 0) {
  SessionEvent ev;
  ev.SessionID = "s1";
  ev.Tool = "claude";
  ev.Model = "m1";
  ev.Kind = "edit";
  ev.FilePath = std::move(path);
  ev.NewText = std::move(newText);
  ev.TS = ts;
  return ev;
}

HunkRef Hunk(int index, std::string path, std::vector<std::string> lines, int64_t time = 0) {
  return {index, "c" + std::to_string(index), std::move(path), std::move(lines), time};
}

std::vector<CommitHunk> Commits(const std::vector<HunkRef>& refs) {
  std::vector<CommitHunk> out;
  for (const auto& r : refs) out.push_back({r.CommitSHA, r.FilePath, r.AddedLines, r.CommitTime});
  return out;
}

// Both forms normalize to "function adda b return a b": brackets and signs vanish, and line breaks
// and indents fold to one blank. That makes six words, so two word 5-grams to compare.
const std::string kFunc = "function add(a, b) { return a + b; }";
const std::vector<std::string> kFuncLines = {"function add(a, b) {", "  return a + b;", "}"};

TEST(Normalize, KeepsLettersDigitsAndSingleBlanks) {
  EXPECT_EQ(NormalizeExact("  Foo_Bar(x1,\ty2)\r\n  RETURN!  "), "foobarx1 y2 return");
  // The literal is split because a hex escape runs on through hex digits, and the "e" of "elvin"
  // would be read as part of "\xaa".
  EXPECT_EQ(NormalizeExact("caf\xc3\xa9 \xe2\x84\xaa"
                           "elvin"),
            "caf kelvin");  // é dropped, Kelvin sign to k
  EXPECT_EQ(NormalizeExact("!!! ..."), "");
}

TEST(Ngrams, WordsWhenEnoughElseBytes) {
  // Five words: one word 5-gram; four words but at least five bytes: byte 5-grams.
  EXPECT_EQ(NgramSet("a b c d e", 5).size(), 1u);
  EXPECT_EQ(NgramSet("ab cd", 5).size(), 1u);  // the five bytes "ab cd"
  // Seven bytes hold three runs of five: "abcde", "bcdef" and "cdefg".
  EXPECT_EQ(NgramSet("abcdefg", 5).size(), 3u);
  EXPECT_TRUE(NgramSet("abcd", 5).empty());
  EXPECT_EQ(NgramSet("a b c d e f", 0).size(), 2u);  // 0 counts as 5
}

TEST(ExactTier, Table) {
  // An edit that gives no 5-grams cannot match even the same text: "x=1" shrinks to the two bytes
  // "x1". "one two three four five" is a single 5-gram, found inside the seven-word hunk but lost
  // once "six" stands before "five".
  struct Case {
    const char* edit;
    const char* added;
    bool want;
  } cases[] = {
      {"return a + b;", "return a + b;", true},  // under five words: byte 5-grams
      // A short edit's byte 5-grams are not among a longer hunk's word 5-grams.
      {"return a + b;", "function add(a, b) {\nreturn a + b;\n}", false},
      {"x=1", "x=1", false},  // under five bytes
      {"one two three four five", "zero one two three four five six", true},
      {"one two three four five", "one two three four six five", false},
      {"Hello, World! Again and again", "hello world again and again", true},  // case and punctuation
      {"", "anything at all here", false},
      {"some words here now yes", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExactMatch(c.edit, c.added, 5), c.want) << c.edit << " | " << c.added;
}

TEST(FuzzyTier, TokensAndScore) {
  // "This" and "WITH" are left out although they are as long as the kept "2024", so length alone
  // does not decide.
  EXPECT_EQ(TokenSet("This value WITH 2024 abc naïve Straße"),
            (std::set<std::string>{"value", "2024", "naïve", "straße"}));
  // The score is shared tokens over distinct tokens of both sides: alpha, beta and gamma are
  // shared, and delta and omega bring the total to five.
  EXPECT_DOUBLE_EQ(FuzzyScore("alpha beta gamma delta", "alpha beta gamma omega"), 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(FuzzyScore("abc", "alpha"), 0);
}

TEST(TemporalTier, WindowBoundsIncluded) {
  const auto w = std::chrono::minutes(30);
  EXPECT_TRUE(TemporalMatch(1'000'000'000, 1'000'000'000 + 30 * 60'000, w));
  EXPECT_FALSE(TemporalMatch(1'000'000'000, 1'000'000'000 + 30 * 60'000 + 1, w));
  // Five milliseconds would fall well inside the window, but a 0 on either side means an unknown
  // time and rules the pair out.
  EXPECT_FALSE(TemporalMatch(0, 5, w));
  EXPECT_FALSE(TemporalMatch(5, 0, w));
}

TEST(Match, FirstTier1HunkWinsAndOthersStayHuman) {
  // Hunk 0 has the right text in the wrong file, and hunk 1 the right file with the wrong text.
  // Hunks 2 and 4 both fit, so picking 2 shows that the earlier one wins.
  std::vector<HunkRef> hunks = {Hunk(0, "other.js", kFuncLines), Hunk(1, "a.js", {"unrelated line here ok"}),
                                Hunk(2, "a.js", kFuncLines), Hunk(3, "a.js", {"nothing"}),
                                Hunk(4, "a.js", kFuncLines)};
  std::vector<SessionEvent> events = {Edit("a.js", kFunc)};
  auto r = Match(events, hunks, DefaultConfig());
  EXPECT_EQ(r.Tier1HunkIndexes, (std::set<int>{2}));
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].HunkIndex, 2);
  EXPECT_EQ(r.MatchedEvents, (std::map<int, int>{{0, 1}}));

  auto links = BuildHunkLinks(Commits(hunks), events, r);
  // Unmatched hunks get a link too, in hunk order, so a link's index is its hunk's index.
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[2].Authorship, "agent");
  EXPECT_EQ(links[2].Tier, 1);
  EXPECT_EQ(links[2].Confidence, 1);
  EXPECT_EQ(links[2].SessionID, "s1");
  EXPECT_EQ(links[2].Tool, "claude");
  EXPECT_EQ(links[2].Model, "m1");
  EXPECT_EQ(links[4].Authorship, "human");
  EXPECT_EQ(links[0].HunkID, "c0:other.js:1-3");
}

TEST(Match, FirstFuzzyAboveThresholdWinsUntilATier1Hunk) {
  // Token sets sized so the scores are 0.75 (hunk 1) and 0.95 (hunk 3).
  std::vector<std::string> base;
  for (int i = 0; i < 20; ++i) base.push_back("token" + std::to_string(100 + i));
  auto join = [](const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += w + " ";
    return s;
  };
  std::vector<std::string> h1(base.begin(), base.begin() + 15);  // 15 of 20 shared: 0.75
  std::vector<std::string> h3(base.begin(), base.begin() + 19);  // 19 of 20: 0.95
  std::vector<HunkRef> hunks = {Hunk(0, "f.txt", {"zzzz"}), Hunk(1, "f.txt", {join(h1)}),
                                Hunk(2, "f.txt", {"qqqq"}), Hunk(3, "f.txt", {join(h3)})};
  // Shuffled order defeats the word n-grams but keeps the tokens.
  std::vector<std::string> shuffled(base.rbegin(), base.rend());
  std::vector<SessionEvent> events = {Edit("f.txt", join(shuffled))};
  auto r = Match(events, hunks, DefaultConfig());
  ASSERT_EQ(r.Outcomes.size(), 1u);
  // Hunk 3 scores higher, but the first score above the threshold is kept, so the order of the
  // hunks decides here, not the best score.
  EXPECT_EQ(r.Outcomes[0].HunkIndex, 1);
  EXPECT_EQ(r.Outcomes[0].Tier, 2);
  EXPECT_DOUBLE_EQ(r.Outcomes[0].Score, 0.75);
  EXPECT_EQ(r.Tier2HunkIndexes, (std::set<int>{1}));

  // A later hunk that holds the edit word for word takes it at tier 1.
  hunks.push_back(Hunk(4, "f.txt", {join(shuffled) + " tail"}));
  // The new hunk holds the twenty words in the edit's order, so their word 5-grams match. The
  // search therefore cannot stop at the fuzzy hit on hunk 1.
  r = Match(events, hunks, DefaultConfig());
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].HunkIndex, 4);
  EXPECT_EQ(r.Outcomes[0].Tier, 1);
}

TEST(Match, ThresholdIsStrict) {
  // 7 shared tokens of 10: exactly 0.7.
  std::vector<HunkRef> hunks = {
      Hunk(0, "f", {"aaaa1 aaaa2 aaaa3 aaaa4 aaaa5 aaaa6 aaaa7 bbbb1 bbbb2 bbbb3"})};
  // Reversing the words leaves no shared word 5-gram, so the score alone decides, and it has to
  // exceed the threshold, not just equal it.
  std::vector<SessionEvent> events = {Edit("f", "aaaa7 aaaa6 aaaa5 aaaa4 aaaa3 aaaa2 aaaa1")};
  auto r = Match(events, hunks, DefaultConfig());
  EXPECT_TRUE(r.Outcomes.empty());
  EXPECT_TRUE(r.RelevantEvents.empty());
}

TEST(Match, LaterEventsOnTheSameHunk) {
  std::vector<HunkRef> hunks = {
      Hunk(0, "f", {"aaaa1 aaaa2 aaaa3 aaaa4 aaaa5 aaaa6 aaaa7 aaaa8 aaaa9 bbbb1"})};
  SessionEvent fuzzy = Edit("f", "aaaa9 aaaa8 aaaa7 aaaa6 aaaa5 aaaa4 aaaa3 aaaa2 aaaa1");  // 0.9
  SessionEvent skipped = Edit("f", "   ");
  skipped.Kind = "edit";
  // Five words in the hunk's own order match exactly, although a token score of 5 / 10 would fail
  // the fuzzy tier.
  SessionEvent exact = Edit("f", "aaaa3 aaaa4 aaaa5 aaaa6 aaaa7");
  std::vector<SessionEvent> events = {fuzzy, fuzzy, skipped, exact};
  auto r = Match(events, hunks, DefaultConfig());
  // The second fuzzy event adds no outcome because the hunk is already taken at tier 2. The exact
  // one does, because it raises the hunk to tier 1.
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_EQ(r.Outcomes[0].EventIndex, 0);
  EXPECT_EQ(r.Outcomes[1].EventIndex, 3);  // positions of skipped events are kept
  EXPECT_EQ(r.MatchedEvents, (std::map<int, int>{{0, 2}, {3, 1}}));
  // Event 1 has no outcome of its own, yet it counts as relevant at tier 2 because its text fits
  // the hunk.
  EXPECT_EQ(r.RelevantEvents, (std::map<int, int>{{0, 2}, {1, 2}, {3, 1}}));
  EXPECT_EQ(r.Tier1HunkIndexes, (std::set<int>{0}));
  EXPECT_TRUE(r.Tier2HunkIndexes.empty());
  auto links = BuildHunkLinks(Commits(hunks), events, r);
  EXPECT_EQ(links[0].Tier, 1);
}

TEST(Match, TemporalPairsWithoutTextualMatch) {
  const int64_t t = 1'700'000'000'000;
  std::vector<HunkRef> hunks = {Hunk(0, "f", {"x"}, t), Hunk(1, "f", {"y"}, t + 60'000),
                                Hunk(2, "f", {"z"}, t - 60'000), Hunk(3, "g", {"w"}, t)};
  std::vector<SessionEvent> events = {Edit("f", "completely different text", t),
                                      Edit("f", "no time here", 0)};
  auto r = Match(events, hunks, DefaultConfig());
  // The first event pairs with hunks 0, 1 and 2. Hunk 2 was committed a minute before the edit, so
  // distance counts in both directions. Hunk 3 has the right time but another path.
  EXPECT_EQ(r.Tier3Pairs, 3);
  auto links = BuildHunkLinks(Commits(hunks), events, r);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(links[i].Authorship, "unknown");
    EXPECT_EQ(links[i].Tier, 3);
    EXPECT_EQ(links[i].Confidence, 0);
    EXPECT_TRUE(links[i].SessionID.empty());
  }
  EXPECT_EQ(links[3].Authorship, "human");
  EXPECT_EQ(base::json::Encode(ToJSON(links[3])).value(),
            R"({"hunkID":"c3:g:1-1","tier":0,"confidence":0,"authorship":"human"})");
}

TEST(Match, ConfigDefaults) {
  // The times lie 29 minutes apart, inside the default window but far outside one millisecond, so
  // the number of pairs shows which window was used.
  std::vector<HunkRef> hunks = {Hunk(0, "f", {"x"}, 100 + 29 * 60'000)};
  std::vector<SessionEvent> events = {Edit("f", "other words", 100)};
  // A threshold of 0 brings back every default, the 30-minute window included.
  EXPECT_EQ(Match(events, hunks, {0, std::chrono::milliseconds(1), 1}).Tier3Pairs, 1);
  EXPECT_EQ(Match(events, hunks, {0.5, std::chrono::milliseconds(1), 0}).Tier3Pairs, 0);
  EXPECT_EQ(Match(events, hunks, {0.5, std::chrono::milliseconds(0), 0}).Tier3Pairs, 1);
}

TEST(HunkIDs, AtLeastOneLine) {
  EXPECT_EQ(HunkID({"c", "src/app.ts", std::vector<std::string>(12, "x"), 0}), "c:src/app.ts:1-12");
  EXPECT_EQ(HunkID({"c", "a", {}, 0}), "c:a:1-1");
}

TEST(Fingerprint, RawIDsThenHash) {
  SessionEvent ev = Edit("a.txt", "new");
  ev.OldText = "old";
  ev.TS = 42;
  ev.Raw = RawMembers{{"uuid", "\"abc\""}};
  EXPECT_EQ(EventFingerprint(ev), "abc");
  // A null or an empty string is passed over for the next ID member, and a number is used as
  // written, without the blanks around it.
  ev.Raw = RawMembers{{"uuid", "null"}, {"id", " 17 "}};
  EXPECT_EQ(EventFingerprint(ev), "17");
  ev.Raw = RawMembers{{"uuid", "\"\""}, {"messageId", "\"m-1\""}};
  EXPECT_EQ(EventFingerprint(ev), "m-1");
  ev.Raw = RawMembers{{"name", "\"Write\""}};
  // The separator has to be a char: the literal "\0" would append nothing and the fields would run
  // together.
  std::string joined = std::string("claude") + '\0' + "s1" + '\0' + "42" + '\0' + "a.txt" + '\0' +
                       base::crypto::Sha256Hex("old") + '\0' + base::crypto::Sha256Hex("new");
  EXPECT_EQ(EventFingerprint(ev), base::crypto::Sha256Hex(joined));
  ev.Raw.reset();
  EXPECT_EQ(EventFingerprint(ev).size(), 64u);
}

}  // namespace
}  // namespace vorn::capture::matcher
