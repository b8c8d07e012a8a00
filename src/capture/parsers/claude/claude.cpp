/*
 * Turns JSON-lines transcripts into session events: a line counts when its message holds a content
 * array, and each object block of that array gives at most one event. ParseLines fills a prototype
 * from the line (time, session, model); blockEvents copies it, sets the kind by block type and
 * hands the copy to the sink. Session and model are read afresh from each line, so no line depends
 * on an earlier one.
 */
#include "capture/parsers/claude/claude.h"

#include "base/strings.h"
#include "capture/repopath/repopath.h"

namespace vorn::capture::parsers::claude {

using base::rawjson::Value;

namespace {

// Unix ms, or 0 when the timestamp is missing or does not parse.
int64_t lineTime(Value line) {
  auto ts = line.Find("timestamp");
  if (!ts) return 0;
  return RFC3339Millis(RawText(ts)).value_or(0);
}

Status blockEvents(Value block, const SessionEvent& proto, repopath::Mapper& paths, const EventSink& sink) {
  std::string type = MemberText(block, "type");
  SessionEvent ev = proto;
  if (type == "tool_use") {
    ev.Raw = CopyMembers(block);
    std::string name = MemberText(block, "name");
    auto in = block.Find("input");
    std::optional<Value> input;
    if (in && in->IsObject()) input = in;
    auto text = [&](std::string_view key) { return input ? MemberText(*input, key) : std::string(); };
    if (name == "Edit" || name == "MultiEdit" || name == "StrReplace") {
      ev.Kind = "edit";
      ev.FilePath = paths.Rel(text("file_path"));
      ev.OldText = text("old_string");
      ev.NewText = text("new_string");
      // newText is read only when new_string gave nothing; an edit that only deletes ends with
      // both empty and is still sent.
      if (ev.NewText.empty()) ev.NewText = text("newText");
    } else if (name == "Write" || name == "write_file") {
      ev.Kind = "edit";
      ev.FilePath = paths.Rel(text("file_path"));
      ev.NewText = text("content");
    } else {
      ev.Kind = "tool_call";
    }
  } else if (type == "tool_result") {
    ev.Kind = "tool_result";
    ev.Raw = CopyMembers(block);
  } else if (type == "text") {
    ev.Kind = "message";
    ev.PromptContext = CutPromptContext(MemberText(block, "text"));
    ev.Raw = CopyMembers(block);
  } else {
    // Returning success lets the line's remaining blocks go on.
    return {};  // thinking blocks, images and the like
  }
  return sink(std::move(ev));
}

}  // namespace

Status Parser::ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                          const EventSink& sink, int64_t& badLines) {
  badLines = 0;
  if (Inventory && !base::IsBlank(sourcePath)) Inventory->RecordSampleFile("claude", sourcePath);
  const std::string fallback = FallbackSessionID(sourcePath);
  repopath::Mapper own(repoRoot);
  // A mapper set by the caller is shared across parses; without one, this call's own mapper is
  // used and dropped at the end.
  repopath::Mapper& paths = Paths ? *Paths : own;
  auto done = ForEachObjectLine(lines, badLines, [&](Value root) -> Status {
    if (Inventory) RecordLine(*Inventory, "claude", root, ClaudeFieldMapping, true);
    auto message = root.Find("message");
    if (!message || !message->IsObject()) return {};
    auto content = message->Find("content");
    if (!content || !content->IsArray()) return {};
    SessionEvent proto;
    proto.Tool = "claude";
    proto.TS = lineTime(root);
    proto.SessionID = MemberText(root, "sessionId");
    if (proto.SessionID.empty()) proto.SessionID = fallback;
    proto.Model = MemberText(*message, "model");
    Status st;
    content->ForEachElement([&](Value block) {
      // The callback cannot stop the iteration, so the first sink failure is kept in st and the
      // later blocks are passed over.
      if (st && block.IsObject()) st = blockEvents(block, proto, paths, sink);
    });
    return st;
  });
  LastBadLines = badLines;
  return done;
}

}  // namespace vorn::capture::parsers::claude
