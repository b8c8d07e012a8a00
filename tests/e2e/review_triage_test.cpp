// `vorn review` end to end: what triage makes of a change (the documentation-only answer, the
// security-sensitive class), the triage switch, whole-repository mode on a clean tree, and the
// pages REVIEW.md links to (fetched once, never from internal addresses).
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using base::json::Json;
using test::RunVorn;
using test::RunVornOptions;

class ReviewTriageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    repo.Write("main.c", "int main(void) {\n  return 0;\n}\n");
    repo.Commit("first");
  }
  Json Review(std::vector<std::string> args = {}, RunVornOptions o = {}) {
    args.insert(args.begin(), {"review", "--json", "--no-publish"});
    o.cwd = repo.Dir();
    o.env.emplace_back("VORN_REVIEW_AI", "0");
    auto r = RunVorn(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(ReviewTriageE2E, DocumentationOnlyChangeGetsTheShortAnswer) {
  repo.Write("README.md", "# Tool\n");
  repo.Write("docs/x.txt", "notes\n");
  Json j = Review();
  EXPECT_EQ(j["reviewer"], "triage");
  EXPECT_EQ(j["no_findings_message"], "No material issues in this change (documentation-only).");
  EXPECT_TRUE(j["findings"].is_null());
  EXPECT_EQ(j["reviewed"], true);
  EXPECT_EQ(j["changed_files"], (Json{"README.md", "docs/x.txt"}));
  EXPECT_EQ(j["triage"]["class"], "docs-only");
  EXPECT_EQ(j["triage"]["rationale"],
            Json{"changed files are documentation, text, license, image, or CODEOWNERS files"});

  // A prompt, --deep or triage switched off make it a full review.
  for (auto [args, env] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"check the wording"}, ""}, {{"--deep"}, ""}, {{}, " 0 "}}) {
    RunVornOptions o;
    if (!env.empty()) o.env = {{"VORN_REVIEW_TRIAGE", env}};
    Json full = Review(args, o);
    EXPECT_EQ(full["reviewer"], "heuristic fallback") << env;
    EXPECT_TRUE(full["findings"].is_array());
    EXPECT_EQ(full["triage"].contains("class"), env.empty());
  }
}

TEST_F(ReviewTriageE2E, SecuritySensitivePathsAndWholeRepositoryMode) {
  repo.Write("internal/auth/login.go", "package auth\n");
  Json j = Review();
  EXPECT_EQ(j["reviewer"], "heuristic fallback");
  EXPECT_EQ(j["triage"]["class"], "security-sensitive");
  EXPECT_EQ(j["triage"]["languages"], Json{"go"});
  EXPECT_NE(std::find(j["triage"]["risk_tags"].begin(), j["triage"]["risk_tags"].end(), "secure-coding"),
            j["triage"]["risk_tags"].end());

  repo.Commit("auth");
  Json whole = Review({"--repo"});
  EXPECT_EQ(whole["review_mode"], "repo");
  EXPECT_EQ(whole["reviewed"], true);
  EXPECT_EQ(whole["tracked_file_count"], 2);
}

TEST_F(ReviewTriageE2E, ReindentedLinesAreMechanical) {
  repo.Write("calc.c", "int f(void) {\n  int a = 1;\n  return a;\n}\n");
  repo.Commit("calc");
  repo.Write("calc.c", "int f(void) {\n    int a = 1;\n    return a;\n}\n");
  Json j = Review();
  EXPECT_EQ(j["triage"]["class"], "mechanical");
  EXPECT_EQ(j["triage"]["rationale"], Json{"diff appears generated, rename-only, or whitespace-dominant"});
  EXPECT_EQ(j["reviewer"], "heuristic fallback");
}

TEST_F(ReviewTriageE2E, PolicyLinksAreFetchedOnceAndNeverFromInternalAddresses) {
  test::FakeServer srv;
  srv.Reply("GET", "/guide", 200, "Prefer small functions.\n", {{"Content-Type", "text/plain"}});
  srv.Reply("GET", "/hop", 302, "", {{"Location", "http://169.254.169.254/latest/meta-data/"}});
  repo.Write("REVIEW.md", "# Review policy\nRead " + srv.URL() + "/guide first (see " + srv.URL() +
                              "/guide).\nCloud notes: http://169.254.169.254/latest/meta-data/ and " +
                              srv.URL() + "/hop\n");
  repo.Write("main.c", "int main(void) {\n  return 1;\n}\n");

  RunVornOptions loopback;
  loopback.env = {{"VORN_REVIEW_POLICY_ALLOW_LOOPBACK", "1"}};
  auto start = std::chrono::steady_clock::now();
  Json j = Review({}, loopback);
  // A refused address is not dialled, so it never waits for the fetch time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(j["reviewer"], "heuristic fallback");
  auto requests = srv.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(srv.Count("GET", "/guide"), 1u);
  EXPECT_EQ(srv.Count("GET", "/hop"), 1u);
  for (const auto& r : requests)
    EXPECT_EQ(r.Header("Accept"), "text/plain,text/markdown,text/html;q=0.9,*/*;q=0.1") << r.path;

  // Without the test switch the loopback page is an internal address too.
  Review();
  EXPECT_EQ(srv.Requests().size(), 2u);
}

}  // namespace
}  // namespace vorn
