/*
 * Renders a session's events as text blocks tagged with their tool, empty only when there are no
 * events, and trims overlong text at a line break, noting the bytes dropped.
 */
#include <fmt/format.h>

#include "capture/extract/extract.h"

namespace vorn::capture::extract {

std::string FormatSessionContent(std::string_view, std::string_view,
                                 const std::vector<SessionEvent>& events) {
  std::string out;
  for (const auto& ev : events) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += ev.Tool;
    out += "] ";
    if (ev.Kind == "edit") {
      out += "edit ";
      out += ev.FilePath;
      out += '\n';
      out += ev.NewText;
      continue;
    }
    out += ev.Kind;
    if (!ev.PromptContext.empty()) {
      out += ' ';
      out += ev.PromptContext;
    }
  }
  return out;
}

std::string CapSessionContent(std::string text) {
  if (text.size() <= maxSessionContentBytes) return text;
  // With a limit of 10, "abc\ndefghijk" is cut at index 3: "abc" stays and 9 bytes, newline
  // included, count as omitted.
  size_t cut = text.rfind('\n', maxSessionContentBytes - 1);
  if (cut == std::string::npos || cut == 0) cut = maxSessionContentBytes;
  size_t omitted = text.size() - cut;
  text.resize(cut);
  text += fmt::format("\n[vorn] truncated {} bytes omitted", omitted);
  return text;
}

}  // namespace vorn::capture::extract
