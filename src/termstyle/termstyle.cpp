/*
 * Colours terminal text and lays it out by the columns it takes on screen. Text is painted in
 * 24-bit sequences first, and Render then rewrites them through ConvertToProfile for what the
 * terminal can show, or drops them. The palette and the profile are shared by the whole process
 * and filled by initTheme, which has to run before either is read. Measuring, wrapping and padding
 * skip escape sequences or count them as no columns where they go through DisplayWidth, so painted
 * text can still be aligned. ShowControls stands apart from the styling and makes control
 * characters visible.
 */
#include "termstyle/termstyle.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "termstyle/show_controls.h"

namespace vorn::termstyle {

namespace {

struct RGB {
  int r, g, b;
};

struct Palette {
  RGB danger, success, warning, section, command, muted, value, dollar;
};

// The palette is written only inside the call_once, so it can be read without a lock after
// initTheme. The profile is atomic because SetProfile may change it at any time; -1 means not
// detected yet.
std::once_flag theme_once;
Palette palette;
std::atomic<int> profile_value{-1};

std::string envValue(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

void initTheme() {
  std::call_once(theme_once, [] {
    // The colours are matched to the fields by position, so a new role must be added at the same
    // place in both lists.
    palette = Palette{
        {0xF8, 0x71, 0x71}, {0x4A, 0xDE, 0x80}, {0xF5, 0x9E, 0x0B}, {0xFA, 0xFA, 0xFA},
        {0x63, 0x66, 0xF1}, {0xA1, 0xA1, 0xAA}, {0xD4, 0xD4, 0xD8}, {0x71, 0x71, 0x7A},
    };
    int expected = -1;
    Profile detected = DetectProfile(isatty(STDOUT_FILENO) == 1, envValue("TERM"), envValue("COLORTERM"),
                                     envValue("CLICOLOR_FORCE"));
    // Stores the detected profile only over -1, so a value already set is not replaced.
    profile_value.compare_exchange_strong(expected, static_cast<int>(detected));
  });
}

// Wraps every line in a 24-bit foreground sequence; the profile conversion happens in Render.
std::string paint(std::string_view text, RGB c) {
  std::string open =
      "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Each line opens and closes its own colour, so callers can split the result at line feeds and
    // still have complete sequences. Empty lines get none: "a\n\nb" has two coloured pieces.
    if (!line.empty()) out += open + std::string(line) + "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// The role is a pointer to a member, not a colour, so the palette is read only after initTheme has
// filled it.
std::string styled(std::string_view text, RGB Palette::*role) {
  initTheme();
  if (text.empty() || !Enabled()) return std::string(text);
  return Render(paint(text, palette.*role));
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as themselves, one byte long.
uint32_t decode(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a continuation byte or another byte that cannot start
  // a sequence.
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    // The replacement character counts as one column, and the length of 1 lets the caller go on at
    // the next byte.
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; the loop adds six from each byte after it. C3 A9
  // gives 0x03, then 0x03 << 6 | 0x29 = U+00E9.
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  *len = n;
  return cp;
}

struct Range {
  uint32_t lo, hi;
};

bool inRanges(uint32_t cp, const Range* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (cp >= ranges[i].lo && cp <= ranges[i].hi) return true;
  return false;
}

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B16F},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Control characters take no columns here, tab included.
int runeWidth(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (inRanges(cp, kZeroWidth, std::size(kZeroWidth))) return 0;
  if (inRanges(cp, kWide, std::size(kWide))) return 2;
  return 1;
}

// Length of the escape sequence starting at s[i] (s[i] == ESC), 0 when it is not one.
size_t escapeLength(std::string_view s, size_t i) {
  // Callers advance by this result, so each path returns at least 1, even for an ESC that ends the
  // text.
  if (i + 1 >= s.size()) return 1;
  char k = s[i + 1];
  if (k == '[') {
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    // The sequence runs through its first byte in 0x40-0x7E: "\x1b[31mred" gives 5. An
    // unterminated one takes the rest of the text.
    return j < s.size() ? j - i + 1 : s.size() - i;
  }
  if (k == ']') {
    size_t j = i + 2;
    while (j < s.size()) {
      // An operating system command, such as a hyperlink, ends with BEL or with ESC and a
      // backslash; the terminator is part of the length.
      if (s[j] == '\a') return j - i + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j - i + 2;
      ++j;
    }
    return s.size() - i;
  }
  return 2;
}

// Takes the nearer of two candidates, one from the 6x6x6 cube and one from the grey ramp; a tie
// goes to the cube. For (248, 113, 113) the cube offers (255, 95, 95) at squared distance 697 and
// the ramp grey 158 at 12150, so the result is 16 + 180 + 6 + 1 = 203.
int ansi256FromRGB(int r, int g, int b) {
  // The limits lie midway between neighbouring levels: 115 is halfway from 95 to 135, and from
  // there on the steps are an even 40.
  auto toCube = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  int cr = toCube(r), cg = toCube(g), cb = toCube(b);
  int cube = 16 + 36 * cr + 6 * cg + cb;
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  int cube_dist = dist(kLevels[cr], kLevels[cg], kLevels[cb]);
  int avg = (r + g + b) / 3;
  // The ramp runs from 8 to 238 in steps of 10, and subtracting 3 rounds to the nearest step: 12
  // stays at 8, 13 goes to 18.
  int gi = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
  int gv = 8 + 10 * gi;
  int grey_dist = dist(gv, gv, gv);
  return grey_dist < cube_dist ? 232 + gi : cube;
}

// The reverse of the index arithmetic in ansi256FromRGB: 203 - 16 = 187 splits into 5, 1 and 1,
// which is (255, 95, 95).
RGB rgbFrom256(int n) {
  static constexpr RGB kBase[] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                  {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                  {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                  {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (n < 16) return kBase[std::max(0, n)];
  if (n >= 232) {
    int v = 8 + 10 * (n - 232);
    return {v, v, v};
  }
  static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  n -= 16;
  return {kLevels[n / 36], kLevels[(n / 6) % 6], kLevels[n % 6]};
}

// Nearest of the 16 basic colours by hue and lightness, so reds stay red.
int ansi16FromRGB(int r, int g, int b) {
  int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  int chroma = mx - mn;
  // Too little colour for a hue to mean anything, so lightness picks black, bright black, white or
  // bright white. This also keeps chroma from being zero in the divisions below.
  if (chroma < 40) {
    int l = (mx + mn) / 2;
    return l < 64 ? 0 : l < 140 ? 8 : l < 217 ? 7 : 15;
  }
  double h;
  if (mx == r)
    h = 60.0 * (static_cast<double>(g - b) / chroma);
  else if (mx == g)
    h = 60.0 * (static_cast<double>(b - r) / chroma + 2);
  else
    h = 60.0 * (static_cast<double>(r - g) / chroma + 4);
  // Hues between magenta and red come out negative when red is the largest part and blue exceeds
  // green.
  if (h < 0) h += 360;
  // red 1, yellow 3, green 2, cyan 6, blue 4, magenta 5, at 0, 60, ..., 300 degrees
  static constexpr int kHue[] = {1, 3, 2, 6, 4, 5};
  // Adding 30 rounds to the nearest of the six hues, and the remainder folds 330 degrees and up
  // back to red. (245, 158, 11) has hue 37.7, so index 1, yellow; its largest part is above 191,
  // which makes it bright: 3 + 8 = 11.
  int idx = static_cast<int>((h + 30) / 60) % 6;
  return kHue[idx] + (mx > 191 ? 8 : 0);
}

std::string colourParams(bool fg, int r, int g, int b, Profile p) {
  if (p == Profile::TrueColor)
    return std::string(fg ? "38" : "48") + ";2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
           std::to_string(b);
  if (p == Profile::ANSI256)
    return std::string(fg ? "38" : "48") + ";5;" + std::to_string(ansi256FromRGB(r, g, b));
  // Only the 16-colour profile gets this far, as ConvertToProfile drops all sequences for Ascii.
  // Colours 8 to 15 have their own code range: 11 becomes 93 as foreground and 103 as background.
  int n = ansi16FromRGB(r, g, b);
  return std::to_string((n < 8 ? (fg ? 30 : 40) : (fg ? 90 : 100)) + n % 8);
}

// Rewrites the parameters of one SGR sequence for a colour profile.
std::string convertSGR(std::string_view params, Profile p) {
  std::vector<int> v;
  for (const auto& part : base::Split(params, ";")) {
    auto n = base::ParseInt(part);
    // An omitted parameter counts as 0, as SGR itself defines it.
    v.push_back(n ? static_cast<int>(*n) : 0);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((v[i] == 38 || v[i] == 48) && i + 1 < v.size()) {
      bool fg = v[i] == 38;
      if (v[i + 1] == 2 && i + 4 < v.size()) {
        out.push_back(colourParams(fg, v[i + 2], v[i + 3], v[i + 4], p));
        // Skips the mode and the three components, and the loop steps past the last one. For 256
        // colours "1;38;2;248;113;113" thus becomes "1;38;5;203", with bold kept.
        i += 4;
        continue;
      }
      if (v[i + 1] == 5 && i + 2 < v.size()) {
        // A palette index already suits a 256-colour terminal; only the 16-colour profile needs it
        // turned into RGB and matched again.
        if (p == Profile::ANSI) {
          RGB c = rgbFrom256(v[i + 2]);
          out.push_back(colourParams(fg, c.r, c.g, c.b, p));
        } else {
          out.push_back(std::string(fg ? "38" : "48") + ";5;" + std::to_string(v[i + 2]));
        }
        i += 2;
        continue;
      }
    }
    out.push_back(std::to_string(v[i]));
  }
  return base::Join(out, ";");
}

}  // namespace

bool Enabled() {
  // Any non-empty value switches colour off, even "0". The environment is read on each call,
  // unlike the profile, which is detected once.
  if (!envValue("NO_COLOR").empty()) return false;
  if (base::EqualFold(envValue("TERM"), "dumb")) return false;
  return true;
}

// The tests run from strongest to weakest evidence, so their order decides: "xterm-256color" must
// meet the 256color test before the looser "color" and "xterm" ones.
Profile DetectProfile(bool is_tty, std::string_view term, std::string_view colorterm,
                      std::string_view clicolor_force) {
  // CLICOLOR_FORCE stands in for a terminal when output is piped; "0" counts as not set.
  bool forced = !clicolor_force.empty() && clicolor_force != "0";
  if (!is_tty && !forced) return Profile::Ascii;
  std::string ct = base::ToLower(colorterm);
  std::string t = base::ToLower(term);
  // Comes before COLORTERM, which therefore cannot raise a dumb terminal to more than 16 colours.
  if (t == "dumb") return forced ? Profile::ANSI : Profile::Ascii;
  if (ct == "truecolor" || ct == "24bit") return Profile::TrueColor;
  if (t == "xterm-kitty" || t == "wezterm" || t == "xterm-ghostty" || t == "alacritty")
    return Profile::TrueColor;
  if (t.find("256color") != std::string::npos) return Profile::ANSI256;
  if (ct == "yes" || ct == "true") return Profile::ANSI256;
  if (t == "linux" || t.find("color") != std::string::npos || t.find("ansi") != std::string::npos ||
      t.starts_with("xterm") || t.starts_with("screen") || t.starts_with("tmux") || t.starts_with("rxvt") ||
      t.starts_with("vt100"))
    return Profile::ANSI;
  return forced ? Profile::ANSI : Profile::Ascii;
}

Profile CurrentProfile() {
  initTheme();
  return static_cast<Profile>(profile_value.load());
}

void SetProfile(Profile p) {
  // Detection has to run first; the stored value then replaces its result, and a later initTheme
  // does nothing.
  initTheme();
  profile_value.store(static_cast<int>(p));
}

std::string ConvertToProfile(std::string_view s, Profile p) {
  // The input may be painted already or come with sequences of its own; at full depth both are
  // kept as they are.
  if (p == Profile::TrueColor) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\x1b') {
      out += s[i++];
      continue;
    }
    size_t n = escapeLength(s, i);
    std::string_view seq = s.substr(i, n);
    i += n;
    // Drops every sequence, not just colours, which is what StripEscapes relies on.
    if (p == Profile::Ascii) continue;
    // Only SGR sequences are rewritten; cursor movements and links pass through. The size test
    // covers the two leading bytes and the final m, so the subtraction below cannot wrap.
    if (seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm') {
      out += "\x1b[" + convertSGR(seq.substr(2, seq.size() - 3), p) + "m";
    } else {
      out += seq;
    }
  }
  return out;
}

std::string StripEscapes(std::string_view s) { return ConvertToProfile(s, Profile::Ascii); }

std::string ShowControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto shown = [](std::string& out, uint32_t c) {
    out += "\\x";
    out += kHex[(c >> 4) & 0xf];
    out += kHex[c & 0xf];
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Carriage return is shown too, as it would let later text overwrite the start of the line.
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
        shown(out, c);
      else
        out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t r = 0;
    bool ok = false;
    // At least one byte, so that the loop always moves on.
    size_t n = std::max<size_t>(1, base::DecodeRune(s, i, r, ok));
    if (!ok) {
      // A stray byte may read as a C1 control on a terminal that is not in UTF-8.
      shown(out, c);
      // Only the first byte is used up; the next one is decoded afresh and may start a valid
      // character.
      n = 1;
    } else if (r >= 0x80 && r <= 0x9f) {
      // Shown by code point, not by bytes: C2 9B comes out as \x9b.
      shown(out, r);
    } else if (base::IsBidiControl(r)) {
      // Reorders what the terminal shows after it: a name or a message could read as another.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xf];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escapeLength(s, i);
      continue;
    }
    size_t len;
    uint32_t cp = decode(s, i, &len);
    w += runeWidth(cp);
    i += len;
  }
  return w;
}

// Wraps each input line by itself and joins words with one space, so runs of spaces shrink and
// leading ones vanish. With width 4, "ab cdefghij" becomes "ab", "cdef" and "ghij".
std::string WordWrap(std::string_view s, int width) {
  std::vector<std::string> lines;
  for (const auto& raw : base::Split(s, "\n")) {
    std::string cur;
    int cur_w = 0;
    bool any = false;
    auto flush = [&] {
      lines.push_back(cur);
      cur.clear();
      cur_w = 0;
      // Notes that this input line has produced output, which the test after the word loop needs.
      any = true;
    };
    for (const auto& word : base::Split(raw, " ")) {
      if (word.empty()) continue;
      int w = DisplayWidth(word);
      if (w > width) {
        if (cur_w > 0) flush();
        // break the word at column boundaries
        std::string piece;
        int piece_w = 0;
        for (size_t i = 0; i < word.size();) {
          size_t len;
          uint32_t cp = decode(word, i, &len);
          int rw = runeWidth(cp);
          // The second condition lets a character wider than the whole width stand alone on a line
          // instead of putting an empty line before it.
          if (piece_w + rw > width && piece_w > 0) {
            cur = piece;
            flush();
            piece.clear();
            piece_w = 0;
          }
          piece += word.substr(i, len);
          piece_w += rw;
          i += len;
        }
        // The remainder stays open as the current line, so the next word may still join it.
        cur = piece;
        cur_w = piece_w;
        continue;
      }
      if (cur_w == 0) {
        cur = word;
        cur_w = w;
      } else if (cur_w + 1 + w <= width) {
        cur += " " + word;
        cur_w += 1 + w;
      } else {
        flush();
        cur = word;
        cur_w = w;
      }
    }
    // An input line without words still yields one empty line, so blank lines survive wrapping.
    if (cur_w > 0 || !any) flush();
  }
  return base::Join(lines, "\n");
}

std::string Render(std::string_view s) {
  // With colour off the text comes back as given, including any sequences already in it.
  if (s.empty() || !Enabled()) return std::string(s);
  return ConvertToProfile(s, CurrentProfile());
}

std::string Danger(std::string_view text) { return styled(text, &Palette::danger); }
std::string Success(std::string_view text) { return styled(text, &Palette::success); }
std::string Section(std::string_view text) { return styled(text, &Palette::section); }
std::string Command(std::string_view text) { return styled(text, &Palette::command); }
std::string Muted(std::string_view text) { return styled(text, &Palette::muted); }
std::string Value(std::string_view text) { return styled(text, &Palette::value); }

namespace {

std::string padTo(std::string s, int width) {
  // Measures columns, not bytes, so colour sequences do not shorten the padding. Text already at
  // or over the width is left alone.
  int w = DisplayWidth(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

std::string labelBlock(std::string_view label, std::string_view value, RGB value_colour) {
  initTheme();
  if (!Enabled()) return std::string(label) + " " + std::string(value);
  std::vector<std::string> left;
  // The label is wrapped before it is painted and padded after, so each row has a complete
  // sequence and the padding stays uncoloured.
  for (const auto& line : base::Split(WordWrap(label, labelWidth), "\n"))
    left.push_back(padTo(paint(line, palette.muted), labelWidth));
  std::vector<std::string> right = base::Split(paint(value, value_colour), "\n");
  int right_w = 0;
  for (const auto& r : right) right_w = std::max(right_w, DisplayWidth(r));
  size_t rows = std::max(left.size(), right.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < rows; ++i) {
    // The shorter column is filled with blanks to keep the other one in place.
    std::string l = i < left.size() ? left[i] : std::string(labelWidth, ' ');
    std::string r = i < right.size() ? right[i] : std::string();
    out.push_back(l + "  " + padTo(r, right_w));
  }
  // Converts the whole block once at the end; until then both columns carry 24-bit colour.
  return Render(base::Join(out, "\n"));
}

}  // namespace

std::string LabelValue(std::string_view label, std::string_view value) {
  // Needed before the call, because palette.value is copied as an argument before labelBlock runs
  // its own initTheme.
  initTheme();
  return labelBlock(label, value, palette.value);
}

std::string LabelWarning(std::string_view label, std::string_view value) {
  initTheme();
  return labelBlock(label, value, palette.warning);
}

std::string CommandLine(std::string_view invocation, bool accentCommand) {
  initTheme();
  std::string inv = base::TrimSpace(invocation);
  if (inv.empty()) return {};
  // Rendered by itself, since Command and Value already render the text that follows.
  std::string dollar = Enabled() ? Render(paint("$", palette.dollar)) : "$";
  return dollar + " " + (accentCommand ? Command(inv) : Value(inv));
}

}  // namespace vorn::termstyle
