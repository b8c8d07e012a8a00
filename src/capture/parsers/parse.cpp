/*
 * Turns discovered transcripts into session events by picking a parser from the tool name. Raw
 * bytes are wrapped as a line source and go through ParseLines, which builds a parser for that one
 * call. Files go through the parsers the caller supplies, with each source gathered in its own
 * entry, so one failure leaves the others intact. Session ids derived from paths follow each
 * tool's folder layout.
 */
#include <iostream>
#include <map>

#include "base/crypto.h"
#include "base/strings.h"
#include "capture/parsers/claude/claude.h"
#include "capture/parsers/codex/codex.h"
#include "capture/parsers/cursor/cursor.h"
#include "capture/parsers/parsers.h"
#include "termstyle/show_controls.h"

namespace vorn::capture::parsers {

std::string SourceSessionID(std::string_view tool, std::string_view path) {
  if (tool == "cursor") return cursor::cursorTranscriptSessionID(path);
  std::string stem = FallbackSessionID(path);
  if (tool == "claude") {
    // For "/p/abc/subagents/x.jsonl" the folder above "subagents" is "abc", giving
    // "abc:subagent:x". A bare "subagents/x.jsonl" has "." there, which names no session, so the
    // plain stem is returned.
    std::string dir = base::path::Dir(path);
    std::string parent = base::path::Base(base::path::Dir(dir));
    if (base::path::Base(dir) == "subagents" && parent != ".") return parent + ":subagent:" + stem;
  }
  return stem;
}

Status ParseLines(std::string_view tool, TranscriptLines& lines, const std::string& sourcePath,
                  const std::string& repoRoot, InventoryCollector* inventory, const EventSink& sink,
                  int64_t& badLines, repopath::Mapper* paths) {
  // Reset before the dispatch, so that an unknown tool name also leaves 0 and not the caller's old
  // count.
  badLines = 0;
  auto parse = [&](LinesParser& p) {
    p.Inventory = inventory;
    p.Paths = paths;
    return p.ParseLines(lines, sourcePath, repoRoot, sink, badLines);
  };
  if (tool == "claude") {
    claude::Parser p;
    return parse(p);
  }
  if (tool == "codex") {
    codex::Parser p;
    return parse(p);
  }
  if (tool == "cursor") {
    cursor::Parser p;  // no window: raw bytes are always a transcript
    return parse(p);
  }
  return {};
}

Result<std::vector<SessionEvent>> ParseBytes(std::string_view tool, const std::string& sourcePath,
                                             std::string_view raw, const std::string& repoRoot,
                                             InventoryCollector* inventory, int64_t& badLines) {
  TranscriptLines lines = TranscriptLines::FromBytes(raw);
  return CollectEvents([&](const EventSink& sink) {
    return ParseLines(tool, lines, sourcePath, repoRoot, inventory, sink, badLines);
  });
}

std::vector<SourceEvents> ParseAllPerSource(const std::vector<DiscoveredSession>& sessions,
                                            const std::string& repoRoot, const std::vector<Parser*>& parsers,
                                            std::ostream& warnings, const EventFilter& keep) {
  std::map<std::string, Parser*, std::less<>> byTool;
  for (Parser* p : parsers)
    if (p) byTool[p->Tool()] = p;
  std::vector<SourceEvents> out;
  for (const auto& source : sessions) {
    auto it = byTool.find(source.Tool);
    if (it == byTool.end()) continue;
    // The position this entry will have if its parse succeeds. A failed source adds nothing, so
    // the next one reuses its number: with A, B, C and B failing, C gets 1.
    const int index = static_cast<int>(out.size());
    // The database's conversations keep the ids their reader gave them.
    const bool fileID = source.Kind == "jsonl" && !source.SessionID.empty();
    SourceEvents entry{source, {}, std::nullopt};
    base::crypto::Sha256Stream hash;
    int64_t read = 0;
    bool fromFile = false;
    auto st = it->second->ParseFileEach(
        source.Path, repoRoot,
        [&](SessionEvent&& ev) -> Status {
          // The index and id are set before the filter runs, so keep judges the event as the
          // caller will see it.
          ev.SourceIndex = index;
          if (fileID) ev.SessionID = source.SessionID;
          if (!keep || keep(ev)) entry.Events.push_back(std::move(ev));
          return {};
        },
        [&](std::string_view chunk) {
          // Separates a parse that reported bytes from one that reported none; without it the
          // latter would carry the digest of empty input.
          fromFile = true;
          hash.Update(chunk);
          read += static_cast<int64_t>(chunk.size());
        });
    if (!st) {
      // A transcript's name is anyone's text: its escape sequences are shown, never sent.
      warnings << termstyle::ShowControls("warning: skip parse " + source.Path + " (" + source.Tool +
                                          "): " + st.error().message)
               << "\n";
      // Events gathered before the failure are dropped with the local entry, so no partial source
      // reaches the result.
      continue;
    }
    if (fromFile) entry.Read = ReadDigest{hash.Hex(), read};
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<SourceEvents> ParseAllPerSource(const std::vector<DiscoveredSession>& sessions,
                                            const std::string& repoRoot,
                                            const std::vector<Parser*>& parsers) {
  return ParseAllPerSource(sessions, repoRoot, parsers, std::cerr);
}

}  // namespace vorn::capture::parsers
