/*
 * Checks how a GitHub token is looked up, refreshed, moved and stored, with a temporary home
 * folder and a local fake HTTP server. A typical fixture test writes credentials.json, puts an
 * item into the credential store or scripts a server reply, then looks at the returned token, its
 * source and what was left behind. The lookup goes from the environment to the store item the file
 * points to, then to a token kept in the file itself. Times are nanosecond counts, with 0 for no
 * expiry. The two suites without the fixture cover account names and the stored JSON.
 */
#include "authstore/github_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "platform/credstore.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace vorn::authstore {
namespace {

// One minute in nanoseconds. The int64_t operand makes the product 64 bits wide, as 60,000,000,000
// does not fit in 32.
constexpr int64_t kMinute = int64_t{60} * 1000000000;
// Tail shared by the errors in the refresh failure table, whose rows spell out just the part
// before the semicolon.
const char* kAdvice = "; run `vorn auth login` to refresh stored credentials or set GH_TOKEN/GITHUB_TOKEN";

class GitHubTokenTest : public ::testing::Test {
 protected:
  // A refresh needs both settings: the client id goes into the form, and the URL sends the request
  // to server_ instead of GitHub.
  void SetUp() override {
    home_.Set("GITHUB_CLIENT_ID", "client-123");
    home_.Set("VORN_GITHUB_ACCESS_TOKEN_URL", server_.URL() + "/login/oauth/access_token");
  }
  std::string CredentialsPath() const { return home_.VornHome() + "/credentials.json"; }
  // ASSERT_TRUE leaves this helper alone, not the calling test, so after a failed write the test
  // is marked failed but its body runs on.
  void WriteCredentials(const std::string& text) {
    ASSERT_TRUE(base::files::WriteAtomic(CredentialsPath(), text, 0600));
  }
  // An absent file reads as "<missing>", so a search for a token in it fails the check rather than
  // the read.
  std::string ReadCredentials() const {
    return base::files::ReadFile(CredentialsPath()).value_or("<missing>");
  }
  void StoreItem(const std::string& account, const GitHubToken& token) {
    ASSERT_TRUE(StoreGitHubToken(account, token));
  }
  // ASSERT_* cannot be used in a function that returns a value, so a failed load is recorded with
  // EXPECT_TRUE and an empty token is handed back for the caller's comparisons to fail on.
  GitHubToken Item(const std::string& account) {
    auto t = loadKeychainToken(account);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t.value_or(GitHubToken{});
  }
  // Tests that loop over cases share one server, so they compare this with a count taken before
  // the call.
  size_t RefreshRequests() const { return server_.Count("POST", "/login/oauth/access_token"); }

  test::TempHome home_;
  test::FakeServer server_;
};

TEST_F(GitHubTokenTest, EnvironmentWinsWithoutReadingTheFile) {
  // Broken JSON could not yield a token, so success below has to come from the environment alone.
  WriteCredentials("{corrupt");
  // A blank GH_TOKEN counts as unset and the lookup moves on to GITHUB_TOKEN, whose surrounding
  // spaces are trimmed.
  home_.Set("GH_TOKEN", "   ");
  home_.Set("GITHUB_TOKEN", "  ghp_env  ");
  auto got = GitHubAccessTokenWithSource();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->token, "ghp_env");
  EXPECT_EQ(got->source, "env");
}

TEST_F(GitHubTokenTest, NothingConfiguredGivesAdviceInTheRightWording) {
  auto got = GitHubAccessToken();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN");
  // A lookup that finds nothing must not create a store file as a side effect.
  EXPECT_FALSE(base::files::Exists(home_.VornHome() + "/credential-store.json"));

  // A file holding null is an empty one, not a damaged one.
  for (const char* empty : {"null", R"({"cloud":null})"}) {
    WriteCredentials(empty);
    EXPECT_EQ(GitHubAccessToken().error().text(),
              "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN")
        << empty;
  }

  // Under MCP the advice changes: it sends the user to a terminal and no longer offers the
  // environment variables.
  home_.Set("VORN_MCP", "1");
  EXPECT_EQ(
      GitHubAccessToken().error().text(),
      "github token is not configured for MCP: run `vorn auth login` in a terminal, then retry the MCP tool");
  // A blank reason is replaced by a default one, and the MCP wording still applies because
  // VORN_MCP stays set.
  EXPECT_EQ(reloginError("  ").text(),
            "stored GitHub token is invalid; run `vorn auth login` in a terminal, then retry the MCP tool");
}

TEST_F(GitHubTokenTest, StoredTokenIsRefreshedOnlyInsideTheFiveMinuteSkew) {
  // The user id wins over the login, so the lookup reads the item "github.com:42", the name the
  // loop stores under.
  WriteCredentials(R"({"cloud":{"user_id":"42","login":"octo"}})");
  server_.Reply(
      "POST", "/login/oauth/access_token", 200,
      R"({"access_token":"gho_new","expires_in":28800,"refresh_token":"ghr_new","refresh_token_expires_in":86400})");
  // The two timed cases lie a minute either side of the five-minute limit, so the time the test
  // itself takes does not tip them over.
  int64_t now = base::timeutil::NowNanos();
  struct Case {
    const char* name;
    int64_t expires_at;
    bool refreshed;
  } cases[] = {
      {"no expiry", 0, false},
      {"six minutes away", now + 6 * kMinute, false},
      {"four minutes away", now + 4 * kMinute, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored afresh for each case, so that no case sees the token an earlier one left.
    StoreItem("github.com:42", {"gho_old", c.expires_at, "ghr_old", 0});
    size_t before = RefreshRequests();
    auto got = GitHubAccessTokenWithSource();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->source, "keychain");
    GitHubToken item = Item("github.com:42");
    if (c.refreshed) {
      EXPECT_EQ(got->token, "gho_new");
      EXPECT_EQ(RefreshRequests(), before + 1);
      EXPECT_EQ(item.AccessToken, "gho_new");
      EXPECT_EQ(item.RefreshToken, "ghr_new");
      // 28800 seconds are 480 minutes and 86400 are 1440. The bounds are one minute lower, which
      // leaves room for how the expiry is computed from the clock.
      EXPECT_GT(item.AccessTokenExpiresAt, now + 479 * kMinute);
      EXPECT_GT(item.RefreshTokenExpiresAt, now + 1439 * kMinute);
    } else {
      EXPECT_EQ(got->token, "gho_old");
      EXPECT_EQ(RefreshRequests(), before);
      EXPECT_EQ(item.AccessToken, "gho_old");
      EXPECT_EQ(item.AccessTokenExpiresAt, c.expires_at);
    }
  }
  // One request for three cases: the token without expiry and the one six minutes away were served
  // as they were. The body is compared as a whole, so the order of the form fields counts too.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "client_id=client-123&grant_type=refresh_token&refresh_token=ghr_old");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(GitHubTokenTest, RefreshReplyWithoutNewRefreshTokenKeepsTheOldOne) {
  int64_t now = base::timeutil::NowNanos();
  // The access token ran out a minute ago while the refresh token has an hour left, so a refresh
  // is both needed and possible.
  GitHubToken token{"gho_old", now - kMinute, "ghr_old", now + 60 * kMinute};
  // The reply has a padded token, a lifetime of 0 and no refresh token. The token is trimmed, 0 is
  // kept as "no expiry" instead of "expires now", and the old refresh token stays with its own
  // expiry.
  server_.Reply("POST", "/login/oauth/access_token", 200, R"({"access_token":" gho_new ","expires_in":0})");
  // validStoredToken updates the token it is given in place; the changed flag tells the caller
  // that it now differs from the stored one.
  auto got = validStoredToken(token, now, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->access_token, "gho_new");
  EXPECT_EQ(token.AccessToken, "gho_new");
  EXPECT_EQ(token.AccessTokenExpiresAt, 0);
  EXPECT_EQ(token.RefreshToken, "ghr_old");
  EXPECT_EQ(token.RefreshTokenExpiresAt, now + 60 * kMinute);
}

TEST_F(GitHubTokenTest, RefreshFailuresAskForANewSignIn) {
  int64_t now = base::timeutil::NowNanos();
  // Rows follow the order of the checks: first what fails before a request is made, then what the
  // server's answer causes. For the message, error_description is preferred to error, and message
  // serves when it is all there is. An error field in a 200 reply is a failure as well.
  struct Case {
    const char* name;
    GitHubToken token;
    int status;
    std::string body;
    std::string error;  // without the advice
    // False where the refresh token is blank or expired: the call must fail without contacting the
    // server, and the scripted reply goes unused.
    bool sends;
  } cases[] = {
      {"no refresh token",
       {"gho", now - kMinute, " ", 0},
       200,
       "{}",
       "stored GitHub token expired and no refresh token is available",
       false},
      {"refresh token expired",
       {"gho", now - kMinute, "ghr", now - 1},
       200,
       "{}",
       "stored GitHub refresh token expired",
       false},
      {"error description of a 400",
       {"gho", now - kMinute, "ghr", 0},
       400,
       R"({"error":"bad_refresh_token","error_description":"The refresh token passed is incorrect or expired."})",
       "stored GitHub token refresh failed: The refresh token passed is incorrect or expired.",
       true},
      {"error code in a 200",
       {"gho", now - kMinute, "ghr", 0},
       200,
       R"({"error":"unauthorized_client"})",
       "stored GitHub token refresh failed: unauthorized_client",
       true},
      {"message of a 401",
       {"gho", now - kMinute, "ghr", 0},
       401,
       R"({"message":"Bad credentials"})",
       "stored GitHub token refresh failed: Bad credentials",
       true},
      {"no access token",
       {"gho", now - kMinute, "ghr", 0},
       200,
       R"({"access_token":"  "})",
       "GitHub refresh response did not include an access token",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply("POST", "/login/oauth/access_token", c.status, c.body);
    size_t before = RefreshRequests();
    // A copy, because validStoredToken may write to its argument. The original is needed below to
    // show that a failed refresh left the access token alone.
    GitHubToken token = c.token;
    auto got = validStoredToken(token, now, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error + kAdvice);
    EXPECT_EQ(RefreshRequests(), before + (c.sends ? 1 : 0));
    EXPECT_EQ(token.AccessToken, c.token.AccessToken);
  }

  // A non-JSON gateway page is a decode failure whatever the status.
  server_.Reply("POST", "/login/oauth/access_token", 502, "<html>bad gateway</html>");
  GitHubToken token{"gho", now - kMinute, "ghr", 0};
  auto got = validStoredToken(token, now, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().text().starts_with("stored GitHub token refresh failed: decode github refresh response: "))
      << got.error().text();

  // Done last because the refreshes above need the id. Called directly, the refresh function
  // returns its bare message, without the prefix and advice that validStoredToken adds.
  home_.Unset("GITHUB_CLIENT_ID");
  EXPECT_EQ(refreshGitHubAccessToken("ghr", nullptr).error().text(), "missing GITHUB_CLIENT_ID");
}

TEST_F(GitHubTokenTest, RefreshTokenNeverShowsNorLeavesItsOrigin) {
  int64_t now = base::timeutil::NowNanos();
  const std::string refresh = "ghr_refresh_S3cret";
  // An endpoint that echoes the form it got, and one that hands out tokens in its error.
  server_.Route("POST", "/login/oauth/access_token", [](const test::RecordedRequest& r) {
    // The description becomes "got client_id=...&refresh_token=..." with the real value in it, as
    // if the server had quoted the request.
    return test::FakeReply{400, R"({"error":"bad","error_description":"got )" + r.body + R"("})"};
  });
  GitHubToken token{"gho", now - kMinute, refresh, 0};
  auto got = validStoredToken(token, now, nullptr);
  ASSERT_FALSE(got);
  // Two checks: the secret is gone, and the masked field is still there. The second shows that the
  // value was replaced, not that the whole description was dropped.
  EXPECT_EQ(got.error().text().find(refresh), std::string::npos) << got.error().text();
  EXPECT_NE(got.error().text().find("refresh_token=[redacted]"), std::string::npos) << got.error().text();

  // This body is form text, not JSON, so it takes the decode failure path, which must not quote it
  // either.
  server_.Reply("POST", "/login/oauth/access_token", 401, "access_token=gho_handed_out&scope=repo");
  got = validStoredToken(token, now, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("gho_handed_out"), std::string::npos) << got.error().text();

  // A second server that would hand out a usable token. A 307 asks the client to repeat the POST
  // with its body, so following it would carry the refresh token to another origin; the empty
  // request list shows that it was not followed.
  test::FakeServer elsewhere;
  elsewhere.SetDefault([](const test::RecordedRequest&) {
    return test::FakeReply{200, R"({"access_token":"x"})"};
  });
  server_.Reply("POST", "/login/oauth/access_token", 307, "", {{"Location", elsewhere.URL() + "/steal"}});
  got = validStoredToken(token, now, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(GitHubTokenTest, LegacyTokenInTheFileMovesIntoTheStore) {
  WriteCredentials(R"({
  "cloud": {
    "github_access_token": " gho_legacy ",
    "github_access_token_expires_at": "0001-01-01T00:00:00Z",
    "github_refresh_token_expires_at": "0001-01-01T00:00:00Z",
    "cli_session_expires_at": "0001-01-01T00:00:00Z",
    "obtained_at": "2026-01-02T03:04:05.5Z",
    "unknown_key": true
  }
}
)");
  // The first lookup returns the trimmed file token as "legacy" and moves it. With no user id or
  // login in the file, the account name is plain "github.com".
  auto first = GitHubAccessTokenWithSource();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->token, "gho_legacy");
  EXPECT_EQ(first->source, "legacy");
  // Moved under the bare domain name; the file keeps only the account and the times.
  EXPECT_EQ(Item("github.com").AccessToken, "gho_legacy");
  // The rewrite goes through the known fields: the token and unknown_key are gone, and the account
  // name is added, which is how the next lookup finds the item.
  EXPECT_EQ(ReadCredentials(), R"({
  "cloud": {
    "github_access_token_expires_at": "0001-01-01T00:00:00Z",
    "github_refresh_token_expires_at": "0001-01-01T00:00:00Z",
    "github_keychain_account": "github.com",
    "cli_session_expires_at": "0001-01-01T00:00:00Z",
    "obtained_at": "2026-01-02T03:04:05.5Z"
  }
}
)");
  // The file began with mode 0600, and replacing it must not widen that.
  struct stat st {};
  ASSERT_EQ(stat(CredentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = GitHubAccessTokenWithSource();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->token, "gho_legacy");
  EXPECT_EQ(second->source, "keychain");
}

TEST_F(GitHubTokenTest, DamagedItemIsReportedWithoutFallingBackToTheFile) {
  // The file offers both an account, by user id, and an old token, so a silent fallback would be
  // possible here.
  WriteCredentials(R"({"cloud":{"github_access_token":"gho_legacy","user_id":"42"}})");
  ASSERT_TRUE(platform::SetCredential("vorn", "github.com:42", "not json"));
  auto got = GitHubAccessToken();
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().text().starts_with("read GitHub token from keychain: parse GitHub token from keychain: "))
      << got.error().text();
  // The old token is still in the file, so the failed read did not set off a move that would have
  // overwritten the damaged item.
  EXPECT_NE(ReadCredentials().find("gho_legacy"), std::string::npos);

  // Valid JSON with a blank token gets its own message, without the "parse" part.
  ASSERT_TRUE(platform::SetCredential("vorn", "github.com:42", R"({"access_token":" "})"));
  EXPECT_EQ(GitHubAccessToken().error().text(),
            "read GitHub token from keychain: GitHub token in keychain is missing access token");
}

// A store that is present but refuses reads and writes, with an error that does not mean "not
// found". That lets the test tell a failing store from an empty one.
class FailingStore : public platform::CredentialStore {
 public:
  Result<std::string> Get(const std::string&, const std::string&) override { return Fail("store is locked"); }
  Status Set(const std::string&, const std::string&, const std::string&) override {
    return Fail("store is locked");
  }
  std::string Name() const override { return "failing"; }
};

TEST_F(GitHubTokenTest, StoreFailuresOtherThanNotFoundAreReturned) {
  WriteCredentials(R"({"cloud":{"github_access_token":"gho_legacy"}})");
  FailingStore store;
  // The store is a local object handed over by address, so it must be unhooked before the test
  // returns. The body uses EXPECT rather than ASSERT, which lets it reach the reset at the end.
  platform::SetCredentialStoreForTesting(&store);
  EXPECT_EQ(GitHubAccessToken().error().text(), "migrate GitHub token to keychain: store is locked");
  // The move failed, so the file still holds the sole copy of the token and must keep it.
  EXPECT_NE(ReadCredentials().find("gho_legacy"), std::string::npos);
  // With an account on record the lookup starts by reading the store, hence "read" in the error
  // instead of "migrate".
  WriteCredentials(R"({"cloud":{"github_keychain_account":"github.com:9"}})");
  EXPECT_EQ(GitHubAccessToken().error().text(), "read GitHub token from keychain: store is locked");
  platform::SetCredentialStoreForTesting(nullptr);
}

TEST(GitHubKeychainAccount, PrefersUserIDThenLoginThenTheBareDomain) {
  EXPECT_EQ(GitHubKeychainAccount(" 42 ", "octo"), "github.com:42");
  EXPECT_EQ(GitHubKeychainAccount("   ", " octo "), "github.com:octo");
  EXPECT_EQ(GitHubKeychainAccount("", ""), "github.com");
  // An empty record gives "" and not "github.com", so it names no item to read. An account already
  // on record beats the name built from the login.
  cloudCredentials c;
  EXPECT_EQ(githubKeychainAccountForCloud(c), "");
  c.Login = "octo";
  EXPECT_EQ(githubKeychainAccountForCloud(c), "github.com:octo");
  c.GitHubKeychainAccount = " github.com:7 ";
  EXPECT_EQ(githubKeychainAccountForCloud(c), "github.com:7");
}

TEST(GitHubTokenSecret, IsCompactJSONWithZeroTimesAndNoEmptyTokens) {
  // Covers three encoding rules at once: angle brackets are escaped, a time of 0 is written as
  // year 1, and the empty refresh token is left out.
  GitHubToken t{"gho_<a>", 0, "", 0};
  EXPECT_EQ(
      *EncodeGitHubToken(t),
      R"({"access_token":"gho_\u003ca\u003e","access_token_expires_at":"0001-01-01T00:00:00Z","refresh_token_expires_at":"0001-01-01T00:00:00Z"})");
  // A quarter second must survive the round trip, so the stored time keeps its fraction.
  t.AccessTokenExpiresAt = *base::timeutil::ParseRFC3339("2026-03-04T05:06:07.25Z");
  auto back = ParseGitHubToken(*EncodeGitHubToken(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessToken, "gho_<a>");
  EXPECT_EQ(back->AccessTokenExpiresAt, t.AccessTokenExpiresAt);
  EXPECT_EQ(back->RefreshTokenExpiresAt, 0);
  EXPECT_EQ(FormatTime(t.AccessTokenExpiresAt), "2026-03-04T05:06:07.25Z");
  // A blank token is refused with an error instead of being stored, since it could not be read
  // back as a valid item.
  EXPECT_FALSE(StoreGitHubToken("x", GitHubToken{" ", 0, "", 0}));
  EXPECT_EQ(StoreGitHubToken("x", GitHubToken{" ", 0, "", 0}).error().text(), "missing GitHub access token");
}

}  // namespace
}  // namespace vorn::authstore
