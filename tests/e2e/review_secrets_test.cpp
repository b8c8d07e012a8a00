// `vorn review` with peers that try to make it leak: a Bedrock gateway quoting the signed request
// back in its refusal, one redirecting the signed request to another port, and a change holding
// hard-coded secrets. Nothing secret may be printed, posted to the pull request, recorded in the
// review history or sent to the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string_view>

#include "base/json.h"
#include "support/fake_model_service.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/review_fixture.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using base::json::Json;
using test::FakeReply;
using test::ModelAnswer;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKeyID = "ASIAQ7VR2MK9XT4WL8NB";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
// Real session tokens hold "/", "+" and "=".
constexpr const char* kSessionToken = "IQoJb3JpZ2luX2VjEXAMPLE/SESSION+TOKEN/part2+Zz==";
constexpr const char* kGoPassword = "go pass with blanks";
constexpr const char* kPyToken = "py-token-9876";
constexpr const char* kComments = "/repos/acme/widgets/issues/7/comments";

// Every request secret and any piece of the token, and the value of every Signature= in the text
// (also as JSON writes it, "Signature\u003d" or "Signature\\u003d" inside a quoted reply).
void ExpectNoRequestSecret(const std::string& where, const std::string& text) {
  for (const char* s : {kKeyID, kSecretKey, kSessionToken, "IQoJ", "part2"})
    EXPECT_THAT(text, Not(HasSubstr(s))) << where;
  for (std::string_view name : {"Signature=", "Signature\\u003d", "Signature\\\\u003d"})
    for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += name.size())
      EXPECT_EQ(text.compare(at + name.size(), 10, "[redacted]"), 0) << where << ": " << text.substr(at, 80);
}

void ExpectNoCodeSecret(const std::string& where, const std::string& text) {
  for (const char* s : {kGoPassword, kPyToken}) EXPECT_THAT(text, Not(HasSubstr(s))) << where;
}

class ReviewSecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_CREDENTIAL_STORE", "file");
    home.Set("GH_TOKEN", "ghp_reviewsecretstoken");
    home.Set("VORN_GITHUB_API_URL", github.URL());
    home.Set("VORN_CLOUD_URL", cloud.URL());
    home.Set("VORN_REVIEW_JUDGE", "0");
    home.Set("AWS_ACCESS_KEY_ID", kKeyID);
    home.Set("AWS_SECRET_ACCESS_KEY", kSecretKey);
    home.Set("AWS_SESSION_TOKEN", kSessionToken);
    home.Set("AWS_REGION", "us-west-2");
    github.Reply("GET", "/repos/acme/widgets/pulls", 200,
                 R"([{"number":7,"html_url":"https://github.com/acme/widgets/pull/7","state":"open"}])");
    github.Reply("GET", "/user", 200, R"({"id":42,"login":"me"})");
    github.Reply("GET", kComments, 200, "[]");
    github.Reply("POST", kComments, 201, R"({"id":100})");
    github.Reply("POST", "/repos/acme/widgets/pulls/7/comments", 201, "{}");
    cloud.Reply("POST", "/v1/code-review-history/record", 200, R"({"runId":"run-1","findingCount":1})");
    repo.Write("app.go", "package app\n");
    repo.Write("cfg.py", "import os\n");
    repo.Commit("first");
    repo.Git("remote", "add", "origin", "git@github.com:acme/widgets.git");
    repo.Write("app.go", std::string("package app\n\nfunc open() {\n\tpassword := \"") + kGoPassword +
                             "\"\n\tconnect(password)\n}\n");
    repo.Write("cfg.py", std::string("import os\ntoken = \"") + kPyToken + "\"\n");
  }
  test::VornResult Review(std::vector<std::string> args) {
    args.insert(args.begin(), "review");
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    auto r = test::RunVorn(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // What went to the pull request and the review history.
  std::string Published() {
    std::string out;
    for (const auto& r : github.Requests()) out += r.body + "\n";
    for (const auto& r : cloud.Requests()) out += r.body + "\n";
    return out;
  }
  // Every file vorn keeps (the database, logs, the outbox).
  std::string Stored() {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.VornHome()))
      if (e.is_regular_file()) out += test::ReadAll(e.path().string());
    return out;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo", "feature"};
  test::FakeServer github, cloud;
};

TEST_F(ReviewSecretsE2E, EchoingAndRedirectingBedrockPeersShowAndPostNoSecret) {
  test::FakeServer bedrock, elsewhere;
  home.Set("VORN_BEDROCK_RUNTIME_URL", bedrock.URL());
  std::atomic<bool> redirect{false};
  bedrock.SetDefault([&](const RecordedRequest& r) {
    // Leg A's gateway quotes the request; leg B's sends it on to another port.
    if (r.path.find("opus-4-5") != std::string::npos) {
      redirect = true;
      return FakeReply{307, "moved", {{"Location", elsewhere.URL() + r.raw_path}}};
    }
    std::string dump;
    for (const auto& [k, v] : r.headers) dump += k + ": " + v + "\n";
    return FakeReply{403, "{\"message\":\"denied\",\"request\":\"" + dump + "\"}"};
  });
  auto plain = Review({});
  auto json = Review({"--json"});
  auto verbose = Review({"--verbose", "--no-publish"});
  EXPECT_TRUE(redirect) << "leg B was never called";
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the redirect target got the signed request";
  // Both failures are still explained.
  EXPECT_THAT(json.out, HasSubstr("[redacted]"));
  EXPECT_THAT(json.out, HasSubstr("307 Temporary Redirect"));
  ASSERT_FALSE(github.Requests().empty());
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{{"plain", plain.out + plain.err},
                                                        {"json", json.out + json.err},
                                                        {"verbose", verbose.out + verbose.err},
                                                        {"published", Published()},
                                                        {"stored", Stored()}}) {
    ExpectNoRequestSecret(where, text);
    ExpectNoCodeSecret(where, text);
  }
}

// A gateway in PHP or .NET writes "/", "+" and "=" of the echoed headers as "\/", "\u002b" and
// "\u003d"; the whole token and every signature still go.
TEST_F(ReviewSecretsE2E, AnEchoInEscapedJSONShowsNoPieceOfTheToken) {
  test::FakeServer bedrock;
  home.Set("VORN_BEDROCK_RUNTIME_URL", bedrock.URL());
  bedrock.SetDefault([&](const RecordedRequest& r) {
    Json headers = Json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    std::string body;
    for (char c : Json{{"message", "rejected"}, {"headers", headers}}.dump())
      body += c == '/' ? "\\/" : c == '+' ? "\\u002b" : c == '=' ? "\\u003d" : std::string(1, c);
    return FakeReply{500, body};
  });
  auto plain = Review({});
  auto json = Review({"--json"});
  EXPECT_THAT(json.out, HasSubstr("X-Amz-Security-Token"));  // the echo is shown, masked
  ASSERT_FALSE(github.Requests().empty());
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{{"plain", plain.out + plain.err},
                                                        {"json", json.out + json.err},
                                                        {"published", Published()},
                                                        {"stored", Stored()}})
    ExpectNoRequestSecret(where, text);
}

// Every model call of a review (both reviewers, the duplicate adjudicator, the judge with the
// named files' content) sees the change's hard-coded values as markers only.
TEST_F(ReviewSecretsE2E, TheModelBriefCarriesNoHardCodedSecret) {
  home.Unset("VORN_REVIEW_JUDGE");
  constexpr const char* kModelA = "us.anthropic.claude-opus-4-6-v1";
  constexpr const char* kModelB = "us.anthropic.claude-opus-4-5-20251101-v1:0";
  constexpr const char* kJudge = "us.anthropic.claude-sonnet-4-6";
  auto answer = [](const std::string& title, const std::string& summary) {
    Json rec = {{"title", title},           {"summary", summary},
                {"benefit", "fewer leaks"}, {"recommendation", "read it from the environment"},
                {"strength", "Strong"},     {"evidence", Json::array({"app.go:4 and cfg.py:2"})}};
    return "Review:\n" + Json{{"recommendations", Json::array({rec})}}.dump();
  };
  test::FakeModelService model;
  home.Set("VORN_BEDROCK_RUNTIME_URL", model.URL());
  model.On(kModelA, "static",
           ModelAnswer::Canned(
               answer("Retry loop never ends in app.go", "the retry loop in app.go spins forever")));
  model.On(kModelB, "static",
           ModelAnswer::Canned(answer("Endless retry loop", "app.go retry loop spins after failure")));
  model.On(kJudge, "pairs",
           ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":true,"reason":"one loop"}]})"));
  model.On(kJudge, "candidates",
           ModelAnswer::Canned(
               R"({"results":[{"candidate_id":"bedrock-a.ai.review.1","analysis":"seen","verdict":)"
               R"("confirmed","impact":"breaking","severity":4,"confidence":0.9}]})"));
  auto json = Review({"--json"});
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  // The hints were found, and show where the values stood.
  EXPECT_THAT(json.out, HasSubstr("[REDACTED:password:"));
  std::set<std::string> asked;
  for (const auto& c : model.Calls()) {
    ExpectNoCodeSecret(c.model, c.system + c.input);
    auto input = base::json::Parse(c.input);
    ASSERT_TRUE(input && input->is_object()) << c.input;
    for (const char* key : {"static", "pairs", "candidates"})
      if (input->contains(key)) asked.insert(c.model + " " + key);
    if (!input->contains("candidates")) continue;
    // The judge read both files, their values masked.
    std::string files;
    for (const auto& cand : (*input)["candidates"])
      for (const auto& snippet : cand["file_content_snippets"])
        files += snippet["file"].get<std::string>() + ": " + snippet["text"].get<std::string>() + "\n";
    EXPECT_THAT(files, HasSubstr("app.go: package app"));
    EXPECT_THAT(files, HasSubstr("password := \"[REDACTED:password:"));
    EXPECT_THAT(files, HasSubstr("token = \"[REDACTED:password:"));
  }
  EXPECT_EQ(asked,
            (std::set<std::string>{std::string(kModelA) + " static", std::string(kModelB) + " static",
                                   std::string(kJudge) + " pairs", std::string(kJudge) + " candidates"}));
  ExpectNoCodeSecret("json", json.out + json.err);
  ExpectNoCodeSecret("published", Published());
}

// What a model writes is redacted as it is decoded: a reviewer quoting an access key id, a
// password and an AWS secret in its finding, a judge repeating them in its verdict, and an
// endpoint echoing a private key in its error. None of it is printed, in JSON or Markdown, nor
// sent to the adjudicator or the judge.
class ReviewModelTextE2E : public test::ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    UseCloud();
    repo.Write("app.go", "package app\n\nfunc open() {}\n");
    repo.Commit("first");
    repo.Write("app.go", "package app\n\nfunc open() { connect() }\n");
  }
};

constexpr const char* kQuotedKeyID = "AKIAQ7VR2MK9XT4WL8NB";
constexpr const char* kQuotedPassword = "Tr0ub4dor-and-3";
constexpr const char* kQuotedSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
// An OpenSSH key's body line: too regular to pass for random text by itself.
constexpr const char* kKeyLine = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";

void ExpectNoQuotedSecret(const std::string& where, const std::string& text) {
  for (const char* s : {kQuotedKeyID, kQuotedPassword, kQuotedSecret, kKeyLine, "MK9XT4WL8NB", "K7MDENG"})
    EXPECT_THAT(text, Not(HasSubstr(s))) << where;
}

TEST_F(ReviewModelTextE2E, SecretsAModelQuotesAreRedactedEverywhereTheyGo) {
  const std::string quoted = std::string("uses ") + kQuotedKeyID + " with password = \"" + kQuotedPassword +
                             "\" and aws_secret_access_key = " + kQuotedSecret;
  auto rec = [&](const std::string& title) {
    return Json{{"title", title + " " + kQuotedKeyID},
                {"summary", "app.go connects with credentials in the code: " + quoted},
                {"benefit", "no leaked keys"},
                {"recommendation", "move " + std::string(kQuotedKeyID) + " out of app.go"},
                {"strength", "Strong"},
                {"file", "app.go"},
                {"line", 3},
                {"evidence", Json::array({"app.go:3 " + quoted})}};
  };
  fake.On(test::kModelA, "static",
          ModelAnswer::Canned(Json{{"recommendations", Json::array({rec("Hard-coded AWS key")})}}.dump()));
  fake.On(test::kModelB, "static",
          ModelAnswer::Canned(Json{{"recommendations", Json::array({rec("Credentials committed")})}}.dump()));
  fake.On(test::kJudge, "pairs",
          ModelAnswer::Canned(Json{
              {"results", Json::array({{{"pair_id", "p0-1"}, {"same_defect", false}, {"reason", quoted}}})}}
                                  .dump()));
  Json verdicts = Json::array();
  for (const char* id : {"bedrock-a.ai.review.1", "bedrock-b.ai.review.1"})
    verdicts.push_back({{"candidate_id", id},
                        {"analysis", "the file holds " + quoted},
                        {"verdict", "confirmed"},
                        {"impact", "breaking"},
                        {"severity", 5},
                        {"confidence", 0.9},
                        {"verification_note", "confirmed: " + quoted}});
  fake.On(test::kJudge, "candidates", ModelAnswer::Canned(Json{{"results", verdicts}}.dump()));

  test::VornResult raw;
  Json doc = Review(&raw);
  ASSERT_EQ(doc["findings"].size(), 2u) << raw.out;
  const std::string shown = doc["findings"].dump();
  EXPECT_THAT(shown, HasSubstr("[REDACTED:aws-key:"));
  EXPECT_THAT(shown, HasSubstr("[REDACTED:password:"));
  EXPECT_THAT(shown, HasSubstr("Judge verification"));
  ExpectNoQuotedSecret("json", raw.out + raw.err);

  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto markdown = test::RunVorn({"review", "--verbose", "--no-publish"}, o);
  ASSERT_EQ(markdown.status, 0) << markdown.err;
  EXPECT_THAT(markdown.out, HasSubstr("### 1."));
  ExpectNoQuotedSecret("markdown", markdown.out + markdown.err);

  int later = 0;
  for (const auto& c : fake.Calls()) {
    if (c.model != test::kJudge) continue;
    later++;
    ExpectNoQuotedSecret("request to " + c.model, c.input);
    EXPECT_THAT(c.input, HasSubstr("[REDACTED:aws-key:"));
  }
  EXPECT_GE(later, 3) << "the adjudicator and the judge, for each of the two runs";
}

TEST_F(ReviewModelTextE2E, AnEndpointEchoingAPrivateKeyShowsNoPartOfIt) {
  home.Set("VORN_REVIEW_JUDGE", "0");
  const std::string key = std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n") + kKeyLine +
                          "\nAAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                          "-----END OPENSSH PRIVATE KEY-----";
  fake.On(test::kModelA, "", ModelAnswer::Status(500, Json{{"message", "bad key"}, {"key", key}}.dump()));
  fake.On(test::kModelB, "", ModelAnswer::Status(500, "upstream said: " + key));
  test::VornResult raw;
  Json doc = Review(&raw);
  EXPECT_THAT(raw.out, HasSubstr("[REDACTED:private-key:"));
  ExpectNoQuotedSecret("json", raw.out + raw.err);
  EXPECT_THAT(raw.out, Not(HasSubstr("AAAAC3NzaC1lZDI1NTE5"))) << raw.out;
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto markdown = test::RunVorn({"review", "--no-publish"}, o);
  EXPECT_THAT(markdown.out, HasSubstr("> Warning: AI review unavailable"));
  ExpectNoQuotedSecret("markdown", markdown.out + markdown.err);
  EXPECT_THAT(markdown.out, Not(HasSubstr("AAAAC3NzaC1lZDI1NTE5")));
}

}  // namespace
}  // namespace vorn
