// What `vorn review` takes from the checkout, end to end through the built executable: the
// changed files' diffs the model reviewers read, and the catalog sources the report lists.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_model_service.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using base::json::Json;
using Strings = std::vector<std::string>;

class ReviewContextE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_CREDENTIAL_STORE", "file");
    home.Set("VORN_CLOUD_URL", fake.URL());
    home.Set("GH_TOKEN", "gho_cloudtoken");
  }
  test::VornResult Review(const Strings& extra = {}) {
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    Strings args = {"review", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::RunVorn(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  test::FakeModelService fake;
};

TEST_F(ReviewContextE2E, ModelsReadTheDiffsRiskiestFirstAndTheReportListsTheSources) {
  repo.Write("app.go", "package app\n");
  repo.Write("auth/token.go", "package auth\n");
  repo.Commit("first");
  repo.Write("app.go", "package app\n\nfunc Run(x string) { exec.Command(\"bash\", \"-c\", x) }\n");
  repo.Write("auth/token.go", "package auth\n\nconst key = \"AKIAABCDEFGHIJKLMNOP\"\n");
  repo.Write("notes.txt", "untracked\n");

  auto r = Review();
  auto doc = base::json::Parse(r.out).value();
  Strings sources;
  for (const auto& s : doc["sources"]) sources.push_back(s["id"]);
  EXPECT_EQ(sources.front(), "owasp-asvs");
  EXPECT_EQ(doc["sources"][0]["url"], "https://owasp.org/www-project-application-security-verification-standard/");
  EXPECT_EQ(r.out.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << "a key of the checkout never reaches the report";

  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  auto input = base::json::Parse(calls[0].input).value();
  const Json& snippets = input["static"]["diff_snippets"];
  ASSERT_EQ(snippets.size(), 3u) << calls[0].input;
  EXPECT_EQ(snippets[0]["file"], "auth/token.go");
  EXPECT_EQ(snippets[1]["file"], "app.go");
  EXPECT_NE(snippets[1]["diff"].get<std::string>().find("+func Run(x string) { exec.Command("), std::string::npos);
  EXPECT_EQ(snippets[2]["diff"], "No git diff was available for this changed file. Current file content:\nuntracked");
}

}  // namespace
}  // namespace vorn
