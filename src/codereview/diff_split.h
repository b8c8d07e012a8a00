#pragma once
// One `git diff --no-renames` over many files, cut into what a diff of each file alone gives, so a
// review runs git once per side instead of once per changed file.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorn::codereview {

struct DiffParts {
  // The asked paths' text, untrimmed, their headers' order kept; a path without a part has no diff.
  std::map<std::string, std::string, std::less<>> parts;
  // Asked paths that other paths of the diff lie below: as a pathspec each takes those in as
  // well, so it has to be diffed on its own.
  std::set<std::string, std::less<>> below;
};

// Parts of the asked paths; parts of other paths are dropped. nullopt when any part cannot be
// told apart for certain: text before the first header, a submodule summary, a header it cannot
// read, prefixes other than git's own ("a/" "b/", none, or one letter each), or prefixes that
// differ between headers.
std::optional<DiffParts> splitDiffByPath(std::string_view diff,
                                         const std::set<std::string, std::less<>>& asked);

// A C-quoted name as git writes it ("tab\there" with the quotes); nullopt when it is not one.
std::optional<std::string> unquoteGitName(std::string_view quoted);

}  // namespace vorn::codereview
