#pragma once
// Git as the review reads it: every git command of a review runs against a private copy of the
// repository's index, so nothing the review runs can change the user's real index.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace vorn::codereview {

// What every stage of one review receives: cancellation, and the scratch index when one was made.
struct Context {
  std::stop_token stop;
  std::string scratch_index;  // path of the copied index file; empty: git uses the real index
  // The repository's absolute git dir when the caller has resolved it (its index is "index" in
  // it, as `git rev-parse --git-path index` says in vorn's clean environment); empty: ask git.
  std::string git_dir;
  // The shard of a sharded review a model call reviews: its position and count, and its label
  // ("change 2/5"); count 0 outside a review of several shards.
  int shard_index = 0;
  int shard_count = 0;
  std::string shard_label;
};

// The scratch index path the context carries, or "".
std::string scratchGitIndex(const Context& ctx);

// The scratch copy of one review's index. It owns its private folder and removes it when it
// goes away, on every way out of the review.
class ScratchGitIndex {
 public:
  ScratchGitIndex() = default;
  ScratchGitIndex(Context ctx, std::string dir) : ctx_(std::move(ctx)), dir_(std::move(dir)) {}
  ScratchGitIndex(ScratchGitIndex&& other) noexcept;
  ScratchGitIndex& operator=(ScratchGitIndex&& other) noexcept;
  ScratchGitIndex(const ScratchGitIndex&) = delete;
  ScratchGitIndex& operator=(const ScratchGitIndex&) = delete;
  ~ScratchGitIndex() { Release(); }

  // The review's context: the caller's, with the copy's path when the copy was made.
  const Context& context() const { return ctx_; }
  const std::string& dir() const { return dir_; }
  // Removes the copy's folder (errors ignored); the context keeps pointing at it, so call it last.
  void Release();

 private:
  Context ctx_;
  std::string dir_;
};

// Copies the repository's index into a new 0500 folder "vorn-review-index-*" under the system
// temporary directory. Never fails: without a copy the context comes back unchanged.
ScratchGitIndex withScratchGitIndex(const Context& ctx, std::string_view repo_root);
// Absolute path of the repository's index file, or "". From the context's git dir when it
// carries one, without a git child.
std::string gitIndexPath(const Context& ctx, std::string_view repo_root);

// A prepared git process: run in repo_root, killed when the review is cancelled, with the
// scratch index when the context carries one. Output is read plain (no colour).
struct GitCommand {
  std::vector<std::string> argv;
  platform::RunOptions options;
  // An error only when git could not start or the review was cancelled.
  Result<platform::RunResult> Run() const;
};
GitCommand gitCommand(const Context& ctx, std::string_view repo_root, std::vector<std::string> args);

// Whether ref names a commit. A ref beginning with "-" is never handed to git.
bool refExists(const Context& ctx, std::string_view repo_root, std::string_view ref);

// Standard output split at NUL bytes, empty entries dropped (git's -z listings).
std::vector<std::string> splitNul(std::string_view out);

}  // namespace vorn::codereview
