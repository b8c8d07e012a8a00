#pragma once
// The terminal theme every human-readable line goes through.
#include <string>
#include <string_view>

namespace vorn::termstyle {

// What the terminal on standard output can show.
enum class Profile { TrueColor, ANSI256, ANSI, Ascii };

// Colour is used unless NO_COLOR is non-empty or TERM is "dumb" (any case). Read on every call.
bool Enabled();

// The profile detected once per process from isatty(stdout), TERM, COLORTERM and CLICOLOR_FORCE.
Profile CurrentProfile();
// Pure detection rule behind CurrentProfile.
Profile DetectProfile(bool is_tty, std::string_view term, std::string_view colorterm,
                      std::string_view clicolor_force);
// Replaces the detected profile (tests only).
void SetProfile(Profile p);
// Rewrites the SGR escape sequences of s for the profile: colours reduced, or every
// escape sequence removed for Ascii.
std::string ConvertToProfile(std::string_view s, Profile p);

std::string Render(std::string_view s);
std::string Danger(std::string_view text);
std::string Success(std::string_view text);
std::string Section(std::string_view text);
std::string Command(std::string_view text);
std::string Muted(std::string_view text);
std::string Value(std::string_view text);

inline constexpr int labelWidth = 12;
std::string LabelValue(std::string_view label, std::string_view value);
std::string LabelWarning(std::string_view label, std::string_view value);
std::string CommandLine(std::string_view invocation, bool accentCommand);

// Terminal columns of s: escape sequences count nothing, wide characters two.
int DisplayWidth(std::string_view s);
// Greedy word wrap to width columns; a word wider than the width is broken.
std::string WordWrap(std::string_view s, int width);
// Removes every escape sequence.
std::string StripEscapes(std::string_view s);

}  // namespace vorn::termstyle
