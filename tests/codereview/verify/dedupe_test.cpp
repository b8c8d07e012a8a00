// Folding duplicate findings: tokens and files, the verbatim tier, candidate pairs for the
// adjudicator, grouping, the surviving finding and what it carries of the others.
#include "codereview/verify/dedupe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "codereview/finding_ids.h"
#include "codereview/verify/dedupe_ai.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// Copies in iteration order and sorts nothing itself, so comparing with a literal list relies on
// tokenSet iterating in order.
Strings sorted(const tokenSet& s) { return {s.begin(), s.end()}; }

// Every finding starts out Strong, with no line, anchors or recommendation, so a test that wants
// one to win as survivor on those grounds has to set them itself.
Finding finding(std::string id, std::string title, std::string summary = "", std::string file = "") {
  Finding f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  f.Summary = std::move(summary);
  f.File = std::move(file);
  f.Strength = "Strong";
  return f;
}

// Answers from a table of same-defect pair ids and counts what it was asked.
class TableAdjudicator final : public duplicateAdjudicator {
 public:
  // With no arguments it answers "not the same" for every pair. A non-empty fail makes every call
  // fail instead.
  explicit TableAdjudicator(std::set<std::string> same = {}, std::string fail = "")
      : same_(std::move(same)), fail_(std::move(fail)) {}
  Result<std::vector<duplicateVerdict>> AdjudicateDuplicates(
      const Context&, const std::vector<duplicatePairInput>& pairs) const override {
    // Batches may arrive on several threads, and both records are written from this const method,
    // hence the lock and the mutable members.
    std::lock_guard lock(mu_);
    calls++;
    for (const auto& p : pairs) asked.push_back(p.PairID);
    // Comes after the recording, so a call that fails still shows up in calls and asked.
    if (!fail_.empty()) return Fail(fail_);
    std::vector<duplicateVerdict> out;
    // Each asked pair gets a verdict, a no included, so pairs missing from the table count as
    // adjudicated and not as unresolved.
    for (const auto& p : pairs) out.push_back({p.PairID, same_.contains(p.PairID), ""});
    return out;
  }
  mutable int calls = 0;
  mutable Strings asked;

 private:
  std::set<std::string> same_;
  std::string fail_;
  mutable std::mutex mu_;
};

TEST(DedupeTokens, WordsFilesAndStopWords) {
  EXPECT_EQ(dedupeStopWords().size(), 92u);
  // Text is lower-cased, "the" and "calls" go as stop words, and punctuation at the ends is
  // stripped while the dot inside a.b stays. A plural loses just its final s, so retries becomes
  // retrie. The é ends its token, which leaves caf.
  EXPECT_EQ(sorted(dedupeTokens("The Handler CALLS uses; retries... -flags- a.b café")),
            (Strings{"a.b", "caf", "flag", "handler", "retrie", "uses"}));
  // A double s is no plural, and uses also keeps its ending, while tokens loses its s.
  EXPECT_EQ(singularize("class"), "class");
  EXPECT_EQ(singularize("uses"), "uses");
  EXPECT_EQ(singularize("tokens"), "token");
  // A slash is enough to pass as a path, as docs/readme shows. A bare name is judged more
  // strictly: main.go passes, but a.go, build.x2 and README give an empty string. What passes is
  // trimmed and lower-cased.
  struct Case {
    std::string in, want;
  } files[] = {
      {"main.go", "main.go"},
      {" Config.YAML ", "config.yaml"},
      {"docs/readme", "docs/readme"},
      {"a.go", ""},
      {"build.x2", ""},
      {"README", ""},
      {"", ""},
      {"src/A.go", "src/a.go"},
  };
  for (const auto& c : files) EXPECT_EQ(normalizeDedupeFile(c.in), c.want) << c.in;
  // The title gives src/pool.go once the backticks and the :12 are off. The web address and the
  // path that climbs out with ../ give nothing.
  Finding f =
      finding("x", "Leak in `src/pool.go:12`", "see https://example.com/a.html and ../up.go", "Main.go");
  f.Anchors = {{"lib/Util.go", 3}};
  // Evidence values are searched as well: cfg/app.yaml is picked up, and the bare README beside it
  // is not.
  f.Evidence = {{"Evidence", "also README and cfg/app.yaml"}};
  EXPECT_EQ(sorted(findingFiles(f)), (Strings{"cfg/app.yaml", "lib/util.go", "main.go", "src/pool.go"}));
}

// A finding's own file and its anchors name a file whatever it is called; a bare name picked out
// of the text has to look like one.
TEST(DedupeFindings, AFindingsOwnFileCountsWhateverItsName) {
  struct Case {
    std::string file, want;
  } own[] = {{"a.c", "a.c"},
             {"main.h", "main.h"},
             {"x.go", "x.go"},
             {"README", "readme"},
             {" ./Src/A.C ", "src/a.c"}};
  // Each name is tried first as the finding's own file and then as its only anchor; the two routes
  // must normalise alike, down to dropping the ./ and the capitals.
  for (const auto& c : own) {
    EXPECT_EQ(sorted(findingFiles(finding("f", "t", "", c.file))), Strings{c.want}) << c.file;
    Finding anchored = finding("f", "t");
    anchored.Anchors = {{c.file, 3}};
    EXPECT_EQ(sorted(findingFiles(anchored)), Strings{c.want}) << "anchor " << c.file;
  }
  // Names as short as these count in the table above, where they are a finding's own file; found
  // only in running text they are ignored.
  EXPECT_EQ(sorted(findingFiles(finding("f", "Leak in a.go and x.c", "see README"))), Strings{});

  // The same wording in two files is two findings, and nobody is asked.
  const std::string body =
      "the return value of strbuf_realpath is ignored so an error leaves the buffer empty";
  TableAdjudicator none;
  auto two =
      dedupeFindings(Context{}, &none,
                     {finding("bedrock-a.ai.review.1", "Unchecked realpath result", body, "abspath.c"),
                      finding("bedrock-a.ai.review.2", "Unchecked realpath result", body, "advice.c")});
  EXPECT_EQ(findingIDs(two.Findings), (Strings{"bedrock-a.ai.review.1", "bedrock-a.ai.review.2"}));
  // Zero here means the two never became a candidate pair; it is not that they were asked about
  // and judged different.
  EXPECT_EQ(two.Gated, 0);
  EXPECT_EQ(none.calls, 0);

  // Both legs on one bare-named file: a candidate pair, which the adjudicator folds.
  Finding a = finding("bedrock-a.ai.review.1", "Credential helper leaks password",
                      "The credential helper writes the password to stderr when the helper exits early",
                      "credential.c");
  Finding b = finding("bedrock-b.ai.review.1", "Password printed on helper failure",
                      "When the helper fails, credential_fill prints the password into the error output");
  // This finding has no file of its own, so the anchor alone supplies the file it shares with the
  // other one.
  b.Anchors = {{"credential.c", 212}};
  // Pair ids are built from positions in the input list: p0-1 is the first finding against the
  // second.
  TableAdjudicator same({"p0-1"});
  auto paired = dedupeFindings(Context{}, &same, {a, b});
  EXPECT_EQ(paired.Gated, 1);
  EXPECT_EQ(same.asked.size(), 1u);
  EXPECT_EQ(findingIDs(paired.Findings), Strings{"bedrock-b.ai.review.1"})
      << "more anchors make the survivor";
}

// However few the findings, each is cited from its anchors: a script that annotates from file
// and line finds them on a one-finding review as on any other.
TEST(DedupeFindings, OneOrTwoFindingsEachCiteTheirFirstAnchor) {
  EXPECT_TRUE(dedupeFindings(Context{}, nullptr, {}).Findings.empty());
  for (size_t n : {1u, 2u}) {
    std::vector<Finding> in;
    for (size_t i = 0; i < n; i++) {
      // The two titles share no words and the files differ, so no pair forms and the findings pass
      // through unmerged.
      Finding f = finding("rule." + std::to_string(i), i ? "Unrelated second matter" : "Key committed");
      f.Anchors = {{"src/k" + std::to_string(i) + ".py", 4}, {"src/z" + std::to_string(i) + ".py", 9}};
      f.Evidence = {{"Corroboration", "stale"}};
      in.push_back(f);
    }
    // A file whose line the anchor check dropped takes its anchored one.
    in[0].File = "src/k0.py";
    TableAdjudicator none;
    auto out = dedupeFindings(Context{}, &none, in);
    ASSERT_EQ(out.Findings.size(), n);
    for (const Finding& f : out.Findings) {
      ASSERT_FALSE(f.Anchors.empty()) << n;
      EXPECT_EQ(f.File, f.Anchors[0].File) << n;
      EXPECT_EQ(f.Line, f.Anchors[0].Line) << n;
      EXPECT_EQ(f.Line, 4) << n;
      EXPECT_TRUE(f.Evidence.empty()) << n << ": a stale corroboration pair goes";
    }
    EXPECT_EQ(out.Gated + out.Adjudicated + out.Merged, 0) << n;
  }
}

// Two findings on one line may be one defect in words that share nothing; only the adjudicator
// can say, so such a pair is always asked, ahead of the look-alikes and never cut by the cap.
TEST(DedupeFindings, APairOnOneLineIsAlwaysAsked) {
  // With own set, the location is written to File and Line as well as to the anchor. Without it
  // only the anchor carries the location, as in the rule's finding below.
  auto at = [](std::string id, std::string title, std::string summary, std::string file, int line, bool own) {
    Finding f = finding(std::move(id), std::move(title), std::move(summary));
    if (own) {
      f.File = file;
      f.Line = line;
    }
    f.Anchors = {{file, line}};
    return f;
  };
  // In the first two cases file and line agree; the second writes the file as x.c and ./x.c, so
  // paths have to be normalised before they are compared. The last two change only the line or
  // only the file, and with no words in common that is enough for the pair not to be asked.
  struct Case {
    std::string name;
    Finding a, b;
    int gated;
  } cases[] = {
      {"two legs, disjoint words, same line",
       at("bedrock-a.ai.review.1", "Leaked xstrdup copy in credential_getpass", "xstrdup result never freed",
          "credential.c", 196, true),
       at("bedrock-b.ai.review.1", "Memory leak of duplicated string", "allocation lost on return",
          "credential.c", 196, true),
       1},
      {"a rule's finding and a model's",
       at("security.quality-hints.1", "Avoid shell execution", "system() runs a shell", "x.c", 5, false),
       at("bedrock-a.ai.review.1", "Command injection via cmd", "untrusted input reaches the interpreter",
          "./x.c", 5, true),
       1},
      {"same file, other lines",
       at("bedrock-a.ai.review.1", "Leaked xstrdup copy", "xstrdup result never freed", "credential.c", 196,
          true),
       at("bedrock-b.ai.review.1", "Memory leak of duplicated string", "allocation lost on return",
          "credential.c", 197, true),
       0},
      {"same line number, other files",
       at("bedrock-a.ai.review.1", "Leaked xstrdup copy", "xstrdup result never freed", "a.c", 5, true),
       at("bedrock-b.ai.review.1", "Memory leak of duplicated string", "allocation lost on return", "b.c", 5,
          true),
       0},
  };
  for (const auto& c : cases) {
    // The table says yes to p0-1, so a pair that is asked folds into one finding and a pair that
    // is not asked leaves two.
    TableAdjudicator same({"p0-1"});
    auto out = dedupeFindings(Context{}, &same, {c.a, c.b});
    EXPECT_EQ(out.Gated, c.gated) << c.name;
    EXPECT_EQ(same.asked.size(), static_cast<size_t>(c.gated)) << c.name;
    EXPECT_EQ(out.Findings.size(), c.gated ? 1u : 2u) << c.name;
  }

  // 23 look-alikes fill the cap; the pair on one line, with nothing in common, is still asked.
  std::vector<Finding> in;
  for (int i = 0; i < 23; i++)
    in.push_back(finding("ai.review." + std::to_string(100 + i), "Pool leak " + std::to_string(i),
                         "word" + std::to_string(i) + " pooled connection leaks", "main.go"));
  // Added last, at positions 23 and 24, so a cap applied in input order would cut exactly this
  // pair, p23-24.
  in.push_back(cases[0].a);
  in.push_back(cases[0].b);
  TableAdjudicator table;
  auto capped = dedupeFindings(Context{}, &table, in);
  // 23 look-alikes make 23 * 22 / 2 = 253 pairs, and the pair on one line is the 254th. The
  // look-alikes are on another file, so they form no pairs with these two.
  EXPECT_EQ(capped.Gated, 254);
  // The pair on one line takes a place within the 200, which leaves 199 for the look-alikes.
  ASSERT_EQ(table.asked.size(), 200u);
  EXPECT_NE(std::find(table.asked.begin(), table.asked.end(), "p23-24"), table.asked.end());
}

TEST(DedupeFindings, TheVerbatimTier) {
  const std::string ten = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
  // Without files the bodies decide: nine shared tokens of ten fold even though the titles differ,
  // while three identical tokens are too few to count. With a shared file both title and body must
  // be alike. A file on one side only, or different files, keeps the findings apart even when the
  // text is the same.
  struct Case {
    std::string name;
    Finding a, b;
    bool merged;
  } cases[] = {
      {"no files, 9 of 10 body tokens", finding("a", "x", ten),
       finding("b", "y", "alpha bravo charlie delta echo foxtrot golf hotel india kilo"), true},
      {"no files, 3 tokens only", finding("a", "x", "alpha bravo charlie"),
       finding("b", "y", "alpha bravo charlie"), false},
      {"one file, one none", finding("a", "x", ten, "main.go"), finding("b", "x", ten), false},
      {"same file, titles and bodies alike", finding("a", "Pool leaks", ten, "main.go"),
       finding("b", "Pool leaks", ten, "main.go"), true},
      {"same file, titles differ", finding("a", "Pool leaks", ten, "main.go"),
       finding("b", "Cache stale", ten, "main.go"), false},
      {"different files", finding("a", "Pool leaks", ten, "main.go"),
       finding("b", "Pool leaks", ten, "other.go"), false},
  };
  for (const auto& c : cases) {
    // This adjudicator says no to everything, so any merge seen here comes from the verbatim tier.
    TableAdjudicator none;
    auto out = dedupeFindings(Context{}, &none, {c.a, c.b});
    EXPECT_EQ(out.Findings.size(), c.merged ? 1u : 2u) << c.name;
    EXPECT_EQ(out.Merged, c.merged ? 1 : 0) << c.name;
    if (c.name == "same file, titles differ") {
      EXPECT_EQ(out.Gated, 1) << "a look-alike pair on a common file goes to the adjudicator";
    } else {
      // Covers the merges as well: the verbatim tier folds a pair without spending a model call on
      // it.
      EXPECT_EQ(none.calls, 0) << c.name;
    }
  }
}

TEST(DedupeFindings, PairsBeyondTheCapStayUnresolved) {
  // 23 look-alikes on one file: 253 candidate pairs, of which 200 are asked.
  std::vector<Finding> in;
  // The summaries share "pooled connection leaks" but each has a word of its own, so the findings
  // are close enough to become candidates and not close enough to fold verbatim.
  for (int i = 0; i < 23; i++)
    in.push_back(finding("ai.review." + std::to_string(100 + i), "Pool leak " + std::to_string(i),
                         "word" + std::to_string(i) + " pooled connection leaks", "main.go"));
  TableAdjudicator table;
  auto out = dedupeFindings(Context{}, &table, in);
  EXPECT_EQ(out.Gated, 253);
  EXPECT_EQ(out.Adjudicated, 200);
  // Gated pairs without a verdict: 253 - 200 = 53 were cut by the cap.
  EXPECT_EQ(out.Unresolved(), 53);
  EXPECT_EQ(table.asked.size(), 200u);
  // 200 pairs in batches of 25 make 8 calls.
  EXPECT_EQ(table.calls, 8);
  // With no adjudicator the candidates are still counted, all of them stay unresolved, and that is
  // not treated as an error.
  auto none = dedupeFindings(Context{}, nullptr, in);
  EXPECT_EQ(none.Adjudicated, 0);
  EXPECT_EQ(none.Unresolved(), 253);
  EXPECT_FALSE(none.Err);
  TableAdjudicator failing({}, "model down");
  auto failed = dedupeFindings(Context{}, &failing, in);
  // Every batch fails, so nothing is adjudicated and the findings are still returned, with the
  // failure's text in Err.
  EXPECT_EQ(failed.Adjudicated, 0);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->text(), "model down");
}

// The legs' pass of a shard and the driver's pass share the review's verdicts: what the first
// asked is answered from them, though the driver sees shard ids and fewer anchors, and only the
// new pairs (here a rule's finding against the models') go to the model. The outcome is what
// asking again would give.
TEST(DedupeFindings, PairsAnEarlierPassAskedAreNotAskedAgain) {
  Finding a = finding("bedrock-a.ai.review.1", "Pool leak in open", "the pool leaks on open", "main.go");
  Finding b = finding("bedrock-b.ai.review.1", "Connection pool drains after errors",
                      "error paths never return connections", "main.go");
  // Two anchors here, cut to one before the second pass, so the memo has to recognise the finding
  // although its anchors changed.
  a.Anchors = {{"main.go", 3}, {"other.go", 9}};
  TableAdjudicator legs;
  // Passed by pointer to both passes: the first fills it and the second reads it, so it has to
  // outlive them.
  duplicateVerdictMemo memo;
  auto first = dedupeFindings(Context{}, &legs, {a, b}, &memo);
  EXPECT_EQ(legs.asked, Strings{"p0-1"});
  ASSERT_EQ(first.Findings.size(), 2u) << "answered as two defects";

  Finding rule = finding("security.quality-hints.1", "Pool leak risk", "a pooled handle leaks", "main.go");
  // Putting the rule's finding first shifts the positions: the pair asked as p0-1 above is p1-2 in
  // this list. A memo keyed by pair id would therefore return the verdict of the wrong pair.
  std::vector<Finding> driver = {rule, first.Findings[0], first.Findings[1]};
  // Starts at 1 because only the models' findings get a shard suffix on their ID; the rule's
  // finding stays as it is.
  for (size_t i = 1; i < driver.size(); i++) {
    driver[i].ID += ".s1";
    if (driver[i].Anchors.size() > 1) driver[i].Anchors.resize(1);
  }
  TableAdjudicator again;
  auto second = dedupeFindings(Context{}, &again, driver, &memo);
  std::sort(again.asked.begin(), again.asked.end());
  // p0-1 and p0-2 both involve the rule's finding at position 0. The third pair, p1-2, is answered
  // from the memo.
  EXPECT_EQ(again.asked, (Strings{"p0-1", "p0-2"})) << "only the rule's pairs";
  // The control run: without a memo all three pairs are asked, and the pass with the memo must
  // match it in findings and counts.
  TableAdjudicator fresh;
  auto asked_all = dedupeFindings(Context{}, &fresh, driver);
  EXPECT_EQ(fresh.asked.size(), 3u);
  EXPECT_EQ(findingIDs(second.Findings), findingIDs(asked_all.Findings));
  EXPECT_EQ(second.Gated, asked_all.Gated);
  // Equal counts mean that a pair answered from the memo is counted as adjudicated, just like one
  // the model answered.
  EXPECT_EQ(second.Adjudicated, asked_all.Adjudicated);
  EXPECT_EQ(second.Unresolved(), 0);

  // A pair judged the same defect is merged from the memo; one whose call failed is asked again.
  duplicateVerdictMemo same_memo;
  TableAdjudicator yes({"p0-1"});
  (void)dedupeFindings(Context{}, &yes, {a, b}, &same_memo);  // only its memo matters here
  TableAdjudicator silent;
  // The findings are given in the opposite order from the pass that filled the memo, so the lookup
  // must not depend on which one comes first.
  auto merged = dedupeFindings(Context{}, &silent, {b, a}, &same_memo);
  EXPECT_EQ(silent.calls, 0);
  EXPECT_EQ(merged.Findings.size(), 1u);
  duplicateVerdictMemo failed_memo;
  TableAdjudicator down({}, "model down");
  (void)dedupeFindings(Context{}, &down, {a, b}, &failed_memo);  // only its memo matters here
  TableAdjudicator retry;
  (void)dedupeFindings(Context{}, &retry, {a, b}, &failed_memo);  // only what it asked matters
  // The failed call left nothing behind in the memo. Had it been stored as a no, the pair would
  // never be asked again.
  EXPECT_EQ(retry.asked, Strings{"p0-1"});
}

TEST(DedupeFindings, GroupsCompareWithTheirFirstMemberOnly) {
  std::vector<Finding> in = {finding("a", "Pool leak in open", "the pool leaks on open", "main.go"),
                             finding("b", "Pool leak in shut", "the pool leaks on shut", "main.go"),
                             finding("c", "Pool leak in reset", "the pool leaks on reset", "main.go")};
  // The table says yes to a-b and b-c but no to a-c. Since b joins a's group, c is compared with a
  // alone, gets a no and starts a group of its own. Chaining through b would have put all three
  // together despite the verdict on a-c.
  TableAdjudicator table({"p0-1", "p1-2"});
  auto out = dedupeFindings(Context{}, &table, in);
  EXPECT_EQ(findingIDs(out.Findings), (Strings{"a", "c"}));
  EXPECT_EQ(out.Merged, 1);
  // All three pairs are asked up front, before grouping, so the b-c verdict counts even though it
  // changes nothing.
  EXPECT_EQ(out.Adjudicated, 3);
}

TEST(DedupeFindings, TheSurvivorAndWhatItCarries) {
  Finding blocking = finding("tools.x", "Build fails", "", "main.go");
  blocking.Strength = "Blocking";
  Finding strong = finding("a", "Build fails", "", "main.go");
  strong.Anchors = {{"main.go", 1}, {"main.go", 2}, {"main.go", 3}};
  // Strength comes before anchors: Blocking with no anchor beats Strong with three.
  EXPECT_TRUE(betterSurvivor(blocking, strong));
  Finding longer = finding("b", "t");
  longer.Recommendation = "  a longer fix  ";
  Finding shorter = finding("a", "t");
  shorter.Recommendation = "fix";
  // The longer recommendation wins although its ID sorts later, so length is compared before the
  // ID.
  EXPECT_TRUE(betterSurvivor(longer, shorter));
  // With everything else equal the lower ID wins, which keeps the choice independent of input
  // order.
  EXPECT_TRUE(betterSurvivor(finding("a", "t"), finding("b", "t")));

  const std::string body = "the pooled connection leaks whenever the handler returns early";
  Finding a = finding("bedrock-a.ai.review.1", "Connection leak", body, "main.go");
  a.Corroboration = {"Bedrock A"};
  a.Evidence = {{"Reviewer", "Bedrock A"}, {"Corroboration", "stale"}};
  // Merging trims source ids and drops blank ones, so " owasp " and b's "owasp" become a single
  // entry.
  a.SourceIDs = {" owasp ", ""};
  a.Anchors = {{"main.go", 4}, {"main.go", 9}};
  a.Line = 9;
  a.ResolvedSources = {{.ID = "L1", .Kind = "checkout", .File = "main.go", .StartLine = 1}};
  Finding b = finding("bedrock-b.ai.review.2", "Connection leak", body, "main.go");
  b.Corroboration = {"Bedrock B"};
  b.Evidence = {{"Reviewer", "Bedrock B"}};
  b.SourceIDs = {"owasp", "nist"};
  b.Anchors = {{"main.go", 9}, {"other.go", 2}};
  // Makes b the survivor; by ID alone a would be first, as both have two anchors and no
  // recommendation.
  b.Strength = "Blocking";
  b.Benefit = "fewer leaks";
  b.ResolvedSources = a.ResolvedSources;
  // File, title and body are the same, so the verbatim tier folds the two and no adjudicator is
  // needed.
  auto out = dedupeFindings(Context{}, nullptr, {a, b});
  ASSERT_EQ(out.Findings.size(), 1u);
  const Finding& f = out.Findings[0];
  EXPECT_EQ(f.ID, "bedrock-b.ai.review.2") << "Blocking beats Strong";
  EXPECT_EQ(f.Strength, "Blocking");
  // The reviewers of both findings are kept, though only b survives.
  EXPECT_EQ(f.Corroboration, (Strings{"Bedrock A", "Bedrock B"}));
  ASSERT_FALSE(f.Evidence.empty());
  EXPECT_EQ(f.Evidence.back().Label, "Corroboration");
  EXPECT_EQ(f.Evidence.back().Value, "Raised independently by 2 reviewers: Bedrock A, Bedrock B");
  // The stale entry that came in with a must not stay beside the new one, so exactly one is left.
  EXPECT_EQ(std::count_if(f.Evidence.begin(), f.Evidence.end(),
                          [](const Evidence& e) { return e.Label == "Corroboration"; }),
            1);
  EXPECT_EQ(f.SourceIDs, (Strings{"owasp", "nist"}));
  // Both findings carry the same resolved source, and the merged one lists it once.
  EXPECT_EQ(f.ResolvedSources.size(), 1u);
  ASSERT_EQ(f.MergedFindings.size(), 1u);
  EXPECT_EQ(f.MergedFindings[0].ID, "bedrock-a.ai.review.1");
  EXPECT_EQ(f.MergedFindings[0].Reviewer, "Bedrock A");
  EXPECT_EQ(f.Benefit, "fewer leaks");
  // b's own file has no line, so no anchor of it leads; its anchors come first, then a's new one.
  Strings anchors;
  for (const auto& x : f.Anchors) anchors.push_back(x.File + ":" + std::to_string(x.Line));
  // main.go:9 is an anchor of both findings and appears once, in b's place; main.go:4 is the only
  // one that a adds.
  EXPECT_EQ(anchors, (Strings{"main.go:9", "other.go:2", "main.go:4"}));
}

TEST(DedupeFindings, OneLegsRepeatsAreDuplicatesMerged) {
  const std::string body = "the pooled connection leaks whenever the handler returns early";
  std::vector<Finding> in;
  for (int i = 1; i <= 3; i++) {
    // The IDs share the prefix bedrock-a, so these are one leg's repeats. No file is set, which
    // leaves the body text to fold them.
    Finding f = finding("bedrock-a.ai.review." + std::to_string(i), "Connection leak", body);
    f.Corroboration = {"Bedrock A"};
    in.push_back(f);
  }
  auto out = dedupeFindings(Context{}, nullptr, in);
  ASSERT_EQ(out.Findings.size(), 1u);
  EXPECT_EQ(out.Merged, 2);
  // One reviewer repeating itself is no independent support, so the label differs from the
  // Corroboration used when two reviewers agree.
  EXPECT_EQ(out.Findings[0].Evidence.back().Label, "Duplicates merged");
  // The count includes the survivor: Merged is 2, but 3 findings went in.
  EXPECT_EQ(out.Findings[0].Evidence.back().Value, "3 near-identical findings from bedrock-a");
}

TEST(DedupeFindings, SingletonsAreNormalisedToo) {
  Finding a = finding("a", "First thing entirely", "", "x.go");
  // The anchor matching the finding's file and line stands second and is repeated, so normalising
  // has to move it to the front.
  a.Anchors = {{"y.go", 2}, {"x.go", 5}, {"x.go", 5}};
  a.Line = 5;
  a.Evidence = {{"Corroboration", "stale"}, {"Evidence", "kept"}};
  a.MergedFindings = {{"m", "", "T", "", ""}, {"m", "", "T", "", ""}};
  // The second finding shares nothing with the first, so a is cleaned up without being merged with
  // anything.
  auto out = dedupeFindings(Context{}, nullptr, {a, finding("b", "Second unrelated matter")});
  ASSERT_EQ(out.Findings.size(), 2u);
  const Finding& f = out.Findings[0];
  EXPECT_EQ(f.MergedFindings.size(), 1u);
  // Only the old corroboration entry is dropped; other evidence on a finding that merged with
  // nothing stays.
  ASSERT_EQ(f.Evidence.size(), 1u);
  EXPECT_EQ(f.Evidence[0].Label, "Evidence");
  ASSERT_FALSE(f.Anchors.empty());
  EXPECT_EQ(f.Anchors[0].File, "x.go") << "the finding's own location leads";
}

TEST(FindingCitation, OnlyAValidatedLocationLeads) {
  Finding outside = finding("a", "t", "", "/etc/passwd");
  outside.Line = 1;
  // The file and line are not among the anchors, and no anchor is made up from them: a location
  // leads only if it is already in the list.
  EXPECT_TRUE(normalizeFindingCitation(outside).Anchors.empty())
      << "a file validation dropped never comes back";
  Finding kept = finding("a", "t", "", "./src/a.go");
  kept.Line = 7;
  kept.Anchors = {{"src/a.go", 3}, {"src/a.go", 7}};
  auto n = normalizeFindingCitation(kept);
  ASSERT_EQ(n.Anchors.size(), 2u);
  EXPECT_EQ(n.Anchors[0].Line, 7);
  EXPECT_EQ(n.Anchors[1].Line, 3);
  Finding fileless = finding("a", "t");
  fileless.Anchors = {{"b.go", 4}};
  auto g = normalizeFindingCitation(fileless);
  // A finding without a file works the other way round: it takes its file and line from its first
  // anchor.
  EXPECT_EQ(g.File, "b.go");
  EXPECT_EQ(g.Line, 4);
}

TEST(FindingProvider, FromTheID) {
  // The provider is the trimmed ID up to its first dot. When nothing stands before the dot, as in
  // " .x", or there is no dot, the whole trimmed ID is used, and an empty ID gives "unknown".
  struct Case {
    std::string id, want;
  } cases[] = {{"bedrock-a.ai.review.1", "bedrock-a"},
               {"tools.static", "tools"},
               {" .x", ".x"},
               {"", "unknown"},
               {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(findingProvider(finding(c.id, "")), c.want) << c.id;
}

}  // namespace
}  // namespace vorn::codereview
