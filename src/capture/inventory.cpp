/*
 * Tallies which JSON paths appear in each tool's log lines and writes the tally out as a JSON
 * report. RecordLine breaks one parsed line into paths and passes them to RecordPath, with a type
 * guessed from the raw text and a column name from the mapping function the caller supplies. The
 * collector keeps its counts and sample paths keyed by tool. Build copies that state into a sorted
 * FieldInventory, which MarshalJSON then encodes, so lines must be recorded before Build is
 * called. UnknownPaths reads the same state and picks out the paths that no column was found for.
 */
#include "capture/inventory.h"

#include <time.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace vorn::capture {

void InventoryCollector::RecordSampleFile(const std::string& tool, const std::string& path) {
  samples_[tool].insert(path);
}

// The first sighting of a path fixes its type, mapping and notes; later calls for the same tool
// and path only raise the count, whatever arguments they carry.
void InventoryCollector::RecordPath(const std::string& tool, const std::string& jsonPath,
                                    std::string_view inferredType, std::string_view mapsTo,
                                    std::string_view notes) {
  auto& byPath = fields_[tool];
  auto it = byPath.find(jsonPath);
  if (it == byPath.end()) {
    FieldRecord rec;
    rec.JSONPath = jsonPath;
    rec.InferredType = inferredType;
    rec.MapsToSessionEvents = mapsTo;
    rec.Notes = notes;
    it = byPath.emplace(jsonPath, std::move(rec)).first;
  }
  it->second.Occurrences++;
}

// A path counts as unknown when its mapping is blank. Tools whose paths are all mapped get no
// entry.
std::map<std::string, std::vector<std::string>> InventoryCollector::UnknownPaths() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [tool, byPath] : fields_) {
    std::vector<std::string> paths;
    for (const auto& [path, rec] : byPath)
      if (base::IsBlank(rec.MapsToSessionEvents)) paths.push_back(path);  // map order is sorted
    if (!paths.empty()) out[tool] = std::move(paths);
  }
  return out;
}

namespace {

std::string localRFC3339(time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the division and remainder below work on a positive offset:
  // -12600 seconds becomes 12600, giving 3 hours and 30 minutes, written "-03:30".
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace

FieldInventory InventoryCollector::Build() const {
  FieldInventory inv;
  inv.GeneratedAt = localRFC3339(time(nullptr));
  // The union of both maps, so a tool with only sample files, or only fields, is still reported.
  std::set<std::string> tools;
  for (const auto& [tool, _] : fields_) tools.insert(tool);
  for (const auto& [tool, _] : samples_) tools.insert(tool);
  for (const auto& tool : tools) {
    ToolInventory ti;
    if (auto s = samples_.find(tool); s != samples_.end())
      ti.SampleFiles.assign(s->second.begin(), s->second.end());
    if (auto f = fields_.find(tool); f != fields_.end())
      for (const auto& [_, rec] : f->second) ti.Fields.push_back(rec);
    // Most frequent first; equal counts fall back to path order, which keeps the output stable
    // between runs.
    std::stable_sort(ti.Fields.begin(), ti.Fields.end(), [](const FieldRecord& a, const FieldRecord& b) {
      if (a.Occurrences != b.Occurrences) return a.Occurrences > b.Occurrences;
      return a.JSONPath < b.JSONPath;
    });
    inv.Tools[tool] = std::move(ti);
  }
  inv.ProposedSessionEventsColumns = {"session_id",     "tool",      "model",    "ts",
                                      "kind",           "file_path", "old_text", "new_text",
                                      "prompt_context", "raw_json"};
  inv.OverflowFields = {"usage",          "requestId",  "parentUuid", "uuid",       "promptId",
                        "permissionMode", "gitBranch",  "version",    "entrypoint", "structuredPatch",
                        "toolUseResult",  "attachment", "payload.git"};
  return inv;
}

Result<std::string> MarshalJSON(const FieldInventory& inv) {
  using base::json::OJson;
  OJson tools = OJson::object();
  for (const auto& [tool, ti] : inv.Tools) {
    OJson fields = OJson::array();
    for (const auto& f : ti.Fields) {
      OJson rec;
      rec["json_path"] = f.JSONPath;
      rec["occurrences"] = f.Occurrences;
      rec["inferred_type"] = f.InferredType;
      rec["maps_to_session_events"] = f.MapsToSessionEvents;
      // The key is left out altogether when there are no notes.
      if (!f.Notes.empty()) rec["notes"] = f.Notes;
      fields.push_back(std::move(rec));
    }
    OJson t;
    t["sample_files"] = ti.SampleFiles;
    t["fields"] = std::move(fields);
    tools[tool] = std::move(t);
  }
  OJson doc;
  doc["schema_version"] = inv.SchemaVersion;
  doc["generated_at"] = inv.GeneratedAt;
  doc["tools"] = std::move(tools);
  doc["proposed_session_events_columns"] = inv.ProposedSessionEventsColumns;
  doc["overflow_fields"] = inv.OverflowFields;
  return base::json::Encode(doc, {.html_safe = true, .indent = 2});
}

// Looks only at the first character after trimming, apart from the literal null, so the value is
// not validated.
std::string_view InferredType(std::string_view raw) {
  std::string t = base::TrimSpace(raw);
  if (t == "null") return "null";
  if (t.empty()) return "number";
  switch (t[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    default:
      return "number";
  }
}

namespace {
bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
}  // namespace

// Matches substrings, case-sensitively, and the first hit wins, so the order of the tests matters:
// "message.model" gives "model", while "toolUseResult" matches nothing and gives an empty mapping.
std::string_view ClaudeFieldMapping(std::string_view p) {
  if (has(p, "sessionId")) return "session_id";
  if (has(p, "model")) return "model";
  if (has(p, "timestamp")) return "ts";
  if (has(p, "file_path")) return "file_path";
  if (has(p, "content") && has(p, "input")) return "new_text";
  if (has(p, "old_string")) return "old_text";
  if (has(p, "tool_use")) return "kind";
  return "";
}

// Here too the first match wins: a path holding both "model" and "path" maps to "model".
std::string_view CodexFieldMapping(std::string_view p) {
  if (has(p, "session_id")) return "session_id";
  if (has(p, "model")) return "model";
  if (has(p, "timestamp")) return "ts";
  if (has(p, "path")) return "file_path";
  if (has(p, "content")) return "new_text";
  return "";
}

// A repeated key keeps its first position but takes its last value: {"a":1,"b":2,"a":3} yields
// a=3, then b=2.
std::vector<std::pair<std::string, base::rawjson::Value>> UniqueMembers(base::rawjson::Value obj) {
  using base::rawjson::Value;
  std::vector<std::pair<std::string, Value>> members;
  obj.ForEachMember([&](Value k, Value v) {
    std::string key = k.String();
    for (auto& m : members) {
      if (m.first == key) {
        m.second = v;
        return;
      }
    }
    members.emplace_back(std::move(key), v);
  });
  return members;
}

// Goes one level deep. {"message":{"model":"x"}} records "message" and "message.model". Repeated
// keys are collapsed at both levels, so a duplicate within one object does not inflate the count.
void RecordLine(InventoryCollector& inv, const std::string& tool, base::rawjson::Value line,
                std::string_view (*mapping)(std::string_view), bool arrays) {
  using base::rawjson::Value;
  for (const auto& [key, v] : UniqueMembers(line)) {
    inv.RecordPath(tool, key, InferredType(v.raw()), mapping(key), "");
    if (v.IsObject()) {
      std::vector<std::string> nested;
      v.ForEachMember([&](Value k, Value) {
        std::string sub = k.String();
        if (std::find(nested.begin(), nested.end(), sub) == nested.end()) nested.push_back(std::move(sub));
      });
      for (const auto& sub : nested) {
        // The mapping sees the whole dotted path, so the parent's name can decide the column as
        // well as the child's.
        std::string path = key + "." + sub;
        inv.RecordPath(tool, path, "unknown", mapping(path), "shallow");
      }
    } else if (arrays && v.IsArray()) {
      // Recorded in addition to the plain key, once per array whatever its length; the elements
      // are not examined.
      inv.RecordPath(tool, key + "[]", "array", mapping(key), "shallow");
    }
  }
}

}  // namespace vorn::capture
