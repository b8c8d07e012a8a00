/*
 * Turns agent transcripts into session events and defines the helpers that the state database
 * reader also uses. ParseFileEach picks the route by file suffix. For a transcript, ParseLines
 * keeps the session id and model across lines, builds a prototype per line and passes each content
 * block to blockEvents, which sends tool calls on to toolUseEvents. There the normalized tool name
 * decides between edits, patches and plain tool calls. A sink failure ends the parse and is
 * returned.
 */
#include "capture/parsers/cursor/cursor.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "capture/repopath/repopath.h"

namespace vorn::capture::parsers::cursor {

using base::rawjson::Kind;
using base::rawjson::Value;

namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";

// The first value whose trimmed form is not empty, kept untrimmed.
std::string firstNonBlank(const std::optional<Value>& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = memberText(obj, key);
    if (!base::IsBlank(v)) return v;
  }
  return {};
}

// Tries the ms number first, then the three text fields in order; one that does not parse or is
// not above 0 gives way to the next.
int64_t lineTime(Value line) {
  if (int64_t ms = rawInt64(line.Find("timestamp_ms")); ms > 0) return ms;
  for (std::string_view key : {"timestamp", "createdAt", "created_at"}) {
    auto t = RFC3339Millis(MemberText(line, key));
    if (t && *t > 0) return *t;
  }
  return 0;
}

// From the first begin marker through the first end marker after it (or to the end).
std::string embeddedPatch(std::string_view command) {
  // A shell command may wrap the patch in other text, such as a here-document, so only the part
  // between the markers is cut out.
  size_t begin = command.find(kBeginPatch);
  if (begin == std::string_view::npos) return {};
  std::string_view rest = command.substr(begin);
  size_t end = rest.find(kEndPatch);
  if (end == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, end + kEndPatch.size()));
}

// Gives the events of one tool_use block. A multiedit gives one per entry and a patch one per
// file; a shell command without a patch gives none, and a name not listed here becomes a
// "tool_call".
Status toolUseEvents(Value block, const SessionEvent& proto, const std::string& repoRoot,
                     const EventSink& sink) {
  std::string name = normalizeToolName(MemberText(block, "name"));
  std::optional<Value> input = objectMember(block, "input");
  RawMembers raw = CopyMembers(block);
  auto event = [&](std::string kind, std::string file) {
    return toolEvent(proto, std::move(kind), std::move(file), raw);
  };
  auto filePath = [&] {
    return repopath::Rel(firstNonBlank(input, {"path", "file_path", "relativeWorkspacePath"}), repoRoot);
  };

  if (name == "edit" || name == "edit_file" || name == "strreplace") {
    SessionEvent ev = event("edit", filePath());
    ev.OldText = firstNonBlank(input, {"old_string", "oldString"});
    // The first key with visible text wins, so a whitespace-only new_string passes on to the later
    // keys.
    ev.NewText = firstNonBlank(input, {"new_string", "newString", "content", "contents"});
    return sink(std::move(ev));
  }
  if (name == "write" || name == "write_file") {
    SessionEvent ev = event("edit", filePath());
    ev.NewText = firstNonBlank(input, {"content", "contents"});
    return sink(std::move(ev));
  }
  if (name == "multiedit") {
    std::vector<Value> edits;
    // Edits of an unexpected shape drop this call alone; success is returned so that the parse
    // goes on.
    if (!readEdits(input, edits)) return {};
    std::string file = repopath::Rel(firstNonBlank(input, {"path", "file_path"}), repoRoot);
    for (Value e : edits) {
      std::optional<Value> edit = e;
      std::string added = firstNonBlank(edit, {"new_string", "newString"});
      // An entry that only deletes has no added text to link and gives no event.
      if (base::IsBlank(added)) continue;
      SessionEvent ev = event("edit", file);
      ev.OldText = firstNonBlank(edit, {"old_string", "oldString"});
      ev.NewText = std::move(added);
      if (auto st = sink(std::move(ev)); !st) return st;
    }
    return {};
  }
  if (name == "applypatch" || name == "apply_patch")
    return parsePatchText(memberText(input, "patch"), proto.SessionID, proto.Model, proto.TS, repoRoot, raw,
                          sink);
  if (name == "shell") {
    // Commands are searched for a patch because edits can also be made by applying one from the
    // shell.
    std::string patch = embeddedPatch(memberText(input, "command"));
    if (patch.empty()) return {};
    return parsePatchText(patch, proto.SessionID, proto.Model, proto.TS, repoRoot, raw, sink);
  }
  return sink(event("tool_call", filePath()));
}

Status blockEvents(Value block, const SessionEvent& proto, const std::string& repoRoot,
                   const EventSink& sink) {
  std::string type = MemberText(block, "type");
  if (type == "text") {
    std::string t = MemberText(block, "text");
    // Blank text blocks are dropped before an event is built.
    if (base::IsBlank(t)) return {};
    SessionEvent ev = proto;
    ev.Kind = "message";
    ev.PromptContext = CutPromptContext(t);
    ev.Raw = CopyMembers(block);
    return sink(std::move(ev));
  }
  if (type == "tool_result") {
    SessionEvent ev = proto;
    ev.Kind = "tool_result";
    ev.Raw = CopyMembers(block);
    return sink(std::move(ev));
  }
  if (type == "tool_use") return toolUseEvents(block, proto, repoRoot, sink);
  return {};
}

}  // namespace

// Takes an optional so that lookups can be chained: a missing parent gives an absent member rather
// than needing a test at each step.
std::optional<Value> objectMember(const std::optional<Value>& obj, std::string_view key) {
  if (!obj || !obj->IsObject()) return std::nullopt;
  auto v = obj->Find(key);
  if (v && v->IsObject()) return v;
  return std::nullopt;
}

std::string memberText(const std::optional<Value>& obj, std::string_view key) {
  return obj ? MemberText(*obj, key) : std::string();
}

// On false, out may already hold entries, so callers must not use it.
bool readEdits(const std::optional<Value>& input, std::vector<Value>& out) {
  if (!input) return false;
  auto edits = input->Find("edits");
  if (!edits || edits->IsNull()) return true;
  if (!edits->IsArray()) return false;
  bool ok = true;
  edits->ForEachElement([&](Value e) {
    // Null entries are passed over without spoiling the list; after a bad entry the rest are
    // ignored.
    if (!ok || e.IsNull()) return;
    if (!e.IsObject()) {
      ok = false;
      return;
    }
    for (std::string_view key : {"old_string", "new_string", "oldString", "newString"}) {
      auto f = e.Find(key);
      // A missing or null text is accepted, but a number or an object rejects the list:
      // [{"new_string":"a"},{"new_string":5}] gives false.
      if (f && !f->IsString() && !f->IsNull()) ok = false;
    }
    out.push_back(e);
  });
  return ok;
}

// raw is copied, not moved, since one block can stand behind several events.
SessionEvent toolEvent(const SessionEvent& proto, std::string kind, std::string file, const RawMembers& raw) {
  SessionEvent ev = proto;
  ev.Kind = std::move(kind);
  ev.FilePath = std::move(file);
  ev.Raw = raw;
  return ev;
}

std::string cursorTranscriptSessionID(std::string_view path) {
  std::string base = base::path::Base(path);
  std::string stem = base::TrimSuffix(base, ".jsonl");
  // A file named just ".jsonl" would leave no stem, so the full name is used: "cursor:.jsonl".
  if (stem.empty()) stem = base;
  std::string dir = base::path::Dir(path);
  // For "p/abc/subagents/s1.jsonl" the folder above "subagents" names the parent, giving
  // "cursor:abc:subagent:s1"; "p/abc.jsonl" gives "cursor:abc".
  if (base::path::Base(dir) == "subagents")
    return "cursor:" + base::path::Base(base::path::Dir(dir)) + ":subagent:" + stem;
  return "cursor:" + stem;
}

std::string normalizeToolName(std::string_view name) {
  // Lower-casing comes before the suffix test, so " Edit_File_V2 " becomes "edit_file" too.
  return base::TrimSuffix(base::ToLower(base::TrimSpace(name)), "_v2");
}

int64_t rawInt64(const std::optional<Value>& v) {
  if (!v || v->kind() != Kind::Number) return 0;
  // Copied into a string because strtod needs a terminating null, which a view does not promise.
  std::string raw(v->raw());
  int64_t n = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // Integers are read exactly here; a double would round those beyond 2^53. A token such as 1.5e3
  // is not fully consumed and goes on to strtod, which gives 1500.
  if (ec == std::errc() && p == raw.data() + raw.size()) return n;
  double d = std::strtod(raw.c_str(), nullptr);
  // A number too large for a double, such as 1e999, becomes infinite and counts as 0, while 1e30
  // is finite and saturates below. The cast at the end is defined only because both ends were cut
  // off first.
  if (!std::isfinite(d)) return 0;
  // Out-of-range numbers saturate rather than wrap.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Events are built from the separate arguments instead of a prototype, so both the transcript and
// the database reader can call it. After a sink failure the remaining files are skipped and that
// failure is returned.
Status parsePatchText(std::string_view text, const std::string& sessionID, const std::string& model,
                      int64_t ts, const std::string& repoRoot, const RawMembers& raw, const EventSink& sink) {
  Status st;
  ForEachPatchFile(text, [&](const std::string& file, std::string added) {
    if (!st) return;
    SessionEvent ev;
    ev.SessionID = sessionID;
    ev.Tool = "cursor";
    ev.Model = model;
    ev.TS = ts;
    ev.Kind = "edit";
    ev.FilePath = repopath::Rel(file, repoRoot);
    ev.NewText = std::move(added);
    ev.Raw = raw;
    st = sink(std::move(ev));
  });
  return st;
}

// Does nothing without a collector, so callers need not test for one. Only key paths and inferred
// types are recorded; the sample argument stays empty.
void recordShallow(InventoryCollector* inv, Value obj, std::string_view prefix) {
  if (!inv || !obj.IsObject()) return;
  for (const auto& [key, v] : UniqueMembers(obj)) {
    // With prefix "toolFormerData" the key "name" becomes "toolFormerData.name", which mapField
    // maps to "kind"; a bare "name" maps to nothing.
    std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
    inv->RecordPath("cursor", path, InferredType(v.raw()), mapField(path), "");
  }
}

// Tests are case-sensitive substring matches and the first hit wins, so their order matters for a
// path that contains several of the names.
std::string_view mapField(std::string_view path) {
  auto has = [&](std::string_view sub) { return path.find(sub) != std::string_view::npos; };
  if (has("composerId")) return "session_id";
  if (has("createdAt")) return "ts";
  if (has("relativeWorkspacePath")) return "file_path";
  if (has("newString")) return "new_text";
  if (has("oldString")) return "old_text";
  if (has("contents") || has("streamingContent")) return "new_text";
  if (has("content") && has("codeBlocks")) return "new_text";
  if (has("name") && has("toolFormerData")) return "kind";
  return "";
}

Status Parser::ParseLines(TranscriptLines& lines, const std::string& sourcePath, const std::string& repoRoot,
                          const EventSink& sink, int64_t& badLines) {
  badLines = 0;
  if (Inventory && !base::IsBlank(sourcePath)) Inventory->RecordSampleFile("cursor", sourcePath);
  // The id from the path holds until a line carries a sessionId, which then also applies to the
  // lines after it.
  std::string sessionID = cursorTranscriptSessionID(sourcePath);
  std::string model;  // sticky: a line without one keeps the last model named
  return ForEachObjectLine(lines, badLines, [&](Value root) -> Status {
    recordShallow(Inventory, root, "");
    if (std::string id = MemberText(root, "sessionId"); !id.empty()) sessionID = "cursor:" + id;
    std::optional<Value> message = objectMember(root, "message");
    // Read before the content test, so a message without a content array still updates the model
    // for later lines.
    if (std::string m = memberText(message, "model"); !m.empty()) model = std::move(m);
    if (!message) return {};
    auto content = message->Find("content");
    if (!content || !content->IsArray()) return {};
    SessionEvent proto;
    proto.SessionID = sessionID;
    proto.Tool = "cursor";
    proto.Model = model;
    proto.TS = lineTime(root);
    Status st;
    content->ForEachElement([&](Value block) {
      // Blocks after a failed one are skipped; the failure is returned below and ends the parse.
      if (st && block.IsObject()) st = blockEvents(block, proto, repoRoot, sink);
    });
    return st;
  });
}

Status Parser::ParseFileEach(const std::string& path, const std::string& repoRoot, const EventSink& sink,
                             const std::function<void(std::string_view)>& on_read) {
  // The database route reads no transcript file, so on_read is not passed to it.
  if (!path.ends_with(".jsonl")) return parseStateDB(path, repoRoot, sink);
  return LinesParser::ParseFileEach(path, repoRoot, sink, on_read);
}

}  // namespace vorn::capture::parsers::cursor
