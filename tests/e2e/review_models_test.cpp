// `vorn review` with its two model legs, end to end through the built executable: over the cloud
// model proxy and over a direct Bedrock endpoint, both at a loopback fake model service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/review_fixture.h"

namespace vorn {
namespace {

using base::json::Json;
using test::ModelAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

using test::kModelA;
using test::kModelB;
// Configured as the AWS key and also searched for in the command's output, so the text must stay
// unlike anything the report could print by itself.
constexpr const char* kSecret = "aws-secret-never-shown";

// The legs answer on lines of their own: two findings on one line would go to the adjudicator.
std::string answer(const std::string& title, int line = 2) {
  // The JSON sits in a fenced block after a line of prose, so each case using this answer also
  // needs the review to find the JSON inside other text. The title goes in unescaped and must hold
  // no quote or backslash.
  return "Here is my review.\n```json\n{\"recommendations\":[{\"title\":\"" + title +
         "\",\"summary\":\"s\",\"benefit\":\"fewer lines\",\"recommendation\":\"do "
         "it\",\"strength\":\"Strong\","
         "\"file\":\"app.go\",\"line\":" +
         std::to_string(line) + "}]}\n```";
}

class ReviewModelsE2E : public test::ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    home.Set("VORN_REVIEW_JUDGE", "0");  // these cases are about the reviewer's legs
    repo.Write("app.go", "package app\n");
    repo.Commit("first");
    repo.Write("app.go", "package app\n\nfunc Run() {}\n");
  }
  // Keeps the report's order instead of sorting, so comparing the result also checks that leg A's
  // finding comes before leg B's.
  static Strings FindingIDs(const Json& doc) {
    Strings out;
    for (const auto& f : doc["findings"]) out.push_back(f["id"]);
    return out;
  }
};

TEST_F(ReviewModelsE2E, BothLegsThroughTheCloudProxy) {
  UseCloud();
  fake.On(kModelA, "static", ModelAnswer::Canned(answer("from A")));
  fake.On(kModelB, "static", ModelAnswer::Canned(answer("from B", 3)));
  Json doc = Review();
  EXPECT_EQ(doc["reviewer"], "heuristic+ai");
  // Each leg's single finding has number 1, and the prefix tells them apart. A change reviewed in
  // one piece has no shard suffix such as ".s1". The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(FindingIDs(doc), (Strings{"bedrock-a.ai.review.1", "bedrock-b.ai.review.1"}));
  EXPECT_EQ(doc["findings"][0]["title"], "from A");
  EXPECT_EQ(doc["findings"][0]["file"], "app.go");
  EXPECT_EQ(doc["review_models"].get<Strings>(), (Strings{kModelA, kModelB}));
  EXPECT_EQ(doc["review_transport"], "VORN Cloud (" + fake.URL() + ")");
  EXPECT_TRUE(Reasons(doc).empty());

  auto calls = fake.Calls();
  // With the judge off, one call for each leg is expected; a third would mean a retry or an extra
  // step.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.route, "cloud");
    EXPECT_EQ(c.request.Header("Authorization"), "Bearer gho_cloudtoken");
    // The same cap that the error for a cut answer quotes as "6000-token".
    EXPECT_EQ(c.max_tokens, 6000);
    auto input = base::json::Parse(c.input).value();
    EXPECT_EQ(input["static"]["changed_files"], Json::array({"app.go"}));
  }
}

TEST_F(ReviewModelsE2E, LegAFailingIsADegradedReasonAndLegBStillCounts) {
  UseCloud();
  fake.On(kModelA, "", ModelAnswer::Status(500, "model exploded"));
  fake.On(kModelB, "", ModelAnswer::Canned(answer("from B", 3)));
  Json doc = Review();
  // One leg with an answer is enough for this value; it becomes "heuristic fallback" when both
  // fail.
  EXPECT_EQ(doc["reviewer"], "heuristic+ai");
  EXPECT_EQ(FindingIDs(doc), Strings{"bedrock-b.ai.review.1"});
  // Compared in full, because the message is built up in layers: the leg and its transport, the
  // model id of the call, the request path with its HTTP status, and last the service's own words.
  EXPECT_EQ(Reasons(doc),
            Strings{"one reviewer did not run — Bedrock A (claude-opus-4-6 via VORN Cloud): VORN Cloud "
                    "Bedrock call for " +
                    std::string(kModelA) +
                    " failed: vorn cloud request /vorn/bedrock/fight: status 500 Internal Server "
                    "Error: model exploded"});
}

TEST_F(ReviewModelsE2E, AnAnswerCutAtTheOutputCapSaysSo) {
  UseCloud();
  fake.On(kModelA, "", ModelAnswer::Canned(answer("from A")));
  // The text breaks off inside a string, and the stop reason passed with it is what lets the
  // report blame the output cap instead of malformed JSON.
  fake.On(kModelB, "", ModelAnswer::Canned("{\"recommendations\":[{\"title\":\"cut", "max_tokens"));
  Json doc = Review();
  EXPECT_EQ(FindingIDs(doc), Strings{"bedrock-a.ai.review.1"});
  ASSERT_EQ(Reasons(doc).size(), 1u);
  EXPECT_THAT(
      Reasons(doc)[0],
      StartsWith("one reviewer did not run — Bedrock B (claude-opus-4-5-20251101 via VORN Cloud): AI review "
                 "response stopped at the 6000-token output cap before its JSON was complete, so no findings "
                 "could be read ("));
}

// With both reviewers failing, each one's error is said once, in full.
TEST_F(ReviewModelsE2E, BothLegsFailingLeavesTheRuleFindings) {
  UseCloud();
  // No reply is set for either model, so this default serves both legs.
  fake.SetDefault(ModelAnswer::Drop());
  Json doc = Review();
  EXPECT_EQ(doc["reviewer"], "heuristic fallback");
  Strings reasons = Reasons(doc);
  ASSERT_EQ(reasons.size(), 2u) << doc.dump(2);
  EXPECT_THAT(reasons[0], StartsWith("AI reviewers failed — Bedrock A (claude-opus-4-6 via VORN Cloud): VORN "
                                     "Cloud Bedrock call for " +
                                     std::string(kModelA) + " failed: "));
  EXPECT_THAT(reasons[1], StartsWith("AI reviewers failed — Bedrock B (claude-opus-4-5-20251101 via VORN "
                                     "Cloud): VORN Cloud Bedrock call for " +
                                     std::string(kModelB) + " failed: "));
  const std::string all = doc["degraded_reasons"].dump();
  for (const char* model : {kModelA, kModelB}) {
    const std::string call = std::string("call for ") + model;
    // The first and last match are equal when there is one mention, but also when there is none;
    // the prefix checks above rule out the second case. Searching the dump of the whole list finds
    // a repeat inside another reason too.
    EXPECT_EQ(all.find(call), all.rfind(call)) << "one mention of each error: " << all;
  }
}

// Throttling names the variable that lowers how many calls run at once, and its value now.
TEST_F(ReviewModelsE2E, ThrottlingNamesTheConcurrencyVariable) {
  // Differs from the 6 expected once the variable is unset, so the message must be reading the
  // setting.
  home.Set("VORN_REVIEW_FANOUT_CONCURRENCY", "3");
  home.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  home.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL());
  fake.On(kModelA, "", ModelAnswer::Status(429, R"({"message":"Too many requests, please wait."})"));
  // Leg B succeeds, which leaves leg A's throttling as the single reason.
  fake.On(kModelB, "", ModelAnswer::Canned(answer("from B", 3)));
  Strings direct = Reasons(Review());
  ASSERT_EQ(direct.size(), 1u);
  // This case sets no region, and the message is expected to name us-west-2.
  EXPECT_THAT(direct[0], HasSubstr("Bedrock throttled " + std::string(kModelA) +
                                   " in us-west-2; retry, or lower review concurrency with "
                                   "VORN_REVIEW_FANOUT_CONCURRENCY (now 3) ("));

  // The keys go before the cloud is set up, so the second run cannot use direct credentials. The
  // replies set above still apply, since the same fake serves both routes.
  home.Unset("AWS_ACCESS_KEY_ID");
  home.Unset("AWS_SECRET_ACCESS_KEY");
  home.Unset("VORN_REVIEW_FANOUT_CONCURRENCY");
  UseCloud();
  Strings cloud = Reasons(Review());
  ASSERT_EQ(cloud.size(), 1u);
  // Through the proxy the HTTP status is reported as it came, but the advice about concurrency
  // must still follow it.
  EXPECT_THAT(cloud[0], HasSubstr("status 429 Too Many Requests"));
  EXPECT_THAT(cloud[0],
              HasSubstr("; retry, or lower review concurrency with VORN_REVIEW_FANOUT_CONCURRENCY (now 6)"));
}

TEST_F(ReviewModelsE2E, DirectCallsCarryAValidSignatureForBedrock) {
  home.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  home.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  home.Set("AWS_SESSION_TOKEN", "session-token-value");
  // Another region than the us-west-2 seen without this setting, so a fixed region would fail the
  // checks below.
  home.Set("AWS_REGION", "eu-west-1");
  home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL());
  // A SigV4 signing key is derived from the secret, date, region and service, so the fake needs
  // the same secret and region to check a signature.
  fake.RequireSigV4(kSecret, "eu-west-1");
  fake.On(kModelA, "", ModelAnswer::Canned(answer("from A")));
  fake.On(kModelB, "", ModelAnswer::Canned(answer("from B", 3)));
  test::VornResult raw;
  Json doc = Review(&raw);
  // The streamed element is read only if the expectation fails, when the list has at least one
  // entry.
  EXPECT_TRUE(fake.SignatureFailures().empty()) << fake.SignatureFailures()[0];
  EXPECT_EQ(FindingIDs(doc), (Strings{"bedrock-a.ai.review.1", "bedrock-b.ai.review.1"}));
  EXPECT_EQ(doc["review_transport"], "direct AWS credentials (eu-west-1)");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.route, "direct");
    // The end of the credential scope; the date before it changes daily and is left out.
    EXPECT_THAT(c.request.Header("Authorization"), HasSubstr("/eu-west-1/bedrock/aws4_request"));
    EXPECT_EQ(c.request.Header("X-Amz-Security-Token"), "session-token-value");
    if (c.model == kModelB) {
      // The colon in the model id must be sent as %3A. The raw path is compared because decoding
      // would hide the difference, and the signature covers the path.
      EXPECT_EQ(c.request.raw_path, "/model/us.anthropic.claude-opus-4-5-20251101-v1%3A0/invoke");
    }
  }
  EXPECT_EQ(raw.out.find(kSecret), std::string::npos);
  EXPECT_EQ(raw.err.find(kSecret), std::string::npos);

  // A wrong secret: the fake refuses, and the report says why without showing any key.
  home.Set("AWS_SECRET_ACCESS_KEY", "wrong-secret-value");
  // The fake still expects the first secret, so signatures made with the new one cannot match. The
  // output checked afterwards is this second run's.
  Json refused = Review(&raw);
  EXPECT_EQ(refused["reviewer"], "heuristic fallback");
  ASSERT_FALSE(Reasons(refused).empty());
  EXPECT_THAT(Reasons(refused)[0],
              StartsWith("AI reviewers failed — Bedrock A (claude-opus-4-6 via AWS): AWS rejected"));
  EXPECT_EQ(raw.out.find("wrong-secret-value"), std::string::npos);
}

// Bedrock's refusals say what to fix: a permission the identity lacks, or a model id it does not
// know in the region.
TEST_F(ReviewModelsE2E, DirectRefusalsNameThePermissionAndTheModel) {
  home.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  home.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  home.Set("AWS_REGION", "eu-west-1");
  home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL());
  // The adjacent raw strings join into one JSON body. Its refusal concerns a permission, so the
  // report must say the credentials are valid and point to the IAM policy, unlike the "AWS
  // rejected" of a bad signature.
  fake.On(kModelA, "",
          ModelAnswer::Status(403, R"({"message":"User: arn:aws:iam::123456789012:user/ci is not )"
                                   R"(authorized to perform: bedrock:InvokeModel on resource: )"
                                   R"(arn:aws:bedrock:eu-west-1::foundation-model/x"})"));
  fake.On(kModelB, "",
          ModelAnswer::Status(400, R"({"message":"The provided model identifier is invalid."})"));
  Json doc = Review();
  EXPECT_EQ(doc["reviewer"], "heuristic fallback");
  Strings reasons = Reasons(doc);
  ASSERT_EQ(reasons.size(), 2u) << doc.dump(2);
  EXPECT_THAT(reasons[0],
              StartsWith("AI reviewers failed — Bedrock A (claude-opus-4-6 via AWS): AWS denied "
                         "bedrock:InvokeModel on Bedrock model \"" +
                         std::string(kModelA) +
                         "\" in eu-west-1: the credentials are valid, but their IAM policy does not "
                         "allow it;"));
  EXPECT_THAT(reasons[1],
              StartsWith("AI reviewers failed — Bedrock B (claude-opus-4-5-20251101 via AWS): "
                         "Bedrock does not know the model id \"" +
                         std::string(kModelB) +
                         "\" in region eu-west-1: check the id (VORN_REVIEW_BEDROCK_MODEL_A/_B), or set "
                         "AWS_REGION"));
  // The keys are not the problem in either refusal, so neither message may send the user to change
  // them.
  for (const auto& r : reasons) EXPECT_EQ(r.find("AWS_ACCESS_KEY_ID"), std::string::npos) << r;
}

}  // namespace
}  // namespace vorn
