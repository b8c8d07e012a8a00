// `capture transcript` and `capture reparse` end to end: the agent hook's JSON on standard
// input, the staged row read back with sqlite3, and what bad input gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

const std::string kTestdata = std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/";
const std::string kClaude = kTestdata + "claude_session.jsonl";
const std::string kCodex = kTestdata + "rollout-2025-03-01T10-00-00-codex1.jsonl";

class CaptureTranscriptE2E : public ::testing::Test {
 protected:
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string db = home.VornHome() + "/vorn.db";

  test::VornResult Vorn(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                        std::string cwd = {}) {
    test::RunVornOptions opts;
    opts.cwd = cwd.empty() ? repo.Dir() : cwd;
    opts.stdin_data = std::move(input);
    return test::RunVorn(args, opts);
  }

  // sqlite3's answer to one query, trimmed.
  std::string SQL(const std::string& query) {
    auto r = platform::Run({"sqlite3", db, query});
    EXPECT_TRUE(r && r->ok()) << query << (r ? r->err : "");
    return r ? base::TrimSpace(r->out) : "";
  }
};

TEST_F(CaptureTranscriptE2E, PathFlagStagesOneRowWithEveryEventRedacted) {
  auto r = Vorn({"capture", "transcript", "--path", kClaude, "--repo", repo.Dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("capture transcript: tool=claude session=claude_session bad_lines=2 events=6\n"))
      << r.out;
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_sessions"), "1");
  EXPECT_EQ(
      SQL("SELECT session_id || ' ' || tool || ' ' || bad_lines || ' ' || source_path FROM capture_sessions"),
      "claude_session claude 2 " + kClaude);
  EXPECT_EQ(SQL("SELECT json_array_length(payload_json, '$.events') FROM capture_sessions"), "6");
  // Every event has the ten keys, in this order.
  EXPECT_EQ(SQL("SELECT DISTINCT (SELECT group_concat(key, ',') FROM json_each(e.value)) "
                "FROM capture_sessions, json_each(payload_json, '$.events') AS e"),
            "SessionID,Tool,Model,TS,Kind,FilePath,OldText,NewText,PromptContext,Raw");
  EXPECT_EQ(SQL("SELECT group_concat(json_extract(e.value, '$.Kind'), ',') "
                "FROM capture_sessions, json_each(payload_json, '$.events') AS e"),
            "message,edit,edit,tool_call,tool_result,message");
  for (const char* secret :
       {"AKIAQ7VR2MK9XT4WL8NB", "hunter2hunter2", "ghp_abcdefghijklmnopqrstuvwxyz0123456789"})
    EXPECT_EQ(
        SQL(std::string("SELECT count(*) FROM capture_sessions WHERE instr(CAST(payload_json AS TEXT), '") +
            secret + "') > 0"),
        "0")
        << secret;

  // Ingesting the same transcript again keeps one row.
  auto again = Vorn({"capture", "transcript", "--path", kClaude, "--repo", repo.Dir()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_sessions"), "1");
}

TEST_F(CaptureTranscriptE2E, HookJSONOnStandardInput) {
  // Claude Code runs the command `init` registered, with its hook input on standard input.
  auto init = Vorn({"init", "--name", "Ada", "--email", "ada@example.com", "--yes"});
  ASSERT_EQ(init.status, 0) << init.err;
  auto settings = base::json::Parse(test::ReadAll(repo.Path(".claude/settings.json")));
  ASSERT_TRUE(settings);
  std::string command = (*settings)["hooks"]["Stop"][0]["hooks"][0]["command"];
  std::string codexPath =
      home.Home() + "/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-codex1.jsonl";
  test::WriteFile(codexPath, test::ReadAll(kCodex));
  platform::RunOptions opts;
  opts.cwd = repo.Dir();
  opts.stdin_data =
      "{\"session_id\":\"x\",\"transcript_path\":\" " + codexPath + " \",\"hook_event_name\":\"Stop\"}";
  opts.env_set = {{"PATH", base::path::Dir(test::VornBinary()) + ":/usr/bin:/bin"}};
  auto hook = platform::Run({"/bin/sh", "-c", command}, opts);
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->exit_code, 0) << hook->err;
  EXPECT_EQ(
      hook->out,
      "capture transcript: tool=codex session=rollout-2025-03-01T10-00-00-codex1 bad_lines=1 events=5\n");
  EXPECT_EQ(SQL("SELECT tool || ' ' || source_path FROM capture_sessions"), "codex " + codexPath);

  // A path under none of the agents' folders is a Claude Code transcript unless --tool says so.
  std::string plain = home.Root() + "/t/rollout-x.jsonl";
  test::WriteFile(plain, test::ReadAll(kCodex));
  auto asClaude = Vorn({"capture", "transcript"}, "{\"transcript_path\":\"" + plain + "\"}");
  EXPECT_EQ(asClaude.out, "capture transcript: tool=claude session=rollout-x bad_lines=1 events=0\n");
  auto asCodex = Vorn({"capture", "transcript", "--tool", "codex", "--path", plain});
  EXPECT_EQ(asCodex.out, "capture transcript: tool=codex session=rollout-x bad_lines=1 events=5\n");
}

TEST_F(CaptureTranscriptE2E, CursorAgentTranscript) {
  // Found by its folder; a subagent's transcript is filed under its parent session.
  std::string path = home.Home() + "/.cursor/projects/p/agent-transcripts/abc/subagents/def.jsonl";
  // The agent worked in this repository.
  test::WriteFile(path,
                  base::ReplaceAll(test::ReadAll(kTestdata + "cursor_agent.jsonl"), "/srv/repo", repo.Dir()));
  auto r = Vorn({"capture", "transcript", "--path", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "capture transcript: tool=cursor session=cursor:abc:subagent:def bad_lines=2 events=13\n"))
      << r.out;
  EXPECT_EQ(SQL("SELECT session_id || ' ' || tool FROM capture_sessions"), "cursor:abc:subagent:def cursor");
  EXPECT_EQ(
      SQL("SELECT group_concat(json_extract(e.value, '$.FilePath'), ',') FROM capture_sessions, "
          "json_each(payload_json, '$.events') AS e WHERE json_extract(e.value, '$.Kind') = 'edit'"),
      "src/app.ts,src/empty.ts,docs/readme.md,src/util.ts,src/full.ts,src/multi.ts,src/multi.ts,src/new.ts,"
      "src/app.ts,a.txt");
}

TEST_F(CaptureTranscriptE2E, BadInput) {
  std::string outside = home.Root() + "/outside";
  test::WriteFile(outside + "/.keep", "");
  // No path at all: nothing to do, nothing printed.
  for (std::optional<std::string> input : {std::optional<std::string>("nope\n"), std::optional<std::string>(),
                                           std::optional<std::string>("{\"transcript_path\":7}"),
                                           std::optional<std::string>("{\"transcript_path\":\"  \"}")}) {
    auto r = Vorn({"capture", "transcript"}, input, outside);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  auto missing =
      Vorn({"capture", "transcript", "--path", home.Root() + "/gone.jsonl"}, std::nullopt, outside);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open " + home.Root() + "/gone.jsonl: no such file or directory\n");
  auto folder = Vorn({"capture", "transcript", "--path", outside}, std::nullopt, outside);
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "open " + outside + ": not a regular file\n");

  // A --path given blank is a mistake of the caller's, told as such.
  for (const std::string& blank : {std::string(), std::string("  ")}) {
    auto none = Vorn({"capture", "transcript", "--path", blank}, std::nullopt, outside);
    EXPECT_EQ(none.status, 1) << "'" << blank << "'";
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "--path is empty: name the transcript file to capture\n");
  }

  std::string binary = home.Root() + "/binary.jsonl";
  test::WriteFile(binary, std::string("\x7f"
                                      "ELF\x02\x01\x01\x00\n\x00\x00\xff",
                                      12));
  auto bin = Vorn({"capture", "transcript", "--path", binary}, std::nullopt, outside);
  EXPECT_EQ(bin.status, 0) << bin.err;
  EXPECT_EQ(bin.out, "capture transcript: tool=claude session=binary bad_lines=2 events=0\n");

  // A transcript cut in the middle of its last line keeps what came before.
  std::string cut = home.Root() + "/cut.jsonl";
  std::string full = test::ReadAll(kClaude);
  test::WriteFile(cut, full.substr(0, full.rfind("\"text\":\"cut off")));
  auto partial = Vorn({"capture", "transcript", "--path", cut}, std::nullopt, outside);
  EXPECT_EQ(partial.out, "capture transcript: tool=claude session=cut bad_lines=2 events=6\n");
  // A transcript without events is staged as well; one that is no transcript is not.
  EXPECT_EQ(SQL("SELECT group_concat(session_id || ':' || json_array_length(payload_json, '$.events')) "
                "FROM capture_sessions"),
            "binary:0,cut:6");
}

// A pasted 5 MB screenshot is one line over the reader's 4 MiB: it is a bad line of the session,
// whose other events are staged.
TEST_F(CaptureTranscriptE2E, AFiveMegabyteLineIsOneBadLineOfItsSession) {
  const std::string path = home.Root() + "/shot.jsonl";
  const std::string screenshot =
      R"({"type":"user","sessionId":"shot","message":{"role":"user","content":[{"type":"image","source":)"
      R"({"type":"base64","media_type":"image/png","data":")" +
      std::string(5'000'000, 'A') + R"("}}]}})" + "\n";
  const std::string full = test::ReadAll(kClaude);
  // The fixture ends in a line cut off, a bad one, as an agent killed mid-write leaves it.
  test::WriteFile(path, full + "\n" + screenshot + full);
  auto r = Vorn({"capture", "transcript", "--path", path, "--repo", repo.Dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The fixture alone has 2 bad lines and 6 events.
  EXPECT_EQ(r.out, "capture transcript: tool=claude session=shot bad_lines=5 events=12\n");
  EXPECT_EQ(
      SQL("SELECT bad_lines || ' ' || json_array_length(payload_json, '$.events') || ' ' || source_bytes "
          "FROM capture_sessions"),
      "5 12 " + std::to_string(2 * full.size() + 1 + screenshot.size()));
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_sessions WHERE instr(payload_json, 'AAAAAAAAAAAAAAAA')"), "0");
}

TEST_F(CaptureTranscriptE2E, TheAgentHookNeverWaitsOnWhatIsNoTranscript) {
  auto init = Vorn({"init", "--name", "Ada", "--email", "ada@example.com", "--yes"});
  ASSERT_EQ(init.status, 0) << init.err;
  auto settings = base::json::Parse(test::ReadAll(repo.Path(".claude/settings.json")));
  ASSERT_TRUE(settings);
  const std::string command = (*settings)["hooks"]["Stop"][0]["hooks"][0]["command"];
  const std::string fifo = home.Home() + "/.claude/projects/p/pipe.jsonl";
  test::WriteFile(home.Home() + "/.claude/projects/p/.keep", "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = home.Home() + "/.claude/projects/p/random.jsonl";
  ASSERT_EQ(::symlink("/dev/urandom", link.c_str()), 0);
  for (const std::string& path : {fifo, link, std::string("/dev/urandom")}) {
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    opts.stdin_data = "{\"transcript_path\":\"" + path + "\",\"hook_event_name\":\"Stop\"}";
    opts.env_set = {{"PATH", base::path::Dir(test::VornBinary()) + ":/usr/bin:/bin"}};
    opts.timeout = std::chrono::seconds(20);
    auto hook = platform::Run({"/bin/sh", "-c", command}, opts);
    ASSERT_TRUE(hook);
    EXPECT_FALSE(hook->timed_out) << path;
    EXPECT_EQ(hook->exit_code, 1) << path;
    EXPECT_EQ(hook->err, "open " + path + ": not a regular file\n");
    auto flag = Vorn({"capture", "transcript", "--path", path});
    EXPECT_EQ(flag.status, 1) << path;
    EXPECT_FALSE(flag.timed_out) << path;
  }
  EXPECT_EQ(SQL("SELECT count(*) FROM capture_sessions"), "0");
}

TEST_F(CaptureTranscriptE2E, CodexRolloutWithoutPatchStagesOneEmptySession) {
  const std::string path = home.Home() + "/.codex/sessions/2025/03/02/rollout-2025-03-02T09-00-00-talk.jsonl";
  test::WriteFile(path,
                  "{\"timestamp\":\"2025-03-02T09:00:00Z\",\"type\":\"session_meta\",\"payload\":"
                  "{\"session_id\":\"talk-1\",\"cwd\":\"" +
                      repo.Dir() +
                      "\"}}\r\n"
                      "{\"timestamp\":\"2025-03-02T09:00:01Z\",\"type\":\"response_item\",\"payload\":"
                      "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\","
                      "\"text\":\"why?\"}]}}\n"
                      "not json\n");
  auto r = Vorn({"capture", "transcript", "--path", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "capture transcript: tool=codex session=rollout-2025-03-02T09-00-00-talk bad_lines=1 events=0\n");
  EXPECT_EQ(SQL("SELECT session_id || ' ' || tool || ' ' || bad_lines || ' ' || source_bytes || ' ' || "
                "length(content_hash) || ' ' || source_path || ' ' || CAST(payload_json AS TEXT) FROM "
                "capture_sessions"),
            "rollout-2025-03-02T09-00-00-talk codex 1 " + std::to_string(test::ReadAll(path).size()) +
                " 64 " + path +
                " {\"sessionID\":\"rollout-2025-03-02T09-00-00-talk\",\"tool\":\"codex\",\"events\":[]}");
}

// A transcript of whole-file writes whose payload is over 64 MiB is staged, and staged again over
// its own row, within 64 MiB of memory plus the longest line: the payload streams into the row
// and no step holds it whole.
TEST_F(CaptureTranscriptE2E, ALargeTranscriptStagesInBoundedMemory) {
  const std::string path = home.Root() + "/large.jsonl";
  size_t longest = 0;
  {
    std::ofstream out(path, std::ios::binary);
    std::string content;
    for (int i = 0; content.size() < (192u << 10); ++i)
      content += "    const value" + std::to_string(i) + " = compute(\\\"item-" +
                 std::to_string(i * 7919 % 10007) + "\\\", " + std::to_string(i) + ");\\n";
    for (int i = 0; i < 350; ++i) {
      std::string line = R"({"type":"assistant","sessionId":"big","timestamp":"2025-03-01T10:00:02.000Z",)"
                         R"("message":{"model":"m","content":[{"type":"tool_use","id":"t)" +
                         std::to_string(i) + R"(","name":"Write","input":{"file_path":"src/f)" +
                         std::to_string(i) + R"(.ts","content":")" + content + std::to_string(i) +
                         "\"}}]}}\n";
      longest = std::max(longest, line.size());
      out << line;
    }
  }
  long long peak = 0;  // the larger run's, with its children
  for (int run = 1; run <= 2; ++run) {
    long peak_kb = -1;
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    opts.peak_rss_kb = &peak_kb;
    auto r = test::RunVorn({"capture", "transcript", "--path", path, "--repo", repo.Dir()}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(" events=350\n")) << r.out;
    ASSERT_GT(peak_kb, 0);
    peak = std::max(peak, static_cast<long long>(peak_kb) << 10);
  }
  EXPECT_GT(std::stoll(SQL("SELECT length(payload_json) FROM capture_sessions")), 64ll << 20);
  EXPECT_LT(peak, (64ll << 20) + static_cast<long long>(longest)) << peak / (1 << 20) << " MiB";
}

// The agent's hooks run again over a transcript that has not changed since (a Stop, then the
// session's end): the store is left as it is, to the byte and the time of its file, and the
// command tells what it told the first time. A transcript that grew is staged again.
TEST_F(CaptureTranscriptE2E, AnUnchangedTranscriptCapturedAgainWritesNothing) {
  const std::string path = home.Root() + "/session.jsonl";
  test::WriteFile(path, test::ReadAll(kClaude));
  const std::vector<std::string> capture = {"capture", "transcript", "--path", path, "--repo", repo.Dir()};
  auto first = Vorn(capture);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.out.ends_with(" bad_lines=2 events=6\n")) << first.out;
  ASSERT_EQ(SQL("UPDATE capture_sessions SET created_at = 7; SELECT changes()"), "1");
  const std::string row = SQL("SELECT * FROM capture_sessions");
  auto fileState = [&] {
    std::string state;
    for (const std::string& f : {db, db + "-wal"}) {
      struct stat st {};
      if (::stat(f.c_str(), &st) != 0) continue;
      state += f + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + base::crypto::Sha256Hex(test::ReadAll(f)) + "\n";
    }
    return state;
  };
  const std::string before = fileState();
  auto again = Vorn(capture);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(fileState(), before);
  EXPECT_EQ(SQL("SELECT * FROM capture_sessions"), row);

  {
    std::ofstream grow(path, std::ios::app);
    grow << "\n"
         << R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"one more"}]}})"
         << "\n";
  }
  auto grown = Vorn(capture);
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_TRUE(grown.out.ends_with(" bad_lines=2 events=7\n")) << grown.out;
  EXPECT_EQ(SQL("SELECT created_at <> 7 AND source_bytes = " + std::to_string(test::ReadAll(path).size()) +
                " FROM capture_sessions"),
            "1");
}

TEST_F(CaptureTranscriptE2E, ReparseRewritesRowsWithRawBlobs) {
  auto none = Vorn({"capture", "reparse", "--repo", repo.Dir()});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("capture reparse: sessions=0 updated=0 errors=0\n")) << none.out;
  // Rows that keep a raw transcript come from outside; put two in with sqlite3.
  std::string raw = test::ReadAll(kCodex);
  std::string hex;
  for (unsigned char c : raw) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  SQL("INSERT INTO capture_sessions (id, session_id, tool, payload_json, raw_blob, created_at) VALUES "
      "('r1', 'codex-row', 'codex', '{}', X'" +
      hex +
      "', 1), "
      "('r2', 'broken', 'claude', '{}', CAST('" +
      std::string(10, 'y') + "' AS BLOB), 2)");
  auto r = Vorn({"capture", "reparse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("capture reparse: sessions=2 updated=2 errors=0\n")) << r.out;
  EXPECT_EQ(
      SQL("SELECT json_array_length(payload_json, '$.events') || ' ' || bad_lines FROM capture_sessions "
          "WHERE id = 'r1'"),
      "5 1");
  EXPECT_EQ(SQL("SELECT instr(CAST(payload_json AS TEXT), 'dXNlcjpwYXNzd29yZA==') FROM capture_sessions "
                "WHERE id = 'r1'"),
            "0");
  EXPECT_EQ(SQL("SELECT payload_json FROM capture_sessions WHERE id = 'r2'"),
            "{\"sessionID\":\"broken\",\"tool\":\"claude\",\"events\":[]}");
}

}  // namespace
