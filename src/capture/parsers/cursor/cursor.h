#pragma once
// Cursor sessions as events: its agent transcripts (JSON lines), its state database, and the
// readers the two share (tool names, raw values, patch text, the field inventory).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rawjson.h"
#include "capture/lines_parser.h"

namespace vorn::capture::parsers::cursor {

class Parser final : public capture::LinesParser {
 public:
  // The window of the state database's conversations, Unix ms; 0 means no bound. Transcripts
  // are read whole.
  int64_t Since = 0;
  int64_t Until = 0;

  // A ".jsonl" path is an agent transcript (the bad-line count is dropped); any other path is
  // the state database.
  Status ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                       const std::function<void(std::string_view)>& on_read) override;
  std::string Tool() const override { return "cursor"; }
  Status ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                    const EventSink& sink, int64_t& badLines) override;

 private:
  // The conversations of the state database that fall into the window and belong to repoRoot.
  Status parseStateDB(const std::string& path, const std::string& repoRoot, const EventSink& sink);
  // Texts of file versions by trimmed content id, for one database parse.
  std::map<std::string, std::string, std::less<>> contentCache;
};

// "cursor:" and the transcript's stem, or "cursor:<parent session>:subagent:<stem>" for a file
// in a subagents folder; the base name when the stem is empty.
std::string cursorTranscriptSessionID(std::string_view path);

// Trimmed, lower-cased, one trailing "_v2" removed.
std::string normalizeToolName(std::string_view name);
// A JSON integer, or a floating number truncated toward zero; 0 for anything else.
int64_t rawInt64(const std::optional<base::rawjson::Value>& v);
// One "edit" per file section of the patch that adds lines, FilePath mapped into repoRoot,
// each with its own copy of raw.
Status parsePatchText(std::string_view text, const std::string& sessionID, const std::string& model,
                      int64_t ts, const std::string& repoRoot, const RawMembers& raw, const EventSink& sink);
// Records the object's top-level keys for tool "cursor", as "<prefix>.<key>" when a prefix is given.
void recordShallow(InventoryCollector* inv, base::rawjson::Value obj, std::string_view prefix);
// The session-event field a Cursor JSON path feeds; empty when none.
std::string_view mapField(std::string_view path);

// A copy of proto as a tool call's event of this kind and file, with raw.
SessionEvent toolEvent(const SessionEvent& proto, std::string kind, std::string file, const RawMembers& raw);
// The member when it is an object.
std::optional<base::rawjson::Value> objectMember(const std::optional<base::rawjson::Value>& obj,
                                                 std::string_view key);
// The member's text (MemberText); empty without an object.
std::string memberText(const std::optional<base::rawjson::Value>& obj, std::string_view key);
// The "edits" of an object as a list of objects whose edit texts are strings; false when they
// are of another shape (then the call gives no events at all). None or null is an empty list.
bool readEdits(const std::optional<base::rawjson::Value>& obj, std::vector<base::rawjson::Value>& out);

}  // namespace vorn::capture::parsers::cursor
