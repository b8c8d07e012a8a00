#pragma once
// What the command line of the git that runs a hook says, which git tells its hooks nothing of:
// the cleanup mode of a commit or a merge (`--cleanup=<mode>` overrides commit.cleanup) and
// whether a push is quiet. The hook reads the command line of that git process.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::vcs {

struct CommitCleanupArg {
  bool known = false;               // false: the command line does not tell (no git found, not a
                                    // commit or merge, an option git may read as --cleanup)
  std::optional<std::string> mode;  // the last --cleanup given ("default" after --no-cleanup,
                                    // which drops commit.cleanup too); absent: commit.cleanup decides
  // A commit with --fixup (any form) and without --allow-empty-message: git refuses its message
  // when it begins with "amend! " and nothing is below the subject.
  bool fixupBodyChecked = false;
};

// alias.<name>'s value for a command name, as git looks it up.
using GitAliasLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What git's argument vector (its program `git` or `git-<command>`) says, with aliases expanded
// as git expands them; an alias for a shell command, or one with quotes, is not followed. Long
// options are read as git's option parser reads them, unique abbreviations and `--no-` forms
// included.
CommitCleanupArg commitCleanupFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias);
// Whether the command line is a `git push` whose verbosity is below zero (-q, --quiet);
// nullopt when it is not a push or does not tell.
std::optional<bool> pushQuietFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias);

// The same for the git that started this hook: the nearest git among this process's ancestors,
// however many shells (a hook manager) stand between, `git hook run` passed over.
CommitCleanupArg commitCleanupOfRunningGit(const GitAliasLookup& alias);
std::optional<bool> pushQuietOfRunningGit(const GitAliasLookup& alias);

}  // namespace vorn::vcs
