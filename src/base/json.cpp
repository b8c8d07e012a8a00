/*
 * Turns nlohmann trees into JSON text and JSON text back into trees, with exceptions from the
 * library turned into error results whose text quotes none of the input. Encoding walks the tree
 * recursively through a TextWriter, which appends straight to the caller's string and tracks
 * commas and indentation; floats and strings with invalid UTF-8 are instead dumped by nlohmann and
 * rewritten by postProcess, so both paths must produce the same escapes. A TextWriter needs its
 * calls in document order: a key before its value, an end for what was begun. The field readers at
 * the end treat a missing or null field as the zero value and a wrong type as an error, except
 * where a fallback is given.
 */
#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace vorn::base::json {

namespace {

// Rewrites nlohmann's output to the escapes the system's readers expect: \u0008/\u000c for
// \b/\f, HTML-safe <>& when asked, and U+2028/U+2029 always escaped.
std::string postProcess(const std::string& in, bool html_safe) {
  std::string out;
  out.reserve(in.size() + 16);
  // Rewriting happens only inside string literals; braces, numbers and spacing between them pass
  // through unchanged.
  bool in_string = false;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      // An escape is consumed as a pair, so \" does not end the string, and in \\b the second
      // backslash is not taken for the start of a \b escape.
      char n = i + 1 < in.size() ? in[i + 1] : 0;
      if (n == 'b') {
        out += "\\u0008";
      } else if (n == 'f') {
        out += "\\u000c";
      } else {
        out += c;
        out += n;
      }
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (html_safe && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the size check comes first so the two
    // look-aheads stay inside the input.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() &&
        static_cast<unsigned char>(in[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// The parser's message without its "[json.exception.<kind>.<id>] " prefix and without the bytes
// it quotes from the input ("; last read: '...'", "number overflow parsing '...'"): a damaged
// credentials file or a peer's reply must never reach the screen through an error.
std::string parseErrorText(std::string what) {
  if (what.starts_with("[json.exception.")) {
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  }
  for (std::string_view marker : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    // For "invalid literal; last read: 'ab'; expected '['" the cut runs from "; last read" through
    // the quote after ab, leaving "invalid literal; expected '['".
    size_t at = what.find(marker);
    if (at == std::string::npos) continue;
    // What follows the quote is the parser's own ("; expected '[', '{', or a literal").
    size_t expected = what.rfind("'; expected ");
    if (expected != std::string::npos && expected >= at + marker.size())
      what.erase(at, expected + 1 - at);
    else
      what.erase(at);
  }
  return what;
}

// A well-formed UTF-8 sequence's length at s[i] (a lead byte of 0x80 or more), 0 when the bytes
// there are none: overlong forms, surrogates and code points past U+10FFFF included.
size_t utf8Length(std::string_view s, size_t i) {
  // Reads s[i + k] unchecked: i must be inside s, and the length tests below have to come before
  // the tail calls they guard.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const size_t left = s.size() - i;
  auto tail = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Leads C0 and C1 are left out because they could only encode values below 0x80, which is
  // overlong.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    // F4 90 80 80 would decode to U+110000, one past the last code point.
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The bytes a string's text copies as they are (all but quotes, backslashes, controls, bytes of
// 0x80 and up, and the HTML-unsafe ones when asked).
struct PlainBytes {
  // Row 0 is for ordinary output, row 1 for HTML-safe output, where <, > and & also stop a run.
  // 0x7F is plain in both.
  bool plain[2][256];
  PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int c = 0; c < 256; ++c)
        plain[html][c] =
            c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
};

// Offset of the first byte at or after i that plain (a PlainBytes row) does not pass, 16 bytes at
// a time where the processor can: a patch is long runs of plain bytes between newlines.
size_t plainRun(std::string_view s, size_t i, const bool* plain, bool html) {
#if defined(__SSE2__)
  // The vector tests must stop at the same bytes as the PlainBytes row passed in, so a change to
  // either set has to be made in both, and `html` must match the row.
  const __m128i ctl = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const char* p = s.data();
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned minimum of a byte and 0x1F equals the byte only when it is 0x1F or less, which
    // finds the controls without matching bytes of 0x80 and up.
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html)
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                           _mm_cmpeq_epi8(v, amp)));
    // The sign bit marks the bytes of 0x80 and above.
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(hit)) | static_cast<unsigned>(_mm_movemask_epi8(v));
    // Bit k stands for byte i + k, so the lowest set bit is the first stop: a newline at offset 5
    // gives mask 0x20 and returns i + 5. The zero test is needed because __builtin_ctz(0) is
    // undefined.
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// A tree written through a TextWriter, member by member.
template <class J>
void writeTree(TextWriter& w, const J& v) {
  // Recurses once per nesting level, so stack use grows with the depth of the tree. Members come
  // out in the tree's own iteration order.
  switch (v.type()) {
    case nlohmann::detail::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        writeTree(w, *it);
      }
      w.EndObject();
      return;
    case nlohmann::detail::value_t::array:
      w.BeginArray();
      for (const auto& e : v) writeTree(w, e);
      w.EndArray();
      return;
    case nlohmann::detail::value_t::string:
      w.String(v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::detail::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::detail::value_t::null:
      w.Null();
      return;
    case nlohmann::detail::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      return;
    default:  // floats and the rest as nlohmann prints them
      // NaN and infinity have no JSON form; nlohmann prints them as null.
      w.Raw(postProcess(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), w.HtmlSafe()));
      return;
  }
}

template <class J>
Result<std::string> encodeImpl(const J& value, EncodeOptions opts) {
  // Text built before an exception is dropped with `s`; the caller gets either a complete document
  // or an error.
  try {
    std::string s;
    TextWriter w(s, opts);
    writeTree(w, value);
    if (opts.trailing_newline) s += '\n';
    return s;
  } catch (const std::exception& e) {
    return Fail("json: " + parseErrorText(e.what()));
  }
}

template <class J>
Result<J> parseImpl(std::string_view text) {
  try {
    // The whole text must be one value: anything but whitespace after it is an error, unlike in
    // DecodeFirstValue.
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseErrorText(e.what()));
  }
}

}  // namespace

TextWriter::TextWriter(std::string& out, EncodeOptions opts, int level)
    : out_(out), opts_(opts), level_(level) {}

void TextWriter::newline(int level) {
  // A negative indent means compact output. Zero still breaks lines, just without leading spaces.
  if (opts_.indent < 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(level * opts_.indent), ' ');
}

// Runs before each key and value to write the separator it needs. For {"a":1,"b":2} the key a gets
// no comma, 1 follows its key directly, and the key b gets the comma.
void TextWriter::element() {
  // A value after its key stays on the key's line; the flag is cleared so that the next key is
  // separated normally.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has nothing to be separated from.
  if (open_.empty()) return;
  // open_ holds one flag per open container, true while nothing has been written in it.
  if (!open_.back()) out_ += ',';
  open_.back() = false;
  // level_ shifts the indentation for text that is placed inside an already indented document.
  newline(level_ + static_cast<int>(open_.size()));
}

void TextWriter::BeginObject() {
  element();
  out_ += '{';
  open_.push_back(true);
}

void TextWriter::BeginArray() {
  element();
  out_ += '[';
  open_.push_back(true);
}

void TextWriter::close(char c) {
  // Needs an open container, since back() on an empty vector is undefined. An empty one closes on
  // the same line, as {} or [].
  const bool empty = open_.back();
  open_.pop_back();
  // The flag is popped first, so the bracket lines up with the line that opened the container
  // rather than with its members.
  if (!empty) newline(level_ + static_cast<int>(open_.size()));
  out_ += c;
}

void TextWriter::EndObject() { close('}'); }
void TextWriter::EndArray() { close(']'); }

void TextWriter::Key(std::string_view key) {
  element();
  text(key);
  out_ += opts_.indent >= 0 ? ": " : ":";
  after_key_ = true;
}

void TextWriter::String(std::string_view s) {
  element();
  text(s);
}

void TextWriter::Bool(bool b) {
  element();
  out_ += b ? "true" : "false";
}

void TextWriter::Null() {
  element();
  out_ += "null";
}

void TextWriter::Int(int64_t n) {
  element();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

void TextWriter::Uint(uint64_t n) {
  element();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

// The text goes out unescaped and unchecked, so it must already be a valid JSON value; only the
// separator before it is handled here.
void TextWriter::Raw(std::string_view text) {
  element();
  out_ += text;
}

void TextWriter::Value(const OJson& v) { writeTree(*this, v); }
void TextWriter::Value(const Json& v) { writeTree(*this, v); }

// Escapes as nlohmann's dump followed by postProcess would, in one pass that copies runs of
// plain bytes whole: a push's review artifact holds every pushed patch.
void TextWriter::text(std::string_view s) {
  static const PlainBytes table;
  const bool* plain = table.plain[opts_.html_safe ? 1 : 0];
  // Remembered so that the string can be started over if invalid UTF-8 turns up part way.
  const size_t start = out_.size();
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = plainRun(s, i, plain, opts_.html_safe);
    out_.append(s.data() + i, run - i);
    if (run == s.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        // Invalid UTF-8: the replacement exactly as nlohmann makes it, for this string alone.
        out_.resize(start);
        out_ +=
            postProcess(Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        opts_.html_safe);
        return;
      }
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      else
        out_.append(s.data() + i, n);
      i += n;
      continue;
    }
    // plainRun stops at <, > and & only in HTML-safe mode; otherwise they were already copied as
    // part of a run and never get here.
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '<':
        out_ += "\\u003c";
        break;
      case '>':
        out_ += "\\u003e";
        break;
      case '&':
        out_ += "\\u0026";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out_ += '"';
}

Result<std::string> Encode(const OJson& value, EncodeOptions opts) { return encodeImpl(value, opts); }

// Lets whole numbers print without a fraction: 3.0 is stored as the integer 3 and written "3",
// while 2.5 stays a double.
OJson Float(double v) {
  // Finiteness is tested first because converting NaN or infinity to an integer is undefined.
  // 9.0e15 lies just below 2^53 (9007199254740992), where whole doubles are still exact.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}
Result<std::string> Encode(const Json& value, EncodeOptions opts) { return encodeImpl(value, opts); }

Result<std::string> EncodeFile(const OJson& value, bool html_safe) {
  return encodeImpl(value, EncodeOptions{.html_safe = html_safe, .indent = 2, .trailing_newline = true});
}

Result<Json> Parse(std::string_view text) { return parseImpl<Json>(text); }
Result<OJson> ParseOrdered(std::string_view text) { return parseImpl<OJson>(text); }

namespace {
// Null stands for a missing key, a JSON null and an `obj` that is no object alike. The pointer
// refers into `obj` and must not outlive it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
// Names the type found and never the value, so field contents stay out of errors: "json: cannot
// unmarshal number into field id of type string".
std::string typeError(std::string_view key, const Json& v, const char* want) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
         " of type " + want;
}
}  // namespace

Result<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(typeError(key, *v, "string"));
  return v->get<std::string>();
}

Result<int64_t> GetInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float with a whole value is accepted, so 3.0 reads as 3, while 2.5 falls through to the
    // type error.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return Fail(typeError(key, *v, "int64"));
}

Result<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return Fail(typeError(key, *v, "bool"));
  return v->get<bool>();
}

std::string StringOr(const Json& obj, std::string_view key, std::string fallback) {
  const Json* v = member(obj, key);
  // A wrong type gives the fallback too, not an error. A string that is present but empty is
  // returned as it is.
  if (!v || !v->is_string()) return fallback;
  return v->get<std::string>();
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // `ok` is already false when the sequence would run past the end, which keeps this loop from
    // reading there. E2 82 AC builds up to 0x20AC.
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok && n > 1) {
      // Smallest code point that needs n bytes, indexed by n; a lower result is overlong, as C0 80
      // is for 0.
      static const uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
      if (r < mins[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so what follows is examined afresh: a text cut off after E2 80
      // ends in two replacement characters.
      i += 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  auto v = GetString(obj, key);
  if (!v) return Fail(v.error());
  // Reached only on success, so a type error leaves `out` untouched; a missing or null key does
  // overwrite it, with "".
  out = std::move(*v);
  return {};
}

Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  auto v = GetInt(obj, key);
  if (!v) return Fail(v.error());
  // As in ReadString, an error keeps the old value and a missing or null key sets 0.
  out = *v;
  return {};
}

Result<Json> DecodeFirstValue(const std::string& text) {
  // The stream operator stops after one value, so {"a":1} followed by other text yields the object
  // and the rest is ignored. Empty input is an error.
  std::istringstream in(text);
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(parseErrorText(e.what()));
  }
  return j;
}

}  // namespace vorn::base::json
