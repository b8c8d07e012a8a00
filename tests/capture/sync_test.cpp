// The upload of shareable staged rows against a loopback upload API: request bodies, per-row
// outcomes, the source re-read of an empty session, and the content cap.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "capture/extract/extract.h"
#include "capture/orchestrator/orchestrator.h"
#include "storage/capture_stage.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace vorn::capture::extract {
namespace {

const std::string kTestdata = std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/";

class RecordingTelemetry : public telemetry::Client {
 public:
  void EmitCaptureCoverage(const telemetry::Context&, const telemetry::CaptureCoverageProps&) override {}
  void EmitEvent(const telemetry::Context&, std::string_view, const telemetry::Properties&) override {}
  void EmitMatchRate(const telemetry::Context&, const telemetry::MatchRateProps&) override {}
  void EmitSchemaDrift(const telemetry::Context&, const telemetry::SchemaDriftProps&) override {}
  void EmitSessionUploaded(const telemetry::Context&, const telemetry::SessionUploadedProps& p) override {
    uploaded.push_back(p);
  }
  std::vector<telemetry::SessionUploadedProps> uploaded;
};

SessionEvent Event(std::string kind, std::string tool, std::string path = "", std::string newText = "",
                   std::string prompt = "", std::string model = "") {
  SessionEvent ev;
  ev.Kind = std::move(kind);
  ev.Tool = std::move(tool);
  ev.FilePath = std::move(path);
  ev.NewText = std::move(newText);
  ev.PromptContext = std::move(prompt);
  ev.Model = std::move(model);
  return ev;
}

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::OpenCaptureStager();
    ASSERT_TRUE(s) << s.error().message;
    stage_.emplace(std::move(*s));
    server_.Reply("POST", "/v1/extracts", 201, "{}");
    server_.Reply("POST", "/v1/sessions", 200, "");
  }
  storage::CaptureStage& stage() { return *stage_; }

  auth::Credentials creds(std::string url = {}) {
    return {url.empty() ? server_.URL() : url, "tok-secret-9", "org-1"};
  }

  SyncResult sync(telemetry::Client* telemetry = nullptr) {
    SyncResult res;
    auto st = SyncPending({}, stage(), creds(), telemetry, res);
    EXPECT_TRUE(st) << st.error().message;
    return res;
  }

  void stageExtract(std::string id, std::string payload, int64_t shareableAt = 1) {
    storage::StagedExtract row;
    row.ID = std::move(id);
    row.RepoRoot = "/repo";
    row.RefRange = "a..b";
    row.PayloadJSON = std::move(payload);
    row.CreatedAt = 100;
    row.ShareableAt = shareableAt;
    ASSERT_TRUE(stage().StageExtract(row));
  }
  void stageSession(storage::StagedSession row) {
    if (row.ShareableAt == 0) row.ShareableAt = 1;
    if (row.CreatedAt == 0) row.CreatedAt = 1700000000000;
    ASSERT_TRUE(stage().StageSession(row));
  }
  storage::StagedSession sessionRow(std::string id, std::string sessionID, std::vector<SessionEvent> events,
                                    std::string payloadSessionID = "-") {
    storage::StagedSession row;
    row.ID = std::move(id);
    row.SessionID = sessionID;
    row.Tool = "claude";
    auto payload = orchestrator::EncodeStagedSession(
        {payloadSessionID == "-" ? sessionID : payloadSessionID, "claude", std::move(events)});
    EXPECT_TRUE(payload);
    row.PayloadJSON = payload.value_or("");
    return row;
  }

  std::string column(const std::string& query) {
    auto st = stage().db().Prepare(query);
    EXPECT_TRUE(st) << query;
    if (!st) return "";
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    std::string out;
    for (int i = 0; i < st->ColumnCount(); i++) out += (i ? "|" : "") + st->Bytes(i);
    return out;
  }
  std::vector<test::RecordedRequest> posts(const std::string& path) {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server_.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  test::TempHome home_;
  test::FakeServer server_;
  std::optional<storage::CaptureStage> stage_;
};

TEST_F(Sync, NothingShareableSendsNothing) {
  stageExtract("not-shared", "{}", 0);
  SyncResult res = sync();
  EXPECT_EQ(res.ExtractsUploaded + res.SessionsUploaded + res.ExtractErrors + res.SessionErrors, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Sync, ExtractBodiesKeepTheWireOrderAndTheirDefaults) {
  const std::string version = version::Current();
  const std::string v = version.empty() ? "" : ",\"vornVersion\":\"" + version + "\"";
  struct Case {
    const char* payload;
    std::string body;
  } cases[] = {
      {R"({"fileStats": {"z": 1, "a": [ 2 ]}, "head":"abc","hunkLinks":[{"hunkID":"c:f:1-2","tier":1,"confidence":1,"authorship":"agent","tool":"claude","sessionID":"s"}],"extra":true})",
       R"({"repoRoot":"/repo","refRange":"a..b","headCommit":"abc")" + v +
           R"(,"hunkLinks":[{"hunkID":"c:f:1-2","sessionID":"s","tier":1,"confidence":1,"authorship":"agent","tool":"claude"}],"fileStats":{"z":1,"a":[2]}})"},
      // No head, no links, no file stats.
      {"{}", R"({"repoRoot":"/repo","refRange":"a..b","headCommit":"HEAD")" + v + R"(,"hunkLinks":null})"},
      {R"({"head":"","hunkLinks":null,"fileStats":null})",
       R"({"repoRoot":"/repo","refRange":"a..b","headCommit":"HEAD")" + v + R"(,"hunkLinks":null})"},
      {R"({"hunkLinks":[],"fileStats":{"excludedFiles":0}})",
       R"({"repoRoot":"/repo","refRange":"a..b","headCommit":"HEAD")" + v +
           R"(,"hunkLinks":[],"fileStats":{"excludedFiles":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    test::FakeServer server;
    server.Reply("POST", "/v1/extracts", 200, "");
    stageExtract("x", c.payload);
    SyncResult res;
    // A trailing "/" on the API URL gives no double slash.
    ASSERT_TRUE(SyncPending({}, stage(), {server.URL() + "//", "tok-secret-9", ""}, nullptr, res));
    EXPECT_EQ(res.ExtractsUploaded, 1);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw_path, "/v1/extracts");
    EXPECT_EQ(reqs[0].body, c.body);
    // Uploaded rows are no longer offered; the next case stages the id afresh.
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_extracts"));
  }
}

TEST_F(Sync, RequestsCarryTheBearerAndNoUserAgent) {
  stageExtract("e1", "{}");
  stageSession(sessionRow("s1", "sess", {Event("message", "claude", "", "", "hi")}));
  ASSERT_EQ(sync().SessionsUploaded, 1);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-secret-9");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("User-Agent"));
  }
  EXPECT_EQ(reqs[0].path, "/v1/extracts");  // extracts first
  EXPECT_EQ(reqs[1].path, "/v1/sessions");
}

TEST_F(Sync, SessionBodyTakesTheRowWhereThePayloadIsSilent) {
  RecordingTelemetry telemetry;
  std::vector<SessionEvent> events = {
      Event("message", "claude", "", "", "fix the bug", "  "),
      Event("edit", "claude", "src/a.go", "x := 1\ny := 2", "", "sonnet "),
      Event("tool_call", "codex", "", "", "", "other"),
  };
  auto row = sessionRow("s1", "row-session", events, "");  // the payload names no session
  row.CreatedAt = 1700000000123;
  stageSession(row);
  SyncResult res = sync(&telemetry);
  EXPECT_EQ(res.SessionsUploaded, 1);
  auto reqs = posts("/v1/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string content =
      "[claude] message fix the bug\n[claude] edit src/a.go\nx := 1\ny := 2\n[codex] tool_call";
  std::string expected = R"({"sessionId":"row-session","tool":"claude","model":"sonnet ","content":)" +
                         base::json::Encode(base::json::OJson(content)).value() +
                         R"(,"capturedAtMs":1700000000123})";
  EXPECT_EQ(reqs[0].body, expected);
  ASSERT_EQ(telemetry.uploaded.size(), 1u);
  EXPECT_EQ(telemetry.uploaded[0].SessionID, "row-session");
  EXPECT_EQ(telemetry.uploaded[0].Tool, "claude");
  EXPECT_EQ(telemetry.uploaded[0].Bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(column("SELECT uploaded_at > 0, upload_error, upload_attempts FROM capture_sessions"), "1||0");

  // A second sync uploads nothing.
  EXPECT_EQ(sync().SessionsUploaded, 0);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(Sync, FormatSessionContentLines) {
  struct Case {
    SessionEvent ev;
    const char* line;
  } cases[] = {
      {Event("edit", "claude", "a.txt", "new\ntext", "ignored"), "[claude] edit a.txt\nnew\ntext"},
      {Event("edit", "codex", "b.txt", ""), "[codex] edit b.txt\n"},
      {Event("message", "cursor", "", "", "why?"), "[cursor] message why?"},
      {Event("message", "cursor"), "[cursor] message"},
      {Event("tool_result", "claude", "x", "y", "ok"), "[claude] tool_result ok"},
      {Event("tool_call", "claude", "x", "y"), "[claude] tool_call"},
  };
  std::vector<SessionEvent> all;
  std::string joined;
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSessionContent("s", "t", {c.ev}), c.line);
    all.push_back(c.ev);
    joined += (joined.empty() ? "" : "\n") + std::string(c.line);
  }
  EXPECT_EQ(FormatSessionContent("s", "t", all), joined);
  EXPECT_EQ(FormatSessionContent("s", "t", {}), "");
}

TEST_F(Sync, ContentCap) {
  const size_t cap = maxSessionContentBytes;
  auto withNewlineAt = [](size_t size, size_t at) {
    std::string s(size, 'a');
    if (at != std::string::npos) s[at] = '\n';
    return s;
  };
  struct Case {
    std::string text;
    size_t kept;
    size_t omitted;  // 0: unchanged
  } cases[] = {
      {std::string(cap, 'a'), cap, 0},
      {withNewlineAt(cap + 1, 1000), 1000, cap + 1 - 1000},
      {withNewlineAt(cap + 1, std::string::npos), cap, 1},
      {withNewlineAt(cap + 10, 0), cap, 10},    // a newline at the very start does not count
      {withNewlineAt(cap + 10, cap), cap, 10},  // nor one just past the cap
      {withNewlineAt(cap + 10, cap - 1), cap - 1, 11},
  };
  for (const auto& c : cases) {
    std::string out = CapSessionContent(c.text);
    if (c.omitted == 0) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    std::string marker = "\n[vorn] truncated " + std::to_string(c.omitted) + " bytes omitted";
    EXPECT_EQ(out.size(), c.kept + marker.size());
    EXPECT_EQ(out.substr(0, c.kept), c.text.substr(0, c.kept));
    EXPECT_EQ(out.substr(c.kept), marker);
  }
}

TEST_F(Sync, FailuresAreKeptPerRowAndRetireAfterFiveAttempts) {
  server_.Route("POST", "/v1/extracts", [](const test::RecordedRequest& r) {
    if (r.body.find("\"headCommit\":\"bad\"") != std::string::npos) return test::FakeReply{500, "  boom\n"};
    return test::FakeReply{200, ""};
  });
  stageExtract("bad", R"({"head":"bad"})");
  stageExtract("undecodable", R"({"head":7})");
  stageExtract("good", R"({"head":"good"})");
  SyncResult res = sync();
  EXPECT_EQ(res.ExtractErrors, 2);
  EXPECT_EQ(res.ExtractsUploaded, 1);  // the rows after a failure are still uploaded
  EXPECT_EQ(column("SELECT upload_error, upload_attempts FROM capture_extracts WHERE id = 'bad'"),
            "status 500: boom|1");
  EXPECT_EQ(column("SELECT upload_error FROM capture_extracts WHERE id = 'undecodable'"),
            "decode extract payload: json: cannot unmarshal a non-string into the extract payload's head");

  for (int i = 2; i <= 5; i++) {
    res = sync();
    EXPECT_EQ(res.ExtractErrors, 2);
    EXPECT_EQ(res.ExtractsUploaded, 0);
  }
  EXPECT_EQ(column("SELECT upload_attempts FROM capture_extracts WHERE id = 'bad'"), "5");
  size_t before = server_.Requests().size();
  res = sync();
  EXPECT_EQ(res.ExtractErrors, 0);
  EXPECT_EQ(server_.Requests().size(), before);  // retired rows are not tried again
  storage::CaptureUploadFailures f;
  ASSERT_TRUE(stage().UploadFailures(f));
  EXPECT_EQ(f.Extracts, 2);
  EXPECT_EQ(f.ExhaustedRows, 2);
  EXPECT_EQ(f.LastError, "status 500: boom");
}

// The rows of one push carry one body: it is sent once and its outcome is every row's. Rows with
// payloads of their own (an older build's, one per row) that send the same body send it once too;
// another range is another body.
TEST_F(Sync, RowsThatCarryOneBodySendItOnce) {
  server_.Route("POST", "/v1/extracts", [](const test::RecordedRequest& r) {
    if (r.body.find("\"headCommit\":\"bad\"") != std::string::npos) return test::FakeReply{500, "no"};
    return test::FakeReply{200, ""};
  });
  auto push = [&](const std::string& range, const std::string& payload, int revisions) {
    std::vector<storage::StagedExtract> rows;
    for (int i = 0; i < revisions; ++i)
      rows.push_back(
          {.ID = range + "-" + std::to_string(i), .RepoRoot = "/repo", .RefRange = range, .ShareableAt = 1});
    ASSERT_TRUE(stage().StageExtracts(payload, rows));
  };
  push("a..b", R"({"head":"b","hunkLinks":[]})", 300);
  push("a..c", R"({"head":"b","hunkLinks":[]})", 2);
  push("x..y", R"({"head":"bad"})", 10);
  for (const char* id : {"old-1", "old-2"})
    ASSERT_TRUE(stage().db().Exec(std::string("INSERT INTO capture_extracts (id, repo_root, ref_range, "
                                              "payload_json, created_at, shareable_at) VALUES ('") +
                                  id + "', '/repo', 'o..p', CAST('{\"head\":\"p\"}' AS BLOB), 1, 1)"));

  SyncResult res = sync();
  EXPECT_EQ(res.ExtractsUploaded, 304);
  EXPECT_EQ(res.ExtractErrors, 10);
  auto sent = posts("/v1/extracts");
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> bodies;
  for (const auto& r : sent) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), 4u);
  EXPECT_EQ(column("SELECT count(*) FROM capture_extracts WHERE uploaded_at > 0 AND upload_error IS NULL"),
            "304");
  EXPECT_EQ(column("SELECT count(*), min(upload_error), max(upload_attempts) FROM capture_extracts "
                   "WHERE uploaded_at IS NULL"),
            "10|status 500: no|1");

  // The failed body goes once more with the next sync, for all its rows.
  res = sync();
  EXPECT_EQ(res.ExtractErrors, 10);
  EXPECT_EQ(posts("/v1/extracts").size(), 5u);
  EXPECT_EQ(column("SELECT min(upload_attempts), max(upload_attempts) FROM capture_extracts WHERE "
                   "uploaded_at IS NULL"),
            "2|2");
}

TEST_F(Sync, TransportFailureIsStoredAsTheClientWordsIt) {
  server_.ReplySequence("POST", "/v1/extracts", {{.fault = test::Fault::kCloseConnection}, {.status = 200}});
  stageExtract("e1", "{}");
  EXPECT_EQ(sync().ExtractErrors, 1);
  std::string err = column("SELECT upload_error FROM capture_extracts");
  EXPECT_TRUE(err.starts_with("Post \"" + server_.URL() + "/v1/extracts\": ")) << err;
  // No retry within a sync; the next one succeeds.
  EXPECT_EQ(server_.Count("POST", "/v1/extracts"), 1u);
  EXPECT_EQ(sync().ExtractsUploaded, 1);
}

TEST_F(Sync, ErrorReplyEchoingTheBearerDoesNotStoreIt) {
  server_.Reply("POST", "/v1/sessions", 401, "bad token tok-secret-9 " + std::string(8000, 'x'));
  stageSession(sessionRow("s1", "sess", {Event("message", "claude")}));
  EXPECT_EQ(sync().SessionErrors, 1);
  std::string err = column("SELECT upload_error FROM capture_sessions");
  EXPECT_TRUE(err.starts_with("status 401: bad token [redacted] xxx")) << err.substr(0, 80);
  EXPECT_EQ(err.find("tok-secret-9"), std::string::npos);
  EXPECT_LT(err.size(), 4200u);  // only the first 4096 bytes of the reply are read
}

TEST_F(Sync, ARedirectToAnotherOriginIsStoredWithItsReplyText) {
  test::FakeServer elsewhere;
  server_.Reply("POST", "/v1/sessions", 307, "  moved for good " + std::string(8000, 'y'),
                {{"Location", elsewhere.URL() + "/v1/sessions"}});
  stageSession(sessionRow("s1", "sess", {Event("message", "claude")}));
  EXPECT_EQ(sync().SessionErrors, 1);
  EXPECT_EQ(column("SELECT upload_error FROM capture_sessions"),
            "status 307: moved for good " + std::string(4096 - 17, 'y'));
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(Sync, EmptySessionIsReadAgainFromItsSource) {
  // The transcript holds secrets; the staged payload holds no events.
  const std::string path = home_.Root() + "/t/sess.jsonl";
  test::WriteFile(path, test::ReadAll(kTestdata + "claude_session.jsonl"));
  auto row = sessionRow("s1", "sess", {});
  row.SourcePath = path;
  row.SourceMTime = 42;
  stageSession(row);
  EXPECT_EQ(sync().SessionsUploaded, 1);
  auto reqs = posts("/v1/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = base::json::ParseOrdered(reqs[0].body);
  ASSERT_TRUE(body);
  std::string keys;
  for (auto& [k, _] : body->items()) keys += k + ",";
  EXPECT_EQ(keys, "sessionId,tool,content,capturedAtMs,");  // no model: it comes from the payload only
  std::string content = (*body)["content"];
  EXPECT_NE(content.find("[claude] edit src/app.ts\nlet x = 2;"), std::string::npos) << content;
  EXPECT_NE(content.find("[REDACTED:"), std::string::npos);
  for (const char* secret : {"AKIAQ7VR2MK9XT4WL8NB", "hunter2hunter2"})
    EXPECT_EQ(content.find(secret), std::string::npos) << secret;
  // The row now carries the file's fingerprint.
  EXPECT_EQ(column("SELECT content_hash, source_bytes, source_mtime != 42 FROM capture_sessions"),
            storage::PayloadContentHash(test::ReadAll(path)) + "|" +
                std::to_string(test::ReadAll(path).size()) + "|1");
}

TEST_F(Sync, EmptySessionFailures) {
  const std::string noEvents = home_.Root() + "/t/empty.jsonl";
  test::WriteFile(noEvents, "{\"type\":\"summary\"}\n");
  const std::string missing = home_.Root() + "/t/gone.jsonl";
  struct Case {
    const char* id;
    std::string sourcePath;
    std::string rawBlob;
    std::string error;
  } cases[] = {
      {"none", "", "", "session sess has neither events, a source path, nor an inline blob"},
      {"missing", missing, "",
       "session source missing: " + missing + ": open " + missing + ": no such file or directory"},
      {"noevents", noEvents, "", "session sess has no uploadable content: no events parsed from " + noEvents},
      {"blobonly", "", "{\"type\":\"summary\"}\n",
       "session sess has no uploadable content: no events parsed from session sess"},
  };
  for (const auto& c : cases) {
    auto row = sessionRow(c.id, "sess", {});
    row.SourcePath = c.sourcePath;
    row.RawBlob = c.rawBlob;
    stageSession(row);
  }
  EXPECT_EQ(sync().SessionErrors, 4);
  EXPECT_TRUE(posts("/v1/sessions").empty());
  for (const auto& c : cases)
    EXPECT_EQ(column(std::string("SELECT upload_error FROM capture_sessions WHERE id = '") + c.id + "'"),
              c.error)
        << c.id;
}

TEST_F(Sync, MissingSourceFallsBackToTheInlineBlob) {
  auto row = sessionRow("s1", "sess", {});
  row.SourcePath = home_.Root() + "/gone.jsonl";
  row.RawBlob = test::ReadAll(kTestdata + "claude_session.jsonl");
  stageSession(row);
  EXPECT_EQ(sync().SessionsUploaded, 1);
  auto reqs = posts("/v1/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("[claude] edit src/app.ts"), std::string::npos);
}

TEST_F(Sync, LongSessionIsCappedOnTheWire) {
  std::string big(maxSessionContentBytes, 'x');
  stageSession(sessionRow("s1", "sess",
                          {Event("message", "claude", "", "", "first"), Event("edit", "claude", "f", big)}));
  EXPECT_EQ(sync().SessionsUploaded, 1);
  auto reqs = posts("/v1/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  const std::string total = "[claude] message first\n[claude] edit f\n" + big;
  const size_t kept = std::string("[claude] message first\n[claude] edit f").size();
  EXPECT_EQ((*body)["content"], total.substr(0, kept) + "\n[vorn] truncated " +
                                    std::to_string(total.size() - kept) + " bytes omitted");
}

}  // namespace
}  // namespace vorn::capture::extract
