/*
 * Checks how transcripts with one JSON object per line become session events for the tools
 * "claude", "codex" and "cursor". The same data goes in as a file, as bytes or through the
 * dispatch by tool name, and must give equal events and bad-line counts. A line that cannot be
 * read adds to the count and parsing goes on, so tests of odd input check both. The path matters
 * even for bytes in memory, because the session ID can fall back to the file's name. Fixtures come
 * from the source tree, while files written by a test go to a temporary home.
 */
#include "capture/parsers/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "capture/parsers/claude/claude.h"
#include "capture/parsers/codex/codex.h"
#include "capture/parsers/cursor/cursor.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/times.h"

namespace vorn::capture::parsers {
namespace {

const std::string kTestdata = std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/";
// Fixture names are part of the expectations: a line without a session ID takes the file's name,
// so renaming a file changes results such as "claude_session".
const std::string kClaude = kTestdata + "claude_session.jsonl";
const std::string kCodex = kTestdata + "rollout-2025-03-01T10-00-00-codex1.jsonl";

using test::ms;

std::vector<std::string> rawKeys(const SessionEvent& ev) {
  std::vector<std::string> keys;
  if (ev.Raw)
    for (const auto& [k, _] : *ev.Raw) keys.push_back(k);
  return keys;
}

TEST(ClaudeParser, Fixture) {
  claude::Parser p;
  auto events = p.ParseFile(kClaude, "");
  ASSERT_TRUE(events) << events.error().message;
  // A plain text line and the truncated last line are bad; the blank line is skipped.
  EXPECT_EQ(p.LastBadLines, 2);
  ASSERT_EQ(events->size(), 6u);
  const auto& e = *events;
  for (const auto& ev : e) EXPECT_EQ(ev.Tool, "claude");

  // Thinking block skipped, then the 600-byte text and the edit, in block order.
  EXPECT_EQ(e[0].Kind, "message");
  // The first 512 of the 600 bytes are kept and three dots are added, which makes 515.
  EXPECT_EQ(e[0].PromptContext.size(), 515u);
  EXPECT_EQ(e[0].PromptContext.substr(512), "...");
  // Raw holds JSON text, so the 600 bytes gain two quotes.
  EXPECT_EQ(e[0].Raw->at("text").size(), 602u);  // Raw keeps the whole text
  EXPECT_EQ(e[0].Model, "claude-sonnet-4");
  EXPECT_EQ(e[0].SessionID, "sess-claude");
  EXPECT_EQ(e[0].TS, ms("2025-03-01T10:00:01.250Z"));
  EXPECT_EQ(e[1].Kind, "edit");
  EXPECT_EQ(e[1].FilePath, "src/app.ts");
  EXPECT_EQ(e[1].OldText, "let x = 1;");
  EXPECT_EQ(e[1].NewText, "let x = 2;");

  EXPECT_EQ(e[2].Kind, "edit");
  EXPECT_EQ(e[2].FilePath, "config/settings.env");
  EXPECT_EQ(e[2].OldText, "");
  EXPECT_NE(e[2].NewText.find("AKIAQ7VR2MK9XT4WL8NB"), std::string::npos);  // parsing does not redact
  EXPECT_EQ(e[3].Kind, "tool_call");
  EXPECT_EQ(rawKeys(e[3]), (std::vector<std::string>{"id", "input", "name", "type"}));
  EXPECT_EQ(e[3].FilePath, "");

  // A line without sessionId takes the file's name.
  EXPECT_EQ(e[4].Kind, "tool_result");
  EXPECT_EQ(e[4].SessionID, "claude_session");
  EXPECT_EQ(e[4].Model, "");
  EXPECT_EQ(rawKeys(e[4]), (std::vector<std::string>{"content", "tool_use_id", "type"}));

  EXPECT_EQ(e[5].PromptContext, "Done.");
  EXPECT_EQ(e[5].TS, ms("2025-03-01T10:00:05Z"));

  // The same bytes parse the same way in memory.
  auto bytes = p.ParseBytes(test::ReadAll(kClaude), kClaude, "");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 6u);
  // The count is 2 again, not 4, so a parse starts it afresh.
  EXPECT_EQ(p.LastBadLines, 2);
}

TEST(ClaudeParser, OddLinesAndTimes) {
  struct Case {
    std::string line;
    size_t events;
    int64_t bad;
    int64_t ts;
  } cases[] = {
      {"null", 0, 0, 0},
      {"[1,2]", 0, 1, 0},
      {"\"text\"", 0, 1, 0},
      {"  {\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}  ", 1, 0, 0},
      {"{\"message\":\"not an object\"}", 0, 0, 0},
      {"{\"message\":{\"content\":\"plain\"}}", 0, 0, 0},
      {"{\"message\":{\"content\":[1,null,{\"type\":\"image\"},{\"type\":\"text\"}]}}", 1, 0, 0},
      {"{\"timestamp\":\"2025-03-01T10:00:00.123456789+02:00\",\"message\":{\"content\":[{\"type\":\"text\"}]"
       "}}",
       1, 0, ms("2025-03-01T08:00:00.123Z")},
      {"{\"timestamp\":\"yesterday\",\"message\":{\"content\":[{\"type\":\"text\"}]}}", 1, 0, 0},
      {"{\"timestamp\":12,\"message\":{\"content\":[{\"type\":\"text\"}]}}", 1, 0, 0},
  };
  // The line "null" and an object without usable content give neither an event nor a bad line,
  // while an array or a string as the whole line is bad. Inside "content", entries such as 1, null
  // and "image" are skipped, yet a "text" block without text still gives an event. An unreadable
  // timestamp becomes 0. A readable one is moved to UTC and cut to milliseconds, so
  // 10:00:00.123456789+02:00 becomes 08:00:00.123.
  for (const auto& c : cases) {
    claude::Parser p;
    auto events = p.ParseBytes(c.line + "\n", "/x/abc.jsonl", "");
    ASSERT_TRUE(events) << c.line;
    EXPECT_EQ(events->size(), c.events) << c.line;
    EXPECT_EQ(p.LastBadLines, c.bad) << c.line;
    if (!events->empty()) {
      EXPECT_EQ((*events)[0].TS, c.ts) << c.line;
      EXPECT_EQ((*events)[0].SessionID, "abc");
    }
  }
}

TEST(ClaudeParser, ToolNamesAndTextFallbacks) {
  auto line = [](const std::string& name, const std::string& input) {
    return "{\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"" + name + "\",\"input\":" + input +
           "}]}}\n";
  };
  struct Case {
    std::string name, input, kind, path, oldText, newText;
  } cases[] = {
      {"Edit", R"({"file_path":"a","old_string":"o","new_string":"n"})", "edit", "a", "o", "n"},
      {"StrReplace", R"({"file_path":"a","old_string":"o","newText":"t"})", "edit", "a", "o", "t"},
      {"MultiEdit", R"({"file_path":"a","edits":[{"old_string":"o","new_string":"n"}]})", "edit", "a", "",
       ""},
      {"Write", R"({"file_path":"./w","content":"c"})", "edit", "w", "", "c"},
      {"write_file", R"({"file_path":"w","content":7})", "edit", "w", "", "7"},
      {"Edit", R"("not an object")", "edit", "", "", ""},
      {"Bash", R"({"command":"ls","file_path":"a"})", "tool_call", "", "", ""},
  };
  // "StrReplace" has no "new_string" here, so "newText" fills in. "MultiEdit" keeps its path but
  // leaves both texts empty, as its edits sit in a list. A leading "./" is cut from the path, the
  // number 7 becomes the text "7", and an input that is not an object still gives an edit with
  // empty fields. "Bash" is no edit, so its "file_path" is ignored.
  for (const auto& c : cases) {
    claude::Parser p;
    auto events = p.ParseBytes(line(c.name, c.input), "s.jsonl", "");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u) << c.name;
    const auto& ev = (*events)[0];
    EXPECT_EQ(ev.Kind, c.kind) << c.name;
    EXPECT_EQ(ev.FilePath, c.path) << c.name;
    EXPECT_EQ(ev.OldText, c.oldText) << c.name;
    EXPECT_EQ(ev.NewText, c.newText) << c.name;
  }
}

// A line over 4 MiB (a pasted screenshot) is one bad line, skipped, for every tool, from a file
// and from bytes; the lines around it give their events.
TEST(Parsers, ALineOver4MiBIsOneBadLine) {
  std::string ok = "{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"fine\"}]}}\n";
  std::string huge = "{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
                     std::string(kMaxLineBytes, 'a') + "\"}]}}";
  // Codex yields edits only: a patch on each side of the long line.
  std::string patch = R"({"type":"response_item","payload":{"type":"function_call","name":"apply_patch",)"
                      R"("arguments":"*** Begin Patch\n*** Add File: a.txt\n+one\n*** End Patch"}})"
                      "\n";
  test::TempHome home;
  std::string path = home.Tmp() + "/big.jsonl";
  struct Case {
    std::string tool, line;
  } cases[] = {{"claude", ok}, {"codex", patch}, {"cursor", ok}};
  for (const auto& c : cases) {
    // The long line stands before an LF, before a CR LF and at the end without a line break. These
    // three and the "x" make four bad lines, and the two good lines give one event each.
    const std::string data = c.line + huge + "\n" + "x\n" + huge + "\r\n" + c.line + huge;
    int64_t bad = -1;
    auto events = ParseBytes(c.tool, path, data, "", nullptr, bad);
    ASSERT_TRUE(events) << c.tool << ": " << events.error().message;
    EXPECT_EQ(events->size(), 2u) << c.tool;
    EXPECT_EQ(bad, 4) << c.tool;

    test::WriteFile(path, data);
    TranscriptLines lines = *TranscriptLines::FromFile(path);
    std::vector<SessionEvent> fromFile;
    bad = -1;
    auto st = ParseLines(
        c.tool, lines, path, "", nullptr,
        [&](SessionEvent&& ev) -> Status {
          fromFile.push_back(std::move(ev));
          return {};
        },
        bad);
    ASSERT_TRUE(st) << c.tool << ": " << st.error().message;
    EXPECT_EQ(fromFile.size(), 2u) << c.tool;
    EXPECT_EQ(bad, 4) << c.tool;
  }
  claude::Parser p;
  test::WriteFile(path, ok + huge + "\n" + ok);
  auto parsed = p.ParseFile(path, "");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(p.LastBadLines, 1);

  // A line of exactly 4 MiB is still read, whether it ends in LF or CR LF, in memory or on disk.
  std::string edge = std::string(kMaxLineBytes - 2, ' ') + "{}";
  for (const std::string& end : {std::string("\n"), std::string("\r\n")}) {
    auto fits = p.ParseBytes(edge + end + "x" + end, "s.jsonl", "");
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(p.LastBadLines, 1);
    test::WriteFile(path, edge + end + "x" + end);
    auto fromFile = p.ParseFile(path, "");
    ASSERT_TRUE(fromFile) << fromFile.error().message;
    EXPECT_EQ(p.LastBadLines, 1);
  }
}

// A transcript reads the same from its file, from its bytes and through the dispatch by tool name,
// with the same count of bad lines.
TEST(Parsers, EveryEntryPointReadsATranscriptAlike) {
  test::TempHome home;
  // Turns a result into plain strings so that two runs compare in one check. Time and model are
  // left out, and an error becomes a single entry.
  auto summary = [](const Result<std::vector<SessionEvent>>& r) {
    if (!r) return std::vector<std::string>{"error: " + r.error().message};
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.Kind + "|" + e.SessionID + "|" + e.FilePath + "|" + e.NewText);
    return out;
  };
  struct Case {
    std::string tool, fixture;
  } cases[] = {{"claude", kClaude}, {"codex", kCodex}, {"cursor", kTestdata + "cursor_agent.jsonl"}};
  for (const auto& c : cases) {
    // The added text makes at least one bad line certain, so equal counts mean more than 0 against
    // 0.
    const std::string bytes = test::ReadAll(c.fixture) + "not json\n";
    const std::string path = home.Tmp() + "/" + c.tool + "-session.jsonl";
    test::WriteFile(path, bytes);
    claude::Parser claude;
    codex::Parser codex;
    cursor::Parser cursor;
    LinesParser* p = &claude;
    if (c.tool == "codex") p = &codex;
    if (c.tool == "cursor") p = &cursor;

    int64_t bad = -1;
    auto fromBytes = summary(p->ParseBytes(bytes, path, "", bad));
    // A failed parse gives a single entry, so asking for more than one rules out comparing two
    // equal errors.
    EXPECT_GT(fromBytes.size(), 1u) << c.tool;
    EXPECT_GE(bad, 1) << c.tool;
    EXPECT_EQ(summary(p->ParseFile(path, "")), fromBytes) << c.tool;
    // The stored count has to be read here, after ParseFile and before this parser is used again,
    // because the next parse replaces it.
    if (c.tool == "claude") {
      EXPECT_EQ(claude.LastBadLines, bad) << "after a file";
    }
    int64_t dispatched = -1;
    EXPECT_EQ(summary(ParseBytes(c.tool, path, bytes, "", nullptr, dispatched)), fromBytes) << c.tool;
    EXPECT_EQ(dispatched, bad) << c.tool;
  }
}

TEST(CodexParser, Fixture) {
  int64_t bad = -1;
  codex::Parser p;
  auto events = p.ParseBytes(test::ReadAll(kCodex), kCodex, "", bad);
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(bad, 1);
  ASSERT_EQ(events->size(), 5u);
  const auto& e = *events;
  // This ID holds until the session_meta line is read. Events already produced keep it, which is
  // why events 0 and 1 differ from event 2.
  const std::string fileID = "rollout-2025-03-01T10-00-00-codex1";
  for (const auto& ev : e) {
    EXPECT_EQ(ev.Kind, "edit");
    EXPECT_EQ(ev.Tool, "codex");
    EXPECT_EQ(ev.OldText, "");
  }
  EXPECT_EQ(e[0].FilePath, "notes.md");
  EXPECT_EQ(e[0].NewText, "hello\n");
  EXPECT_EQ(e[0].SessionID, fileID);
  EXPECT_EQ(e[0].Model, "");
  EXPECT_EQ(rawKeys(e[0]), (std::vector<std::string>{"arguments", "name", "type"}));
  // timestamp_ms 0 falls back to timestamp; the model sticks from this line on.
  EXPECT_EQ(e[1].FilePath, "early.txt");
  EXPECT_EQ(e[1].TS, ms("2025-03-01T10:00:01.500Z"));
  EXPECT_EQ(e[1].Model, "gpt-5-codex");
  EXPECT_EQ(e[1].SessionID, fileID);
  // After the session_meta line on line 3, the meta session id.
  EXPECT_EQ(e[2].FilePath, "a.txt");
  // Added lines of a patch are joined by line feeds, with none after the last.
  EXPECT_EQ(e[2].NewText, "new one\nnew two");
  EXPECT_EQ(e[2].SessionID, "codex-meta-1");
  EXPECT_EQ(e[2].TS, 1740823205000);
  EXPECT_EQ(e[3].FilePath, "c.txt");
  EXPECT_EQ(e[3].NewText, "only line");
  // One call that patches two files gives an event for each, and both carry the whole call as Raw.
  EXPECT_EQ(*e[2].Raw, *e[3].Raw);
  EXPECT_EQ(e[4].FilePath, "secret.txt");
  EXPECT_EQ(e[4].TS, ms("2025-03-01T10:00:06Z"));
  EXPECT_EQ(e[4].Model, "gpt-5-codex");

  auto file = p.ParseFile(kCodex, "");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 5u);
}

TEST(CodexParser, PatchSections) {
  struct Case {
    std::string patch;
    std::vector<std::string> want;  // "path=added"
  } cases[] = {
      {"+before\n*** Update File: a\n+x\n", {"a=before\nx"}},
      {"*** Update File: a\n-old\n context\n+++ b/a\n", {}},
      {"*** Add File:  spaced.txt \n+1\n*** Update File: a\n+2\n*** Update File: a\n+3",
       {"spaced.txt=1", "a=2", "a=3"}},
      {"*** Add File: \n+1\n", {}},
      {"*** Delete File: gone\n+1\n*** Move to: x\n", {}},
  };
  // Added lines ahead of the first header go to the first file named, hence "before" under "a".
  // "+++ b/a" is not taken as an added line, and a section without added lines is not reported.
  // Names are trimmed, an empty name drops its section, and a file named twice is reported twice.
  // Delete and move headers open no section.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ForEachPatchFile(c.patch,
                     [&](const std::string& f, std::string added) { got.push_back(f + "=" + added); });
    EXPECT_EQ(got, c.want) << c.patch;
  }
  // Codex takes the patch from "arguments", else "input"; "write_file" arguments must be an object.
  std::string lines =
      R"({"payload":{"name":"apply_patch","arguments":"*** Add File: one\n+1","input":"*** Add File: two\n+2"}})"
      "\n"
      R"({"payload":{"tool":"write_file","arguments":"{\"path\":\"a\"}","input":{"file_path":"b","content":"c"}}})"
      "\n"
      R"({"payload":{"name":"Write","arguments":"{}"}})"
      "\n";
  int64_t bad = 0;
  codex::Parser p;
  auto events = p.ParseBytes(lines, "s.jsonl", "", bad);
  ASSERT_TRUE(events);
  // The first call has both members, and "arguments" wins. In the second, "arguments" is a string
  // holding JSON rather than an object, so "input" supplies "b" and "c". The third has no "input"
  // to turn to but still gives an event, with an empty path.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].FilePath, "one");
  EXPECT_EQ((*events)[1].FilePath, "b");
  EXPECT_EQ((*events)[1].NewText, "c");
  EXPECT_EQ((*events)[2].FilePath, "");
}

TEST(Parsers, InventoryRecordsEveryObjectLine) {
  // Parsing fills the collector through the pointer passed below; the other tests pass nullptr and
  // record nothing.
  InventoryCollector inv;
  int64_t bad = 0;
  auto events = ParseBytes("claude", kClaude, test::ReadAll(kClaude), "", &inv, bad);
  ASSERT_TRUE(events);
  auto built = inv.Build();
  EXPECT_EQ(built.Tools.at("claude").SampleFiles, std::vector<std::string>{kClaude});
  int64_t sessionIdCount = 0;
  for (const auto& f : built.Tools.at("claude").Fields)
    if (f.JSONPath == "type") sessionIdCount = f.Occurrences;
  EXPECT_EQ(sessionIdCount, 5);  // five object lines, also those without events
  EXPECT_TRUE(inv.UnknownPaths().count("claude"));
}

TEST(Parsers, DispatchAndSessionIDs) {
  // The 9 has to be overwritten: an unknown tool succeeds with no events and a count of 0.
  // "cursorx" shows that a name which merely starts like a known tool is not accepted.
  int64_t bad = 9;
  auto none = ParseBytes("cursorx", "p", "{}\n", "", nullptr, bad);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(bad, 0);
  auto claude = ParseBytes("claude", "p.jsonl", test::ReadAll(kClaude), "", nullptr, bad);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->size(), 6u);
  EXPECT_EQ(bad, 2);

  struct Case {
    std::string tool, path, want;
  } cases[] = {
      {"claude", "/h/.claude/projects/-r/abc.jsonl", "abc"},
      {"claude", "/h/.claude/projects/-r/parent/subagents/child.jsonl", "parent:subagent:child"},
      {"claude", "subagents/child.jsonl", "child"},
      {"codex", "/h/.codex/sessions/2025/rollout-1.jsonl", "rollout-1"},
      {"codex", "/x/subagents/y.jsonl", "y"},
      {"cursor", "/p/agent-transcripts/abc/subagents/def.jsonl", "cursor:abc:subagent:def"},
      {"cursor", "/p/agent-transcripts/abc.jsonl", "cursor:abc"},
      {"cursor", "/p/.jsonl", "cursor:.jsonl"},
      {"claude", "raw/s1.jsonl", "s1"},
  };
  // For "claude" the folder above "subagents" becomes the parent, as in "parent:subagent:child"; a
  // path that starts at "subagents" has no parent and gives plain "child". "codex" ignores such
  // folders, and "cursor" puts its own prefix in front. A file named just ".jsonl" keeps that
  // name, since cutting the extension would leave nothing.
  for (const auto& c : cases) EXPECT_EQ(SourceSessionID(c.tool, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vorn::capture::parsers
