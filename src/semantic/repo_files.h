#pragma once
// Which files of a repository the code index reads: what git tracks or would add, without
// build output, dependencies, generated or vendored code, media, archives, lock files and
// files over 512 KiB; a directory walk outside a git work tree.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "semantic/repo_identity.h"

namespace vorn::semantic {

inline constexpr int64_t codeMaxFileBytes = 524288;
inline constexpr size_t codeMaxFiles = 50000;

struct repoFile {
  std::string path;  // repository-relative, "/"-separated
  int64_t size = 0;
};

// Sorted by path in byte order, at most codeMaxFiles. root is an absolute directory.
Result<std::vector<repoFile>> listRepositoryFiles(Context ctx, const std::string& root);

// (paths, ok): `git ls-files` of tracked and not-ignored untracked files, trimmed, no repeats.
bool gitTrackedFiles(Context ctx, const std::string& root, std::vector<std::string>& paths);
// The paths git's attributes mark as vendored or generated.
std::set<std::string> excludedByGitAttributes(Context ctx, const std::string& root,
                                              const std::vector<std::string>& paths);
Result<std::vector<repoFile>> walkRepositoryFiles(const std::string& root);
bool shouldIndexRepoPath(std::string_view path);

}  // namespace vorn::semantic
