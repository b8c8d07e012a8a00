#pragma once
// The parser contract, the transcript sources of a repository on disk, and the dispatch of raw
// transcript bytes by tool name.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.h"
#include "capture/parser.h"
#include "capture/repopath/repopath.h"
#include "capture/transcript.h"

namespace vorn::capture::parsers {

using Parser = capture::Parser;

struct DiscoverOptions {
  std::string HomeDir;  // empty: the user's home directory
  std::string RepoRoot;
  int64_t Since = 0;  // the window of the pushed commits, Unix ms, both ends included
  int64_t Until = 0;
  std::string ClaudeDir;           // empty: <home>/.claude/projects
  std::string CodexDir;            // empty: <home>/.codex/sessions
  std::string CursorVSCDB;         // empty: Cursor's state database under the configuration folder
  std::vector<std::string> Tools;  // empty: claude, codex and cursor
};

struct DiscoveredSession {
  std::string Tool;  // "claude", "codex" or "cursor"
  std::string Path;  // the file to parse
  std::string Kind;  // "jsonl" for a transcript, "cursor_vscdb" for Cursor's state database
  std::string SessionID;
};

struct ToolProblem {
  std::string Tool;
  std::optional<Error> Err;
  // "<tool>: <error>", or the tool alone without an error.
  std::string String() const;
};

struct Discovery {
  std::vector<DiscoveredSession> Sessions;
  std::vector<ToolProblem> Problems;
  std::vector<std::string> ProblemStrings() const;
};

// The SHA-256 (lower-case hex) and the number of the bytes read from a file.
struct ReadDigest {
  std::string Hash;
  int64_t Bytes = 0;
};

struct SourceEvents {
  DiscoveredSession Source;
  std::vector<SessionEvent> Events;
  // For a transcript file: what the parse read of it.
  std::optional<ReadDigest> Read;
};

// Which events a caller keeps; the others are dropped as soon as they are made.
using EventFilter = std::function<bool(const SessionEvent&)>;

// Tool names lower-cased and trimmed, empty ones and repeats dropped, order kept; an empty
// list becomes claude, codex, cursor.
std::vector<std::string> NormalizeTools(const std::vector<std::string>& tools);

// The transcripts of the requested tools that may hold the repository's sessions of the
// window: Claude Code sessions (the repository's own project folders first, then other
// projects' sessions that mention the repository, newest first), Codex rollouts, Cursor agent
// transcripts (newest first), then Cursor's state database. A tool whose folders cannot be
// read is a problem; the call fails only when every tool that ran failed and nothing was found.
Result<Discovery> Discover(const DiscoverOptions& opts);

// Each source through the parser of its tool (a later parser of the same tool replaces an
// earlier one; a source without one is skipped). A source that fails to parse costs a warning
// line and only itself. Events carry their source's position in the result as SourceIndex and,
// for transcript files, the discovered session id. Only the events keep accepts are held (all
// of them without a filter).
std::vector<SourceEvents> ParseAllPerSource(const std::vector<DiscoveredSession>& sessions,
                                            const std::string& repoRoot, const std::vector<Parser*>& parsers,
                                            std::ostream& warnings, const EventFilter& keep = {});
// The same with the warnings on standard error.
std::vector<SourceEvents> ParseAllPerSource(const std::vector<DiscoveredSession>& sessions,
                                            const std::string& repoRoot, const std::vector<Parser*>& parsers);

// The session id a transcript path gives: its stem; for Claude Code subagents
// "<parent session>:subagent:<stem>"; for Cursor "cursor:" in front.
std::string SourceSessionID(std::string_view tool, std::string_view path);

// Raw transcript bytes of a named tool ("claude", "codex", "cursor" for its agent
// transcripts, with no window); any other name gives no events,
// a count of 0 and no error. badLines is set also when the parse fails.
Result<std::vector<SessionEvent>> ParseBytes(std::string_view tool, const std::string& sourcePath,
                                             std::string_view raw, const std::string& repoRoot,
                                             InventoryCollector* inventory, int64_t& badLines);
// The same over any line source, each event handed to sink as it is made; paths, when given,
// maps the paths against repoRoot and keeps its answers for the next call.
Status ParseLines(std::string_view tool, TranscriptLines& lines, const std::string& sourcePath,
                  const std::string& repoRoot, InventoryCollector* inventory, const EventSink& sink,
                  int64_t& badLines, repopath::Mapper* paths = nullptr);

}  // namespace vorn::capture::parsers
