#pragma once
// Workspaces: package managers that install several packages of one repository together (pnpm,
// yarn and npm workspaces, lerna; Cargo) write one lockfile at the workspace's root, never one
// per member.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::codereview {

// The lockfile (relative to the repository root) that locks the manifest (a package.json or
// Cargo.toml, relative to the root) from the root of the nearest workspace above it that lists
// it as a member; none when no such workspace holds it or that workspace has no lockfile.
std::optional<std::string> workspaceLockfile(const std::string& repo_root, std::string_view manifest);

// Whether a workspace's member pattern ("packages/*", "apps/**", "./libs/core/") matches the
// member's directory, both relative to the workspace root: "*" and "?" within one segment, "**"
// for any number of them.
bool workspacePatternMatches(std::string_view pattern, std::string_view dir);

}  // namespace vorn::codereview
