#pragma once
// Paths capture ignores: generated code, dependency copies, lock files and build output.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::capture::exclude {

// The twelve globs of the capture run, in order.
const std::vector<std::string>& DefaultPatterns();

class Matcher {
 public:
  explicit Matcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  // A repository-relative path (one leading "./" ignored) that any pattern excludes.
  bool IsExcluded(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;
};

inline Matcher NewMatcher(std::vector<std::string> patterns) { return Matcher(std::move(patterns)); }

// One pattern against one path: a shell-style match ("*" and "?" stop at "/"), then the
// "<dir>/**" and "**/<rest>" forms.
bool globExcludes(std::string_view pattern, std::string_view path);

}  // namespace vorn::capture::exclude
