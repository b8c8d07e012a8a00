#pragma once
// The parser contract and the dispatch of raw transcript bytes by tool name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.h"
#include "capture/parser.h"
#include "capture/transcript.h"

namespace vorn::capture::parsers {

using Parser = capture::Parser;

// The session id a transcript path gives: its stem; for Claude Code subagents
// "<parent session>:subagent:<stem>"; for Cursor "cursor:" in front.
std::string SourceSessionID(std::string_view tool, std::string_view path);

// Raw transcript bytes of a named tool ("claude", "codex"); any other name gives no events,
// a count of 0 and no error. badLines is set also when the parse fails.
Result<std::vector<SessionEvent>> ParseBytes(std::string_view tool, const std::string& sourcePath,
                                             std::string_view raw, const std::string& repoRoot,
                                             InventoryCollector* inventory, int64_t& badLines);
// The same over any line source, each event handed to sink as it is made.
Status ParseLines(std::string_view tool, TranscriptLines& lines, const std::string& sourcePath,
                  const std::string& repoRoot, InventoryCollector* inventory, const EventSink& sink,
                  int64_t& badLines);

}  // namespace vorn::capture::parsers
