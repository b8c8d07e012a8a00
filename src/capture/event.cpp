/*
 * Writes session events as JSON and reads them back. AppendJSON emits fixed keys and copies the
 * Raw values in compacted form; SessionEventFromJSON matches the same keys in whatever order they
 * come and keeps Raw values as text. The list reader runs the single reader on each element and
 * gives either the whole list or the first error. A key added to the writer needs a matching
 * branch in the reader, or it is silently dropped on the way back.
 */
#include "capture/event.h"

#include <charconv>

namespace vorn::capture {

using base::rawjson::Kind;
using base::rawjson::Value;

std::string CutPromptContext(std::string_view text) {
  // The limit counts bytes, not characters. A text of exactly 512 bytes is unchanged, while one of
  // 600 becomes 515 with the dots.
  std::string out(text.substr(0, kPromptContextBytes));
  if (text.size() > kPromptContextBytes) out += "...";
  return out;
}

Status AppendJSON(std::string& out, const SessionEvent& ev) {
  using base::rawjson::AppendQuoted;
  // out may already hold the caller's text, so a failure cuts back to this length instead of
  // clearing it.
  size_t mark = out.size();
  // key is appended literally and carries its own punctuation, including the opening brace or the
  // comma before it; only the value is escaped.
  auto text = [&](const char* key, const std::string& v) {
    out += key;
    AppendQuoted(out, v);
  };
  text("{\"SessionID\":", ev.SessionID);
  text(",\"Tool\":", ev.Tool);
  text(",\"Model\":", ev.Model);
  out += ",\"TS\":";
  out += std::to_string(ev.TS);
  text(",\"Kind\":", ev.Kind);
  text(",\"FilePath\":", ev.FilePath);
  text(",\"OldText\":", ev.OldText);
  text(",\"NewText\":", ev.NewText);
  text(",\"PromptContext\":", ev.PromptContext);
  out += ",\"Raw\":";
  // An absent Raw and an empty one stay apart: null here, "{}" below, and the reader restores each
  // as it was.
  if (!ev.Raw) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, raw] : *ev.Raw) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key);
      out += ':';
      if (auto st = base::rawjson::AppendCompact(out, raw); !st) {
        out.resize(mark);
        return Fail(Wrap("json: raw value of " + key, st.error()));
      }
    }
    out += '}';
  }
  out += '}';
  return {};
}

Result<std::string> MarshalJSON(const SessionEvent& ev) {
  std::string out;
  if (auto st = AppendJSON(out, ev); !st) return Fail(st.error());
  return out;
}

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Number:
      return "number";
    case Kind::True:
    case Kind::False:
      return "bool";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    default:
      return "null";
  }
}

Error typeError(Value v, std::string_view field, std::string_view want) {
  return Err("json: cannot unmarshal " + std::string(kindName(v.kind())) + " into SessionEvent." +
             std::string(field) + " of type " + std::string(want));
}

}  // namespace

Result<SessionEvent> SessionEventFromJSON(Value v) {
  SessionEvent ev;
  if (v.IsNull()) return ev;
  if (!v.IsObject())
    return Fail("json: cannot unmarshal " + std::string(kindName(v.kind())) + " into SessionEvent");
  // Keeps the first type error. The walk over the members goes on after it, but the partly filled
  // event is then discarded.
  std::optional<Error> err;
  auto str = [&](Value val, const char* field, std::string& dst) {
    // Null leaves the field untouched, so after a duplicate key an earlier string survives a later
    // null. Raw differs: there null clears what was set.
    if (val.IsNull()) return;
    if (!val.IsString()) {
      if (!err) err = typeError(val, field, "string");
      return;
    }
    dst = val.String();
  };
  v.ForEachMember([&](Value k, Value val) {
    std::string key = k.String();
    if (key == "SessionID")
      str(val, "SessionID", ev.SessionID);
    else if (key == "Tool")
      str(val, "Tool", ev.Tool);
    else if (key == "Model")
      str(val, "Model", ev.Model);
    else if (key == "Kind")
      str(val, "Kind", ev.Kind);
    else if (key == "FilePath")
      str(val, "FilePath", ev.FilePath);
    else if (key == "OldText")
      str(val, "OldText", ev.OldText);
    else if (key == "NewText")
      str(val, "NewText", ev.NewText);
    else if (key == "PromptContext")
      str(val, "PromptContext", ev.PromptContext);
    else if (key == "TS") {
      if (val.IsNull()) return;
      std::string_view raw = val.raw();
      int64_t n = 0;
      // The number must be used up to its last character: "1.5" stops at the dot and "1e3" at the
      // e, so both are type errors, as is a value outside int64.
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
      if (val.kind() != Kind::Number || ec != std::errc() || p != raw.data() + raw.size()) {
        if (!err) err = typeError(val, "TS", "int64");
        return;
      }
      ev.TS = n;
    } else if (key == "Raw") {
      if (val.IsNull()) {
        ev.Raw.reset();
        return;
      }
      if (!val.IsObject()) {
        if (!err) err = typeError(val, "Raw", "map[string]json.RawMessage");
        return;
      }
      // Filled separately and then moved in, so a repeated Raw key replaces the earlier map
      // instead of merging with it.
      RawMembers members;
      // insert_or_assign lets the last duplicate win, where emplace would keep the first.
      val.ForEachMember(
          [&](Value mk, Value mv) { members.insert_or_assign(mk.String(), std::string(mv.raw())); });
      ev.Raw = std::move(members);
    }
  });
  if (err) return Fail(*err);
  return ev;
}

Result<std::vector<SessionEvent>> SessionEventsFromJSON(Value v) {
  std::vector<SessionEvent> out;
  if (v.IsNull()) return out;
  if (!v.IsArray())
    return Fail("json: cannot unmarshal " + std::string(kindName(v.kind())) + " into a list of SessionEvent");
  std::optional<Error> err;
  v.ForEachElement([&](Value e) {
    // Later elements are skipped, not decoded, once one has failed.
    if (err) return;
    auto ev = SessionEventFromJSON(e);
    if (!ev) {
      err = ev.error();
      return;
    }
    out.push_back(std::move(*ev));
  });
  if (err) return Fail(*err);
  return out;
}

}  // namespace vorn::capture
