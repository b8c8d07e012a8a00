/*
 * Checks JSON text, and reads, compacts and quotes it, without building a tree of objects.
 * Document::Parse goes over the text once and appends a node for each value and object key to a
 * flat array, in the order they start. A node holds byte offsets into the text and the index of
 * the node after its subtree; Value is an index into that array and decodes strings when asked, so
 * text and Document must outlive it. AppendCompact checks the same grammar in a pass of its own
 * that writes as it reads, and turns to Document for the wording of an error.
 */
#include "base/rawjson.h"

#include <cstring>
#include <limits>
#include <vector>

#include "base/strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::base::rawjson {
namespace {

// Document and Compactor both stop at this depth; with different limits one would accept what the
// other refuses.
constexpr int kMaxDepth = 10000;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the first byte at or after i that ends a run of plain string bytes: a quote, a
// backslash or a control character. Sets *high when a byte at or above 0x80 was passed.
inline size_t scanString(const char* s, size_t i, size_t n, bool* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  // A block is loaded only when 16 bytes remain, so no load reaches past n; the byte loop below
  // takes the rest.
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // The unsigned minimum of a byte and 0x1F equals the byte just when it is a control character.
    // A signed comparison would also catch bytes from 0x80 up, which count as negative.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask) {
      unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      // High bytes behind the stop belong to later text and must not count. With the stop at 3,
      // the mask is binary 111 and keeps the three bytes before it.
      if (hi & ((1u << at) - 1)) *high = true;
      return i + at;
    }
    if (hi) *high = true;
    i += 16;
  }
#endif
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c >= 0x80) *high = true;
  }
  return n;
}

// The length of the run of backslashes that starts at i. A run of 2k of them in a string is k
// escaped backslashes, taken at once rather than one escape at a time.
inline size_t backslashRun(const char* s, size_t i, size_t n) {
  size_t j = i;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (j + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    // The move mask fills 16 bits, so its inverse has all higher bits set; without the 0xFFFF a
    // block full of backslashes would not come out as zero and the run would end too early.
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash))) & 0xFFFFu;
    if (other) return j + static_cast<size_t>(__builtin_ctz(other)) - i;
    j += 16;
  }
#endif
  while (j < n && s[j] == '\\') j++;
  return j - i;
}

// Moves pos past the number token at s[pos]; false at a fault, with pos on it and *fault the
// decoder's words for it.
bool scanNumber(const char* s, size_t n, size_t& pos, const char** fault) {
  // Looks at pos anew at each call and is false at the end of the text, so the checks below need
  // no bounds test of their own.
  auto digit = [&] { return pos < n && s[pos] >= '0' && s[pos] <= '9'; };
  if (pos < n && s[pos] == '-') pos++;
  if (!digit()) {
    *fault = "in numeric literal";
    return false;
  }
  // A leading zero ends the integer part. For "01" the token is "0" and true is returned; the
  // caller then finds the "1" where a comma, a closer or the end should be.
  if (s[pos] == '0') {
    pos++;
  } else {
    while (digit()) pos++;
  }
  if (pos < n && s[pos] == '.') {
    pos++;
    if (!digit()) {
      *fault = "after decimal point in numeric literal";
      return false;
    }
    while (digit()) pos++;
  }
  if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
    pos++;
    if (pos < n && (s[pos] == '+' || s[pos] == '-')) pos++;
    if (!digit()) {
      *fault = "in exponent of numeric literal";
      return false;
    }
    while (digit()) pos++;
  }
  return true;
}

// The byte as an error message shows it, in single quotes. Control bytes and those from 0x7f up
// are written in hex, so 0x01 gives '\x01' and the message stays printable ASCII.
std::string quoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as given, without a check for surrogates or range; AppendUnescaped replaces
// lone surrogates before it calls. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t r) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// Length of the valid UTF-8 sequence at s[i] (with its code point), or 0 when it is invalid.
size_t utf8Seq(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length. A continuation byte in this place fits none of the patterns
  // and gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs each length, indexed by the length. C0 80 decodes to 0,
  // which is below 0x80, and is refused as overlong; surrogates and values above U+10FFFF are
  // refused with it.
  static const uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
  if (n > 1 && (r < mins[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) return 0;
  *cp = r;
  return n;
}

// Appends bytes that are plain inside a string, replacing invalid UTF-8 by U+FFFD.
void appendSanitized(std::string& out, std::string_view s) {
  // The bytes from run up to i are good but not yet copied, so a valid stretch is appended in one
  // piece.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = utf8Seq(s, i, &cp);
    if (n) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    // One byte is passed at a time, so a sequence cut short gives a replacement for each of its
    // bytes: E2 82 at the end becomes two U+FFFD.
    i++;
    run = i;
  }
  out.append(s.substr(run));
}

const char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(b, 6);
}

// Writes the sequence at s[i] (a byte >= 0x80) as a string may hold it: U+2028/U+2029
// escaped, invalid UTF-8 as U+FFFD. Returns the offset after it.
size_t appendNonASCII(std::string& out, std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = utf8Seq(s, i, &cp);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return i + 1;
  }
  if (cp == 0x2028 || cp == 0x2029)
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  else
    out.append(s.substr(i, n));
  return i + n;
}

// Whether the byte needs attention when written inside a string.
inline bool special(unsigned char c) {
  // The vector loop in scanPlain tests for the same set; a byte added here must be added there
  // too, or the result would depend on where in a block it falls.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

inline size_t scanPlain(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i ctl = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                  _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                               _mm_cmpeq_epi8(v, amp))));
    // The top bits of v add the bytes from 0x80 up. Unlike scanString, this scan stops at them,
    // since the writer has to check their UTF-8.
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(hit)) | static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !special(static_cast<unsigned char>(s[i]))) i++;
  return i;
}

}  // namespace

Kind Value::kind() const { return doc_->nodes_[i_].kind; }

// The token as it stands in the text, with the quotes of a string and the brackets of a container.
std::string_view Value::raw() const {
  const auto& n = doc_->nodes_[i_];
  return doc_->text_.substr(n.begin, n.end - n.begin);
}

// The index just past this value's subtree. In {"a":[1,2],"b":3} the nodes are the object 0, "a"
// 1, the array 2, its elements 3 and 4, "b" 5 and 3 at 6, so the array ends at 5 and the object at
// 7.
uint32_t Value::end() const { return doc_->nodes_[i_].skip; }
uint32_t Value::next(uint32_t i) const { return doc_->nodes_[i].skip; }

bool Value::StringEquals(std::string_view s) const {
  if (!IsString()) return false;
  const auto& n = doc_->nodes_[i_];
  std::string_view inner = doc_->text_.substr(n.begin + 1, n.end - n.begin - 2);
  // Without escapes or high bytes the raw bytes are the decoded string, and the comparison needs
  // no copy. High bytes take the slow way because decoding may replace invalid UTF-8.
  if (!(n.flags & (Document::kEscaped | Document::kNonASCII))) return inner == s;
  return String() == s;
}

std::string Value::String() const {
  std::string out;
  // A value of another kind gives the same empty result as the string "", so a caller that must
  // tell them apart checks the kind first.
  if (!IsString()) return out;
  const auto& n = doc_->nodes_[i_];
  std::string_view inner = doc_->text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (!(n.flags & (Document::kEscaped | Document::kNonASCII))) return std::string(inner);
  AppendUnescaped(out, inner);
  return out;
}

// The walk goes on after a match and a later match overwrites found, so a duplicate key yields the
// last one visited.
std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> found;
  ForEachMember([&](Value k, Value v) {
    if (k.StringEquals(key)) found = v;
  });
  return found;
}

Error Document::syntax(size_t pos, const char* context) const {
  // The context is dropped at the end of the text, which is why callers that can only fail there
  // pass an empty one.
  if (pos >= text_.size()) return Err("unexpected end of JSON input");
  return Err("invalid character " + quoteChar(text_[pos]) + " " + context);
}

Status Document::Parse(std::string_view text) {
  // Values taken from an earlier parse index into the nodes dropped here and must not be used
  // afterwards.
  nodes_.clear();
  text_ = text;
  // Nodes keep offsets and indexes in 32 bits. Each node starts at a byte of its own, so a limit
  // on the bytes bounds the node count as well.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return Fail("json text too large");
  size_t pos = 0;
  while (pos < text.size() && isSpace(text[pos])) pos++;
  if (auto st = value(pos, 0); !st) return st;
  while (pos < text.size() && isSpace(text[pos])) pos++;
  if (pos != text.size()) return Fail(syntax(pos, "after top-level value"));
  return {};
}

// Called with pos on the opening quote; on success pos is just past the closing one and a node has
// been added. On failure no node is added for the token.
Status Document::string(size_t& pos) {
  const char* s = text_.data();
  size_t n = text_.size();
  size_t begin = pos;
  uint8_t flags = 0;
  bool high = false;
  pos++;
  while (true) {
    pos = scanString(s, pos, n, &high);
    if (pos >= n) return Fail(syntax(pos, ""));
    char c = s[pos];
    if (c == '"') break;
    // The scan stops at a quote, a backslash or a control character, so what is left here is a raw
    // control character, which JSON forbids in a string.
    if (c != '\\') return Fail(syntax(pos, "in string literal"));
    flags |= kEscaped;
    // The run is rounded down to an even count. Of five backslashes four are passed here; the
    // fifth comes back with a run of one, gives zero pairs and is read below as the start of an
    // escape.
    if (const size_t pairs = backslashRun(s, pos, n) & ~size_t{1}) {
      pos += pairs;
      continue;
    }
    pos++;
    if (pos >= n) return Fail(syntax(pos, ""));
    switch (s[pos]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos++;
        break;
      case 'u':
        for (int k = 1; k <= 4; k++) {
          if (pos + k >= n) return Fail(syntax(n, ""));
          // The digits are checked but not their value: a lone surrogate passes here and becomes
          // U+FFFD when the string is decoded.
          if (hexVal(s[pos + k]) < 0) return Fail(syntax(pos + k, "in \\u hexadecimal character escape"));
        }
        pos += 5;
        break;
      default:
        return Fail(syntax(pos, "in string escape code"));
    }
  }
  pos++;
  if (high) flags |= kNonASCII;
  Node node;
  node.begin = static_cast<uint32_t>(begin);
  // The end lies past the closing quote, so begin + 1 and a length of end - begin - 2 give the
  // inside, as StringEquals and String take it.
  node.end = static_cast<uint32_t>(pos);
  node.kind = Kind::String;
  node.flags = flags;
  node.skip = static_cast<uint32_t>(nodes_.size() + 1);
  nodes_.push_back(node);
  return {};
}

// Containers are opened on a stack of their own, not by recursion: no nesting that outside text
// holds (up to the depth limit) reaches the process's stack, however small a thread's is.
Status Document::value(size_t& pos, int depth) {
  const char* s = text_.data();
  size_t n = text_.size();
  struct open {
    size_t self;  // the container's node
    char close;
  };
  std::vector<open> opened;
  auto skipSpace = [&] {
    while (pos < n && isSpace(s[pos])) pos++;
  };
  // An object member's key and colon, before its value.
  auto key = [&]() -> Status {
    if (pos >= n || s[pos] != '"') return Fail(syntax(pos, "looking for beginning of object key string"));
    if (auto st = string(pos); !st) return st;
    skipSpace();
    if (pos >= n || s[pos] != ':') return Fail(syntax(pos, "after object key"));
    pos++;
    skipSpace();
    return {};
  };
  auto leaf = [&](Kind kind, size_t begin) {
    Node node;
    node.begin = static_cast<uint32_t>(begin);
    node.end = static_cast<uint32_t>(pos);
    node.kind = kind;
    // A leaf has no subtree, so the next node is the one right after it. This is computed before
    // the push, while size() is still its own index.
    node.skip = static_cast<uint32_t>(nodes_.size() + 1);
    nodes_.push_back(node);
  };
  // Closes a container once pos is past its bracket. All its descendants are in the array by then,
  // so the current size is the index of whatever follows it. It takes an index because adding
  // children may move the nodes.
  auto finish = [&](size_t self) {
    nodes_[self].end = static_cast<uint32_t>(pos);
    nodes_[self].skip = static_cast<uint32_t>(nodes_.size());
  };
  while (true) {
    // One value starts at pos: a scalar is read whole, a container is opened.
    if (pos >= n) return Fail(syntax(pos, ""));
    const char c = s[pos];
    if (c == '{' || c == '[') {
      // The containers already open count towards the limit, so the check comes before the new one
      // is pushed.
      if (depth + static_cast<int>(opened.size()) >= kMaxDepth) return Fail("exceeded max depth");
      const size_t self = nodes_.size();
      Node node;
      node.begin = static_cast<uint32_t>(pos);
      node.kind = c == '{' ? Kind::Object : Kind::Array;
      nodes_.push_back(node);
      pos++;
      skipSpace();
      const char close = c == '{' ? '}' : ']';
      // A closer directly after the opener is accepted here and nowhere else before a first value.
      // After a comma it is not, so "[1,]" fails on the "]" while looking for a value.
      if (pos < n && s[pos] == close) {
        pos++;
        finish(self);
      } else {
        opened.push_back({self, close});
        if (c == '{')
          if (auto st = key(); !st) return st;
        // The first child starts at pos, after its key in an object, and is read by the next turn
        // of the outer loop.
        continue;
      }
    } else if (c == '"') {
      if (auto st = string(pos); !st) return st;
    } else {
      const size_t begin = pos;
      auto literal = [&](std::string_view word, Kind kind) -> Status {
        // The word is compared byte by byte so that pos stands on the first wrong one: "trux" is
        // reported at the "x", expecting 'e'.
        for (char w : word) {
          if (pos >= n) return Fail(syntax(pos, ""));
          if (s[pos] != w)
            return Fail(syntax(
                pos, ("in literal " + std::string(word) + " (expecting " + quoteChar(w) + ")").c_str()));
          pos++;
        }
        leaf(kind, begin);
        return {};
      };
      Status st;
      if (c == 't')
        st = literal("true", Kind::True);
      else if (c == 'f')
        st = literal("false", Kind::False);
      else if (c == 'n')
        st = literal("null", Kind::Null);
      else if (c != '-' && (c < '0' || c > '9'))
        return Fail(syntax(pos, "looking for beginning of value"));
      else if (const char* fault = nullptr; !scanNumber(s, n, pos, &fault))
        return Fail(syntax(pos, fault));
      else
        leaf(Kind::Number, begin);
      if (!st) return st;
    }
    // A value ended: close the containers it ends, or go on to the next member.
    while (true) {
      // The outermost value has ended. Space behind it is left for Parse, which also refuses
      // anything else that follows.
      if (opened.empty()) return {};
      skipSpace();
      if (pos >= n) return Fail(syntax(pos, ""));
      const open top = opened.back();
      if (s[pos] == ',') {
        pos++;
        skipSpace();
        if (top.close == '}')
          if (auto st = key(); !st) return st;
        // Leaves the inner loop only; the outer one then reads the value after the comma.
        break;
      }
      if (s[pos] != top.close)
        return Fail(syntax(pos, top.close == '}' ? "after object key:value pair" : "after array element"));
      pos++;
      finish(top.self);
      // The closed container is itself a value that has ended, so the loop goes round again for
      // the one around it: "]]" closes two levels without a new value being read.
      opened.pop_back();
    }
  }
}

// Expects the inside of a string whose escapes have been checked, as Document::string does: the
// byte after a backslash and the four digits after a "u" are read without a test.
void AppendUnescaped(std::string& out, std::string_view s) {
  // What out held before is not looked at or changed; the UTF-8 check at the end covers the part
  // added here.
  size_t start = out.size();
  size_t i = 0;
  const char* p = s.data();
  while (i < s.size()) {
    const void* bs = std::memchr(p + i, '\\', s.size() - i);
    size_t j = bs ? static_cast<size_t>(static_cast<const char*>(bs) - p) : s.size();
    out.append(p + i, j - i);
    i = j;
    if (i >= s.size()) break;
    char e = p[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = 0; k < 4; k++) v = (v << 4) | static_cast<uint32_t>(hexVal(p[at + k]));
          return v;
        };
        uint32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with a low one that follows at once.
          if (i + 6 <= s.size() && p[i] == '\\' && p[i + 1] == 'u') {
            uint32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate that no high one came before stands for no character.
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
  // Raw bytes of the token may be invalid UTF-8; escapes never are.
  std::string_view added(out.data() + start, out.size() - start);
  if (!IsASCII(added) && !ValidUTF8(added)) {
    // The copy is needed because added points into out, which is cut back and written again from
    // it.
    std::string bad(added);
    out.resize(start);
    appendSanitized(out, bad);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Enough for text without escapes and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  size_t i = 0;
  while (i < s.size()) {
    size_t j = scanPlain(p, i, s.size());
    out.append(p + i, j - i);
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        i++;
        continue;
      case '\\':
        out += "\\\\";
        i++;
        continue;
      case '\n':
        out += "\\n";
        i++;
        continue;
      case '\r':
        out += "\\r";
        i++;
        continue;
      case '\t':
        out += "\\t";
        i++;
        continue;
    }
    if (c < 0x80) {
      appendEscapedByte(out, c);
      i++;
      continue;
    }
    // The whole sequence is taken, or one byte if it is invalid, so i moves on in either case and
    // the loop ends.
    i = appendNonASCII(out, s, i);
  }
  out += '"';
}

namespace {

// Validates and compacts in one pass, writing as it reads: what Document::Parse accepts is
// written as AppendCompact promises. False (with out partly written) at the first fault.
class Compactor {
 public:
  Compactor(std::string_view text, std::string& out) : s_(text.data()), n_(text.size()), out_(out) {}

  // True when the text is one value with nothing but space around it. The space is skipped without
  // being written, and that is what compacts the text.
  bool Whole() {
    size_t pos = 0;
    skipSpace(pos);
    if (!value(pos, 0)) return false;
    skipSpace(pos);
    return pos == n_;
  }

 private:
  void skipSpace(size_t& pos) const {
    while (pos < n_ && isSpace(s_[pos])) pos++;
  }

  // Containers are opened on a stack of their own, as Document does.
  bool value(size_t& pos, int depth) {
    // There are no nodes to complete here, so the closing character is all that has to be
    // remembered of a container.
    std::vector<char> closes;  // of the containers open, innermost last
    while (true) {
      if (pos >= n_) return false;
      const char c = s_[pos];
      if (c == '{' || c == '[') {
        if (depth + static_cast<int>(closes.size()) >= kMaxDepth) return false;
        const char close = c == '{' ? '}' : ']';
        out_ += s_[pos++];
        skipSpace(pos);
        if (pos < n_ && s_[pos] == close) {
          out_ += close;
          pos++;
        } else {
          closes.push_back(close);
          // The key is written before its value is read, so out receives the tokens in the order
          // of the text.
          if (c == '{' && !key(pos)) return false;
          continue;
        }
      } else if (!scalar(pos, c)) {
        return false;
      }
      while (true) {
        if (closes.empty()) return true;
        skipSpace(pos);
        if (pos >= n_) return false;
        if (s_[pos] == ',') {
          out_ += ',';
          pos++;
          skipSpace(pos);
          if (closes.back() == '}' && !key(pos)) return false;
          break;
        }
        if (s_[pos] != closes.back()) return false;
        out_ += closes.back();
        pos++;
        closes.pop_back();
      }
    }
  }

  bool scalar(size_t& pos, char c) {
    if (c == '"') return string(pos);
    switch (c) {
      case 't':
        return literal(pos, "true");
      case 'f':
        return literal(pos, "false");
      case 'n':
        return literal(pos, "null");
    }
    // Any other character ends up here, a stray "]" or letter too, and is refused by scanNumber
    // for want of a digit.
    return number(pos);
  }

  // An object member's key and colon, before its value.
  bool key(size_t& pos) {
    if (pos >= n_ || s_[pos] != '"' || !string(pos)) return false;
    skipSpace(pos);
    if (pos >= n_ || s_[pos] != ':') return false;
    out_ += ':';
    pos++;
    skipSpace(pos);
    return true;
  }

  bool literal(size_t& pos, std::string_view word) {
    // The length is compared first, so memcmp stays within the text when it ends in the middle of
    // the word.
    if (n_ - pos < word.size() || std::memcmp(s_ + pos, word.data(), word.size()) != 0) return false;
    out_.append(word);
    pos += word.size();
    return true;
  }

  bool number(size_t& pos) {
    const size_t begin = pos;
    const char* fault = nullptr;
    if (!scanNumber(s_, n_, pos, &fault)) return false;
    // The digits are copied as written: 1.0 stays 1.0 and 1E5 stays 1E5, with no rounding through
    // a binary number.
    out_.append(s_ + begin, pos - begin);
    return true;
  }

  // A string token: escapes kept as written, <, >, &, U+2028/U+2029 escaped, invalid UTF-8
  // replaced.
  bool string(size_t& pos) {
    out_ += '"';
    size_t i = pos + 1;
    while (true) {
      const size_t j = scanPlain(s_, i, n_);
      out_.append(s_ + i, j - i);
      // The text ended before a closing quote. What has been written by now is taken back by
      // AppendCompact.
      if (j >= n_) return false;
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        out_ += '"';
        pos = j + 1;
        return true;
      }
      if (c == '\\') {
        // As in Document::string, an even number of backslashes is copied whole and an odd one
        // left over is read as an escape.
        if (const size_t pairs = backslashRun(s_, j, n_) & ~size_t{1}) {
          out_.append(s_ + j, pairs);
          i = j + pairs;
          continue;
        }
        if (j + 1 >= n_) return false;
        size_t len = 2;
        switch (s_[j + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            // The escape takes six bytes counted from the backslash: the backslash, the "u" and
            // four digits.
            if (n_ - j < 6) return false;
            for (size_t k = 2; k < 6; k++)
              if (hexVal(s_[j + k]) < 0) return false;
            len = 6;
            break;
          default:
            return false;
        }
        out_.append(s_ + j, len);
        i = j + len;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        appendEscapedByte(out_, c);  // <, > or &
        i = j + 1;
      } else {
        // A sequence cannot run past the closing quote: a quote is no continuation byte.
        i = appendNonASCII(out_, std::string_view(s_, n_), j);
      }
    }
  }

  const char* s_;
  size_t n_;
  std::string& out_;
};

}  // namespace

// On failure out is as it was before the call. raw must not point into out, which may move as it
// grows.
Status AppendCompact(std::string& out, std::string_view raw) {
  const size_t mark = out.size();
  // Parse has the same size limit, so a text above it skips the compactor and gets its error from
  // Parse below.
  if (raw.size() < std::numeric_limits<uint32_t>::max()) {
    // A first size, not a bound: a "<" in a string grows from one byte to six.
    out.reserve(mark + raw.size());
    if (Compactor(raw, out).Whole()) return {};
    out.resize(mark);
  }
  // The fault, told as the decoder tells it.
  thread_local Document doc;
  if (auto st = doc.Parse(raw); !st) return st;
  // Reached if Parse accepts a text that Compactor refused; the two follow the same rules, and
  // this keeps a difference between them from being returned as success.
  return Fail("json: value could not be compacted");
}

size_t BackslashRun(std::string_view s, size_t i) {
  // An offset at or past the end gives 0 rather than a read outside the text.
  return i < s.size() ? backslashRun(s.data(), i, s.size()) : 0;
}

bool IsASCII(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The mask collects the top bit of each of the 16 bytes, which is set just for values from
    // 0x80 up.
    if (_mm_movemask_epi8(v)) return false;
    i += 16;
  }
#endif
  for (; i < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

namespace detail {

// Appends the byte range of each string value in raw, quotes included and keys left out: {"a":"x"}
// gives [5, 8). Nothing is appended when the text does not parse.
Status StringValues(std::string_view raw, std::vector<StringSpan>& out) {
  thread_local Document doc;
  if (auto st = doc.Parse(raw); !st) return st;
  // Walk the tree so that object keys are told apart from string values.
  struct Walker {
    std::vector<StringSpan>& out;
    void visit(Value v) {
      switch (v.kind()) {
        case Kind::String: {
          std::string_view r = v.raw();
          // The document's text is a view of raw, not a copy, so the difference of the two
          // pointers is the offset in the caller's text.
          size_t begin = static_cast<size_t>(r.data() - base);
          out.push_back({begin, begin + r.size()});
          break;
        }
        case Kind::Object:
          // The first argument is the member's key; it is ignored, and this is what keeps keys out
          // of the result.
          v.ForEachMember([&](Value, Value m) { visit(m); });
          break;
        case Kind::Array:
          v.ForEachElement([&](Value e) { visit(e); });
          break;
        default:
          break;
      }
    }
    const char* base;
  };
  Walker w{out, raw.data()};
  w.visit(doc.Root());
  return {};
}

}  // namespace detail

}  // namespace vorn::base::rawjson
