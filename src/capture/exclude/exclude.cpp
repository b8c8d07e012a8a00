/*
 * Decides whether a path is ignored by trying glob patterns in turn until one matches. IsExcluded
 * strips a leading "./" and hands each pattern to globExcludes, which asks fnmatch first and then
 * handles "**" itself with string comparisons. Patterns are therefore independent, and their order
 * does not change the answer.
 */
#include "capture/exclude/exclude.h"

#include <fnmatch.h>

namespace vorn::capture::exclude {
namespace {

bool shellMatch(std::string_view pattern, std::string_view path) {
  // The copies supply the terminating zero fnmatch needs, which a view does not promise.
  return ::fnmatch(std::string(pattern).c_str(), std::string(path).c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

const std::vector<std::string>& DefaultPatterns() {
  static const std::vector<std::string> patterns = {
      "**/go.sum",    "**/*_gen.go",       "**/.vorn/**",  "**/_generated/**",   "**/package-lock.json",
      "**/yarn.lock", "**/pnpm-lock.yaml", "**/vendor/**", "**/node_modules/**", "**/*.pb.go",
      "**/dist/**",   "**/build/**"};
  return patterns;
}

bool globExcludes(std::string_view pattern, std::string_view path) {
  if (shellMatch(pattern, path)) return true;
  if (pattern.ends_with("/**")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 3);
    if (path == prefix || (path.starts_with(prefix) && path.substr(prefix.size()).starts_with('/')))
      return true;
  }
  if (!pattern.starts_with("**/")) return false;
  std::string_view rest = pattern.substr(3);
  if (rest.ends_with("/**")) {
    std::string dir(rest.substr(0, rest.size() - 3));
    return path.find("/" + dir + "/") != std::string_view::npos || path.starts_with(dir + "/");
  }
  if (rest.find('*') == std::string_view::npos)
    return path == rest || path.find("/" + std::string(rest)) != std::string_view::npos;
  size_t slash = path.rfind('/');
  return shellMatch(rest, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool Matcher::IsExcluded(std::string_view path) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  for (const auto& p : patterns_)
    if (globExcludes(p, path)) return true;
  return false;
}

}  // namespace vorn::capture::exclude
