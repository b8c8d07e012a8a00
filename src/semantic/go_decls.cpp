/*
 * Extracts a Go file's package name and top-level declarations, with their start lines, kinds and
 * symbols, without building a syntax tree. scanGoFile first runs Lexer over the whole text, then
 * gives its token and comment lists to Parser, which pairs the brackets and walks the tokens by
 * index, jumping over function bodies. Comments are not tokens: each token holds the range of
 * comments before it, from which declStart finds doc comments. A lexical error or a shape the
 * parser rejects yields nullopt for the whole file, never a partial list.
 */
#include "semantic/go_decls.h"

#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "semantic/chunker.h"
#include "semantic/unicode.h"

namespace vorn::semantic {
namespace {

// Tokens the parser must tell apart have their own kind. Other operators share Op and other
// keywords share Keyword, and endsStatement looks at their text.
enum class Tok : uint8_t {
  Ident,
  Int,
  Float,
  Imag,
  Rune,
  String,
  Semi,
  Comma,
  Period,
  Ellipsis,
  LParen,
  RParen,
  LBrack,
  RBrack,
  LBrace,
  RBrace,
  Star,
  Assign,
  Tilde,
  Arrow,
  Or,
  Op,
  Package,
  Import,
  Const,
  Var,
  Type,
  Func,
  Struct,
  Interface,
  Map,
  Chan,
  Keyword,
  Eof,
};

// `line` is where the token starts, also for a raw string over several lines. The comment range is
// half open, and `text` views the source, except for inserted tokens.
struct Token {
  Tok kind;
  int line;
  uint32_t commentsBegin;  // comments between the previous token and this one
  uint32_t commentsEnd;
  std::string_view text;
};

// First and last line, both inclusive and counted from 1. The text is not kept, because only
// positions are needed to find a doc comment.
struct Comment {
  int start;
  int end;
};

bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDecimal(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Setting bit 0x20 turns 'A' to 'Z' into 'a' to 'z', and no other non-letter lands in that range.
// Other characters may change, so compare the result with letters only.
char lower(char c) { return char(c | 0x20); }

struct KeywordEntry {
  std::string_view word;
  Tok kind;
};

constexpr KeywordEntry kKeywords[] = {
    {"break", Tok::Keyword},
    {"case", Tok::Keyword},
    {"chan", Tok::Chan},
    {"const", Tok::Const},
    {"continue", Tok::Keyword},
    {"default", Tok::Keyword},
    {"defer", Tok::Keyword},
    {"else", Tok::Keyword},
    {"fallthrough", Tok::Keyword},
    {"for", Tok::Keyword},
    {"func", Tok::Func},
    {"go", Tok::Keyword},
    {"goto", Tok::Keyword},
    {"if", Tok::Keyword},
    {"import", Tok::Import},
    {"interface", Tok::Interface},
    {"map", Tok::Map},
    {"package", Tok::Package},
    {"range", Tok::Keyword},
    {"return", Tok::Keyword},
    {"select", Tok::Keyword},
    {"struct", Tok::Struct},
    {"switch", Tok::Keyword},
    {"type", Tok::Type},
    {"var", Tok::Var},
};

Tok identKind(std::string_view word) {
  // A cheap filter before the table search: keywords have 2 ("go") to 11 ("fallthrough") letters
  // and start with 'b' to 'v'. A table entry outside these bounds would never be found.
  if (word.size() < 2 || word.size() > 11 || word[0] < 'b' || word[0] > 'v') return Tok::Ident;
  for (const auto& k : kKeywords)
    if (k.word == word) return k.kind;
  return Tok::Ident;
}

// A line ending after one of these gets an automatic semicolon.
bool endsStatement(Tok kind, std::string_view text) {
  switch (kind) {
    case Tok::Ident:
    case Tok::Int:
    case Tok::Float:
    case Tok::Imag:
    case Tok::Rune:
    case Tok::String:
    case Tok::RParen:
    case Tok::RBrack:
    case Tok::RBrace:
      return true;
    case Tok::Keyword:
      return text == "break" || text == "continue" || text == "fallthrough" || text == "return";
    case Tok::Op:
      return text == "++" || text == "--";
    default:
      return false;
  }
}

// The position of a misplaced '_' in a number literal, or -1: each '_' must sit between two
// digits, or between the base prefix and a digit.
ptrdiff_t invalidSeparator(std::string_view lit) {
  char prefix = ' ';
  char prev = '.';  // '0' after a digit, '_' after a separator, '.' after anything else
  size_t i = 0;
  if (lit.size() >= 2 && lit[0] == '0') {
    prefix = lower(lit[1]);
    if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
      // The prefix counts as a digit, which makes "0x_1" valid.
      prev = '0';
      i = 2;
    }
  }
  for (; i < lit.size(); i++) {
    char p = prev;
    char c = lit[i];
    if (c == '_') {
      // In "1__2" the second '_' follows a separator, so the result is 2.
      if (p != '0') return ptrdiff_t(i);
      prev = '_';
    } else if (isDecimal(c) || (prefix == 'x' && isHex(c))) {
      prev = '0';
    } else {
      // The separator just passed had no digit after it: "1_.5" gives 1.
      if (p == '_') return ptrdiff_t(i) - 1;
      prev = '.';
    }
  }
  // A separator at the very end is misplaced too: "1_" gives 1.
  return prev == '_' ? ptrdiff_t(lit.size()) - 1 : -1;
}

// Splits the source into tokens and comments, adding the semicolons Go implies at line ends. Run
// is for one call per object; when it returns false the lists are incomplete.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  bool Run() {
    // A byte order mark is allowed only as the very first character.
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // These are errors wherever they appear, comments and strings included.
    if (src_.find('\0') != std::string_view::npos) return false;
    if (src_.find("\xEF\xBB\xBF", pos_) != std::string_view::npos) return false;
    if (!base::ValidUTF8(src_)) return false;
    // Only a size guess, one token per four bytes, to spare regrowth.
    tokens.reserve(src_.size() / 4);
    while (true) {
      skipSpace();
      if (pos_ >= src_.size()) {
        // A last line without a newline still gets its semicolon, so the parser can require one
        // after each declaration.
        if (insertSemi_) emit(Tok::Semi, line_, "");
        emit(Tok::Eof, line_, "");
        return true;
      }
      if (!scanToken()) return false;
    }
  }

  std::vector<Token> tokens;
  std::vector<Comment> comments;

 private:
  // Gives the token all comments recorded since the previous one. Inserted semicolons take their
  // share too: in "var x int // note" the note goes to the ';' at the line's end and not to the
  // next declaration.
  void emit(Tok kind, int line, std::string_view text) {
    tokens.push_back({kind, line, pending_, uint32_t(comments.size()), text});
    pending_ = uint32_t(comments.size());
  }

  // Gives '\0' past the end, which cannot be mistaken for source text because Run rejects files
  // holding a NUL.
  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

  void skipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        if (insertSemi_) {
          // Emitted before line_ moves on, so the semicolon belongs to the line it ends.
          emit(Tok::Semi, line_, "\n");
          insertSemi_ = false;
        }
        line_++;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      pos_++;
    }
  }

  bool scanToken() {
    size_t start = pos_;
    // Saved now because a raw string moves line_ before its token is emitted.
    int line = line_;
    char c = src_[pos_];
    Tok kind;
    // Returns without touching insertSemi_, so a comment after a statement does not cancel the
    // semicolon due at the newline.
    if (c == '/' && (at(pos_ + 1) == '/' || at(pos_ + 1) == '*')) return scanComment();
    if (isIdentStart()) {
      scanIdent();
      kind = identKind(src_.substr(start, pos_ - start));
    } else if (isDecimal(c) || (c == '.' && isDecimal(at(pos_ + 1)))) {
      if (!scanNumber(kind)) return false;
    } else if (c == '"') {
      if (!scanString()) return false;
      kind = Tok::String;
    } else if (c == '`') {
      // A raw string has no escapes and ends at the next backquote, but its newlines must still be
      // counted.
      size_t close = src_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return false;
      for (size_t i = pos_ + 1; i < close; i++) line_ += src_[i] == '\n';
      pos_ = close + 1;
      kind = Tok::String;
    } else if (c == '\'') {
      if (!scanRune()) return false;
      kind = Tok::Rune;
    } else if (!scanOperator(kind)) {
      return false;
    }
    std::string_view text = src_.substr(start, pos_ - start);
    emit(kind, line, text);
    insertSemi_ = endsStatement(kind, text);
    return true;
  }

  bool scanComment() {
    int line = line_;
    if (src_[pos_ + 1] == '/') {
      size_t eol = src_.find('\n', pos_);
      pos_ = eol == std::string_view::npos ? src_.size() : eol;
      comments.push_back({line, line});
      return true;  // the newline that follows still ends the statement
    }
    size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return false;
    int newlines = 0;
    for (size_t i = pos_ + 2; i < close; i++) newlines += src_[i] == '\n';
    pos_ = close + 2;
    line_ += newlines;
    comments.push_back({line, line + newlines});
    // A general comment spanning lines acts like a newline.
    if (insertSemi_ && newlines > 0) {
      emit(Tok::Semi, line, "\n");
      insertSemi_ = false;
    }
    return true;
  }

  bool isIdentStart() const {
    char c = src_[pos_];
    if ((lower(c) >= 'a' && lower(c) <= 'z') || c == '_') return true;
    // ASCII was settled above; only a byte of a longer UTF-8 sequence is worth decoding.
    if (static_cast<unsigned char>(c) < 0x80) return false;
    uint32_t r;
    bool ok;
    base::DecodeRune(src_, pos_, r, ok);
    return ok && isLetterRune(r);
  }

  void scanIdent() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (static_cast<unsigned char>(c) < 0x80) {
        if ((lower(c) >= 'a' && lower(c) <= 'z') || c == '_' || isDecimal(c)) {
          pos_++;
          continue;
        }
        return;
      }
      uint32_t r;
      bool ok;
      size_t n = base::DecodeRune(src_, pos_, r, ok);
      // Unicode digits may continue a name, though isIdentStart does not let them begin one.
      if (!ok || !(isLetterRune(r) || isDigitRune(r))) return;
      pos_ += n;
    }
  }

  // Digits of a base (and separators); records the first digit too large for the base.
  int digits(int base, ptrdiff_t& invalid) {
    int seen = 0;  // bit 0: a digit, bit 1: a separator
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '_') {
        seen |= 2;
      } else if (base <= 10 ? isDecimal(c) : isHex(c)) {
        seen |= 1;
        // Noted, not rejected, since the kind is still open: "089" fails as an integer, while
        // "089.5" and "089i" are valid.
        if (base < 10 && c >= '0' + base && invalid < 0) invalid = ptrdiff_t(pos_);
      } else {
        break;
      }
      pos_++;
    }
    return seen;
  }

  // Reads prefix, mantissa, exponent and 'i' suffix in that order, then judges the whole. "0x1p-2"
  // passes as a Float: prefix 'x', digit 1, exponent 'p' with sign and digit 2.
  bool scanNumber(Tok& kind) {
    size_t start = pos_;
    int base = 10;
    char prefix = 0;  // 0 decimal, '0' legacy octal, 'x', 'o', 'b'
    int seen = 0;
    ptrdiff_t invalid = -1;
    kind = Tok::Int;
    if (src_[pos_] != '.') {
      if (src_[pos_] == '0') {
        pos_++;
        switch (lower(at(pos_))) {
          case 'x':
            pos_++, base = 16, prefix = 'x';
            break;
          case 'o':
            pos_++, base = 8, prefix = 'o';
            break;
          case 'b':
            pos_++, base = 2, prefix = 'b';
            break;
          default:
            // The leading zero is itself a digit, so "0" alone is complete.
            base = 8, prefix = '0', seen = 1;
        }
      }
      seen |= digits(base, invalid);
    }
    if (at(pos_) == '.') {
      kind = Tok::Float;
      if (prefix == 'o' || prefix == 'b') return false;
      pos_++;
      seen |= digits(base, invalid);
    }
    // Catches a prefix with no digits, such as "0x" or "0x_".
    if (!(seen & 1)) return false;
    char e = lower(at(pos_));
    if (e == 'e' || e == 'p') {
      // In hexadecimal, 'e' was already taken as a digit, so this turns away literals like
      // "0b1e3".
      if (e == 'e' && prefix != 0 && prefix != '0') return false;
      if (e == 'p' && prefix != 'x') return false;
      pos_++;
      kind = Tok::Float;
      if (at(pos_) == '+' || at(pos_) == '-') pos_++;
      ptrdiff_t unused = -1;
      int exp = digits(10, unused);
      // Separators in the exponent are checked below as well.
      seen |= exp;
      if (!(exp & 1)) return false;
    } else if (prefix == 'x' && kind == Tok::Float) {
      return false;  // a hexadecimal mantissa needs a 'p' exponent
    }
    if (at(pos_) == 'i') {
      kind = Tok::Imag;
      pos_++;
    }
    if (kind == Tok::Int && invalid >= 0) return false;
    // The text includes the exponent and suffix, so "1_i" is caught here.
    if ((seen & 2) && invalidSeparator(src_.substr(start, pos_ - start)) >= 0) return false;
    return true;
  }

  // After a backslash inside a literal closed by quote.
  bool scanEscape(char quote) {
    pos_++;
    if (pos_ >= src_.size()) return false;
    char c = src_[pos_];
    int count = 0, base = 0;
    uint32_t max = 0;
    switch (c) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
        pos_++;
        return true;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // The position stays put, because this first digit is part of the value; 'x', 'u' and 'U'
        // step over their letter instead.
        count = 3, base = 8, max = 255;
        break;
      case 'x':
        pos_++, count = 2, base = 16, max = 255;
        break;
      case 'u':
        pos_++, count = 4, base = 16, max = 0x10FFFF;
        break;
      case 'U':
        pos_++, count = 8, base = 16, max = 0x10FFFF;
        break;
      default:
        // A literal may escape only its own quote: \' is an error in a string and \" in a rune.
        if (c != quote) return false;
        pos_++;
        return true;
    }
    uint32_t value = 0;
    for (int k = 0; k < count; k++) {
      char d = at(pos_);
      // 99 is above every base, so a non-digit or the end of the text fails the next test. Exactly
      // `count` digits are therefore required.
      int digit = isDecimal(d) ? d - '0' : isHex(d) ? lower(d) - 'a' + 10 : 99;
      if (digit >= base) return false;
      value = value * uint32_t(base) + uint32_t(digit);
      pos_++;
    }
    // Rejects octal \400, which is 256, and surrogate halves, which are not characters. Eight
    // hexadecimal digits fill 32 bits, so `value` cannot overflow.
    return value <= max && !(value >= 0xD800 && value < 0xE000);
  }

  bool scanString() {
    pos_++;
    while (true) {
      char c = at(pos_);
      // A string in double quotes must close on its own line.
      if (pos_ >= src_.size() || c == '\n') return false;
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c == '\\') {
        if (!scanEscape('"')) return false;
      } else {
        pos_++;
      }
    }
  }

  bool scanRune() {
    pos_++;
    int count = 0;
    while (true) {
      char c = at(pos_);
      if (pos_ >= src_.size() || c == '\n') return false;
      if (c == '\'') {
        pos_++;
        // Counts characters, not bytes, with an escape as one: '' gives 0 and 'ab' gives 2, and
        // both are rejected.
        return count == 1;
      }
      count++;
      if (c == '\\') {
        if (!scanEscape('\'')) return false;
      } else {
        uint32_t r;
        bool ok;
        pos_ += base::DecodeRune(src_, pos_, r, ok);
      }
    }
  }

  // Takes the longest operator that fits, so "&^=" is one token of length 3 and not "&" followed
  // by others. Two periods without a third become two Period tokens.
  bool scanOperator(Tok& kind) {
    char c = src_[pos_];
    char n1 = at(pos_ + 1), n2 = at(pos_ + 2);
    size_t len = 1;
    kind = Tok::Op;
    switch (c) {
      case '(':
        kind = Tok::LParen;
        break;
      case ')':
        kind = Tok::RParen;
        break;
      case '[':
        kind = Tok::LBrack;
        break;
      case ']':
        kind = Tok::RBrack;
        break;
      case '{':
        kind = Tok::LBrace;
        break;
      case '}':
        kind = Tok::RBrace;
        break;
      case ',':
        kind = Tok::Comma;
        break;
      case ';':
        kind = Tok::Semi;
        break;
      case '~':
        kind = Tok::Tilde;
        break;
      case '.':
        if (n1 == '.' && n2 == '.') {
          kind = Tok::Ellipsis;
          len = 3;
        } else {
          kind = Tok::Period;
        }
        break;
      case ':':
      case '%':
      case '^':
      case '!':
      case '/':
        len = n1 == '=' ? 2 : 1;
        break;
      case '+':
      case '-':
        len = n1 == c || n1 == '=' ? 2 : 1;
        break;
      case '*':
        if (n1 == '=') {
          len = 2;
        } else {
          kind = Tok::Star;
        }
        break;
      case '=':
        if (n1 == '=') {
          len = 2;
        } else {
          kind = Tok::Assign;
        }
        break;
      case '<':
        if (n1 == '-') {
          kind = Tok::Arrow;
          len = 2;
        } else if (n1 == '<') {
          len = n2 == '=' ? 3 : 2;
        } else {
          len = n1 == '=' ? 2 : 1;
        }
        break;
      case '>':
        len = n1 == '>' ? (n2 == '=' ? 3 : 2) : n1 == '=' ? 2 : 1;
        break;
      case '&':
        if (n1 == '^') {
          len = n2 == '=' ? 3 : 2;
        } else {
          len = n1 == '&' || n1 == '=' ? 2 : 1;
        }
        break;
      case '|':
        if (n1 == '|' || n1 == '=') {
          len = 2;
        } else {
          kind = Tok::Or;
        }
        break;
      default:
        return false;  // a character that is no token of the language
    }
    pos_ += len;
    return true;
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool insertSemi_ = false;
  uint32_t pending_ = 0;
};

bool isOpener(Tok k) { return k == Tok::LParen || k == Tok::LBrack || k == Tok::LBrace; }
bool isCloser(Tok k) { return k == Tok::RParen || k == Tok::RBrack || k == Tok::RBrace; }

// Whether a token can begin a type. fieldNames uses it to tell an array field from an embedded
// generic type.
bool startsType(Tok k) {
  switch (k) {
    case Tok::Ident:
    case Tok::LBrack:
    case Tok::Struct:
    case Tok::Star:
    case Tok::Func:
    case Tok::Interface:
    case Tok::Map:
    case Tok::Chan:
    case Tok::LParen:
    case Tok::Arrow:
      return true;
    default:
      return false;
  }
}

// Walks the token list with i_ as the cursor. The list must end in Eof, and both lists must
// outlive the parser, which holds references to them.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const std::vector<Comment>& comments)
      : t_(tokens), comments_(comments) {}

  std::optional<goFile> Run() {
    // Has to come first: the other methods skip bracketed parts through match_ without checking
    // that a closer exists.
    if (!matchBrackets()) return std::nullopt;
    goFile file;
    if (kind() != Tok::Package || kindAt(i_ + 1) != Tok::Ident || kindAt(i_ + 2) != Tok::Semi)
      return std::nullopt;
    file.packageName = std::string(t_[i_ + 1].text);
    i_ += 3;
    bool importsDone = false;
    while (kind() != Tok::Eof) {
      Tok k = kind();
      bool ok;
      if (k == Tok::Import) {
        ok = !importsDone && genDecl(file);  // imports come before every other declaration
      } else if (k == Tok::Const || k == Tok::Var || k == Tok::Type) {
        importsDone = true;
        ok = genDecl(file);
      } else if (k == Tok::Func) {
        importsDone = true;
        ok = funcDecl(file);
      } else {
        ok = false;
      }
      if (!ok) return std::nullopt;
    }
    return file;
  }

 private:
  Tok kind() const { return t_[i_].kind; }
  Tok kindAt(size_t i) const { return i < t_.size() ? t_[i].kind : Tok::Eof; }

  // Pairs every bracket with its closer; a stray or mismatched one rejects the file.
  bool matchBrackets() {
    match_.assign(t_.size(), 0);
    std::vector<size_t> open;
    for (size_t i = 0; i < t_.size(); i++) {
      Tok k = t_[i].kind;
      if (isOpener(k)) {
        open.push_back(i);
      } else if (isCloser(k)) {
        if (open.empty()) return false;
        Tok o = t_[open.back()].kind;
        if ((k == Tok::RParen && o != Tok::LParen) || (k == Tok::RBrack && o != Tok::LBrack) ||
            (k == Tok::RBrace && o != Tok::LBrace))
          return false;
        // For the tokens "( [ ] )" at 0 to 3, entry 0 becomes 3 and entry 1 becomes 2.
        match_[open.back()] = uint32_t(i);
        open.pop_back();
      }
    }
    // An opener left on the stack was never closed.
    return open.empty();
  }

  // The index of the ';' ending the grouped declaration or element that starts at i, or limit (a group's
  // closer).
  size_t specEnd(size_t i, size_t limit) const {
    while (i < limit && t_[i].kind != Tok::Semi && t_[i].kind != Tok::Eof) {
      // Jumping to the closer hides inner semicolons: "x struct { a int; b int }" ends at the ';'
      // after the brace.
      i = isOpener(t_[i].kind) ? match_[i] + 1 : i + 1;
    }
    return i;
  }

  // The line a declaration starts on: its keyword's, or its doc comment's first line. The doc
  // comment is the comment group ending on the line directly above the keyword; a group that
  // starts on the previous token's line is that token's trailing comment instead.
  int declStart(size_t kw) const {
    int line = t_[kw].line;
    // The package clause precedes each declaration, so kw - 1 is a valid index.
    int prevLine = t_[kw - 1].line;
    size_t c = t_[kw].commentsBegin, end = t_[kw].commentsEnd;
    // Happens after a written semicolon, as in "var x int; // note". Comments beginning on the
    // lines this one covers are skipped with it.
    if (c < end && comments_[c].start == prevLine) {
      int last = comments_[c].end;
      for (c++; c < end && comments_[c].start <= last; c++) last = comments_[c].end;
    }
    // With no comment left, groupEnd + 1 is 0, which equals no line, so the keyword's own line is
    // returned.
    int groupStart = 0, groupEnd = -1;
    while (c < end) {
      groupStart = comments_[c].start;
      groupEnd = comments_[c].end;
      for (c++; c < end && comments_[c].start <= groupEnd + 1; c++) groupEnd = comments_[c].end;
    }
    if (groupEnd + 1 == line && groupStart < line) return groupStart;
    return line;
  }

  // goTypeName over the tokens [a, b) of a type expression: pointers, selectors and type
  // arguments give the named type; anything else gives no name.
  std::string typeName(size_t a, size_t b) const {
    while (a < b && t_[a].kind == Tok::Star) a++;
    if (a >= b || t_[a].kind != Tok::Ident) return "";
    size_t name = a++;
    if (a + 1 < b && t_[a].kind == Tok::Period && t_[a + 1].kind == Tok::Ident) {
      // For "pkg.T" the name after the period is kept.
      name = a + 1;
      a += 2;
    }
    if (a < b && t_[a].kind == Tok::LBrack) a = match_[a] + 1;
    // Leftover tokens mean a more complex type: "*pkg.List[int]" gives "List", but "int | string"
    // gives "".
    return a == b ? std::string(t_[name].text) : "";
  }

  // The type of the receiver parameter in [a, b): "(s *T)", "(T)", "(s T[K, V])".
  std::string receiverType(size_t a, size_t b) const {
    size_t end = a;
    while (end < b && t_[end].kind != Tok::Comma) end = isOpener(t_[end].kind) ? match_[end] + 1 : end + 1;
    if (end - a >= 2 && t_[a].kind == Tok::Ident && t_[a + 1].kind != Tok::Period) {
      // In "T[K]" the bracket reaches the end, so the first identifier is the type itself. In "s
      // T[K]" or "s []T" it names the receiver.
      bool instance = t_[a + 1].kind == Tok::LBrack && match_[a + 1] + 1 == end;
      if (!instance) return typeName(a + 1, end);
    }
    return typeName(a, end);
  }

  bool funcDecl(goFile& file) {
    goDecl d;
    d.start = declStart(i_);
    i_++;
    std::string receiver;
    bool method = false;
    // A parenthesis straight after "func" can only hold a receiver, since a plain function has its
    // name there.
    if (kind() == Tok::LParen) {
      method = true;
      receiver = receiverType(i_ + 1, match_[i_]);
      i_ = match_[i_] + 1;
    }
    if (kind() != Tok::Ident) return false;
    std::string name(t_[i_].text);
    i_++;
    if (kind() == Tok::LBrack) i_ = match_[i_] + 1;  // type parameters
    if (kind() != Tok::LParen) return false;
    i_ = match_[i_] + 1;
    // Results, then the body: the first brace that does not open a struct or interface type.
    while (kind() != Tok::Semi && kind() != Tok::Eof) {
      if (kind() == Tok::LBrace) {
        Tok before = t_[i_ - 1].kind;
        i_ = match_[i_] + 1;
        // In "func f() struct{ x int } { }" the first brace follows "struct", so the loop goes on;
        // the second is the body and ends it. A function without a body stops at its ';'.
        if (before != Tok::Struct && before != Tok::Interface) break;
      } else {
        i_ = isOpener(kind()) ? match_[i_] + 1 : i_ + 1;
      }
    }
    if (kind() != Tok::Semi) return false;
    i_++;
    d.symbol = name;
    d.kind = "func";
    d.symbols = appendSymbol({}, {name});
    if (method && !receiver.empty()) {
      // "func (s *Server) Run()" becomes the method "Server.Run", with both Run and Server among
      // its symbols. A receiver whose type has no readable name leaves the declaration a plain
      // "func".
      d.symbol = receiver + "." + name;
      d.kind = "method";
      d.symbols = appendSymbol(std::move(d.symbols), {receiver});
    }
    file.decls.push_back(std::move(d));
    return true;
  }

  bool genDecl(goFile& file) {
    goDecl d;
    d.start = declStart(i_);
    Tok keyword = kind();
    // Starts as the keyword; typeSpec may replace it. In a group the last struct or interface body
    // decides.
    d.kind = std::string(t_[i_].text);
    i_++;
    std::vector<std::string> names;
    if (kind() == Tok::LParen) {
      size_t close = match_[i_];
      i_++;
      // Each successful spec moves i_ forward, so the loop ends; an empty group "()" is accepted.
      while (i_ < close) {
        if (!spec(keyword, close, d.kind, names)) return false;
      }
      i_ = close + 1;
    } else if (!spec(keyword, t_.size(), d.kind, names)) {
      return false;
    }
    if (kind() != Tok::Semi) return false;
    i_++;
    d.symbols = appendSymbol({}, names);
    // The first name stands for the whole declaration. Imports add no names, so their symbol stays
    // unset.
    if (!d.symbols.empty()) d.symbol = d.symbols.front();
    file.decls.push_back(std::move(d));
    return true;
  }

  // One spec from i_, ending at a ';' (consumed inside a group) or at the group's closer.
  bool spec(Tok keyword, size_t limit, std::string& declKind, std::vector<std::string>& names) {
    size_t end = specEnd(i_, limit);
    if (end == i_) return false;  // an empty spec
    if (keyword == Tok::Import) {
      // An import is an optional name or period and then exactly one string.
      size_t p = i_;
      if (t_[p].kind == Tok::Ident || t_[p].kind == Tok::Period) p++;
      if (p >= end || t_[p].kind != Tok::String || p + 1 != end) return false;
    } else if (keyword == Tok::Type) {
      if (!typeSpec(end, declKind, names)) return false;
    } else {
      // const and var: a list of names, then type and values
      size_t p = i_;
      while (true) {
        if (p >= end || t_[p].kind != Tok::Ident) return false;
        names.emplace_back(t_[p].text);
        // For "a, b = 1, 2" the names a and b are taken and the '=' ends the list; types and
        // values are skipped unread.
        if (kindAt(p + 1) != Tok::Comma || p + 1 >= end) break;
        p += 2;
      }
    }
    i_ = end;
    // A limit of t_.size() marks a declaration outside a group, whose ';' is left for genDecl to
    // check.
    if (limit != t_.size() && i_ < limit) i_++;  // the ';' between specs of a group
    return true;
  }

  bool typeSpec(size_t end, std::string& declKind, std::vector<std::string>& names) {
    size_t p = i_;
    if (t_[p].kind != Tok::Ident) return false;
    names.emplace_back(t_[p].text);
    p++;
    if (p < end && t_[p].kind == Tok::LBrack) {
      // The name is already recorded, and an array type has no members to add.
      if (!typeParams(p + 1, match_[p])) return true;  // an array type
      p = match_[p] + 1;
    }
    // An alias "type A = B" is read like a definition.
    if (p < end && t_[p].kind == Tok::Assign) p++;
    if (p + 1 < end && t_[p + 1].kind == Tok::LBrace) {
      if (t_[p].kind == Tok::Struct) {
        // Set explicitly, because an earlier interface in the same group may have changed it.
        declKind = "type";
        return members(p + 1, names, &Parser::fieldNames);
      }
      if (t_[p].kind == Tok::Interface) {
        declKind = "interface";
        return members(p + 1, names, &Parser::elementNames);
      }
    }
    return true;
  }

  // Whether "[" ... "]" after a type's name holds type parameters rather than an array length.
  bool typeParams(size_t a, size_t b) const {
    // "[]" and "[N]" are too short to hold a parameter and its constraint.
    if (b - a < 2 || t_[a].kind != Tok::Ident) return false;
    switch (t_[a + 1].kind) {
      case Tok::Ident:
      case Tok::Comma:
      case Tok::Tilde:
      case Tok::Interface:
      case Tok::Func:
      case Tok::Map:
      case Tok::Chan:
      case Tok::Struct:
      case Tok::LBrack:
      case Tok::Arrow:
        return true;
      case Tok::Star: {
        // [P *C] reads as an array length unless a type literal or another parameter follows.
        if (b - a > 2 &&
            (t_[a + 2].kind == Tok::LBrack || t_[a + 2].kind == Tok::Struct || t_[a + 2].kind == Tok::Func ||
             t_[a + 2].kind == Tok::Interface || t_[a + 2].kind == Tok::Map || t_[a + 2].kind == Tok::Chan))
          return true;
        // Looks for a comma outside nested brackets: "[P *C, Q any]" holds parameters, while "[P
        // *C]" is taken as a length.
        for (size_t i = a; i < b; i = isOpener(t_[i].kind) ? match_[i] + 1 : i + 1)
          if (t_[i].kind == Tok::Comma) return true;
        return false;
      }
      default:
        return false;
    }
  }

  using MemberReader = void (Parser::*)(size_t, size_t, std::vector<std::string>&) const;

  // The members of a struct or interface body opening at brace, one per ';'.
  bool members(size_t brace, std::vector<std::string>& names, MemberReader read) const {
    size_t close = match_[brace];
    size_t p = brace + 1;
    while (p < close) {
      size_t end = specEnd(p, close);
      // A stray ';' makes an empty member, and that rejects the file.
      if (end == p) return false;
      (this->*read)(p, end, names);
      p = end < close ? end + 1 : end;
    }
    return true;
  }

  // Named fields; embedded ones ("T", "*T", "pkg.T", "G[int]") add nothing.
  void fieldNames(size_t a, size_t b, std::vector<std::string>& names) const {
    if (t_[a].kind != Tok::Ident || b - a < 2) return;
    Tok next = t_[a + 1].kind;
    // A period means "pkg.T"; a string is the tag of an embedded type.
    if (next == Tok::Period || next == Tok::String) return;
    if (next == Tok::Comma) {
      // "a, b int" steps from a over the comma to b and stops there, as no comma follows.
      for (size_t p = a; p < b && t_[p].kind == Tok::Ident; p += 2) {
        names.emplace_back(t_[p].text);
        if (kindAt(p + 1) != Tok::Comma) break;
      }
      return;
    }
    if (next == Tok::LBrack) {
      // "a [N]T" and "a []T" are fields; "G[int]" is an embedded instance.
      size_t close = match_[a + 1];
      bool empty = close == a + 2;
      size_t args = 1;
      for (size_t i = a + 2; i < close; i = isOpener(t_[i].kind) ? match_[i] + 1 : i + 1)
        if (t_[i].kind == Tok::Comma) args++;
      // "a [4]int" has one argument and a type after the bracket, so it is a field. "G[int]" has
      // nothing or only a tag there, and "G[K, V]" has two arguments, so both are embedded.
      bool field = empty || (args == 1 && close + 1 < b && startsType(t_[close + 1].kind));
      if (!field) return;
    }
    names.emplace_back(t_[a].text);
  }

  // Method names and the names of embedded types.
  void elementNames(size_t a, size_t b, std::vector<std::string>& names) const {
    if (t_[a].kind == Tok::Ident && b - a >= 2 && t_[a + 1].kind == Tok::LParen) {
      names.emplace_back(t_[a].text);
      return;
    }
    // A union or a "~T" term has no single name and passes on an empty string.
    names.push_back(typeName(a, b));
  }

  const std::vector<Token>& t_;
  const std::vector<Comment>& comments_;
  // The closer's index for each opener; entries at other positions stay 0 and mean nothing.
  std::vector<uint32_t> match_;
  size_t i_ = 0;
};

}  // namespace

// An empty source lexes to a lone Eof, fails the package check and gives nullopt. Names are copied
// into strings, so they do not depend on the lexer, which ends with this call.
std::optional<goFile> scanGoFile(std::string_view source) {
  Lexer lexer(source);
  if (!lexer.Run()) return std::nullopt;
  return Parser(lexer.tokens, lexer.comments).Run();
}

}  // namespace vorn::semantic
