// The verification judge: batches in flight together, the request it sends (named files and
// bounded snippets read only inside the repository), reading its answer, keeping and ranking,
// and the cap on unverified findings.
#include "codereview/verify/judge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "capture/redact/redact.h"
#include "codereview/finding_ids.h"
#include "codereview/models/ai.h"
#include "codereview/rules/quality.h"
#include "support/fake_model_service.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using test::ModelAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

Finding judgedFinding(std::string id, std::string strength = "Strong") {
  Finding f;
  f.ID = std::move(id);
  f.Title = "t " + f.ID;
  f.Strength = std::move(strength);
  return f;
}

judgeResult verdict(std::string id, std::string v, std::string impact, double confidence,
                    std::string note = "") {
  return {std::move(id), "checked", std::move(v), std::move(impact), 3, confidence, std::move(note)};
}

// Confirms every candidate as breaking, except the ids it is told to skip or batches it fails;
// records the batches and how many were in flight at once.
class ScriptedJudge final : public FindingJudge {
 public:
  Result<std::vector<judgeResult>> Judge(const Context&, const judgeRequest& req) const override {
    {
      std::unique_lock lock(mu_);
      sizes.push_back(req.Candidates.size());
      in_flight++;
      max_in_flight = std::max(max_in_flight, in_flight);
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(2),
                   [&] { return static_cast<int>(sizes.size()) >= expect_batches; });
      in_flight--;
    }
    if (!req.Candidates.empty() && req.Candidates[0].CandidateID == fail_first_id) return Fail("batch down");
    std::vector<judgeResult> out;
    for (const auto& c : req.Candidates)
      if (!skip.contains(c.CandidateID)) out.push_back(verdict(c.CandidateID, "confirmed", "breaking", 0.9));
    out.push_back(verdict("never-asked", "confirmed", "breaking", 1));
    return out;
  }
  int expect_batches = 1;
  std::string fail_first_id;
  std::set<std::string> skip;
  mutable std::vector<size_t> sizes;
  mutable int max_in_flight = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int in_flight = 0;
};

TEST(RunJudge, EveryBatchIsInFlightTogether) {
  std::vector<Finding> candidates;
  for (int i = 0; i < 49; i++) candidates.push_back(judgedFinding("ai.review." + std::to_string(100 + i)));
  ScriptedJudge judge;
  judge.expect_batches = 3;
  auto out = runJudge(Context{}, judge, candidates, ReviewContext{});
  std::sort(judge.sizes.begin(), judge.sizes.end());
  EXPECT_EQ(judge.sizes, (std::vector<size_t>{1, 24, 24}));
  EXPECT_EQ(judge.max_in_flight, 3);
  EXPECT_EQ(out.Batches, 3);
  EXPECT_EQ(out.BatchesFailed, 0);
  EXPECT_EQ(out.Judged.size(), 49u);
  EXPECT_TRUE(out.Unjudged.empty());
  EXPECT_EQ(runJudge(Context{}, judge, {}, ReviewContext{}).Batches, 0);
}

TEST(RunJudge, FailedBatchesAndMissingVerdictsAreUnjudged) {
  std::vector<Finding> candidates;
  for (int i = 0; i < 30; i++) candidates.push_back(judgedFinding("ai.review." + std::to_string(100 + i)));
  ScriptedJudge judge;
  judge.expect_batches = 2;
  judge.fail_first_id = "ai.review.124";  // the second batch
  judge.skip = {"ai.review.101", "ai.review.105"};
  auto out = runJudge(Context{}, judge, candidates, ReviewContext{});
  EXPECT_EQ(out.Batches, 2);
  EXPECT_EQ(out.BatchesFailed, 1);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "batch down");
  EXPECT_EQ(out.Unanswered, 2);
  EXPECT_EQ(out.Judged.size(), 22u);
  ASSERT_EQ(out.Unjudged.size(), 8u);
  EXPECT_EQ(out.Unjudged[0].ID, "ai.review.101") << "in batch order";
  EXPECT_EQ(out.Unjudged[1].ID, "ai.review.105");
  EXPECT_EQ(out.Unjudged[2].ID, "ai.review.124");
}

TEST(ApplyJudgeResults, WhatSurvivesAndHowItRanks) {
  struct Case {
    std::string name;
    judgeResult result;
    bool kept;
    std::string strength;
  } cases[] = {
      {"capitals and a blank", verdict("x", "CONFIRMED ", "breaking", 0.9), true, "Strong"},
      {"functional below half", verdict("x", "confirmed", "functional", 0.49), false, ""},
      {"functional at half", verdict("x", "confirmed", "functional", 0.5), true, "Worth exploring"},
      {"breaking, little confidence", verdict("x", "confirmed", "breaking", 0.1), true, "Strong"},
      {"cosmetic", verdict("x", "confirmed", "cosmetic", 1), false, ""},
      {"none", verdict("x", "confirmed", " None", 1), false, ""},
      {"unknown impact ranks functional", verdict("x", "confirmed", "severe", 0.7), true, "Worth exploring"},
      {"empty impact, low confidence", verdict("x", "confirmed", "", 0.2), false, ""},
      {"unverified", verdict("x", "unverified", "breaking", 1), false, ""},
      {"unknown verdict", verdict("x", "plausible", "breaking", 1), false, ""},
  };
  for (const auto& c : cases) {
    auto out = applyJudgeResults({judgedFinding("x", "Blocking")}, {c.result});
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(out[0].Strength, c.strength) << c.name;
    }
  }
  auto later = applyJudgeResults({judgedFinding("x")}, {verdict(" x ", "confirmed", "breaking", 1),
                                                        verdict("x", "wrong", "breaking", 1)});
  EXPECT_TRUE(later.empty()) << "the later result for an id decides";

  auto noted = applyJudgeResults({judgedFinding("x")},
                                 {verdict("x", "confirmed", "breaking", 1, "  `close` is never called  ")});
  ASSERT_EQ(noted.size(), 1u);
  ASSERT_FALSE(noted[0].Evidence.empty());
  EXPECT_EQ(noted[0].Evidence.back().Label, "Judge verification");
  EXPECT_EQ(noted[0].Evidence.back().Value, "`close` is never called");

  Finding corroborated = judgedFinding("d");
  corroborated.Corroboration = {"A", "B"};
  std::vector<judgeResult> results = {
      verdict("a", "confirmed", "functional", 0.9), verdict("b", "confirmed", "breaking", 0.6),
      verdict("c", "confirmed", "breaking", 0.8), verdict("d", "confirmed", "breaking", 0.6),
      verdict("e", "confirmed", "breaking", 0.6)};
  results[4].Severity = 5;
  auto ranked = applyJudgeResults(
      {judgedFinding("a"), judgedFinding("b"), judgedFinding("c"), corroborated, judgedFinding("e")},
      results);
  EXPECT_EQ(findingIDs(ranked), (Strings{"d", "c", "e", "b", "a"}));
}

TEST(CapAdvisoryFindings, TheThreeStrongest) {
  std::vector<Finding> in = {judgedFinding("h", "Worth exploring"), judgedFinding("g", "Strong"),
                             judgedFinding("f", "maybe"),           judgedFinding("e", "Strong"),
                             judgedFinding("d", "Blocking"),        judgedFinding("c", "Worth exploring"),
                             judgedFinding("b", "Strong"),          judgedFinding("a", "Worth exploring")};
  in[1].Corroboration = {"A", "B"};
  EXPECT_EQ(findingIDs(capAdvisoryFindings(in)), (Strings{"d", "g", "b"}));
  EXPECT_EQ(in[0].ID, "h") << "the input is not changed";
  EXPECT_EQ(capAdvisoryFindings({judgedFinding("x")}).size(), 1u);
}

TEST(SplitBlockingToolFindings, OnlyFailingAnalysers) {
  auto [blocking, advisory] = splitBlockingToolFindings(
      {judgedFinding("ai.review.1", "Blocking"), judgedFinding(" tools.static-failure", "Blocking"),
       judgedFinding("tools.static-failure", "Strong"), judgedFinding("tools.other", "blocking")});
  EXPECT_EQ(findingIDs(blocking), Strings{" tools.static-failure"});
  EXPECT_EQ(findingIDs(advisory), (Strings{"ai.review.1", "tools.static-failure", "tools.other"}));
}

// A committed token is a fact of the code: the rule's finding of one keeps its strength past the
// judge and the cap, whatever the judge rates it. Its evidence is the line as the rule redacts it,
// its anchor the line itself.
TEST(SplitBlockingToolFindings, ACommittedTokenKeepsItsStrength) {
  test::TempHome home;
  const std::string root = home.Root() + "/repo";
  int n = 0;
  auto hinted = [&](std::string id, std::string lang, std::string_view line) {
    Finding f = judgedFinding(std::move(id));
    const std::string file = "f" + std::to_string(++n) + "." + lang;
    test::WriteFile(root + "/" + file, "first line\n" + std::string(line) + "\n");
    f.Evidence = {{file + ":2", redactedHintText(lang, line)}};
    f.Anchors = {{file, 2}};
    return f;
  };
  const std::vector<Finding> in = {
      hinted("security.quality-hints.1", "go", R"(const key = "AKIAQ7VR2MK9XT4WL8NB")"),
      hinted("security.quality-hints.2", "py", R"(API_TOKEN = "ghp_Q7vR2mK9xT4wL8nB3cZ6hJ1p")"),
      hinted("security.quality-hints.3", "c", R"(const char *k = "-----BEGIN RSA PRIVATE KEY-----";)"),
      hinted("security.quality-hints.4", "py", R"(password = "correct horse battery")"),
      hinted("bedrock-a.ai.review.1", "go", R"(const key = "AKIAQ7VR2MK9XT4WL8NB")"),  // a model's words
      hinted("security.quality-hints.5", "go", "exec.Command(\"sh\", \"-c\", cmd)"),
  };
  auto [kept, advisory] = splitBlockingToolFindings(in, root);
  EXPECT_EQ(findingIDs(kept),
            (Strings{"security.quality-hints.1", "security.quality-hints.2", "security.quality-hints.3"}));
  EXPECT_EQ(findingIDs(advisory),
            (Strings{"security.quality-hints.4", "bedrock-a.ai.review.1", "security.quality-hints.5"}));
  for (const auto& f : kept) EXPECT_EQ(f.Strength, "Strong") << f.ID;
  // Without the checkout, the markers of the redacted line still tell a key id and a private key.
  EXPECT_EQ(findingIDs(splitBlockingToolFindings(in).first),
            (Strings{"security.quality-hints.1", "security.quality-hints.3"}));
}

TEST(ReviewFilePaths, WhatCountsAsAPath) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"`src/app.ts:42`", "src/app.ts"},
      {"(lib/util.go),", "lib/util.go"},
      {"a/./b.go/", "a/b.go"},
      {"https://x.io/a.go", ""},
      {"/etc/passwd.conf", ""},
      {"../up.go", ""},
      {"Makefile", ""},
      {"a/../../b.go", ""},
      {"ab:12", ""},
      {"x.go:12", "x.go"},
      {"..", ""},
      {"v1.2", "v1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeReviewPath(c.raw), c.want) << c.raw;
  const std::set<std::string, std::less<>> none;
  EXPECT_EQ(parseReviewFilePaths("see `src/app.ts:42`, lib/util.go and lib/util.go:3 or https://a.io/x.go",
                                 none, ""),
            (Strings{"src/app.ts", "lib/util.go"}));
  EXPECT_EQ(parseReviewFilePaths("lib/util.go and src/app.ts", {{"src/app.ts"}}, ""), Strings{"src/app.ts"});
  EXPECT_EQ(uniqueStrings({" a ", "", "b", "a"}), (Strings{"a", "b"}));
}

class JudgeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Root() + "/repo";
    test::WriteFile(root + "/src/app.ts", "export const x = 1;\n");
    test::WriteFile(root + "/lib/util.go", "package lib\n");
    review.Brief.RepoRoot = root;
    review.Brief.Static.ChangedFiles = {" lib/util.go ", "lib/util.go", ""};
    review.Facts.Files = {"src/app.ts", "lib/util.go", "big.txt", "link.txt", "gone.go"};
    review.Sources = {{.ID = "owasp", .Title = "OWASP", .Publisher = " OWASP Foundation "},
                      {.ID = "nist", .Title = "NIST SP"},
                      {.ID = " ", .Publisher = "blank"}};
  }
  test::TempHome home;
  std::string root;
  ReviewContext review;
};

TEST_F(JudgeRequestTest, NamedFilesChangedFirst) {
  Finding f = judgedFinding("ai.review.1");
  f.Summary =
      "Mismatch between `src/app.ts:42` and lib/util.go; see https://x.io/a.go, /etc/hosts.txt, ../up.go, "
      "word.";
  EXPECT_EQ(namedFilesForFinding(f, review, knownReviewFiles(review)),
            (Strings{"lib/util.go", "src/app.ts"}));
  f.File = "src/app.ts";
  f.Summary = "nothing named";
  EXPECT_TRUE(namedFilesForFinding(f, review, knownReviewFiles(review)).empty())
      << "the finding's own file is not used";
}

TEST_F(JudgeRequestTest, SnippetsStayInsideTheRepositoryAndTheBudget) {
  test::WriteFile(root + "/big.txt", std::string(30000, 'x'));
  test::WriteFile(home.Root() + "/outside.txt", "TOP-SECRET");
  ASSERT_EQ(::symlink((home.Root() + "/outside.txt").c_str(), (root + "/link.txt").c_str()), 0);
  auto snippets =
      judgeFileContentSnippets(root, {"link.txt", "gone.go", "lib/util.go", "big.txt", "src/app.ts"});
  ASSERT_EQ(snippets.size(), 2u);
  EXPECT_EQ(snippets[0].File, "lib/util.go");
  EXPECT_EQ(snippets[1].File, "big.txt");
  EXPECT_EQ(snippets[1].Text, std::string(24576 - 12, 'x') + "\n[truncated]\n")
      << "the budget counts earlier files";
  auto alone = judgeFileContentSnippets(root, {"big.txt", "src/app.ts"});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Text.size(), 24576u + 13);
  EXPECT_TRUE(judgeFileContentSnippets(" ", {"src/app.ts"}).empty());
}

// The judge reads the change's hard-coded values as the reviewers do: as markers, also on the
// line the budget cuts.
TEST_F(JudgeRequestTest, SnippetsCarryNoHardCodedValue) {
  test::WriteFile(root + "/lib/util.go",
                  "package lib\n\nfunc open() {\n\tpassword := \"go pass with blanks\"\n}\n");
  test::WriteFile(root + "/cfg.py", "token = 'py-token-9876'\n");
  // The value begins 10 bytes before the budget ends and goes on past it.
  const std::string filler = std::string(24576 - 21, 'x') + "\n";
  test::WriteFile(root + "/big.txt", filler + "secret = \"cut-at-the-budget-0123456789\"\nrest\n");
  auto snippets = judgeFileContentSnippets(root, {"lib/util.go", "cfg.py"});
  ASSERT_EQ(snippets.size(), 2u);
  EXPECT_EQ(snippets[0].Text, "package lib\n\nfunc open() {\n\tpassword := \"" +
                                  capture::redact::Marker("password", "go pass with blanks") + "\"\n}\n");
  EXPECT_EQ(snippets[1].Text, "token = '" + capture::redact::Marker("password", "py-token-9876") + "'\n");
  auto cut = judgeFileContentSnippets(root, {"big.txt"});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Text.find("cut-at"), std::string::npos) << cut[0].Text.substr(24500);
  const std::string masked = filler + "secret = \"" +
                             capture::redact::Marker("password", "cut-at-the-budget-0123456789") +
                             "\"\nrest\n";
  EXPECT_EQ(cut[0].Text, masked.substr(0, 24576) + "\n[truncated]\n");
}

TEST_F(JudgeRequestTest, TheWireForm) {
  test::WriteFile(home.Root() + "/outside.txt", "TOP-SECRET");
  ASSERT_EQ(::symlink((home.Root() + "/outside.txt").c_str(), (root + "/link.txt").c_str()), 0);
  Finding f = judgedFinding(" ai.review.1");
  f.Summary = "reads `link.txt` and src/app.ts";
  f.Evidence = {{"Evidence", "e1 "}, {"", "bare"}, {"Label", ""}, {"", ""}};
  f.SourcePublishers = {" Own ", "OWASP Foundation"};
  f.SourceIDs = {"nist", " owasp", "unknown"};
  Finding bare = judgedFinding("ai.review.2");
  judgeRequest req = buildJudgeRequest({f, bare}, review);
  auto wire = base::json::Parse(base::json::Encode(ToJSON(req)).value()).value();
  EXPECT_EQ(wire["repo_root"], root);
  EXPECT_EQ(wire["changed_files"], Json::array({"lib/util.go"}));
  const Json& c = wire["candidates"][0];
  EXPECT_EQ(c["candidate_id"], " ai.review.1");
  EXPECT_EQ(c["evidence"], Json::array({"Evidence: e1", "bare", "Label"}));
  EXPECT_EQ(c["source_publishers"], Json::array({"Own", "OWASP Foundation", "NIST SP"}));
  EXPECT_EQ(c["named_files"], Json::array({"link.txt", "src/app.ts"}));
  EXPECT_EQ(c["file_content_snippets"],
            Json::parse(R"([{"file":"src/app.ts","text":"export const x = 1;\n"}])"));
  const Json& b = wire["candidates"][1];
  EXPECT_TRUE(b["evidence"].is_null());
  EXPECT_TRUE(b["named_files"].is_null());
  EXPECT_TRUE(b["file_content_snippets"].is_null());
  EXPECT_FALSE(b.contains("source_publishers"));
  const base::json::OJson ordered = ToJSON(req)["candidates"][0];
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"candidate_id", "title", "summary", "recommendation", "evidence",
                           "source_publishers", "named_files", "file_content_snippets"}));
  EXPECT_EQ(judgeCandidateIDs(req), (Strings{"ai.review.1", "ai.review.2"}));
}

TEST(ParseJudgeResponse, TheObjectWithTheMostAnswers) {
  const Strings asked = {"a", "b"};
  auto chatty = parseJudgeResponse(
      R"(Here you go: {"results":[{"candidate_id":"a","verdict":"confirmed"}]} thanks)", asked);
  ASSERT_TRUE(chatty) << chatty.error().text();
  EXPECT_EQ(chatty->size(), 1u);
  auto echoed = parseJudgeResponse(
      R"({"candidates":[{"candidate_id":"a"}]} {"results":[{"candidate_id":"x"}]} {"results":[{"candidate_id":" a "},{"candidate_id":"b"}]})",
      asked);
  ASSERT_TRUE(echoed) << echoed.error().text();
  ASSERT_EQ(echoed->size(), 2u);
  EXPECT_EQ((*echoed)[1].CandidateID, "b");
  auto none = parseJudgeResponse(R"({"candidates":[]} and {"results": 3})", asked);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "decode judge JSON: no complete JSON object with a results field in response");
  auto prose = parseJudgeResponse("I can't help with verifying these findings.", asked);
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error().text(), "decode judge JSON: the model answered prose, not JSON");

  // Stopped while a chatty reply is searched: cancelled, not a reply without an answer.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = parseJudgeResponse(std::string(1 << 20, '{') + R"({"results":[{"candidate_id":"a"}]})",
                                    asked, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled()) << stopped.error().text();
}

class JudgeCallTest : public ::testing::Test {
 protected:
  void SetUp() override { home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL()); }
  bedrockReviewJudge judge() {
    return bedrockReviewJudge(
        newBedrockReviewer("judge-model", newDirectBedrockTransport("AK", "secret", "", "us-west-2")));
  }
  static judgeRequest request() {
    judgeRequest r;
    r.Candidates = {{.CandidateID = "ai.review.1", .Title = "t"}};
    return r;
  }
  test::TempHome home;
  test::FakeModelService fake;
};

TEST_F(JudgeCallTest, OneCallPerBatch) {
  fake.On(
      "judge-model", "candidates",
      ModelAnswer::Canned(
          R"({"results":[{"candidate_id":"ai.review.1","analysis":"a","verdict":"confirmed","impact":"breaking","severity":4,"confidence":0.75,"verification_note":"n"}]})"));
  auto got = judge().Judge(Context{}, request());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Severity, 4);
  EXPECT_DOUBLE_EQ((*got)[0].Confidence, 0.75);
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_tokens, 32000);
  EXPECT_EQ(calls[0].system, judgeDeveloperPrompt());
  EXPECT_EQ(std::count(calls[0].system.begin(), calls[0].system.end(), '\n'), 20);
  EXPECT_THAT(calls[0].system, HasSubstr("VORN Review Judge"));
  EXPECT_EQ(base::json::Parse(calls[0].input).value()["candidates"][0]["candidate_id"], "ai.review.1");
}

TEST_F(JudgeCallTest, AnswersThatCannotBeRead) {
  fake.On("judge-model", "", ModelAnswer::Canned(R"({"results":[{"candidate_id":"ai.rev)", "max_tokens"));
  auto cut = judge().Judge(Context{}, request());
  ASSERT_FALSE(cut);
  EXPECT_THAT(
      cut.error().text(),
      StartsWith("judge response stopped at the 32000-token output cap before its JSON was complete, so no "
                 "verdicts could be read (decode judge JSON: "));
  EXPECT_EQ(bedrockReviewJudge(nullptr).Judge(Context{}, request()).error().text(),
            "review judge is not configured");
  EXPECT_FALSE(bedrockReviewJudge(nullptr).Available());
}

TEST(JudgeFromEnv, SwitchRouteAndModel) {
  test::TempHome home;
  home.Set("VORN_REVIEW_JUDGE", " 0 ");
  EXPECT_TRUE(judgeDisabledFromEnv());
  EXPECT_EQ(judgeFromEnvWithPolicy(""), nullptr);
  home.Set("VORN_REVIEW_JUDGE", "");
  auto unavailable = judgeFromEnvWithPolicy("");
  ASSERT_NE(unavailable, nullptr);
  EXPECT_FALSE(judgeAvailable(unavailable.get()));
  EXPECT_THAT(unavailable->Judge(Context{}, {}).error().text(), HasSubstr("AWS_ACCESS_KEY_ID"));
  home.Set("AWS_ACCESS_KEY_ID", "AK");
  home.Set("AWS_SECRET_ACCESS_KEY", "SK");
  auto judge = judgeFromEnvWithPolicy("");
  EXPECT_TRUE(judgeAvailable(judge.get()));
  EXPECT_EQ(resolveBedrockJudgeModel(""), "us.anthropic.claude-sonnet-4-6");
  EXPECT_EQ(resolveBedrockJudgeModel(" claude-hinted "), "us.anthropic.claude-hinted");
  home.Set("VORN_REVIEW_JUDGE_MODEL", "anthropic.claude-env");
  EXPECT_EQ(resolveBedrockJudgeModel("claude-hinted"), "us.anthropic.claude-env");
}

}  // namespace
}  // namespace vorn::codereview
