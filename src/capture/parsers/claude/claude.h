#pragma once
// Claude Code transcripts (JSON lines) as session events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.h"
#include "capture/parser.h"
#include "capture/transcript.h"

namespace vorn::capture::parsers::claude {

class Parser final : public capture::Parser {
 public:
  InventoryCollector* Inventory = nullptr;  // optional
  int64_t LastBadLines = 0;                 // of the most recent parse

  Result<std::vector<SessionEvent>> ParseFile(const std::string& path, const std::string& repoRoot) override;
  Status ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                       const std::function<void(std::string_view)>& on_read) override;
  std::string Tool() const override { return "claude"; }
  Result<std::vector<SessionEvent>> ParseBytes(std::string_view data, const std::string& sourcePath,
                                               const std::string& repoRoot);
  // Events go to sink line by line, so only the current line is held. Sets LastBadLines.
  Status ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                    const EventSink& sink);
};

}  // namespace vorn::capture::parsers::claude
