// `capture sync` end to end: rows staged by `capture transcript` and marked shareable, uploaded
// to a loopback upload API, their outcome read back with sqlite3.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

// An absolute path built on the source directory compiled into the test, so the transcript is
// found from any working directory.
const std::string kClaudeSession =
    std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/claude_session.jsonl";

// Each test gets a home and a loopback server of its own, so rows and request counts start from
// nothing. The commands run as separate processes, and the tests judge them by their output, the
// requests received and the rows left in the database.
class CaptureSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both routes accept by default. A test that needs a failure calls Reply again for the same
    // route, and the later answer is the one served.
    server.Reply("POST", "/v1/extracts", 200, "");
    server.Reply("POST", "/v1/sessions", 200, "");
  }

  test::VornResult Vorn(const std::vector<std::string>& args, bool signedIn = true) {
    test::RunVornOptions opts;
    opts.cwd = home.Root();
    // The URL ends in a slash on purpose: requests must still arrive at "/v1/extracts", without a
    // doubled slash. With signedIn false neither variable is passed.
    if (signedIn) opts.env = {{"VORN_API_URL", server.URL() + "/"}, {"VORN_UPLOAD_TOKEN", "up-token-42"}};
    return test::RunVorn(args, opts);
  }

  // A failed query fails the test without stopping it and yields an empty string. The output is
  // trimmed, so a count compares equal to "1" with no newline.
  std::string SQL(const std::string& query) {
    auto r = platform::Run({"sqlite3", db, query});
    EXPECT_TRUE(r && r->ok()) << query << (r ? r->err : "");
    return r ? base::TrimSpace(r->out) : "";
  }

  // A session staged from a transcript and an extract, both shareable.
  void StageShareableRows() {
    auto t = Vorn({"capture", "transcript", "--path", kClaudeSession, "--repo", home.Root()});
    // An ASSERT in a helper leaves the helper only: the calling test would go on, without the rows
    // below.
    ASSERT_EQ(t.status, 0) << t.err;
    SQL("UPDATE capture_sessions SET shareable_at = 1");
    // This row carries its payload in payload_json. Its head "b" comes back as headCommit in the
    // uploaded body.
    SQL("INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at, shareable_at) "
        "VALUES "
        "('rev-1-abc', '/repo', 'a..b', "
        "'{\"head\":\"b\",\"hunkLinks\":[],\"fileStats\":{\"excludedFiles\":0}}', "
        "5, 1)");
  }

  // Joins the top-level keys in the order they stand in the body, so a comparison checks their
  // order too: {"a":1,"b":2} gives "a,b".
  static std::string Keys(const std::string& body) {
    auto j = base::json::ParseOrdered(body);
    EXPECT_TRUE(j) << body;
    std::string keys;
    if (j)
      for (auto& [k, _] : j->items()) keys += (keys.empty() ? "" : ",") + k;
    return keys;
  }

  test::TempHome home;
  test::FakeServer server;
  // Built from home, so home must stay declared above it: members are initialized in declaration
  // order.
  std::string db = home.VornHome() + "/vorn.db";
};

TEST_F(CaptureSyncE2E, UploadsShareableRowsOnce) {
  StageShareableRows();
  auto r = Vorn({"capture", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The last pair is failed rows over rows tried: one extract and one session, neither failed.
  EXPECT_EQ(r.out, "capture sync: extracts=1 sessions=1 errors=0/2\n");
  auto reqs = server.Requests();
  // Fatal, because the lines below index both requests. Extracts are expected before sessions.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_path, "/v1/extracts");
  EXPECT_EQ(reqs[1].raw_path, "/v1/sessions");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("Authorization"), "Bearer up-token-42");
    EXPECT_FALSE(q.HasHeader("User-Agent"));
  }
  EXPECT_EQ(Keys(reqs[0].body), "repoRoot,refRange,headCommit,vornVersion,hunkLinks,fileStats");
  // The prefix stops at the opening quote of vornVersion's value and the suffix check starts at
  // its closing quote, so a version change does not break the test.
  EXPECT_TRUE(
      reqs[0].body.starts_with(R"({"repoRoot":"/repo","refRange":"a..b","headCommit":"b","vornVersion":")"))
      << reqs[0].body;
  EXPECT_TRUE(reqs[0].body.ends_with(R"(","hunkLinks":[],"fileStats":{"excludedFiles":0}})")) << reqs[0].body;
  EXPECT_EQ(Keys(reqs[1].body), "sessionId,tool,model,content,capturedAtMs");
  auto session = base::json::Parse(reqs[1].body);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["sessionId"], "claude_session");
  EXPECT_EQ((*session)["model"], "claude-sonnet-4");
  std::string content = (*session)["content"];
  EXPECT_TRUE(content.starts_with("[claude] message The fix is to guard the loop.")) << content;
  EXPECT_NE(content.find("\n[claude] edit src/app.ts\nlet x = 2;\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("AKIAQ7VR2MK9XT4WL8NB"), std::string::npos);
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_sessions WHERE uploaded_at > 0 AND upload_error IS NULL"), "1");
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_extracts WHERE uploaded_at > 0"), "1");

  // A second run finds nothing to upload.
  auto again = Vorn({"capture", "sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "capture sync: extracts=0 sessions=0 errors=0/0\n");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(CaptureSyncE2E, URLPasswordsAndTemporaryKeysAreNeitherKeptNorSent) {
  const std::vector<std::string> secrets = {"pg-Secret-1", "redis-Secret-2", "my-Secret-3",
                                            "ASIAQ7VR2MK9XT4WL8NB"};
  // The same text goes into a message and into a Write tool's input below, so both ways into the
  // session are covered.
  const std::string text =
      "DATABASE_URL=postgres://admin:pg-Secret-1@db/app\nCACHE=redis://:redis-Secret-2@cache\n"
      "mysql://root:my-Secret-3@db and key ASIAQ7VR2MK9XT4WL8NB";
  base::json::Json line = {{"type", "assistant"},
                           {"sessionId", "sess-urls"},
                           {"timestamp", "2025-03-01T10:00:01.250Z"},
                           {"message",
                            {{"model", "claude-sonnet-4"},
                             {"content",
                              {{{"type", "text"}, {"text", text}},
                               {{"type", "tool_use"},
                                {"name", "Write"},
                                {"input", {{"file_path", "app.env"}, {"content", text}}}}}}}}};
  const std::string path = home.Root() + "/urls.jsonl";
  test::WriteFile(path, line.dump() + "\n");
  auto t = Vorn({"capture", "transcript", "--path", path, "--repo", home.Root()});
  ASSERT_EQ(t.status, 0) << t.err;
  SQL("UPDATE capture_sessions SET shareable_at = 1");
  auto r = Vorn({"capture", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without this, the checks that no secret was sent would also pass if nothing had been uploaded.
  ASSERT_EQ(server.Count("POST", "/v1/sessions"), 1u);
  std::string sent;
  for (const auto& q : server.Requests()) sent += q.body;
  // The user names and hosts are still there to read.
  EXPECT_NE(sent.find("postgres://admin:[REDACTED:password:"), std::string::npos) << sent;
  std::string kept;
  // Reads the raw bytes of every regular file rather than querying rows, so a secret left in a log
  // or in a database page no longer in use is found too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.VornHome()))
    if (e.is_regular_file()) kept += test::ReadAll(e.path().string());
  for (const auto& secret : secrets) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  }
}

TEST_F(CaptureSyncE2E, FailedUploadIsKeptUntilTheRowGivesUp) {
  server.Reply("POST", "/v1/extracts", 500, "boom\n");
  StageShareableRows();
  for (int attempt = 1; attempt <= 5; attempt++) {
    auto r = Vorn({"capture", "sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first run tries two rows and the session succeeds, giving 1/2. Later runs have only the
    // extract left, giving 1/1. The exit status stays 0 although an upload failed.
    EXPECT_EQ(r.out, attempt == 1 ? "capture sync: extracts=0 sessions=1 errors=1/2\n"
                                  : "capture sync: extracts=0 sessions=0 errors=1/1\n");
    // The attempt count follows the error in the query, so the newline that ends the server's
    // "boom" would show between them if it were stored. The first run gives "status 500: boom 1".
    EXPECT_EQ(SQL("SELECT upload_error || ' ' || upload_attempts FROM capture_extracts"),
              "status 500: boom " + std::to_string(attempt));
  }
  // The row has given up: nothing is sent any more.
  auto r = Vorn({"capture", "sync", "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Five runs sent one request each; the sixth added none.
  EXPECT_EQ(server.Count("POST", "/v1/extracts"), 5u);
  // A row that gave up stays in the store, still marked as not uploaded.
  EXPECT_EQ(SQL("SELECT uploaded_at IS NULL FROM capture_extracts"), "1");
}

TEST_F(CaptureSyncE2E, NextPushWarnsAboutTheRowsThatGaveUp) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  test::GitRepo repo(home.Root() + "/repo");
  test::RunVornOptions opts;
  opts.cwd = repo.Dir();
  // Runs before the commit and the push, so the hooks are in place when the push must print its
  // warning.
  auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  repo.BareRemote();
  repo.Write("a.txt", "a\n");
  repo.Commit("a");

  // The two routes fail with different errors, so the warning shows which one it quotes: it counts
  // both rows but gives the extract's 500.
  server.Reply("POST", "/v1/extracts", 500, "boom");
  server.Reply("POST", "/v1/sessions", 503, "later");
  StageShareableRows();
  for (int attempt = 1; attempt <= 5; attempt++) ASSERT_EQ(Vorn({"capture", "sync", "--quiet"}).status, 0);

  platform::RunOptions pushOpts;
  // Puts both streams in push.out, so the warning is found whichever one it is written to.
  pushOpts.merge_stderr = true;
  auto push = repo.TryGit({"push", "origin", "main"}, pushOpts);
  // Uploads that gave up must not make the push itself fail.
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(
      push.out.find("warning: 2 capture upload(s) failed (2 gave up after 5 attempts): status 500: boom\n"),
      std::string::npos)
      << push.out;
}

// No rows are staged, so the missing login is reported even when there is nothing to upload. With
// --quiet the same state is silent and exits 0.
TEST_F(CaptureSyncE2E, WithoutCredentials) {
  auto quiet = Vorn({"capture", "sync", "--quiet"}, false);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  auto loud = Vorn({"capture", "sync"}, false);
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.err.find("not logged in for capture upload \u2014 run `vorn auth login`"), std::string::npos)
      << loud.err;
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
