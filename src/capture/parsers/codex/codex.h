/*
 * Declares a line parser that adds no fields to LinesParser: the session id and model learned from
 * a transcript last only for its ParseLines call.
 */
#pragma once
// Codex rollout transcripts (JSON lines) as edit events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/lines_parser.h"

namespace vorn::capture::parsers::codex {

class Parser final : public capture::LinesParser {
 public:
  std::string Tool() const override { return "codex"; }
  Status ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                    const EventSink& sink, int64_t& badLines) override;
};

}  // namespace vorn::capture::parsers::codex
