/*
 * Drives the telemetry client against a loopback server and checks what goes over the wire and
 * what is left on disk. The fixture points the process environment at that server inside a
 * temporary home, so the emitters find key, host and state folder as they would in a real run.
 * Tests emit synchronously, then read back the recorded requests, which pile up over a test, so a
 * later count includes the earlier ones. Sentinel files in the home decide whether an install
 * event is still due. Other tests pin the choice of identity, the mode without state writes, and
 * the cost of a host that hangs or is gone.
 */
#include "telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "buildconfig/config.h"
#include "cloud/credentials.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace vorn::telemetry {
namespace {

using base::json::Json;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a missing sentinel shows up as a
// failed comparison with "1\n" and not as a crash.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the code under test opens the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type but keeps setuid, setgid and sticky along with the permissions, so
// a stray special bit also fails a comparison with 0600. If stat fails, the failure is recorded
// and the result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// lstat does not follow links, so even a dangling symlink counts as a file left behind.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A body that does not parse records a failure and yields an empty value, which lets the caller's
// remaining checks run.
Json bodyOf(const test::RecordedRequest& r) {
  auto j = base::json::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : Json();
}

// An analytics host on loopback with the key and host in the environment.
class Analytics : public ::testing::Test {
 protected:
  // The blanks around the key and the extra slashes after the host are deliberate: tests expect
  // "phc_test" in the body and exactly "/capture/" as the path, so both values must be trimmed
  // before use.
  void SetUp() override {
    server.Reply("POST", "/capture/", 200, "{\"status\":1}");
    home.Set("VORN_POSTHOG_KEY", " phc_test ");
    home.Set("VORN_POSTHOG_HOST", server.URL() + "//");
  }
  // Also fails the test for a request to another path, so a count taken from the result covers all
  // traffic to the server.
  std::vector<test::RecordedRequest> captures() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.Requests()) {
      EXPECT_EQ(r.path, "/capture/");
      out.push_back(r);
    }
    return out;
  }
  // Inserts source unchanged, so it suits only names without separators, such as "cli" and "mcp";
  // the replacement of separators has its own test.
  std::string sentinel(const std::string& source) const {
    return home.VornHome() + "/telemetry/install-" + source + "-" + version::Current();
  }

  // Declared before the server, so it is destroyed after it and the environment stays redirected
  // until the server is gone.
  test::TempHome home;
  test::FakeServer server;
};

TEST_F(Analytics, InstallEventOncePerEntrypointAndVersion) {
  EmitInstallOnce(Context{});
  auto reqs = captures();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The key travels in the JSON body, not in a header.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  Json body = bodyOf(reqs[0]);
  EXPECT_EQ(body["api_key"], "phc_test");
  EXPECT_EQ(body["event"], "cli.install");
  const Json& p = body["properties"];
  EXPECT_EQ(p["source"], "cli");
  EXPECT_EQ(p["entrypoint"], "cli");
  EXPECT_EQ(p["os"], TargetOS());
  EXPECT_EQ(p["arch"], TargetArch());
  EXPECT_THAT(std::string(p["os"]), ::testing::AnyOf("linux", "darwin"));
  EXPECT_THAT(std::string(p["arch"]), ::testing::AnyOf("amd64", "arm64"));
  EXPECT_EQ(p["vorn_version"], version::Current());
  // No sign-in: the machine id file is created and names the machine.
  auto machine = cloud::ExistingMachineID();
  ASSERT_TRUE(machine && !machine->empty());
  EXPECT_EQ(p["machine_id"], *machine);
  EXPECT_EQ(p["distinct_id"], *machine);
  // Keys go out in alphabetical order.
  EXPECT_LT(reqs[0].body.find("\"api_key\""), reqs[0].body.find("\"event\""));
  // These two keys sit inside properties, so the nested object is checked for order as well as the
  // outer one. The raw text is searched because a parsed object need not show the order sent.
  EXPECT_LT(reqs[0].body.find("\"arch\""), reqs[0].body.find("\"distinct_id\""));

  EXPECT_EQ(readFile(sentinel("cli")), "1\n");
  EXPECT_EQ(modeOf(sentinel("cli")), 0600);
  EXPECT_EQ(modeOf(home.VornHome() + "/telemetry"), 0700);

  // The sentinel from the first call suppresses this one, so the total stays at 1.
  EmitInstallOnce(Context{});
  EXPECT_EQ(captures().size(), 1u);

  // A new entrypoint means a new sentinel name, so one more event is due although version and
  // machine are the same.
  home.Set("VORN_MCP", "1");
  EmitInstallOnce(Context{});
  reqs = captures();
  ASSERT_EQ(reqs.size(), 2u);
  Json mcp = bodyOf(reqs[1]);
  EXPECT_EQ(mcp["properties"]["source"], "mcp");
  EXPECT_EQ(mcp["properties"]["entrypoint"], "mcp");
  EXPECT_TRUE(exists(sentinel("mcp")));
  EmitInstallOnce(Context{});
  EXPECT_EQ(captures().size(), 2u);
}

// VORN_MCP outranks VORN_MENUBAR, and "cli" is the default. A value of blanks counts as unset,
// which is why "   " leaves the answer at "menubar".
TEST_F(Analytics, EntrypointFromEnvironment) {
  EXPECT_EQ(Entrypoint(), "cli");
  home.Set("VORN_MENUBAR", "yes");
  EXPECT_EQ(Entrypoint(), "menubar");
  home.Set("VORN_MCP", "   ");
  EXPECT_EQ(Entrypoint(), "menubar");
  home.Set("VORN_MCP", "1");
  EXPECT_EQ(Entrypoint(), "mcp");
}

// Slash, backslash, colon and space each become one underscore, so the name cannot point into
// another folder.
TEST_F(Analytics, SentinelNameReplacesSeparators) {
  auto path = installSentinelPath("a/b\\c:d e");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.VornHome() + "/telemetry/install-a_b_c_d_e-" + version::Current());
}

// An install event depends on its sentinel, so without state writes it is not sent at all. A
// product event still goes out, but as "anonymous", because no machine id file may be created for
// it.
TEST_F(Analytics, NoStateWritesCreatesNoFile) {
  EmitInstallOnce(WithoutStateWrites());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(exists(home.VornHome() + "/telemetry"));

  EmitProductEvent(WithoutStateWrites(), "cli.review.run", Json{{"status", "success"}});
  auto reqs = captures();
  ASSERT_EQ(reqs.size(), 1u);
  // A copy, since the parsed body is a temporary that ends with this statement.
  Json p = bodyOf(reqs[0])["properties"];
  EXPECT_EQ(p["distinct_id"], "anonymous");
  EXPECT_FALSE(p.contains("machine_id"));
  EXPECT_EQ(p["status"], "success");
  EXPECT_FALSE(exists(home.VornHome() + "/machine_id.json"));
}

TEST_F(Analytics, NothingIsSentWithoutAKey) {
  // With a key built in, a blank variable need not mean that there is no key.
  if (!std::string(buildconfig::PostHogKey).empty()) GTEST_SKIP() << "build has an analytics key";
  home.Set("VORN_POSTHOG_KEY", "   ");
  EXPECT_FALSE(Configured());
  EXPECT_NE(dynamic_cast<NopClient*>(NewFromEnv().get()), nullptr);
  EmitInstallOnce(Context{});
  EmitProductEvent(Context{}, "cli.init.run", Json{{"status", "success"}});
  EXPECT_TRUE(server.Requests().empty());
  // The sentinel must stay absent here, or the install event would count as sent once a key is
  // configured.
  EXPECT_FALSE(exists(home.VornHome() + "/telemetry"));
  EXPECT_FALSE(exists(home.VornHome() + "/machine_id.json"));
}

TEST_F(Analytics, TypedEvents) {
  ClientImpl client("k", server.URL());
  // Count decides, not Paths: one path with a count of 0 sends nothing.
  client.EmitSchemaDrift(Context{}, SchemaDriftProps{.Tool = "claude", .Paths = {"a"}, .Count = 0});
  EXPECT_TRUE(server.Requests().empty());

  client.EmitSchemaDrift(Context{}, SchemaDriftProps{.Tool = "claude", .Paths = {"a", "b"}, .Count = 2});
  client.EmitSessionUploaded(Context{}, SessionUploadedProps{.SessionID = "s", .Tool = "codex", .Bytes = 9});
  client.EmitSessionUploaded(Context{}, SessionUploadedProps{.SessionID = "s", .OrgID = "org"});
  client.EmitCaptureCoverage(Context{}, CaptureCoverageProps{.Repo = "/r",
                                                             .RefRange = "a..b",
                                                             .HunkCoverage = 0.5,
                                                             .Tier1 = 1,
                                                             .Tier2 = 2,
                                                             .Tools = {"claude"}});
  client.EmitMatchRate(Context{}, MatchRateProps{.Repo = "/r",
                                                 .RefRange = "a..b",
                                                 .AgentPrecision = 0.25,
                                                 .EligibleHunks = 3,
                                                 .EligibleEvents = 4,
                                                 .Tools = {}});
  // One drift, two uploads, one coverage and one match event make five, indexed below in the order
  // they were emitted.
  auto reqs = captures();
  ASSERT_EQ(reqs.size(), 5u);
  Json drift = bodyOf(reqs[0]);
  EXPECT_EQ(drift["event"], "capture.schema_drift");
  EXPECT_EQ(drift["properties"]["paths"], Json::array({"a", "b"}));
  EXPECT_EQ(drift["properties"]["count"], 2);

  Json up = bodyOf(reqs[1]);
  EXPECT_EQ(up["event"], "session.uploaded");
  EXPECT_EQ(up["properties"]["bytes"], 9);
  // Empty fields differ: an empty ref_range is sent as "", while an empty org_id is left out.
  EXPECT_EQ(up["properties"]["ref_range"], "");
  EXPECT_FALSE(up["properties"].contains("org_id"));
  EXPECT_EQ(bodyOf(reqs[2])["properties"]["org_id"], "org");

  Json cov = bodyOf(reqs[3]);
  EXPECT_EQ(cov["event"], "capture.coverage");
  for (const char* k : {"repo", "ref_range", "hunk_coverage", "tier1", "tier2", "tools"}) {
    EXPECT_TRUE(cov["properties"].contains(k)) << k;
  }
  EXPECT_EQ(cov["properties"]["hunk_coverage"], 0.5);

  Json rate = bodyOf(reqs[4]);
  EXPECT_EQ(rate["event"], "match.rate");
  EXPECT_EQ(rate["properties"]["tools"], Json::array());
  EXPECT_EQ(rate["properties"]["eligible_events"], 4);
}

// The distinct id comes from the sender, then the user id, then the machine id in the credentials,
// then the machine id file, then "anonymous". Readable credentials without ids end at "anonymous"
// and do not reach the file; missing or corrupt ones do. A sender's user_id gives way to the one
// in the credentials.
TEST_F(Analytics, DistinctIDChain) {
  const std::string creds = home.VornHome() + "/credentials.json";
  const std::string machine = home.VornHome() + "/machine_id.json";
  struct Case {
    const char* name;
    const char* credentials;  // nullptr: no file
    const char* machine_file;
    Json sender;
    Json want;  // expected identity keys; null: key absent
  } cases[] = {
      {"signed in",
       R"({"cloud": {"user_id": " u1 ", "login": "octo", "machine_id": "m1"}})",
       R"({"id": "mx"})",
       Json::object(),
       {{"user_id", "u1"}, {"login", "octo"}, {"machine_id", "m1"}, {"distinct_id", "u1"}}},
      {"machine from credentials",
       R"({"cloud": {"machine_id": "m1"}})",
       R"({"id": "mx"})",
       Json::object(),
       {{"user_id", nullptr}, {"machine_id", "m1"}, {"distinct_id", "m1"}}},
      {"credentials without ids",
       R"({"cloud": {"login": "octo"}})",
       R"({"id": "mx"})",
       Json::object(),
       {{"machine_id", nullptr}, {"login", "octo"}, {"distinct_id", "anonymous"}}},
      {"sender keeps its distinct id",
       R"({"cloud": {"user_id": "u1", "machine_id": "m1"}})",
       nullptr,
       {{"distinct_id", "mine"}, {"user_id", "theirs"}, {"entrypoint", "custom"}},
       {{"distinct_id", "mine"}, {"user_id", "u1"}, {"machine_id", "m1"}, {"entrypoint", "custom"}}},
      {"machine id file",
       nullptr,
       R"({"id": " mx "})",
       Json::object(),
       {{"machine_id", "mx"}, {"distinct_id", "mx"}}},
      {"corrupt credentials fall back to the machine id file",
       "{oops",
       R"({"id": "mx"})",
       Json::object(),
       {{"machine_id", "mx"}, {"distinct_id", "mx"}}},
      {"sender distinct id skips the machine id file",
       nullptr,
       R"({"id": "mx"})",
       {{"distinct_id", "d"}},
       {{"machine_id", nullptr}, {"distinct_id", "d"}}},
  };
  // Both files are removed first, so a case with nullptr does not inherit the previous case's
  // file.
  for (const auto& c : cases) {
    ::unlink(creds.c_str());
    ::unlink(machine.c_str());
    if (c.credentials) writeFile(creds, c.credentials);
    if (c.machine_file) writeFile(machine, c.machine_file);
    // Without state writes no machine id file is created, so the result rests on the files written
    // above.
    Json got = ProductProperties(WithoutStateWrites(), c.sender);
    EXPECT_EQ(got["vorn_version"], version::Current()) << c.name;
    // Only the keys named in want are checked; others may be present.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      if (it.value().is_null()) {
        EXPECT_FALSE(got.contains(it.key())) << c.name << ": " << it.key();
      } else {
        EXPECT_EQ(got.value(it.key(), Json()), it.value()) << c.name << ": " << it.key();
      }
    }
  }
}

TEST_F(Analytics, HangingHostCostsOnlyTheTimeout) {
  test::FakeServer hanging;
  test::FakeReply hang;
  hang.fault = test::Fault::kHang;
  hanging.Route("POST", "/capture/", [hang](const test::RecordedRequest&) { return hang; });

  ClientImpl quick("k", hanging.URL(), std::chrono::milliseconds(300));
  auto start = Clock::now();
  quick.EmitEvent(Context{}, "cli.init.run", Json{{"status", "success"}});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // The host did receive the request, so the time was spent waiting for a reply.
  EXPECT_EQ(hanging.Count("POST", "/capture/"), 1u);

  // The real client: at most its 5 s, and the sentinel is written all the same.
  home.Set("VORN_POSTHOG_HOST", hanging.URL());
  start = Clock::now();
  EmitInstallOnce(Context{});
  auto took = Clock::now() - start;
  // The lower bound shows that the call really waited on the hanging host and did not return
  // early; the upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  EXPECT_EQ(hanging.Count("POST", "/capture/"), 2u);
  // Written despite the timeout, so the next command does not wait for the same host again.
  EXPECT_EQ(readFile(sentinel("cli")), "1\n");
}

TEST_F(Analytics, UnreachableHostIsSilent) {
  int port;
  {
    // Started only to obtain a port; leaving the block stops the server, so the port has no
    // listener from this test.
    test::FakeServer gone;
    port = gone.Port();
  }
  home.Set("VORN_POSTHOG_HOST", "http://127.0.0.1:" + std::to_string(port));
  EmitInstallOnce(Context{});
  EXPECT_EQ(readFile(sentinel("cli")), "1\n");
}

}  // namespace
}  // namespace vorn::telemetry
