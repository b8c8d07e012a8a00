#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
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
const std::vector<std::string> kSecrets = {"AKIAIOSFODNN7EXAMPLE", "hunter2hunter2",
                                           "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "dXNlcjpwYXNzd29yZA=="};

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
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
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

TEST_F(Ingest, StagesEveryEventRedactedUnderTheFileSessionID) {
  const std::string path = kTestdata + "claude_session.jsonl";
  const std::string bytes = test::ReadAll(path);
  int64_t bad = -1;
  auto res = orchestrator::IngestRawSession(stage(), "claude", path, bytes, "/repo", {"", "rev-1", "rev-2"}, bad);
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
    for (const char* key : {"\"Tool\":", "\"Model\":", "\"TS\":", "\"Kind\":", "\"FilePath\":", "\"OldText\":",
                            "\"NewText\":", "\"PromptContext\":"}) {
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
  ASSERT_TRUE(orchestrator::IngestRawSession(stage(), "claude", path, bytes + "\n" + bytes, "/repo", {}, bad));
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

TEST_F(Ingest, ATranscriptWithoutEventsStagesAnEmptySessionAndOneThatFailsNothing) {
  struct Case {
    std::string name, bytes;
    bool fails;
    int64_t bad;
  } cases[] = {
      {"empty.jsonl", "", false, 0},
      {"binary.jsonl", std::string("\x00\x01\xff\xfe\n\x7f""ELF\n", 10), false, 2},
      {"user-only.jsonl", "{\"message\":{\"content\":\"hi\"}}\n[1]\n", false, 1},
      {"long.jsonl", "x\n" + std::string(kMaxLineBytes + 1, '{'), true, 1},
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
            base::crypto::Sha256Hex(c.bytes) + "|" + (c.bytes.empty() ? "" : std::to_string(c.bytes.size())) + "|" +
            (c.bad > 0 ? std::to_string(c.bad) : "") + "|\n";
  }
  EXPECT_EQ(dump("session_id, payload_json, content_hash, source_bytes, bad_lines"), want);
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
  storage::StagedSession broken = good;
  broken.ID = "row-broken";
  broken.RawBlob = "{}\n" + std::string(kMaxLineBytes + 1, 'x');
  ASSERT_TRUE(stage().StageSession(broken));
  storage::StagedSession plain = good;
  plain.ID = "row-plain";
  plain.RawBlob.clear();
  ASSERT_TRUE(stage().StageSession(plain));
  ASSERT_TRUE(stage().MarkSessionsShareableByID({"row-good"}, {"Ann", "ann@example.com"}));

  telemetry::NopClient nop;
  auto res = reparse::Run(&stage(), "", &nop);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Sessions, 2);
  EXPECT_EQ(res->Updated, 1);
  EXPECT_EQ(res->Errors, 1);

  auto pending = stage().PendingSessions();
  ASSERT_TRUE(pending);
  for (const auto& row : *pending) {
    if (row.ID == "row-broken") {
      EXPECT_EQ(row.PayloadJSON, "{}");  // left as it was
    } else if (row.ID == "row-good") {
      auto payload = orchestrator::DecodeStagedSession(row.PayloadJSON);
      ASSERT_TRUE(payload);
      EXPECT_EQ(payload->SessionID, "s-good");
      ASSERT_EQ(payload->Events.size(), 6u);
      EXPECT_EQ(payload->Events[0].SessionID, "sess-claude");  // the parser's own ids
      EXPECT_EQ(payload->Events[4].SessionID, "s-good");        // the fallback names the row's session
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
