#include "capture/claudehooks/rawjson.h"

#include <charconv>
#include <cmath>

namespace vorn::capture::claudehooks::rawjson {
namespace {

constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoteChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A validating reader over one JSON text; it keeps positions so callers can cut raw values.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) i_++;
  }

  Error unexpected(const char* context) const {
    if (atEnd()) return Err("unexpected end of JSON input", "json_syntax");
    return Err("invalid character " + quoteChar(s_[i_]) + " " + context, "json_syntax");
  }

  // The object at the cursor with its members recorded.
  Status topObject(RawObject* members) {
    skipSpace();
    return object(0, members);
  }

  Status value(int depth = 0) {
    if (depth > kMaxDepth) return Fail("exceeded max depth", "json_syntax");
    skipSpace();
    if (atEnd()) return Fail(unexpected(""));
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return Fail(unexpected("looking for beginning of value"));
    }
  }

  // The string at the cursor, decoded into out when given.
  Status string(std::string* out) {
    i_++;  // opening quote
    while (true) {
      if (atEnd()) return Fail(unexpected(""));
      char c = s_[i_];
      if (c == '"') {
        i_++;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(unexpected("in string literal"));
      if (c != '\\') {
        if (out) *out += c;
        i_++;
        continue;
      }
      i_++;
      if (atEnd()) return Fail(unexpected(""));
      char e = s_[i_];
      switch (e) {
        case '"': case '\\': case '/':
          if (out) *out += e;
          break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          auto r = hex4();
          if (!r) return Fail(r.error());
          uint32_t cp = *r;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 2 < s_.size() && s_[i_ + 1] == '\\' && s_[i_ + 2] == 'u') {
            size_t save = i_;
            i_ += 2;
            auto lo = hex4();
            if (!lo) return Fail(lo.error());
            if (*lo >= 0xDC00 && *lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) appendUTF8(*out, cp);
          break;
        }
        default:
          return Fail(unexpected("in string escape code"));
      }
      i_++;
    }
  }

 private:
  // Four hex digits after the 'u' at the cursor; leaves the cursor on the last digit.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      i_++;
      if (atEnd()) return Fail(unexpected(""));
      int h = hexVal(s_[i_]);
      if (h < 0) return Fail(unexpected("in \\u hexadecimal character escape"));
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return v;
  }

  Status object(int depth, RawObject* members = nullptr) {
    i_++;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      i_++;
      return {};
    }
    while (true) {
      skipSpace();
      if (atEnd() || peek() != '"') return Fail(unexpected("looking for beginning of object key string"));
      std::string key;
      if (auto st = string(members ? &key : nullptr); !st) return st;
      skipSpace();
      if (atEnd() || peek() != ':') return Fail(unexpected("after object key"));
      i_++;
      skipSpace();
      size_t start = i_;
      if (auto st = value(depth + 1); !st) return st;
      if (members) (*members)[key] = std::string(s_.substr(start, i_ - start));
      skipSpace();
      if (atEnd()) return Fail(unexpected(""));
      if (peek() == ',') {
        i_++;
        continue;
      }
      if (peek() == '}') {
        i_++;
        return {};
      }
      return Fail(unexpected("after object key:value pair"));
    }
  }

  Status array(int depth) {
    i_++;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      i_++;
      return {};
    }
    while (true) {
      if (auto st = value(depth + 1); !st) return st;
      skipSpace();
      if (atEnd()) return Fail(unexpected(""));
      if (peek() == ',') {
        i_++;
        continue;
      }
      if (peek() == ']') {
        i_++;
        return {};
      }
      return Fail(unexpected("after array element"));
    }
  }

  Status literal(std::string_view word) {
    for (char w : word) {
      if (atEnd()) return Fail(unexpected(""));
      if (peek() != w) return Fail(unexpected(("in literal " + std::string(word)).c_str()));
      i_++;
    }
    return {};
  }

  bool digit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

  Status number() {
    if (peek() == '-') i_++;
    if (!digit()) return Fail(unexpected("in numeric literal"));
    if (peek() == '0') {
      i_++;
    } else {
      while (digit()) i_++;
    }
    if (!atEnd() && peek() == '.') {
      i_++;
      if (!digit()) return Fail(unexpected("after decimal point in numeric literal"));
      while (digit()) i_++;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      i_++;
      if (!atEnd() && (peek() == '+' || peek() == '-')) i_++;
      if (!digit()) return Fail(unexpected("in exponent of numeric literal"));
      while (digit()) i_++;
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

const char* kindName(char c) {
  switch (c) {
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

std::string goFloat(double f) {
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

void appendHexEscape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

Result<std::optional<RawObject>> parseObject(std::string_view text) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(sc.unexpected(""));
  char first = sc.peek();
  if (first != '{') {
    if (auto st = sc.value(); !st) return Fail(st.error());
    sc.skipSpace();
    if (!sc.atEnd()) return Fail(sc.unexpected("after top-level value"));
    if (first == 'n') return std::optional<RawObject>();
    return Fail(std::string("json: cannot unmarshal ") + kindName(first) + " into an object", "json_type");
  }
  // Members are recorded while the whole text is checked.
  RawObject members;
  if (auto st = sc.topObject(&members); !st) return Fail(st.error());
  sc.skipSpace();
  if (!sc.atEnd()) return Fail(sc.unexpected("after top-level value"));
  return members;
}

std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in = false, esc = false;
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (!in) {
      if (isSpace(static_cast<char>(c))) continue;
      if (c == '"') in = true;
      out += static_cast<char>(c);
      continue;
    }
    if (esc) {
      esc = false;
      out += static_cast<char>(c);
    } else if (c == '\\') {
      esc = true;
      out += static_cast<char>(c);
    } else if (c == '"') {
      in = false;
      out += static_cast<char>(c);
    } else if (c == '<' || c == '>' || c == '&') {
      appendHexEscape(out, c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encodeString(std::string_view in) {
  std::string s = base::json::SanitizeUTF8(in);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&': appendHexEscape(out, c); continue;
    }
    if (c < 0x20) {
      appendHexEscape(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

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
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    // Decoded numbers are doubles, written back in their shortest form.
    case Json::value_t::number_integer: return goFloat(static_cast<double>(v.get<int64_t>()));
    case Json::value_t::number_unsigned: return goFloat(static_cast<double>(v.get<uint64_t>()));
    case Json::value_t::number_float: return goFloat(v.get<double>());
    case Json::value_t::string: return encodeString(v.get_ref<const std::string&>());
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
    default: return "null";
  }
}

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
      case '{': case '[':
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
      case '}': case ']':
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
