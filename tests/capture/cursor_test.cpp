#include "capture/parsers/cursor/cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "capture/parsers/parsers.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/times.h"

namespace vorn::capture::parsers::cursor {
namespace {

const std::string kFixture = std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/cursor_agent.jsonl";
// The fixture's agent worked in this checkout; it need not exist.
const std::string kRoot = "/srv/repo";

using test::ms;

TEST(CursorParser, FixtureCoversEveryToolBranch) {
  Parser p;
  int64_t bad = -1;
  auto events = p.ParseBytes(test::ReadAll(kFixture), kFixture, kRoot, bad);
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(bad, 2);  // the text line and the list; null, blank and content-less lines are no fault

  struct Want {
    std::string kind, file, oldText, newText, session, model;
    int64_t ts;
  };
  const std::string fileID = "cursor:cursor_agent", id = "cursor:sess-a";
  const int64_t t3 = ms("2025-03-01T10:00:05Z"), t4 = ms("2025-03-01T10:00:06.5Z"), t5 = 1740823210000;
  std::vector<Want> want = {
      {"message", "", "", "", fileID, "", 1740823200000},
      // A blank path falls through to file_path; "Edit_v2 " is an edit; the time from createdAt.
      {"edit", "src/app.ts", "let x = 1;", "let x = 2;", id, "gpt-5", t3},
      // Blank content and contents still make an edit; the model sticks.
      {"edit", "src/empty.ts", "", "", id, "gpt-5", t4},
      {"edit", "docs/readme.md", "", "new file", id, "gpt-5", t4},
      {"edit", "src/util.ts", "a", "b", id, "gpt-5", t4},
      {"edit", "src/full.ts", "", "full text\n", id, "gpt-5", t4},
      // Multi-edit: the edit with blank new text gives nothing; edits of another shape nothing at all.
      {"edit", "src/multi.ts", "1", "one", id, "claude-4", t5},
      {"edit", "src/multi.ts", "", "three", id, "claude-4", t5},
      // A patch: one event per file section that adds lines.
      {"edit", "src/new.ts", "", "line1\nline2", id, "claude-4", 0},
      {"edit", "src/app.ts", "", "added", id, "claude-4", 0},
      // A shell command's patch ends at its end marker; a command without one gives nothing.
      {"edit", "a.txt", "", "hi", id, "claude-4", 0},
      {"tool_call", "src/app.ts", "", "", id, "claude-4", 0},
      {"tool_result", "", "", "", id, "claude-4", 0},
  };
  ASSERT_EQ(events->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const auto& ev = (*events)[i];
    const auto& w = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(ev.Kind, w.kind);
    EXPECT_EQ(ev.FilePath, w.file);
    EXPECT_EQ(ev.OldText, w.oldText);
    EXPECT_EQ(ev.NewText, w.newText);
    EXPECT_EQ(ev.SessionID, w.session);
    EXPECT_EQ(ev.Model, w.model);
    EXPECT_EQ(ev.TS, w.ts);
    EXPECT_EQ(ev.Tool, "cursor");
    EXPECT_EQ(ev.SourceIndex, 0);
    ASSERT_TRUE(ev.Raw);
  }
  const auto& e = *events;
  EXPECT_EQ(e[0].PromptContext, "Please fix the app");
  EXPECT_EQ(e[0].Raw->at("text"), R"("Please fix the app")");
  // Tool events keep the whole block.
  EXPECT_EQ(e[1].Raw->at("name"), R"("Edit_v2 ")");
  EXPECT_EQ(e[1].Raw->size(), 4u);
  EXPECT_EQ(*e[6].Raw, *e[7].Raw);
  EXPECT_EQ(e[8].Raw->at("id"), R"("t9")");
  EXPECT_EQ(e[12].Raw->at("tool_use_id"), R"("t13")");

  // The file gives the same events.
  auto file = p.ParseFile(kFixture, kRoot);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size(), want.size());
}

TEST(CursorParser, SessionIDsTextsAndTimes) {
  std::string text600(600, 'x');
  std::string lines =
      R"({"created_at":"2025-03-01T10:00:00Z","message":{"content":[{"type":"text","text":")" + text600 +
      R"("}]}})"
      "\n"
      R"({"timestamp_ms":-5,"timestamp":"not a time","createdAt":"2025-03-01T10:00:01Z","message":{"content":[{"type":"tool_result"}]}})"
      "\n"
      R"({"sessionId":"","message":{"content":[{"type":"tool_result"}]}})"
      "\n";
  Parser p;
  int64_t bad = 0;
  auto events =
      p.ParseBytes(lines, "/h/.cursor/projects/p/agent-transcripts/abc/subagents/def.jsonl", "", bad);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  const auto& e = *events;
  EXPECT_EQ(e[0].PromptContext.size(), 515u);
  EXPECT_EQ(e[0].PromptContext.substr(510), "xx...");
  EXPECT_EQ(e[0].TS, ms("2025-03-01T10:00:00Z"));
  EXPECT_EQ(e[1].TS, ms("2025-03-01T10:00:01Z"));  // the first of the keys that gives a time
  // An empty sessionId keeps the subagent id the path gives.
  for (const auto& ev : e) EXPECT_EQ(ev.SessionID, "cursor:abc:subagent:def");
}

TEST(CursorParser, InventoryRecordsTopLevelKeysOnly) {
  InventoryCollector inv;
  int64_t bad = 0;
  std::string line = R"({"sessionId":"s","isAgent":true,"message":{"content":[]},"createdAt":"x","x":null})"
                     "\n";
  auto events = ParseBytes("cursor", "/t/a.jsonl", line, "", &inv, bad);
  ASSERT_TRUE(events);
  auto built = inv.Build();
  const auto& tool = built.Tools.at("cursor");
  EXPECT_EQ(tool.SampleFiles, std::vector<std::string>{"/t/a.jsonl"});
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& f : tool.Fields) got[f.JSONPath] = {f.InferredType, f.MapsToSessionEvents};
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"sessionId", {"string", ""}},   {"isAgent", {"number", ""}}, {"message", {"object", ""}},
      {"createdAt", {"string", "ts"}}, {"x", {"null", ""}},
  };
  EXPECT_EQ(got, want);
}

TEST(CursorParser, SharedReaders) {
  struct Name {
    const char *in, *want;
  } names[] = {{" Edit_v2 ", "edit"}, {"APPLY_PATCH", "apply_patch"}, {"x_v2_v2", "x_v2"}, {"", ""}};
  for (const auto& n : names) EXPECT_EQ(normalizeToolName(n.in), n.want) << n.in;

  struct Path {
    const char *in, *want;
  } paths[] = {
      {"composerData.composerId", "session_id"},
      {"createdAt", "ts"},
      {"toolFormerData.params.relativeWorkspacePath", "file_path"},
      {"newString", "new_text"},
      {"oldString", "old_text"},
      {"streamingContent", "new_text"},
      {"codeBlocks.content", "new_text"},
      {"toolFormerData.name", "kind"},
      {"toolFormerData.status", ""},
      {"content", ""},
  };
  for (const auto& p : paths) EXPECT_EQ(mapField(p.in), p.want) << p.in;

  base::rawjson::Document doc;
  struct Int {
    const char* json;
    int64_t want;
  } ints[] = {{"17", 17}, {"-2.9", -2}, {"1.5e3", 1500}, {"\"17\"", 0}, {"true", 0}, {"1e300", INT64_MAX}};
  for (const auto& i : ints) {
    ASSERT_TRUE(doc.Parse(i.json));
    EXPECT_EQ(rawInt64(doc.Root()), i.want) << i.json;
  }
  EXPECT_EQ(rawInt64(std::nullopt), 0);
}

TEST(CursorParser, FilesAndTheStateDatabase) {
  test::TempHome home;
  Parser p;
  EXPECT_FALSE(p.ParseFile(home.Tmp() + "/missing.jsonl", ""));
  // Not a transcript: the state database (an empty file has no table to read).
  std::string db = home.Tmp() + "/state.vscdb";
  test::WriteFile(db, "");
  auto r = p.ParseFile(db, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "query composers: no such table: cursorDiskKV");
}

}  // namespace
}  // namespace vorn::capture::parsers::cursor
