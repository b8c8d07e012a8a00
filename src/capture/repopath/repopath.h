#pragma once
// An agent's file path made relative to the repository: absolute or relative, inside another
// worktree of the same repository, or reached through a symbolic link.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::capture::repopath {

// The path relative to the first checkout root that holds it (longest roots first); a path
// outside every root comes back trimmed, absolute, without one leading "./".
std::string Rel(std::string_view path, std::string_view repoRoot);

// Rel for one parse, each path's answer kept, and each folder's real path: a transcript names
// the same files and folders again and again, and every answer walks the file system.
class Mapper {
 public:
  explicit Mapper(std::string_view repoRoot) : root_(repoRoot) {}
  std::string Rel(std::string_view path);

 private:
  struct Folder {
    std::string real;  // as much of it as exists, resolved, and the rest as spelt
    bool exists = false;
  };
  std::string resolve(const std::string& abs);

  static constexpr size_t kMaxKept = 4096;  // a transcript of countless paths costs no more
  std::string root_;
  std::unordered_map<std::string, std::string> kept_;
  std::unordered_map<std::string, Folder> folders_;
};

// The worktrees `git worktree list --porcelain` names for the repository at repoRoot, the main
// one first: read from the repository's files where they tell, else from git.
std::vector<std::string> Worktrees(const std::string& repoRoot);

// The repository root, the other worktrees of Worktrees, and their resolved forms, longest
// first. Found once per root and process.
std::vector<std::string> CheckoutRoots(std::string_view repoRoot);

}  // namespace vorn::capture::repopath
