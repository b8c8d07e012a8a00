// What `vorn review` takes from the checkout, end to end through the built executable: the
// changed files' diffs and documents the model reviewers read, the line hints that become
// findings, and the catalog sources the report lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/json.h"
#include "support/fake_model_service.h"
#include "support/files.h"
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
  EXPECT_EQ(doc["sources"][0]["url"],
            "https://owasp.org/www-project-application-security-verification-standard/");
  EXPECT_EQ(r.out.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos)
      << "a key of the checkout never reaches the report";

  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  auto input = base::json::Parse(calls[0].input).value();
  const Json& snippets = input["static"]["diff_snippets"];
  ASSERT_EQ(snippets.size(), 3u) << calls[0].input;
  EXPECT_EQ(snippets[0]["file"], "auth/token.go");
  EXPECT_EQ(snippets[1]["file"], "app.go");
  EXPECT_NE(snippets[1]["diff"].get<std::string>().find("+func Run(x string) { exec.Command("),
            std::string::npos);
  EXPECT_EQ(snippets[2]["diff"],
            "No git diff was available for this changed file. Current file content:\nuntracked");
}

TEST_F(ReviewContextE2E, LineHintsOfChangedFilesBecomeAnchoredFindingsWithoutTheSecret) {
  home.Set("VORN_REVIEW_AI", "0");
  repo.Write("app.go", "package app\n");
  repo.Write("keys.go", "package app\n");
  repo.Commit("first");
  repo.Write(
      "app.go",
      "package app\n\nimport \"os/exec\"\n\nfunc Run(x string) {\n\texec.Command(\"bash\", \"-c\", x)\n}\n");
  repo.Write("keys.go", "package app\n\nconst awsKey = \"AKIAABCDEFGHIJKLMNOP\"\n");

  for (const Strings& extra : {Strings{}, Strings{"--scope", "security"}}) {
    auto r = Review(extra);
    auto doc = base::json::Parse(r.out).value();
    std::map<std::string, Json> byID;
    for (const auto& f : doc["findings"]) byID[f["id"]] = f;
    ASSERT_TRUE(byID.contains("security.quality-hints.1")) << r.out;
    const Json& shell = byID["security.quality-hints.1"];
    EXPECT_EQ(shell["title"], "Avoid shell command injection");
    EXPECT_EQ(shell["anchors"], Json::parse(R"([{"file":"app.go","line":6}])"));
    ASSERT_TRUE(byID.contains("security.quality-hints.2")) << r.out;
    EXPECT_EQ(byID["security.quality-hints.2"]["title"], "Remove hardcoded secrets from source");
    EXPECT_EQ(r.out.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[REDACTED:aws-key:"), std::string::npos) << r.out;
  }
  auto markdown = test::RunVorn({"review", "--verbose"}, {.cwd = repo.Dir()});
  EXPECT_EQ(markdown.out.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << markdown.out;
}

TEST_F(ReviewContextE2E, AReadmeLinkedOutsideTheRepositoryIsNoSource) {
  home.Set("VORN_REVIEW_AI", "0");
  test::WriteFile(home.Root() + "/private.md", "private notes\n");
  repo.Write("AGENTS.md", "agents\n");
  ASSERT_EQ(::symlink((home.Root() + "/private.md").c_str(), repo.Path("README.md").c_str()), 0);
  repo.Commit("first");
  repo.Write("AGENTS.md", "agents, changed\n");

  auto r = Review();
  auto doc = base::json::Parse(r.out).value();
  Strings files;
  for (const auto& ref : doc["source_refs"]) files.push_back(ref["file"]);
  EXPECT_EQ(files, Strings{"AGENTS.md"}) << r.out;
  EXPECT_EQ(doc["context_snippets"], 1);
}

}  // namespace
}  // namespace vorn
