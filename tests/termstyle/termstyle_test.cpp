/*
 * Checks when terminal styling applies, which colour depth is chosen, and the exact bytes and
 * column layout that result. Colour needs two things at once: an environment that allows it and a
 * process-wide profile above Ascii. Tests therefore swap the environment through a scoped object
 * and set the profile themselves, returning it to Ascii at the end so that the next test does not
 * inherit it. Separate tests cover functions that depend only on their arguments: profile
 * detection, colour reduction, column counting and the display of control characters.
 */
#include "termstyle/termstyle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "termstyle/show_controls.h"

namespace vorn::termstyle {
namespace {

// Sets NO_COLOR and TERM for one test and puts the old values back.
class Env {
 public:
  // Both old values are saved before either is changed. nullopt unsets a variable, while an empty
  // string sets it to empty, a difference that matters for NO_COLOR.
  Env(std::optional<std::string> no_color, std::optional<std::string> term) {
    save("NO_COLOR");
    save("TERM");
    apply("NO_COLOR", no_color);
    apply("TERM", term);
  }
  ~Env() {
    for (auto& [k, v] : saved_) apply(k, v);
  }

 private:
  void save(const char* k) {
    const char* v = getenv(k);
    // Copied at once, because the pointer from getenv may not survive the setenv or unsetenv that
    // follows.
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void apply(const std::string& k, const std::optional<std::string>& v) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Styled : public ::testing::Test {
 protected:
  void SetUp() override { SetProfile(Profile::TrueColor); }
  void TearDown() override { SetProfile(Profile::Ascii); }
  // As a member it is set before SetUp runs and restored after TearDown, so the whole test sees a
  // terminal that allows colour.
  Env env_{std::nullopt, std::string("xterm-256color")};
};

// Any non-empty NO_COLOR turns styling off, even "0"; an empty one does not. "dumb" is matched in
// any case, and an unset TERM leaves styling on.
TEST(Enabled, FollowsNoColorAndTerm) {
  struct Case {
    std::optional<std::string> no_color, term;
    bool want;
  } cases[] = {
      {std::nullopt, "xterm-256color", true}, {"", "xterm-256color", true},
      {"0", "xterm-256color", false},         {"1", "xterm", false},
      {std::nullopt, "dumb", false},          {std::nullopt, "DUMB", false},
      {std::nullopt, "Dumb", false},          {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so each case starts from the original environment.
    Env env(c.no_color, c.term);
    EXPECT_EQ(Enabled(), c.want) << "NO_COLOR=" << c.no_color.value_or("<unset>")
                                 << " TERM=" << c.term.value_or("<unset>");
  }
}

// Without a terminal the result is Ascii whatever COLORTERM says, unless force is "1"; then TERM
// decides as usual, giving ANSI256 for "xterm-256color". An empty force and "0" do not force. An
// empty TERM counts as no colour here.
TEST(DetectProfile, TerminalAndEnvironment) {
  struct Case {
    bool tty;
    const char *term, *colorterm, *force;
    Profile want;
  } cases[] = {
      {false, "xterm-256color", "truecolor", "", Profile::Ascii},
      {false, "xterm-256color", "", "1", Profile::ANSI256},
      {false, "xterm-256color", "", "0", Profile::Ascii},
      {true, "xterm-256color", "truecolor", "", Profile::TrueColor},
      {true, "xterm", "24bit", "", Profile::TrueColor},
      {true, "xterm-256color", "", "", Profile::ANSI256},
      {true, "xterm", "", "", Profile::ANSI},
      {true, "linux", "", "", Profile::ANSI},
      {true, "dumb", "", "", Profile::Ascii},
      {true, "", "", "", Profile::Ascii},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetectProfile(c.tty, c.term, c.colorterm, c.force), c.want)
        << c.tty << " " << c.term << " " << c.colorterm << " " << c.force;
}

TEST(ConvertToProfile, ReducesOrStripsColours) {
  const std::string red = "\x1b[38;2;248;113;113mred\x1b[0m";
  EXPECT_EQ(ConvertToProfile(red, Profile::TrueColor), red);
  // The nearest steps of the 256-colour cube to 248, 113, 113 are 255, 95, 95, at positions 5, 1,
  // 1, so the index is 16 + 36*5 + 6*1 + 1 = 203.
  EXPECT_EQ(ConvertToProfile(red, Profile::ANSI256), "\x1b[38;5;203mred\x1b[0m");
  EXPECT_EQ(ConvertToProfile(red, Profile::ANSI), "\x1b[91mred\x1b[0m");
  // The reset goes too, leaving no escape bytes at all.
  EXPECT_EQ(ConvertToProfile(red, Profile::Ascii), "red");
  // Bold survives a reduction; a 256-colour index is mapped to the 16 colours.
  EXPECT_EQ(ConvertToProfile("\x1b[1;38;2;99;102;241mx\x1b[0m", Profile::ANSI), "\x1b[1;94mx\x1b[0m");
  // Index 196 is 16 + 36*5, the cube's pure red. The input has no reset, and none is added.
  EXPECT_EQ(ConvertToProfile("\x1b[38;5;196mx", Profile::ANSI), "\x1b[91mx");
  // Greys stay grey instead of turning into a hue.
  EXPECT_EQ(ConvertToProfile("\x1b[38;2;161;161;170mx", Profile::ANSI), "\x1b[37mx");
}

TEST_F(Styled, PaintsInThePaletteColours) {
  EXPECT_EQ(Danger("x"), "\x1b[38;2;248;113;113mx\x1b[0m");
  EXPECT_EQ(Success("x"), "\x1b[38;2;74;222;128mx\x1b[0m");
  EXPECT_EQ(Section("x"), "\x1b[38;2;250;250;250mx\x1b[0m");
  EXPECT_EQ(Command("x"), "\x1b[38;2;99;102;241mx\x1b[0m");
  EXPECT_EQ(Muted("x"), "\x1b[38;2;161;161;170mx\x1b[0m");
  EXPECT_EQ(Value("x"), "\x1b[38;2;212;212;216mx\x1b[0m");
  // Empty text gives no bare colour and reset pair, and a blank command gives not even the "$".
  EXPECT_EQ(Danger(""), "");
  EXPECT_EQ(CommandLine("   ", true), "");
}

TEST_F(Styled, NotATerminalGivesPlainText) {
  SetProfile(Profile::Ascii);
  EXPECT_EQ(Success("ok"), "ok");
  // The two spaces show that the label block is kept: a profile of Ascii removes colour but not
  // the layout, unlike NO_COLOR in the next test.
  EXPECT_EQ(LabelValue("Claude hooks", "ok"), "Claude hooks  ok");
}

TEST(Plain, LabelValueAndCommandLineWithStylingOff) {
  Env env("1", "xterm-256color");
  // The profile allows full colour, so the plain output below can only come from NO_COLOR.
  SetProfile(Profile::TrueColor);
  // With styling off, label and value are joined by one space, without padding or wrapping.
  EXPECT_EQ(LabelValue("Logged in", "octo"), "Logged in octo");
  EXPECT_EQ(LabelWarning("A very long label indeed", "x"), "A very long label indeed x");
  EXPECT_EQ(CommandLine("  vorn auth -h ", true), "$ vorn auth -h");
  EXPECT_EQ(CommandLine("vorn help", false), "$ vorn help");
  EXPECT_EQ(Danger("x"), "x");
  // This test has no fixture to reset the profile.
  SetProfile(Profile::Ascii);
}

TEST_F(Styled, LabelValueBlock) {
  EXPECT_EQ(LabelValue("Claude hooks", "ok"),
            "\x1b[38;2;161;161;170mClaude hooks\x1b[0m  \x1b[38;2;212;212;216mok\x1b[0m");
  // The label block is 12 columns wide with a gap of 2: "Logged in" takes 9, so 3 + 2 = 5 spaces
  // precede the value.
  EXPECT_EQ(StripEscapes(LabelValue("Logged in", "octo")), "Logged in     octo");
  EXPECT_NE(LabelWarning("Hooks", "missing").find("\x1b[38;2;245;158;11mmissing"), std::string::npos);

  struct Case {
    std::string label;
    std::vector<std::string> lines;
  } cases[] = {
      // 20 columns: wrapped inside the block, the value on the first line
      {"Machine-wide hooks x",
       {
           "Machine-wide  ok",
           "hooks x       ",
       }},
      {"Installed agent hook", {"Installed     ok", "agent hook    "}},
      // a word wider than the block is broken
      {"abcdefghijklmnopqrstuvwxyz", {"abcdefghijkl  ok", "mnopqrstuvwx    ", "yz              "}},
      // wide characters count two columns
      {"日本語のラベル", {"日本語のラベ  ok", "ル              "}},
  };
  for (const auto& c : cases) {
    auto lines = base::Split(StripEscapes(LabelValue(c.label, "ok")), "\n");
    std::vector<std::string> want = c.lines;
    // The table leaves some trailing blanks out, so shorter lines are filled to the width of the
    // first. Width is measured in columns, since a wide character takes several bytes.
    for (auto& w : want)
      while (DisplayWidth(w) < DisplayWidth(want[0])) w += ' ';
    EXPECT_EQ(lines, want) << c.label;
    // 12 for the label, 2 for the gap and 2 for "ok"; continuation lines are padded to the same
    // 16.
    for (const auto& l : lines) EXPECT_EQ(DisplayWidth(l), 16) << c.label;
  }
}

// The prompt and the command are coloured separately, with an unstyled space between them. The
// flag changes only the command's colour, and outer blanks are trimmed first.
TEST_F(Styled, CommandLineColours) {
  EXPECT_EQ(CommandLine(" vorn auth -h ", true),
            "\x1b[38;2;113;113;122m$\x1b[0m \x1b[38;2;99;102;241mvorn auth -h\x1b[0m");
  EXPECT_EQ(CommandLine("vorn help", false),
            "\x1b[38;2;113;113;122m$\x1b[0m \x1b[38;2;212;212;216mvorn help\x1b[0m");
}

// Escape sequences and combining marks take no columns, East Asian characters and emoji take two,
// and block drawing glyphs take one.
TEST(DisplayWidth, CountsColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("\x1b[1;36mabc\x1b[0m"), 3);
  EXPECT_EQ(DisplayWidth("日本"), 4);
  EXPECT_EQ(DisplayWidth("●█╗"), 3);
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);  // combining accent
  EXPECT_EQ(DisplayWidth("🚀"), 2);
}

// Tab and line feed pass, but carriage return is shown, since it would let later text overwrite
// the line. A C1 control in UTF-8 is shown as one code, so the bytes c2 9b become \x9b.
TEST(ShowControls, ForeignControlCharactersAreShownNotObeyed) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split after a hex escape because C++ would otherwise read following
  // characters such as "31" or "b" as more hex digits.
  const std::vector<Case> cases = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"a\rb\x7f\x01", "a\\x0db\\x7f\\x01"},
      {"csi \xc2\x9b"
       "31m, nel \xc2\x85",
       "csi \\x9b31m, nel \\x85"},                       // C1 written as UTF-8
      {"stray \x9b and \xff", "stray \\x9b and \\xff"},  // bytes that are not UTF-8
      // Direction overrides, isolates and marks would make the rest of the line read otherwise.
      {"evil\xe2\x80\xaetxt.exe \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f\xd8\x9c",
       "evil\\u202etxt.exe \\u2066x\\u2069 \\u200f\\u061c"},
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x80\x8e\xe2\x81\xa8", "\\u202a\\u202d\\u200e\\u2068"},
      {"joiner stays: a\xe2\x80\x8d"
       "b",
       "joiner stays: a\xe2\x80\x8d"
       "b"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowControls(c.in), c.want) << base::Quote(c.in);
}

}  // namespace
}  // namespace vorn::termstyle
