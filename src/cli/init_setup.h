#pragma once
// Agent setup of `vorn init`: the Claude Code transcript hooks, the MCP registrations with
// Cursor, Claude Code and Codex, and the AGENTS.md offer. Front ends are declared in cli/init.h.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/context.h"

namespace vorn::cli {

struct initSetupOptions {
  std::string RepoRoot;
  bool Quiet = false;
  std::istream* In = nullptr;   // absent: standard input (never read when quiet)
  std::ostream* Out = nullptr;  // absent: standard output
  std::ostream* Err = nullptr;  // absent: standard error
};

// MCP registrations, then the AGENTS.md offer; only a missing executable path is an error.
Status runInitRepoSetup(const initSetupOptions& opts);

// ---- parts, open for tests ----

inline constexpr std::string_view kAgentsMDMarker = "Version control: plain Git";
std::string_view agentsMDBlock();

// "env", "VORN_BINARY=<vorn>", the vorn-mcp path.
std::vector<std::string> mcpLaunchCommand(const std::string& vornPath, const std::string& mcpPath);
// vorn-mcp beside the executable, else on the search path, else in ~/.local/bin.
Result<std::string> resolveMCPBinary(const std::string& vornPath);
struct mcpRegistration {
  std::vector<std::string> names;  // the clients that now know the server, in the order tried
  Status codex;                    // why ~/.codex/config.toml could not take the table
};
mcpRegistration registerMCPClients(const Context& ctx, const std::string& vornPath,
                                   const std::string& mcpPath);

struct combinedOutput {
  std::string out;  // standard output and standard error together
  Status status;    // "exit status N" for a non-zero exit
};
combinedOutput runCombined(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

// Appends the [mcp_servers.vorn] table to an existing ~/.codex/config.toml that lacks it.
Result<bool> mergeCodexMCPServer(const std::string& vornPath, const std::string& mcpPath);
// A TOML basic string: backslash and double quote escaped, control characters as \u escapes.
std::string tomlBasicString(std::string_view s);

Status offerInitAgentsMD(const initSetupOptions& opts);
Result<bool> appendAgentsMDSnippet(const std::string& repoRoot, std::string_view existing);

// The executable to name in agent settings: argv[0] made absolute, or plain `vorn` when that
// lies in a shared temp folder.
Result<std::string> agentVORNPath();
// The same rule for the MCP server: plain `vorn-mcp` for one in a shared temp folder.
std::string agentMCPPath(const std::string& mcpPath);

}  // namespace vorn::cli
