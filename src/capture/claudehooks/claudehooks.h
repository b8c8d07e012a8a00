#pragma once
// The transcript-capture command hook in a repository's Claude Code settings.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorn::capture::claudehooks {

// A command containing this text is ours, whatever executable path precedes it.
inline constexpr std::string_view kTranscriptMarker = "vorn capture transcript";
// The same after an executable path that needed quotes.
inline constexpr std::string_view kQuotedTranscriptMarker = "vorn\" capture transcript";

// Adds one Stop and one SessionEnd group running "<vorn> capture transcript" to
// <repoRoot>/.claude/settings.json. Blank vornPath: the running executable. Every member this
// program does not own keeps its text (numbers and escapes as written) and is only re-indented.
Status MergeSettings(const std::string& repoRoot, const std::string& vornPath);

// ---- parts of the merge, open for tests ----

// The executable as one shell word for the hook command: double quotes when needed.
std::string shellQuote(std::string_view value);
// The command Claude Code runs for both events.
std::string transcriptCommand(std::string_view vornPath);
// The event's list (raw text, may be empty) with our group added unless one is there; compact JSON.
Result<std::string> mergeHookEvent(std::string_view existing, const std::string& command);
// The group's "hooks" list holds a command hook of ours.
bool hookGroupContainsMarker(const base::json::Json& group, const std::string& command);

}  // namespace vorn::capture::claudehooks
