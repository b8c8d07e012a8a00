#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "capture/orchestrator/orchestrator.h"
#include "capture/orchestrator/rawstage.h"
#include "capture/redact/redact.h"
#include "capture/reparse/reparse.h"
#include "storage/capture_stage.h"
#include "storage/db.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::capture {
namespace {

const std::string kTestdata = std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/";

// The secrets in the fixtures, none of which may reach the database.
const std::vector<std::string> kSecrets = {"AKIAQ7VR2MK9XT4WL8NB", "hunter2hunter2",
                                           "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                                           "dXNlcjpwYXNzd29yZA=="};

class Ingest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::OpenCaptureStager();
    ASSERT_TRUE(s) << s.error().message;
    stage_.emplace(std::move(*s));
  }
  storage::CaptureStage& stage() { return *stage_; }

  // What SQL reads from the session rows, all columns joined.
  std::string dump(const std::string& columns = "id, session_id, tool, payload_json, raw_blob, source_path") {
    std::string out;
    auto st = stage().db().Prepare("SELECT " + columns + " FROM capture_sessions");
    EXPECT_TRUE(st);
    while (st) {
      auto row = st->Step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      for (int i = 0; i < st->ColumnCount(); i++) out += st->Bytes(i) + "|";
      out += "\n";
    }
    return out;
  }
  int64_t rows() {
    auto n = stage().PendingSessions();
    EXPECT_TRUE(n);
    return n ? static_cast<int64_t>(n->size()) : -1;
  }

  test::TempHome home_;
  std::optional<storage::CaptureStage> stage_;
};

// The texts an edit's raw input repeats are redacted there exactly as in the fields, and the
// raw values the fields do not hold are redacted on their own.
TEST(RedactEvent, RawRepeatsOfTheFieldsAndOtherValuesAllRedacted) {
  const std::string key = "AKIAQ7VR2MK9XT4WL8NB";
  const std::string token = "ghp_abcdefghijklmnopqrstuvwx1234";
  SessionEvent ev;
  ev.OldText = "old " + key;
  ev.NewText = "new " + token;
  ev.PromptContext = ev.NewText;  // one text in two fields
  ev.Raw = RawMembers{
      {"input", "{\"old_string\":\"old " + key + "\", \"new_string\":\"new " + token +
                    "\", \"note\":\"password: hunter2hunter2\", \"n\":1}"},
      {"content", "\"new " + token + "\""},
      {"plain", "\"nothing here\""},
  };
  ASSERT_TRUE(orchestrator::RedactEvent(ev));
  const std::string oldR = redact::Redact("old " + key), newR = redact::Redact("new " + token);
  EXPECT_NE(oldR, "old " + key);
  EXPECT_NE(newR, "new " + token);
  EXPECT_EQ(ev.OldText, oldR);
  EXPECT_EQ(ev.NewText, newR);
  EXPECT_EQ(ev.PromptContext, newR);
  auto quoted = [](const std::string& s) {
    std::string out;
    base::rawjson::AppendQuoted(out, s);
    return out;
  };
  EXPECT_EQ(ev.Raw->at("input"), "{\"old_string\":" + quoted(oldR) + ", \"new_string\":" + quoted(newR) +
                                     ", \"note\":" + quoted(redact::Redact("password: hunter2hunter2")) +
                                     ", \"n\":1}");
  EXPECT_EQ(ev.Raw->at("content"), quoted(newR));
  EXPECT_EQ(ev.Raw->at("plain"), "\"nothing here\"");
}

// A raw value whose secret an escape hides, makes or borders is redacted as its decoded text is,
// and one that holds nothing secret-shaped stays as written, escapes and invalid bytes too.
TEST(RedactEvent, EscapedRawStringsAreRedactedAsTheirDecodedText) {
  const std::string strings[] = {
      R"("pass\u0077ord=hunter2hunter2")",            // a keyword made by an escape
      R"("AKIA\u00517VR2MK9XT4WL8NB")",               // a key id made by one
      R"("https:\/\/admin:s3cretpass@db.internal")",  // "://" made by escaped slashes
      R"("bearer\u0020abcdefghijklmnop")",            // a blank made by one
      R"("abcdefghijklm\u004Eopqrstuvwxyz0123")",     // two short runs joined into a candidate
      R"("co\u006fkie: session=abc")",
      R"("api_\u212Aey = abcdefghijklmnop")",                           // the Kelvin sign folds to k
      R"("token ghp_abcdefghijklmnopqrstuvwxyz0123456789\n\"next\"")",  // an escape after a secret
      "\"a://:\xff@h\"",                      // invalid UTF-8 as the password of a URL
      R"("\\\\\\\u0063ookie: session=abc")",  // the last of an odd run escapes the u
      R"("\\\\\\\\u0025 \\u0041KIA")",        // backslashes before what only looks like escapes
      R"("plain \n\t\"quoted\" \\ \u001b[31mred\u001b[0m")",
      R"("short\u00e9")",
  };
  auto slow = [](std::string_view raw) {
    // Every string decoded and redacted, the way a value is without a look at it first.
    auto out =
        base::rawjson::RewriteStrings(raw, [](const std::string& t) { return redact::RedactChanged(t); });
    EXPECT_TRUE(out);
    return out && *out ? **out : std::string(raw);
  };
  int changed = 0;
  for (const std::string& raw : strings) {
    const std::string object = "{\"a\": " + raw + ", \"b\": [" + raw + ", 1]}";
    SessionEvent ev;
    ev.Raw = RawMembers{{"text", raw}, {"input", object}};
    ASSERT_TRUE(orchestrator::RedactEvent(ev)) << raw;
    EXPECT_EQ(ev.Raw->at("text"), slow(raw)) << raw;
    EXPECT_EQ(ev.Raw->at("input"), slow(object)) << raw;
    changed += ev.Raw->at("text") != raw;
  }
  EXPECT_EQ(changed, 10);  // the last three hold no secret
}

TEST_F(Ingest, StagesEveryEventRedactedUnderTheFileSessionID) {
  const std::string path = kTestdata + "claude_session.jsonl";
  const std::string bytes = test::ReadAll(path);
  int64_t bad = -1;
  auto res =
      orchestrator::IngestRawSession(stage(), "claude", path, bytes, "/repo", {"", "rev-1", "rev-2"}, bad);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(res->SessionID, "claude_session");
  EXPECT_EQ(res->Events, 6);
  EXPECT_EQ(res->RowID, storage::SessionSourceRowID("claude", path, "claude_session"));

  auto pending = stage().PendingSessions();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const auto& row = (*pending)[0];
  EXPECT_EQ(row.ID, res->RowID);
  EXPECT_EQ(row.SessionID, "claude_session");
  EXPECT_EQ(row.RevisionID, "rev-1");  // the first one that is not blank
  EXPECT_EQ(row.ContentHash, base::crypto::Sha256Hex(bytes));
  EXPECT_EQ(row.SourceBytes, static_cast<int64_t>(bytes.size()));
  EXPECT_GT(row.SourceMTime, 0);
  EXPECT_EQ(row.BadLines, 2);
  EXPECT_TRUE(row.RawBlob.empty());

  auto payload = orchestrator::DecodeStagedSession(row.PayloadJSON);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->SessionID, "claude_session");
  EXPECT_EQ(payload->Tool, "claude");
  ASSERT_EQ(payload->Events.size(), 6u);
  for (const auto& ev : payload->Events) EXPECT_EQ(ev.SessionID, "claude_session");
  EXPECT_NE(payload->Events[2].NewText.find("[REDACTED:aws-key:"), std::string::npos);
  EXPECT_NE(payload->Events[2].Raw->at("input").find("[REDACTED:password:"), std::string::npos);
  EXPECT_NE(payload->Events[4].Raw->at("content").find("[REDACTED:github-token:"), std::string::npos);
  // Every event has its ten keys, in order.
  size_t at = 0;
  for (int i = 0; i < 6; i++) {
    at = row.PayloadJSON.find("{\"SessionID\":", at);
    ASSERT_NE(at, std::string::npos);
    size_t end = row.PayloadJSON.find(",\"Raw\":", at);
    std::string head = row.PayloadJSON.substr(at, end - at);
    size_t pos = 0;
    for (const char* key : {"\"Tool\":", "\"Model\":", "\"TS\":", "\"Kind\":", "\"FilePath\":",
                            "\"OldText\":", "\"NewText\":", "\"PromptContext\":"}) {
      size_t k = head.find(key, pos);
      ASSERT_NE(k, std::string::npos) << key;
      pos = k;
    }
    at = end;
  }

  std::string all = dump();
  for (const auto& secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_EQ(all.find("<in>"), std::string::npos);  // written HTML-safe

  // Ingesting again keeps one row; a grown transcript changes its hash, not its id.
  ASSERT_TRUE(orchestrator::IngestRawSession(stage(), "claude", path, bytes, "/repo", {}, bad));
  EXPECT_EQ(rows(), 1);
  ASSERT_TRUE(
      orchestrator::IngestRawSession(stage(), "claude", path, bytes + "\n" + bytes, "/repo", {}, bad));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ((*stage().PendingSessions())[0].ContentHash, base::crypto::Sha256Hex(bytes + "\n" + bytes));
}

TEST_F(Ingest, FileAndBytesStageTheSameRow) {
  const std::string path = kTestdata + "rollout-2025-03-01T10-00-00-codex1.jsonl";
  int64_t bad = -1;
  auto file = orchestrator::TranscriptFile::Open(path);
  ASSERT_TRUE(file);
  auto viaFile = orchestrator::IngestSessionFile(stage(), "codex", **file, "/repo", {}, bad);
  ASSERT_TRUE(viaFile) << viaFile.error().message;
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(viaFile->Events, 5);
  auto first = (*stage().PendingSessions())[0];
  std::string bytes = test::ReadAll(path);
  auto viaBytes = orchestrator::IngestRawSession(stage(), "codex", path, bytes, "/repo", {}, bad);
  ASSERT_TRUE(viaBytes);
  auto second = (*stage().PendingSessions())[0];
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(first.PayloadJSON, second.PayloadJSON);
  EXPECT_EQ(first.ContentHash, second.ContentHash);
  EXPECT_EQ(first.SourceBytes, second.SourceBytes);
  EXPECT_EQ(first.SessionID, "rollout-2025-03-01T10-00-00-codex1");
  std::string all = dump();
  for (const auto& secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// A transcript whose secrets sit beside escapes or are made by them, among bad, blank and CR LF
// lines, edits under /repo, nested JSON and runs of backslashes; each copy differs a little.
std::string escapedSecrets(int copies) {
  std::string out;
  for (int i = 0; i < copies; i++) {
    const std::string n = std::to_string(i);
    const std::string ts = R"("timestamp":"2025-03-01T10:00:00.000Z","sessionId":"s",)";
    out += R"({"type":"user",)" + ts + R"("message":{"role":"user","content":[{"type":"text","text":"turn )" +
           n + R"( pass\u0077ord=hunter2hunter2 and AKIA\u0049OSFODNN7EXAMPLE\n"}]}})" + "\n";
    out +=
        R"({"type":"assistant",)" + ts + R"("message":{"model":"m","content":[{"type":"tool_use","id":"t)" +
        n + R"(","name":"Edit","input":{"file_path":"/repo/src/f)" + n +
        R"(.ts","old_string":"url https:\/\/admin:s3cretpass@db.internal\/x","new_string":"token ghp_abcdefghijklmnopqrstuvwxyz0123456789\t\"q\" \\\\u0025 <b>"}}]}})" +
        "\r\n";
    out += "{\"type\":\n";  // bad
    out += "\n";
    out +=
        R"({"type":"user",)" + ts +
        R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + n +
        R"(","content":"{\"body\":\"{\\\"token\\\": \\\"abcdefghijklm\\u004Eopqrstuvwxyz0123\\\"}\", \"n\": )" +
        n + R"(}"}]}})" + "\n";
    out += "[" + n + "]\n";  // bad too
  }
  return out;
}

// However the lines are spread over threads, the row holds the bytes one parse by the reading
// thread stages, and the same counts.
TEST_F(Ingest, ThreadsStageTheBytesOfOneParse) {
  const std::string path = home_.Tmp() + "/spread.jsonl";
  test::WriteFile(path, escapedSecrets(40));
  auto ingest = [&](orchestrator::IngestPace pace, int64_t& bad) {
    auto file = orchestrator::TranscriptFile::Open(path);
    EXPECT_TRUE(file);
    auto res = orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad, pace);
    EXPECT_TRUE(res) << res.error().message;
    return res ? res->Events : -1;
  };
  int64_t bad = -1;
  EXPECT_EQ(ingest({0, 0}, bad), 120);
  EXPECT_EQ(bad, 80);
  const std::string one = (*stage().PendingSessions())[0].PayloadJSON;
  for (const auto& secret : {"hunter2hunter2", "AKIAQ7VR2MK9XT4WL8NB", "s3cretpass",
                             "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmNopqrstuvwxyz0123"})
    EXPECT_EQ(one.find(secret), std::string::npos) << secret;
  EXPECT_NE(one.find(R"("FilePath":"src/f39.ts")"), std::string::npos);

  const orchestrator::IngestPace paces[] = {{1, 1}, {3, 1}, {3, 700}, {7, 1 << 20}, {-1, 0}};
  for (const auto& pace : paces) {
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
    bad = -1;
    EXPECT_EQ(ingest(pace, bad), 120) << pace.Workers << " " << pace.BatchBytes;
    EXPECT_EQ(bad, 80) << pace.Workers << " " << pace.BatchBytes;
    EXPECT_EQ((*stage().PendingSessions())[0].PayloadJSON, one) << pace.Workers << " " << pace.BatchBytes;
  }
}

// A line over the limit is one bad line wherever it stands (first, between batches, last, one
// after another), however the parse is spread, from the file and from its bytes: the events of
// the other lines are staged as one parse of the transcript without it stages them.
TEST_F(Ingest, ALineOverTheLimitIsOneBadLineHoweverTheParseIsSpread) {
  const std::string over(kMaxLineBytes + 1, '{');
  const std::string path = home_.Tmp() + "/long.jsonl";
  const std::string without = home_.Tmp() + "/without.jsonl";
  test::WriteFile(without, escapedSecrets(20) + escapedSecrets(2));
  int64_t bad = -1;
  auto file = orchestrator::TranscriptFile::Open(without);
  ASSERT_TRUE(file);
  ASSERT_TRUE(orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad, {0, 0}));
  // The session id comes from the file's name.
  const std::string want =
      base::ReplaceAll((*stage().PendingSessions())[0].PayloadJSON, "\"without\"", "\"long\"");
  ASSERT_EQ(bad, 44);
  ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
  const std::string shapes[] = {
      escapedSecrets(20) + over + "\n" + escapedSecrets(2),
      over + "\r\n" + escapedSecrets(20) + over + "\n" + over + "\n" + escapedSecrets(2) + over,
  };
  const int64_t oversized[] = {1, 4};
  for (size_t i = 0; i < std::size(shapes); ++i) {
    test::WriteFile(path, shapes[i]);
    for (const orchestrator::IngestPace pace : {orchestrator::IngestPace{0, 0}, {3, 300}, {2, 1 << 20}}) {
      auto f = orchestrator::TranscriptFile::Open(path);
      ASSERT_TRUE(f);
      bad = -1;
      auto res = orchestrator::IngestSessionFile(stage(), "claude", **f, "/repo", {}, bad, pace);
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->Events, 66) << i << " " << pace.Workers;
      EXPECT_EQ(bad, 44 + oversized[i]) << i << " " << pace.Workers;
      EXPECT_EQ((*stage().PendingSessions())[0].PayloadJSON, want) << i << " " << pace.Workers;
      // The row's fingerprint is of the whole file, the long lines' bytes too.
      EXPECT_EQ(dump("source_bytes, content_hash"),
                std::to_string(shapes[i].size()) + "|" + base::crypto::Sha256Hex(shapes[i]) + "|\n");
      ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
    }
    int64_t rawBad = -1;
    auto raw = orchestrator::IngestRawSession(stage(), "claude", path, shapes[i], "/repo", {}, rawBad);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(rawBad, 44 + oversized[i]) << i;
    EXPECT_EQ((*stage().PendingSessions())[0].PayloadJSON, want) << i;
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
  }
}

// The pages SQLite writes for a session, counted by its own write counter, against its payload:
// a payload of a few megabytes goes into its row once (not as zeros of its length, then over
// them), however the parse is spread; a longer one streams in within bounded memory, over zeros.
TEST_F(Ingest, APayloadHeldInMemoryIsWrittenOnce) {
  struct Case {
    int copies;
    orchestrator::IngestPace pace;
    double most;  // pages written, as a share of the payload's bytes
  } cases[] = {{2000, {0, 0}, 1.1}, {2000, {3, 64 << 10}, 1.1}, {9000, {0, 0}, 2.2}};
  const int64_t page = *stage().db().QueryInt("PRAGMA page_size").value();
  for (const auto& c : cases) {
    const std::string path = home_.Tmp() + "/pages.jsonl";
    test::WriteFile(path, escapedSecrets(c.copies));
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
    ASSERT_TRUE(stage().db().Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    int pages = 0, high = 0;
    ASSERT_EQ(sqlite3_db_status(stage().db().raw(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &high, 1),
              SQLITE_OK);
    auto file = orchestrator::TranscriptFile::Open(path);
    ASSERT_TRUE(file);
    int64_t bad = 0;
    ASSERT_TRUE(orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad, c.pace));
    ASSERT_EQ(sqlite3_db_status(stage().db().raw(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &high, 0),
              SQLITE_OK);
    const int64_t payload =
        *stage().db().QueryInt("SELECT length(payload_json) FROM capture_sessions").value();
    const double share =
        static_cast<double>(pages) * static_cast<double>(page) / static_cast<double>(payload);
    EXPECT_GT(share, 1.0) << c.copies << " " << c.pace.Workers;
    EXPECT_LT(share, c.most) << c.copies << " " << c.pace.Workers << ": " << payload << " bytes";
  }
}

// A transcript captured again unchanged writes nothing; one whose row would change in any way
// (its time, a push's payload of only some events, another repository's paths, a revision id)
// is staged again as before.
TEST_F(Ingest, AnUnchangedTranscriptIsNotWrittenAgain) {
  const std::string path = home_.Tmp() + "/again.jsonl";
  test::WriteFile(path, escapedSecrets(30));
  const std::string id = storage::SessionSourceRowID("claude", path, "again");
  auto ingest = [&](const std::string& root) {
    auto file = orchestrator::TranscriptFile::Open(path);
    EXPECT_TRUE(file);
    int64_t bad = 0;
    auto res = orchestrator::IngestSessionFile(stage(), "claude", **file, root, {}, bad);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : orchestrator::IngestedSession{};
  };
  auto changes = [&] { return stage().db().QueryInt("SELECT total_changes()")->value_or(-1); };
  auto column = [&](const std::string& name) {
    return *stage().db().QueryInt("SELECT " + name + " FROM capture_sessions WHERE id = ?1", id);
  };
  auto fp = [&] { return orchestrator::FileFingerprint(path); };
  struct Case {
    std::string name;
    std::function<void()> between;
    std::string root = "/repo";
    bool unchanged = false;
  } cases[] = {
      {"again", [] {}, "/repo", true},
      {"touched",
       [&] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"a push's few events",
       [&] {
         ASSERT_TRUE(orchestrator::StageSessionRow(stage(), "again", "claude",
                                                   R"({"sessionID":"again","tool":"claude","events":[]})",
                                                   path, fp(), 0, {}));
       }},
      {"another repository", [] {}, "/elsewhere"},
      {"a push's revision id",
       [&] {
         auto row = stage().PendingSessions();
         ASSERT_TRUE(row);
         ASSERT_TRUE(orchestrator::StageSessionRow(stage(), "again", "claude", (*row)[0].PayloadJSON, path,
                                                   fp(), 0, {"rev-1"}));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions"));
    const auto first = ingest("/repo");
    EXPECT_FALSE(first.Unchanged) << c.name;
    const std::string full = (*stage().PendingSessions())[0].PayloadJSON;
    c.between();
    ASSERT_TRUE(stage().db().Exec("UPDATE capture_sessions SET created_at = 1"));
    const int64_t before = changes();
    const auto second = ingest(c.root);
    EXPECT_EQ(second.Unchanged, c.unchanged) << c.name;
    EXPECT_EQ(second.RowID, id) << c.name;
    EXPECT_EQ(second.Events, first.Events) << c.name;
    EXPECT_EQ(changes() == before, c.unchanged) << c.name;
    EXPECT_EQ(column("created_at") == std::optional<int64_t>(1), c.unchanged) << c.name;
    auto row = (*stage().PendingSessions())[0];
    EXPECT_EQ(row.SourceMTime, fp().MTimeMS) << c.name;
    EXPECT_EQ(row.RevisionID, "") << c.name;
    if (c.root == "/repo")
      EXPECT_EQ(row.PayloadJSON, full) << c.name;
    else
      EXPECT_NE(row.PayloadJSON, full) << c.name;
  }
}

// The row of a complete parse of the file as it is names it by its size, time and hash: an
// unchanged transcript is hashed, never read line by line, and tells what its parse told.
TEST_F(Ingest, AnUnchangedTranscriptIsHashedNotParsedAgain) {
  const std::string path = home_.Tmp() + "/again.jsonl";
  test::WriteFile(path, escapedSecrets(30));
  int64_t firstBad = 0;
  auto first = [&] {
    auto file = orchestrator::TranscriptFile::Open(path);
    EXPECT_TRUE(file);
    return orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, firstBad);
  }();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(firstBad, 60);
  const int64_t before = stage().db().QueryInt("SELECT total_changes()")->value_or(-1);

  auto file = orchestrator::TranscriptFile::Open(path);
  ASSERT_TRUE(file);
  int64_t bad = -1;
  auto again = orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->Unchanged);
  EXPECT_EQ(again->Events, first->Events);
  EXPECT_EQ(again->RowID, first->RowID);
  EXPECT_EQ(bad, firstBad);
  EXPECT_EQ(stage().db().QueryInt("SELECT total_changes()")->value_or(-1), before);
  EXPECT_EQ((*file)->Finish().Bytes, 0);  // not one line read
}

// Whatever could leave the stored stamp stale is parsed and staged in full again, and stamped
// anew: the next capture of the same bytes is unchanged.
TEST_F(Ingest, AStampThatCouldBeStaleIsParsedAgain) {
  const std::string path = home_.Tmp() + "/stale.jsonl";
  const std::string id = storage::SessionSourceRowID("claude", path, "stale");
  auto ingest = [&] {
    auto file = orchestrator::TranscriptFile::Open(path);
    EXPECT_TRUE(file);
    int64_t bad = 0;
    auto res = orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : orchestrator::IngestedSession{};
  };
  auto payload = [&] { return (*stage().PendingSessions())[0].PayloadJSON; };
  auto setStamp = [&](const std::string& stamp) {
    ASSERT_TRUE(stage().db().Run("UPDATE capture_session_parses SET stamp = ?2 WHERE id = ?1", id, stamp));
  };
  auto stamp = [&] {
    auto st = stage().db().Prepare("SELECT stamp FROM capture_session_parses WHERE id = ?1");
    if (!st || !st->Bind(1, id)) return std::string();
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return row && *row ? st->Text(0) : std::string();
  };
  struct Case {
    std::string name;
    std::function<void()> between;
    std::string turn = "turn 0 ";  // in the payload staged again
  } cases[] = {
      {"other bytes of the same size and time",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         std::string bytes = test::ReadAll(path);
         bytes.replace(bytes.find("turn 0 "), 7, "turn Z ");
         test::WriteFile(path, bytes);
         struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         ASSERT_EQ(orchestrator::FileMTimeMS(path), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
       },
       "turn Z "},
      {"another build's stamp",
       [&] {
         std::string other = stamp();
         other.back() = other.back() == '0' ? '1' : '0';
         setStamp(other);
       }},
      {"a stamp without its counts", [&] { setStamp("stamp"); }},
      {"other counts", [&] { setStamp("1 0" + stamp().substr(stamp().rfind(' '))); }},
      {"a push's few events staged by a build that leaves the stamp",
       [&] {
         const std::string partial = R"({"sessionID":"stale","tool":"claude","events":[]})";
         ASSERT_TRUE(
             stage().db().Exec("UPDATE capture_sessions SET payload_json = CAST('" + partial + "' AS BLOB)"));
       }},
      {"a push's few events of the same file",
       [&] {
         const std::string partial = R"({"sessionID":"stale","tool":"claude","events":[]})";
         ASSERT_TRUE(orchestrator::StageSessionRow(stage(), "stale", "claude", partial, path,
                                                   orchestrator::FileFingerprint(path), 0, {}));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stage().db().Exec("DELETE FROM capture_sessions; DELETE FROM capture_session_parses"));
    test::WriteFile(path, escapedSecrets(3));
    const auto first = ingest();
    const std::string full = payload();
    c.between();
    const auto second = ingest();
    EXPECT_FALSE(second.Unchanged) << c.name;
    EXPECT_EQ(second.Events, first.Events) << c.name;
    const std::string staged = payload();
    EXPECT_NE(staged.find(c.turn), std::string::npos) << c.name;
    if (c.turn == "turn 0 ") {
      EXPECT_EQ(staged, full) << c.name;
    }
    EXPECT_TRUE(ingest().Unchanged) << c.name;
  }
}

TEST_F(Ingest, ATranscriptWithoutEventsStagesAnEmptySessionAndOneThatFailsNothing) {
  struct Case {
    std::string name, bytes;
    bool fails;
    int64_t bad;
  } cases[] = {
      {"empty.jsonl", "", false, 0},
      {"binary.jsonl",
       std::string("\x00\x01\xff\xfe\n\x7f"
                   "ELF\n",
                   10),
       false, 2},
      {"user-only.jsonl", "{\"message\":{\"content\":\"hi\"}}\n[1]\n", false, 1},
      {"long.jsonl", "x\n" + std::string(kMaxLineBytes + 1, '{'), false, 2},
  };
  std::string want;
  for (const auto& c : cases) {
    std::string path = home_.Tmp() + "/" + c.name;
    test::WriteFile(path, c.bytes);
    int64_t bad = -1;
    auto res = orchestrator::IngestRawSession(stage(), "claude", path, c.bytes, "", {}, bad);
    EXPECT_EQ(!res, c.fails) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
    if (!res) continue;
    EXPECT_EQ(res->Events, 0) << c.name;
    EXPECT_NE(res->RowID, "") << c.name;
    // The row keeps what makes a transcript known again: its fingerprint and bad lines.
    std::string stem = c.name.substr(0, c.name.size() - 6);
    want += stem + "|{\"sessionID\":\"" + stem + "\",\"tool\":\"claude\",\"events\":[]}|" +
            base::crypto::Sha256Hex(c.bytes) + "|" + (c.bytes.empty() ? "" : std::to_string(c.bytes.size())) +
            "|" + (c.bad > 0 ? std::to_string(c.bad) : "") + "|\n";
  }
  EXPECT_EQ(dump("session_id, payload_json, content_hash, source_bytes, bad_lines"), want);
}

// A transcript longer than one stored value can hold is told so before it is parsed (its
// session would carry its text), and nothing is staged.
TEST_F(Ingest, ATranscriptTooLongForTheDatabaseIsToldSoBeforeItIsParsed) {
  const std::string path = home_.Tmp() + "/huge.jsonl";
  test::WriteFile(path, "{}\n");
  ASSERT_EQ(::truncate(path.c_str(), storage::MaxValueBytes() + 1), 0);  // sparse: nothing to read
  auto file = orchestrator::TranscriptFile::Open(path);
  ASSERT_TRUE(file) << file.error().message;
  int64_t bad = 0;
  auto res = orchestrator::IngestSessionFile(stage(), "claude", **file, "/repo", {}, bad);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTooLarge));
  EXPECT_EQ(res.error().text(), "transcript " + path + " is " + std::to_string(storage::MaxValueBytes() + 1) +
                                    " bytes: its session is more than one value of the database can hold (" +
                                    std::to_string(storage::MaxValueBytes()) +
                                    " bytes), so it is not captured");
  EXPECT_EQ(dump(), "");
}

TEST_F(Ingest, ReparseRewritesRowsThatKeepARawBlob) {
  std::string rawClaude = test::ReadAll(kTestdata + "claude_session.jsonl");
  storage::StagedSession good;
  good.ID = "row-good";
  good.SessionID = "s-good";
  good.Tool = "claude";
  good.PayloadJSON = "{}";
  good.RawBlob = rawClaude;
  good.ContentHash = "hash-good";
  good.RevisionID = "rev";
  ASSERT_TRUE(stage().StageSession(good));
  // A line over the limit is one bad line of its row, whose other lines still count.
  storage::StagedSession longLine = good;
  longLine.ID = "row-long";
  longLine.RawBlob =
      "{}\n" + std::string(kMaxLineBytes + 1, 'x') + "\n" + test::ReadAll(kTestdata + "claude_session.jsonl");
  ASSERT_TRUE(stage().StageSession(longLine));
  storage::StagedSession plain = good;
  plain.ID = "row-plain";
  plain.RawBlob.clear();
  ASSERT_TRUE(stage().StageSession(plain));
  ASSERT_TRUE(stage().MarkSessionsShareableByID({"row-good"}, {"Ann", "ann@example.com"}));

  telemetry::NopClient nop;
  auto res = reparse::Run(&stage(), "", &nop);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Sessions, 2);
  EXPECT_EQ(res->Updated, 2);
  EXPECT_EQ(res->Errors, 0);

  auto pending = stage().PendingSessions();
  ASSERT_TRUE(pending);
  for (const auto& row : *pending) {
    if (row.ID == "row-long") {
      auto payload = orchestrator::DecodeStagedSession(row.PayloadJSON);
      ASSERT_TRUE(payload);
      EXPECT_EQ(payload->Events.size(), 6u);
      EXPECT_EQ(row.BadLines, 3);
    } else if (row.ID == "row-good") {
      auto payload = orchestrator::DecodeStagedSession(row.PayloadJSON);
      ASSERT_TRUE(payload);
      EXPECT_EQ(payload->SessionID, "s-good");
      ASSERT_EQ(payload->Events.size(), 6u);
      EXPECT_EQ(payload->Events[0].SessionID, "sess-claude");  // the parser's own ids
      EXPECT_EQ(payload->Events[4].SessionID, "s-good");       // the fallback names the row's session
      EXPECT_EQ(row.BadLines, 2);
      EXPECT_EQ(row.ContentHash, "hash-good");
      EXPECT_EQ(row.RevisionID, "rev");
      EXPECT_EQ(row.AcceptorName, "Ann");
      EXPECT_EQ(row.RawBlob, rawClaude);  // the stored blob stays for later runs
    }
  }
  // Only the kept raw blobs still hold the secrets.
  std::string payloads = dump("payload_json");
  for (const auto& secret : kSecrets) EXPECT_EQ(payloads.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(reparse::Run(nullptr, "", &nop));
}

}  // namespace
}  // namespace vorn::capture
