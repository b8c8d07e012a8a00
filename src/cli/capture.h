#pragma once
// The hidden `capture` group: the entry points of git hooks, agent hooks and workers.
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"
#include "hooks/run.h"
#include "storage/capture_stage.h"

namespace vorn::cli {

std::unique_ptr<Command> newCaptureCommand(const Context& ctx);

// Body of `capture sync`: first captures the ranges pushes kept for later (their problems are
// warnings on errors unless quiet), then uploads the shareable staged rows and prints their
// counts unless quiet. Without upload credentials a quiet run ends silently after the capture.
Status runCaptureSync(const Context& ctx, std::ostream& output, std::ostream& errors, bool quiet);
// The push's warning line about failed capture uploads (with its newline); empty when none failed.
std::string captureUploadFailureWarning(const storage::CaptureUploadFailures& failures);
// What `capture push` runs: the pre-push pipeline, one outcome per captured range.
extern std::function<std::vector<hooks::PushOutcome>(hooks::Context, const hooks::PushOptions&)> runPushHook;
// What `capture push --stdin` reads: the pre-push hook's lines, up to a bound far beyond any push.
std::string readPushedRefs(int fd);
// The --tools value split at ",", each part lower-cased and trimmed, empty parts dropped.
std::vector<std::string> splitCaptureTools(std::string_view text);
// The staged (or skipped) line and the queued line on out, one warning line per failed step on err.
// A capture that failed has no staged line; a repository that opted out gets no line at all;
// quiet (`git push -q`) leaves the warnings alone.
void printPushOutcome(const hooks::PushOutcome& outcome, std::ostream& out, std::ostream& err,
                      bool quiet = false);
// Whether cmd is the pre-push hook's `capture push --stdin` under a `git push` that is quiet
// (-q), read from that git's command line.
bool quietGitPush(const Command& cmd);

// The "transcript_path" of an agent hook's JSON on fd (empty when there is none); only a
// read failure is an error.
Result<std::string> transcriptPathFromStdin(int fd);
// "claude", "codex" or "cursor" by the folder the path lies under; "claude" otherwise.
std::string inferTranscriptTool(std::string_view path);

}  // namespace vorn::cli
