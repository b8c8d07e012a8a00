#include "base/json.h"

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
  bool in_string = false;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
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
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const size_t left = s.size() - i;
  auto tail = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The bytes a string's text copies as they are (all but quotes, backslashes, controls, bytes of
// 0x80 and up, and the HTML-unsafe ones when asked).
struct PlainBytes {
  bool plain[2][256];
  PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int c = 0; c < 256; ++c)
        plain[html][c] =
            c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
};

// Writes a value as nlohmann's dump (invalid UTF-8 replaced) followed by postProcess writes it,
// in one pass that copies runs of plain bytes whole: a push's review artifact holds every pushed
// patch.
template <class J>
class Writer {
 public:
  Writer(std::string& out, const EncodeOptions& opts) : out_(out), opts_(opts) {}

  void value(const J& v, int level) {
    switch (v.type()) {
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          string(it.key());
          out_ += opts_.indent >= 0 ? ": " : ":";
          value(*it, level + 1);
        }
        newline(level);
        out_ += '}';
        return;
      }
      case nlohmann::detail::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          value(e, level + 1);
        }
        newline(level);
        out_ += ']';
        return;
      }
      case nlohmann::detail::value_t::string:
        string(v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::null:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::number_integer:
        number(v.template get<int64_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        number(v.template get<uint64_t>());
        return;
      default:  // floats and the rest as nlohmann prints them
        out_ +=
            postProcess(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), opts_.html_safe);
        return;
    }
  }

 private:
  void newline(int level) {
    if (opts_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level * opts_.indent), ' ');
  }

  template <class N>
  void number(N n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  void string(std::string_view s) {
    static const PlainBytes table;
    const bool* plain = table.plain[opts_.html_safe ? 1 : 0];
    const size_t start = out_.size();
    out_ += '"';
    size_t i = 0;
    while (i < s.size()) {
      size_t run = i;
      while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
      out_.append(s.data() + i, run - i);
      if (run == s.size()) break;
      i = run;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t n = utf8Length(s, i);
        if (n == 0) {
          // Invalid UTF-8: the replacement exactly as nlohmann makes it, for this string alone.
          replaced(s, start);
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

  // A string holding invalid UTF-8, written by nlohmann and rewritten: its replacement rules
  // are the file format's.
  void replaced(std::string_view s, size_t start) {
    out_.resize(start);
    out_ += postProcess(J(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        opts_.html_safe);
  }

  std::string& out_;
  const EncodeOptions& opts_;
};

template <class J>
Result<std::string> encodeImpl(const J& value, EncodeOptions opts) {
  try {
    std::string s;
    Writer<J>(s, opts).value(value, 0);
    if (opts.trailing_newline) s += '\n';
    return s;
  } catch (const std::exception& e) {
    return Fail("json: " + parseErrorText(e.what()));
  }
}

template <class J>
Result<J> parseImpl(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseErrorText(e.what()));
  }
}

}  // namespace

Result<std::string> Encode(const OJson& value, EncodeOptions opts) { return encodeImpl(value, opts); }

OJson Float(double v) {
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
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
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
  if (!v || !v->is_string()) return fallback;
  return v->get<std::string>();
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok && n > 1) {
      static const uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
      if (r < mins[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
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
  out = std::move(*v);
  return {};
}

Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  auto v = GetInt(obj, key);
  if (!v) return Fail(v.error());
  out = *v;
  return {};
}

Result<Json> DecodeFirstValue(const std::string& text) {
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
