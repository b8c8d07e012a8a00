#pragma once
// A git repository for tests, driven through the real git program with a clean environment.
#include <string>
#include <vector>

#include "platform/process.h"

namespace vorn::test {

class GitRepo {
 public:
  // Creates the folder when missing and runs `git init` on branch `branch`.
  explicit GitRepo(std::string dir, const std::string& branch = "main");
  // A handle on an existing checkout (a worktree, a clone); runs nothing.
  static GitRepo Open(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Writes a file relative to the repository, creating its folders.
  void Write(const std::string& rel, const std::string& content) const;
  // Stages everything and commits (hooks run; an empty commit is allowed); returns HEAD's sha.
  std::string Commit(const std::string& message) const;
  std::string Head() const { return Git("rev-parse", "HEAD"); }

  // Runs git in the repository; fails the test on a non-zero exit. Returns trimmed stdout.
  std::string Git(const std::vector<std::string>& args) const;
  template <class... A>
  std::string Git(const std::string& first, const A&... rest) const {
    return Git(std::vector<std::string>{first, std::string(rest)...});
  }
  // Runs git without judging the outcome.
  platform::RunResult TryGit(const std::vector<std::string>& args,
                             const platform::RunOptions& extra = {}) const;

  void Branch(const std::string& name) const { Git("branch", name); }
  void Checkout(const std::string& name) const { Git("checkout", "-q", name); }
  void CheckoutNew(const std::string& name) const { Git("checkout", "-q", "-b", name); }
  // `git worktree add` at path on branch (created from HEAD when it does not exist yet).
  GitRepo Worktree(const std::string& path, const std::string& branch) const;
  // Creates a bare repository (default: "<dir>.remote.git" beside this one), adds it as
  // origin and returns its path.
  std::string BareRemote(std::string path = {}) const;

 private:
  struct NoInit {};
  GitRepo(std::string dir, NoInit) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Runs git in dir with the clean environment; fails the test on error. Trimmed stdout.
std::string RunGit(const std::string& dir, const std::vector<std::string>& args);

}  // namespace vorn::test
