/*
 * Runs the auth commands through RunVorn and judges them by exit status, output, the credentials
 * file and the requests that arrive. The fixture uses environment settings to send the services to
 * one loopback server with replies for a successful sign-in, and a test replaces single replies to
 * make a step fail. Commands within a test share the temporary home, so each finds the credentials
 * left by the one before and their order matters. A recurring check is that no token shows up in
 * either output stream. The duration formatter is tested directly at the end.
 */
#include "cli/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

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

// Both tokens are distinctive strings that occur nowhere else in the replies, so finding one in
// the output proves a leak.
const char* kSessionToken = "vcs_session_5ecret";
const char* kGitHubToken = "gho_device_5ecret";

// GitHub, the hosted backend, the cloud API and analytics on one loopback server.
class AuthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without colours the output can be compared as exact text.
    home_.Set("NO_COLOR", "1");
    home_.Set("GITHUB_CLIENT_ID", "cid");
    home_.Set("VORN_GITHUB_WEB_URL", server_.URL());
    home_.Set("VORN_GITHUB_USER_URL", server_.URL() + "/user");
    home_.Set("VORN_GITHUB_ACCESS_TOKEN_URL", server_.URL() + "/login/oauth/access_token");
    home_.Set("CONVEX_SITE_URL", server_.URL());
    home_.Set("VORN_CLOUD_URL", server_.URL());
    home_.Set("VORN_POSTHOG_KEY", "phc_test");
    home_.Set("VORN_POSTHOG_HOST", server_.URL());
    // The interval is the number of seconds a client waits between polls in the device flow; 1
    // keeps each login short.
    server_.Reply(
        "POST", "/login/device/code", 200,
        R"({"device_code":"dev-1","user_code":"WXYZ-0001","verification_uri":"https://github.com/login/device","interval":1})");
    // The first poll already gets the token, so the tests do not go through the pending state.
    server_.Reply("POST", "/login/oauth/access_token", 200,
                  std::string(R"({"access_token":")") + kGitHubToken + R"(","expires_in":28800})");
    server_.Reply(
        "POST", "/cx/auth/complete", 200,
        std::string(
            R"({"user_id":"u-9","login":"octo","avatar_url":"https://a.example/o.png","cli_session_token":")") +
            kSessionToken + R"("})");
    server_.Reply("GET", "/v1/auth/me", 200, R"({"user_id":"u-9","github_user_login":"octo"})");
    server_.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
    // Accepts analytics events on the same server, where Events picks them out by path.
    server_.Reply("POST", "/capture/", 200, "{}");
  }

  // The placeholder lets a test tell a file that was never written from one emptied to "{}".
  std::string Credentials() const {
    return base::files::ReadFile(home_.VornHome() + "/credentials.json").value_or("<missing>");
  }
  // Returns void because ASSERT_TRUE needs that. A failure ends this helper but not the calling
  // test.
  void WriteCredentials(const std::string& text) {
    ASSERT_TRUE(base::files::WriteAtomic(home_.VornHome() + "/credentials.json", text, 0600));
  }
  // Returns the matching analytics events in the order the server recorded them. Bodies that are
  // not valid JSON are skipped, so a test has to check the count before it indexes.
  std::vector<base::json::Json> Events(const std::string& name) const {
    std::vector<base::json::Json> out;
    for (const auto& r : server_.Requests()) {
      if (r.path != "/capture/") continue;
      auto j = base::json::Parse(r.body);
      if (j && base::json::StringOr(*j, "event") == name) out.push_back(*j);
    }
    return out;
  }
  // Looks at both streams, since a token in an error message is as exposed as one in the normal
  // output.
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
  // The token subcommand works, as the next test shows, but is left out of this list.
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
  // Turning the cloud off leaves the environment token as the source, and the answer then has no
  // cloudURL.
  home_.Set("VORN_CLOUD_URL", "off");
  auto r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"token\": \"x\",\n  \"authKind\": \"github\"\n}\n");

  home_.Unset("GH_TOKEN");
  r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 1);
  // A script that captures standard output gets nothing on failure instead of an error text it
  // might take for a token.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN\n");
}

TEST_F(AuthCommandTest, LoginStatusTokenLogout) {
  // A name of blanks counts as no name, which the event confirms below with machine_name_set
  // false.
  auto login = RunVorn({"auth", "login", "--name", "  "});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Visit https://github.com/login/device\nEnter code: WXYZ-0001\nLogged in octo\n");
  ExpectNoSecrets(login);
  auto events = Events("cli.auth.login");
  // Stops the test on a wrong count, because the next lines read the first element.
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
  // These two keys are absent, not false or empty, when there is nothing to report.
  EXPECT_FALSE(doc->contains("authValid"));
  EXPECT_FALSE(doc->contains("apiError"));
  auto me = server_.Requests();
  bool bearer_seen = false;
  for (const auto& req : me)
    if (req.path == "/v1/auth/me")
      bearer_seen = req.Header("Authorization") == std::string("Bearer ") + kSessionToken;
  EXPECT_TRUE(bearer_seen);

  auto token = RunVorn({"auth", "token"});
  ASSERT_EQ(token.status, 0) << token.err;
  // With both tokens obtained at login, the session token is the one handed out, together with the
  // cloud address.
  EXPECT_EQ(token.out, std::string("{\n  \"token\": \"") + kSessionToken +
                           "\",\n  \"authKind\": \"vorn-cli\",\n  \"cloudURL\": \"" + server_.URL() +
                           "\"\n}\n");

  auto root = RunVorn({});
  EXPECT_NE(root.out.find("● Signed in as octo\n"), std::string::npos) << root.out;

  auto logout = RunVorn({"auth", "logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out\n");
  // Logout empties the file to an object and does not delete it.
  EXPECT_EQ(Credentials(), "{}\n");
  auto out_events = Events("cli.auth.logout");
  ASSERT_EQ(out_events.size(), 1u);
  // The identity has to be read before the credentials are cleared, because nothing in the file
  // names the user afterwards.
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
  // Goes back 7205 seconds: the 5 extra ones keep the age over two hours despite the cut to whole
  // seconds, and it still prints as "2h".
  std::string obtained = base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000 - 2 * 3600 - 5);
  WriteCredentials(
      std::string(
          R"({"cloud":{"github_access_token":"gho_left_over","cli_session_token":"vcs_live","user_id":"u-9","login":"octo","machine_id":"m-1","machine_name":"laptop","obtained_at":")") +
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
            "Cloud URL " +
                server_.URL() +
                "\n"
                "Session age 2h\n");
  EXPECT_EQ(r.out.find("gho_left_over"), std::string::npos);
  // The status command also changes the file: the GitHub token leaves it, and an account name made
  // of github.com and the user id takes its place.
  EXPECT_EQ(Credentials().find("gho_left_over"), std::string::npos);
  EXPECT_NE(Credentials().find(R"("github_keychain_account": "github.com:u-9")"), std::string::npos);

  server_.Reply("GET", "/v1/auth/me", 401, R"({"error":"revoked"})");
  r = RunVorn({"auth", "status", "--json"});
  // A session the server refuses is a result to report, so the exit status stays 0.
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["apiValid"], false);
  // The server's own reason comes first and the advice is appended to it.
  EXPECT_EQ((*doc)["apiError"], "revoked; run `vorn auth logout` then `vorn auth login`");
  // The earlier run moved the GitHub token out of the file, and this run reports no check of it.
  EXPECT_FALSE(doc->contains("authValid"));
}

TEST_F(AuthCommandTest, ExpiredSessionAndSlowCloud) {
  WriteCredentials(
      R"({"cloud":{"cli_session_token":"vcs_old","cli_session_expires_at":"2020-01-01T00:00:00Z","login":"octo"}})");
  // The same sentence serves three outputs: the apiError value, the warning line and the error of
  // the token command.
  const std::string expired = "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`";
  auto r = RunVorn({"auth", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc);
  // A session past its expiry leaves apiValid out, unlike the false given for one the server
  // refused in the test above.
  EXPECT_FALSE(doc->contains("apiValid"));
  EXPECT_EQ((*doc)["apiError"], expired);
  r = RunVorn({"auth", "status"});
  EXPECT_NE(r.out.find("VORN API warn: " + expired + "\n"), std::string::npos) << r.out;
  r = RunVorn({"auth", "token"});
  // Here the expired session is fatal, whereas status merely reports it with exit status 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expired + "\n");

  WriteCredentials(R"({"cloud":{"cli_session_token":"vcs_live","login":"octo"}})");
  server_.Route("GET", "/v1/auth/me", [](const test::RecordedRequest&) {
    // The reply is held back for 7000 milliseconds, longer than the command may take, so it has to
    // give up by itself.
    return test::FakeReply{200, R"({"user_id":"u"})", {}, 7000};
  });
  auto start = std::chrono::steady_clock::now();
  r = RunVorn({"auth", "status", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  // Just the start is compared, as the rest depends on how the timeout is worded.
  EXPECT_TRUE(base::json::StringOr(*doc, "apiError").starts_with("could not verify VORN API session: "))
      << r.out;
}

TEST_F(AuthCommandTest, LogoutOfACorruptFileFailsWithoutAnEvent) {
  WriteCredentials("{broken");
  auto r = RunVorn({"auth", "logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("parse cloud credentials: ")) << r.err;
  EXPECT_TRUE(Events("cli.auth.logout").empty());
  // The damaged text must survive: treating it as empty and writing "{}" would destroy whatever
  // could still be recovered from it.
  EXPECT_EQ(Credentials(), "{broken");
}

// The whole sign-in against gnome-keyring's Secret Service on a private session bus.
TEST_F(AuthCommandTest, LoginKeepsTheGitHubTokenInTheSecretService) {
  // These tools are not part of the build, so their absence skips the test and does not fail it.
  for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"})
    if (!platform::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  // The exit codes tell the outcomes apart: 77 for a keyring that would not unlock, 1 for a failed
  // login and 2 for a failed lookup. The loop waits at most 50 times 0.1 seconds, about 5 seconds,
  // for the name on the bus. Login output is discarded so that standard output holds just the
  // stored item.
  const std::string script = R"(
printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
# The daemon may still be taking its name on the bus when it returns.
for i in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.1
done
"$VORN" auth login >/dev/null || exit 1
secret-tool lookup service vorn account github.com:u-9 || exit 2
)";
  platform::RunOptions opts;
  opts.env_set = {{"VORN", test::VornBinary()}};
  // Ends the run if the daemon or the bus hangs.
  opts.timeout = std::chrono::seconds(60);
  // dbus-run-session starts a bus for this one command and ends it afterwards, so the desktop's
  // own keyring is not touched.
  auto r = platform::Run({"dbus-run-session", "--", "sh", "-c", script}, opts);
  ASSERT_TRUE(r) << r.error().text();
  // Has to come before the check for 0, or a machine that cannot start the daemon would count as a
  // failure.
  if (r->exit_code == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start";
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_TRUE(r->out.starts_with(std::string(R"({"access_token":")") + kGitHubToken + "\"")) << r->out;
  // No such file means that the token went to the Secret Service and not to the file used as a
  // store elsewhere in these tests.
  EXPECT_FALSE(base::files::Exists(home_.VornHome() + "/credential-store.json"));
  EXPECT_NE(Credentials().find("github.com:u-9"), std::string::npos);
}

// What a peer that echoes requests answers: every header and the body.
test::FakeReply Echo(int status, const test::RecordedRequest& r) {
  // The headers include Authorization, so the reply hands the caller's own token back to it.
  std::string text = r.method + " " + r.path + "\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\n";
  return test::FakeReply{status, text + r.body};
}

TEST_F(AuthCommandTest, EchoingPeersPutNoTokenOnTheScreen) {
  std::string obtained = base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000);
  const std::string signed_in = std::string(R"({"cloud":{"github_access_token":")") + kGitHubToken +
                                R"(","cli_session_token":")" + kSessionToken +
                                R"(","user_id":"u-9","login":"octo","obtained_at":")" + obtained + R"("}})";
  // The two handlers answer the session check and the GitHub check, the two places where status
  // sends a token.
  struct Case {
    const char* name;
    std::function<test::FakeReply(const test::RecordedRequest&)> me, user;
  } cases[] = {
      {"plain echo", [](const auto& r) { return Echo(401, r); }, [](const auto& r) { return Echo(401, r); }},
      {"echo inside the reason",
       [](const auto& r) {
         // Here the token sits inside a parsed error reason, a different path to the screen than
         // an echoed raw body.
         return test::FakeReply{403, R"({"error":"bad )" + r.Header("Authorization") + R"("})"};
       },
       [](const auto& r) {
         return test::FakeReply{401, R"({"message":"bad )" + r.Header("Authorization") + R"("})"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("GET", "/v1/auth/me", c.me);
    server_.Route("GET", "/user", c.user);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"auth", "status", "--json"}}) {
      // Written again for each run because status moves the GitHub token out of the file, and the
      // next run would then start from a different state.
      WriteCredentials(signed_in);
      auto r = RunVorn(args);
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectNoSecrets(r);
      // Shows that the peer's text did reach the output with the token masked. Without this, the
      // check above would also pass if the reason were simply dropped.
      EXPECT_NE(r.out.find("[redacted]"), std::string::npos) << r.out;
    }
  }

  // Sign-in: the backend echoes the GitHub token, or answers with a session token of its own.
  server_.Route("POST", "/cx/auth/complete", [](const auto& r) { return Echo(400, r); });
  auto login = RunVorn({"auth", "login"});
  EXPECT_EQ(login.status, 1);
  ExpectNoSecrets(login);
  // The echoed text begins with the method and path, so the message shows that the body is quoted
  // after the status line.
  EXPECT_TRUE(login.err.starts_with("auth complete: status 400 Bad Request: POST /cx/auth/complete"))
      << login.err;
  server_.Reply("POST", "/cx/auth/complete", 409,
                std::string(R"({"cli_session_token":")") + kSessionToken + R"("})");
  login = RunVorn({"auth", "login"});
  // Masking replaces just the token; the JSON around it remains readable.
  EXPECT_EQ(login.err, "auth complete: status 409 Conflict: {\"cli_session_token\":\"[redacted]\"}\n");
}

TEST_F(AuthCommandTest, AuthCompleteRedirectedElsewhereDeliversNoBody) {
  test::FakeServer elsewhere;
  // Answers each request with success, so a login that followed the redirect would leave a visible
  // trace here.
  elsewhere.SetDefault([](const auto& r) { return Echo(200, r); });
  // Status 307 asks the client to repeat the POST with its body, which would hand the sign-in data
  // to another origin.
  server_.Reply("POST", "/cx/auth/complete", 307, "", {{"Location", elsewhere.URL() + "/cx/auth/complete"}});
  auto r = RunVorn({"auth", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "auth complete: status 307 Temporary Redirect: \n");
  EXPECT_TRUE(elsewhere.Requests().empty());
  ExpectNoSecrets(r);
  // A sign-in that fails at this step writes no credentials file.
  EXPECT_EQ(Credentials(), "<missing>");

  // Within the backend's own origin the redirect is followed.
  elsewhere.Reply("POST", "/unused", 200, "");
  // A Location without a host stays on the same server, which is what allows this redirect.
  server_.Reply("POST", "/cx/auth/complete", 308, "", {{"Location", "/cx/auth/complete2"}});
  server_.Reply("POST", "/cx/auth/complete2", 200, R"({"user_id":"u-9","login":"octo"})");
  r = RunVorn({"auth", "login"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Counted as a POST, so the method was kept across the redirect.
  EXPECT_EQ(server_.Count("POST", "/cx/auth/complete2"), 1u);
}

TEST_F(AuthCommandTest, DamagedCredentialsFileShowsNoneOfItsContent) {
  const std::string token = "ghp_C0nt3ntOfTheFile";
  // Four kinds of damage: a string that is never closed, a bare word where a value belongs, a
  // trailing comma, and well-formed JSON whose expiry is not a date. All of them have to give the
  // same parse error prefix.
  for (const std::string& text : {R"({"github_token":")" + token, R"({"cloud":{"cli_session_token":)" + token,
                                  "{\"cloud\":{\"cli_session_token\":\"" + token + "\",}}",
                                  R"({"cloud":{"cli_session_expires_at":")" + token + R"("}})"}) {
    WriteCredentials(text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"auth", "status", "--json"},
          std::vector<std::string>{"auth", "token"}, std::vector<std::string>{"auth", "logout"}}) {
      auto r = RunVorn(args);
      EXPECT_EQ(r.status, 1) << text;
      EXPECT_TRUE(r.err.starts_with("parse cloud credentials: ")) << r.err;
      // Searches for the first four characters and the rest separately, since a parser may quote
      // just a fragment of the text around the error.
      for (const std::string& part : {token.substr(0, 4), token.substr(4)}) {
        EXPECT_EQ(r.out.find(part), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(part), std::string::npos) << r.err;
      }
      // The JSON library puts this marker in its own messages, which may quote the input.
      EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    }
  }
  // A file holding null is an empty one.
  WriteCredentials("null");
  auto r = RunVorn({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not logged in.\nCloud URL " + server_.URL() + "\n");
  home_.Set("VORN_CLOUD_URL", "off");
  r = RunVorn({"auth", "token"});
  // With the cloud off as well, a null file leads to the usual missing-token message and not to a
  // parse error.
  EXPECT_EQ(r.err, "github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN\n");
}

TEST_F(AuthCommandTest, ExpiryBeyondTheRepresentableYearsIsNeverNoExpiry) {
  // Both dates are long past, so the token must be refused. A date that fell out of range and was
  // then read as unset would let it through.
  for (const char* when : {"1500-01-01T00:00:00Z", "0001-01-01T00:00:01Z"}) {
    WriteCredentials(
        std::string(R"({"cloud":{"cli_session_token":"vcs_ancient_session","cli_session_expires_at":")") +
        when + R"(","login":"octo"}})");
    auto r = RunVorn({"auth", "token"});
    EXPECT_EQ(r.status, 1) << when;
    EXPECT_EQ(r.err, "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`\n") << when;
  }
  // The opposite end: a date far in the future must not wrap round into the past.
  WriteCredentials(
      R"({"cloud":{"cli_session_token":"vcs_far_session","cli_session_expires_at":"9999-01-01T00:00:00Z","login":"octo"}})");
  auto r = RunVorn({"auth", "token"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A URL setting written without a scheme would otherwise go out as http:// in clear.
TEST_F(AuthCommandTest, SchemelessURLSettingsSendNothing) {
  const std::string bare = server_.URL().substr(std::string("http://").size());
  // Builds the expected error, for example Get, the quoted address, then the complaint about an
  // empty scheme.
  auto scheme_error = [](const std::string& op, const std::string& url) {
    return op + " \"" + url + "\": unsupported protocol scheme \"\"";
  };
  std::string obtained = base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000);
  const std::string session = R"({"cloud":{"cli_session_token":"vcs_live_session","login":"octo"}})";
  const std::string leftover =
      R"({"cloud":{"github_access_token":"gho_left_over_token","user_id":"u-9","login":"octo"}})";
  // Each row breaks one setting and names the command that uses it. In the last row the GitHub
  // steps work, and the failure comes when the backend is asked to complete the sign-in.
  struct Case {
    std::string variable, value;
    std::string credentials;  // "" leaves the file out
    std::vector<std::string> args;
    std::string path;  // what must not arrive
    std::string want;  // in the output
  } cases[] = {
      {"VORN_CLOUD_URL",
       bare,
       session,
       {"auth", "status"},
       "/v1/auth/me",
       "could not verify VORN API session: validate vorn api token: " +
           scheme_error("Get", bare + "/v1/auth/me")},
      {"VORN_GITHUB_USER_URL",
       bare + "/user",
       leftover,
       {"auth", "status"},
       "/user",
       "could not verify GitHub token: validate github token: " + scheme_error("Get", bare + "/user")},
      {"VORN_GITHUB_WEB_URL",
       bare,
       "",
       {"auth", "login"},
       "/login/device/code",
       "request github device code: " + scheme_error("Post", bare + "/login/device/code")},
      {"CONVEX_SITE_URL",
       bare,
       "",
       {"auth", "login"},
       "/cx/auth/complete",
       "auth complete request: " + scheme_error("Post", bare + "/cx/auth/complete")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Clears what the row before left, as the login rows have to start signed out.
    std::remove((home_.VornHome() + "/credentials.json").c_str());
    if (!c.credentials.empty()) WriteCredentials(c.credentials);
    home_.Set(c.variable, c.value);
    // The count is taken before the command because rows share one server and an earlier row may
    // have used the same path. The two status paths are read with GET, the login paths with POST.
    size_t before = server_.Count(c.path == "/v1/auth/me" || c.path == "/user" ? "GET" : "POST", c.path);
    auto r = RunVorn(c.args);
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << r.out << r.err;
    EXPECT_EQ(server_.Count(c.path == "/v1/auth/me" || c.path == "/user" ? "GET" : "POST", c.path), before);
    // Restores the working address so that the next row has one broken setting, not two. The user
    // setting needs its path added back.
    home_.Set(c.variable, c.variable == "VORN_GITHUB_USER_URL" ? server_.URL() + "/user" : server_.URL());
  }

  // The refresh of an expiring stored token, and the analytics host, send nothing either.
  base::json::OJson item = base::json::OJson::object();
  item["access_token"] = "gho_left_over_token";
  // Long expired, which makes the command try a refresh before it can use the token.
  item["access_token_expires_at"] = "2020-01-01T00:00:00Z";
  item["refresh_token"] = "ghr_refresh_secret";
  item["refresh_token_expires_at"] = "0001-01-01T00:00:00Z";
  base::json::OJson store = base::json::OJson::object();
  // The store maps a service to accounts, and the value is itself JSON text, so the item is
  // encoded once here and again with the whole file.
  store["vorn"]["github.com:u-9"] = *base::json::Encode(item);
  ASSERT_TRUE(base::files::WriteAtomic(home_.VornHome() + "/credential-store.json",
                                       *base::json::EncodeFile(store), 0600));
  // The account name must match the key in the store above, or the expired item would not be
  // found.
  WriteCredentials(
      R"({"cloud":{"github_access_token":"gho_left_over_token","github_keychain_account":"github.com:u-9","login":"octo"}})");
  home_.Set("VORN_GITHUB_ACCESS_TOKEN_URL", bare + "/login/oauth/access_token");
  home_.Set("VORN_POSTHOG_HOST", bare);
  std::remove((home_.VornHome() + "/telemetry").c_str());
  size_t refreshes = server_.Count("POST", "/login/oauth/access_token"),
         events = server_.Count("POST", "/capture/");
  auto r = RunVorn({"auth", "status"});
  EXPECT_NE(
      r.out.find("request github refresh token: " + scheme_error("Post", bare + "/login/oauth/access_token")),
      std::string::npos)
      << r.out << r.err;
  // The refresh token belongs to the request that could not be sent, so the error must not repeat
  // it.
  EXPECT_EQ(r.out.find("ghr_refresh_secret"), std::string::npos);
  EXPECT_EQ(server_.Count("POST", "/login/oauth/access_token"), refreshes);
  EXPECT_EQ(server_.Count("POST", "/capture/"), events);
}

// Durations are cut, not rounded: 59900 milliseconds stays "59s", 3599 seconds gives "59m" and 49
// hours gives "2d". Exactly 60 seconds, 1 hour and 24 hours already move to the next unit.
TEST(FormatDuration, CutsTowardZeroInTheLargestUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(59900), "59s"},     {seconds(60), "1m"}, {seconds(3599), "59m"}, {hours(1), "1h"},
      {hours(23) + minutes(59), "23h"}, {hours(24), "1d"},   {hours(49), "2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace vorn::cli
