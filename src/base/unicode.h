#pragma once
// Letter classes and case mapping by Unicode category, for identifiers and words beyond ASCII.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::base {

bool isLetterRune(uint32_t r);  // category L*
bool isUpperRune(uint32_t r);   // Lu
bool isLowerRune(uint32_t r);   // Ll
bool isDigitRune(uint32_t r);   // Nd
uint32_t toLowerRune(uint32_t r);
// Every rune lower-cased; invalid bytes are kept as they are.
std::string lowerText(std::string_view s);
void appendRune(std::string& out, uint32_t r);

}  // namespace vorn::base
