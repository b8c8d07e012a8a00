#pragma once
// The post-commit and post-rewrite hook adapters: git's conventions (the working directory,
// old/new commit pairs on standard input) to the recording back ends.
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct PostCommitOptions {
  std::string RepoRoot;
  std::string* Notice = nullptr;  // set to a line for the user, or left empty
};

struct PostRewriteOptions {
  std::string RepoRoot;
  std::istream* Input = nullptr;  // standard input when null
};

// Longest post-rewrite input line accepted (without its newline), exclusive.
inline constexpr size_t kMaxPostRewriteLine = 64 * 1024;

Status RunPostCommit(Context ctx, const PostCommitOptions& opts);
// Reads the whole input before anything else, so git's pipe is always drained.
Status RunPostRewrite(Context ctx, const PostRewriteOptions& opts);

}  // namespace vorn::vcs
