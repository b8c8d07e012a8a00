// Chunking of whole files: units per language, merging, windows, hashes and the file card.
#include "semantic/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "support/text.h"

namespace vorn::semantic {
namespace {

using test::src;

// n lines of a body that no unit reader takes for a declaration.
void addBody(std::vector<std::string>& lines, int n) {
  // Each call counts from 0 again, so two bodies of the same length are the same text. Chunks
  // built from them then differ only in their declaration line and their line numbers.
  for (int i = 0; i < n; i++) lines.push_back("    step(" + std::to_string(i) + ")");
}

// The symbols default to an empty list and are not filled in from the symbol. An expected unit
// that declares a name must therefore list it again, as in {"Shell"}, while a preamble can leave
// the list out.
codeUnit unit(int start, int end, std::string symbol, std::string kind,
              std::vector<std::string> symbols = {}) {
  return codeUnit{start, end, std::move(symbol), std::move(kind), std::move(symbols)};
}

TEST(ChunkSourceFile, BlankFilesGiveNoChunks) {
  // Spaces, tabs and either kind of line end count as blank, and the result is an empty list
  // rather than one chunk with an empty body.
  for (const char* source : {"", "\n\n", "  \t\n \r\n"}) EXPECT_TRUE(ChunkSourceFile("a.py", source).empty());
}

TEST(ChunkSourceFile, OneLineFileIsOneChunkWithoutCard) {
  auto chunks = ChunkSourceFile("tool.py", "def run(): pass\n");
  ASSERT_EQ(chunks.size(), 1u);
  // Lines count from 1 and both ends are inclusive. The body leaves out the final newline, and a
  // single chunk gets no file card after it.
  EXPECT_EQ(chunks[0].StartLine, 1);
  EXPECT_EQ(chunks[0].EndLine, 1);
  EXPECT_EQ(chunks[0].Body, "def run(): pass");
  EXPECT_EQ(chunks[0].Symbol, "run");
  EXPECT_EQ(chunks[0].ContentHash.size(), 40u);
}

TEST(ChunkSourceFile, CrLfAndFinalNewlineChangeNothing) {
  std::vector<std::string> lines{"# Tools for the build.", "class Builder:"};
  addBody(lines, 40);
  lines.push_back("def helper():");
  addBody(lines, 40);
  std::string lf = src(lines);
  auto expected = ChunkSourceFile("build/tools.py", lf);
  ASSERT_GE(expected.size(), 3u);
  // Whole chunks are compared, hashes included, so line ends have to be normalized before anything
  // is hashed. Otherwise a checkout with other line ends would change every hash.
  EXPECT_EQ(ChunkSourceFile("build/tools.py", base::ReplaceAll(lf, "\n", "\r\n")), expected);
  EXPECT_EQ(ChunkSourceFile("build/tools.py", lf.substr(0, lf.size() - 1)), expected);
  // 2 + 40 + 1 + 40 = 83 lines; the final newline does not open an 84th.
  EXPECT_EQ(expected.back().EndLine, 83);
}

TEST(ChunkSourceFile, HashesFollowBodyAndLineRanges) {
  std::vector<std::string> lines{"def first():"};
  addBody(lines, 40);
  lines.push_back("def second():");
  addBody(lines, 40);
  auto before = ChunkSourceFile("m.py", src(lines));

  auto edited = lines;
  // Index 0 is first, 1 to 40 its body, 41 is second and 42 to 81 its body, so index 80 changes
  // only the second chunk. The first keeps its hash although the file as a whole has changed.
  edited[80] = "    changed()";  // inside second
  auto after = ChunkSourceFile("m.py", src(edited));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].ContentHash, before[0].ContentHash);
  EXPECT_NE(after[1].ContentHash, before[1].ContentHash);

  auto inserted = lines;
  inserted.insert(inserted.begin() + 5, "    extra()");  // inside first: every later range moves
  auto shifted = ChunkSourceFile("m.py", src(inserted));
  ASSERT_EQ(shifted.size(), before.size());
  EXPECT_NE(shifted[0].ContentHash, before[0].ContentHash);
  EXPECT_EQ(shifted[1].Body, before[1].Body);
  EXPECT_NE(shifted[1].ContentHash, before[1].ContentHash);

  // The path goes into the hash too: the same lines under another file name give another hash.
  EXPECT_NE(ChunkSourceFile("n.py", src(lines))[0].ContentHash, before[0].ContentHash);
}

TEST(ScannedUnits, PythonIndentAndComments) {
  std::vector<std::string> lines{
      "import os",        "class Shell:",       "    def run(self):",          "        def inner():",
      "            pass", "# def commented():", "    # def also_commented():", "async def fetch():",
      "    return 1"};
  auto units = scannedCodeUnits("python", lines);
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(*units, (std::vector<codeUnit>{
                        unit(1, 1, "", "preamble"), unit(2, 2, "Shell", "class", {"Shell"}),
                        unit(3, 7, "run", "func", {"run"}), unit(8, 9, "fetch", "func", {"fetch"})}));
}

TEST(ScannedUnits, PatternsPerLanguage) {
  struct Case {
    const char* language;
    const char* line;
    const char* kind;
    const char* symbol;
  } cases[] = {
      {"typescript", "export default async function* gen() {", "func", "gen"},
      {"typescript", "export abstract class Base<T> {", "class", "Base"},
      {"typescript", "export declare interface Props {", "type", "Props"},
      {"javascript", "const handler = (req) => {", "const", "handler"},
      {"javascript", "let $el: HTMLElement = null", "const", "$el"},
      {"rust", "impl<T: Clone> Stack<T> {", "impl", "Stack"},
      {"rust", "pub(crate) struct Parser {", "type", "Parser"},
      {"rust", "pub async unsafe fn read_all() {", "func", "read_all"},
      {"java", "public final class Main {", "type", "Main"},
      {"java", "public static List<String> names(int n) {", "method", "names"},
      {"ruby", "module Admin::Users", "class", "Admin::Users"},
      {"ruby", "def self.valid?", "func", "self.valid?"},
  };
  for (const auto& c : cases) {
    auto units = scannedCodeUnits(c.language, {"first line", c.line, "last line"});
    ASSERT_TRUE(units.has_value()) << c.language;
    ASSERT_EQ(units->size(), 2u) << c.language << ": " << c.line;
    EXPECT_EQ((*units)[1], unit(2, 3, c.symbol, c.kind, {c.symbol})) << c.line;
  }
  // A declaration on the very first line leaves no room for a preamble, so the front unit is
  // already the named one.
  EXPECT_EQ(scannedCodeUnits("javascript", {"const x = 1;"})->front().symbol, "x");
  // With no declaration found the whole text is one unit with neither name nor kind; it is not
  // called a preamble.
  EXPECT_EQ(*scannedCodeUnits("rust", {"let x = 1;", "x"}), (std::vector<codeUnit>{unit(1, 2, "", "")}));
  // No value means the language has no scanner, which callers can tell apart from a scanned file
  // without declarations.
  EXPECT_FALSE(scannedCodeUnits("kotlin", {"fun main() {}"}).has_value());
}

TEST(ChunkSourceFile, LanguagesWithoutUnitsAreOneUnit) {
  // Kotlin has no scanner, so the file stays whole and the name main is not picked up.
  auto chunks = ChunkSourceFile("main.kt", "fun main() {\n  println(1)\n}\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Symbol, "");
  EXPECT_EQ(chunks[0].SymbolKind, "");
  EXPECT_EQ(chunks[0].EndLine, 3);
}

TEST(MarkdownUnits, HeadingsOutsideFences) {
  std::vector<std::string> lines{
      "Intro text",      "",    "# Getting started",         "Some text",           "```sh",
      "# not a heading", "```", " # indented is no heading", "## Build the  code ", "done"};
  EXPECT_EQ(markdownCodeUnits(lines),
            (std::vector<codeUnit>{
                unit(1, 2, "", "preamble"),
                unit(3, 8, "Getting started", "heading", {"Getting started", "Getting", "started"}),
                unit(9, 10, "Build the  code", "heading", {"Build the  code", "Build", "the", "code"})}));
}

TEST(MergeCodeUnits, SmallNeighboursMerge) {
  std::vector<codeUnit> funcs{unit(1, 10, "a", "func", {"a"}), unit(11, 20, "b", "func", {"b"}),
                              unit(21, 30, "c", "func", {"c"}), unit(31, 40, "d", "func", {"d"})};
  EXPECT_EQ(mergeCodeUnits(funcs, 120, 30), (std::vector<codeUnit>{unit(1, 30, "a", "func", {"a", "b", "c"}),
                                                                   unit(31, 40, "d", "func", {"d"})}));

  // A type gives way to a function: the merged unit takes the name and kind of f, though T comes
  // first in the file and in the symbols.
  EXPECT_EQ(mergeCodeUnits({unit(1, 10, "T", "type", {"T"}), unit(11, 20, "f", "func", {"f"})}, 120, 30),
            (std::vector<codeUnit>{unit(1, 20, "f", "func", {"T", "f"})}));
  // Where a function meets a method, the first name stays but the kind becomes group.
  EXPECT_EQ(
      mergeCodeUnits({unit(1, 10, "f", "func", {"f"}), unit(11, 20, "S.m", "method", {"m", "S"})}, 120, 30),
      (std::vector<codeUnit>{unit(1, 20, "f", "group", {"f", "m", "S"})}));
  // A heading-less preamble takes the next unit's name; a gap or a large neighbour stops merging.
  EXPECT_EQ(mergeCodeUnits({unit(1, 2, "", "preamble"), unit(3, 5, "x", "var", {"x"})}, 120, 30),
            (std::vector<codeUnit>{unit(1, 5, "x", "var", {"x"})}));
  EXPECT_EQ(mergeCodeUnits({unit(1, 5, "a", "func"), unit(7, 9, "b", "func")}, 120, 30).size(), 2u);
  EXPECT_EQ(mergeCodeUnits({unit(1, 5, "a", "func"), unit(6, 40, "b", "func")}, 120, 30).size(), 2u);
  // Both limits are 30 here and the two units together would take 40 lines.
  EXPECT_EQ(mergeCodeUnits({unit(1, 20, "a", "func"), unit(21, 40, "b", "func")}, 30, 30).size(), 2u);
}

TEST(SplitCodeUnits, LongUnitsBecomeOverlappingWindows) {
  // Windows of 120 lines with 20 shared start 100 lines apart, at 1, 101 and 201, and the last is
  // cut at the unit's end, 250. Each keeps the name and symbols of the unit it came from.
  auto windows = splitCodeUnits({unit(1, 250, "big", "func", {"big"})}, 120, 20);
  EXPECT_EQ(windows, (std::vector<codeUnit>{unit(1, 120, "big", "func", {"big"}),
                                            unit(101, 220, "big", "func", {"big"}),
                                            unit(201, 250, "big", "func", {"big"})}));
  EXPECT_EQ(splitCodeUnits({unit(1, 120, "", "")}, 120, 20).size(), 1u);
  // An overlap not below the window is a quarter of it.
  auto quarter = splitCodeUnits({unit(1, 20, "", "")}, 8, 8);
  ASSERT_EQ(quarter.size(), 3u);
  EXPECT_EQ(quarter[1].start, 7);
  EXPECT_EQ(quarter[2].start, 13);
  EXPECT_EQ(quarter[2].end, 20);
  // A window of 0 turns splitting off.
  EXPECT_EQ(splitCodeUnits({unit(1, 500, "", "")}, 0, 20).size(), 1u);
}

TEST(FileCard, OnlyForFilesWithSeveralChunksAndContext) {
  std::vector<std::string> plain;
  for (int i = 0; i < 130; i++) plain.push_back("line " + std::to_string(i));
  auto chunks = ChunkSourceFile("notes/data.txt", src(plain));
  ASSERT_EQ(chunks.size(), 2u);
  // Several chunks alone do not earn a card: these lines hold no symbols for it to list.
  EXPECT_FALSE(chunks.back().Card);

  std::vector<std::string> py{"def first():"};
  addBody(py, 40);
  py.push_back("def second():");
  addBody(py, 40);
  chunks = ChunkSourceFile("pkg/jobs.py", src(py));
  // Two functions of 41 lines each, then the card, which comes last.
  ASSERT_EQ(chunks.size(), 3u);
  const CodeChunk& card = chunks.back();
  EXPECT_TRUE(card.Card);
  EXPECT_EQ(card.Symbol, "jobs.py");
  EXPECT_EQ(card.SymbolKind, "file");
  EXPECT_EQ(card.Symbols, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(card.StartLine, 1);
  EXPECT_EQ(card.EndLine, 82);
  EXPECT_EQ(card.Body, "");
  // The explicit length is needed because the literal holds NUL separators, at which a plain
  // conversion would stop: 11 + 1 + 4 + 2 + 12 = 30. Path and symbol names go in, but no function
  // body, so an edit inside a function leaves the card's hash as it was.
  EXPECT_EQ(card.ContentHash, shortHash(std::string("pkg/jobs.py\0card\0\0first,second", 30)));
  EXPECT_EQ(card.Text("acme/app"), card.cardText("acme/app"));
}

TEST(Paths, LanguageAndDocType) {
  struct {
    const char* path;
    const char* language;
  } languages[] = {{"App.TSX", "typescript"}, {"Makefile", "text"},      {"x.hh", "cpp"},
                   {"src/a.b/c", "text"},     {"lib.MJS", "javascript"}, {".gitignore", "text"},
                   {"q.sql", "sql"},          {"conf.yml", "yaml"},      {"README.mdx", "markdown"}};
  // Extensions match in either case. A dot in a directory name, as in src/a.b/c, or at the start
  // of a file name is not an extension, and such paths fall back to text.
  for (const auto& c : languages) EXPECT_EQ(languageFromPath(c.path), c.language) << c.path;

  struct {
    const char* path;
    const char* docType;
  } docTypes[] = {{"pkg/foo_test.go", "test_file"},
                  {"docs/setup.txt", "architecture_doc"},
                  {"deploy/app.yml", "config_file"},
                  {"main.go", "code_chunk"},
                  {"web/__tests__/a.js", "test_file"},
                  {"Test/Unit.java", "test_file"},
                  {"a/b.spec.ts", "test_file"},
                  {"arch/ADR/0001.txt", "architecture_doc"},
                  {"docs/schema.json", "architecture_doc"},
                  {"Cargo.TOML", "config_file"},
                  {"pkg/test_app.py", "test_file"},
                  {"testing/x.c", "test_file"},
                  {"t/helper.c", "test_file"},
                  {"lib/client-test.js", "test_file"}};
  // The docs directory outranks the extension: docs/schema.json is a document, while
  // deploy/app.yml is configuration. Tests are recognized by directory, by prefix or by suffix,
  // and in either case of letters.
  for (const auto& c : docTypes) EXPECT_EQ(docTypeFromPath(c.path), c.docType) << c.path;
}

TEST(Hashes, Sha256Hex) {
  EXPECT_EQ(hashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The short form is the first 40 of the 64 hex digits.
  EXPECT_EQ(shortHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a3");
}

TEST(AppendSymbol, TrimsAndSkips) {
  // " b " is trimmed before the duplicate check, so the later "b" is dropped, and so are the
  // second "a", the empty string and the lone underscore. Order is that of first appearance.
  EXPECT_EQ(appendSymbol({"a"}, {" b ", "", "_", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vorn::semantic
