// `vorn review` after the model legs, end to end through the built executable against the fake
// model service: anchors checked against the change, duplicates folded (with the adjudicator
// model for look-alikes), the judge's verdicts, and the cap without a judge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/json.h"
#include "support/files.h"
#include "support/review_fixture.h"

namespace vorn {
namespace {

using base::json::Json;
using test::ModelAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

using test::kJudge;
using test::kModelA;
using test::kModelB;
constexpr const char* kSecret = "TOP-SECRET-TARGET-CONTENT";

std::string twentyLines(bool changed) {
  std::string out;
  for (int i = 1; i <= 20; i++)
    out += (changed && i == 10 ? std::string("func stepTen() { retryForever() }")
                               : "func step" + std::to_string(i) + "() {}") +
           "\n";
  return out;
}

Json rec(const std::string& title, const std::string& summary, const std::string& evidence) {
  return {{"title", title},
          {"summary", summary},
          {"benefit", "fewer surprises"},
          {"recommendation", "make this " + title},
          {"strength", "Worth exploring"},
          {"evidence", Json::array({evidence})}};
}

std::string answer(const std::vector<Json>& recs) {
  return "My review:\n" + Json{{"recommendations", recs}}.dump();
}

class ReviewVerifyE2E : public test::ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    UseCloud();
    test::WriteFile(home.Root() + "/outside/secret.txt", std::string(kSecret) + "\n");
    repo.Write("app.go", twentyLines(false));
    ASSERT_EQ(::symlink((home.Root() + "/outside/secret.txt").c_str(), repo.Path("link.txt").c_str()), 0);
    repo.Commit("first");
    repo.Write("app.go", twentyLines(true));  // line 10 changes; its hunk covers lines 7 to 13
  }
  static const Json* Find(const Json& doc, const std::string& id) {
    for (const auto& f : doc["findings"])
      if (f["id"] == id) return &f;
    return nullptr;
  }
  static Strings Anchors(const Json& f) {
    Strings out;
    if (f.contains("anchors"))
      for (const auto& a : f["anchors"])
        out.push_back(a["file"].get<std::string>() + ":" + std::to_string(a["line"].get<int>()));
    return out;
  }
  static Strings EvidenceLabels(const Json& f) {
    Strings out;
    for (const auto& e : f["evidence"]) out.push_back(e["label"]);
    return out;
  }
};

TEST_F(ReviewVerifyE2E, AnchorsStayOnTheChangeAndTheJudgeDecides) {
  // The first anchor has no file, so the finding keeps every anchor the model wrote.
  Json spread = rec("Retry loop never ends", "retryForever spins without bound",
                    "app.go retries; also link.txt, /etc/passwd and ../x");
  spread["anchors"] =
      Json::parse(R"([{"file":"","line":0},{"file":"app.go","line":18},{"file":"./app.go","line":10},
      {"file":"app.go","line":8},{"file":"/etc/passwd","line":1},{"file":"../x","line":1},{"file":"link.txt","line":1}])");
  auto located = [](const std::string& title, const std::string& summary, const std::string& file) {
    Json r = rec(title, summary, "reached from app.go");
    r["file"] = file;
    r["line"] = 1;
    return r;
  };
  std::vector<Json> recs = {spread, located("Password table exposure", "credentials readable", "/etc/passwd"),
                            located("Parent directory escape", "sibling checkout written", "../x"),
                            located("Linked notes leak", "see `link.txt` for tokens", "link.txt"),
                            rec("Naming nit", "variable spelled oddly", "app.go:10")};
  fake.On(kModelA, "static", ModelAnswer::Canned(answer(recs)));
  Json verdicts = Json::array();
  for (int i = 1; i <= 5; i++)
    verdicts.push_back({{"candidate_id", "bedrock-a.ai.review." + std::to_string(i)},
                        {"analysis", "checked"},
                        {"verdict", "confirmed"},
                        {"impact", i == 5 ? "cosmetic" : "breaking"},
                        {"severity", 4},
                        {"confidence", 0.9},
                        {"verification_note", "seen in the file"}});
  fake.On(kJudge, "candidates", ModelAnswer::Canned(Json{{"results", verdicts}}.dump()));

  Json doc = Review();
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
  ASSERT_EQ(doc["findings"].size(), 4u) << "the cosmetic finding is removed";
  EXPECT_EQ(Find(doc, "bedrock-a.ai.review.5"), nullptr);
  const Json* f1 = Find(doc, "bedrock-a.ai.review.1");
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(Anchors(*f1), (Strings{"app.go:8", "app.go:10"}))
      << "added and context lines of the hunk; not line 18";
  for (const char* id : {"bedrock-a.ai.review.2", "bedrock-a.ai.review.3", "bedrock-a.ai.review.4"}) {
    const Json* f = Find(doc, id);
    ASSERT_NE(f, nullptr) << id;
    EXPECT_TRUE(Anchors(*f).empty()) << id << ": its own file is no location";
    EXPECT_FALSE(f->contains("file")) << id << ": nor the reported file";
  }
  for (const auto& f : doc["findings"]) {
    EXPECT_EQ(f["strength"], "Strong");
    EXPECT_EQ(f["evidence"].back()["label"], "Judge verification");
    EXPECT_EQ(f["evidence"].back()["value"], "seen in the file");
  }

  // What the judge read: the named files, with content only from inside the repository. (The
  // findings that share a line with the first were put to the adjudicator, the same model.)
  const auto calls = fake.Calls();
  bool judged = false;
  for (const auto& c : calls) {
    EXPECT_EQ(c.input.find(kSecret), std::string::npos) << c.model;
    if (c.model != kJudge || c.input.find("\"candidates\"") == std::string::npos) continue;
    judged = true;
    EXPECT_EQ(c.max_tokens, 32000);
    Json req = base::json::Parse(c.input).value();
    for (const auto& cand : req["candidates"]) {
      if (cand["candidate_id"] != "bedrock-a.ai.review.4") continue;
      EXPECT_EQ(cand["named_files"], Json::array({"app.go", "link.txt"}));
      ASSERT_EQ(cand["file_content_snippets"].size(), 1u);
      EXPECT_EQ(cand["file_content_snippets"][0]["file"], "app.go");
    }
  }
  EXPECT_TRUE(judged);
}

// A judge that refuses leaves every candidate unverified: the page keeps its warning and says
// which findings are unverified and how many the cap of three left out, a Strong one among them.
TEST_F(ReviewVerifyE2E, ARefusingJudgeSaysWhatIsUnverifiedAndWhatTheCapDropped) {
  std::vector<Json> recs;
  for (const char* title : {"Shell injection in runner", "Unbounded retry loop", "Leaked descriptor",
                            "Missing timeout", "Racy counter"}) {
    Json r = rec(title, std::string(title) + " in app.go", "app.go:10");
    r["strength"] = "Strong";
    recs.push_back(r);
  }
  fake.On(kModelA, "static", ModelAnswer::Canned(answer(recs)));
  fake.On(kJudge, "candidates",
          ModelAnswer::Canned("I can't help with verifying these findings.", "refusal"));
  test::VornResult raw;
  Json doc = Review(&raw);
  ASSERT_EQ(doc["findings"].size(), 3u);
  EXPECT_EQ(
      Reasons(doc),
      (Strings{"1 of 1 finding verification batches failed: judge model refused to answer (stop reason "
               "refusal), so no verdicts could be read (decode judge JSON: the model answered prose, not "
               "JSON)",
               "findings 1 to 3 below are unverified; the cap of 3 on unverified findings left out 2 "
               "more, 2 of them Blocking or Strong"}));
  for (const auto& f : doc["findings"]) {
    EXPECT_EQ(f["evidence"].back()["label"], "Verification");
    EXPECT_EQ(f["evidence"].back()["value"], "unverified: the verification model gave no verdict on it");
  }
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto md = test::RunVorn({"review", "--no-publish"}, o);
  // One short line per reason below the warning; the whole text under --verbose. No finding
  // could be verified, so the warning vouches for none.
  EXPECT_THAT(md.out,
              HasSubstr("> Warning: the AI review ran degraded; no finding below could be verified, and "
                        "this review saw less than a healthy one would:\n> - 1 of 1 finding verification "
                        "batches failed: judge model refused to answer"));
  EXPECT_THAT(md.out, HasSubstr("\n> - findings 1 to 3 below are unverified; the cap of 3"));
}

// A finding at a line its file does not have keeps the file, and says so.
TEST_F(ReviewVerifyE2E, ALinePastTheEndOfItsFileIsSaid) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  Json past =
      rec("Retry loop never ends", "retryForever spins without bound", "app.go:10 calls retryForever");
  past["file"] = "app.go";
  past["line"] = 99;
  fake.On(kModelA, "static", ModelAnswer::Canned(answer({past})));
  Json doc = Review();
  ASSERT_EQ(doc["findings"].size(), 1u);
  const Json& f = doc["findings"][0];
  EXPECT_EQ(f["file"], "app.go");
  EXPECT_FALSE(f.contains("line"));
  bool said = false;
  for (const auto& e : f["evidence"])
    said = said || (e["label"] == "Location" &&
                    e["value"] == "line 99 is past the end of `app.go`, which has 20 line(s)");
  EXPECT_TRUE(said) << f.dump(2);

  // The default page says it too.
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto md = test::RunVorn({"review", "--no-publish"}, o);
  EXPECT_EQ(md.status, 0) << md.err;
  EXPECT_THAT(md.out, HasSubstr("**Location:** line 99 is past the end of `app.go`, which has 20 line(s)"));
}

// A CI script annotates from file and line: one finding or two, each has its first anchor's.
TEST_F(ReviewVerifyE2E, EveryFindingCarriesTheFileAndLineOfItsFirstAnchor) {
  home.Set("VORN_REVIEW_AI", "0");
  home.Set("VORN_REVIEW_JUDGE", "0");
  for (size_t n : {1u, 2u}) {
    if (n == 1) repo.Write("run.c", "#include <stdlib.h>\nvoid run(const char* cmd) {\n  system(cmd);\n}\n");
    if (n == 2) repo.Write("tool.py", "import os\n\n\ndef run(cmd):\n    os.system(cmd)\n");
    Json doc = Review();
    size_t anchored = 0;
    for (const auto& f : doc["findings"]) {
      if (!f.contains("anchors")) continue;
      anchored++;
      EXPECT_EQ(f["file"], f["anchors"][0]["file"]) << f.dump(2);
      EXPECT_EQ(f["line"], f["anchors"][0]["line"]) << f.dump(2);
    }
    EXPECT_EQ(anchored, n) << doc["findings"].dump(2);
  }
}

// Two legs word one defect with no word in common, on the same line: the pair is put to the
// adjudicator, which folds it.
TEST_F(ReviewVerifyE2E, OneDefectInDisjointWordsOnOneLineIsOneFinding) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  auto at10 = [](const std::string& title, const std::string& summary) {
    Json r = rec(title, summary, "app.go:10");
    r["file"] = "app.go";
    r["line"] = 10;
    return r;
  };
  fake.On(kModelA, "static",
          ModelAnswer::Canned(answer(
              {at10("Leaked xstrdup copy in credential_getpass", "the xstrdup result is never freed")})));
  fake.On(
      kModelB, "static",
      ModelAnswer::Canned(answer({at10("Memory leak of duplicated string", "allocation lost on return")})));
  fake.On(kJudge, "pairs",
          ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":true,"reason":"one leak"}]})"));
  Json doc = Review();
  ASSERT_EQ(doc["findings"].size(), 1u) << doc["findings"].dump(2);
  EXPECT_EQ(doc["findings"][0]["corroboration"].size(), 2u);
  EXPECT_EQ(doc["findings"][0]["file"], "app.go");
  EXPECT_EQ(doc["findings"][0]["line"], 10);
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
}

TEST_F(ReviewVerifyE2E, WithoutTheJudgeFivePerLegLeaveThree) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  const Strings words = {"alpha",  "bravo",  "charlie", "delta",  "echo",    "foxtrot",  "golf",    "hotel",
                         "india",  "juliet", "kilo",    "lima",   "mike",    "november", "oscar",   "papa",
                         "quebec", "romeo",  "sierra",  "tango",  "uniform", "victor",   "whiskey", "xray",
                         "yankee", "zulu",   "amber",   "basalt", "cobalt",  "dune"};
  auto leg = [&](int first, bool strong_second) {
    std::vector<Json> recs;
    for (int i = 0; i < 5; i++) {
      int w = (first + i) * 3 % 30;
      Json r = rec(words[w] + " " + words[(w + 1) % 30], "the " + words[(w + 2) % 30], "in app.go");
      if (strong_second && i == 1) r["strength"] = "Strong";
      recs.push_back(r);
    }
    return answer(recs);
  };
  fake.On(kModelA, "static", ModelAnswer::Canned(leg(0, false)));
  fake.On(kModelB, "static", ModelAnswer::Canned(leg(5, true)));
  Json doc = Review();
  Strings ids;
  for (const auto& f : doc["findings"]) ids.push_back(f["id"]);
  EXPECT_EQ(ids, (Strings{"bedrock-b.ai.review.2", "bedrock-a.ai.review.1", "bedrock-a.ai.review.2"}));
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
  for (const auto& c : fake.Calls())
    EXPECT_NE(c.model, kJudge) << "neither judge nor adjudicator had anything to do";
}

TEST_F(ReviewVerifyE2E, IdenticalLegAnswersMerge) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  Json same =
      rec("Retry loop never ends", "retryForever spins without bound", "app.go:10 calls retryForever");
  same["file"] = "app.go";
  same["line"] = 10;
  fake.On("", "static", ModelAnswer::Canned(answer({same})));
  Json doc = Review();
  ASSERT_EQ(doc["findings"].size(), 1u);
  const Json& f = doc["findings"][0];
  EXPECT_EQ(f["id"], "bedrock-a.ai.review.1");
  EXPECT_EQ(f["corroboration"], Json::array({"Bedrock A (claude-opus-4-6 via VORN Cloud)",
                                             "Bedrock B (claude-opus-4-5-20251101 via VORN Cloud)"}));
  EXPECT_EQ(f["evidence"].back()["label"], "Corroboration");
  EXPECT_EQ(f["evidence"].back()["value"],
            "Raised independently by 2 reviewers: Bedrock A (claude-opus-4-6 via VORN Cloud), Bedrock B "
            "(claude-opus-4-5-20251101 via VORN Cloud)");
  EXPECT_EQ(Anchors(f), Strings{"app.go:10"});
  EXPECT_EQ(f["merged_findings"][0]["id"], "bedrock-b.ai.review.1");
}

TEST_F(ReviewVerifyE2E, TheJudgeModelComesFromReviewMd) {
  repo.Write("REVIEW.md", "Use claude-sonnet-9 as the judge model.\n");
  Json one = rec("Retry loop never ends", "retryForever spins without bound", "app.go:10 calls retryForever");
  fake.On(kModelA, "static", ModelAnswer::Canned(answer({one})));
  fake.On(
      "us.anthropic.claude-sonnet-9", "candidates",
      ModelAnswer::Canned(
          R"({"results":[{"candidate_id":"bedrock-a.ai.review.1","verdict":"confirmed","impact":"functional","confidence":0.8}]})"));
  Json doc = Review();
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0]["strength"], "Worth exploring");
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
}

void LookAlikeLegs(test::FakeModelService& fake) {
  fake.On(kModelA, "static",
          ModelAnswer::Canned(answer({rec("Retry loop never ends in app.go",
                                          "the retry loop in app.go spins forever", "app.go:10")})));
  fake.On(kModelB, "static",
          ModelAnswer::Canned(
              answer({rec("Endless retry loop", "app.go retry loop spins after failure", "app.go:10")})));
}

TEST_F(ReviewVerifyE2E, LookAlikesGoToTheAdjudicator) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  LookAlikeLegs(fake);
  fake.On(kJudge, "pairs",
          ModelAnswer::Canned(
              R"(Verdicts: {"results":[{"pair_id":"p0-1","same_defect":true,"reason":"one loop"}]})"));
  Json doc = Review();
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0]["corroboration"].size(), 2u);
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
  int asked = 0;
  for (const auto& c : fake.Calls()) {
    if (c.model != kJudge) continue;
    asked++;
    EXPECT_EQ(c.max_tokens, 4000);
    Json req = base::json::Parse(c.input).value();
    EXPECT_EQ(req["pairs"][0]["pair_id"], "p0-1");
    EXPECT_EQ(req["pairs"][0]["finding_a"]["title"], "Retry loop never ends in app.go");
    EXPECT_EQ(req["pairs"][0]["finding_b"]["files"], Json::array({"app.go"}));
  }
  EXPECT_EQ(asked, 1) << "after the legs' merge the driver's pass has no pair left";
}

// Two legs that word one defect differently, answered as two: the pair is put to the model once,
// by the legs' pass; the driver's pass over the same findings reads that verdict. One model round
// of de-duplication, and the same two findings as asking twice would give.
TEST_F(ReviewVerifyE2E, LegsWordingOneDefectDifferentlyCostOneAdjudicationRound) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  LookAlikeLegs(fake);
  fake.On(
      kJudge, "pairs",
      ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":false,"reason":"two loops"}]})"));
  Json doc = Review();
  EXPECT_EQ(doc["findings"].size(), 2u);
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
  std::map<std::string, int> calls;
  for (const auto& c : fake.Calls()) calls[c.model]++;
  EXPECT_EQ(calls, (std::map<std::string, int>{{kModelA, 1}, {kModelB, 1}, {kJudge, 1}}));
}

TEST_F(ReviewVerifyE2E, AFailingAdjudicatorLeavesBothAndSaysWhy) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  LookAlikeLegs(fake);
  fake.On(kJudge, "pairs", ModelAnswer::Status(500, "adjudicator down"));
  Json doc = Review();
  EXPECT_EQ(doc["findings"].size(), 2u);
  ASSERT_EQ(Reasons(doc).size(), 1u);
  EXPECT_THAT(Reasons(doc)[0], ::testing::StartsWith("1 candidate duplicate pair(s) were not adjudicated, so "
                                                     "near-duplicate findings may remain: "));
  EXPECT_THAT(Reasons(doc)[0], HasSubstr("adjudicator down"));
}

// Each model is told every key of the answer it must give and every rule it works by, as the
// prompts reach the model. The legs answer with anchors alone, as the prompt allows, and the
// finding is still anchored on its changed line.
TEST_F(ReviewVerifyE2E, ThePromptsNameTheWholeAnswerAndEveryRule) {
  auto anchored = [](const std::string& title, const std::string& summary) {
    Json r = rec(title, summary, "retryForever is called on every step");
    r["anchors"] = Json::array({{{"file", "app.go"}, {"line", 10}}});
    return r;
  };
  fake.On(kModelA, "static",
          ModelAnswer::Canned(answer(
              {anchored("Retry loop never ends in app.go", "the retry loop in app.go spins forever")})));
  fake.On(
      kModelB, "static",
      ModelAnswer::Canned(answer({anchored("Endless retry loop", "app.go retry loop spins after failure")})));
  fake.On(kJudge, "pairs",
          ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":true,"reason":"one loop"}]})"));
  fake.On(kJudge, "candidates",
          ModelAnswer::Canned(
              R"({"results":[{"candidate_id":"bedrock-a.ai.review.1","analysis":"`retryForever()` on line 10",
              "verdict":"confirmed","impact":"breaking","severity":4,"confidence":0.9,"verification_note":"seen"}]})"));
  Json doc = Review();
  EXPECT_TRUE(Reasons(doc).empty()) << Reasons(doc)[0];
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(Anchors(doc["findings"][0]), Strings{"app.go:10"});

  std::map<std::string, std::set<std::string>> prompts;  // by the user message's first key
  for (const auto& c : fake.Calls()) {
    Json input = base::json::Parse(c.input).value();
    for (const char* key : {"static", "pairs", "candidates"})
      if (input.contains(key)) prompts[key].insert(c.system);
  }
  struct Expect {
    const char* call;
    std::vector<std::string> phrases;
  };
  const Expect expects[] = {
      {"static",
       {// every key of the answer, anchors and sources included
        R"("overview":)", R"("downstream_impact":)",
        R"("notable_changes":[{"file":"...","line":0,"note":"..."}])", R"("recommendations":[{)",
        R"("title":)", R"("summary":)", R"("benefit":)", R"("recommendation":)",
        R"("strength":"Strong|Worth exploring|Speculative")", R"("evidence":[)",
        R"("file":"...","line":0,"anchors")", R"("anchors":[{"file":"...","line":0}])",
        R"("source_labels":[)", R"("sources":[)",
        // what each is for
        "a recommendation without title", "evidence holds the facts that support it",
        "anchors lists the exact places", "the first anchor is the location",
        "sources is the older name of that list",
        // identity, profiles, triage, the prompt
        "You are VORN Review", "never restate generic audit facts",
        "patch_focused reviews the current change", "prompt_directed lets review_prompt steer",
        "scope_focused reviews the requested scope", "deep_full_spectrum is a full-spectrum review",
        "triage.class and triage.risk_tags", "for mechanical changes report only real breakage",
        "When review_prompt is present, answer it directly",
        // per-profile priorities
        "For patch_focused and pr_summary, look for concrete defects",
        "invalid unless it explains a defect in a changed line",
        "For prompt_directed, report findings where the prompt, the diff and the wider repository meet",
        "For deep_full_spectrum, work through security",
        // authority, vocabulary, evidence
        "review_policy come from the repository's REVIEW.md", "review_reference are fetched guidance",
        "Module, Interface, Implementation, Depth, deep, shallow, seam, adapter, leverage and locality",
        "Do not say component, service, API, boundary or layer", "clues, never findings on their own",
        "static_tool_results are hard evidence", "static.diff_snippets are the primary evidence",
        "code_quality_hints are candidates only",
        // traceability and field content
        "source_refs are the attribution set", "names at least one changed file",
        "The recommendation field is concrete work", "The benefit field states a concrete engineering payoff",
        "If a recommendation has no such payoff, leave it out",
        // architecture, labels, location
        "Only for deep_full_spectrum or the architecture scope", "Apply the deletion test to shallow Modules",
        "in-process, local-substitutable, remote but owned, and true external",
        "labels such as R1 or L2 may appear in evidence", "tied to the provided repository context",
        "return an empty recommendations array",
        "file must be an exact changed path from static.diff_snippets",
        "source_labels lists only the labels you actually relied on",
        // pr_summary, the answer and its size
        "overview is two to three sentences", "notable_changes holds three to six entries",
        "downstream_impact is one to three sentences",
        "leave out overview, notable_changes and downstream_impact", "Answer with JSON only",
        "at most 5 recommendations"}},
      {"pairs",
       {R"({"results":[{"pair_id":string,"same_defect":true|false,"reason":string}]})",
        "one result per pair, using the pair_id given", "VORN review de-duplicator",
        "two AI reviewers reviewed the same code independently",
        "decide whether finding_a and finding_b report the same defect",
        "Same defect: the same root cause in the same code", "Different defects: distinct root causes",
        "ignored error from closing a writer", "exposed through a bind mount",
        "missing request timeout in the same handler", "missing test for a code path",
        "retry loop without jitter", "Judge the defect, not the prose", "When unsure, answer false",
        "the errors are not symmetric", "one short sentence naming the root cause"}},
      {"candidates",
       {R"({"results":[{"candidate_id":string,"analysis":string,"verdict":"confirmed"|"unverified"|"wrong",)",
        R"("impact":"breaking"|"functional"|"cosmetic"|"none","severity":1-5,"confidence":0-1,"verification_note":string}]})",
        "VORN Review Judge",
        "decide which of them a human must review before merge",
        "exactly one JSON object and nothing else",
        "no preamble, no commentary, no summary and no code fence",
        "Write analysis first",
        "as long as it needs to be",
        "No reasoning may stand outside analysis",
        "quote code with backticks, never with a raw double quote",
        "Only confirmed findings survive",
        "Confirm a finding only when the named files",
        "Read absolute claims (never, always, nowhere) literally",
        "names no file counts as a strike",
        "impact rates what the defect does",
        "breaking: incorrect behaviour",
        "functional: behaviour, an API or contract",
        "cosmetic: style, naming, wording or clarity only",
        "none: not a real issue",
        "Reserve breaking and functional",
        "severity runs from 1",
        "verification_note is one line for the reader",
        "exactly one result per candidate_id given, in the given order",
        "Reply with the JSON object alone"}},
  };
  for (const auto& e : expects) {
    ASSERT_EQ(prompts[e.call].size(), 1u) << e.call << ": one prompt, whichever call";
    const std::string& prompt = *prompts[e.call].begin();
    for (const auto& phrase : e.phrases) EXPECT_THAT(prompt, HasSubstr(phrase)) << e.call;
  }
}

// A committed AWS key id is a fact of the change, not a model's opinion: the judge rating the
// rule's finding "functional" leaves it Strong, and the gate fails on it.
TEST_F(ReviewVerifyE2E, ACommittedKeyStaysStrongWhateverTheJudgeRates) {
  repo.Write("cfg.go", "package app\n\nconst awsKey = \"AKIAQ7VR2MK9XT4WL8NB\"\n");
  repo.Git("add", "cfg.go");
  fake.On(kModelA, "static", ModelAnswer::Canned(answer({rec("Naming nit", "odd name", "app.go:10")})));
  fake.On(kJudge, "candidates", test::ConfirmEveryCandidate("functional"));
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto r = test::RunVorn({"review", "--json", "--fail-on", "strong"}, o);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("vorn review: 1 finding(s) at or above \"strong\""));
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const Json* key = nullptr;
  for (const auto& f : (*doc)["findings"])
    if (f["title"] == "Remove hardcoded secrets from source") key = &f;
  ASSERT_NE(key, nullptr) << doc->dump(2);
  EXPECT_EQ((*key)["strength"], "Strong");
  EXPECT_THAT(r.out, Not(HasSubstr("Q7VR2MK9XT4WL8NB")));
  const Json* nit = Find(*doc, "bedrock-a.ai.review.1");
  ASSERT_NE(nit, nullptr) << "the model's finding is judged as before";
  EXPECT_EQ((*nit)["strength"], "Worth exploring");
  for (const auto& c : fake.Calls()) {
    if (c.model == kJudge && c.input.find("\"candidates\"") != std::string::npos) {
      EXPECT_THAT(c.input, Not(HasSubstr("Remove hardcoded secrets"))) << "the key's finding is not judged";
    }
  }
}

}  // namespace
}  // namespace vorn
