// Go files: the declarations the scanner finds, as the units the chunker makes of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "semantic/chunker.h"
#include "support/text.h"

namespace vorn::semantic {

// GoogleTest prints a unit with this when a comparison fails, for example 3-19 func "Start"
// [Start]. It has to stay outside the unnamed namespace below, because argument-dependent lookup
// searches the namespace that codeUnit belongs to.
std::ostream& operator<<(std::ostream& os, const codeUnit& u) {
  return os << u.start << "-" << u.end << " " << u.kind << " \"" << u.symbol << "\" ["
            << base::Join(u.symbols, ",") << "]";
}

namespace {

using namespace std::string_literals;

using test::src;

// goCodeUnits takes the line total beside the source. Both parameterized tests derive it here, so
// the total always matches the text passed with it.
int lineCount(const std::string& s) { return int(base::SplitLines(s).size()); }

// One Go source with the package name and units it must give. The name ends up in the test's name,
// so it must be unique within the table and hold only letters, digits and underscores.
struct GoCase {
  const char* name;
  std::string source;
  std::string package;
  std::vector<codeUnit> units;
};

class GoUnits : public testing::TestWithParam<GoCase> {};

// A method unit is named after its receiver type and itself, with the pointer, type arguments and
// package qualifier removed, so func (s *pkg.T) X() gives T.X. A receiver that is not a plain
// named type, such as []T or (T), leaves an ordinary func without a receiver name. When two
// declarations share a line, the later one takes it: var c = 1; var d = 2 gives only d.
TEST_P(GoUnits, DeclarationsBecomeUnits) {
  const GoCase& c = GetParam();
  // The result is an optional pair, units first and package name second. An empty optional means
  // the source was refused.
  auto got = goCodeUnits(c.source, lineCount(c.source));
  // Has to be an ASSERT, since the lines below read through the optional.
  ASSERT_TRUE(got.has_value()) << "rejected:\n" << c.source;
  EXPECT_EQ(got->second, c.package);
  // Comparing the whole vectors checks the order and number of units as well as their contents.
  EXPECT_EQ(got->first, c.units) << c.source;
}

// Which names count depends on the type. A struct lists its named fields but not embedded types or
// the fields of nested structs, so inner is kept and hidden is not. An interface lists its methods
// and the last part of an embedded name, so io.Reader gives Reader, while the union ~int | ~string
// gives nothing. The blank name _ is left out. A group takes its symbol from the first name and
// its kind from the last spec: Reader followed by struct Point is a type, but Pt followed by
// interface Closer is an interface.
const GoCase kGoCases[] = {
    {"DocCommentMovesTheStartUp",
     src({"package server",
          "",
          "// Start runs the server.",
          "// It blocks.",
          "func Start() {",
          "\tserve()",
          "}",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "",
          "type Config struct {",
          "\tAddr string",
          "}"}),
     "server",
     {{1, 2, "server", "package", {}},
      {3, 19, "Start", "func", {"Start"}},
      {20, 22, "Config", "type", {"Config", "Addr"}}}},
    {"NoDeclarationsIsOneFileUnit",
     src({"// Package p does nothing.", "package p", "", "// trailing words"}),
     "p",
     {{1, 4, "p", "file", {}}}},
    {"FirstDeclarationOnLineTwoWithDocOnLineTwo",
     src({"package p", "// F is f.", "func F() {}"}),
     "p",
     {{1, 1, "p", "package", {}}, {2, 3, "F", "func", {"F"}}}},
    {"Imports",
     src({"package p", "", "import \"fmt\"", "import (", "\tstr \"strings\"", "\t. \"math\"", "\t_ \"embed\"",
          ")", "", "var V = fmt.Sprint(str.ToUpper(\"x\"), Pi)"}),
     "p",
     {{1, 2, "p", "package", {}},
      {3, 3, "", "import", {}},
      {4, 9, "", "import", {}},
      {10, 10, "V", "var", {"V"}}}},
    {"GroupedConstVarAndType",
     src({"package p",
          "const (",
          "\tA = iota",
          "\tB",
          "\t_",
          "\tC, D = 1, 2",
          ")",
          "var (",
          "\tx, y int = 1, 2",
          "\tfn = func() int {",
          "\t\treturn 1",
          "\t}()",
          ")",
          "type (",
          "\tReader interface {",
          "\t\tRead(p []byte) (int, error)",
          "\t}",
          "\tPoint struct{ X, Y int }",
          ")",
          "type (",
          "\tPt struct{ X int }",
          "\tCloser interface{ Close() error }",
          ")"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 7, "A", "const", {"A", "B", "C", "D"}},
      {8, 13, "x", "var", {"x", "y", "fn"}},
      {14, 19, "Reader", "type", {"Reader", "Read", "Point", "X", "Y"}},
      {20, 23, "Pt", "interface", {"Pt", "X", "Closer", "Close"}}}},
    {"Generics",
     src({"package p", "func Map[K comparable, V any](m map[K]V, f func(V) V) map[K]V {", "\treturn m", "}",
          "type List[T any] struct {", "\thead *node[T]", "\tsize int", "}",
          "type Number interface{ ~int | ~float64 }", "type Set[T comparable] map[T]struct{}",
          "type Buf [N]struct{ x int }", "type Grid [2][3]int", "type Alias = struct{ Z int }",
          "type Tree[T interface{ Less(T) bool }] struct{ root *T }", "type Ptr[P *C,] struct{ p P }"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 4, "Map", "func", {"Map"}},
      {5, 8, "List", "type", {"List", "head", "size"}},
      {9, 9, "Number", "interface", {"Number"}},
      {10, 10, "Set", "type", {"Set"}},
      {11, 11, "Buf", "type", {"Buf"}},
      {12, 12, "Grid", "type", {"Grid"}},
      {13, 13, "Alias", "type", {"Alias", "Z"}},
      {14, 14, "Tree", "type", {"Tree", "root"}},
      {15, 15, "Ptr", "type", {"Ptr", "p"}}}},
    {"StructMembers",
     src({"package p", "type S struct {", "\tName, Alias string `json:\"name\"`", "\tio.Reader", "\t*Base",
          "\tMixin `tag:\"m\"`", "\tList[int]", "\tPair[int, string]", "\tbuf [4]byte", "\titems []T",
          "\tgrid [N][M]int", "\tcb func(int) error", "\tinner struct{ hidden int }", "\tm map[string]int",
          "\t_ int", "}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 16, "S", "type", {"S", "Name", "Alias", "buf", "items", "grid", "cb", "inner", "m"}}}},
    {"InterfaceMembers",
     src({"package p", "type I interface {", "\tio.Reader", "\tfmt.Stringer", "\tcomparable",
          "\t~int | ~string", "\tContainer[T]", "\t*Weird", "\tDo(ctx context.Context) (err error)",
          "\tClose() error", "}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2,
       11,
       "I",
       "interface",
       {"I", "Reader", "Stringer", "comparable", "Container", "Weird", "Do", "Close"}}}},
    {"Methods",
     src({"package p", "func (s *Server) Start() error { return nil }", "func (l *List[T]) Push(v T) {}",
          "func (p Pair[K, V]) Key() K { return p.k }", "func (Server) Name() string { return \"\" }",
          "func (*Server) Stop() {}", "func (s *pkg.T) X() {}", "func (s []T) Bad() {}",
          "func (x (T)) Paren() {}", "func () Empty() {}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 2, "Server.Start", "method", {"Start", "Server"}},
      {3, 3, "List.Push", "method", {"Push", "List"}},
      {4, 4, "Pair.Key", "method", {"Key", "Pair"}},
      {5, 5, "Server.Name", "method", {"Name", "Server"}},
      {6, 6, "Server.Stop", "method", {"Stop", "Server"}},
      {7, 7, "T.X", "method", {"X", "T"}},
      {8, 8, "Bad", "func", {"Bad"}},
      {9, 9, "Paren", "func", {"Paren"}},
      {10, 10, "Empty", "func", {"Empty"}}}},
    {"ResultTypesWithBracesBeforeTheBody",
     src({"package p", "func F() struct{ a int } { return struct{ a int }{} }", "func G() interface{ M() } {",
          "\treturn nil", "}", "func H() (func() int, error)", "func K() {}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 2, "F", "func", {"F"}},
      {3, 5, "G", "func", {"G"}},
      {6, 6, "H", "func", {"H"}},
      {7, 7, "K", "func", {"K"}}}},
    {"DocCommentSeparatedByBlankLineIsNotDoc",
     src({"package p", "", "// Orphan comment.", "", "func F() {}", "", "// G's doc", "func G() {}"}),
     "p",
     {{1, 4, "p", "package", {}}, {5, 6, "F", "func", {"F"}}, {7, 8, "G", "func", {"G"}}}},
    {"TrailingCommentsAreNotDoc",
     src({"package p // the package", "var x = 1 // trailing", "func F() {", "} // end of F", "// G's doc",
          "func G() {}", "var y = `raw", "string` // after a raw string", "func H() {}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 2, "x", "var", {"x"}},
      {3, 4, "F", "func", {"F"}},
      {5, 6, "G", "func", {"G"}},
      {7, 8, "y", "var", {"y"}},
      {9, 9, "H", "func", {"H"}}}},
    {"BlockCommentsAndDirectivesAreDoc",
     src({"package p", "/*", "Block doc.", "*/", "func F() {}", "// Doc of G.", "//", "//go:noinline",
          "func G() {}", "/* one */ /* two */", "// three", "func H() {}", "//go:generate stringer", "",
          "// K's doc", "type K int"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 5, "F", "func", {"F"}},
      {6, 9, "G", "func", {"G"}},
      {10, 14, "H", "func", {"H"}},
      {15, 16, "K", "type", {"K"}}}},
    {"FuncInsideStringsRunesAndComments",
     src({"package p", "var s = \"func X() { \\\" }\"", "var r = '}'", "var q = '\\''", "var raw = `",
          "func Y() {", "`", "// func Z() {", "/* func W() {", "*/", "var t = \"/* not a comment\"",
          "func Real() { _ = \"}\" }"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 2, "s", "var", {"s"}},
      {3, 3, "r", "var", {"r"}},
      {4, 4, "q", "var", {"q"}},
      {5, 7, "raw", "var", {"raw"}},
      {8, 11, "t", "var", {"t"}},  // the comments directly above are its doc
      {12, 12, "Real", "func", {"Real"}}}},
    {"ByteOrderMark",
     "\xEF\xBB\xBFpackage p\n\nfunc F() {}\n",
     "p",
     {{1, 2, "p", "package", {}}, {3, 3, "F", "func", {"F"}}}},
    {"AutomaticSemicolons",
     src({"package p", "var a = 1 /* a comment", "over two lines */ var b = 2", "var c = 1; var d = 2",
          "func F() {", "\tx++", "\treturn", "}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 2, "a", "var", {"a"}},
      {3, 3, "b", "var", {"b"}},
      {4, 4, "d", "var", {"d"}},
      {5, 8, "F", "func", {"F"}}}},
    {"BodiesWithNestedLiterals",
     src({"package p", "func F() {", "\tm := map[string]func(){", "\t\t\"a\": func() { if x { } },", "\t}",
          "\tfor i := range m {", "\t\t_ = []int{1, 2}[0]", "\t}", "}", "var Table = []struct{ a, b int }{",
          "\t{1, 2},", "}"}),
     "p",
     {{1, 1, "p", "package", {}}, {2, 9, "F", "func", {"F"}}, {10, 12, "Table", "var", {"Table"}}}},
    {"LiteralsOfEveryForm",
     src({"package p", "const (", "\tA = 0x1p-2 + 1_000_000 + 0o17 + 0b1010 + 0X_FF + 017 + .5e3 + 1E+2",
          "\tB = 1i + 0123i + 0.5i + 1e3i + 0x1.8p1",
          "\tC = 'a' + '\\x41' + '\\u00e9' + '\\U0001F600' + '\\077' + 'é'",
          "\tD = \"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\u00e9\\xff\\377\"", ")", "func Größe() {}"}),
     "p",
     {{1, 1, "p", "package", {}},
      {2, 7, "A", "const", {"A", "B", "C", "D"}},
      {8, 8, "Größe", "func", {"Größe"}}}},
};

// The lambda puts the table name in place of a running index, as in
// Go/GoUnits.DeclarationsBecomeUnits/Imports. That lets a single case be picked with a test filter
// and keeps its name stable when rows are added.
INSTANTIATE_TEST_SUITE_P(Go, GoUnits, testing::ValuesIn(kGoCases),
                         [](const testing::TestParamInfo<GoCase>& info) { return info.param.name; });

struct Rejected {
  const char* name;
  std::string source;
};

// A fixture is tied to one parameter type, so the refused sources need a suite of their own beside
// GoUnits.
class GoRejected : public testing::TestWithParam<Rejected> {};

// One error anywhere drops the whole file, including declarations that come before it. StrayCloser
// begins with a valid func F, and still no units come back.
TEST_P(GoRejected, GivesNoUnits) {
  const Rejected& c = GetParam();
  EXPECT_FALSE(goCodeUnits(c.source, lineCount(c.source)).has_value()) << c.source;
}

// Many rows sit just past a limit that the accepted table touches. The octal escape \377 is 255
// and passes, while \400 is 256 and does not fit a byte. 0x1.8p1 passes, but 0x1.5 lacks the
// exponent that a hexadecimal fraction needs. A byte order mark is accepted only at the very
// start. NulInString needs the s suffix: built from a plain literal, the string would end at the
// NUL and the row would test an unterminated string instead.
const Rejected kRejected[] = {
    {"UnterminatedString", src({"package p", "var s = \"abc", "\""})},
    {"UnterminatedRawString", src({"package p", "var s = `abc"})},
    {"UnterminatedBlockComment", src({"package p", "/* never closed", "func F() {}"})},
    {"UnknownEscape", src({"package p", "var s = \"\\q\""})},
    {"SingleQuoteEscapeInString", src({"package p", "var s = \"\\'\""})},
    {"DoubleQuoteEscapeInRune", src({"package p", "var r = '\\\"'"})},
    {"EmptyRune", src({"package p", "var r = ''"})},
    {"RuneOfTwoCharacters", src({"package p", "var r = 'ab'"})},
    {"OctalEscapeTooLarge", src({"package p", "var s = \"\\400\""})},
    {"SurrogateEscape", src({"package p", "var s = \"\\uD800\""})},
    {"HexWithoutDigits", src({"package p", "var n = 0x"})},
    {"InvalidOctalDigit", src({"package p", "var n = 09"})},
    {"InvalidBinaryDigit", src({"package p", "var n = 0b102"})},
    {"DoubleSeparator", src({"package p", "var n = 1__0"})},
    {"TrailingSeparator", src({"package p", "var n = 10_"})},
    {"ExponentWithoutDigits", src({"package p", "var n = 1e+"})},
    {"HexMantissaWithoutExponent", src({"package p", "var n = 0x1.5"})},
    {"RadixPointInBinary", src({"package p", "var n = 0b1.0"})},
    {"IllegalCharacter", src({"package p", "var n = a @ b"})},
    {"IllegalNonLetter", src({"package p", "var n = a § b"})},
    {"InvalidUTF8InComment", "package p\n// bad \xff byte\n"},
    {"NulInString", "package p\nvar s = \"a\0b\"\n"s},
    {"ByteOrderMarkInsideTheFile", "package p\n// \xEF\xBB\xBF\n"},
    {"NoPackageClause", src({"func F() {}"})},
    {"EmptySource", ""},
    {"UnclosedBody", src({"package p", "func F() {", "\treturn"})},
    {"MismatchedBrackets", src({"package p", "var x = f(a]"})},
    {"StrayCloser", src({"package p", "func F() {}", "}"})},
    {"ImportAfterDeclaration", src({"package p", "var x = 1", "import \"fmt\""})},
    {"StatementAtTopLevel", src({"package p", "x := 1"})},
    {"FuncWithoutName", src({"package p", "func (s *S) () {}"})},
    {"TwoFuncsOnOneLine", src({"package p", "func F() {} func G() {}"})},
    {"NewlineInString", src({"package p", "var s = \"a", "b\""})},
    {"EmptySpecInGroup", src({"package p", "var (", "\t;", ")"})},
    {"ImportWithoutPath", src({"package p", "import fmt"})},
};

// The prefix Go can be used again because GoogleTest joins it with the suite name, which differs
// from the one above.
INSTANTIATE_TEST_SUITE_P(Go, GoRejected, testing::ValuesIn(kRejected),
                         [](const testing::TestParamInfo<Rejected>& info) { return info.param.name; });

TEST(GoChunks, RejectedFileIsWindowsWithoutSymbols) {
  std::vector<std::string> lines{"package p", "func F() {"};
  while (lines.size() < 250) lines.push_back("\tx := \"unterminated");
  auto chunks = ChunkSourceFile("pkg/broken.go", src(lines));
  ASSERT_EQ(chunks.size(), 3u);
  int ranges[3][2] = {{1, 120}, {101, 220}, {201, 250}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(chunks[i].StartLine, ranges[i][0]);
    EXPECT_EQ(chunks[i].EndLine, ranges[i][1]);
    EXPECT_EQ(chunks[i].Symbol, "");
    EXPECT_EQ(chunks[i].SymbolKind, "");
    EXPECT_TRUE(chunks[i].Symbols.empty());
    EXPECT_EQ(chunks[i].Package, "");
    EXPECT_FALSE(chunks[i].Card);
  }
}

// The line numbers come from the way the source is built. The package clause and a blank line fill
// 1 and 2, Start has its comment on 3, its func line on 4, forty calls on 5 to 44 and its brace on
// 45. Stop then begins with its comment on 46 and ends on 88.
TEST(GoChunks, PackageNameOnEveryChunk) {
  std::vector<std::string> lines{"package server", "", "// Start runs the server.", "func Start() {"};
  for (int i = 0; i < 40; i++) lines.push_back("\tstep()");
  lines.push_back("}");
  lines.push_back("// Stop stops it.");
  lines.push_back("func (s *Server) Stop() {");
  for (int i = 0; i < 40; i++) lines.push_back("\tstep()");
  lines.push_back("}");
  auto chunks = ChunkSourceFile("server/server.go", src(lines));
  // One chunk each for the package clause, Start and Stop, and a card at the end. The count must
  // hold before the chunks are indexed below.
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& c : chunks) EXPECT_EQ(c.Package, "server");
  EXPECT_EQ(chunks[0].SymbolKind, "package");
  EXPECT_EQ(chunks[0].Symbol, "server");
  EXPECT_EQ(chunks[0].EndLine, 2);
  EXPECT_EQ(chunks[1].Symbol, "Start");
  EXPECT_EQ(chunks[1].StartLine, 3);
  EXPECT_EQ(chunks[2].Symbol, "Server.Stop");
  EXPECT_EQ(chunks[2].SymbolKind, "method");
  EXPECT_EQ(chunks[2].StartLine, 46);
  EXPECT_TRUE(chunks[3].Card);
  // The card's summary joins the doc comments of both functions in source order, with the comment
  // signs removed and a space between them.
  EXPECT_EQ(chunks[3].Context.Summary, "Start runs the server. Stop stops it.");
}

}  // namespace
}  // namespace vorn::semantic
