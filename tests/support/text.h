#pragma once
// Small builders of test input shared by the test folders.
#include <string>
#include <vector>

namespace vorn::test {

// The lines joined, each ending in a newline: a source file's text.
inline std::string src(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

// How often what stands in text, counted without overlaps.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

}  // namespace vorn::test
