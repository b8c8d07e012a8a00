// What a review publishes: where a remote lives on GitHub, the inline comments on changed lines,
// and the review-history records of its findings.
#include "cli/review_publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

using base::json::Json;
using codereview::Finding;

TEST(GithubRemoteTarget, HostOwnerAndRepository) {
  struct Case {
    const char* url;
    const char* want;  // "host owner repo", "" for nothing found
  };
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", "github.com acme widgets"},
      {" https://github.com/acme/widgets.git ", "github.com acme widgets"},
      {"https://user@github.com/acme/widgets/tree/main", "github.com acme widgets"},
      {"ssh://git@github.com/acme/widgets.git", "github.com acme widgets"},
      {"github.com/acme/widgets", "github.com acme widgets"},
      {"https://ghe.example.com:8443/acme/widgets.git", "ghe.example.com:8443 acme widgets"},
      {"https://[::1]:8443/acme/widgets", "[::1]:8443 acme widgets"},
      {"ghe.example.com:acme/widgets.git", "ghe.example.com acme widgets"},
      {"git@gitlab.com:acme/widgets.git", "gitlab.com acme widgets"},
      // github.com counts only as the whole host
      {"https://notgithub.com/acme/widgets", "notgithub.com acme widgets"},
      {"https://evil.example/github.com/acme/widgets", "evil.example github.com acme"},
      {"git@github.com:acme", ""},
      {"https://github.com/acme", ""},
      {"https://github.com//widgets", ""},
      {"file:///srv/acme/widgets.git", ""},
      {"/srv/acme/widgets.git", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = githubRemoteTarget(c.url);
    std::string got = t ? t->host + " " + t->owner + " " + t->repo : "";
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(ReviewLocation, FirstWordNamesAFileAndMaybeALine) {
  struct Case {
    const char* text;
    const char* file;  // nullptr: no location
    int line;
  };
  const Case cases[] = {
      {"cmd/app.txt:42, in the summary", "cmd/app.txt", 42},
      {"  src/app.ts:12 reads the body", "src/app.ts", 12},
      {"main.go:7.", "main.go", 7},
      {"main.go::9:", "main.go", 9},
      {"main.go:x", "main.go:x", 0},
      {"main.go:12:5", "main.go:12:5", 0},
      {"README.md is missing", "README.md", 0},
      {"Makefile:3", nullptr, 0},
      {"the handler trusts input", nullptr, 0},
      {"   ", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto loc = parseReviewLocation(c.text);
    if (!c.file) {
      EXPECT_FALSE(loc) << c.text;
      continue;
    }
    ASSERT_TRUE(loc) << c.text;
    EXPECT_EQ(*loc, (reviewLocation{c.file, c.line})) << c.text;
  }
}

// Evidence locations in order, then the first changed file at line 0; the anchors the check kept
// are not consulted, and a location that leaves the repository is passed over.
TEST(ReviewLocation, EvidenceFirstThenTheFirstChangedFile) {
  test::TempHome home;
  const std::string root = home.Root() + "/repo";
  test::WriteFile(root + "/src/app.ts", "x\n");
  test::WriteFile(home.Root() + "/outside/secret.txt", "s\n");
  ASSERT_EQ(::symlink((home.Root() + "/outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((home.Root() + "/outside/secret.txt").c_str(), (root + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink((home.Root() + "/gone.txt").c_str(), (root + "/dangling.txt").c_str()), 0);

  using Evidence = std::vector<codereview::Evidence>;
  struct Case {
    const char* name;
    Evidence evidence;
    std::vector<codereview::FindingAnchor> anchors;
    std::vector<std::string> changed;
    reviewLocation want;
  };
  const Case cases[] = {
      {"a safe evidence location, whatever the anchors say",
       {{"Reviewer", "bedrock-a"}, {"Evidence", "src/app.ts:12 trusts the body"}, {"x/y.go:3", ""}},
       {{"other.c", 5}},
       {"other.c"},
       {"src/app.ts", 12}},
      {"a label names it before its value",
       {{"lib/util.go:7", "src/app.ts:12"}},
       {},
       {"other.c"},
       {"lib/util.go", 7}},
      {"a file the repository does not hold yet",
       {{"Evidence", "docs/new.md needs a line"}},
       {},
       {"a.c"},
       {"docs/new.md", 0}},
      {"no location: the first changed file at line 0",
       {{"Reviewer", "nothing here"}},
       {{"src/app.ts", 12}},
       {" first.c ", "second.c"},
       {"first.c", 0}},
      {"no location and no change", {{"Reviewer", "nothing here"}}, {{"src/app.ts", 12}}, {}, {"", 0}},
      {"unsafe ones are passed over for the next",
       {{"Evidence", "/etc/passwd:1 holds the users"},
        {"Evidence", "../x/a.go:2 too"},
        {"Evidence", "src/../../x.go:2 too"},
        {"Evidence", "out/secret.txt:1 through a linked folder"},
        {"Evidence", "out/new.go:1 not there yet, but behind the link"},
        {"Evidence", "leak.txt:1 a linked file"},
        {"Evidence", "dangling.txt:1 a link to nothing"},
        {"Evidence", "src/app.ts:3 at last"}},
       {},
       {"other.c"},
       {"src/app.ts", 3}},
      {"only unsafe ones: the first changed file",
       {{"Evidence", "/etc/passwd:1"}},
       {{"/etc/passwd", 1}},
       {"other.c"},
       {"other.c", 0}},
  };
  for (const auto& c : cases) {
    Finding f;
    f.Evidence = c.evidence;
    f.Anchors = c.anchors;
    EXPECT_EQ(primaryFindingLocation(root, c.changed, f), c.want) << c.name;
  }
}

TEST(ReviewHistoryRecord, CategoryConfidenceLanguageAndFingerprint) {
  auto category = [](std::vector<std::string> scopes, std::string id) {
    Finding f;
    f.Scopes = std::move(scopes);
    f.ID = std::move(id);
    return reviewFindingCategory(f);
  };
  EXPECT_EQ(category({"security", "testing"}, "ai.review.1"), "security");
  EXPECT_EQ(category({}, "tools.static-failure"), "tools");
  EXPECT_EQ(category({" "}, " .x"), "general");
  EXPECT_EQ(category({}, "nodot"), "general");

  for (auto [strength, want] : std::vector<std::pair<const char*, int>>{{"Strong", 8},
                                                                        {" HIGH ", 8},
                                                                        {"weak", 4},
                                                                        {"Low", 4},
                                                                        {"Blocking", 6},
                                                                        {"Worth exploring", 6},
                                                                        {"", 6}})
    EXPECT_EQ(reviewFindingConfidence(strength), want) << strength;

  for (auto [file, want] : std::vector<std::pair<const char*, const char*>>{{"a/b.go", "go"},
                                                                            {"x.TSX", "typescript"},
                                                                            {"x.cjs", "javascript"},
                                                                            {"x.py", "python"},
                                                                            {"lib.rs", "rust"},
                                                                            {"A.java", "java"},
                                                                            {"x.h", "c"},
                                                                            {"x.hpp", "cpp"},
                                                                            {"q.sql", "sql"},
                                                                            {"a.d/Makefile", ""},
                                                                            {"notes.txt", ""},
                                                                            {"", ""}})
    EXPECT_EQ(reviewHistoryLanguageForFile(file), want) << file;

  Finding f;
  f.ID = "bedrock-a.ai.review.1";
  f.Title = "Unchecked input";
  f.Summary = "The handler trusts its body";
  // SHA-256 of the seven texts joined by NUL bytes, first 16 bytes.
  EXPECT_EQ(reviewFindingFingerprint("acme/widgets", "src/app.ts", 12, "security", f),
            "5ef99501e2538e7811ecd61d5fe1b0aa");
}

TEST(ReviewHistoryRecord, OneRecordPerFindingInReportOrder) {
  codereview::Report report;
  report.ChangedFiles = {"src/first.c"};
  Finding located;
  located.ID = "bedrock-a.ai.review.1";
  located.Scopes = {"security"};
  located.Title = "Unchecked input";
  located.Summary = "The handler trusts its body";
  located.Benefit = "safer";
  located.Recommendation = "validate it";
  located.Strength = "Strong";
  located.SourceIDs = {"owasp-asvs"};
  located.Evidence = {{"Evidence", "src/app.ts:12 trusts the body"}};
  located.Anchors = {{"src/app.ts", 12}};
  Finding nowhere;
  nowhere.ID = "tools.static-failure";
  nowhere.Strength = "Blocking";
  report.Findings = std::vector<Finding>{located, nowhere};

  auto records = reviewHistoryFindings("acme/widgets", report);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Fingerprint, "5ef99501e2538e7811ecd61d5fe1b0aa");
  EXPECT_EQ(records[0].Outcome, "valid");
  EXPECT_EQ(records[0].Category, "security");
  EXPECT_EQ(records[0].Language, "typescript");
  EXPECT_EQ(records[0].FilePath, "src/app.ts");
  EXPECT_EQ(records[0].LineStart, 12);
  EXPECT_EQ(records[0].LineEnd, 12);
  EXPECT_EQ(records[0].Confidence, 8);
  EXPECT_EQ(records[0].Severity, "Strong");
  EXPECT_EQ(Json(records[0].Payload),
            Json::parse(R"({"id":"bedrock-a.ai.review.1","scopes":["security"],"benefit":"safer",
                            "sources":["owasp-asvs"],"evidence":[{"label":"Evidence","value":"src/app.ts:12 trusts the body"}]})"));
  EXPECT_EQ(records[1].FilePath, "src/first.c");
  EXPECT_EQ(records[1].LineStart, 0);
  EXPECT_EQ(records[1].Category, "tools");
  EXPECT_EQ(records[1].Language, "c");
  EXPECT_EQ(records[1].Confidence, 6);
}

TEST(InlineReviewComment, TitleSummaryAndNextStep) {
  Finding f;
  f.Title = "  Unchecked input ";
  f.Summary = " The handler trusts its body. ";
  f.Recommendation = " Validate it. ";
  EXPECT_EQ(renderInlineReviewComment(f),
            "**Unchecked input**\n\nThe handler trusts its body.\n\n**Do next:** Validate it.");
  f.Summary = " ";
  f.Recommendation = "";
  EXPECT_EQ(renderInlineReviewComment(f), "**Unchecked input**");
  f.Title = "";
  f.Recommendation = "Validate it.";
  EXPECT_EQ(renderInlineReviewComment(f), "**VORN review finding**\n\n**Do next:** Validate it.");
}

// The diff a comment must lie in: the range the review read, else the pull request's base branch
// as the repository's remote has it, then as a local branch.
TEST(PullRequestDiffSource, TheRangeReadOrTheBaseBranch) {
  vcs::RepoInfo repo;
  repo.DefaultRemote = " upstream ";
  codereview::Report report;
  report.ReviewRange = "main...HEAD";
  auto source = pullRequestDiffSource(repo, report, "develop");
  EXPECT_EQ(source.range, "main...HEAD");
  EXPECT_TRUE(source.bases.empty());
  report.ReviewRange = "";
  source = pullRequestDiffSource(repo, report, " develop ");
  EXPECT_EQ(source.bases, (std::vector<std::string>{"refs/remotes/upstream/develop", "refs/heads/develop"}));
  repo.DefaultRemote.reset();
  EXPECT_EQ(pullRequestDiffSource(repo, report, "develop").bases,
            std::vector<std::string>{"refs/heads/develop"});
  EXPECT_TRUE(pullRequestDiffSource(repo, report, "  ").bases.empty()) << "no base named: no line";
}

// Inline comments against a real checkout: the pull request's branch changes line 2 of app.c, not
// line 9.
class InlineCommentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_GITHUB_API_URL", server.URL());
    std::string lines;
    for (int i = 1; i <= 12; i++) lines += "int v" + std::to_string(i) + ";\n";
    repo.Write("app.c", lines);
    repo.Commit("first");
    repo.CheckoutNew("feature");
    repo.Write("app.c", "int v1;\nint changed;\n" + lines.substr(lines.find("int v3;")));
    repo.Commit("second");
    server.Reply("POST", "/repos/acme/widgets/pulls/7/comments", 201, "{}");
    info.RootPath = repo.Dir();
  }
  static Finding finding(std::string id, std::vector<codereview::FindingAnchor> anchors) {
    Finding f;
    f.ID = std::move(id);
    f.Title = "Title of " + f.ID;
    f.Anchors = std::move(anchors);
    return f;
  }
  std::vector<Json> Comments() const {
    std::vector<Json> out;
    for (const auto& r : server.Requests())
      if (r.method == "POST") out.push_back(Json::parse(r.body));
    return out;
  }

  test::TempHome home;
  test::FakeServer server;
  test::GitRepo repo{home.Root() + "/repo"};
  vcs::RepoInfo info;
};

TEST_F(InlineCommentsTest, OneCommentPerFindingAndChangedLine) {
  codereview::Report report;
  report.Findings = std::vector<Finding>{
      finding("a.1",
              {{"app.c", 2}, {"app.c", 2}, {"app.c", 9}}),  // the same line twice, one line off the diff
      finding("b.1", {{"app.c", 2}}),                       // another finding on the same line
      finding("c.1", {}),                                   // nowhere to comment
      finding("d.1", {{"../app.c", 2}, {"missing.c", 1}}),
  };
  auto client = github::NewClientWithToken("github.com", "ghp_inline");
  ASSERT_TRUE(postReviewInlineComments({}, client, info, "acme", "widgets", 7, "main", report));
  auto comments = Comments();
  ASSERT_EQ(comments.size(), 2u);
  for (const auto& c : comments) {
    EXPECT_EQ(c["commit_id"], repo.Head());
    EXPECT_EQ(c["path"], "app.c");
    EXPECT_EQ(c["line"], 2);
    EXPECT_EQ(c["side"], "RIGHT");
  }
  EXPECT_EQ(comments[0]["body"], "**Title of a.1**");
  EXPECT_EQ(comments[1]["body"], "**Title of b.1**");
}

TEST_F(InlineCommentsTest, ARejectedCommentDoesNotStopTheOthers) {
  int calls = 0;
  server.Route("POST", "/repos/acme/widgets/pulls/7/comments", [&](const test::RecordedRequest&) {
    return ++calls == 1
               ? test::FakeReply{.status = 422, .body = R"({"message":"line must be part of the diff"})"}
               : test::FakeReply{.status = 201, .body = "{}"};
  });
  codereview::Report report;
  report.Findings = std::vector<Finding>{finding("a.1", {{"app.c", 2}}), finding("b.1", {{"app.c", 2}})};
  info.RootPath = "";
  report.RepoRoot = repo.Dir();  // the report's root stands in for a missing one
  auto st = postReviewInlineComments({}, github::NewClientWithToken("github.com", "ghp_inline"), info, "acme",
                                     "widgets", 7, "main", report);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("line must be part of the diff"), std::string::npos) << st.error().text();
  EXPECT_EQ(Comments().size(), 2u);
}

}  // namespace
}  // namespace vorn::cli
