#pragma once
// Codex rollout transcripts (JSON lines) as edit events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.h"
#include "capture/parser.h"
#include "capture/transcript.h"

namespace vorn::capture::parsers::codex {

class Parser final : public capture::Parser {
 public:
  InventoryCollector* Inventory = nullptr;  // optional

  // The bad-line count is dropped here.
  Result<std::vector<SessionEvent>> ParseFile(const std::string& path, const std::string& repoRoot) override;
  Status ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                       const std::function<void(std::string_view)>& on_read) override;
  std::string Tool() const override { return "codex"; }
  // badLines is set also when the parse fails.
  Result<std::vector<SessionEvent>> ParseBytes(std::string_view data, const std::string& sourcePath,
                                               const std::string& repoRoot, int64_t& badLines);
  // Events go to sink line by line, so only the current line is held.
  Status ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                    const EventSink& sink, int64_t& badLines);
};

}  // namespace vorn::capture::parsers::codex
