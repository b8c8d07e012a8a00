#pragma once
// The `set` command group and `set key`, which stores the inference key.
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

std::unique_ptr<Command> newSetCommand(const Context& ctx);
std::unique_ptr<Command> newSetKeyCommand(const Context& ctx);

// Where the prompts of `set key` read. One stream serves both prompts, so piped input can
// answer the provider and the key; on a terminal the key is read without echo.
struct inferencePromptInput {
  std::istream* in = nullptr;
  int terminal_fd = -1;  // the descriptor behind `in` when it is a terminal, else -1
};
// For standard input: its descriptor is used for the key when it is a terminal.
inferencePromptInput stdinPromptInput();

// The numbered menu; returns the canonical provider id.
Result<std::string> promptInferenceProvider(inferencePromptInput& in, std::ostream& out);
// The trimmed key; "api key is required" when empty.
Result<std::string> promptInferenceKey(inferencePromptInput& in, std::ostream& out,
                                       std::string_view provider);
// Through the next newline (kept); the end of input is not an error.
Result<std::string> readInferencePromptLine(std::istream& in);

// The run of `set key` for the given flag values.
Status runSetKey(std::string_view providerFlag, std::string_view keyFlag, inferencePromptInput& in,
                 std::ostream& out);

// The root screen's inference-key line reads the key in effect.
void installRootInferenceKeySource();

}  // namespace vorn::cli
