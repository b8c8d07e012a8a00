#include "storage/capture_stage.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string_view>

#include "storage/db.h"
#include "storage_test_util.h"
#include "support/temp_home.h"

namespace vorn::storage {
namespace {

using namespace testutil;

std::string Sha256Sum(const std::string& bytes) {
  platform::RunOptions opts;
  opts.stdin_data = bytes;
  auto r = platform::Run({"sha256sum"}, opts);
  EXPECT_TRUE(r && r->ok());
  return r ? r->out.substr(0, 64) : "";
}

class CaptureStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenCaptureStager();
    ASSERT_TRUE(s) << s.error().message;
    stage_.emplace(std::move(*s));
  }
  CaptureStage& stage() { return *stage_; }
  DB& db() { return stage_->db(); }

  test::TempHome home_;
  std::optional<CaptureStage> stage_;
};

TEST(CaptureIDs, HashesAndRowIDs) {
  const std::string payload = "{\"hunks\":[1,2]}";
  EXPECT_EQ(PayloadContentHash(payload), Sha256Sum(payload));
  EXPECT_EQ(PayloadContentHash(""), Sha256Sum(""));

  struct {
    std::string rev, hash, want;
  } row_ids[] = {
      {"rev1 ", std::string(64, 'a'), "rev1-" + std::string(24, 'a')},
      {"rev1", " 0123456789 ", "rev1-0123456789"},  // a short hash is used whole
      {"", "abc", ""},
      {"rev1", "  ", ""},
  };
  for (const auto& c : row_ids) EXPECT_EQ(CaptureRowID(c.rev, c.hash), c.want) << c.rev << "/" << c.hash;

  std::string key("claude\0/t/a.jsonl\0sess-1", 24);
  std::string want = "src-" + Sha256Sum(key).substr(0, 24);
  EXPECT_EQ(SessionSourceRowID("claude", "/t/a.jsonl", "sess-1"), want);
  EXPECT_EQ(SessionSourceRowID(" claude ", " /t/a.jsonl", "sess-1 "), want);
  EXPECT_EQ(SessionSourceRowID("claude", " ", "  "), "");
  std::string only_path = SessionSourceRowID("codex", "/t/b.jsonl", "");
  EXPECT_EQ(only_path, "src-" + Sha256Sum(std::string("codex\0/t/b.jsonl\0", 17)).substr(0, 24));
}

TEST_F(CaptureStageTest, ExtractLifecycle) {
  const std::string payload = "{\"a\":1}";
  StagedExtract e{.RepoRoot = "/repo", .RefRange = "a..b", .PayloadJSON = payload, .RevisionID = "rev1 "};
  ASSERT_TRUE(stage().StageExtract(e));
  const std::string id = "rev1-" + Sha256Sum(payload).substr(0, 24);

  auto pending = stage().PendingExtracts();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, id);
  EXPECT_EQ((*pending)[0].ContentHash, Sha256Sum(payload));
  EXPECT_EQ((*pending)[0].RevisionID, "rev1 ");  // stored untrimmed
  EXPECT_GT((*pending)[0].CreatedAt, 0);
  EXPECT_EQ((*pending)[0].ShareableAt, 0);
  EXPECT_TRUE(stage().ShareableExtracts()->empty());

  // Marking: blanks and repeats are dropped; only rows not yet shareable count.
  CaptureAttestation att{"Ada", "ada@example.com"};
  EXPECT_EQ(*stage().MarkExtractShareable({}, att), 0);
  EXPECT_EQ(*stage().MarkExtractShareable({" ", ""}, att), 0);
  EXPECT_EQ(*stage().MarkExtractsShareableByID({id, " " + id + " ", "other"}, att), 1);
  EXPECT_EQ(*stage().MarkExtractsShareableByID({id}, CaptureAttestation{"Bob", "bob@example.com"}), 0);
  EXPECT_EQ(
      One(db(), "SELECT acceptor_name, acceptor_email, shareable_at = attested_at FROM capture_extracts"),
      "Ada|ada@example.com|1");
  auto shareable = stage().ShareableExtracts();
  ASSERT_EQ(shareable->size(), 1u);
  EXPECT_EQ((*shareable)[0].AcceptorName, "Ada");

  // Failures up to the limit: still offered below it, then retired but still pending.
  for (int i = 1; i <= MaxUploadAttempts; ++i) {
    EXPECT_EQ(stage().ShareableExtracts()->size(), 1u) << "attempt " << i;
    ASSERT_TRUE(stage().SetExtractUploadError(id, "boom " + std::to_string(i)));
  }
  EXPECT_TRUE(stage().ShareableExtracts()->empty());
  EXPECT_EQ(stage().PendingExtracts()->size(), 1u);
  CaptureUploadFailures failures;
  ASSERT_TRUE(stage().UploadFailures(failures));
  EXPECT_EQ(failures.Extracts, 1);
  EXPECT_EQ(failures.Sessions, 0);
  EXPECT_EQ(failures.ExhaustedRows, 1);
  EXPECT_EQ(failures.LastError, "boom 5");
  EXPECT_EQ(failures.LastErrorTable, "capture_extracts");
  EXPECT_EQ(failures.Total(), 1);

  // Re-staging with another payload replaces the content, never the sharing or upload state.
  ASSERT_TRUE(stage().StageExtract({.ID = id,
                                    .RepoRoot = "/repo2",
                                    .RefRange = "a..c",
                                    .PayloadJSON = "{\"a\":2}",
                                    .RevisionID = "rev1"}));
  EXPECT_EQ(One(db(),
                "SELECT repo_root, payload_json, content_hash, acceptor_name, upload_attempts, upload_error "
                "FROM capture_extracts_full"),
            "/repo2|{\"a\":2}|" + Sha256Sum("{\"a\":2}") + "|Ada|5|boom 5");

  ASSERT_TRUE(stage().MarkExtractUploaded(id));
  EXPECT_EQ(One(db(), "SELECT uploaded_at > 0, upload_error, upload_attempts FROM capture_extracts"),
            "1|NULL|0");
  EXPECT_TRUE(stage().PendingExtracts()->empty());
  EXPECT_EQ(*stage().MarkExtractShareable({"rev1"}, att), 0);  // uploaded rows are not marked
  ASSERT_TRUE(stage().StageExtract({.ID = id, .RepoRoot = "/r", .RefRange = "x", .PayloadJSON = "{}"}));
  EXPECT_TRUE(stage().PendingExtracts()->empty());  // an extract never returns to the queue

  // Without id and revision id every call inserts a row with a random UUID.
  ASSERT_TRUE(stage().StageExtract({.RepoRoot = "/r", .RefRange = "x", .PayloadJSON = "{}"}));
  ASSERT_TRUE(stage().StageExtract({.RepoRoot = "/r", .RefRange = "x", .PayloadJSON = "{}"}));
  auto uuids = Rows(db(), "SELECT id FROM capture_extracts WHERE id <> '" + id + "'");
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0], uuids[1]);
  EXPECT_EQ(uuids[0].size(), 36u);
}

// The rows of one push keep one row per revision and share one stored payload, which every
// reader sees as each row's own; a row staged with its own payload (by an older build, or with a
// hash that is not its payload's) keeps it and reads alike.
TEST_F(CaptureStageTest, TheRowsOfOnePushShareOnePayload) {
  const std::string payload = "{\"hunkLinks\":[" + std::string(5000, ' ') + "]}";
  const std::string hash = Sha256Sum(payload);
  std::vector<StagedExtract> rows;
  for (const char* rev : {"rev1", "rev2", "rev3"})
    rows.push_back({.ID = std::string(rev) + "-" + hash.substr(0, 24),
                    .RepoRoot = "/repo",
                    .RefRange = "a..c",
                    .RevisionID = rev,
                    .ContentHash = hash});
  rows.push_back({.ID = "no-hash", .RepoRoot = "/repo", .RefRange = "a..c"});  // the store hashes it
  for (int push = 1; push <= 2; ++push) {
    SCOPED_TRACE(push);
    ASSERT_TRUE(stage().StageExtracts(payload, rows));
    EXPECT_EQ(One(db(),
                  "SELECT count(*), sum(length(payload_json)), count(DISTINCT content_hash) "
                  "FROM capture_extracts"),
              "4|0|1");
    EXPECT_EQ(One(db(), "SELECT count(*), sum(length(payload_json)) FROM capture_extract_payloads"),
              "1|" + std::to_string(payload.size()));
  }
  // Rows of their own: an older build's, with its payload in the row, and one whose hash is not
  // its payload's.
  ExecOK(db(),
         "INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at, content_hash) "
         "VALUES ('old', '/repo', 'a..c', CAST('{\"old\":1}' AS BLOB), 1, 'h-old')");
  ASSERT_TRUE(stage().StageExtract({.ID = "claims",
                                    .RepoRoot = "/repo",
                                    .RefRange = "a..c",
                                    .PayloadJSON = "{\"x\":1}",
                                    .ContentHash = hash}));
  EXPECT_EQ(
      Rows(db(), "SELECT min(id), payload_json, count(*) FROM capture_extracts_full GROUP BY 2 ORDER BY 1"),
      (std::vector<std::string>{"claims|{\"x\":1}|1", "no-hash|" + payload + "|4", "old|{\"old\":1}|1"}));
  auto pending = stage().PendingExtracts();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 6u);
  for (const auto& r : *pending) {
    if (r.ID == "old")
      EXPECT_EQ(r.PayloadJSON, "{\"old\":1}");
    else if (r.ID == "claims")
      EXPECT_EQ(r.PayloadJSON, "{\"x\":1}");
    else
      EXPECT_EQ(r.PayloadJSON, payload) << r.ID;
  }

  // The upload's listing: one key for the shared payload, one per row that holds its own.
  CaptureAttestation att{"Ada", "ada@example.com"};
  std::vector<std::string> all;
  for (const auto& r : *pending) all.push_back(r.ID);
  ASSERT_EQ(*stage().MarkExtractsShareableByID(all, att), 6);
  auto listed = stage().ShareableExtractRows();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 6u);
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& l : *listed) {
    EXPECT_TRUE(l.Row.PayloadJSON.empty());
    byKey[l.PayloadKey].push_back(l.Row.ID);
  }
  ASSERT_EQ(byKey.size(), 3u);
  for (const auto& [key, ids] : byKey) {
    auto bytes = stage().ExtractPayload(key);
    ASSERT_TRUE(bytes) << key;
    if (ids.size() == 4)
      EXPECT_EQ(*bytes, payload);
    else
      EXPECT_EQ(*bytes, ids[0] == "old" ? "{\"old\":1}" : "{\"x\":1}");
  }
  EXPECT_FALSE(stage().ExtractPayload("p" + std::string(64, '0')));
  EXPECT_FALSE(stage().ExtractPayload("elsewhere"));

  // The outcome of one body, on all its rows at once.
  ASSERT_TRUE(stage().SetExtractsUploadError({"old", "claims"}, "status 500: boom"));
  ASSERT_TRUE(stage().MarkExtractsUploaded(byKey.at("p" + hash)));
  EXPECT_EQ(Rows(db(),
                 "SELECT uploaded_at IS NOT NULL, upload_error, upload_attempts, count(*) FROM "
                 "capture_extracts GROUP BY 1, 2, 3 ORDER BY 1"),
            (std::vector<std::string>{"0|status 500: boom|1|2", "1|NULL|0|4"}));

  // The older build's row staged again by this one gives up its own copy.
  ASSERT_TRUE(stage().StageExtracts("{\"old\":1}", {{.ID = "old", .RepoRoot = "/repo", .RefRange = "a..c"}}));
  EXPECT_EQ(One(db(),
                "SELECT length(e.payload_json), f.payload_json FROM capture_extracts e "
                "JOIN capture_extracts_full f USING (id) WHERE id = 'old'"),
            "0|{\"old\":1}");
}

// A row gives up after MaxUploadAttempts failures. One whose payload is shared counts only the
// failures of builds that read shared payloads: an older build, which counts each time the row's
// empty payload_json fails to decode, never retires it.
TEST_F(CaptureStageTest, ASharedRowGivesUpByTheAttemptsOfBuildsThatReadIt) {
  struct Case {
    std::string id;
    bool shared;
    int older;  // attempts an older build counted in upload_attempts alone
    int own;    // failures this build recorded
    bool offered;
  } cases[] = {
      {"shared-older", true, 5, 0, true}, {"shared-both", true, 9, 4, true},
      {"shared-own", true, 0, 5, false},  {"shared-mixed", true, 3, 5, false},
      {"own-older", false, 5, 0, false},  {"own-mixed", false, 2, 3, false},
      {"own-few", false, 0, 4, true},
  };
  CaptureAttestation att{"Ada", "ada@example.com"};
  std::vector<std::string> offered;
  for (const auto& c : cases) {
    if (c.shared)
      ASSERT_TRUE(
          stage().StageExtracts("{\"hunkLinks\":[]}", {{.ID = c.id, .RepoRoot = "/r", .RefRange = "a..b"}}));
    else
      ExecOK(db(),
             "INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at) VALUES ('" +
                 c.id + "', '/r', 'a..b', CAST('{\"own\":1}' AS BLOB), 1)");
    ASSERT_EQ(*stage().MarkExtractsShareableByID({c.id}, att), 1);
    ExecOK(db(), "UPDATE capture_extracts SET upload_attempts = " + std::to_string(c.older) +
                     ", upload_error = 'decode extract payload: unexpected end of JSON input' WHERE id = '" +
                     c.id + "'");
    for (int i = 0; i < c.own; ++i) ASSERT_TRUE(stage().SetExtractUploadError(c.id, "status 500: boom"));
    if (c.offered) offered.push_back(c.id);
  }
  std::sort(offered.begin(), offered.end());
  auto ids = [](const auto& rows, auto id) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(id(r));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto listed = stage().ShareableExtractRows();
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed, [](const ListedExtract& l) { return l.Row.ID; }), offered);
  auto full = stage().ShareableExtracts();
  ASSERT_TRUE(full);
  EXPECT_EQ(ids(*full, [](const StagedExtract& r) { return r.ID; }), offered);
  auto backlog = PendingCaptureCounts();
  ASSERT_TRUE(backlog);
  EXPECT_EQ(backlog->Extracts, static_cast<int64_t>(offered.size()));
  CaptureUploadFailures failures;
  ASSERT_TRUE(stage().UploadFailures(failures));
  EXPECT_EQ(failures.Extracts, static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(failures.ExhaustedRows, static_cast<int64_t>(std::size(cases) - offered.size()));

  // An upload clears both counts.
  ASSERT_TRUE(stage().MarkExtractsUploaded({"shared-both"}));
  EXPECT_EQ(One(db(), "SELECT count(*) FROM capture_extract_attempts WHERE id = 'shared-both'"), "0");
  EXPECT_EQ(One(db(), "SELECT upload_attempts FROM capture_extracts WHERE id = 'shared-both'"), "0");
}

// A first push to a new remote names more revisions than one statement takes parameters.
TEST_F(CaptureStageTest, MarkingMoreRowsThanAStatementTakesMarksThemAll) {
  const std::string payload = "{\"hunkLinks\":[]}";
  std::vector<StagedExtract> rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 33000; ++i) {
    ids.push_back("rev" + std::to_string(i));
    rows.push_back({.ID = ids.back(), .RepoRoot = "/repo", .RefRange = "a..c", .RevisionID = ids.back()});
  }
  ASSERT_TRUE(stage().StageExtracts(payload, rows));
  auto marked = stage().MarkExtractShareable(ids, CaptureAttestation{"Ada", "ada@example.com"});
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(*marked, 33000);
}

// The bytes this process has handed to write calls so far, of every file.
int64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// A payload streamed into its row (far longer than the page cache) is written to the log once,
// not as zeros of its length first and then again over them, and the checkpoint copies it once:
// so also where the log is reused over an older, longer generation. Every reader, a fresh
// handle and sqlite3 after the checkpoint included, reads it back whole, and one that fails
// half-way leaves the row as it was.
TEST_F(CaptureStageTest, AStreamedPayloadIsWrittenOnceToTheLog) {
  auto payloadOf = [](char fill, int64_t bytes) {
    std::string p(static_cast<size_t>(bytes), fill);
    for (size_t i = 0; i < p.size(); i += 997) p[i] = static_cast<char>('a' + i % 26);
    return p;
  };
  auto stream = [](const std::string& bytes, int64_t stopAt = -1) {
    PayloadStream s;
    s.Bytes = static_cast<int64_t>(bytes.size());
    s.Read = [&bytes, stopAt](const std::function<Status(std::string_view)>& fn) -> Status {
      for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
        if (stopAt >= 0 && static_cast<int64_t>(at) >= stopAt) return Fail("read failed");
        if (auto st = fn(std::string_view(bytes).substr(at, 64 << 10)); !st) return st;
      }
      return {};
    };
    return s;
  };
  auto stageStreamed = [&](const std::string& id, const std::string& bytes, int64_t stopAt = -1) {
    StagedSession row{.ID = id, .SessionID = id, .Tool = "claude", .ContentHash = "h-" + id};
    row.Stream = stream(bytes, stopAt);
    return stage().StageSession(row);
  };
  auto payloadIn = [](DB& on, const std::string& id) -> std::string {
    auto st = on.Prepare("SELECT payload_json FROM capture_sessions WHERE id = ?1");
    EXPECT_TRUE(st);
    if (!st || !st->Bind(1, id)) return "(none)";
    auto row = st->Step();
    return row && *row ? st->Bytes(0) : "(none)";
  };
  const std::string dbPath = home_.VornHome() + "/vorn.db";
  ExecOK(db(), "PRAGMA wal_autocheckpoint = 0");  // the log alone, then the checkpoint apart

  const std::string longer = payloadOf('x', 24 << 20), shorter = payloadOf('y', 12 << 20);
  struct Case {
    std::string id;
    const std::string* bytes;
  } cases[] = {{"fresh-log", &longer}, {"reused-log", &shorter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int64_t before = BytesWritten();
    ASSERT_TRUE(stageStreamed(c.id, *c.bytes));
    const int64_t logged = BytesWritten() - before;
    const auto payload = static_cast<int64_t>(c.bytes->size());
    EXPECT_GT(logged, payload);
    EXPECT_LT(logged, payload + payload / 10);
    auto fresh = DB::OpenFile(dbPath, false);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(payloadIn(*fresh, c.id) == *c.bytes);
    EXPECT_TRUE(payloadIn(db(), c.id) == *c.bytes);
    // The checkpoint keeps the log's file, longer than the next payload: the second case writes
    // over an older generation of frames.
    const int64_t checkpointed = BytesWritten();
    ExecOK(db(), "PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_LT(BytesWritten() - checkpointed, payload + payload / 10);
    EXPECT_EQ(One(*fresh, "PRAGMA integrity_check"), "ok");
  }
  // A stream that fails half-way rolls back: the row keeps the payload it had.
  EXPECT_FALSE(stageStreamed("fresh-log", shorter, 6 << 20));
  EXPECT_TRUE(payloadIn(db(), "fresh-log") == longer);
  ExecOK(db(), "PRAGMA wal_checkpoint(TRUNCATE)");
  auto cli = platform::Run(
      {"sqlite3", dbPath,
       "PRAGMA integrity_check; SELECT id, length(payload_json) FROM capture_sessions ORDER BY id"});
  ASSERT_TRUE(cli && cli->ok());
  EXPECT_EQ(cli->out, "ok\nfresh-log|" + std::to_string(longer.size()) + "\nreused-log|" +
                          std::to_string(shorter.size()) + "\n");
}

TEST_F(CaptureStageTest, SessionLifecycle) {
  StagedSession s{.SessionID = "sess-1",
                  .Tool = "claude",
                  .PayloadJSON = "v1",
                  .SourcePath = "/t/a.jsonl",
                  .SourceBytes = 100,
                  .SourceMTime = 5000,
                  .BadLines = 2,
                  .RevisionID = "rev1"};
  s.ID = SessionSourceRowID(s.Tool, s.SourcePath, s.SessionID);
  ASSERT_TRUE(stage().StageSession(s));
  CaptureAttestation att{"Ada", ""};
  EXPECT_EQ(*stage().MarkSessionShareable({"rev1"}, att), 1);
  EXPECT_EQ(One(db(), "SELECT acceptor_name, acceptor_email IS NULL FROM capture_sessions"), "Ada|0");
  ASSERT_TRUE(stage().MarkSessionUploaded(s.ID));

  // Same content hash: still uploaded. Empty raw bytes, blank path, zero sizes keep the stored ones.
  StagedSession same{
      .ID = s.ID, .SessionID = "sess-1", .Tool = "claude", .PayloadJSON = "v1", .SourcePath = "  "};
  ASSERT_TRUE(stage().StageSession(same));
  EXPECT_EQ(One(db(),
                "SELECT uploaded_at > 0, source_path, source_bytes, source_mtime, bad_lines, revision_id "
                "FROM capture_sessions"),
            "1|/t/a.jsonl|100|5000|2|NULL");  // a blank revision id clears the stored one
  EXPECT_TRUE(stage().PendingSessions()->empty());

  // A changed hash returns it to the queue, shareable as before, with no error and 0 attempts.
  ASSERT_TRUE(stage().SetSessionUploadError(s.ID, "late error"));
  StagedSession changed = same;
  changed.PayloadJSON = "v2";
  changed.BadLines = 7;
  ASSERT_TRUE(stage().StageSession(changed));
  EXPECT_EQ(
      One(db(),
          "SELECT uploaded_at, upload_error, upload_attempts, bad_lines, content_hash FROM capture_sessions"),
      "NULL|NULL|0|7|" + Sha256Sum("v2"));
  auto shareable = stage().ShareableSessions();
  ASSERT_EQ(shareable->size(), 1u);
  EXPECT_EQ((*shareable)[0].PayloadJSON, "v2");
  EXPECT_EQ((*shareable)[0].SourcePath, "/t/a.jsonl");
  EXPECT_EQ((*shareable)[0].AcceptorName, "Ada");

  ASSERT_TRUE(stage().SetSessionSourceFingerprint(s.ID, " ", 0, 42));
  EXPECT_EQ(One(db(), "SELECT content_hash, source_bytes, source_mtime, uploaded_at FROM capture_sessions"),
            "NULL|NULL|42|NULL");

  // Raw sessions: only rows with raw bytes, uploaded or not.
  ASSERT_TRUE(stage().StageSession({.ID = "raw1",
                                    .SessionID = "s",
                                    .Tool = "codex",
                                    .PayloadJSON = "p",
                                    .RawBlob = std::string("\0raw", 4)}));
  auto raw = stage().RawSessions();
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].RawBlob, std::string("\0raw", 4));
  EXPECT_EQ(
      One(db(), "SELECT typeof(payload_json), typeof(raw_blob) FROM capture_sessions WHERE id = 'raw1'"),
      "blob|blob");
}

// A row's complete-parse stamp lasts only as long as the payload it came with: any staging
// without one (a push's payload of some events) takes it away, and a failed staging keeps both.
TEST_F(CaptureStageTest, AStampGoesWithThePayloadItCameWith) {
  const std::string id = SessionSourceRowID("claude", "/t/a.jsonl", "a");
  auto stampOf = [&] {
    auto row = stage().StoredSessionRow(id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->CompleteParse : std::string("(none)");
  };
  auto stream = [](std::string bytes, bool fails = false) {
    PayloadStream s;
    s.Bytes = static_cast<int64_t>(bytes.size());
    s.Read = [bytes, fails](const std::function<Status(std::string_view)>& fn) -> Status {
      if (auto st = fn(bytes); !st) return st;
      if (fails) return Fail("read failed");
      return {};
    };
    return s;
  };
  StagedSession row{.ID = id,
                    .SessionID = "a",
                    .Tool = "claude",
                    .PayloadJSON = "full",
                    .SourcePath = "/t/a.jsonl",
                    .ContentHash = "h",
                    .CompleteParse = "2 0 one"};
  ASSERT_TRUE(stage().StageSession(row));
  EXPECT_EQ(stampOf(), "2 0 one");

  row.PayloadJSON.clear();
  row.Stream = stream("streamed");
  row.CompleteParse = "2 0 two";
  ASSERT_TRUE(stage().StageSession(row));
  EXPECT_EQ(stampOf(), "2 0 two");
  EXPECT_EQ(One(db(), "SELECT payload_json FROM capture_sessions"), "streamed");

  row.Stream = stream("partial", true);
  row.CompleteParse.clear();
  EXPECT_FALSE(stage().StageSession(row));
  EXPECT_EQ(stampOf(), "2 0 two");
  EXPECT_EQ(One(db(), "SELECT payload_json FROM capture_sessions"), "streamed");

  // A writer that knows nothing of stamps (an older build) leaves one behind: its payload's
  // length tells it is not the stamp's.
  ASSERT_TRUE(db().Exec("UPDATE capture_sessions SET payload_json = CAST('partial' AS BLOB)"));
  EXPECT_EQ(stampOf(), "");

  for (bool streamed : {true, false}) {
    row.CompleteParse = "2 0 three";
    row.Stream.reset();
    row.PayloadJSON = "full";
    ASSERT_TRUE(stage().StageSession(row));
    ASSERT_EQ(stampOf(), "2 0 three");
    row.CompleteParse.clear();
    if (streamed)
      row.Stream = stream("partial");
    else
      row.PayloadJSON = "partial";
    ASSERT_TRUE(stage().StageSession(row));
    EXPECT_EQ(stampOf(), "") << streamed;
    EXPECT_EQ(One(db(), "SELECT payload_json FROM capture_sessions"), "partial") << streamed;
    EXPECT_EQ(One(db(), "SELECT count(*) FROM capture_session_parses"), "0") << streamed;
  }
}

TEST_F(CaptureStageTest, SharingFollowsTheSessionSource) {
  auto stage_row = [&](const std::string& id, const std::string& sid, const std::string& path,
                       int64_t created) {
    ASSERT_TRUE(stage().StageSession({.ID = id,
                                      .SessionID = sid,
                                      .Tool = "claude",
                                      .PayloadJSON = id,
                                      .SourcePath = path,
                                      .CreatedAt = created}));
  };
  stage_row("old", "sess", "/t/a.jsonl", 1);
  stage_row("new", "sess", "/t/a.jsonl", 2);
  stage_row("other-path", "sess", "/t/b.jsonl", 3);
  stage_row("other-session", "sess2", "/t/a.jsonl", 4);
  stage_row("no-path", "sess", "", 5);
  stage_row("no-path-2", "sess", "", 6);
  CaptureAttestation att{"Ada", "ada@example.com"};

  EXPECT_EQ(*stage().MarkSessionsShareableForSourcesOf({" ", ""}, att), 0);
  EXPECT_EQ(*stage().MarkSessionsShareableByID({"new"}, att), 1);
  EXPECT_EQ(*stage().MarkSessionsShareableForSourcesOf({"new", "no-path"}, att), 1);
  EXPECT_EQ(Rows(db(), "SELECT id FROM capture_sessions WHERE shareable_at IS NOT NULL ORDER BY created_at"),
            (std::vector<std::string>{"old", "new"}));

  // Stale rows: never shared, not uploaded, older than the cutoff.
  EXPECT_EQ(*stage().StaleStagedRows(5), 2);  // other-path, other-session
  ASSERT_TRUE(stage().StageExtract(
      {.ID = "e", .RepoRoot = "/r", .RefRange = "x", .PayloadJSON = "{}", .CreatedAt = 1}));
  EXPECT_EQ(*stage().StaleStagedRows(5), 3);

  auto pending = PendingCaptureCounts();
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->Extracts, 0);
  EXPECT_EQ(pending->Sessions, 2);

  // Errors only on sessions: the session table is named; with both, the extracts' error wins.
  ASSERT_TRUE(stage().SetSessionUploadError("old", "b-error"));
  ASSERT_TRUE(stage().SetSessionUploadError("new", "z-error"));
  CaptureUploadFailures f;
  ASSERT_TRUE(CaptureUploadFailureCounts(f));
  EXPECT_EQ(f.Extracts, 0);
  EXPECT_EQ(f.Sessions, 2);
  EXPECT_EQ(f.ExhaustedRows, 0);
  EXPECT_EQ(f.LastError, "z-error");
  EXPECT_EQ(f.LastErrorTable, "capture_sessions");
  ASSERT_TRUE(stage().SetExtractUploadError("e", "a-error"));
  ASSERT_TRUE(stage().UploadFailures(f));
  EXPECT_EQ(f.LastError, "a-error");
  EXPECT_EQ(f.LastErrorTable, "capture_extracts");
  EXPECT_EQ(f.Total(), 3);
}

// A session or extract longer than one stored value is told so, with both sizes, before its
// payload is read, hashed or bound, and nothing is staged; SQLite's own answer to such a value,
// where one reaches it, keeps its code's words.
TEST_F(CaptureStageTest, AValueTooLongForTheDatabaseIsToldSoBeforeItIsRead) {
  const int64_t most = MaxValueBytes();
  ASSERT_GT(most, 1 << 20);
  const std::string limit =
      "more than one value of the database can hold (" + std::to_string(most) + " bytes)";
  StagedSession row;
  row.ID = "big";
  row.SessionID = "s";
  row.Tool = "claude";
  row.Stream = PayloadStream{most + 1, [](const std::function<Status(std::string_view)>&) -> Status {
                               ADD_FAILURE() << "the payload was read";
                               return {};
                             }};
  auto st = stage().StageSession(row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTooLarge));
  EXPECT_EQ(st.error().text(), "insert capture_session: the session's payload is " +
                                   std::to_string(most + 1) + " bytes, " + limit);
  EXPECT_EQ(One(db(), "SELECT count(*) FROM capture_sessions"), "0");

  auto bound = db().Run(
      "INSERT INTO capture_sessions (id, session_id, tool, created_at, payload_json) "
      "VALUES ('z', 's', 'claude', 1, ?1)",
      ZeroBlob{most + 1});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "string or blob too big");
  EXPECT_EQ(One(db(), "SELECT count(*) FROM capture_sessions"), "0");
}

TEST(CaptureCounts, OpenFailureGivesZeroAndTheError) {
  test::TempHome home;
  home.Set("VORN_HOME", "/dev/null/vorn");
  CaptureUploadFailures f;
  f.Extracts = 9;
  auto st = CaptureUploadFailureCounts(f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("create vorn dir: ")) << st.error().message;
  EXPECT_EQ(f.Total(), 0);
  EXPECT_FALSE(PendingCaptureCounts());
}

}  // namespace
}  // namespace vorn::storage
