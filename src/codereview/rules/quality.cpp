#include "codereview/rules/quality.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <iterator>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "capture/redact/redact.h"
#include "capture/redact/secret_forms.h"
#include "platform/process.h"

namespace vorn::codereview {

using base::ToLower;

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool hasAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(s, p); });
}

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool foldEquals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (lowerByte(s[i]) != lower[i]) return false;
  return true;
}

// Whether s, its ASCII letters lower-cased, holds the lower-case part: what has(ToLower(s), part)
// answers, without a copy of every line. The search runs on a byte of the part that is no letter
// (the blank of "select "), which memchr finds, so a line is not compared byte by byte.
bool hasFold(std::string_view s, std::string_view lower_part) {
  const size_t k = lower_part.find_first_not_of("abcdefghijklmnopqrstuvwxyz");
  if (k == std::string_view::npos) {
    for (size_t i = 0; i + lower_part.size() <= s.size(); i++)
      if (foldEquals(s.substr(i, lower_part.size()), lower_part)) return true;
    return false;
  }
  for (size_t at = s.find(lower_part[k], k); at != std::string_view::npos; at = s.find(lower_part[k], at + 1))
    if (foldEquals(s.substr(at - k, lower_part.size()), lower_part)) return true;
  return false;
}

bool identifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Where the call name first stands at a word's edge: `git_attr_system(` holds "system(" but
// calls something else. A name that begins with "." (".unwrap()") has its edge built in.
size_t findCall(std::string_view line, std::string_view name) {
  const bool edged = !name.empty() && identifierByte(name.front());
  for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1))
    if (!edged || at == 0 || !identifierByte(line[at - 1])) return at;
  return std::string_view::npos;
}
bool hasCall(std::string_view line, std::string_view name) {
  return findCall(line, name) != std::string_view::npos;
}
bool hasAnyCall(std::string_view line, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return hasCall(line, n); });
}

// A token of any form the redaction knows, one group per form (in the catalogue's order).
const RE2& tokenPattern() {
  static const RE2 re([] {
    std::string pattern;
    for (const auto& form : capture::redact::kTokenForms) {
      if (!pattern.empty()) pattern += '|';
      pattern += "(" + capture::redact::TokenPattern(form) + ")";
    }
    return pattern;
  }());
  return re;
}
const RE2& privateKeyPattern() {
  static const RE2 re(capture::redact::PrivateKeyBeginPattern());
  return re;
}
constexpr std::string_view kLanguages[] = {"c",          "cpp",    "go",   "java", "javascript",
                                           "typescript", "python", "rust", "sql"};
constexpr unsigned lang(std::string_view name) {
  for (size_t i = 0; i < std::size(kLanguages); i++)
    if (kLanguages[i] == name) return 1u << i;
  return 0;
}
unsigned languageBit(std::string_view name) { return lang(name); }

const RE2& quotedSecretPattern() {
  // The second group is the quoted value, which the hint's text never shows.
  static const RE2 re(R"re((?i)(password|secret|api[_-]?key|token)\s*=\s*["']([^"']{4,})["'])re");
  return re;
}

struct secretSpan {
  size_t begin, end;
  std::string_view kind;
};

// What the secret tests of a line matched: quoted values, tokens, and a private key's begin
// marker with the rest of its line (an inline key body).
std::vector<secretSpan> secretSpans(std::string_view lang, std::string_view line) {
  std::vector<secretSpan> spans;
  // Every match of re; kind names the kind of the span of the first group that matched among
  // groups [first, last].
  auto each = [&](const RE2& re, int first, int last, auto kind) {
    re2::StringPiece input(line.data(), line.size());
    std::vector<re2::StringPiece> m(static_cast<size_t>(last) + 1);
    size_t pos = 0;
    while (pos < line.size() &&
           re.Match(input, pos, line.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
      int group = first;
      while (group < last && m[static_cast<size_t>(group)].data() == nullptr) group++;
      const auto& g = m[static_cast<size_t>(group)];
      size_t begin = static_cast<size_t>(g.data() - line.data());
      // A documented placeholder (AKIAIOSFODNN7EXAMPLE) is shown as it is.
      if (!capture::redact::IsPlaceholderToken(std::string_view(g.data(), g.size())))
        spans.push_back({begin, begin + g.size(), kind(group)});
      size_t end = static_cast<size_t>(m[0].data() - line.data()) + m[0].size();
      pos = std::max(end, pos + 1);
    }
  };
  each(quotedSecretPattern(), 2, 2, [](int) { return std::string_view("password"); });
  const auto& forms = capture::redact::kTokenForms;
  each(tokenPattern(), 1, static_cast<int>(std::size(forms)),
       [&](int group) { return forms[group - 1].kind; });
  // A begin marker goes with the rest of its line up to a quote.
  re2::StringPiece input(line.data(), line.size()), key;
  for (size_t pos = 0;
       pos < line.size() && privateKeyPattern().Match(input, pos, line.size(), RE2::UNANCHORED, &key, 1);) {
    size_t at = static_cast<size_t>(key.data() - line.data());
    size_t end = line.find_first_of("\"'`", at);
    if (end == std::string_view::npos) end = line.size();
    spans.push_back({at, end, "private-key"});
    pos = std::max(end, at + key.size());
  }
  if (lang == "go" && hasFold(line, "password")) {
    // The string literals assigned: everything quoted after the first "=".
    size_t i = line.find('=');
    while (i != std::string_view::npos && (i = line.find('"', i)) != std::string_view::npos) {
      size_t close = i + 1;
      while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? 2 : 1;
      if (close >= line.size()) break;
      if (close > i + 1) spans.push_back({i + 1, close, "password"});
      i = close + 1;
    }
  }
  std::sort(spans.begin(), spans.end(), [](const secretSpan& a, const secretSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  // Overlaps join into the span that starts first.
  std::vector<secretSpan> joined;
  for (const auto& s : spans) {
    if (!joined.empty() && s.begin < joined.back().end) {
      joined.back().end = std::max(joined.back().end, s.end);
    } else {
      joined.push_back(s);
    }
  }
  return joined;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line without the white space around it, as base::TrimSpace gives it: a view into the line
// when its edges are ASCII (nearly every line), else the trimmed copy in storage.
std::string_view trimLine(std::string_view raw, std::string& storage) {
  size_t begin = 0, end = raw.size();
  while (begin < end && asciiSpace(raw[begin])) begin++;
  while (end > begin && asciiSpace(raw[end - 1])) end--;
  std::string_view line = raw.substr(begin, end - begin);
  if (!line.empty() &&
      (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    storage = base::TrimSpace(line);
    return storage;
  }
  return line;
}

bool qualityLineIgnored(std::string_view line) {
  return line.empty() || line.starts_with("//") || line.starts_with("#") || line.starts_with("--") ||
         line.starts_with("/*") || line.starts_with("*");
}

constexpr size_t kMaxScanWorkers = 8;
constexpr size_t kFilesPerScanWorker = 256;
// A hint is one source line quoted in the brief: past the first mebibyte of a file, or in a line
// longer than this, there is nothing the brief could hold (a generated or minified line, or no
// text at all).
constexpr size_t kMaxHintedFileBytes = 1 << 20;
constexpr size_t kMaxHintedLineBytes = 4096;

// Reads the checkout's files as base::files::ReadFileWithin does, without resolving the root and
// every file's path anew each time: a file reached below the root's directory without any
// symbolic link is that same file, so it is read straight away; anything else (a link, a name
// leaving the root, an error) goes the long way, which decides as before.
class checkoutReader {
 public:
  explicit checkoutReader(std::string_view root)
      : root_(root), dir_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~checkoutReader() {
    if (dir_ >= 0) ::close(dir_);
  }
  checkoutReader(const checkoutReader&) = delete;
  checkoutReader& operator=(const checkoutReader&) = delete;

  // At most limit bytes of the file.
  std::optional<std::string> read(std::string_view rel, size_t limit) const {
    if (auto direct = readBelow(rel, limit)) return direct;
    auto content = base::files::ReadFileWithin(root_, rel, limit);
    if (!content) return std::nullopt;
    return std::move(*content);
  }

 private:
  std::optional<std::string> readBelow(std::string_view rel, size_t limit) const {
    if (dir_ < 0 || rel.empty()) return std::nullopt;
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string name(rel);
    int fd = static_cast<int>(::syscall(SYS_openat2, dir_, name.c_str(), &how, sizeof how));
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string data;
      char buf[65536];
      for (;;) {
        if (data.size() >= limit) {
          out = std::move(data);
          break;
        }
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          out = std::move(data);
          break;
        }
        data.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return out;
  }

  std::string root_;
  int dir_ = -1;
};

}  // namespace

namespace {

// The text before a masked value, redacted. A password keyword's assignment there already has
// its value masked, so the keyword and what follows it are redacted apart: the keyword rule
// would otherwise take the code up to the value ("Password = os.Getenv(") for the secret.
template <class Redact>
std::string redactBeforeMaskedValue(std::string_view text, Redact&& redact) {
  static const RE2 assignment(R"((?i)(?:password|passwd|pwd)\s*[:=])");
  re2::StringPiece input(text.data(), text.size()), m;
  if (!assignment.Match(input, 0, text.size(), RE2::UNANCHORED, &m, 1)) return redact(text);
  size_t cut = static_cast<size_t>(m.data() - text.data()) + m.size();
  return redact(text.substr(0, cut)) + redact(text.substr(cut));
}

// What the secret tests matched becomes a marker first; the text around the markers is then
// redacted piece by piece, so the keyword and the code stay readable and no marker is redacted
// again.
template <class Redact>
void appendMaskedLine(std::string& out, std::string_view lang, std::string_view line, Redact&& redact) {
  size_t last = 0;
  for (const auto& s : secretSpans(lang, line)) {
    out += redactBeforeMaskedValue(line.substr(last, s.begin - last), redact);
    out += capture::redact::Marker(s.kind, line.substr(s.begin, s.end - s.begin));
    last = s.end;
  }
  out += redact(line.substr(last));
}

}  // namespace

std::string redactedHintText(std::string_view lang, std::string_view line) {
  std::string out;
  appendMaskedLine(out, lang, line, [](std::string_view t) { return capture::redact::Redact(t); });
  return out;
}

std::string maskSecretValues(std::string_view path, std::string_view text) {
  const std::string lang = qualityLanguage(path);
  // Code: the catalogue's forms without the entropy test, which long names and import paths pass.
  auto redact = [](std::string_view t) { return capture::redact::RedactForms(t); };
  std::string out;
  out.reserve(text.size());
  auto lines = [&](std::string_view part) {
    for (size_t start = 0;;) {
      const size_t nl = part.find('\n', start);
      appendMaskedLine(out, lang, part.substr(start, nl == std::string_view::npos ? nl : nl - start), redact);
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
  };
  // A private key goes whole, its body too: one marker where it begins. Its lines stay lines,
  // each keeping only a diff's sign and the indent, so hunks and line numbers still hold.
  static const RE2 block(capture::redact::PrivateKeyBlockPattern());
  re2::StringPiece input(text.data(), text.size()), m;
  size_t last = 0;
  while (last < text.size() && block.Match(input, last, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    const std::string_view key(m.data(), m.size());
    lines(text.substr(last, begin - last));
    out += capture::redact::Marker("private-key", key);
    // A diff's sign is the first character of the begin line and of every line after it.
    const size_t before = begin == 0 ? std::string_view::npos : text.rfind('\n', begin - 1);
    const size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    char sign = begin > line_start ? text[line_start] : 0;
    if (sign != '+' && sign != '-' && sign != ' ') sign = 0;
    for (size_t nl = key.find('\n'); sign && nl != std::string_view::npos; nl = key.find('\n', nl + 1))
      if (nl + 1 < key.size() && key[nl + 1] != sign) sign = 0;
    for (size_t nl = key.find('\n'); nl != std::string_view::npos; nl = key.find('\n', nl + 1)) {
      out += nl > 0 && key[nl - 1] == '\r' ? "\r\n" : "\n";
      size_t i = nl + 1;
      if (sign && i < key.size() && key[i] == sign) out += key[i++];
      while (i < key.size() && (key[i] == ' ' || key[i] == '\t')) out += key[i++];
    }
    last = begin + m.size();
  }
  lines(text.substr(last));
  return out;
}

namespace {

// The first rule whose languages hold the file's and whose test the line passes.
const LineRule* matchLine(std::string_view lang, unsigned language, std::string_view line,
                          bool has_async_def) {
  for (const auto& rule : lineRules())
    if ((rule.languages & language) && rule.matches(lang, line, has_async_def)) return &rule;
  return nullptr;
}

int kindPriority(std::string_view kind) {
  const LineRule* rule = lineRuleOf(kind);
  return rule ? rule->priority : 5;
}

// A test file's lines are tried only for the secret tokens: its fixtures' passwords and shell
// calls are the test's business, a real key committed there leaks all the same.
std::vector<CodeQualityHint> hintsOfContent(std::string_view rel, const std::string& lang,
                                            std::string_view content, bool test_file) {
  std::vector<CodeQualityHint> out;
  // Blocking calls matter in asynchronous code only: a Python file that defines a coroutine, a
  // script that awaits.
  const bool has_async_def = has(content, lang == "python" ? "async def " : "await ");
  const unsigned language = languageBit(lang);
  std::string trimmed;
  int number = 0;
  for (size_t start = 0; start <= content.size();) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view raw = content.substr(start, nl - start);
    start = nl + 1;
    number++;
    if (raw.size() > kMaxHintedLineBytes) continue;
    const std::string_view line = trimLine(raw, trimmed);
    if (qualityLineIgnored(line)) continue;
    const LineRule* rule = !test_file                 ? matchLine(lang, language, line, has_async_def)
                           : secretTokenPattern(line) ? lineRuleOf("hardcoded_secret")
                                                      : nullptr;
    if (!rule) continue;
    // The line goes into the brief, findings and the report: secrets on it never do.
    out.push_back({std::string(rule->kind), std::string(rel), number, redactedHintText(lang, line),
                   std::string(rule->reason)});
  }
  return out;
}

std::vector<CodeQualityHint> hintsOfFile(const checkoutReader& reader, std::string_view rel) {
  const std::string lang = qualityLanguage(rel);
  if (lang.empty()) return {};
  auto content = reader.read(rel, kMaxHintedFileBytes + 1);
  if (!content) return {};
  if (content->size() > kMaxHintedFileBytes) {
    // Only whole lines: the one the cut falls into is not known. A line whose newline is the
    // first byte past the cut is whole.
    size_t last = content->rfind('\n', kMaxHintedFileBytes);
    content->resize(last == std::string::npos ? 0 : last + 1);
  }
  return hintsOfContent(rel, lang, *content, isTestFile(rel));
}

bool isJS(std::string_view lang) { return lang == "javascript" || lang == "typescript"; }
bool isNative(std::string_view lang) { return lang == "c" || lang == "cpp" || lang == "rust"; }

}  // namespace

std::string qualityLanguage(std::string_view path) {
  std::string ext = ToLower(base::path::Ext(path));
  if (ext.empty()) return "";
  static const std::pair<const char*, const char*> table[] = {
      {".c", "c"},
      {".h", "c"},
      {".cc", "cpp"},
      {".hh", "cpp"},
      {".cpp", "cpp"},
      {".cxx", "cpp"},
      {".hpp", "cpp"},
      {".hxx", "cpp"},
      {".go", "go"},
      {".java", "java"},
      {".js", "javascript"},
      {".jsx", "javascript"},
      {".mjs", "javascript"},
      {".cjs", "javascript"},
      {".ts", "typescript"},
      {".tsx", "typescript"},
      {".py", "python"},
      {".rs", "rust"},
      {".sql", "sql"},
  };
  for (const auto& [e, lang] : table)
    if (ext == e) return lang;
  return "";
}

std::span<const std::string_view> qualityLanguages() { return kLanguages; }

namespace {

constexpr unsigned kNative = lang("c") | lang("cpp") | lang("rust");
constexpr unsigned kJS = lang("javascript") | lang("typescript");
constexpr unsigned kAll = (1u << std::size(kLanguages)) - 1;

constexpr LineRule kLineRules[] = {
    {"shell_injection", kNative | lang("go") | lang("java") | lang("python") | kJS,
     [](std::string_view l, std::string_view s, bool) { return shellInjectionPattern(l, s); },
     "Command execution with shell parsing or string-built commands can turn input into shell syntax; prefer "
     "argv arrays and strict allowlists.",
     0, HintFinding::kSecurity, "Avoid shell command injection",
     "Stop passing user input through a shell; use argv-based execution with an allowlisted command and "
     "arguments, then test malicious input cases."},
    {"unsafe_html", lang("java") | lang("python") | kJS,
     [](std::string_view l, std::string_view s, bool) { return unsafeHTMLPattern(l, s); },
     "Direct HTML injection bypasses framework escaping and needs a trusted sanitization boundary.", 0,
     HintFinding::kHintOnly},
    {"sql_interpolation", kNative | lang("go") | lang("java") | lang("python") | kJS,
     [](std::string_view l, std::string_view s, bool) { return sqlInterpolationPattern(l, s); },
     "SQL assembled with interpolation or concatenation is easy to turn into injection or quoting bugs; "
     "prefer parameterized queries.",
     0, HintFinding::kSecurity, "Avoid SQL string interpolation",
     "Replace interpolated SQL with parameterized queries or prepared statements, then add a test that "
     "proves user input cannot alter query structure."},
    {"unsafe_regex", lang("python") | kJS | lang("java") | lang("cpp"),
     [](std::string_view l, std::string_view s, bool) { return unsafeRegexCompilePattern(l, s); },
     "Compiling a regular expression from user or request input can enable ReDoS or unexpected pattern "
     "behavior; validate and bound patterns first.",
     0, HintFinding::kSecurity, "Validate regex patterns from user input",
     "Do not compile user-controlled patterns directly; validate length and syntax, use a safe matcher, or "
     "reject dangerous patterns before compiling them."},
    {"hardcoded_secret", kAll,
     [](std::string_view l, std::string_view s, bool) { return hardcodedSecretPattern(l, s); },
     "Hardcoded credentials or private key material in source code can leak through repos, logs, and build "
     "artifacts.",
     0, HintFinding::kSecurity, "Remove hardcoded secrets from source",
     "Move credentials to environment variables or a secret manager, rotate any exposed values, and add a "
     "scanner or test that fails on committed secrets."},
    {"ignored_result", lang("go"),
     [](std::string_view, std::string_view s, bool) { return ignoredNonCleanupResult(s); },
     "A discarded result or error in production code can hide malformed input, failed cleanup, or failed "
     "recovery paths.",
     2, HintFinding::kIgnoredResults},
    {"sleep_polling", lang("go"),
     [](std::string_view, std::string_view s, bool) { return hasCall(s, "time.Sleep("); },
     "Sleeping in production code is often a brittle readiness or polling seam unless bounded and tested.", 3,
     HintFinding::kHintOnly},
    {"direct_logging", lang("go"),
     [](std::string_view, std::string_view s, bool) {
       return hasAnyCall(s, {"log.Println(", "log.Printf("});
     },
     "Direct logging from a Module can make error handling and tests less observable than returning "
     "classified errors.",
     4, HintFinding::kHintOnly},
    {"panic", lang("go"), [](std::string_view, std::string_view s, bool) { return hasCall(s, "panic("); },
     "Panic in production code should be justified by an invariant that callers cannot recover from.", 1,
     HintFinding::kHintOnly},
    {"panic", lang("rust"),
     [](std::string_view l, std::string_view s, bool) { return rustPanicPattern(l, s); },
     "Unwrap or expect in production Rust should be justified by an invariant that callers cannot recover "
     "from.",
     1, HintFinding::kHintOnly},
    {"unsafe_buffer", lang("c") | lang("cpp"),
     [](std::string_view l, std::string_view s, bool) { return unsafeBufferPattern(l, s); },
     "Unbounded C/C++ string copy/format APIs are memory-safety hazards; prefer bounded alternatives with "
     "explicit lengths.",
     0, HintFinding::kHintOnly},
    {"async_blocking", lang("python") | kJS,
     [](std::string_view l, std::string_view s, bool async) { return asyncBlockingPattern(l, s, async); },
     "Blocking calls inside async code can stall unrelated work; use async-aware sleep or IO primitives.", 3,
     HintFinding::kHintOnly},
};

}  // namespace

std::span<const LineRule> lineRules() { return kLineRules; }

const LineRule* lineRuleOf(std::string_view kind) {
  for (const auto& rule : kLineRules)
    if (rule.kind == kind) return &rule;
  return nullptr;
}

namespace {

// Whether the call found at `at` is a member of some object (`x.system(`, `p->gets(`) or a
// definition (`fn system(`) rather than the free function of that name.
bool memberOrDefinition(std::string_view line, size_t at) {
  size_t i = at;
  while (i > 0 && line[i - 1] == ' ') i--;
  if (i > 0 && line[i - 1] == '.') return true;
  if (i > 1 && line[i - 1] == '>' && line[i - 2] == '-') return true;
  return line.substr(0, i).ends_with("fn");
}

// A call of the free function of that name at a word's edge: the C library's, not a member.
bool hasFreeCall(std::string_view line, std::string_view name) {
  for (size_t from = 0; from < line.size();) {
    const size_t at = findCall(line.substr(from), name);
    if (at == std::string_view::npos) return false;
    if (!memberOrDefinition(line, from + at)) return true;
    from += at + 1;
  }
  return false;
}
bool hasAnyFreeCall(std::string_view line, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return hasFreeCall(line, n); });
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The text of a call's first argument onwards: what follows its opening parenthesis.
std::string_view argumentsAfter(std::string_view line, size_t at, std::string_view name) {
  return trimLeft(line.substr(at + name.size()));
}

// A string literal of the language at the start of an argument, prefixes included (r"", b'',
// f"" in Python; R"(...)", L"", u8"" in C++; template strings and /literals/ in JavaScript).
bool startsWithLiteral(std::string_view lang, std::string_view arg) {
  if (arg.empty()) return false;
  const char c = arg.front();
  if (c == '"' || c == '\'') return true;
  if (isJS(lang)) return c == '`' || c == '/';
  if (lang == "python") {
    size_t i = 0;
    while (i < arg.size() && i < 2 && std::string_view("rRbBuUfF").find(arg[i]) != std::string_view::npos)
      i++;
    return i > 0 && i < arg.size() && (arg[i] == '"' || arg[i] == '\'');
  }
  if (lang == "cpp" || lang == "c") {
    for (std::string_view prefix : {"R\"", "L\"", "u8\"", "u\"", "U\"", "LR\"", "u8R\""})
      if (arg.starts_with(prefix)) return true;
  }
  return false;
}

// An argument that is no pattern from input: a literal, a constant by its all-capitals name, or
// input already escaped to match itself (re.escape(, escapeRegExp(, Pattern.quote().
bool fixedPatternArgument(std::string_view lang, std::string_view arg) {
  if (arg.empty() || arg.front() == ')') return true;
  if (startsWithLiteral(lang, arg)) return true;
  size_t end = 0;
  while (end < arg.size() && (identifierByte(arg[end]) || arg[end] == '.')) end++;
  const std::string_view name = arg.substr(0, end);
  if (name.empty()) return false;
  if (end < arg.size() && arg[end] == '(') return hasFold(name, "escape") || hasFold(name, "quote");
  const size_t last = name.rfind('.');
  const std::string_view word = last == std::string_view::npos ? name : name.substr(last + 1);
  const bool capitals = std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
                        std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return capitals;
}

// Go runs a shell only when the program is one: exec.Command("sh", "-c", …), or a program named
// by a variable with a shell's "-c". `exec.Command("git", "-c", "k=v")` sets git's config.
bool goShellCommand(std::string_view line) {
  for (std::string_view name : {"exec.Command(", "exec.CommandContext("}) {
    const size_t at = findCall(line, name);
    if (at == std::string_view::npos) continue;
    std::string_view args = argumentsAfter(line, at, name);
    if (name == "exec.CommandContext(") {
      const size_t comma = args.find(',');
      if (comma == std::string_view::npos) return false;
      args = trimLeft(args.substr(comma + 1));
    }
    if (!args.starts_with('"') && !args.starts_with('`')) return hasAny(line, {"\"-c\"", "\"/c\"", "\"/C\""});
    const size_t close = args.find(args.front(), 1);
    if (close == std::string_view::npos) return false;
    std::string_view program = args.substr(1, close - 1);
    if (size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    static constexpr std::string_view kShells[] = {"sh",  "bash",    "zsh",        "dash",           "ksh",
                                                   "cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh"};
    return std::any_of(std::begin(kShells), std::end(kShells),
                       [&](std::string_view s) { return base::EqualFold(program, s); });
  }
  return false;
}

// A class's method of that name being defined (`async exec(sql) {`), not called.
bool methodDefinition(std::string_view line, size_t at) {
  if (!line.ends_with('{')) return false;
  std::string_view prefix = line.substr(0, at);
  for (;;) {
    prefix = trimLeft(prefix);
    bool dropped = false;
    for (std::string_view word : {"async ", "static ", "public ", "private ", "protected ", "override "})
      if (prefix.starts_with(word)) {
        prefix.remove_prefix(word.size());
        dropped = true;
      }
    if (!dropped) break;
  }
  return prefix.empty();
}

// JavaScript's exec( is a shell call only as child_process's: the free function taken from it,
// or a member of the module (child_process, cp, shelljs's shell). `re.exec(s)` and
// `/x/.exec(s)` run a regular expression; a database's `db.exec(sql)` runs SQL.
bool jsShellCall(std::string_view line) {
  for (std::string_view name : {"exec(", "execSync("}) {
    for (size_t from = 0; from < line.size();) {
      const size_t found = findCall(line.substr(from), name);
      if (found == std::string_view::npos) break;
      const size_t at = from + found;
      from = at + 1;
      if (at == 0 || line[at - 1] != '.') {
        if (!line.substr(0, at).ends_with("function ") && !methodDefinition(line, at)) return true;
        continue;
      }
      std::string_view before = line.substr(0, at - 1);
      if (before.ends_with(')')) {
        if (has(before, "child_process")) return true;
        continue;
      }
      size_t begin = before.size();
      while (begin > 0 && identifierByte(before[begin - 1])) begin--;
      static constexpr std::string_view kModules[] = {"child_process", "childProcess", "cp", "shell",
                                                      "shelljs"};
      const std::string_view receiver = before.substr(begin);
      if (std::find(std::begin(kModules), std::end(kModules), receiver) != std::end(kModules)) return true;
    }
  }
  return false;
}

}  // namespace

bool shellInjectionPattern(std::string_view lang, std::string_view line) {
  if (isNative(lang)) return hasFreeCall(line, "system(");
  if (lang == "go") return goShellCommand(line);
  if (lang == "java")
    return hasCall(line, "Runtime.getRuntime().exec(") ||
           (hasCall(line, "ProcessBuilder(") && has(line, "+"));
  if (lang == "python") return hasFold(line, "shell=true") || hasAnyCall(line, {"os.system(", "os.popen("});
  if (isJS(lang)) return jsShellCall(line) || hasFold(line, "shell: true");
  return false;
}

namespace {
// `el.innerHTML = …` writes markup; reading it does not.
bool assignsInnerHTML(std::string_view line) {
  for (size_t at = line.find(".innerHTML"); at != std::string_view::npos;
       at = line.find(".innerHTML", at + 1)) {
    std::string_view rest = trimLeft(line.substr(at + std::string_view(".innerHTML").size()));
    if (rest.starts_with("+=")) return true;
    if (rest.starts_with('=') && !rest.starts_with("==")) return true;
  }
  return false;
}
}  // namespace

bool unsafeHTMLPattern(std::string_view lang, std::string_view line) {
  if (lang == "java") return hasCall(line, "setEscapeModelStrings(false)");
  if (lang == "python") return hasCall(line, "Markup(") || has(line, "|safe");
  if (isJS(lang)) return hasAny(line, {"dangerouslySetInnerHTML", "v-html="}) || assignsInnerHTML(line);
  return false;
}

namespace {
// "select ", "insert ", "update " or "delete " in any letter case: each ends in the blank, so the
// line's blanks are the only places to look.
bool hasSQLKeyword(std::string_view line) {
  for (size_t at = line.find(' ', 6); at != std::string_view::npos; at = line.find(' ', at + 1)) {
    std::string_view word = line.substr(at - 6, 7);
    static constexpr std::string_view kKeywords[] = {"select ", "insert ", "update ", "delete "};
    for (std::string_view keyword : kKeywords)
      if (foldEquals(word, keyword)) return true;
  }
  return false;
}
// A statement's shape, not the English word: "failed to update %s" is a message.
bool hasSQLStatement(std::string_view line) {
  static const RE2 re(
      R"re((?i)\bselect\s.*\bfrom\b|\binsert\s+into\b|\bupdate\s.*\bset\b|\bdelete\s+from\b)re");
  return hasSQLKeyword(line) && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}
}  // namespace

bool sqlInterpolationPattern(std::string_view lang, std::string_view line) {
  if (!hasSQLStatement(line)) return false;
  if (isNative(lang)) return hasAnyCall(line, {"format!(", "sprintf(", "snprintf("});
  if (lang == "go") return hasCall(line, "fmt.Sprintf(") || has(line, " + ");
  if (lang == "java")
    return has(line, " + ") && hasAnyCall(line, {"executeQuery(", "executeUpdate(", "createStatement("});
  if (lang == "python") return hasAny(line, {"f\"", "f'", "% "}) || hasCall(line, ".format(");
  if (isJS(lang)) return hasAny(line, {"${", " + "});
  return false;
}

bool unsafeRegexCompilePattern(std::string_view lang, std::string_view line) {
  // Go's regexp and Rust's regex match in linear time: a pattern from input cannot make them
  // backtrack. The engines that backtrack are the others'.
  auto fromInput = [&](std::initializer_list<std::string_view> calls) {
    for (std::string_view call : calls)
      for (size_t from = 0; from < line.size();) {
        const size_t found = findCall(line.substr(from), call);
        if (found == std::string_view::npos) break;
        const size_t at = from + found;
        from = at + 1;
        if (!fixedPatternArgument(lang, argumentsAfter(line, at, call))) return true;
      }
    return false;
  };
  if (lang == "python")
    return fromInput({"re.compile(", "re.match(", "re.search(", "re.fullmatch(", "re.findall(",
                      "re.finditer(", "re.sub(", "re.subn(", "re.split(", "regex.compile("});
  if (isJS(lang)) return fromInput({"RegExp("});
  if (lang == "java") return fromInput({"Pattern.compile(", "Pattern.matches("});
  if (lang == "cpp") {
    // std::regex re(pattern), std::regex{pattern}, std::regex(pattern); not std::regex_match(.
    static const RE2 re(R"re(\b(?:std|boost)::w?regex\b\s*(?:[A-Za-z_]\w*\s*)?[({]\s*(.*))re");
    re2::StringPiece rest;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &rest)) return false;
    return !fixedPatternArgument(lang, std::string_view(rest.data(), rest.size()));
  }
  return false;
}

namespace {
size_t pairIndex(std::string_view s, size_t i) {
  return static_cast<size_t>(static_cast<unsigned char>(s[i])) << 8 | static_cast<unsigned char>(s[i + 1]);
}
}  // namespace

// Whether a token prefix of the catalogue occurs in the line: no token can match without one.
// One pass over the line, comparing only where a prefix's first byte stands.
bool mayHoldToken(std::string_view line) {
  struct prefixTable {
    std::array<std::vector<std::string_view>, 256> by_first;
    std::bitset<65536> pairs;  // the first two bytes of some prefix
  };
  static const prefixTable table = [] {
    prefixTable out;
    for (const auto& form : capture::redact::kTokenForms)
      for (std::string_view prefix : form.prefixes) {
        out.by_first[static_cast<unsigned char>(prefix.front())].push_back(prefix);
        out.pairs.set(pairIndex(prefix, 0));
      }
    return out;
  }();
  // Every prefix is longer than two bytes, so a line's last byte starts none.
  for (size_t i = 0; i + 1 < line.size(); i++) {
    if (!table.pairs.test(pairIndex(line, i))) continue;
    for (std::string_view prefix : table.by_first[static_cast<unsigned char>(line[i])])
      if (line.substr(i, prefix.size()) == prefix) return true;
  }
  return false;
}

bool secretTokenPattern(std::string_view line) {
  return (has(line, "PRIVATE KEY") && RE2::PartialMatch(line, privateKeyPattern())) ||
         (mayHoldToken(line) && RE2::PartialMatch(line, tokenPattern()));
}

namespace {
// A password given as a Go string: a name holding "password" (or "passwd") assigned, set as a
// field or keyed to a literal that is not empty. Messages that mention passwords
// (`errMissing := errors.New("missing password")`) are no secret.
bool goPasswordLiteral(std::string_view line) {
  static const RE2 re(R"re((?i)\w*passw(?:or)?d\w*"?\s*(?::=|=|:)\s*"[^"]+")re");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}
}  // namespace

bool hardcodedSecretPattern(std::string_view lang, std::string_view line) {
  // Every line of every scanned file comes here: an expression runs only on a line holding what
  // it needs (a begin marker, a token's prefix, an assignment of a quoted value), and threads
  // scanning side by side do not queue for one expression's shared state.
  const bool assigns_quoted = has(line, "=") && line.find_first_of("\"'") != std::string_view::npos;
  if (secretTokenPattern(line) || (assigns_quoted && RE2::PartialMatch(line, quotedSecretPattern())))
    return true;
  return lang == "go" && hasFold(line, "password") && goPasswordLiteral(line);
}

bool rustPanicPattern(std::string_view lang, std::string_view line) {
  return lang == "rust" && hasAnyCall(line, {".unwrap()", ".expect("});
}

bool unsafeBufferPattern(std::string_view lang, std::string_view line) {
  return (lang == "c" || lang == "cpp") && hasAnyFreeCall(line, {"strcpy(", "strcat(", "sprintf(", "gets("});
}

bool asyncBlockingPattern(std::string_view lang, std::string_view line, bool has_async_def) {
  if (lang == "python")
    return has_async_def && hasAnyCall(line, {"time.sleep(", "requests.get(", "requests.post("});
  if (isJS(lang)) return has_async_def && hasCall(line, "readFileSync(");
  return false;
}

bool ignoredNonCleanupResult(std::string_view line) {
  size_t at = std::string_view::npos;
  for (std::string_view form : {"_ =", ", _ :=", ", _ ="}) at = std::min(at, line.find(form));
  if (at == std::string_view::npos) return false;
  // A result is what a call returns: `v, _ := m[k]`, `s, _ := x.(string)` and `<-ch` drop only
  // whether the key, type or value was there.
  const std::string_view rhs = line.substr(line.find('=', at) + 1);
  bool call = false;
  for (size_t p = rhs.find('('); p != std::string_view::npos && !call; p = rhs.find('(', p + 1))
    call = p > 0 && rhs[p - 1] != '.' && identifierByte(rhs[p - 1]);
  if (!call) return false;
  return !hasAny(
      line, {"_ = db.Close()", "_ = tx.Rollback()", "_ = file.Close()", "_ = os.Remove(", "_ = ln.Close()",
             "_ = r.Body.Close()", "_ = runtime.listener.Close()", "_ = runtime.cmd.Process.Signal(",
             "_ = runtime.cmd.Process.Kill()", "_ = cmd.Process.Signal(", "_ = cmd.Process.Kill()",
             "_ = cmd.Wait()", "_ = process.Signal(", "_ = w.Write(", "_ = json.NewEncoder("});
}

std::vector<CodeQualityHint> qualityHintsForFile(std::string_view repo_root, std::string_view rel) {
  return hintsOfFile(checkoutReader(repo_root), rel);
}

namespace {

// The hints of these files, in the files' order; a stop request leaves the files not yet read out.
std::vector<CodeQualityHint> hintsOfFiles(std::string_view repo_root, const std::vector<std::string>& files,
                                          std::string_view focus, std::stop_token stop) {
  auto scanned = [&](const std::string& rel) {
    if (qualityLanguage(rel).empty()) return false;
    if (rel.starts_with("internal/providers/") || rel.starts_with("internal/codereview/")) return false;
    return focus.empty() || inFocus(rel, focus);
  };
  // Files are picked, read and scanned side by side; their hints are joined in the files' order.
  const checkoutReader reader(repo_root);
  std::vector<std::vector<CodeQualityHint>> found(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < files.size() && !stop.stop_requested(); i = next++)
      if (scanned(files[i])) found[i] = hintsOfFile(reader, files[i]);
  };
  const size_t workers =
      std::min({kMaxScanWorkers, size_t{platform::UsableCPUs()}, files.size() / kFilesPerScanWorker + 1});
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; w++) pool.emplace_back(work);
    work();
  }
  std::vector<CodeQualityHint> all;
  for (auto& hints : found) std::move(hints.begin(), hints.end(), std::back_inserter(all));
  return all;
}

// Best first (on a changed line, kind priority, file, line), cut after the 40th.
void rankHints(std::vector<CodeQualityHint>& all, ChangedLines* changed) {
  if (changed)
    for (auto& h : all) h.Changed = changed->Contains(h.File, h.Line);
  std::stable_sort(all.begin(), all.end(), [](const CodeQualityHint& a, const CodeQualityHint& b) {
    if (a.Changed != b.Changed) return a.Changed;
    int pa = kindPriority(a.Kind), pb = kindPriority(b.Kind);
    if (pa != pb) return pa < pb;
    if (a.File != b.File) return a.File < b.File;
    return a.Line < b.Line;
  });
  if (all.size() > maxCodeQualityHints) all.resize(maxCodeQualityHints);
}

}  // namespace

std::vector<CodeQualityHint> collectCodeQualityHints(std::string_view repo_root, const RepoFacts& facts,
                                                     const Options& opts,
                                                     const std::vector<std::string>& unlisted,
                                                     ChangedLines* changed) {
  std::vector<CodeQualityHint> all = hintsOfFiles(repo_root, facts.Files, opts.Focus, {});
  std::vector<CodeQualityHint> more = hintsOfFiles(repo_root, unlisted, opts.Focus, {});
  std::move(more.begin(), more.end(), std::back_inserter(all));
  rankHints(all, changed);
  return all;
}

CodeQualityScan::CodeQualityScan(std::string repo_root, const RepoFacts& facts, const Options& opts)
    : root_(std::move(repo_root)), focus_(opts.Focus), thread_([this, &facts](std::stop_token stop) {
        hints_ = hintsOfFiles(root_, facts.Files, focus_, stop);
      }) {}

std::vector<CodeQualityHint> CodeQualityScan::Take(const std::vector<std::string>& unlisted,
                                                   ChangedLines* changed) {
  thread_.join();
  std::vector<CodeQualityHint> more = hintsOfFiles(root_, unlisted, focus_, {});
  std::move(more.begin(), more.end(), std::back_inserter(hints_));
  // Which lines changed is known only now: the whole scan is ranked, not the best of it.
  rankHints(hints_, changed);
  return std::move(hints_);
}

}  // namespace vorn::codereview
