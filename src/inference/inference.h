#pragma once
// The one language-model key for local inference: stored in inference.json in the home
// directory, else taken from the providers' usual environment variables.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::inference {

inline constexpr std::string_view kFileName = "inference.json";

struct Credentials {
  std::string Provider;  // "anthropic" or "openai"
  std::string APIKey;
  std::string Source;  // "inference.json", "ANTHROPIC_API_KEY" or "OPENAI_API_KEY"; not stored
};

// <home directory>/inference.json.
Result<std::string> Path();
// "anthropic" (also for "claude") or "openai", after trimming and lowering the case.
Result<std::string> NormalizeProvider(std::string_view provider);
// "Anthropic", "OpenAI", or the value trimmed.
std::string ProviderDisplay(std::string_view provider);

// Replaces the whole file (mode 0600 on every write).
Status Save(const Credentials& creds);
// nullopt when no file or an empty key is stored.
Result<std::optional<Credentials>> LoadStored();
// The stored key, else ANTHROPIC_API_KEY, else OPENAI_API_KEY. A damaged file is skipped.
std::optional<Credentials> Resolve();
// Leaves exactly one of ANTHROPIC_API_KEY and OPENAI_API_KEY set when a key resolves. A key the
// user's environment did not hold is named in platform::kExportedKeyVar, so git children and
// the agent programs run for MCP registration do not receive it.
void ApplyToEnvironment();

}  // namespace vorn::inference
