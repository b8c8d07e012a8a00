#include "cli/auth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

using test::RunVorn;

const char* kSessionToken = "vcs_session_5ecret";
const char* kGitHubToken = "gho_device_5ecret";

// GitHub, the hosted backend, the cloud API and analytics on one loopback server.
class AuthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("NO_COLOR", "1");
    home_.Set("GITHUB_CLIENT_ID", "cid");
    home_.Set("VORN_GITHUB_WEB_URL", server_.URL());
    home_.Set("VORN_GITHUB_USER_URL", server_.URL() + "/user");
    home_.Set("VORN_GITHUB_ACCESS_TOKEN_URL", server_.URL() + "/login/oauth/access_token");
    home_.Set("CONVEX_SITE_URL", server_.URL());
    home_.Set("VORN_CLOUD_URL", server_.URL());
    home_.Set("VORN_POSTHOG_KEY", "phc_test");
    home_.Set("VORN_POSTHOG_HOST", server_.URL());
    server_.Reply("POST", "/login/device/code", 200,
                  R"({"device_code":"dev-1","user_code":"WXYZ-0001","verification_uri":"https://github.com/login/device","interval":1})");
    server_.Reply("POST", "/login/oauth/access_token", 200,
                  std::string(R"({"access_token":")") + kGitHubToken + R"(","expires_in":28800})");
    server_.Reply("POST", "/cx/auth/complete", 200,
                  std::string(R"({"user_id":"u-9","login":"octo","avatar_url":"https://a.example/o.png","cli_session_token":")") +
                      kSessionToken + R"("})");
    server_.Reply("GET", "/v1/auth/me", 200, R"({"user_id":"u-9","github_user_login":"octo"})");
    server_.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
    server_.Reply("POST", "/capture/", 200, "{}");
  }

  std::string Credentials() const {
    return base::files::ReadFile(home_.VornHome() + "/credentials.json").value_or("<missing>");
  }
  void WriteCredentials(const std::string& text) {
    ASSERT_TRUE(base::files::WriteAtomic(home_.VornHome() + "/credentials.json", text, 0600));
  }
  std::vector<base::json::Json> Events(const std::string& name) const {
    std::vector<base::json::Json> out;
    for (const auto& r : server_.Requests()) {
      if (r.path != "/capture/") continue;
      auto j = base::json::Parse(r.body);
      if (j && base::json::StringOr(*j, "event") == name) out.push_back(*j);
    }
    return out;
  }
  static void ExpectNoSecrets(const test::VornResult& r) {
    for (const char* secret : {kSessionToken, kGitHubToken}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }

  test::TempHome home_;
  test::FakeServer server_;
};

TEST_F(AuthCommandTest, HelpListsTheVisibleSubcommands) {
  auto r = RunVorn({"auth", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "$ vorn auth -h\n"
            "\n"
            "Authenticate with vorn cloud\n"
            "\n"
            "Usage:\n"
            "  vorn auth [command]\n"
            "\n"
            "Available Commands:\n"
            "  login      Log into vorn cloud\n"
            "  logout     Logout of vorn cloud\n"
            "  status     Show vorn cloud login status\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for auth\n"
            "\n"
            "\n");
}

TEST_F(AuthCommandTest, TokenFromTheEnvironment) {
  home_.Set("GH_TOKEN", "x");
  home_.Set("VORN_CLOUD_URL", "off");
  auto r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"token\": \"x\",\n  \"authKind\": \"github\"\n}\n");

  home_.Unset("GH_TOKEN");
  r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN\n");
}

TEST_F(AuthCommandTest, LoginStatusTokenLogout) {
  auto login = RunVorn({"auth", "login", "--name", "  "});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Visit https://github.com/login/device\nEnter code: WXYZ-0001\nLogged in octo\n");
  ExpectNoSecrets(login);
  auto events = Events("cli.auth.login");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["properties"]["status"], "success");
  EXPECT_EQ(events[0]["properties"]["auth_kind"], "cloud");
  EXPECT_EQ(events[0]["properties"]["machine_name_set"], false);

  auto status = RunVorn({"auth", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  ExpectNoSecrets(status);
  auto doc = base::json::ParseOrdered(status.out);
  ASSERT_TRUE(doc) << status.out;
  EXPECT_EQ((*doc)["loggedIn"], true);
  EXPECT_EQ((*doc)["authKind"], "vorn-cli");
  EXPECT_EQ((*doc)["apiValid"], true);
  EXPECT_EQ((*doc)["login"], "octo");
  EXPECT_EQ((*doc)["convexSiteURL"], server_.URL());
  EXPECT_FALSE(doc->contains("authValid"));
  EXPECT_FALSE(doc->contains("apiError"));
  auto me = server_.Requests();
  bool bearer_seen = false;
  for (const auto& req : me)
    if (req.path == "/v1/auth/me") bearer_seen = req.Header("Authorization") == std::string("Bearer ") + kSessionToken;
  EXPECT_TRUE(bearer_seen);

  auto token = RunVorn({"auth", "token"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, std::string("{\n  \"token\": \"") + kSessionToken + "\",\n  \"authKind\": \"vorn-cli\",\n  \"cloudURL\": \"" +
                           server_.URL() + "\"\n}\n");

  auto root = RunVorn({});
  EXPECT_NE(root.out.find("● Signed in as octo\n"), std::string::npos) << root.out;

  auto logout = RunVorn({"auth", "logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out\n");
  EXPECT_EQ(Credentials(), "{}\n");
  auto out_events = Events("cli.auth.logout");
  ASSERT_EQ(out_events.size(), 1u);
  EXPECT_EQ(out_events[0]["properties"]["user_id"], "u-9");
  EXPECT_EQ(out_events[0]["properties"]["login"], "octo");
  EXPECT_EQ(out_events[0]["properties"]["distinct_id"], "u-9");
  ExpectNoSecrets(logout);

  // The GitHub token stays in the credential store and is the bearer now.
  token = RunVorn({"auth", "token"});
  EXPECT_EQ(token.status, 1);  // signed out: no identity names the store item
  status = RunVorn({"auth", "status"});
  EXPECT_EQ(status.out, "Not logged in.\nCloud URL " + server_.URL() + "\n");
}

TEST_F(AuthCommandTest, StatusChecksALeftoverGitHubTokenAndMovesIt) {
  std::string obtained = base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000 - 2 * 3600 - 5);
  WriteCredentials(std::string(R"({"cloud":{"github_access_token":"gho_left_over","cli_session_token":"vcs_live","user_id":"u-9","login":"octo","machine_id":"m-1","machine_name":"laptop","obtained_at":")") +
                   obtained + R"("}})");
  auto r = RunVorn({"auth", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Cloud auth\n"
            "Auth vorn-cli\n"
            "Login octo\n"
            "VORN API ok\n"
            "GitHub token ok\n"
            "Machine laptop\n"
            "Machine ID m-1\n"
            "Cloud URL " + server_.URL() + "\n"
            "Session age 2h\n");
  EXPECT_EQ(r.out.find("gho_left_over"), std::string::npos);
  EXPECT_EQ(Credentials().find("gho_left_over"), std::string::npos);
  EXPECT_NE(Credentials().find(R"("github_keychain_account": "github.com:u-9")"), std::string::npos);

  server_.Reply("GET", "/v1/auth/me", 401, R"({"error":"revoked"})");
  r = RunVorn({"auth", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["apiValid"], false);
  EXPECT_EQ((*doc)["apiError"], "revoked; run `vorn auth logout` then `vorn auth login`");
  EXPECT_FALSE(doc->contains("authValid"));
}

TEST_F(AuthCommandTest, ExpiredSessionAndSlowCloud) {
  WriteCredentials(R"({"cloud":{"cli_session_token":"vcs_old","cli_session_expires_at":"2020-01-01T00:00:00Z","login":"octo"}})");
  const std::string expired = "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`";
  auto r = RunVorn({"auth", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("apiValid"));
  EXPECT_EQ((*doc)["apiError"], expired);
  r = RunVorn({"auth", "status"});
  EXPECT_NE(r.out.find("VORN API warn: " + expired + "\n"), std::string::npos) << r.out;
  r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expired + "\n");

  WriteCredentials(R"({"cloud":{"cli_session_token":"vcs_live","login":"octo"}})");
  server_.Route("GET", "/v1/auth/me", [](const test::RecordedRequest&) {
    return test::FakeReply{200, R"({"user_id":"u"})", {}, 7000};
  });
  auto start = std::chrono::steady_clock::now();
  r = RunVorn({"auth", "status", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_TRUE(base::json::StringOr(*doc, "apiError").starts_with("could not verify VORN API session: ")) << r.out;
}

TEST_F(AuthCommandTest, LogoutOfACorruptFileFailsWithoutAnEvent) {
  WriteCredentials("{broken");
  auto r = RunVorn({"auth", "logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("parse cloud credentials: ")) << r.err;
  EXPECT_TRUE(Events("cli.auth.logout").empty());
  EXPECT_EQ(Credentials(), "{broken");
}

// The whole sign-in against gnome-keyring's Secret Service on a private session bus.
TEST_F(AuthCommandTest, LoginKeepsTheGitHubTokenInTheSecretService) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (!platform::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string script = R"(
printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
"$VORN" auth login >/dev/null || exit 1
secret-tool lookup service vorn account github.com:u-9 || exit 2
)";
  platform::RunOptions opts;
  opts.env_set = {{"VORN", test::VornBinary()}};
  opts.timeout = std::chrono::seconds(60);
  auto r = platform::Run({"dbus-run-session", "--", "sh", "-c", script}, opts);
  ASSERT_TRUE(r) << r.error().text();
  if (r->exit_code == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start";
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_TRUE(r->out.starts_with(std::string(R"({"access_token":")") + kGitHubToken + "\"")) << r->out;
  EXPECT_FALSE(base::files::Exists(home_.VornHome() + "/credential-store.json"));
  EXPECT_NE(Credentials().find("github.com:u-9"), std::string::npos);
}

TEST(FormatDuration, CutsTowardZeroInTheLargestUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(59900), "59s"}, {seconds(60), "1m"},  {seconds(3599), "59m"}, {hours(1), "1h"},
      {hours(23) + minutes(59), "23h"}, {hours(24), "1d"}, {hours(49), "2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace vorn::cli
