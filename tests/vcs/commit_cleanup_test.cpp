// The cleanup mode git's command line gives a commit is read as git's option parser reads it;
// anything it could read otherwise tells nothing.
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "vcs/commit_cleanup.h"

using namespace vorn;
using namespace vorn::vcs;

namespace {

TEST(CommitCleanup, FromGitsCommandLine) {
  const std::map<std::string, std::string> aliases = {
      {"ci", "commit -v"},
      {"cw", "-c core.x=y commit --cleanup=whitespace"},
      {"cc", "ci"},
      {"sh", "!git commit --cleanup=strip"},
      {"quoted", "commit -m 'a b'"},
      {"loop", "loop"},
  };
  GitAliasLookup alias = [&](const std::string& name) -> std::optional<std::string> {
    auto it = aliases.find(name);
    if (it == aliases.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::vector<std::string> argv;
    bool known;
    std::optional<std::string> mode;
  } cases[] = {
      {{"git", "commit"}, true, std::nullopt},
      {{"git", "commit", "--cleanup=strip"}, true, "strip"},
      {{"git", "commit", "--cleanup", "whitespace"}, true, "whitespace"},
      {{"git", "commit", "--cleanup=strip", "-v", "--cleanup=verbatim"}, true, "verbatim"},
      {{"/usr/bin/git", "-C", "/repo", "-c", "commit.cleanup=strip", "--no-pager", "commit", "-v"}, true, std::nullopt},
      {{"git", "--git-dir", "/repo/.git", "--work-tree=/repo", "commit", "--cleanup=scissors"}, true, "scissors"},
      {{"/usr/lib/git-core/git-commit", "--cleanup=strip"}, true, "strip"},
      // Values that only look like the option.
      {{"git", "commit", "-m", "--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "-qm", "--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "--message", "--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "--mess", "--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "--trailer", "--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "--", "--cleanup=strip"}, true, std::nullopt},
      // Values attached, options after paths.
      {{"git", "commit", "-mx", "--cleanup=strip"}, true, "strip"},
      {{"git", "commit", "--message=x", "--cleanup=strip"}, true, "strip"},
      {{"git", "commit", "-S", "-uno", "--cleanup=strip"}, true, "strip"},
      {{"git", "commit", "a.txt", "--cleanup=strip"}, true, "strip"},
      // What git may read as the option, or refuses.
      {{"git", "commit", "--clean=strip"}, false, std::nullopt},
      {{"git", "commit", "--no-cleanup"}, false, std::nullopt},
      {{"git", "commit", "--cleanup"}, false, std::nullopt},
      // Aliases as git expands them, the rest of the line after them.
      {{"git", "ci", "--cleanup=strip"}, true, "strip"},
      {{"git", "cw"}, true, "whitespace"},
      {{"git", "cc"}, true, std::nullopt},
      {{"git", "sh"}, false, std::nullopt},
      {{"git", "quoted"}, false, std::nullopt},
      {{"git", "loop"}, false, std::nullopt},
      // Not a commit, or not git.
      {{"git", "merge", "--cleanup=strip"}, false, std::nullopt},
      {{"git", "-c", "x=y"}, false, std::nullopt},
      {{"/bin/sh", ".git/hooks/prepare-commit-msg", ".git/COMMIT_EDITMSG"}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    CommitCleanupArg got = commitCleanupFromArgv(c.argv, alias);
    EXPECT_EQ(got.known, c.known);
    EXPECT_EQ(got.mode, c.mode);
  }
}

}  // namespace
