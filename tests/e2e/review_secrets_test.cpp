// `vorn review` with peers that try to make it leak: a Bedrock gateway quoting the signed request
// back in its refusal, one redirecting the signed request to another port, and a change holding
// hard-coded secrets. Nothing secret may be printed, posted to the pull request, recorded in the
// review history or sent to the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/json.h"
#include "support/fake_model_service.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using base::json::Json;
using test::FakeReply;
using test::ModelAnswer;
using test::RecordedRequest;

constexpr const char* kKeyID = "ASIAIOSFODNN7EXAMPLE";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kSessionToken = "IQoJb3JpZ2luX2VjEXAMPLESESSIONTOKEN";
constexpr const char* kGoPassword = "go pass with blanks";
constexpr const char* kPyToken = "py-token-9876";
constexpr const char* kComments = "/repos/acme/widgets/issues/7/comments";

// Every request secret, and the value of every Signature= in the text.
void ExpectNoRequestSecret(const std::string& where, const std::string& text) {
  for (const char* s : {kKeyID, kSecretKey, kSessionToken}) EXPECT_THAT(text, Not(HasSubstr(s))) << where;
  for (size_t at = 0; (at = text.find("Signature=", at)) != std::string::npos; at += 10)
    EXPECT_EQ(text.compare(at + 10, 10, "[redacted]"), 0) << where << ": " << text.substr(at, 80);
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
  for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
           {"plain", plain.out + plain.err}, {"json", json.out + json.err},
           {"verbose", verbose.out + verbose.err}, {"published", Published()}, {"stored", Stored()}}) {
    ExpectNoRequestSecret(where, text);
    ExpectNoCodeSecret(where, text);
  }
}

TEST_F(ReviewSecretsE2E, TheModelBriefCarriesNoHardCodedSecret) {
  test::FakeModelService model;
  home.Set("VORN_BEDROCK_RUNTIME_URL", model.URL());
  auto json = Review({"--json"});
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  // The hints were found, and show where the values stood.
  EXPECT_THAT(json.out, HasSubstr("[REDACTED:password:"));
  ASSERT_FALSE(model.Calls().empty());
  for (const auto& c : model.Calls()) ExpectNoCodeSecret("brief", c.system + c.input);
  ExpectNoCodeSecret("json", json.out + json.err);
  ExpectNoCodeSecret("published", Published());
}

}  // namespace
}  // namespace vorn
