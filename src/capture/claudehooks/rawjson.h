#pragma once
// JSON whose members are kept as the text they were written with, and the writer that puts
// such text back: compacted, <>& escaped inside strings, then indented.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorn::capture::claudehooks::rawjson {

// Members by decoded key (byte order, the last of duplicate keys wins), values as raw text.
using RawObject = std::map<std::string, std::string>;

// An object, or null (nullopt). Anything else, or malformed text, is an error.
Result<std::optional<RawObject>> parseObject(std::string_view text);

// Raw value without white space, with <, >, & and U+2028/U+2029 escaped inside strings.
std::string compact(std::string_view raw);
// A compact object of the members (keys sorted) whose values are already compact JSON.
std::string encodeObject(const RawObject& members);
// A decoded value in compact form: object keys sorted, numbers in their shortest form.
std::string encodeValue(const base::json::Json& value);
std::string encodeString(std::string_view s);
// Two-blank indentation of compact JSON; empty objects and lists stay "{}" and "[]".
std::string indent(std::string_view compactJson);

}  // namespace vorn::capture::claudehooks::rawjson
