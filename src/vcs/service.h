#pragma once
// The repository service: the git runner, resolution of a path to a repository, the index
// guard and the working status.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::vcs {

// Cancellation: a stop request ends a running child.
using Context = std::stop_token;

// What a runner operation gives back: the output collected so far, and the error when the
// program could not run or failed.
struct RunOutput {
  std::string text;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Starts external programs (git in practice).
class Runner {
 public:
  virtual ~Runner() = default;
  // Standard output and standard error combined, in the order written.
  virtual RunOutput Run(Context ctx, const std::string& dir, const std::string& program,
                        const std::vector<std::string>& args) = 0;
  // Standard output only; standard error appears only in the error text.
  virtual RunOutput RunStdout(Context ctx, const std::string& dir, const std::string& program,
                              const std::vector<std::string>& args) = 0;
  // Standard streams are the current process's.
  virtual Status RunStream(Context ctx, const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args) = 0;
  // Like RunStdout, with stdin_text as standard input: output that is parsed never holds
  // git's warnings.
  virtual RunOutput RunWithStdin(Context ctx, const std::string& dir, const std::string& program,
                                 const std::string& stdin_text, const std::vector<std::string>& args) = 0;
};

// The real runner. Children never see the repository-scoping GIT_* variables of a hook's
// environment (every call names its directory) and read /dev/null unless given input.
class ExecRunner final : public Runner {
 public:
  RunOutput Run(Context ctx, const std::string& dir, const std::string& program,
                const std::vector<std::string>& args) override;
  RunOutput RunStdout(Context ctx, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args) override;
  Status RunStream(Context ctx, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args) override;
  RunOutput RunWithStdin(Context ctx, const std::string& dir, const std::string& program,
                         const std::string& stdin_text, const std::vector<std::string>& args) override;
};

// Git children started before the call that reads them, so that the walks of one push that wait
// on nothing run side by side: the first RunStdout or RunWithStdin of ExecRunner with the same
// folder, program, arguments and input takes the child's output, as if it had started it then.
// A child no call took is waited for when its holder goes.
class Prefetch {
 public:
  Prefetch() = default;
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch();
  void start(Context ctx, const std::string& dir, const std::string& program, std::vector<std::string> args,
             std::optional<std::string> input = std::nullopt);
};

// Finds a program: a name with "/" as is, else the search path, else ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin.
Result<std::string> LookupExecutable(const std::string& name);

// What the system knows about one repository. Absent optionals mean git gave nothing.
struct RepoInfo {
  std::string RootPath;
  std::string GitCommonDir;
  std::string GitDir;  // filled by ResolveVORNRepoAtPath and ResolveGitRepoWithoutStore
  std::string Backend = "git";
  std::optional<std::string> DefaultRemote;
  std::optional<std::string> DefaultBranch;
  std::optional<std::string> AuthoringBase;
  std::optional<std::string> RemoteURL;  // userinfo removed
  std::optional<std::string> BranchName;
};

struct GitPaths {
  std::string WorktreeRoot;
  std::string CommonDir;
  std::string GitDir;
  std::string HooksDir;
};
// What `git rev-parse --path-format=absolute --show-toplevel --git-common-dir --git-dir
// --git-path hooks` run at start_path answers, from the files alone, where start_path is the top
// of a plain work tree (core.hooksPath from the configuration files, else the common dir's hooks);
// nullopt where git must be asked.
std::optional<GitPaths> gitPathsWithHooksFromFiles(const std::string& start_path);

struct GitWorkingStatus {
  std::vector<std::string> Staged;
  std::vector<std::string> Unstaged;
  std::vector<std::string> Untracked;
};

// Results of the stack repair, declared in stack_repair.h.
struct MissingStackBaseRef;
struct MissingStackBaseRefStatus;
struct RebaseOntoDefaultResult;
struct StaleStackCleanupResult;
struct RepoSettings;

class Service {
 public:
  explicit Service(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  Runner& runner() const { return *runner_; }

  // Resolution routes.
  Result<GitPaths> ResolveGitPaths(Context ctx, const std::string& start_path) const;
  Result<RepoInfo> ResolveVORNRepoAtPath(Context ctx, const std::string& start_path) const;
  Result<RepoInfo> ResolveGitRepoAtPath(Context ctx, const std::string& start_path) const;
  Result<RepoInfo> ResolveGitRepoWithoutStore(Context ctx) const;

  Result<vcs::GitWorkingStatus> GitWorkingStatus(Context ctx, const std::string& repo_root) const;

  // Runs fn; when HEAD did not move and the index file changed, puts the index back.
  Status PreservingGitIndexForCwd(Context ctx, const std::function<Status()>& fn) const;
  Status preservingGitIndex(Context ctx, const std::string& repo_root,
                            const std::function<Status()>& fn) const;

  // Trimmed standard output (a value never holds git's warnings, which reach only the error
  // text).
  Result<std::string> runTrimmed(Context ctx, const std::string& dir, const std::string& program,
                                 const std::vector<std::string>& args) const;
  // git's standard output with only its final newline removed, for paths (which are bytes: a
  // blank at either end is part of the path).
  Result<std::string> gitPathValue(Context ctx, const std::string& dir,
                                   const std::vector<std::string>& args) const;
  // Trimmed standard output of git, or the empty text when git fails.
  std::string gitValue(Context ctx, const std::string& dir, const std::vector<std::string>& args) const;

  // The git facts of a repository (remote, URL, branch, default branch); failures leave fields
  // absent. The remotes come from one configuration read (settings, when the caller made it),
  // HEAD and origin's HEAD from the git dirs' files where those are plain.
  void resolveGitInfo(Context ctx, const GitPaths& paths, RepoInfo& info,
                      const RepoSettings* settings = nullptr) const;

  // Stack repair of the working directory's repository (stack_repair.cpp). The Status forms
  // leave what was done so far in result, also on an error.
  Result<MissingStackBaseRefStatus> DetectMissingStackBaseRefs(Context ctx) const;
  Status RepairMissingStackBaseRefs(Context ctx, RebaseOntoDefaultResult& result) const;
  Status RebaseMissingStackBaseRefs(Context ctx, const std::vector<MissingStackBaseRef>& issues,
                                    RebaseOntoDefaultResult& result) const;
  Status ListStaleStacks(Context ctx, StaleStackCleanupResult& result) const;
  Status CleanupStaleStacks(Context ctx, StaleStackCleanupResult& result) const;

 private:
  std::shared_ptr<Runner> runner_;
};

// A service over ExecRunner.
Service NewService();

// Drops git's final newline; joins a relative path onto the root; cleans lexically. Empty
// stays empty.
std::string NormalizeGitCommonDir(std::string_view worktree_root, std::string_view raw);

// Removes "user[:password]@" from URL-form remotes ("https://u:p@host/x" -> "https://host/x").
// scp-like remotes ("git@host:org/repo") are left alone.
std::string StripURLUserinfo(std::string_view url);

// `git status --porcelain` output to its three lists.
vcs::GitWorkingStatus ParsePorcelainStatus(std::string_view output);

// Trimmed non-blank lines of value.
std::vector<std::string> splitLines(std::string_view value);
// Each item and a newline: what git reads with --stdin.
std::string joinLines(const std::vector<std::string>& items);
// A runner's output, or its failure named by the step instead of the whole command line:
// "<what>: <exit status>\n<standard error>" (the exit status the cause), "<what>: <error>\n"
// when the program did not start.
Result<std::string> StepOutput(const std::string& what, RunOutput out);

// The first value that is non-blank, as given; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace vorn::vcs
