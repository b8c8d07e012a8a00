#pragma once
// Claude Code transcripts (JSON lines) as session events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/lines_parser.h"

namespace vorn::capture::parsers::claude {

class Parser final : public capture::LinesParser {
 public:
  int64_t LastBadLines = 0;  // of the most recent parse, whichever way it came

  std::string Tool() const override { return "claude"; }
  Status ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                    const EventSink& sink, int64_t& badLines) override;
};

}  // namespace vorn::capture::parsers::claude
