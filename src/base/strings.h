#pragma once
// Small text helpers with Go's semantics where the system's behaviour depends on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// Unicode white space as Go's strings.TrimSpace sees it (ASCII space, \t\n\v\f\r, U+0085, U+00A0 and the Z*
// spaces).
std::string TrimSpace(std::string_view s);
std::string TrimRightSpace(std::string_view s);
std::string TrimLeftSpace(std::string_view s);
std::string TrimRight(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
std::string TrimPrefix(std::string_view s, std::string_view prefix);
bool IsBlank(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);  // Go strings.Split
std::vector<std::string> SplitLines(std::string_view s);                   // on "\n", no trailing empty
std::vector<std::string> Fields(std::string_view s);                       // on white space runs
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);                 // ASCII
std::string ToUpper(std::string_view s);                 // ASCII
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go's %q: a double-quoted string with Go escapes (\a\b\f\n\r\t\v, \\, \", \xNN for invalid
// bytes, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);

// Cuts to at most n bytes without splitting a UTF-8 sequence.
std::string TruncateUTF8(std::string_view s, size_t n);
bool ValidUTF8(std::string_view s);
// Decodes the UTF-8 rune at s[i]: its length, or 1 with ok false and U+FFFD for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r, bool& ok);
// The explicit direction marks, embeddings, overrides and isolates: shown, they reorder what follows.
bool IsBidiControl(uint32_t r);

// Integer parsing without exceptions; nullopt on any junk.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace vorn::base

namespace vorn::base::path {

std::string Clean(std::string_view p);                            // Go path/filepath.Clean on a Unix path
std::string Join(std::initializer_list<std::string_view> parts);  // Clean(joined non-empty parts)
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Relative path from base to target, both cleaned; nullopt when it can't be expressed.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// Absolute form against the working directory (not resolving symbolic links).
std::string Abs(std::string_view p);

}  // namespace vorn::base::path
