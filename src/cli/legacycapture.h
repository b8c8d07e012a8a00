#pragma once
// Removal of the retired background capture: its launchd agent, the shell profile blocks, the
// launchd variables pointing at its proxy and the Codex provider routed through it. Never
// fails: problems come back as warnings.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

struct legacyCleanupResult {
  bool CleanedLaunchAgent = false;
  bool CleanedShellBlocks = false;
  bool CleanedEnv = false;
  bool CleanedCodexConfig = false;
  std::vector<std::string> Warnings;  // in the order they arose
};

// Runs a program; its output is standard output and standard error together.
using legacyRunner = std::function<Result<std::string>(const Context& ctx, const std::string& name,
                                                       const std::vector<std::string>& args)>;

// Empty run: execLegacyRunner (launchctl where it exists; elsewhere its steps are skipped).
legacyCleanupResult cleanupLegacyAmbientCapture(const Context& ctx, const legacyRunner& run = {});
// For the pre-run hook: prints only the warnings, as "Legacy capture cleanup" warning lines.
void cleanupLegacyAmbientCaptureQuiet(const Context& ctx, std::ostream& errOut);
// The init variant, cleanupLegacyAmbientCaptureFromInit, is declared in cli/init.h.

Result<std::string> execLegacyRunner(const Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args);

// ---- parts of the cleanup, open for tests ----

inline constexpr std::string_view kLegacyBlockStart = "# >>> vorn ambient capture >>>";
inline constexpr std::string_view kLegacyBlockEnd = "# <<< vorn ambient capture <<<";

std::string legacyLaunchAgentPath(const std::string& home);
std::string legacyLaunchAgentTarget();
// The Anthropic and the OpenAI base URL of the retired proxy.
std::pair<std::string, std::string> legacyProxyBaseURLs();
std::vector<std::string> legacyShellProfilePaths(const std::string& home);
// The text without its marked blocks; changed tells whether one was cut.
std::string stripLegacyShellBlock(std::string_view text, bool* changed);
Result<bool> removeLegacyShellBlockFromFile(const std::string& path);

std::string legacyCodexConfigPath(const std::string& home);
std::vector<std::string> legacyCodexProxyHosts();
std::string findLegacyTOMLRootStringValue(const std::vector<std::string>& lines, std::string_view key);
std::string findLegacyTOMLTableStringValue(const std::vector<std::string>& lines, std::string_view header,
                                           std::string_view key);
bool legacyCodexHasProviderBlock(const std::vector<std::string>& lines);
bool legacyCodexBaseURLPointsAtProxy(std::string_view baseURL, const std::vector<std::string>& hosts);
bool legacyCodexConfigPointsAtRetiredProxy(std::string_view text);
bool removeLegacyCodexProviderAssignment(std::vector<std::string>& lines);
bool removeLegacyCodexProviderBlock(std::vector<std::string>& lines);
// The reverted text and whether anything was removed.
std::pair<std::string, bool> revertLegacyCodexConfigText(std::string_view text);
// True when the file was reverted (after its bytes were saved to a 0600 backup beside it).
Result<bool> revertLegacyCodexConfigFile(const std::string& path);

}  // namespace vorn::cli
