/*
 * Pins down the data formats and switches around captured events. Events are written to JSON and
 * read back, with checks on escaping, key order, strictness and the cut of long prompt text. The
 * inventory tests feed parsed lines or single paths to a collector and inspect what it builds:
 * types, mappings, counts and ordering. The pause test sets environment variables and marker files
 * in a temporary home, where later checks rely on files that earlier steps left behind.
 */
#include "capture/event.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "capture/inventory.h"
#include "capture/pause.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::capture {
namespace {

using base::rawjson::Document;

TEST(SessionEvent, JSONFormHasTheTenKeysInOrder) {
  SessionEvent ev;
  ev.SessionID = "s";
  ev.Tool = "claude";
  ev.TS = 1700000000123;
  ev.Kind = "edit";
  ev.NewText = "a<b>";
  ev.SourceIndex = 7;
  auto plain = MarshalJSON(ev);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            R"({"SessionID":"s","Tool":"claude","Model":"","TS":1700000000123,"Kind":"edit","FilePath":"",)"
            R"("OldText":"","NewText":"a\u003cb\u003e","PromptContext":"","Raw":null})");
  EXPECT_TRUE(ev.IsEditEvent());

  // Each value is a piece of JSON text, not a plain string, hence the inner quotes. On writing,
  // the members come out in key order (id, input, type) and the spaces inside input are removed.
  ev.Raw = RawMembers{{"type", "\"tool_use\""}, {"input", "{ \"n\" : [1, 2] }"}, {"id", "\"x\""}};
  auto withRaw = MarshalJSON(ev);
  ASSERT_TRUE(withRaw);
  EXPECT_NE(withRaw->find(R"("Raw":{"id":"x","input":{"n":[1,2]},"type":"tool_use"}})"), std::string::npos)
      << *withRaw;
  EXPECT_EQ(withRaw->find("SourceIndex"), std::string::npos);

  // Read back, the event is the same except for its in-memory index.
  Document doc;
  ASSERT_TRUE(doc.Parse(*withRaw));
  auto back = SessionEventFromJSON(doc.Root());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->TS, ev.TS);
  EXPECT_EQ(back->NewText, "a<b>");
  // The index was 7 before writing; since it is not part of the JSON, reading gives the default 0.
  EXPECT_EQ(back->SourceIndex, 0);
  ASSERT_TRUE(back->Raw);
  EXPECT_EQ(back->Raw->at("input"), R"({"n":[1,2]})");

  // The value "{" is not complete JSON, so writing must fail. The caller's buffer has to keep its
  // earlier content, with no half-written event appended.
  ev.Raw = RawMembers{{"broken", "{"}};
  std::string out = "kept";
  EXPECT_FALSE(AppendJSON(out, ev));
  EXPECT_EQ(out, "kept");
}

TEST(SessionEvent, DecodingIsLenientAboutMissingKeysAndStrictAboutTypes) {
  Document doc;
  // A null element is not skipped: it counts as an event with default values, so two come back. A
  // null TS is accepted just like a missing one.
  ASSERT_TRUE(doc.Parse(R"([{"Kind":"message","Other":1,"Raw":null,"TS":null}, null])"));
  auto events = SessionEventsFromJSON(doc.Root());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "message");
  EXPECT_FALSE((*events)[0].Raw);
  // One wrong type each: a string and a fraction for TS, a number for Tool, a list for Raw, and an
  // object where the outer list belongs.
  for (const char* bad :
       {R"([{"TS":"1"}])", R"([{"TS":1.5}])", R"([{"Tool":3}])", R"([{"Raw":[]}])", R"({"a":1})"}) {
    ASSERT_TRUE(doc.Parse(bad));
    EXPECT_FALSE(SessionEventsFromJSON(doc.Root())) << bad;
  }
}

TEST(SessionEvent, PromptContextIsCutAfter512Bytes) {
  EXPECT_EQ(CutPromptContext(std::string(512, 'a')), std::string(512, 'a'));
  std::string cut = CutPromptContext(std::string(513, 'a'));
  // 513 bytes are cut to 512 and three dots are added, which gives 515; the limit applies to the
  // text before the dots.
  EXPECT_EQ(cut.size(), 515u);
  EXPECT_EQ(cut, std::string(512, 'a') + "...");
  // A cut through a multi-byte character is made safe when written.
  SessionEvent ev;
  // The two-byte character starts at byte 512, so the cut keeps only its first byte, \xC3. Writing
  // replaces that stray byte with U+FFFD, the bytes EF BF BD.
  ev.PromptContext = CutPromptContext(std::string(511, 'a') + "\xC3\xA9" + "tail");
  auto out = MarshalJSON(ev);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(std::string(511, 'a') + "\xEF\xBF\xBD..."), std::string::npos);
}

TEST(Inventory, RecordsTopLevelAndOneLevelDown) {
  InventoryCollector inv;
  Document doc;
  ASSERT_TRUE(doc.Parse(R"({"sessionId":"s","message":{"model":"m","content":[1]},"tags":["a"],"n":true})"));
  // The final true asks for list paths, which is where "tags[]" comes from; the Codex call below
  // passes false and gets only "list".
  RecordLine(inv, "claude", doc.Root(), ClaudeFieldMapping, true);
  auto built = inv.Build();
  const auto& fields = built.Tools.at("claude").Fields;
  // Returns null for a path that was not recorded, so presence is asserted before the first use of
  // a path that has to exist.
  auto find = [&](const std::string& path) -> const FieldRecord* {
    for (const auto& f : fields)
      if (f.JSONPath == path) return &f;
    return nullptr;
  };
  ASSERT_TRUE(find("sessionId"));
  EXPECT_EQ(find("sessionId")->MapsToSessionEvents, "session_id");
  EXPECT_EQ(find("sessionId")->InferredType, "string");
  EXPECT_EQ(find("message")->InferredType, "object");
  EXPECT_EQ(find("message")->MapsToSessionEvents, "");
  ASSERT_TRUE(find("message.model"));
  // Members one level down are recorded by name only: the type stays "unknown" even though the
  // value is a string, and the note says "shallow".
  EXPECT_EQ(find("message.model")->InferredType, "unknown");
  EXPECT_EQ(find("message.model")->MapsToSessionEvents, "model");
  EXPECT_EQ(find("message.model")->Notes, "shallow");
  EXPECT_EQ(find("message.content")->MapsToSessionEvents, "");
  EXPECT_EQ(find("tags[]")->InferredType, "array");
  EXPECT_EQ(find("n")->InferredType, "number");
  EXPECT_FALSE(find("message.content[]"));  // nothing deeper than one level
  auto unknown = inv.UnknownPaths();
  // Lists the paths without a mapping, in sorted order. sessionId and message.model are mapped and
  // so do not appear.
  EXPECT_EQ(unknown.at("claude"),
            (std::vector<std::string>{"message", "message.content", "n", "tags", "tags[]"}));

  // Codex records no list paths.
  ASSERT_TRUE(doc.Parse(R"({"payload":{"path":"a"},"list":[1]})"));
  RecordLine(inv, "codex", doc.Root(), CodexFieldMapping, false);
  EXPECT_EQ(inv.UnknownPaths().at("codex"), (std::vector<std::string>{"list", "payload"}));
}

TEST(Inventory, FirstRecordFixesTypeAndBuildOrdersByCount) {
  InventoryCollector inv;
  inv.RecordPath("codex", "b", "string", "", "");
  // The second record of "b" only raises its count to 2. Its type stays "string" and its mapping
  // stays empty, whatever this call passes.
  inv.RecordPath("codex", "b", "number", "model", "shallow");
  for (int i = 0; i < 3; i++) inv.RecordPath("codex", "a", "string", "x", "");
  inv.RecordPath("codex", "c", "null", "", "");
  inv.RecordPath("codex", "c", "null", "", "");
  inv.RecordPath("codex", "c", "null", "", "");
  for (int i = 0; i < 5; i++) inv.RecordPath("codex", "z", "object", "ts", "");
  inv.RecordSampleFile("codex", "/b.jsonl");
  inv.RecordSampleFile("codex", "/a.jsonl");
  inv.RecordSampleFile("codex", "/a.jsonl");
  auto built = inv.Build();
  const auto& t = built.Tools.at("codex");
  EXPECT_EQ(t.SampleFiles, (std::vector<std::string>{"/a.jsonl", "/b.jsonl"}));
  std::vector<std::string> order;
  for (const auto& f : t.Fields) order.push_back(f.JSONPath + ":" + std::to_string(f.Occurrences));
  // Higher counts come first; a and c tie at three and fall back to path order.
  EXPECT_EQ(order, (std::vector<std::string>{"z:5", "a:3", "c:3", "b:2"}));
  EXPECT_EQ(t.Fields[3].InferredType, "string");
  EXPECT_EQ(t.Fields[3].MapsToSessionEvents, "");
  auto json = MarshalJSON(built);
  ASSERT_TRUE(json);
  auto parsed = base::json::Parse(*json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["schema_version"], 1);
  EXPECT_EQ((*parsed)["overflow_fields"].size(), 13u);
  EXPECT_EQ((*parsed)["proposed_session_events_columns"].size(), 10u);
  // The first field is z, recorded with empty notes, and an empty note is left out of the JSON
  // altogether.
  EXPECT_FALSE((*parsed)["tools"]["codex"]["fields"][0].contains("notes"));
  EXPECT_NE(json->find("\n  \"generated_at\": "), std::string::npos);
}

TEST(Pause, EnvironmentAndMarkerFiles) {
  test::TempHome home;
  struct Case {
    const char* env;
    bool want;
  } cases[] = {{" YES ", true}, {"1", true}, {"true", true}, {"on", false}, {"2", false}, {"", false}};
  for (const auto& c : cases) {
    home.Set("VORN_CAPTURE_PAUSED", c.env);
    EXPECT_EQ(IsPaused(home.Home()), c.want) << c.env;
  }
  home.Unset("VORN_CAPTURE_PAUSED");
  std::string product = home.Root() + "/product";
  // The spaces around the path must be trimmed, or the marker written below would not be found.
  home.Set("VORN_HOME", " " + product + " ");
  EXPECT_FALSE(IsPaused(home.Home()));
  test::WriteFile(home.Home() + "/.vorn/pause-capture", "");
  EXPECT_FALSE(IsPaused(home.Home()));  // VORN_HOME names the product directory
  // This marker has a different name from the one under .vorn; either name pauses capture.
  test::WriteFile(product + "/capture-paused", "");
  EXPECT_TRUE(IsPaused(home.Home()));
  home.Unset("VORN_HOME");
  // With VORN_HOME gone, the .vorn/pause-capture file written earlier takes effect.
  EXPECT_TRUE(IsPaused(home.Home()));
  std::string other = home.Root() + "/other";
  home.Set("VORN_HOME", other);
  test::WriteFile(other + "/pause-capture/inside", "");  // a directory counts too
  // The home argument can be empty because VORN_HOME already names the product directory.
  EXPECT_TRUE(IsPaused(""));
}

}  // namespace
}  // namespace vorn::capture
