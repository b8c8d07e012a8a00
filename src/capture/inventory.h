#pragma once
// The field inventory: the JSON paths seen in agents' transcript lines, so that fields the
// parsers do not map (schema drift) can be reported.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace vorn::capture {

struct FieldRecord {
  std::string JSONPath;
  int64_t Occurrences = 0;
  std::string InferredType;         // "null", "object", "array", "string", "number", "unknown"
  std::string MapsToSessionEvents;  // the SessionEvent column the path feeds; empty when none
  std::string Notes;                // "shallow" for paths one level down
};

struct ToolInventory {
  std::vector<std::string> SampleFiles;
  std::vector<FieldRecord> Fields;
};

struct FieldInventory {
  int SchemaVersion = 1;
  std::string GeneratedAt;  // local time, RFC 3339 to the second
  std::map<std::string, ToolInventory> Tools;
  std::vector<std::string> ProposedSessionEventsColumns;
  std::vector<std::string> OverflowFields;
};

// Two-space indented JSON.
Result<std::string> MarshalJSON(const FieldInventory& inv);

class InventoryCollector {
 public:
  void RecordSampleFile(const std::string& tool, const std::string& path);
  // The first call for (tool, path) fixes type, mapping and notes; every call counts once.
  void RecordPath(const std::string& tool, const std::string& jsonPath, std::string_view inferredType,
                  std::string_view mapsTo, std::string_view notes);
  // Per tool, the sorted paths whose mapping is blank; tools without such paths are absent.
  std::map<std::string, std::vector<std::string>> UnknownPaths() const;
  FieldInventory Build() const;

 private:
  std::map<std::string, std::map<std::string, FieldRecord, std::less<>>> fields_;
  std::map<std::string, std::set<std::string>> samples_;
};

// The type of a raw value as the inventory names it.
std::string_view InferredType(std::string_view raw);
// What a Claude Code or Codex transcript path maps to.
std::string_view ClaudeFieldMapping(std::string_view path);
std::string_view CodexFieldMapping(std::string_view path);

// An object's members in text order, a repeated key once with its last value (as a map of the
// object would hold it).
std::vector<std::pair<std::string, base::rawjson::Value>> UniqueMembers(base::rawjson::Value obj);

// Records one transcript line's object: each top-level member, one level of members below an
// object value, and (when arrays is set) "<key>[]" for a list value.
void RecordLine(InventoryCollector& inv, const std::string& tool, base::rawjson::Value line,
                std::string_view (*mapping)(std::string_view), bool arrays);

}  // namespace vorn::capture
