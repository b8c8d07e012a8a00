/*
 * Runs the sign-in flow against one fake HTTP server that plays GitHub, the backend and the cloud
 * API at once. Each test scripts replies, calls Login with a fake clock, and then checks the
 * requests sent, the waits made, the text printed and the files left in a temporary home. The path
 * under test is device code, token polls, backend completion, then a session check, with
 * credentials stored only when the steps succeed. Later tests call the token and session checks
 * directly and show which credential wins for cloud calls and uploads.
 */
#include "auth/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "authstore/github_token.h"
#include "base/files.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cloud/credentials.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "uploadauth/uploadauth.h"

namespace vorn::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeReply;

constexpr int64_t kSecondNs = 1000000000;
const char* kDevicePath = "/login/device/code";
const char* kTokenPath = "/login/oauth/access_token";
const char* kCompletePath = "/cx/auth/complete";
const char* kMePath = "/v1/auth/me";

// Sets up a login that succeeds except for the token polls, which each test scripts itself. A test
// then overrides just the reply or variable it is about.
class LoginTest : public ::testing::Test {
 protected:
  // All the base URLs lead to the same server, so its request log shows the order across services.
  // CONVEX_SITE_URL ends in a slash on purpose: the request must still arrive at /cx/auth/complete
  // without a doubled slash.
  void SetUp() override {
    home_.Set("GITHUB_CLIENT_ID", "cid");
    home_.Set("VORN_GITHUB_WEB_URL", server_.URL());
    home_.Set("CONVEX_SITE_URL", server_.URL() + "/");
    home_.Set("VORN_CLOUD_URL", server_.URL());
    Device(
        R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})");
    // The install URL has blanks around it, which must be gone when it is printed. The session
    // expiry is in milliseconds here and is stored in nanoseconds.
    server_.Reply(
        "POST", kCompletePath, 200,
        R"({"user_id":"u-9","login":"octo","avatar_url":"https://avatars.example/octo","github_app_install_url":" https://github.com/apps/vorn/installations/new ","cli_session_token":"vcs_secret","cli_session_expires_at":4102444800000})");
    server_.Reply("GET", kMePath, 200, R"({"user_id":"u-9","github_user_login":"octo"})");
  }

  void Device(const std::string& body) { server_.Reply("POST", kDevicePath, 200, body); }
  // Replies are served in order and the last one repeats when the list runs out: the timeout test
  // scripts a single body and gets it 181 times.
  void Polls(std::vector<std::string> bodies) {
    std::vector<FakeReply> replies;
    for (auto& b : bodies) replies.push_back(FakeReply{200, b});
    server_.ReplySequence("POST", kTokenPath, replies);
  }

  // A fake clock that only the sleeps move.
  LoginOptions Options() {
    LoginOptions o;
    o.MachineName = "laptop";
    o.Out = &out_;
    // Records the wait in whole seconds and moves the clock at once, so no test time passes. The
    // clock counts nanoseconds, hence the factor: 5000 ms adds 5,000,000,000.
    o.Sleep = [this](milliseconds d, std::stop_token) -> Status {
      sleeps_.push_back(std::chrono::duration_cast<seconds>(d).count());
      clock_ += d.count() * 1000000;
      return {};
    };
    o.Now = [this] { return clock_; };
    return o;
  }

  // An unreadable file yields "<missing>", so a comparison fails with a readable value and needs
  // no separate check.
  std::string File(const std::string& name) const {
    return base::files::ReadFile(home_.VornHome() + "/" + name).value_or("<missing>");
  }
  bool Exists(const std::string& name) const { return base::files::Exists(home_.VornHome() + "/" + name); }

  test::TempHome home_;
  test::FakeServer server_;
  std::ostringstream out_;
  std::vector<int64_t> sleeps_;
  // Nanoseconds since the Unix epoch, starting at midnight UTC so that expected timestamps are
  // easy to work out.
  int64_t clock_ = int64_t{1767225600} * kSecondNs;  // 2026-01-01
};

TEST_F(LoginTest, PendingTwiceThenTokenSignsInAndStoresEverything) {
  Polls(
      {R"({"error":"authorization_pending"})", R"({"error":"authorization_pending"})",
       R"({"access_token":"gho_new","token_type":"bearer","scope":"repo","expires_in":28800,"refresh_token":"ghr_new","refresh_token_expires_in":15897600})"});
  auto creds = Login({}, Options());
  ASSERT_TRUE(creds) << creds.error().text();

  EXPECT_EQ(server_.Count("POST", kTokenPath), 3u);
  // Three polls but two waits: the first poll goes out at once, and a wait follows each pending
  // answer.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 5}));
  EXPECT_EQ(out_.str(),
            "Visit https://github.com/login/device\nEnter code: ABCD-1234\n"
            "Install the VORN GitHub App: https://github.com/apps/vorn/installations/new\n");

  auto reqs = server_.Requests();
  // One device request, three polls, the completion and the session check make six; the indexes
  // below rely on this order.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].path, kDevicePath);
  EXPECT_EQ(reqs[0].body, "client_id=cid&scope=repo");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(
      reqs[1].body,
      "client_id=cid&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  const auto& complete = reqs[4];
  EXPECT_EQ(complete.path, kCompletePath);
  // The completion call carries the GitHub token in its body, so it must send no bearer header.
  EXPECT_FALSE(complete.HasHeader("Authorization"));
  EXPECT_TRUE(complete.Header("User-Agent").starts_with("vorn/"));
  // Parsed with the key order kept, because the list below compares the order as well as the
  // names.
  auto body = base::json::ParseOrdered(complete.body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"github_access_token", "machine_id", "machine_name", "vorn_version"}));
  EXPECT_EQ((*body)["github_access_token"], "gho_new");
  EXPECT_EQ((*body)["machine_name"], "laptop");
  const auto& me = reqs[5];
  EXPECT_EQ(me.path, kMePath);
  // The check uses the session token just issued by the backend, not the GitHub token.
  EXPECT_EQ(me.Header("Authorization"), "Bearer vcs_secret");

  // The machine id sent to the backend, the one returned in the credentials and the one kept on
  // disk must all be the same.
  auto machine = cloud::ExistingMachineID();
  ASSERT_TRUE(machine);
  EXPECT_EQ((*body)["machine_id"], *machine);
  EXPECT_EQ(creds->MachineID, *machine);
  EXPECT_EQ(creds->GitHubKeychainAccount, "github.com:u-9");
  // 4102444800000 ms from the reply is 4102444800 s, here scaled to nanoseconds.
  EXPECT_EQ(creds->CLISessionExpiresAt, int64_t{4102444800} * kSecondNs);

  // The file names the identity; the GitHub token lives only in the credential store.
  std::string file = File("credentials.json");
  EXPECT_EQ(file.find("gho_new"), std::string::npos);
  EXPECT_NE(file.find(R"("cli_session_token": "vcs_secret")"), std::string::npos);
  EXPECT_NE(file.find(R"("github_keychain_account": "github.com:u-9")"), std::string::npos);
  // The clock began at 00:00:00 and two waits of 5 s moved it, which gives 00:00:10.
  EXPECT_NE(file.find(R"("obtained_at": "2026-01-01T00:00:10Z")"), std::string::npos);
  auto item = authstore::loadKeychainToken("github.com:u-9");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->AccessToken, "gho_new");
  EXPECT_EQ(item->RefreshToken, "ghr_new");
  // The clock has not moved since the token arrived, so its expiry is exactly 28800 s from the
  // present reading.
  EXPECT_EQ(item->AccessTokenExpiresAt, clock_ + 28800 * kSecondNs);

  auto bearer = CloudAPITokenWithKind();
  ASSERT_TRUE(bearer) << bearer.error().text();
  EXPECT_EQ(bearer->kind, "vorn-cli");
  EXPECT_EQ(bearer->token, "vcs_secret");

  // Logging out empties the credentials file but keeps it, and leaves both the stored GitHub token
  // and the machine id in place.
  ASSERT_TRUE(Logout({}, {}, nullptr));
  EXPECT_EQ(File("credentials.json"), "{}\n");
  EXPECT_TRUE(authstore::loadKeychainToken("github.com:u-9"));
  EXPECT_TRUE(Exists("machine_id.json"));
}

TEST_F(LoginTest, SlowDownLengthensEveryLaterWait) {
  // The device reply asks for 5 s. The slow_down answer raises that to 10 s, and the plain pending
  // answer after it waits 10 s again, so the increase lasts.
  Polls({R"({"error":"slow_down"})", R"({"error":"authorization_pending"})", R"({"access_token":"gho"})"});
  ASSERT_TRUE(Login({}, Options()));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{10, 10}));
}

TEST_F(LoginTest, DefaultsPollEveryFiveSecondsForFifteenMinutes) {
  // No interval, lifetime or address is given, so the defaults apply: 5 s, 900 s and the web URL
  // followed by /login/device.
  Device(R"({"device_code":"d","user_code":"U"})");
  Polls({R"({"error":"authorization_pending"})"});
  auto got = Login({}, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "github device authorization timed out");
  // Polls go out at 0, 5, ... 900 s, which is 900 / 5 + 1 = 181, with a wait after each. The poll
  // at exactly 900 s is still made; the last wait brings the clock to 905 s and ends the login.
  EXPECT_EQ(sleeps_.size(), 181u);
  EXPECT_EQ(sleeps_.front(), 5);
  EXPECT_EQ(sleeps_.back(), 5);
  EXPECT_EQ(server_.Count("POST", kTokenPath), 181u);
  EXPECT_TRUE(out_.str().starts_with("Visit " + server_.URL() + "/login/device\nEnter code: U\n"));
}

TEST_F(LoginTest, DeviceFlowFailures) {
  struct Case {
    const char* name;
    std::string device;
    std::string poll;
    std::string error;
  } cases[] = {
      {"device error", R"({"error":"unauthorized_client"})", "{}", "github device code: unauthorized_client"},
      {"device without user code", R"({"device_code":"d"})", "{}",
       "github device code response missing device_code or user_code"},
      {"access_denied", "", R"({"error":"access_denied"})", "github access token: access_denied"},
      {"expired_token", "", R"({"error":"expired_token"})",
       "github device authorization was rejected or expired; run `vorn auth login` again and use the newest "
       "code"},
      {"incorrect_device_code", "", R"({"error":"incorrect_device_code"})",
       "github device authorization was rejected or expired; run `vorn auth login` again and use the newest "
       "code"},
      {"no token, no error", "", R"({"token_type":"bearer"})",
       "github access token response missing access_token"},
  };
  // The cases share one server, and each pass replaces the scripted replies. The checks after the
  // loop therefore cover all the cases together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty device text means the failure belongs to the poll, so a valid device reply is
    // needed to get that far.
    if (!c.device.empty())
      Device(c.device);
    else
      Device(R"({"device_code":"d","user_code":"U","interval":1})");
    Polls({c.poll});
    auto got = Login({}, Options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // None of these failures may reach the backend or leave anything on disk, neither the identity
  // file nor the token store.
  EXPECT_EQ(server_.Count("POST", kCompletePath), 0u);
  EXPECT_FALSE(Exists("credentials.json"));
  EXPECT_FALSE(Exists("credential-store.json"));

  // A garbage reply fails to decode whatever its status.
  server_.Reply("POST", kTokenPath, 500, "<html>");
  auto got = Login({}, Options());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("decode github access token response: ")) << got.error().text();
}

// A peer that answers escape sequences (a title set, the screen cleared, a C1 control) drives
// no terminal: every text of its shown through the control filter, in the lines and the errors.
TEST_F(LoginTest, PeerTextIsShownWithItsControlCharacters) {
  // The JSON escapes decode to real control characters, while the expected text holds a visible
  // backslash form. U+001B becomes the four characters \x1b, and the C1 control U+009B becomes
  // \x9b.
  Device(
      R"({"device_code":"d","user_code":"\u001b]0;pwned\u0007AB\u001b[2J","verification_uri":"https://x.example/\u001b[31mgo","interval":1})");
  server_.Reply(
      "POST", kCompletePath, 200,
      R"({"user_id":"u-9","login":"octo","github_app_install_url":"https://app.example/\u009b1m","cli_session_token":"vcs_s"})");
  Polls({R"({"access_token":"gho"})"});
  ASSERT_TRUE(Login({}, Options()));
  // Only the peer's text is filtered: the line breaks are the program's own and must stay real.
  EXPECT_EQ(out_.str(),
            "Visit https://x.example/\\x1b[31mgo\nEnter code: \\x1b]0;pwned\\x07AB\\x1b[2J\n"
            "Install the VORN GitHub App: https://app.example/\\x9b1m\n");

  struct Case {
    const char* name;
    std::string device, poll, error;
  } cases[] = {
      {"device error", R"({"error":"bad\u001b[2J"})", "{}", "github device code: bad\\x1b[2J"},
      {"access token error", R"({"device_code":"d","user_code":"U","interval":1})",
       R"({"error":"denied\u001b]0;t\u0007"})", "github access token: denied\\x1b]0;t\\x07"},
  };
  // Error codes from the peer end up in error messages, which need the same filtering as the
  // printed lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device(c.device);
    Polls({c.poll});
    auto got = Login({}, Options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST_F(LoginTest, BackendOtherThan200StoresNothing) {
  Polls({R"({"access_token":"gho_never_stored"})"});
  // 201 is a success in HTTP terms, yet only 200 is accepted here. The body ends in a newline that
  // must not show up in the error text.
  server_.Reply("POST", kCompletePath, 201,
                R"({"user_id":"u-9","login":"octo"})"
                "\n");
  auto got = Login({}, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(auth complete: status 201 Created: {"user_id":"u-9","login":"octo"})");
  // The GitHub token was already in hand, so this shows that storing waits for the backend's
  // acceptance.
  EXPECT_FALSE(Exists("credentials.json"));
  EXPECT_FALSE(Exists("credential-store.json"));
  EXPECT_EQ(server_.Count("GET", kMePath), 0u);
}

TEST_F(LoginTest, WithoutSessionTokenTheBearerIsTheStoredGitHubToken) {
  Polls({R"({"access_token":"gho_kept"})"});
  // Without a session token there is nothing to verify, so no session request is made and later
  // cloud calls use the GitHub token instead.
  server_.Reply("POST", kCompletePath, 200, R"({"user_id":"u-9","login":"octo"})");
  auto opts = Options();
  // A blank name counts as none given, and the host name takes its place.
  opts.MachineName = "   ";
  ASSERT_TRUE(Login({}, opts));
  EXPECT_EQ(server_.Count("GET", kMePath), 0u);
  std::string file = File("credentials.json");
  EXPECT_EQ(file.find("cli_session_token"), std::string::npos);
  // The buffer is zeroed and one byte is held back, because gethostname may leave a truncated name
  // without a terminator.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(file.find(std::string(R"("machine_name": ")") + host + "\""), std::string::npos);
  auto bearer = CloudAPITokenWithKind();
  ASSERT_TRUE(bearer) << bearer.error().text();
  EXPECT_EQ(bearer->kind, "github");
  // The token is absent from the login result checked here, so finding it proves it was read back
  // from the credential store.
  EXPECT_EQ(bearer->token, "gho_kept");
}

TEST_F(LoginTest, SessionCheckIsSkippedWithTheCloudOffAndMustPassOtherwise) {
  Polls({R"({"access_token":"gho"})"});
  // With the cloud off, sign-in still succeeds and just leaves out the session check.
  home_.Set("VORN_CLOUD_URL", "off");
  ASSERT_TRUE(Login({}, Options()));
  EXPECT_EQ(server_.Count("GET", kMePath), 0u);

  home_.Set("VORN_CLOUD_URL", server_.URL());
  // The first login left this file behind. Unless it is removed, the last check could not tell
  // whether the second login wrote one.
  ASSERT_TRUE(base::files::Remove(home_.VornHome() + "/credentials.json"));
  // The reason shown to the user comes from the "error" field of the reply, not from the status
  // code.
  server_.Reply("GET", kMePath, 401, R"({"error":"session revoked"})");
  auto got = Login({}, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "verify vorn console session: session revoked");
  EXPECT_FALSE(Exists("credentials.json"));
}

TEST_F(LoginTest, NotConfiguredAndCancelled) {
  // Each setting is removed in turn, and the error must name the one that is missing. The request
  // count afterwards shows that both are checked before anything is sent.
  home_.Unset("GITHUB_CLIENT_ID");
  EXPECT_EQ(Login({}, Options()).error().text(),
            "cloud auth not configured (dev build? set GITHUB_CLIENT_ID)");
  home_.Set("GITHUB_CLIENT_ID", "cid");
  home_.Unset("CONVEX_SITE_URL");
  EXPECT_EQ(Login({}, Options()).error().text(),
            "cloud auth not configured (dev build? set CONVEX_SITE_URL)");
  EXPECT_EQ(server_.Requests().size(), 0u);

  home_.Set("CONVEX_SITE_URL", server_.URL());
  // Pending repeats for ever and nothing moves the fake clock now, so neither a token nor a
  // timeout can end this login; only the stop request can.
  Polls({R"({"error":"authorization_pending"})"});
  std::stop_source stop;
  auto opts = Options();
  opts.Sleep = {};  // the real wait, ended by the stop request
  // The second request is the first poll, so the stop comes when Login is waiting or about to
  // wait. The thread is declared after the objects it uses and joins when destroyed, so they
  // outlive it.
  std::jthread canceller([&] {
    server_.WaitForRequests(2, seconds(10));
    stop.request_stop();
  });
  auto got = Login(stop.get_token(), opts);
  ASSERT_FALSE(got);
  // Cancellation must be recognisable by kind, so callers can tell it from a failed login.
  EXPECT_TRUE(got.error().IsCancelled());
}

TEST_F(LoginTest, GitHubTokenCheck) {
  home_.Set("VORN_GITHUB_USER_URL", server_.URL() + "/user");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool valid;
    std::string error;
  } cases[] = {
      {"valid", 200, R"({"login":"octo","id":583231})", true, ""},
      {"no id", 200, R"({"login":"octo"})", false, "GitHub response missing user id"},
      {"message of a 401", 401, R"({"message":" Bad credentials "})", false, "Bad credentials"},
      {"bare 401", 401, "", false, "401 Unauthorized"},
  };
  // A refused token is still a successful call: the Result holds a value, and Valid, StatusCode
  // and Error carry the verdict. The error text is the trimmed "message" if there is one,
  // otherwise the status line, as in "401 Unauthorized".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply("GET", "/user", c.status, c.body);
    auto got = ValidateGitHubAccessToken({}, nullptr, "gho_x");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Valid, c.valid);
    EXPECT_EQ(got->StatusCode, c.status);
    EXPECT_EQ(got->Error, c.error);
    if (c.valid) {
      EXPECT_EQ(got->Login, "octo");
      EXPECT_EQ(got->UserID, 583231);
    }
  }
  // The last case left the newest request at the back of the log; its headers do not depend on the
  // reply.
  auto req = server_.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer gho_x");
  EXPECT_EQ(req.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.Header("X-GitHub-Api-Version"), "2022-11-28");

  // A blank token is answered locally. The request count stays the same, and status 0 marks that
  // no HTTP reply was involved.
  size_t before = server_.Requests().size();
  auto blank = ValidateGitHubAccessToken({}, nullptr, "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Error, "missing token");
  EXPECT_EQ(blank->StatusCode, 0);
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(LoginTest, CloudSessionCheck) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool valid;
    std::string error;
  } cases[] = {
      {"valid", 200, R"({"user_id":"u-9","github_user_login":"octo"})", true, ""},
      {"no user id", 200, R"({"user_id":" "})", false, "VORN API response missing user id"},
      {"error of a 403", 403, R"({"error":"forbidden"})", false, "forbidden"},
      {"text of a 500", 500, " upstream down \n", false, "upstream down"},
  };
  // A blank user id counts as missing even with status 200. A body that is not JSON, as in the 500
  // case, is used as the error text after trimming.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply("GET", kMePath, c.status, c.body);
    auto got = ValidateCloudAPISession({}, nullptr, "vcs");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Valid, c.valid);
    EXPECT_EQ(got->StatusCode, c.status);
    EXPECT_EQ(got->Error, c.error);
  }
  size_t before = server_.Requests().size();
  // "0" switches the cloud off just as "off" does, and the check then answers without sending a
  // request.
  home_.Set("VORN_CLOUD_URL", "0");
  auto off = ValidateCloudAPISession({}, nullptr, "vcs");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Valid);
  EXPECT_EQ(off->Error, "vorn cloud URL is not configured");
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(LoginTest, ExpiredSessionIsAnErrorAndUploadsFallBackToLegacyCredentials) {
  cloud::CloudCredentials c;
  c.UserID = "u-9";
  c.CLISessionToken = "vcs_old";
  // One second in the past by the real clock, since the calls below take no Now option to fake.
  c.CLISessionExpiresAt = base::timeutil::NowNanos() - kSecondNs;
  ASSERT_TRUE(cloud::SaveCloudCredentials(c));
  // A usable GitHub token is present on purpose: an expired session must be reported and not
  // quietly replaced by it.
  home_.Set("GH_TOKEN", "ghp_env");

  auto bearer = CloudAPITokenWithKind();
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error().text(),
            "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`");
  // The error still tells which kind of bearer failed, so a caller can react to it without parsing
  // the message.
  EXPECT_EQ(BearerKindOfError(bearer.error()), "vorn-cli");
  // With VORN_MCP set the advice changes, because the user has to log in from a terminal and then
  // repeat the tool call.
  home_.Set("VORN_MCP", "1");
  EXPECT_EQ(CloudAPIToken().error().text(),
            "vorn cloud session expired: run `vorn auth logout` then `vorn auth login` in a terminal, then "
            "retry the "
            "MCP tool");

  // With an expired session and no upload token, loading fails; GH_TOKEN alone does not serve for
  // uploads. Setting VORN_UPLOAD_TOKEN then gives the fallback.
  EXPECT_FALSE(uploadauth::LoadWithKind());
  home_.Set("VORN_UPLOAD_TOKEN", "up_legacy");
  auto upload = uploadauth::LoadWithKind();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, "legacy");
  EXPECT_EQ(upload->creds.Token, "up_legacy");

  // A live session wins over GH_TOKEN, for the bearer and the uploads.
  c.CLISessionExpiresAt = base::timeutil::NowNanos() + 60 * kSecondNs;
  ASSERT_TRUE(cloud::SaveCloudCredentials(c));
  // Both GH_TOKEN and VORN_UPLOAD_TOKEN are still set, so this shows the live session beating each
  // of them.
  upload = uploadauth::LoadWithKind();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, "vorn-cli");
  EXPECT_EQ(upload->creds.Token, "vcs_old");
  EXPECT_EQ(upload->creds.APIURL, server_.URL());
  EXPECT_EQ(upload->creds.OrgID, "");

  // With only GH_TOKEN and the cloud off, uploads use the legacy credentials.
  ASSERT_TRUE(Logout({}, {}, nullptr));
  // The logout removed the session, while VORN_UPLOAD_TOKEN remains set from above.
  home_.Set("VORN_CLOUD_URL", "off");
  EXPECT_EQ(CloudAPITokenWithKind()->kind, "github");
  EXPECT_EQ(uploadauth::LoadWithKind()->kind, "legacy");
}

}  // namespace
}  // namespace vorn::auth
