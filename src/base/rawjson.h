#pragma once
// JSON read as spans of its text: one validating pass records where every value begins and
// ends, so callers take members' raw text (as the source wrote it) without building a tree of
// copies. Also the string codec and the compact writer that the raw values are written with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::base::rawjson {

enum class Kind : uint8_t { Null, True, False, Number, String, Array, Object };

class Document;

// A value inside a parsed Document; valid while the Document and its text live.
class Value {
 public:
  Kind kind() const;
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsNull() const { return kind() == Kind::Null; }
  // The exact text of the value (a string with its quotes).
  std::string_view raw() const;

  // Members of an object in text order; fn(Value key, Value value). Keys are string values.
  template <class F>
  void ForEachMember(F&& fn) const {
    if (!IsObject()) return;
    for (uint32_t i = first(); i < end(); i = next(i + 1)) fn(Value(doc_, i), Value(doc_, i + 1));
  }
  // Elements of an array in order.
  template <class F>
  void ForEachElement(F&& fn) const {
    if (!IsArray()) return;
    for (uint32_t i = first(); i < end(); i = next(i)) fn(Value(doc_, i));
  }
  // The member with this key; the last one when the key repeats (as a map decoder keeps it).
  std::optional<Value> Find(std::string_view key) const;
  // For a string: whether its decoded text equals s.
  bool StringEquals(std::string_view s) const;
  // For a string: the decoded text (invalid UTF-8 and lone surrogates become U+FFFD).
  std::string String() const;

 private:
  friend class Document;
  Value(const Document* doc, uint32_t i) : doc_(doc), i_(i) {}
  uint32_t first() const { return i_ + 1; }
  uint32_t end() const;
  uint32_t next(uint32_t i) const;

  const Document* doc_;
  uint32_t i_;
};

class Document {
 public:
  // Validates text as one JSON value with optional white space around it; on success the
  // document refers to text (which must outlive it). Storage is reused between calls.
  Status Parse(std::string_view text);
  Value Root() const { return Value(this, 0); }

 private:
  friend class Value;
  struct Node {
    uint32_t begin = 0;  // offset of the value's first byte
    uint32_t end = 0;    // offset after its last byte
    uint32_t skip = 0;   // index of the node after this value's subtree
    Kind kind = Kind::Null;
    uint8_t flags = 0;  // strings: kEscaped, kNonASCII
  };
  static constexpr uint8_t kEscaped = 1, kNonASCII = 2;

  Status value(size_t& pos, int depth);
  Status string(size_t& pos);
  Error syntax(size_t pos, const char* context) const;

  std::string_view text_;
  std::vector<Node> nodes_;
};

// Decodes the inner text of a string token (without quotes) as a JSON decoder does: escapes
// resolved, invalid UTF-8 and lone surrogates replaced by U+FFFD. The token must be valid.
void AppendUnescaped(std::string& out, std::string_view inner);
// out += the JSON string for s: ", \, control characters, <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);
// out += raw without insignificant white space, with <, >, &, U+2028/U+2029 escaped inside
// strings and invalid UTF-8 replaced. Fails (appending nothing) when raw is not valid JSON.
Status AppendCompact(std::string& out, std::string_view raw);
// Raw text with each string value (not object keys) replaced where fn(decoded) gives a new
// text; nullopt when nothing changed. raw must be valid JSON.
template <class F>
Result<std::optional<std::string>> RewriteStrings(std::string_view raw, F&& fn);
// The same, leaving without a look each string whose inner text (as written) keep(inner) holds.
template <class F, class K>
Result<std::optional<std::string>> RewriteStrings(std::string_view raw, F&& fn, K&& keep);

// True when s holds only bytes below 0x80.
bool IsASCII(std::string_view s);

// The length of the run of backslashes in s that starts at i (none past its end).
size_t BackslashRun(std::string_view s, size_t i);

// --- implementation of the templates ---

namespace detail {
struct StringSpan {
  size_t begin, end;  // the token, quotes included
};
// The string values (not keys) of a valid JSON text, in order.
Status StringValues(std::string_view raw, std::vector<StringSpan>& out);
}  // namespace detail

template <class F>
Result<std::optional<std::string>> RewriteStrings(std::string_view raw, F&& fn) {
  return RewriteStrings(raw, std::forward<F>(fn), [](std::string_view) { return false; });
}

template <class F, class K>
Result<std::optional<std::string>> RewriteStrings(std::string_view raw, F&& fn, K&& keep) {
  std::vector<detail::StringSpan> spans;
  if (auto st = detail::StringValues(raw, spans); !st) return Fail(st.error());
  std::optional<std::string> out;
  size_t copied = 0;
  std::string decoded;
  for (const auto& sp : spans) {
    std::string_view inner = raw.substr(sp.begin + 1, sp.end - sp.begin - 2);
    if (keep(inner)) continue;
    decoded.clear();
    AppendUnescaped(decoded, inner);
    std::optional<std::string> repl = fn(decoded);
    if (!repl) continue;
    if (!out) {
      out.emplace();
      out->reserve(raw.size() + 64);
    }
    out->append(raw.substr(copied, sp.begin - copied));
    AppendQuoted(*out, *repl);
    copied = sp.end;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

}  // namespace vorn::base::rawjson
