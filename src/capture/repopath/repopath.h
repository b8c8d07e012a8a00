#pragma once
// An agent's file path made relative to the repository: absolute or relative, inside another
// worktree of the same repository, or reached through a symbolic link.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::capture::repopath {

// The path relative to the first checkout root that holds it (longest roots first); a path
// outside every root comes back trimmed, absolute, without one leading "./".
std::string Rel(std::string_view path, std::string_view repoRoot);

// The repository root, the other worktrees `git worktree list` names, and their resolved
// forms, longest first. Found once per root and process.
std::vector<std::string> CheckoutRoots(std::string_view repoRoot);

}  // namespace vorn::capture::repopath
