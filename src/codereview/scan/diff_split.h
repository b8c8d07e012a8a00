#pragma once
// One `git diff --no-renames` over many files, cut into what a diff of each file alone gives, so a
// review runs git once per side instead of once per changed file.
#include <cstddef>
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

// Bytes of each file's part of a diff read for the change's snippets: enough for their cut,
// which looks at the first 32,000 bytes after trimming, and never the rest of a huge change.
inline constexpr size_t maxReviewedDiffReadBytes = 64 * 1024;

// Keeps, of a diff read as it streams in, each file's part only up to its first `cap` bytes
// (the rest of a file's lines dropped until the next file's header; a header line is kept
// whole), so a huge change is never held whole for a snippet that is cut anyway. Text before
// the first header counts as a part.
class DiffPartCut {
 public:
  explicit DiffPartCut(size_t cap) : cap_(cap) {}
  void Feed(std::string_view chunk);
  // The kept text; the cutter starts over empty.
  std::string Take();

 private:
  void keep(std::string_view bytes);
  size_t cap_;
  size_t seen_ = 0;       // bytes of the current part so far, kept or not
  std::string head_;      // the current line's first bytes while it may still be a header
  bool in_line_ = false;  // past the start of the current line
  bool header_ = false;   // the current line is a part's header
  std::string out_;
};

// A C-quoted name as git writes it ("tab\there" with the quotes); nullopt when it is not one.
std::optional<std::string> unquoteGitName(std::string_view quoted);

}  // namespace vorn::codereview
