// File context (outline and summary from comments) and the texts made from a chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "semantic/chunker.h"
#include "support/text.h"

namespace vorn::semantic {
namespace {

using test::src;

using Words = std::vector<std::string>;

// A break falls before a capital that starts a new word, also at the end of an acronym, so
// "HTTPRequest" splits before "R" and "URLs" becomes "ur", "ls". One-letter pieces are dropped. A
// name that is a single word gives nothing, but "readRead" has two parts and gives "read" once.
TEST(SplitIdentifier, Words) {
  struct {
    const char* id;
    Words words;
  } cases[] = {
      {"parseHTTPRequest", {"parse", "http", "request"}},
      {"user_id", {"user", "id"}},
      {"utf8Decode", {"utf8", "decode"}},
      {"Config", {}},
      {"x", {}},
      {"HTTP", {}},
      {"getURL", {"get", "url"}},
      {"getURLs", {"get", "ur", "ls"}},
      {"  a-b.c/d_e  ", {}},
      {"route_table", {"route", "table"}},
      {"Server.Start", {"server", "start"}},
      {"readRead", {"read"}},
      {"ÜberGröße", {"über", "größe"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitIdentifier(c.id), c.words) << c.id;
  // "urlGet" adds nothing because both words are already there, and "Config" has no words of its
  // own to add.
  EXPECT_EQ(wordsOf({"getURL", "urlGet", "Config"}), "get url");
}

TEST(PathWords, DirectoriesAndStem) {
  // Each path segment comes first whole in lower case, then as its split words; the last one loses
  // its extension.
  EXPECT_EQ(pathWords("internal/httpServer/route_table.go"),
            "internal httpserver http server route_table route table");
  EXPECT_EQ(pathWords("main.go"), "main");
  // The "." segment is dropped, and "Docs" and "docs" are the same word once lowered.
  EXPECT_EQ(pathWords("./Docs/docs/README.md"), "docs readme");
}

TEST(LimitBytes, CutsAtUtf8BoundaryWithMark) {
  std::string body(9000, 'a');
  std::string cut = limitBytes(body, 8000);
  EXPECT_EQ(cut.size(), 8000u);
  // The mark takes 13 bytes and counts towards the limit, so 8000 - 13 = 7987 bytes of the body
  // remain.
  EXPECT_EQ(cut, std::string(7987, 'a') + "\n[truncated]\n");

  std::string wide = std::string(7986, 'a') + "é" + std::string(100, 'b');  // é spans bytes 7986-7987
  // The cut at 7987 would fall inside the two-byte "é", so it moves back to 7986 and the result is
  // one byte under the limit.
  EXPECT_EQ(limitBytes(wide, 8000), std::string(7986, 'a') + "\n[truncated]\n");

  EXPECT_EQ(limitBytes("short", 8000), "short");
  // At a limit of 13 the mark alone would fill the result, so the text is cut without one.
  EXPECT_EQ(limitBytes("abcdefghijklmnopq", 13), "abcdefghijklm");
  // "é" takes bytes 1 and 2, so a cut after two bytes would leave half a character.
  EXPECT_EQ(limitBytes("aé", 2), "a");
  EXPECT_EQ(limitBytes("abc", 0), "");
  EXPECT_EQ(limitBytes("abc", -1), "");
}

// A period ends the sentence when white space, a tab included, or the end of the text follows,
// which leaves "1.2" whole. Known abbreviations and single initials such as "J." do not end it,
// and text without a period is returned as it is.
TEST(FirstSentence, AbbreviationsAndInitials) {
  struct {
    const char* text;
    const char* sentence;
  } cases[] = {
      {"Opens the file. Then reads it.", "Opens the file."},
      {"Uses e.g. sockets, i.e. files, etc. and cf. more. Done.",
       "Uses e.g. sockets, i.e. files, etc. and cf. more."},
      {"Written by J. Smith. Later.", "Written by J. Smith."},
      {"No period here", "No period here"},
      {"Ends with a period.", "Ends with a period."},
      {"Version 1.2 ships.\tNext.", "Version 1.2 ships."},
  };
  for (const auto& c : cases) EXPECT_EQ(firstSentence(c.text), c.sentence) << c.text;
}

TEST(JoinWithinBudget, StopsAtFirstPartThatDoesNotFit) {
  // Separators count: 4 + 1 + 4 = 9 just fits.
  EXPECT_EQ(joinWithinBudget({"aaaa", "bbbb", "c"}, 9), "aaaa bbbb");
  // "bbbbb" would make 10, and joining ends there although "c" would still fit.
  EXPECT_EQ(joinWithinBudget({"aaaa", "bbbbb", "c"}, 9), "aaaa");
  EXPECT_EQ(joinWithinBudget({"toolong"}, 3), "");
}

TEST(CommentReaders, LineBlockAndDocstring) {
  struct {
    const char* language;
    std::vector<std::string> lines;
    std::string text;
    // Index of the first line after the comment, where the caller goes on reading. Ruler lines
    // such as "// -----" add no text but are consumed, so the second case returns 4. A docstring
    // that never closes runs to the end of the input.
    size_t next;
  } cases[] = {
      {"rust",
       {"/// Parses input.", "//! Crate doc.", "// plain", "fn x() {}"},
       "Parses input. Crate doc. plain",
       3},
      {"go", {"// -----", "////", "// Real text.", "//", "func F() {}"}, "Real text.", 4},
      {"python", {"# ====", "# Settings loader.", "import os"}, "Settings loader.", 2},
      {"c", {"# hash works", "// slashes too", "int x;"}, "hash works slashes too", 2},
      {"java", {"/**", " * Returns the name.", " * ---", " */", "class A {}"}, "Returns the name.", 4},
      {"go", {"/* one line */ x"}, "one line", 1},
      {"go", {"  /* first", "  second */", "code"}, "first second", 2},
      {"python", {"\"\"\"One line docstring.\"\"\""}, "One line docstring.", 1},
      {"python", {"    '''", "    Spans", "    lines.''' trailing", "x = 1"}, "Spans lines.", 3},
      {"python", {"\"\"\"Never closed", "more"}, "Never closed more", 2},
      {"go", {"func F() {}"}, "", 0},
  };
  for (const auto& c : cases) {
    auto [text, next] = commentBlockAt(c.lines, 0, c.language);
    EXPECT_EQ(text, c.text) << c.lines[0];
    EXPECT_EQ(next, c.next) << c.lines[0];
  }
  // A start index past the end must give empty text instead of reading out of range.
  EXPECT_EQ(commentBlockAt({"// x"}, 5, "go").first, "");
  EXPECT_EQ(leadingComment({"", "  ", "// Package doc.", "package p"}, "go"), "Package doc.");
}

TEST(FileContext, PythonDocstringBelowDef) {
  std::vector<std::string> lines{"def load(path):",
                                 "    \"\"\"Loads the file. Returns bytes.\"\"\"",
                                 "    return open(path).read()",
                                 "class Cache:",
                                 "    '''Keeps entries.",
                                 "    '''"};
  auto units = scannedCodeUnits("python", lines);
  ASSERT_TRUE(units.has_value());
  FileContext ctx = buildFileContext(lines, *units, "python");
  EXPECT_EQ(ctx.Outline, (Words{"load", "Cache"}));
  // "Returns bytes." is missing because each docstring gives just its first sentence. Both
  // summaries are equal here since the text is short enough for either budget.
  EXPECT_EQ(ctx.FullSummary, "Loads the file. Keeps entries.");
  EXPECT_EQ(ctx.Summary, "Loads the file. Keeps entries.");
}

TEST(FileContext, GoFirstLineCommentCountsTwice) {
  auto chunks = ChunkSourceFile(
      "p/p.go", src({"// Package p parses things. It is small.", "package p", "", "func F() {}"}));
  ASSERT_FALSE(chunks.empty());
  // The sentence is not deduplicated, so the file's opening comment weighs double in the summary.
  EXPECT_EQ(chunks[0].Context.FullSummary, "Package p parses things. Package p parses things.");
}

TEST(FileContext, OutlineOfFirstFortyNames) {
  std::vector<codeUnit> units;
  for (int i = 0; i < 60; i++)
    units.push_back(codeUnit{i + 1, i + 1, "name" + std::to_string(i % 50), "func", {}});
  // A unit with a blank name goes to the front. It must neither appear in the outline nor use up
  // one of the 40 places.
  units.insert(units.begin(), codeUnit{1, 1, "  ", "preamble", {}});
  std::vector<std::string> lines(60, "x");
  FileContext ctx = buildFileContext(lines, units, "go");
  ASSERT_EQ(ctx.Outline.size(), 40u);
  EXPECT_EQ(ctx.Outline.front(), "name0");
  EXPECT_EQ(ctx.Outline.back(), "name39");
  EXPECT_TRUE(ctx.Summary.empty());
  // The lines hold no comments, so the summary is empty; the outline alone is enough to make the
  // context non-empty.
  EXPECT_FALSE(ctx.Empty());
  EXPECT_TRUE(FileContext{}.Empty());
}

TEST(FileContext, ProseBudgets) {
  // 30 doc comments of 150-byte sentences (151 bytes each with the separator): the file's leading
  // comment and the first 22 doc comments fit in 3,500 bytes; the first refusal ends the collection.
  std::vector<std::string> lines;
  std::vector<codeUnit> units;
  for (int i = 0; i < 30; i++) {
    // Numbering from 100 keeps three digits for all 30 sentences, so each has the same length: 4 +
    // 3 + 1 + 141 + 1 = 150.
    std::string sentence = "Doc " + std::to_string(100 + i) + " " + std::string(141, 'w') + ".";
    ASSERT_EQ(sentence.size(), 150u);
    // Unit lines are 1-based and include the end. The unit is added before its two lines, so
    // size() + 1 is the line of its doc comment.
    units.push_back(
        codeUnit{int(lines.size()) + 1, int(lines.size()) + 2, "f" + std::to_string(i), "func", {}});
    // "More words." would spoil the byte counts below if more than the first sentence were taken.
    lines.push_back("// " + sentence + " More words.");
    lines.push_back("func f" + std::to_string(i) + "() {}");
  }
  // A sentence longer than 160 bytes is cut to 160.
  units.push_back(codeUnit{int(lines.size()) + 1, int(lines.size()) + 1, "g", "func", {}});
  lines.push_back("// " + std::string(300, 'z'));
  FileContext ctx = buildFileContext(lines, units, "go");
  // 23 sentences with 22 separators make 3472 bytes; one more would make 3623. The first sentence
  // is in there twice, as leading comment and as doc of f0, so the last one is Doc 121.
  EXPECT_EQ(ctx.FullSummary.size(), 23u * 151 - 1);
  EXPECT_TRUE(ctx.FullSummary.ends_with("Doc 121 " + std::string(141, 'w') + "."));
  // The short summary holds three sentences, 452 bytes: Doc 100 twice, then Doc 101.
  EXPECT_EQ(ctx.Summary.size(), 3u * 151 - 1);
  EXPECT_TRUE(ctx.Summary.starts_with("Doc 100 "));

  // In the long file the budget runs out before the last unit, so the 160-byte cut is checked on a
  // file of its own. The one line is both leading comment and doc comment: 160 + 1 + 160 = 321.
  std::vector<codeUnit> one{codeUnit{1, 1, "g", "func", {}}};
  EXPECT_EQ(buildFileContext({"// " + std::string(300, 'z')}, one, "go").FullSummary.size(), 160u * 2 + 1);
}

// Shared by the tests below. Summary and FullSummary differ on purpose, so the expected texts show
// which one was used: Text() takes the short one for a code chunk and the full one for a card.
CodeChunk sampleChunk() {
  CodeChunk c;
  c.FilePath = "internal/httpServer/route_table.go";
  c.Language = "go";
  c.DocType = "code_chunk";
  c.Package = "httpserver";
  c.Symbol = "RouteTable.Add";
  c.SymbolKind = "method";
  c.Symbols = {"Add", "RouteTable"};
  c.StartLine = 10;
  c.EndLine = 42;
  c.Body = "func (t *RouteTable) Add() {}";
  c.Context.Outline = {"RouteTable", "RouteTable.Add"};
  c.Context.Summary = "Routes requests.";
  c.Context.FullSummary = "Routes requests. Adds routes.";
  return c;
}

TEST(ChunkText, HeaderThenBody) {
  // The repo name is trimmed. The symbol words come from Symbols and not from Symbol:
  // "RouteTable.Add" would also have given "add", while "Add" alone has no words.
  EXPECT_EQ(sampleChunk().Text(" acme/web "),
            "repo: acme/web\n"
            "file: internal/httpServer/route_table.go\n"
            "path words: internal httpserver http server route_table route table\n"
            "lines: 10-42\n"
            "language: go\n"
            "package: httpserver\n"
            "kind: method\n"
            "symbol: RouteTable.Add\n"
            "symbols: Add, RouteTable\n"
            "symbol words: route table\n"
            "file declares: RouteTable, RouteTable.Add\n"
            "file summary: Routes requests.\n"
            "doc_type: code_chunk\n"
            "---\n"
            "func (t *RouteTable) Add() {}");

  // Leaves most fields unset to show that their header lines disappear. A blank repo counts as
  // unset, and "Config" yields no symbol words.
  CodeChunk bare;
  bare.FilePath = "Makefile";
  bare.Language = "text";
  bare.DocType = "code_chunk";
  bare.Symbol = "Config";
  bare.Symbols = {"Config"};
  bare.StartLine = 1;
  bare.EndLine = 1;
  bare.Body = std::string(9000, 'x');
  std::string text = bare.Text("  ");
  EXPECT_TRUE(
      text.starts_with("file: Makefile\npath words: makefile\nlines: 1-1\nlanguage: text\n"
                       "symbol: Config\ndoc_type: code_chunk\n---\n"))
      << text;
  // The limit of 8000 bytes applies to the body alone; the header comes on top of it.
  EXPECT_TRUE(text.ends_with(std::string(7987, 'x') + "\n[truncated]\n"));
}

TEST(ChunkText, CardText) {
  // A card describes the whole file, so it is built from the context and needs no body. Symbol and
  // kind are still set here but do not appear in the text.
  CodeChunk card = sampleChunk();
  card.Card = true;
  card.StartLine = 1;
  card.EndLine = 80;
  card.Body.clear();
  EXPECT_EQ(card.Text(""),
            "file: internal/httpServer/route_table.go\n"
            "path words: internal httpserver http server route_table route table\n"
            "language: go\n"
            "package: httpserver\n"
            "lines: 1-80\n"
            "doc_type: code_chunk\n"
            "---\n"
            "This file is internal/httpServer/route_table.go.\n"
            "It declares: RouteTable, RouteTable.Add.\n"
            "In words: route table add.\n"
            "What it is for: Routes requests. Adds routes.\n");
}

TEST(ChunkText, SymbolTerms) {
  // The symbols come first, then their split words, the package, the file name with and without
  // extension, and the directories in their original case.
  EXPECT_EQ(sampleChunk().SymbolText(),
            "Add RouteTable route table httpserver route_table.go route_table internal httpServer");
  CodeChunk top;
  top.FilePath = "main.go";
  // Unset fields leave no stray spaces behind.
  EXPECT_EQ(top.SymbolText(), "main.go main");
}

}  // namespace
}  // namespace vorn::semantic
