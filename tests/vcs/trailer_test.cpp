/*
 * Checks how a revision id is put into a commit message and read back. Tables give messages to
 * StampRevisionTrailer and compare the whole result, then stamp it again and read it with
 * ParseRevisionIDsFromMessage, so writer and reader must agree. The reader is also held to a
 * regular expression over thousands of joined lines. The hook test ties both together: the last id
 * is kept, or a new one made. The tests share only constants and helpers, so their order does not
 * matter.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "vcs/revision.h"

using namespace vorn;
using namespace vorn::vcs;

namespace {

// In the stamping tests kA is an id left from earlier and kB the one being stamped. Both have the
// 22 characters that ExpectValidID demands.
const std::string kA = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBB";
std::string T(const std::string& id) { return RevisionTrailerLine(id); }
// Scissors line with '#' as comment character, newline included. When git cuts there, it drops
// this line and all below, so a trailer placed after it would be lost.
const std::string kCut = "# ------------------------ >8 ------------------------\n";

struct StampCase {
  const char* name;
  std::string in;
  std::string want;       // stamped with kB
  std::string comment{};  // core.commentChar as configured
};

// The blank lines in want show where the trailer went. Below prose or a bare subject it opens a
// paragraph: "subject\n" becomes "subject\n\n" + b. Below a block of trailers it joins without a
// gap. The place fits the text left once the old trailer is out: a sign-off, a blank line and
// T(kA) end as the sign-off with b right under it.
std::vector<StampCase> StampCases() {
  const std::string b = T(kB) + "\n";
  // The same line as kCut, but with ';'. It cuts only when ';' is the comment character, given or
  // found by "auto"; in the '#' row it is body text and the trailer goes below it.
  const std::string semi_cut = "; ------------------------ >8 ------------------------\n";
  // In the repeat rows, the lines A, T(kA), A lose the lower A, since git alone would have seen A
  // last and added nothing. A, T(kA), B keep both, as they differ. For Mentored-by, T(kA),
  // Mentored-by, Reported-by the second Mentored-by goes and Reported-by, which differs from the
  // one before, stays. Repeated prose is no trailer and stays.
  return {
      {"plain subject", "subject\n", "subject\n\n" + b},
      {"two trailers keep only the new one", "subject\n\nbody\n\n" + T(kA) + "\n" + T(kB) + "\n",
       "subject\n\nbody\n\n" + b},
      {"empty", "", b},
      {"blank lines only", "\n\n\n", b},
      {"trailing blanks stay", "   \n", "   \n\n" + b},
      {"indented trailer is removed", "subject\n\n  " + T(kA) + "\n", "subject\n\n" + b},
      {"trailer with second word is removed", "subject\n\n" + T(kA) + " extra\n", "subject\n\n" + b},
      {"carriage returns before the newline stay", "subject\r\n", "subject\r\n\n" + b},
      {"comment lines come before the trailer", "subject\n# Please enter\n#\n",
       "subject\n# Please enter\n#\n\n" + b},
      {"subject that looks like a trailer is still the title", "Fix: thing\n", "Fix: thing\n\n" + b},
      {"prose paragraph gets a new paragraph", "subject\n\nSee: this\nand more text\n",
       "subject\n\nSee: this\nand more text\n\n" + b},
      {"signed-off-by block is joined", "subject\n\nbody\n\nSigned-off-by: A U <a@x.org>\n",
       "subject\n\nbody\n\nSigned-off-by: A U <a@x.org>\n" + b},
      {"co-authored-by block is joined",
       "subject\n\nCo-authored-by: X <x@y.org>\nCo-authored-by: Y <y@z.org>\n",
       "subject\n\nCo-authored-by: X <x@y.org>\nCo-authored-by: Y <y@z.org>\n" + b},
      {"block with our old trailer inside", "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\n",
       "subject\n\nSigned-off-by: A <a@x>\n" + b},
      {"old trailer in its own paragraph after a block", "subject\n\nCo-authored-by: X <x@y>\n\n" + T(kA),
       "subject\n\nCo-authored-by: X <x@y>\n" + b},
      {"sign-off after prose in one paragraph counts as a block",
       "subject\n\nsome text\nSigned-off-by: A <a@x>\n",
       "subject\n\nsome text\nSigned-off-by: A <a@x>\n" + b},
      {"comments after a block stay after the trailer",
       "subject\n\nSigned-off-by: A <a@x>\n\n# Please enter the message\n#\n",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n\n# Please enter the message\n#\n"},
      {"crlf block", "subject\r\n\r\nSigned-off-by: A <a@x>\r\n",
       "subject\r\n\r\nSigned-off-by: A <a@x>\r\n" + b},
      {"scissors: trailer before it, diff below untouched",
       "subject\n\n# Please enter\n#\n" + kCut + "# Do not modify\ndiff --git a/x b/x\n  " + T(kA) +
           "\n+new\n\n",
       "subject\n\n# Please enter\n#\n\n" + b + kCut + "# Do not modify\ndiff --git a/x b/x\n  " + T(kA) +
           "\n+new\n\n"},
      {"scissors with a sign-off block above (commit -s -v template)",
       "\n\nSigned-off-by: A <a@x>\n# Please enter\n#\n" + kCut + "diff --git a/x b/x\n",
       "\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n# Please enter\n#\n" + kCut + "diff --git a/x b/x\n"},
      // git adds a sign-off (or a --trailer line) unless the last trailer is that line; below
      // vorn's trailer it adds one git alone would not have.
      {"sign-off git repeated below the trailer goes",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: A <a@x>\n",
       "subject\n\nSigned-off-by: A <a@x>\n" + b},
      {"repeated sign-off above the editor's comments",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: A <a@x>\n\n# Please enter\n#\n",
       "subject\n\nSigned-off-by: A <a@x>\n" + b + "\n# Please enter\n#\n"},
      {"repeated --trailer line goes",
       "subject\n\nReviewed-by: R <r@x>\n" + T(kA) + "\nReviewed-by: R <r@x>\n",
       "subject\n\nReviewed-by: R <r@x>\n" + b},
      {"a new sign-off below the trailer stays",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: B <b@x>\n",
       "subject\n\nSigned-off-by: A <a@x>\nSigned-off-by: B <b@x>\n" + b},
      {"a sign-off git repeats after cherry-pick -x stays",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) +
           "\n(cherry picked from commit 0123)\nSigned-off-by: A <a@x>\n",
       "subject\n\nSigned-off-by: A <a@x>\n(cherry picked from commit 0123)\nSigned-off-by: A <a@x>\n" + b},
      {"a repeated line not right below the trailer stays",
       "subject\n\nSigned-off-by: A <a@x>\nSigned-off-by: A <a@x>\n" + T(kA) + "\n",
       "subject\n\nSigned-off-by: A <a@x>\nSigned-off-by: A <a@x>\n" + b},
      {"prose repeated below the trailer stays", "subject\n\nsame words\n" + T(kA) + "\nsame words\n",
       "subject\n\nsame words\nsame words\n\n" + b},
      // Every line git added below the trailer is judged against the one git alone saw last.
      {"-s and --trailer on a signed commit",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: A <a@x>\nReviewed-by: R <r@x>\n",
       "subject\n\nSigned-off-by: A <a@x>\nReviewed-by: R <r@x>\n" + b},
      {"two --trailers, the first repeating the last trailer",
       "subject\n\nMentored-by: M\n" + T(kA) + "\nMentored-by: M\nReported-by: R\n",
       "subject\n\nMentored-by: M\nReported-by: R\n" + b},
      {"--trailer repeats in another case", "subject\n\nAcked-by: X\n" + T(kA) + "\nacked-by: x\n",
       "subject\n\nAcked-by: X\n" + b},
      {"a sign-off in another case is another line",
       "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: a <a@x>\n",
       "subject\n\nSigned-off-by: A <a@x>\nSigned-off-by: a <a@x>\n" + b},
      {"a trailer alone in its block has no neighbour",
       "subject\n\nbody\n\n" + T(kA) + "\nSigned-off-by: A <a@x>\n",
       "subject\n\nbody\n\nSigned-off-by: A <a@x>\n" + b},
      // git adds its trailers above an old-style conflicts block, and so does vorn.
      {"a Conflicts block stays below the trailer", "subject\n\nbody\n\nConflicts:\n\ta.txt\n\tb.txt\n",
       "subject\n\nbody\n\n" + b + "\nConflicts:\n\ta.txt\n\tb.txt\n"},
      {"a sign-off git put between the trailer and the Conflicts block",
       "subject\n\nbody\n\n" + T(kA) + "\nSigned-off-by: A <a@x>\n\nConflicts:\n\ta.txt\n",
       "subject\n\nbody\n\nSigned-off-by: A <a@x>\n" + b + "\nConflicts:\n\ta.txt\n"},
      {"Conflicts followed by prose is the message's own", "subject\n\nConflicts:\n\ta.txt\nmore\n",
       "subject\n\nConflicts:\n\ta.txt\nmore\n\n" + b},
      // Nothing above the scissors (commit.cleanup=scissors): the first line stays empty for the
      // subject, and the trailer is a paragraph of its own below it.
      {"scissors only", kCut + "diff\n", "\n\n" + b + kCut + "diff\n"},
      {"git's scissors editor file", "\n" + kCut + "# Do not modify or remove the line above.\n#\n",
       "\n\n" + b + kCut + "# Do not modify or remove the line above.\n#\n"},
      {"blank lines above the scissors", "\n\n\n" + kCut + "#\n", "\n\n" + b + kCut + "#\n"},
      {"a subject typed above the scissors", "subject\n\n" + b + kCut + "#\n",
       "subject\n\n" + b + kCut + "#\n"},
      // git's comment character decides what is a comment and where git cuts.
      {"comment char ';': sign-off block under the editor's comments",
       "\n\nSigned-off-by: A <a@x>\n\n; Please enter the message\n;\n",
       "\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n\n; Please enter the message\n;\n", ";"},
      {"comment char ';': its scissors", "subject\n" + semi_cut + "x\n", "subject\n\n" + b + semi_cut + "x\n",
       ";"},
      {"comment char '#': another char's scissors is text", "subject\n" + semi_cut + "x\n",
       "subject\n" + semi_cut + "x\n\n" + b},
      {"comment string of two characters", "\n\nSigned-off-by: A <a@x>\n\n// Please enter\n",
       "\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n\n// Please enter\n", "//"},
      {"auto: '#' when the message has none", "\n\nSigned-off-by: A <a@x>\n\n# Please enter\n#\n",
       "\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n\n# Please enter\n#\n", "auto"},
      {"auto: ';' after a message line starting with '#'",
       "#12 fix\n\nSigned-off-by: A <a@x>\n\n; Please enter\n;\n",
       "#12 fix\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n\n; Please enter\n;\n", "auto"},
      {"auto: ';' lines that are the message itself are not comments", "subject\n\n; not a comment\n",
       "subject\n\n; not a comment\n\n" + b, "auto"},
      {"auto: the scissors names the character", "#12 fix\n\n; Please enter\n" + semi_cut + "diff\n",
       "#12 fix\n\n; Please enter\n\n" + b + semi_cut + "diff\n", "auto"},
  };
}

TEST(StampRevisionTrailer, Table) {
  for (const auto& c : StampCases()) {
    std::string got = StampRevisionTrailer(c.in, kB, c.comment);
    EXPECT_EQ(got, c.want) << c.name;
    // A second stamp must find the trailer where the first put it, also above comments or
    // scissors, and leave the same blank lines. Both calls need the same comment string, since it
    // decides which lines are comments.
    EXPECT_EQ(StampRevisionTrailer(got, kB, c.comment), got) << c.name << " (stamped twice)";
    auto ids = ParseRevisionIDsFromMessage(got);
    // Ends the test, so later rows are not run, because back() on an empty vector is undefined.
    ASSERT_FALSE(ids.empty()) << c.name;
    // One scissors row still holds T(kA) below the cut, but indented. The reader takes a trailer
    // only at the first column, so kB stays the last id.
    EXPECT_EQ(ids.back(), kB) << c.name;
  }
}

// git's trailer settings decide which repeats git alone would have added: those stay.
TEST(StampRevisionTrailer, RepeatsGitWasAskedForStay) {
  // The repeated line sits right above and below the old trailer, where a repeat can be dropped.
  // All rows share this input, so only the settings decide.
  const std::string in = "subject\n\nReviewed-by: R\n" + T(kA) + "\nReviewed-by: R\n";
  const std::string dropped = "subject\n\nReviewed-by: R\n" + T(kB) + "\n";
  const std::string kept = "subject\n\nReviewed-by: R\nReviewed-by: R\n" + T(kB) + "\n";
  using Key = TrailerSettings::Key;
  // The second value in settings is the general rule; the list holds rules for single keys, which
  // win over it, so "add" with "addIfDifferentNeighbor" for reviewed-by drops the repeat. The "rb"
  // rule applies through its second value, "Reviewed-by: ", as "rb" itself is not in the message.
  struct Case {
    const char* what;
    TrailerSettings settings;
    std::string want;
  } cases[] = {
      {"git's default", {}, dropped},
      {"trailer.ifexists=add", {":", "add", {}}, kept},
      {"trailer.ifexists in any case", {":", "ADDIFDIFFERENTNEIGHBOR", {}}, dropped},
      {"the key's own rule wins", {":", "add", {Key{"reviewed-by", "", "addIfDifferentNeighbor"}}}, dropped},
      {"trailer.<key>.ifexists=add", {":", "", {Key{"Reviewed-By", "", "add"}}}, kept},
      {"a rule found by the configured key", {":", "", {Key{"rb", "Reviewed-by: ", "add"}}}, kept},
      {"another key's rule", {":", "", {Key{"acked-by", "", "add"}}}, dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(StampRevisionTrailer(in, kB, "", c.settings), c.want) << c.what;
  // -s compares its line whole, whatever the settings say of other trailers.
  const std::string signed_in = "subject\n\nSigned-off-by: A <a@x>\n" + T(kA) + "\nSigned-off-by: A <a@x>\n";
  // With these same settings the rows above keep the repeated Reviewed-by.
  EXPECT_EQ(StampRevisionTrailer(signed_in, kB, "", {":", "add", {}}),
            "subject\n\nSigned-off-by: A <a@x>\n" + T(kB) + "\n");
}

// An id of blanks counts as no id: the message comes back whole, old trailer included, and no bare
// prefix line is made. Blanks around a real id are trimmed.
TEST(StampRevisionTrailer, BlankIdLeavesMessage) {
  std::string msg = "subject\n\n" + T(kA) + "\n";
  EXPECT_EQ(StampRevisionTrailer(msg, "  "), msg);
  EXPECT_EQ(RevisionTrailerLine(" \t"), "");
  EXPECT_EQ(RevisionTrailerLine("  x "), revisionTrailerPrefix() + "x");
}

// The reader is stricter than the stamper: an indented trailer or one with a second word gives no
// id, yet stamping removes it. The id's shape is not checked, so "x/y" passes. For kA, kB, kA the
// result is kA, kB, so its last element is kB although kA ends the text.
TEST(ParseRevisionIDsFromMessage, Table) {
  const std::string p = revisionTrailerPrefix();
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"order of first appearance, no repeats", T(kA) + "\n" + T(kB) + "\n" + T(kA), {kA, kB}},
      {"trailing blanks", "s\n\n" + T(kA) + "  \t", {kA}},
      {"carriage return", "s\r\n\r\n" + T(kA) + "\r\n", {kA}},
      {"indented", "s\n\n  " + T(kA), {}},
      {"second word", "s\n\n" + T(kA) + " more", {}},
      {"bare prefix", "s\n\n" + p, {}},
      {"not at the first column", "x" + T(kA), {}},
      {"any token is an id", p + "x/y", {"x/y"}},
      {"none", "subject\n\nbody\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRevisionIDsFromMessage(c.in), c.want) << c.name;
}

// The ids as the trailer's regular expression finds them, to hold the hand-written reader to.
std::vector<std::string> idsByPattern(const std::string& message) {
  // QuoteMeta keeps the prefix literal, and (?m) lets ^ and $ match at each line. RE2 reads the
  // text as UTF-8, so the stray byte \xff is neither \S nor \s and p + "x\xff" gives no id. Its \s
  // leaves out the vertical tab, so \S+ accepts one.
  static const RE2 re("(?m)^" + RE2::QuoteMeta(revisionTrailerPrefix()) + R"((\S+)\s*$)");
  std::vector<std::string> ids;
  re2::StringPiece input(message);
  std::string captured;
  // Each match stops at a line end, so the rest is empty or starts with a newline, and ^ at its
  // start cannot take the middle of a line for a new one.
  while (RE2::FindAndConsume(&input, re, &captured)) {
    std::string id = base::TrimSpace(captured);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

TEST(ParseRevisionIDsFromMessage, AnswersAsThePattern) {
  const std::string p = revisionTrailerPrefix();
  // Odd blanks and broken UTF-8 are where a hand-written scan most easily departs from RE2.
  // Strings with a zero byte are given a length, as construction from the literal alone would stop
  // at that byte.
  const std::vector<std::string> lines = {
      T(kA),
      T(kB),
      p,
      p + " ",
      p + "x y",
      p + "x\ty",
      p + "x\t",
      p + "x\f",
      p + "x\v",
      p + "\v",
      p + "\v x",
      p + "x\r",
      p + "x\r\r \t",
      p + "\r",
      p + "x\ry",
      p + "caf\xc3\xa9",
      p + "\xc3",
      p + "x\xc3",
      p + "x\xff",
      p + "\x80x",
      p + "x\xc0\x80",
      p + "x\xc1\xbf",
      p + "\xe0\x80\x80",
      p + "\xed\xa0\x80",
      p + "\xef\xbf\xbf",
      p + "\xe2\x82",
      p + "\xf0\x9f\x98\x80",
      p + "\xf4\x90\x80\x80",
      p + "\xf5\x80\x80\x80",
      p + "\xf8\x88\x80\x80\x80",
      p + "x\xc3\xa9 ",
      p + std::string("a\0b", 3),
      p + std::string("\0", 1),
      " " + T(kA),
      "x" + T(kA),
      T(kA).substr(1),
      "subject",
      "",
      " ",
      "\r",
      "# " + T(kA),
      p + p + "x",
      p + "x" + p,
  };
  // Every line alone, with and without a newline after it, and every pair in both orders with a
  // newline, blank lines or spaces between.
  std::vector<std::string> messages;
  // The 43 lines give 2 * 43 = 86 messages alone and 43 * 43 * 4 = 7396 pairs. Pairs matter
  // because \s*$ can run past a line's end into blank lines below.
  for (const auto& a : lines) {
    messages.push_back(a);
    messages.push_back(a + "\n");
    for (const auto& b : lines)
      for (const char* between : {"\n", "\n\n", "\n \t\n", "\r\n"}) messages.push_back(a + between + b);
  }
  for (const auto& m : messages) EXPECT_EQ(ParseRevisionIDsFromMessage(m), idsByPattern(m)) << base::Quote(m);
}

TEST(ParseRevisionIDsFromMessage, PrefixMatchesLiterally) {
  std::string p = revisionTrailerPrefix();
  auto dot = p.find('.');
  // Guards the index, as p[npos] would be out of range. With 'X' in its place, a pattern with an
  // unescaped dot would still match and return kA.
  ASSERT_NE(dot, std::string::npos);
  p[dot] = 'X';
  EXPECT_TRUE(ParseRevisionIDsFromMessage(p + kA).empty());
}

// Looser than the reader: a tail, leading blanks and even the bare prefix pass here, though the
// reader takes no id from them.
TEST(IsRevisionTrailerLine, Forms) {
  EXPECT_TRUE(isRevisionTrailerLine(T(kA)));
  EXPECT_TRUE(isRevisionTrailerLine("   " + T(kA) + " tail"));
  EXPECT_TRUE(isRevisionTrailerLine(revisionTrailerPrefix()));
  EXPECT_FALSE(isRevisionTrailerLine("Signed-off-by: x"));
}

// 16 bytes are 128 bits, and at 6 bits a character unpadded base64 needs 22 characters. The ASSERT
// macros return from this function only, so the caller goes on after a failure.
void ExpectValidID(const std::string& id) {
  ASSERT_EQ(id.size(), 22u) << id;
  for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
  auto raw = base::crypto::DecodeBase64RawURL(id);
  ASSERT_TRUE(raw) << id;
  EXPECT_EQ(raw->size(), 16u);
}

TEST(GenerateRevisionID, ShapeAndRandomness) {
  auto a = GenerateRevisionID();
  auto b = GenerateRevisionID();
  ASSERT_TRUE(a && b);
  ExpectValidID(*a);
  ExpectValidID(*b);
  EXPECT_NE(*a, *b);
}

TEST(PrepareCommitMessageHook, KeepsLastIdOrMakesOne) {
  // The last id wins, so kB is kept and kA's line goes.
  auto kept = PrepareCommitMessageHook("subject\n\nbody\n\n" + T(kA) + "\n" + T(kB) + "\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "subject\n\nbody\n\n" + T(kB) + "\n");

  // None of these holds an id the reader accepts, the third because its trailer is indented, so a
  // new one is made. A braced list in a range-for needs one element type, hence std::string
  // throughout.
  for (std::string in : {std::string(""), std::string("\n\n"), "subject\n\n  " + T(kA) + "\n"}) {
    auto made = PrepareCommitMessageHook(in);
    ASSERT_TRUE(made);
    auto ids = ParseRevisionIDsFromMessage(*made);
    ASSERT_EQ(ids.size(), 1u) << *made;
    ExpectValidID(ids[0]);
    EXPECT_NE(ids[0], kA);
    EXPECT_TRUE(made->ends_with(T(ids[0]) + "\n"));
  }
}

// With --fixed-strings git takes the text as plain characters, so the dot in the prefix matches
// only a dot.
TEST(RevisionGrepArgs, MatchesLiterally) {
  EXPECT_EQ(revisionGrepArgs(kA), (std::vector<std::string>{"--fixed-strings", "--grep", T(kA)}));
}

}  // namespace
