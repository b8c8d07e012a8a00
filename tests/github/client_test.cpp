/*
 * Runs the GitHub client against a local fake HTTP server and checks both the requests it sends
 * and the values or error texts it returns. The fixture steers the client through environment
 * variables, so these are set or unset before a client is made. A test registers replies by method
 * and path, makes its calls, then reads the recorded requests in order. A registered reply keeps
 * answering until another for the same method and path replaces it, which lets one client be taken
 * through several cases.
 */
#include "github/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace vorn::github {
namespace {

using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Sent as the bearer token and also searched for in error texts, so it must not occur by chance in
// a fake reply or in the advice the client prints.
constexpr const char* kToken = "ghp_restsecret";

class GitHubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("VORN_CREDENTIAL_STORE", "file");
    home_.Set("GH_TOKEN", kToken);
    // The slash at the end is deliberate: the client has to drop it, or its requests would start
    // with "//repos" and miss the registered paths.
    home_.Set("VORN_GITHUB_API_URL", server_.URL() + "/");
  }
  // Two checks, because NewClient can fail in two ways: an error when there is no token, and a
  // successful result holding an empty client when the host has no API. They are EXPECT since
  // ASSERT cannot be used in a function that returns a value.
  Client Make() {
    auto c = NewClient("github.com");
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(*c);
    return *c;
  }
  // The body holds the marker whatever the argument is; the argument only sets what an upsert
  // looks for in existing comments. The angle brackets in the body also exercise the JSON
  // escaping.
  IssueCommentOptions Issue(std::string marker = "<!-- vorn-review -->") {
    return {
        .Owner = "o", .Repo = "r", .Number = 7, .Body = "new <!-- vorn-review --> body", .Marker = marker};
  }

  test::TempHome home_;
  test::FakeServer server_;
};

// The host is trimmed and lower-cased, and an empty one means github.com. After that it must match
// exactly: "notgithub.com" ends in the right text and still gets an empty URL.
TEST(GitHubBaseURL, OnlyGitHubOrTheChosenAPI) {
  test::TempHome home;
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"", "https://api.github.com"},
      {"github.com", "https://api.github.com"},
      {" GITHUB.COM ", "https://api.github.com"},
      {"gitlab.com", ""},
      {"notgithub.com", ""},
      {"github.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiBaseURL(c.host), c.want) << c.host;
  // From here on the variable overrides the host, so even gitlab.com, which had no API above, gets
  // this URL. Outer spaces and both closing slashes are removed.
  home.Set("VORN_GITHUB_API_URL", " https://ghe.example/api/v3// ");
  EXPECT_EQ(apiBaseURL("gitlab.com"), "https://ghe.example/api/v3");
  EXPECT_EQ(apiBaseURL("github.com"), "https://ghe.example/api/v3");
}

TEST_F(GitHubClientTest, OtherHostsGetNoClientAndNoRequest) {
  // With the override in place every host would resolve to the fake server, so it has to go before
  // hosts can be told apart.
  home_.Unset("VORN_GITHUB_API_URL");
  auto gitlab = NewClient("gitlab.com");
  ASSERT_TRUE(gitlab) << gitlab.error().text();
  // An unsupported host is not an error: the result succeeds and the client in it tests false.
  // Calls on such a client fail with one fixed text, whatever their arguments.
  EXPECT_FALSE(*gitlab);
  EXPECT_FALSE(NewClientWithToken("notgithub.com", kToken));
  auto st = gitlab->UpsertIssueComment({}, Issue());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "github client is required");
  EXPECT_EQ(gitlab->CreatePullRequestReviewComment({}, {}).error().text(), "github client is required");
  EXPECT_EQ(gitlab->FindPullRequest({}, {}).error().text(), "github client is required");

  auto public_api = NewClient("github.com");
  ASSERT_TRUE(public_api);
  EXPECT_EQ(public_api->BaseURL(), "https://api.github.com");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GitHubClientTest, MissingTokenFailsBeforeAnythingIsSent) {
  home_.Unset("GH_TOKEN");
  auto none = NewClient("github.com");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("github token is not configured"));

  // NewClient refuses a missing token at once, while NewClientWithToken accepts a blank one and
  // leaves the failure to the first call.
  Client blank = NewClientWithToken("github.com", "   ");
  auto st = blank.ListIssueComments({}, Issue());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN");
  // The same client now words its error differently, so the variable is read when the call fails
  // and not when the client is made.
  home_.Set("VORN_MCP", "1");
  st = blank.ListIssueComments({}, Issue());
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text(),
      "github token is not configured for MCP: run `vorn auth login` in a terminal, then retry the MCP tool");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GitHubClientTest, FindPullRequestAsksForTheOpenHeadAndTakesTheFirst) {
  // The fake server sees the path decoded; a raw space would not make a valid request line.
  server_.Reply(
      "GET", "/repos/my org/r/pulls", 200,
      R"([{"number":12,"html_url":" https://github.com/o/r/pull/12 ","state":"open ","merged_at":"2026-01-01T00:00:00Z","body":" b ","base":{"ref":" release/2 ","sha":"abc"}},
                    {"number":13,"html_url":"https://github.com/o/r/pull/13"}])");
  Client c = Make();
  // The blank last argument makes the head owner fall back to the repository owner: the query
  // below decodes to "my org:feat/x".
  auto pr = c.FindPullRequestByHead({}, {.Owner = "my org", .Repo = "r", .HeadBranch = "feat/x"}, "  ");
  ASSERT_TRUE(pr) << pr.error().text();
  ASSERT_TRUE(*pr);
  EXPECT_EQ((*pr)->Number, 12);
  EXPECT_EQ((*pr)->URL, "https://github.com/o/r/pull/12");
  EXPECT_EQ((*pr)->State, "open");
  // Merged comes from merged_at being set, not from the state, which is "open" here. URL, state
  // and base branch are trimmed, but the body keeps its spaces.
  EXPECT_TRUE((*pr)->Merged);
  EXPECT_EQ((*pr)->Body, " b ");
  EXPECT_EQ((*pr)->BaseRefName, "release/2") << "the branch the pull request's diff starts from";
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.query, "head=my+org%3Afeat%2Fx&state=open");
  EXPECT_EQ(req.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(req.Header("User-Agent"), "vorn/" + version::Current());
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  // An empty list and an entry with a blank URL both mean that there is no pull request: the call
  // succeeds and its value is empty.
  for (const char* body : {"[]", R"([{"number":3,"html_url":"  "}])"}) {
    server_.Reply("GET", "/repos/o/r/pulls", 200, body);
    auto missing = c.FindPullRequest({}, {.Owner = "o", .Repo = "r", .HeadBranch = "b"});
    ASSERT_TRUE(missing) << body;
    EXPECT_FALSE(*missing) << body;
  }
  EXPECT_EQ(server_.Requests().back().query, "head=o%3Ab&state=open");
}

// A comment is updated only if it holds the marker and its author's id is that of the token's
// user. In the first listing 301 has the right author but no marker, 302 has neither, and 303 has
// both.
TEST_F(GitHubClientTest, UpsertReplacesOnlyTheOwnMarkedComment) {
  server_.Reply("GET", "/user", 200, R"({"login":"me","id":42})");
  server_.Reply("PATCH", "/repos/o/r/issues/comments/303", 200,
                R"({"id":303,"html_url":"https://github.com/o/r/pull/7#c303","body":"new"})");
  server_.Reply("POST", "/repos/o/r/issues/7/comments", 201,
                R"({"id":900,"html_url":" https://github.com/o/r/pull/7#c900 ","body":"new"})");
  Client c = Make();

  // The marker in the third comment, written by the token's user: that comment is updated.
  server_.Reply("GET", "/repos/o/r/issues/7/comments", 200,
                R"([{"id":301,"body":"first","user":{"id":42}},{"id":302,"body":"hello","user":{"id":7}},
                    {"id":303,"body":"old <!-- vorn-review -->","user":{"id":42,"login":"me"}}])");
  auto got = c.UpsertIssueComment({}, Issue());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, 303);
  auto reqs = server_.Requests();
  // The order is listing, user, then update.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "per_page=100");
  EXPECT_EQ(reqs[1].path, "/user");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].body, R"({"body":"new \u003c!-- vorn-review --\u003e body"})");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");

  // The marker only in another user's comment: a new comment, the other one left alone.
  server_.Reply("GET", "/repos/o/r/issues/7/comments", 200,
                R"([{"id":401,"body":"<!-- vorn-review --> theirs","user":{"id":7}}])");
  got = c.UpsertIssueComment({}, Issue());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, 900);
  EXPECT_EQ(got->URL, "https://github.com/o/r/pull/7#c900");
  EXPECT_EQ(server_.Requests().back().method, "POST");
  EXPECT_EQ(server_.Count("PATCH", "/repos/o/r/issues/comments/401"), 0u);

  // No marker: created without listing.
  size_t lists = server_.Count("GET", "/repos/o/r/issues/7/comments");
  got = c.UpsertIssueComment({}, Issue("   "));
  ASSERT_TRUE(got);
  EXPECT_EQ(server_.Count("GET", "/repos/o/r/issues/7/comments"), lists);
  EXPECT_EQ(server_.Requests().back().method, "POST");
}

// Without the user's id nothing shows that comment 303 is the token's own. The upsert then prefers
// a second comment to overwriting one that may be another user's.
TEST_F(GitHubClientTest, UpsertPostsAnewWhenTheTokenCannotReadItsUser) {
  server_.Reply("GET", "/repos/o/r/issues/7/comments", 200,
                R"([{"id":303,"body":"old <!-- vorn-review -->","user":{"id":42}}])");
  server_.Reply("GET", "/user", 403, R"({"message":"Resource not accessible by integration"})");
  server_.Reply("POST", "/repos/o/r/issues/7/comments", 201, R"({"id":901,"html_url":"u","body":"new"})");
  auto got = Make().UpsertIssueComment({}, Issue());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, 901);
  EXPECT_EQ(server_.Count("PATCH", "/repos/o/r/issues/comments/303"), 0u);
}

// Unlike a failed user lookup, a failed listing ends the upsert: posting without knowing what is
// there could duplicate the comment.
TEST_F(GitHubClientTest, UpsertStopsOnAListingError) {
  server_.Reply("GET", "/repos/o/r/issues/7/comments", 404, R"({"message":"Not Found"})");
  auto got = Make().UpsertIssueComment({}, Issue());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            R"(list github issue comments: status 404 Not Found: {"message":"Not Found"})");
  EXPECT_EQ(server_.Count("POST", "/repos/o/r/issues/7/comments"), 0u);
}

// The listing and the upsert read a comment page alike: what one refuses, the other refuses with
// the same words.
TEST_F(GitHubClientTest, ListingAndUpsertDecodeCommentPagesAlike) {
  struct Case {
    std::string page, want;  // want empty: the page reads
  } cases[] = {
      {"null", ""},
      {R"([{"id":1,"body":"b","user":null}])", ""},
      {R"({"id":1})",
       "list github issue comments: decode github response: json: cannot unmarshal object into field "
       "comments of "
       "type array"},
      {R"([{"id":1,"body":"<!-- vorn-review -->","user":"me"}])",
       "list github issue comments: decode github response: json: cannot unmarshal string into field user of "
       "type "
       "object"},
      {R"([7])",
       "list github issue comments: decode github response: json: cannot unmarshal number into field comment "
       "of "
       "type object"},
  };
  // Needed for the pages that read: neither holds a marked comment, so the upsert goes on to
  // create one.
  server_.Reply("POST", "/repos/o/r/issues/7/comments", 201, R"({"id":900,"html_url":"u","body":"new"})");
  Client c = Make();
  for (const auto& tc : cases) {
    server_.Reply("GET", "/repos/o/r/issues/7/comments", 200, tc.page);
    auto listed = c.ListIssueComments({}, Issue());
    auto upserted = c.UpsertIssueComment({}, Issue());
    if (tc.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(listed) << tc.page << ": " << listed.error().text();
      EXPECT_TRUE(upserted) << tc.page << ": " << upserted.error().text();
      continue;
    }
    ASSERT_FALSE(listed) << tc.page;
    EXPECT_EQ(listed.error().text(), tc.want);
    ASSERT_FALSE(upserted) << tc.page;
    EXPECT_EQ(upserted.error().text(), tc.want);
  }
}

TEST_F(GitHubClientTest, ReviewCommentValidatesItsTargetAndDefaultsTheSide) {
  Client c = Make();
  PullRequestReviewCommentOptions opts{.Owner = "o",
                                       .Repo = "r",
                                       .Number = 5,
                                       .Body = " keep ",
                                       .CommitID = " abc ",
                                       .Path = " src/a.go ",
                                       .Line = 0};
  auto st = c.CreatePullRequestReviewComment({}, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "github pull request review comment target is required");
  // This copy lacks both the number and the line, and the error names the pull request, so that is
  // checked first.
  auto no_pr = opts;
  no_pr.Number = 0;
  EXPECT_EQ(c.CreatePullRequestReviewComment({}, no_pr).error().text(),
            "github pull request target is required");
  EXPECT_TRUE(server_.Requests().empty());

  // The reply's body is not decoded; the status alone decides success.
  server_.Reply("POST", "/repos/o/r/pulls/5/comments", 201, "not json is fine");
  opts.Line = 9;
  st = c.CreatePullRequestReviewComment({}, opts);
  ASSERT_TRUE(st) << st.error().text();
  // Commit and path are trimmed while the comment text is sent as given, and the unset side
  // becomes RIGHT.
  EXPECT_EQ(server_.Requests().back().body,
            R"({"body":" keep ","commit_id":"abc","path":"src/a.go","line":9,"side":"RIGHT"})");
}

// A comment carries the review of the user's code: it follows a redirect within the API's origin
// only; one to another origin is the call's status error and that host gets nothing.
TEST_F(GitHubClientTest, RequestsFollowRedirectsWithinTheAPIOnly) {
  test::FakeServer elsewhere;
  // Answers everything with success, so a redirect followed to this host would change the call's
  // result as well as show up in its requests.
  elsewhere.SetDefault([](const RecordedRequest&) { return test::FakeReply{201, R"({"id":1})"}; });
  Client c = Make();
  const PullRequestReviewCommentOptions inline_comment{
      .Owner = "o", .Repo = "r", .Number = 5, .Body = "b", .CommitID = "abc", .Path = "a.go", .Line = 3};
  struct Case {
    const char* method;
    const char* path;
    std::function<Status()> call;
    std::string error;
  } cases[] = {
      {"POST", "/repos/o/r/issues/7/comments",
       [&] {
         auto r = c.CreateIssueComment({}, Issue());
         // Drops the value and keeps the error, so that calls with different result types fit one
         // table.
         return r ? Status{} : Status(Fail(r.error()));
       },
       "create github issue comment: status 307 Temporary Redirect: moved"},
      {"PATCH", "/repos/o/r/issues/comments/9",
       [&] {
         auto r = c.UpdateIssueComment({}, Issue(), 9);
         return r ? Status{} : Status(Fail(r.error()));
       },
       "update github issue comment: status 307 Temporary Redirect: moved"},
      {"POST", "/repos/o/r/pulls/5/comments",
       [&] { return c.CreatePullRequestReviewComment({}, inline_comment); },
       "status 307 Temporary Redirect: moved"},
      {"GET", "/repos/o/r/issues/7/comments",
       [&] {
         auto r = c.ListIssueComments({}, Issue());
         return r ? Status{} : Status(Fail(r.error()));
       },
       "list github issue comments: status 307 Temporary Redirect: moved"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    server_.Reply(tc.method, tc.path, 307, "moved", {{"Location", elsewhere.URL() + tc.path}});
    auto st = tc.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.error);
    EXPECT_TRUE(elsewhere.Requests().empty());

    // Replaces the reply above: the same call is now redirected within the API's own origin and
    // has to succeed.
    server_.Reply(tc.method, tc.path, 307, "moved", {{"Location", server_.URL() + "/moved" + tc.path}});
    server_.Reply(tc.method, std::string("/moved") + tc.path, 200,
                  tc.method == std::string("GET") ? "[]" : R"({"id":9})");
    st = tc.call();
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(server_.Requests().back().path, std::string("/moved") + tc.path);
    // The last two requests are the original and the redirected one. A 307 keeps method and body,
    // so the comment must be sent again in full.
    EXPECT_EQ(server_.Requests().back().body, server_.Requests().at(server_.Requests().size() - 2).body);
  }
}

// 401 and 403 get the login advice, 500 does not. The detail is the trimmed "message" of a JSON
// body, or else the plain body; a blank body adds none, so the status is followed directly by the
// full stop.
TEST_F(GitHubClientTest, AuthFailuresGiveAdviceWithoutTheToken) {
  Client c = Make();
  struct Case {
    int status;
    const char* body;
    std::string want;
  } cases[] = {
      {401, R"({"message":" Bad credentials "})",
       "list github issue comments: github auth failed: status 401 Unauthorized: Bad credentials. Run `vorn "
       "auth "
       "login` to refresh stored credentials or set GH_TOKEN/GITHUB_TOKEN"},
      {403, "  ",
       "list github issue comments: github auth failed: status 403 Forbidden. Run `vorn auth login` to "
       "refresh "
       "stored credentials or set GH_TOKEN/GITHUB_TOKEN"},
      {403, "rate limited",
       "list github issue comments: github auth failed: status 403 Forbidden: rate limited. Run `vorn auth "
       "login` "
       "to refresh stored credentials or set GH_TOKEN/GITHUB_TOKEN"},
      {500, "", "list github issue comments: status 500 Internal Server Error"},
  };
  for (const auto& tc : cases) {
    server_.Reply("GET", "/repos/o/r/issues/7/comments", tc.status, tc.body);
    auto got = c.ListIssueComments({}, Issue());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), tc.want);
    EXPECT_THAT(got.error().text(), Not(HasSubstr(kToken)));
  }
  // A success status with a cut-off body is still an error. Only the start of the text is
  // compared, leaving the decoder's own wording open.
  server_.Reply("GET", "/repos/o/r/issues/7/comments", 200, "{");
  auto bad = c.ListIssueComments({}, Issue());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(),
              ::testing::StartsWith("list github issue comments: decode github response: "));
}

}  // namespace
}  // namespace vorn::github
