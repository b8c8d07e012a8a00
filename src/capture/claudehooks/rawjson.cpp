/*
 * Takes a JSON object apart into raw member texts and writes such texts back, so a caller can
 * replace some members without decoding the others. parseObject fills the map, compact and
 * encodeValue produce member values, encodeObject joins them, and indent lays out the finished
 * text last. encodeValue is the path for decoded data, where numbers are rewritten; compact is the
 * path for text that must keep its numbers as written.
 */
#include "capture/claudehooks/rawjson.h"

#include <charconv>
#include <cmath>

#include "base/rawjson.h"

namespace vorn::capture::claudehooks::rawjson {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Judges by the first byte of the raw value. parseObject has ruled out objects and null before
// calling, so what falls to the default starts with a digit or a minus sign.
const char* kindName(char c) {
  switch (c) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

std::string goFloat(double f) {
  double a = std::fabs(f);
  // Very small and very large magnitudes use an exponent; zero is excluded because it would
  // otherwise pass the first test.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Large enough for both forms: fixed notation is only used from 1e-6 up to below 1e21, which
  // bounds both leading zeros and integer digits.
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    // to_chars pads the exponent to two digits, so 1e-7 arrives as "1e-07" and leaves as "1e-7".
    // Positive exponents start at 21 and need no such step.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

}  // namespace

Result<std::optional<RawObject>> parseObject(std::string_view text) {
  base::rawjson::Document doc;
  if (auto st = doc.Parse(text); !st) return Fail(st.error());
  base::rawjson::Value root = doc.Root();
  // Null stays distinct from "{}", which gives an empty map.
  if (root.IsNull()) return std::optional<RawObject>();
  if (!root.IsObject())
    return Fail(std::string("json: cannot unmarshal ") + kindName(root.raw()[0]) + " into an object");
  RawObject members;
  // Each raw value is copied into its own string, so the map outlives doc. Assignment through the
  // key makes a later duplicate replace an earlier one.
  root.ForEachMember(
      [&](base::rawjson::Value k, base::rawjson::Value v) { members[k.String()] = std::string(v.raw()); });
  return members;
}

std::string compact(std::string_view raw) {
  std::string out;
  if (!base::rawjson::AppendCompact(out, raw)) return std::string(raw);  // members are valid JSON
  return out;
}

std::string encodeString(std::string_view in) {
  std::string out;
  base::rawjson::AppendQuoted(out, in);
  return out;
}

// Values are inserted unchecked, so one that is not valid JSON spoils the whole object. Keys are
// stored decoded and must be quoted again here.
std::string encodeObject(const RawObject& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += encodeString(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string encodeValue(const base::json::Json& v) {
  using base::json::Json;
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    // Decoded numbers are doubles, written back in their shortest form.
    case Json::value_t::number_integer:
      // Passing through double limits exactness to 53 bits: 9007199254740993 is written as
      // 9007199254740992.
      return goFloat(static_cast<double>(v.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return goFloat(static_cast<double>(v.get<uint64_t>()));
    case Json::value_t::number_float:
      return goFloat(v.get<double>());
    case Json::value_t::string:
      return encodeString(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        out += encodeValue(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += encodeString(key);
        out += ':';
        out += encodeValue(e);
      }
      return out + "}";
    }
    default:
      return "null";
  }
}

// One pass with no parser behind it, so the input must already be valid JSON. For {"a":[]} the
// quote after the brace opens a line at depth 1, the brackets stay together, and the last brace
// goes on a line at depth 0.
std::string indent(std::string_view src) {
  std::string dst;
  dst.reserve(src.size() * 2);
  bool needIndent = false, in = false, esc = false;
  int depth = 0;
  auto newline = [&](int d) {
    dst += '\n';
    dst.append(static_cast<size_t>(2 * d), ' ');
  };
  for (char c : src) {
    // Inside a string, braces, commas and blanks are plain text. esc covers just the next
    // character, so an escaped quote does not end the string.
    if (in) {
      dst += c;
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in = false;
      continue;
    }
    if (isSpace(c)) continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        in = true;
        dst += c;
        break;
      case '{':
      case '[':
        // Delayed, so that empty objects and lists stay "{}" and "[]".
        needIndent = true;
        dst += c;
        break;
      case ',':
        dst += c;
        newline(depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        // Depth rises only when a first member appears, so closing an empty pair must not lower
        // it.
        if (needIndent)
          needIndent = false;
        else
          newline(--depth);
        dst += c;
        break;
      default:
        dst += c;
    }
  }
  return dst;
}

}  // namespace vorn::capture::claudehooks::rawjson
