#pragma once
// The cleanup mode a commit's command line gives it. `git commit --cleanup=<mode>` overrides
// commit.cleanup, and git tells its hooks neither: the hook reads the command line of the git
// process that runs it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::vcs {

struct CommitCleanupArg {
  bool known = false;               // false: the command line does not tell (no git found, not a
                                    // commit, an option git may read as --cleanup)
  std::optional<std::string> mode;  // the last --cleanup given; absent: commit.cleanup decides
};

// alias.<name>'s value for a command name, as git looks it up.
using GitAliasLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What git's argument vector (its program `git` or `git-commit`) says, with aliases expanded
// as git expands them; an alias for a shell command, or one with quotes, is not followed.
CommitCleanupArg commitCleanupFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias);

// The same for the git that runs this hook: the nearest git among this process's ancestors (a
// hook script execs vorn, or starts it and waits).
CommitCleanupArg commitCleanupOfRunningGit(const GitAliasLookup& alias);

}  // namespace vorn::vcs
