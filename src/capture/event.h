#pragma once
// One normalised agent action and the lines one commit added to one file: what the transcript
// parsers produce, the matcher pairs, staging writes as JSON and the upload reads back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace vorn::capture {

// A source object's members: decoded key to the value's JSON text as the source wrote it.
using RawMembers = std::map<std::string, std::string>;

struct SessionEvent {
  std::string SessionID;
  std::string Tool;  // "claude", "codex" or "cursor"
  std::string Model;
  int64_t TS = 0;    // Unix ms; 0 when unknown
  std::string Kind;  // "edit", "tool_call", "message" or "tool_result"
  std::string FilePath;
  std::string OldText;
  std::string NewText;
  std::string PromptContext;
  std::optional<RawMembers> Raw;  // nullopt is written as null
  int SourceIndex = 0;            // in memory only

  bool IsEditEvent() const { return Kind == "edit"; }
};

struct CommitHunk {
  std::string CommitSHA;
  std::string FilePath;
  std::vector<std::string> AddedLines;
  int64_t CommitTime = 0;  // Unix ms
};

inline constexpr size_t kPromptContextBytes = 512;
// A message text as events carry it: its first 512 bytes and "..." when it is longer.
std::string CutPromptContext(std::string_view text);

// out += the event's JSON object: the ten keys in field order, every one written, Raw's
// values compacted. Fails (leaving out as it was) when a raw value is not valid JSON.
Status AppendJSON(std::string& out, const SessionEvent& ev);
Result<std::string> MarshalJSON(const SessionEvent& ev);

// Lenient reads of the JSON form: unknown keys ignored, missing or null ones give zero values,
// a wrong type is an error. Raw values are kept as their text.
Result<SessionEvent> SessionEventFromJSON(base::rawjson::Value v);
Result<std::vector<SessionEvent>> SessionEventsFromJSON(base::rawjson::Value v);

}  // namespace vorn::capture
