#pragma once
// The hidden `capture` group: the entry points of git hooks, agent hooks and workers.
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"
#include "storage/capture_stage.h"

namespace vorn::cli {

std::unique_ptr<Command> newCaptureCommand(const Context& ctx);

// Body of `capture sync`: uploads the shareable staged rows and prints their counts unless
// quiet. Without upload credentials a quiet run ends silently.
Status runCaptureSync(const Context& ctx, std::ostream& output, bool quiet);
// The push's warning line about failed capture uploads (with its newline); empty when none failed.
std::string captureUploadFailureWarning(const storage::CaptureUploadFailures& failures);

// The "transcript_path" of an agent hook's JSON on fd (empty when there is none); only a
// read failure is an error.
Result<std::string> transcriptPathFromStdin(int fd);
// "claude", "codex" or "cursor" by the folder the path lies under; "claude" otherwise.
std::string inferTranscriptTool(std::string_view path);

}  // namespace vorn::cli
