/*
 * Implements `set key`, which takes a provider and an API key from flags or prompts and saves them
 * for inference. The run handler builds one prompt input over standard input and hands it to
 * runSetKey, which asks only for the values the flags leave blank, provider first. Both prompts
 * share that input, so piped text is consumed in the same order. The last function connects the
 * stored key to the root screen.
 */
#include "cli/set.h"

#include <unistd.h>

#include <iostream>

#include "base/strings.h"
#include "cli/style.h"
#include "inference/inference.h"
#include "platform/terminal.h"

namespace vorn::cli {

using base::TrimSpace;

std::unique_ptr<Command> newSetCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "set";
  cmd->short_desc = "Configure local vorn settings";
  cmd->AddCommand(newSetKeyCommand(ctx));
  return cmd;
}

std::unique_ptr<Command> newSetKeyCommand(const Context&) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "key";
  cmd->short_desc = "Set the API key vorn uses for local inference";
  cmd->long_desc =
      "Set the API key vorn uses for local inference.\n"
      "\n"
      "The key is stored in ~/.vorn/inference.json or $VORN_HOME/inference.json and replaces any previous "
      "inference key.";
  cmd->Flags().String("provider", "", "inference provider: anthropic or openai");
  cmd->Flags().String("key", "", "API key to store; omit to paste interactively");
  cmd->run = [](Command& c, const Args&) -> Status {
    inferencePromptInput in = stdinPromptInput();
    // An omitted flag and a blank one both arrive as text that trims to nothing, which makes
    // runSetKey prompt.
    return runSetKey(c.Flags().GetString("provider").value_or(""), c.Flags().GetString("key").value_or(""),
                     in, c.OutOrStdout());
  };
  return cmd;
}

inferencePromptInput stdinPromptInput() {
  inferencePromptInput in;
  in.in = &std::cin;
  // Piped input leaves the descriptor at -1, which sends the key prompt to the shared stream
  // instead of the no-echo read.
  if (platform::IsTerminal(STDIN_FILENO)) in.terminal_fd = STDIN_FILENO;
  return in;
}

Result<std::string> readInferencePromptLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only bad() counts as a failure: getline also sets the fail bit when input ends with nothing
  // read, and that should give an empty line for the callers to reject.
  if (in.bad()) return Fail("read input: input/output error");
  // The end-of-file bit is set when no newline closed the line, so `openai` at the end of input
  // comes back without one.
  if (!in.eof()) line.push_back('\n');
  return line;
}

Result<std::string> promptInferenceProvider(inferencePromptInput& in, std::ostream& out) {
  out << section("Inference provider") << "\n";
  out << "  " << command("1") << "  Anthropic\n";
  out << "  " << command("2") << "  OpenAI\n";
  out << "\n" << muted("Choose provider [1-2]:") << " " << std::flush;
  auto line = readInferencePromptLine(*in.in);
  if (!line) return Fail(line.error());
  std::string answer = base::ToLower(TrimSpace(*line));
  if (answer.empty()) return Fail("provider is required");
  // A number is settled in this branch and never reaches the name lookup: 2 gives openai, 3 fails
  // as out of range. Other text, such as ` OpenAI `, is trimmed and lowercased, then normalized as
  // a name.
  if (auto n = base::ParseInt(answer)) {
    if (*n == 1) return std::string("anthropic");
    if (*n == 2) return std::string("openai");
    return Fail("selection " + std::to_string(*n) + " out of range");
  }
  return inference::NormalizeProvider(answer);
}

Result<std::string> promptInferenceKey(inferencePromptInput& in, std::ostream& out,
                                       std::string_view provider) {
  out << muted("Paste " + inference::ProviderDisplay(provider) + " API key:") << " " << std::flush;
  std::string answer;
  if (in.terminal_fd >= 0) {
    auto line = platform::ReadLineNoEcho(in.terminal_fd);
    if (!line) return Fail(line.error());
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    out << "\n";
    answer = *line;
  } else {
    auto line = readInferencePromptLine(*in.in);
    if (!line) return Fail(line.error());
    answer = *line;
  }
  // Also removes the newline that readInferencePromptLine keeps.
  answer = TrimSpace(answer);
  if (answer.empty()) return Fail("api key is required");
  return answer;
}

Status runSetKey(std::string_view providerFlag, std::string_view keyFlag, inferencePromptInput& in,
                 std::ostream& out) {
  std::string provider = TrimSpace(providerFlag);
  if (provider.empty()) {
    auto chosen = promptInferenceProvider(in, out);
    if (!chosen) return Fail(chosen.error());
    provider = *chosen;
  }
  // Covers a flag value, which arrives unchecked. It runs before the key prompt, so a bad provider
  // fails before the user pastes a key, and the prompt can show the provider's name.
  auto normalized = inference::NormalizeProvider(provider);
  if (!normalized) return Fail(normalized.error());
  std::string key = TrimSpace(keyFlag);
  if (key.empty()) {
    auto typed = promptInferenceKey(in, out, *normalized);
    if (!typed) return Fail(typed.error());
    key = *typed;
  }
  // Reached only with a normalized provider and a non-empty key, so a failed prompt leaves the
  // stored key untouched.
  if (auto st = inference::Save({*normalized, key, {}}); !st) return Fail(st.error());
  out << labelValue(inference::ProviderDisplay(*normalized), "key saved") << "\n";
  return {};
}

void installRootInferenceKeySource() {
  // Resolves anew on each call, so the root screen shows the key in effect at that moment.
  rootInferenceKeySource = []() -> std::optional<RootInferenceKey> {
    auto creds = inference::Resolve();
    if (!creds) return std::nullopt;
    return RootInferenceKey{creds->Provider, creds->APIKey};
  };
}

}  // namespace vorn::cli
