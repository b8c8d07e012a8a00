#pragma once
// The hidden `capture` group: the entry points of git hooks, agent hooks and workers.
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

std::unique_ptr<Command> newCaptureCommand(const Context& ctx);

// The "transcript_path" of an agent hook's JSON on fd (empty when there is none); only a
// read failure is an error.
Result<std::string> transcriptPathFromStdin(int fd);
// "claude", "codex" or "cursor" by the folder the path lies under; "claude" otherwise.
std::string inferTranscriptTool(std::string_view path);

}  // namespace vorn::cli
