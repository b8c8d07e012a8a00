#include "base/strings.h"
#include "capture/parsers/claude/claude.h"
#include "capture/parsers/codex/codex.h"
#include "capture/parsers/parsers.h"

namespace vorn::capture::parsers {

std::string SourceSessionID(std::string_view tool, std::string_view path) {
  std::string base = base::path::Base(path);
  std::string stem = base::TrimSuffix(base, ".jsonl");
  std::string dir = base::path::Dir(path);
  bool subagent = base::path::Base(dir) == "subagents";
  std::string parent = base::path::Base(base::path::Dir(dir));
  if (tool == "claude") {
    if (subagent && parent != ".") return parent + ":subagent:" + stem;
    return stem;
  }
  if (tool == "cursor") {
    if (stem.empty()) stem = base;
    if (subagent) return "cursor:" + parent + ":subagent:" + stem;
    return "cursor:" + stem;
  }
  return stem;
}

Status ParseLines(std::string_view tool, TranscriptLines& lines, const std::string& sourcePath,
                  const std::string& repoRoot, InventoryCollector* inventory, const EventSink& sink,
                  int64_t& badLines) {
  badLines = 0;
  if (tool == "claude") {
    claude::Parser p;
    p.Inventory = inventory;
    auto st = p.ParseLines(lines, sourcePath, repoRoot, sink);
    badLines = p.LastBadLines;
    return st;
  }
  if (tool == "codex") {
    codex::Parser p;
    p.Inventory = inventory;
    return p.ParseLines(lines, sourcePath, repoRoot, sink, badLines);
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

}  // namespace vorn::capture::parsers
