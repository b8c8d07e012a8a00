#pragma once
// Top-level declarations of a Go source file, read by a scanner of our own: the lexical grammar of
// the language (comments, strings, runes, numbers, automatic semicolons) and the declaration syntax
// down to names, struct fields and interface members; bodies and expressions are skipped as
// balanced brackets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::semantic {

struct goDecl {
  int start = 0;  // the declaration's line, or the first line of its doc comment
  std::string symbol;
  std::string kind;
  std::vector<std::string> symbols;
};

struct goFile {
  std::string packageName;
  std::vector<goDecl> decls;  // in source order
};

// Nothing when the source has a lexical error, no package clause, unbalanced brackets or a
// malformed declaration.
std::optional<goFile> scanGoFile(std::string_view source);

}  // namespace vorn::semantic
