#pragma once
// Bytes as the package's RE2 patterns read them, for the matchers written out by hand on the
// hook path (compiling a pattern costs more than the rest of a hook's matching). RE2 reads text
// as UTF-8: "." and a negated class match one character of a lead byte C2-DF, E0-EF or F0-F4
// followed by its 80-BF continuation bytes (overlong forms and surrogates included), or one
// ASCII byte; no other byte above 7F starts a character. Matchers built on these answer as the
// pattern would on any bytes.
#include <cstddef>
#include <string_view>

namespace vorn::vcs {

// The length of the character at `at`, 0 where no character starts (or s ends).
size_t patternCharLength(std::string_view s, size_t at);
// Whether ".*" matches all of s: characters only, none of them a newline.
bool matchesDotStar(std::string_view s);

}  // namespace vorn::vcs
