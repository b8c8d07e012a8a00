/*
 * Turns JSON-lines transcripts into edit events, from patch calls and file writes alone.
 * ParseLines reads the lines in order and carries the session id and model from line to line, so
 * an event gets the values last named at or before its own line. Lines without a payload object
 * give nothing, and a patch gives one event for each file section handed over by ForEachPatchFile.
 */
#include "capture/parsers/codex/codex.h"

#include <charconv>

#include "base/strings.h"
#include "capture/repopath/repopath.h"

namespace vorn::capture::parsers::codex {

using base::rawjson::Kind;
using base::rawjson::Value;

namespace {

// "timestamp_ms" when it is an integer above 0, else "timestamp" as RFC 3339, else 0.
int64_t lineTime(Value line) {
  if (auto ms = line.Find("timestamp_ms"); ms && ms->kind() == Kind::Number) {
    std::string_view raw = ms->raw();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // The whole token must be an integer: 1700000000000 is taken, while 1.7e12 stops at the dot
    // and leaves the time to "timestamp".
    if (ec == std::errc() && p == raw.data() + raw.size() && v > 0) return v;
  }
  if (auto ts = line.Find("timestamp")) return RFC3339Millis(RawText(ts)).value_or(0);
  return 0;
}

std::optional<Value> objectMember(Value obj, std::string_view key) {
  auto v = obj.Find(key);
  if (v && v->IsObject()) return v;
  return std::nullopt;
}

}  // namespace

Status Parser::ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                          const EventSink& sink, int64_t& badLines) {
  badLines = 0;
  if (Inventory && !base::IsBlank(sourcePath)) Inventory->RecordSampleFile("codex", sourcePath);
  // The path's id holds until a session_meta line names another; events already sent keep the old
  // one.
  std::string sessionID = FallbackSessionID(sourcePath);
  std::string model;
  repopath::Mapper own(repoRoot);
  repopath::Mapper& paths = Paths ? *Paths : own;
  return ForEachObjectLine(lines, badLines, [&](Value root) -> Status {
    if (Inventory) RecordLine(*Inventory, "codex", root, CodexFieldMapping, false);
    auto payload = objectMember(root, "payload");
    if (payload) {
      if (MemberText(root, "type") == "session_meta") {
        std::string id = MemberText(*payload, "session_id");
        if (!id.empty()) sessionID = std::move(id);
      }
      std::string m = MemberText(*payload, "model");
      // A payload without a model keeps the last one named, so an edit line need not repeat it.
      if (!m.empty()) model = std::move(m);
    }
    if (!payload) return {};
    SessionEvent proto;
    proto.SessionID = sessionID;
    proto.Tool = "codex";
    proto.Model = model;
    proto.TS = lineTime(root);
    proto.Kind = "edit";
    std::string itemType = MemberText(*payload, "type");
    std::string name = MemberText(*payload, "name");
    // "tool" stands in for the call's name only when "name" is empty.
    if (name.empty()) name = MemberText(*payload, "tool");
    Status st;
    if (name == "apply_patch" || itemType == "apply_patch") {
      std::string patch = MemberText(*payload, "arguments");
      if (patch.empty()) patch = MemberText(*payload, "input");
      // Copied once before the loop, then again into each event, because one patch may touch
      // several files.
      RawMembers raw = CopyMembers(*payload);
      ForEachPatchFile(patch, [&](const std::string& file, std::string added) {
        // The callback returns nothing, so after a sink failure the remaining files are skipped
        // here.
        if (!st) return;
        SessionEvent ev = proto;
        ev.FilePath = paths.Rel(file);
        ev.NewText = std::move(added);
        ev.Raw = raw;
        st = sink(std::move(ev));
      });
    } else if (name == "write_file" || name == "Write") {
      auto args = objectMember(*payload, "arguments");
      // "input" is tried when "arguments" is missing or not an object.
      if (!args) args = objectMember(*payload, "input");
      SessionEvent ev = proto;
      if (args) {
        std::string file = MemberText(*args, "path");
        if (file.empty()) file = MemberText(*args, "file_path");
        ev.FilePath = paths.Rel(file);
        ev.NewText = MemberText(*args, "content");
      }
      ev.Raw = CopyMembers(*payload);
      st = sink(std::move(ev));
    }
    return st;
  });
}

}  // namespace vorn::capture::parsers::codex
