/*
 * Names the agent tool behind a session by searching its command and process name for known words,
 * with the recorded source as the fallback, and copies the session's other fields around that
 * answer.
 */
#include "agentprovenance/agentprovenance.h"

#include "base/strings.h"

namespace vorn::agentprovenance {
namespace {

bool Contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

}  // namespace

std::string InferTool(std::string_view command, std::string_view source, std::string_view processName) {
  const std::string cmd = base::ToLower(command);
  const std::string proc = base::ToLower(processName);
  const std::string src = base::ToLower(base::TrimSpace(source));
  // Cursor runs other agents' models, so its own marker wins over a model or tool word.
  if (src == "cursor" || Contains(cmd, "cursor") || Contains(proc, "cursor")) return "cursor";
  // Order matters: a command with both words, such as "codex review claude.md", gives "claude".
  if (Contains(cmd, "claude") || Contains(proc, "claude")) return "claude";
  if (Contains(cmd, "codex") || Contains(proc, "codex")) return "codex";
  if (!src.empty()) return src;
  return "unknown";
}

Record Resolve(const Source& source) {
  Record r;
  r.SessionID = source.SessionID;
  // Absent optional fields read as empty text here, while the record keeps them as they came.
  r.AgentTool = InferTool(source.Command, source.Source.value_or(""), source.ProcessName.value_or(""));
  r.Provider = base::TrimSpace(source.Provider);
  r.ModelID = base::TrimSpace(source.ModelID);
  r.Source = source.Source;
  r.ProcessName = source.ProcessName;
  r.CreatedAt = source.CreatedAt;
  return r;
}

}  // namespace vorn::agentprovenance
