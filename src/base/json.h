#pragma once
// JSON as the system's files and wire formats expect it: listed key order (ordered_json),
// HTML-safe escapes on request, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::base::json {

using Json = nlohmann::json;           // map keys sorted
using OJson = nlohmann::ordered_json;  // keys in insertion order

struct EncodeOptions {
  bool html_safe = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  int indent = -1;        // -1 compact; 2 for files
  bool trailing_newline = false;
};

Result<std::string> Encode(const OJson& value, EncodeOptions opts = {});
Result<std::string> Encode(const Json& value, EncodeOptions opts = {});
// Two-space indent and a trailing newline: the form of every per-user JSON file.
Result<std::string> EncodeFile(const OJson& value, bool html_safe = true);

// Writes JSON text value by value, byte for byte as Encode writes the same tree (without its
// trailing newline), so that a large record is written without building its tree first. Level
// is where the text stands in an enclosing one's indentation. A key is written as given: the
// caller writes each once.
class TextWriter {
 public:
  TextWriter(std::string& out, EncodeOptions opts, int level = 0);
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  void Value(const OJson& v);
  void Value(const Json& v);
  // Text already in JSON's form, as one value.
  void Raw(std::string_view text);
  bool HtmlSafe() const { return opts_.html_safe; }

 private:
  void element();
  void close(char c);
  void newline(int level);
  void text(std::string_view s);

  std::string& out_;
  EncodeOptions opts_;
  int level_;
  std::vector<bool> open_;  // per open container: no member yet
  bool after_key_ = false;
};

// Parsing never throws; the error text is the parser's.
Result<Json> Parse(std::string_view text);
Result<OJson> ParseOrdered(std::string_view text);
// The first JSON value of the text, as a stream decoder reads it (trailing bytes ignored).
Result<Json> DecodeFirstValue(const std::string& text);

// Lenient typed reads: a missing key or null gives the zero value; a wrong type is an error.
Result<std::string> GetString(const Json& obj, std::string_view key);
Result<int64_t> GetInt(const Json& obj, std::string_view key);
Result<bool> GetBool(const Json& obj, std::string_view key);
// The same reads into a field, for decoders that stop at the first error.
Status ReadString(const Json& obj, std::string_view key, std::string& out);
Status ReadInt(const Json& obj, std::string_view key, int64_t& out);
// Convenience: the string member or "" for anything else.
std::string StringOr(const Json& obj, std::string_view key, std::string fallback = {});

// A floating-point value as the original's encoder writes it: a whole number without a
// fraction ("1", not "1.0").
OJson Float(double v);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string SanitizeUTF8(std::string_view s);

}  // namespace vorn::base::json
