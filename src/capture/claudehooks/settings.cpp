// The transcript hook in <repo>/.claude/settings.json: one group per event, everything else
// kept as the user wrote it.
#include <array>

#include "base/files.h"
#include "base/strings.h"
#include "capture/claudehooks/claudehooks.h"
#include "capture/claudehooks/rawjson.h"
#include "hooks/hooks.h"

namespace vorn::capture::claudehooks {

namespace {

using base::json::Json;

constexpr std::array<std::string_view, 2> kEvents = {"Stop", "SessionEnd"};

// The executable to name in the hook: the running one, or plain `vorn` when it sits in a
// shared temp folder.
Result<std::string> hookExecutable(const std::string& vornPath) {
  if (!base::IsBlank(vornPath)) return vornPath;
  auto path = hooks::installVORNPath();
  if (!path) return path;
  if (path->empty()) return std::string("vorn");
  return path;
}

std::string newGroup(const std::string& command) {
  Json hook = {{"async", true}, {"command", command}, {"type", "command"}};
  Json group = {{"hooks", Json::array({hook})}};
  return rawjson::encodeValue(group);
}

}  // namespace

std::string shellQuote(std::string_view value) {
  if (value.empty()) return "\"\"";
  if (value.find_first_of(" \t\n\"'$\\`") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string transcriptCommand(std::string_view vornPath) {
  return shellQuote(vornPath) + " capture transcript";
}

bool hookGroupContainsMarker(const Json& group, const std::string& command) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& hook : *hooks) {
    if (!hook.is_object()) continue;
    auto cmd = hook.find("command");
    if (cmd == hook.end() || !cmd->is_string()) continue;
    const auto& text = cmd->get_ref<const std::string&>();
    if (text.find(kTranscriptMarker) != std::string::npos ||
        text.find(kQuotedTranscriptMarker) != std::string::npos || text == command) {
      return true;
    }
  }
  return false;
}

Result<std::string> mergeHookEvent(std::string_view existing, const std::string& command) {
  Json groups = Json::array();
  if (!existing.empty()) {
    // Decoding replaces invalid UTF-8, as the writer would anyway.
    auto parsed = base::json::Parse(base::json::SanitizeUTF8(existing));
    if (!parsed) return Fail(parsed.error());
    if (parsed->is_array()) {
      for (const auto& g : *parsed) {
        if (!g.is_object() && !g.is_null())
          return Fail(std::string("json: cannot unmarshal ") + g.type_name() + " into a hook group");
      }
      groups = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(std::string("json: cannot unmarshal ") + parsed->type_name() +
                  " into a list of hook groups");
    }
  }
  bool present = false;
  for (const auto& g : groups) present = present || hookGroupContainsMarker(g, command);
  std::string out = rawjson::encodeValue(groups);
  if (present) return out;
  std::string group = newGroup(command);
  return out == "[]" ? "[" + group + "]" : out.substr(0, out.size() - 1) + "," + group + "]";
}

Status MergeSettings(const std::string& repoRoot, const std::string& vornPath) {
  if (base::IsBlank(repoRoot)) return Fail("repo root required");
  auto exe = hookExecutable(vornPath);
  if (!exe) return Fail(exe.error());

  // The settings are the repository's: never read or written where a link leads out of it.
  auto file =
      base::files::ResolveUserFile(base::path::Join({repoRoot, ".claude", "settings.json"}), repoRoot);
  if (!file) return Fail(file.error());
  const std::string& path = file->path;
  if (auto st = base::files::MkdirAll(base::path::Dir(file->real), 0755); !st) return st;

  auto content = base::files::ReadRegularIfExists(file->real);
  if (!content) return Fail(content.error());
  rawjson::RawObject settings;
  if (*content) {
    auto parsed = rawjson::parseObject(**content);
    if (!parsed) return Fail(Wrap("parse " + path, parsed.error()));
    if (*parsed) settings = std::move(**parsed);
  }

  rawjson::RawObject hooksObj;
  if (auto it = settings.find("hooks"); it != settings.end()) {
    auto parsed = rawjson::parseObject(it->second);
    if (!parsed) return Fail(Wrap("parse hooks", parsed.error()));
    if (*parsed) hooksObj = std::move(**parsed);
  }

  const std::string command = transcriptCommand(*exe);
  for (std::string_view event : kEvents) {
    std::string existing;
    if (auto it = hooksObj.find(std::string(event)); it != hooksObj.end()) existing = it->second;
    auto merged = mergeHookEvent(existing, command);
    if (!merged) return Fail(Wrap("merge " + std::string(event) + " hook", merged.error()));
    hooksObj[std::string(event)] = std::move(*merged);
  }

  // Every member not rebuilt above goes out as it came in, only compacted and re-indented.
  for (auto& [key, raw] : hooksObj) {
    if (key != kEvents[0] && key != kEvents[1]) raw = rawjson::compact(raw);
  }
  for (auto& [key, raw] : settings) {
    if (key != "hooks") raw = rawjson::compact(raw);
  }
  settings["hooks"] = rawjson::encodeObject(hooksObj);

  std::string out = rawjson::indent(rawjson::encodeObject(settings)) + "\n";
  // A file that already says this is left as it is, so a second init touches nothing.
  if (*content && **content == out) return {};
  return base::files::WriteUserFile(*file, out, 0644);
}

}  // namespace vorn::capture::claudehooks
