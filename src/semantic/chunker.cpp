/*
 * Cuts the text of one file into chunks that follow its declarations or headings, each with a
 * content hash. ChunkSourceFile normalises the line ends, and codeUnitsFor picks the Go scan, the
 * markdown headings, the per-language patterns or one unit for the whole file. Small neighbouring
 * units are then merged and long ones split into overlapping windows before the chunks are built.
 * A file that yields several chunks can get one more, a card that describes the file as a whole.
 * Unit line numbers start at 1 and include both ends, and the units cover the file in ascending
 * order without gaps until the split.
 */
#include "semantic/chunker.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/strings.h"
#include "semantic/go_decls.h"
#include "semantic/test_path.h"
#include "semantic/unicode.h"

namespace vorn::semantic {
namespace {

// An RE2 object cannot be copied, so it sits behind a shared pointer; that lets the script list be
// copied to two languages that share the same compiled patterns.
struct codeSymbolMatcher {
  std::string kind;
  std::shared_ptr<const RE2> pattern;  // one capture group: the declared name
};

using MatcherTable = std::map<std::string, std::vector<codeSymbolMatcher>, std::less<>>;

// Built once, on the first call. The order inside each list matters, because scannedCodeUnits
// takes the first pattern that matches a line.
const MatcherTable& codeSymbolMatchers() {
  static const MatcherTable table = [] {
    auto m = [](std::string kind, const char* pattern) {
      return codeSymbolMatcher{std::move(kind), std::make_shared<const RE2>(pattern)};
    };
    // The const pattern wants ':' or '=' right after the name, so a destructuring such as "const
    // {a} = b" starts no unit.
    std::vector<codeSymbolMatcher> script{
        m("func", R"(^(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*))"),
        m("class", R"(^(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][\w$]*))"),
        m("type", R"(^(?:export\s+)?(?:declare\s+)?(?:interface|type|enum)\s+([A-Za-z_$][\w$]*))"),
        m("const", R"(^(?:export\s+)?(?:declare\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*[:=])"),
    };
    MatcherTable t;
    t["typescript"] = script;
    t["javascript"] = script;
    t["python"] = {
        m("class", R"(^class\s+([A-Za-z_]\w*))"),
        m("func", R"(^(?:async\s+)?def\s+([A-Za-z_]\w*))"),
    };
    t["rust"] = {
        m("impl", R"(^(?:pub(?:\([^)]*\))?\s+)?impl(?:<[^>]*>)?\s+([A-Za-z_]\w*))"),
        m("type", R"(^(?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|type)\s+([A-Za-z_]\w*))"),
        m("func", R"(^(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(?:unsafe\s+)?fn\s+([A-Za-z_]\w*))"),
    };
    // "type" has to come before "method": "public record Point(int x)" fits both patterns. The
    // method pattern insists on at least one modifier, since otherwise "return foo(" would read as
    // a return type and a name.
    t["java"] = {
        m("type",
          R"(^(?:public\s+|private\s+|protected\s+|abstract\s+|final\s+|static\s+)*(?:class|interface|enum|record)\s+([A-Za-z_]\w*))"),
        m("method",
          R"(^(?:public\s+|private\s+|protected\s+|abstract\s+|final\s+|static\s+|synchronized\s+)+[\w<>\[\],.?\s]+\s+([A-Za-z_]\w*)\s*\()"),
    };
    t["ruby"] = {
        m("class", R"(^(?:class|module)\s+([A-Za-z_][\w:]*))"),
        m("func", R"(^def\s+([A-Za-z_][\w.?!]*))"),
    };
    return t;
  }();
  return table;
}

// Needs whitespace after the hashes and no indent before them, so "#tag" is no heading. The lazy
// second group leaves trailing blanks out of the text.
const RE2& markdownHeadingPattern() {
  static const RE2 re(R"(^(#{1,6})\s+(.+?)\s*$)");
  return re;
}

struct Extension {
  std::string_view ext;
  std::string_view language;
};

// Keys carry the dot and are in lower case, as languageFromPath compares them with lowered text. A
// language without patterns in codeSymbolMatchers, such as "c" or "sql", ends up as one whole-file
// unit; "go" and "markdown" have their own paths.
constexpr Extension kExtensions[] = {
    {".go", "go"},
    {".ts", "typescript"},
    {".tsx", "typescript"},
    {".mts", "typescript"},
    {".cts", "typescript"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".py", "python"},
    {".rs", "rust"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".swift", "swift"},
    {".rb", "ruby"},
    {".c", "c"},
    {".h", "c"},
    {".cc", "cpp"},
    {".cpp", "cpp"},
    {".hh", "cpp"},
    {".hpp", "cpp"},
    {".sh", "shell"},
    {".bash", "shell"},
    {".zsh", "shell"},
    {".sql", "sql"},
    {".md", "markdown"},
    {".mdx", "markdown"},
    {".yaml", "yaml"},
    {".yml", "yaml"},
    {".toml", "toml"},
    {".json", "json"},
};

// Looks at the start of this one line only and pools the marks of all languages. It does not track
// block comments, so an inner line without a leading "*" is still tried against the patterns.
bool isCommentLine(std::string_view trimmed) {
  for (std::string_view mark : {"//", "#", "*", "/*", "--", "<!--"})
    if (trimmed.starts_with(mark)) return true;
  return false;
}

codeUnit wholeFile(int totalLines) { return codeUnit{1, totalLines, "", "", {}}; }

// Lines split at LF after CR LF pairs became LF; a final newline adds no line.
std::vector<std::string> normalisedLines(std::string_view source, std::string& text) {
  // The normalised text is handed back as well, because the Go scanner reads text rather than
  // lines and its line numbers must agree with the returned vector.
  text = base::ReplaceAll(source, "\r\n", "\n");
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// Both ends count from 1 and are included, hence the i - 1. The caller must keep them within the
// vector, as nothing is checked here.
std::string joinLines(const std::vector<std::string>& lines, int start, int end) {
  std::string body;
  for (int i = start; i <= end; i++) {
    if (i > start) body += '\n';
    body += lines[size_t(i - 1)];
  }
  return body;
}

// The separator keeps a byte that moves from one part to its neighbour from producing the same
// hash input.
std::string nulJoined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += '\0';
    first = false;
    out.append(part);
  }
  return out;
}

}  // namespace

std::string languageFromPath(std::string_view path) {
  // The directory is cut off first, so the dot in "a.b/Makefile" is not taken for an extension.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text";
  std::string ext = lowerText(name.substr(dot));
  for (const auto& e : kExtensions)
    if (e.ext == ext) return std::string(e.language);
  return "text";
}

// The first matching rule decides. Tests come before documents and documents before configuration,
// so "docs/api.yaml" is an "architecture_doc" unless IsTestPath claims it.
std::string docTypeFromPath(std::string_view path) {
  std::string p = lowerText(path);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  // The review counts test files by the same test.
  if (IsTestPath(path)) return "test_file";
  if (p.ends_with(".md") || p.ends_with(".mdx") || p.starts_with("docs/") || has("/adr/"))
    return "architecture_doc";
  if (p.ends_with(".json") || p.ends_with(".yaml") || p.ends_with(".yml") || p.ends_with(".toml"))
    return "config_file";
  return "code_chunk";
}

std::string hashBytes(std::string_view bytes) { return base::crypto::Sha256Hex(bytes); }

// Keeps 40 hex digits, that is 160 of the 256 bits.
std::string shortHash(std::string_view text) { return hashBytes(text).substr(0, 40); }

// Adds each value trimmed, in first-seen order, leaving out blanks, Go's "_" and names already
// listed. The list is taken by value so that a caller can move its own in.
std::vector<std::string> appendSymbol(std::vector<std::string> list, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string value = base::TrimSpace(v);
    if (value.empty() || value == "_" || std::find(list.begin(), list.end(), value) != list.end()) continue;
    list.push_back(std::move(value));
  }
  return list;
}

// Decides in mergeCodeUnits which of two units names the result. Kinds not listed, such as
// "preamble", "package" and "group", rank 0.
int symbolKindRank(std::string_view kind) {
  if (kind == "func" || kind == "impl" || kind == "class" || kind == "method") return 3;
  if (kind == "type" || kind == "struct" || kind == "interface") return 2;
  if (kind == "var" || kind == "const" || kind == "heading") return 1;
  return 0;
}

// Returns nothing when the scan fails, and codeUnitsFor then falls back to one whole-file unit.
std::optional<std::pair<std::vector<codeUnit>, std::string>> goCodeUnits(std::string_view source,
                                                                         int totalLines) {
  auto file = scanGoFile(source);
  if (!file) return std::nullopt;
  std::vector<goDecl>& decls = file->decls;
  // The end of each unit is taken from the start of the next, so the declarations must be in
  // ascending order.
  std::stable_sort(decls.begin(), decls.end(),
                   [](const goDecl& a, const goDecl& b) { return a.start < b.start; });
  std::vector<codeUnit> units;
  if (decls.empty()) {
    units.push_back(codeUnit{1, totalLines, file->packageName, "file", {}});
    return std::pair{std::move(units), file->packageName};
  }
  if (decls.front().start > 1)
    units.push_back(codeUnit{1, decls.front().start - 1, file->packageName, "package", {}});
  for (size_t i = 0; i < decls.size(); i++) {
    int end = i + 1 < decls.size() ? decls[i + 1].start - 1 : totalLines;
    // When two declarations start on the same line, the earlier one would end before it starts; it
    // is dropped and the later one gets the lines.
    if (end < decls[i].start) continue;
    units.push_back(codeUnit{decls[i].start, end, decls[i].symbol, decls[i].kind, decls[i].symbols});
  }
  return std::pair{std::move(units), file->packageName};
}

// Only the start lines are read; the ends passed in are placeholders. Starts at 4 and 10 in a file
// of 20 lines give a preamble 1-3 and the units 4-9 and 10-20.
std::vector<codeUnit> unitsFromStarts(const std::vector<codeUnit>& starts, int totalLines) {
  if (starts.empty()) return {wholeFile(totalLines)};
  std::vector<codeUnit> units;
  if (starts.front().start > 1) units.push_back(codeUnit{1, starts.front().start - 1, "", "preamble", {}});
  for (size_t i = 0; i < starts.size(); i++) {
    codeUnit unit = starts[i];
    unit.end = i + 1 < starts.size() ? starts[i + 1].start - 1 : totalLines;
    if (unit.end < unit.start) continue;
    units.push_back(std::move(unit));
  }
  return units;
}

std::vector<codeUnit> markdownCodeUnits(const std::vector<std::string>& lines) {
  std::vector<codeUnit> starts;
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); i++) {
    // Inside a fence a line like "# install" is a shell comment, not a heading. A fence that is
    // never closed hides all later headings.
    if (base::TrimSpace(lines[i]).starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    std::string text;
    if (fenced || !RE2::PartialMatch(lines[i], markdownHeadingPattern(), nullptr, &text)) continue;
    std::string heading = base::TrimSpace(text);
    // The whole heading and its single words all become symbols: "Review Bundle" gives "Review
    // Bundle", "Review" and "Bundle". For a one-word heading appendSymbol drops the repeat.
    std::vector<std::string> values{heading};
    for (auto& w : base::Fields(heading)) values.push_back(std::move(w));
    starts.push_back(codeUnit{int(i + 1), 0, heading, "heading", appendSymbol({}, values)});
  }
  return unitsFromStarts(starts, int(lines.size()));
}

// No value means that the language has no patterns; a language with patterns but no match in the
// file gets a whole-file unit.
std::optional<std::vector<codeUnit>> scannedCodeUnits(std::string_view language,
                                                      const std::vector<std::string>& lines) {
  const auto& table = codeSymbolMatchers();
  // The map's transparent comparison allows this lookup by string_view without building a string.
  auto matchers = table.find(language);
  if (matchers == table.end()) return std::nullopt;
  std::vector<codeUnit> starts;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) indent++;
    // Members indented by one level of up to four spaces still start units, deeper code does not.
    // A tab counts as one character here.
    if (indent > 4) continue;
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty() || isCommentLine(trimmed)) continue;
    for (const auto& matcher : matchers->second) {
      std::string name;
      if (!RE2::PartialMatch(trimmed, *matcher.pattern, &name)) continue;
      starts.push_back(codeUnit{int(i + 1), 0, name, matcher.kind, {name}});
      break;
    }
  }
  if (starts.empty()) return std::vector<codeUnit>{wholeFile(int(lines.size()))};
  return unitsFromStarts(starts, int(lines.size()));
}

std::pair<std::vector<codeUnit>, std::string> codeUnitsFor(std::string_view language, std::string_view source,
                                                           const std::vector<std::string>& lines) {
  int totalLines = int(lines.size());
  if (language == "go") {
    // If the scan fails, control leaves the whole chain and reaches the whole-file unit at the
    // end; Go is never tried against the patterns.
    if (auto go = goCodeUnits(source, totalLines)) return std::move(*go);
  } else if (language == "markdown") {
    return {markdownCodeUnits(lines), ""};
  } else if (auto units = scannedCodeUnits(language, lines)) {
    return {std::move(*units), ""};
  }
  return {{wholeFile(totalLines)}, ""};
}

// Joins neighbours from left to right while both are small. With mergeBelow 20 and targetLines 60,
// units of 8, 9, 5 and 3 lines become 22 and 3: after the third unit the running one is no longer
// below 20.
std::vector<codeUnit> mergeCodeUnits(const std::vector<codeUnit>& units, int targetLines, int mergeBelow) {
  if (units.size() < 2) return units;
  std::vector<codeUnit> out;
  codeUnit current = units.front();
  for (size_t i = 1; i < units.size(); i++) {
    const codeUnit& next = units[i];
    // The last condition demands that the units touch, since the result is stored as a single line
    // range.
    bool merge = current.lines() < mergeBelow && next.lines() < mergeBelow &&
                 next.end - current.start + 1 <= targetLines && next.start == current.end + 1;
    if (!merge) {
      out.push_back(std::move(current));
      current = next;
      continue;
    }
    // The higher rank gives the name, so a type followed by a func takes the func's. On a tie the
    // earlier name stays, and the kind turns into "group" if the two differ. A unit without a
    // symbol always takes over the next one's name and kind.
    int rank = symbolKindRank(current.kind), nextRank = symbolKindRank(next.kind);
    if (rank >= nextRank && !current.symbol.empty()) {
      if (!next.symbol.empty() && next.kind != current.kind && rank == nextRank) current.kind = "group";
    } else {
      current.symbol = next.symbol;
      current.kind = next.kind;
    }
    current.end = next.end;
    // The names that lost stay findable in the symbol list.
    current.symbols = appendSymbol(std::move(current.symbols), next.symbols);
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<codeUnit> splitCodeUnits(const std::vector<codeUnit>& units, int maxLines, int overlap) {
  if (maxLines <= 0) return units;
  // The overlap must stay below maxLines, or the next window would not start after the current one
  // and the loop below would not end.
  if (overlap < 0 || overlap >= maxLines) overlap = maxLines / 4;
  std::vector<codeUnit> out;
  for (const auto& unit : units) {
    if (unit.lines() <= maxLines) {
      out.push_back(unit);
      continue;
    }
    for (int start = unit.start;;) {
      codeUnit window = unit;
      window.start = start;
      window.end = std::min(start + maxLines - 1, unit.end);
      out.push_back(window);
      // Has to come before the step back by the overlap; past this point the last window would be
      // repeated forever.
      if (window.end >= unit.end) break;
      start = window.end - overlap + 1;
    }
  }
  return out;
}

std::optional<CodeChunk> fileCardChunk(std::string_view filePath, std::string_view language,
                                       std::string_view docType, std::string_view package, int totalLines,
                                       const FileContext& fileContext, size_t chunkCount) {
  // A lone chunk already carries the same context, so a card is made only for several chunks, and
  // only if there is a summary or an outline to show.
  if (chunkCount <= 1 || (base::IsBlank(fileContext.Summary) && fileContext.Outline.empty()))
    return std::nullopt;
  CodeChunk card;
  card.FilePath = std::string(filePath);
  card.Language = std::string(language);
  card.DocType = std::string(docType);
  card.Package = std::string(package);
  card.Symbol = base::path::Base(filePath);
  card.SymbolKind = "file";
  card.Symbols = fileContext.Outline;
  card.StartLine = 1;
  card.EndLine = totalLines;
  card.Context = fileContext;
  card.Card = true;
  // Neither line numbers nor bodies go into this hash, so an edit that leaves the full summary and
  // the outline alone keeps the card's hash.
  card.ContentHash =
      shortHash(nulJoined({filePath, "card", fileContext.FullSummary, base::Join(fileContext.Outline, ",")}));
  return card;
}

std::vector<CodeChunk> ChunkSourceFile(std::string_view filePath, std::string_view source) {
  if (base::IsBlank(source)) return {};
  std::string text;
  std::vector<std::string> lines = normalisedLines(source, text);
  int totalLines = int(lines.size());
  std::string language = languageFromPath(filePath);
  std::string docType = docTypeFromPath(filePath);
  auto [units, package] = codeUnitsFor(language, text, lines);
  // Built from the units as found, before merging and splitting regroup them.
  FileContext context = buildFileContext(lines, units, language);
  std::string outline = base::Join(context.Outline, ",");

  std::vector<CodeChunk> chunks;
  // Merging comes first because it needs units that touch, which overlapping windows do not. Both
  // steps share the same size limit, so a merged unit is not cut again.
  for (const auto& unit : splitCodeUnits(mergeCodeUnits(units, codeTargetChunkLines, codeMergeBelowLines),
                                         codeTargetChunkLines, codeOverlapLines)) {
    std::string body = joinLines(lines, unit.start, unit.end);
    if (base::IsBlank(body)) continue;
    CodeChunk chunk;
    chunk.FilePath = std::string(filePath);
    chunk.Language = language;
    chunk.DocType = docType;
    chunk.Package = package;
    chunk.Symbol = unit.symbol;
    chunk.SymbolKind = unit.kind;
    chunk.Symbols = unit.symbols;
    chunk.StartLine = unit.start;
    chunk.EndLine = unit.end;
    std::string range = std::to_string(unit.start) + "-" + std::to_string(unit.end);
    // The range, summary and outline are hashed with the body. Inserting a line near the top
    // therefore changes the hashes of the chunks that shift, and a new outline changes those of
    // all chunks in the file.
    chunk.ContentHash =
        shortHash(nulJoined({filePath, unit.symbol, unit.kind, range, context.Summary, outline, body}));
    chunk.Body = std::move(body);
    chunk.Context = context;
    chunks.push_back(std::move(chunk));
  }
  // Runs after the loop because it needs the number of chunks kept, blank units not counted.
  if (auto card = fileCardChunk(filePath, language, docType, package, totalLines, context, chunks.size()))
    chunks.push_back(std::move(*card));
  return chunks;
}

}  // namespace vorn::semantic
