#pragma once
// Which agent tool stands behind a recorded session, from its command, source and process name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::agentprovenance {

struct Source {
  std::string SessionID;
  std::string Command;
  std::optional<std::string> Source;
  std::optional<std::string> ProcessName;
  std::string Provider;
  std::string ModelID;
  int64_t CreatedAt = 0;  // Unix ms
};

struct Record {
  std::string SessionID;
  std::string AgentTool;
  std::string Provider;
  std::string ModelID;
  std::optional<std::string> Source;
  std::optional<std::string> ProcessName;
  int64_t CreatedAt = 0;  // Unix ms
};

// "cursor", "claude", "codex", else the trimmed lower-cased source, else "unknown".
std::string InferTool(std::string_view command, std::string_view source, std::string_view processName);

Record Resolve(const Source& source);

}  // namespace vorn::agentprovenance
