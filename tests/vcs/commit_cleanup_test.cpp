// The cleanup mode git's command line gives a commit is read as git's option parser reads it;
// anything it could read otherwise tells nothing.
#include "vcs/commit_cleanup.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"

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
      {{"/usr/bin/git", "-C", "/repo", "-c", "commit.cleanup=strip", "--no-pager", "commit", "-v"},
       true,
       std::nullopt},
      {{"git", "--git-dir", "/repo/.git", "--work-tree=/repo", "commit", "--cleanup=scissors"},
       true,
       "scissors"},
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
      // Unique abbreviations, as git completes them; --no-cleanup drops commit.cleanup too.
      {{"git", "commit", "--clean=strip"}, true, "strip"},
      {{"git", "commit", "--cl", "scissors"}, true, "scissors"},
      {{"git", "commit", "--c=strip"}, true, "strip"},  // no other option of commit starts so
      {{"git", "commit", "--cleanup=strip", "--no-cleanup"}, true, "default"},
      {{"git", "commit", "--cleanup=strip", "--no-clean"}, true, "default"},
      {{"git", "commit", "--no-cleanup", "--cleanup=verbatim"}, true, "verbatim"},
      {{"git", "commit", "--mess=--cleanup=strip"}, true, std::nullopt},
      {{"git", "commit", "--reu", "HEAD", "--cleanup=strip"}, true, "strip"},
      // Ambiguous abbreviations and a missing value, which git refuses.
      {{"git", "commit", "--re", "x", "--cleanup=strip"}, false, std::nullopt},
      {{"git", "commit", "--no", "--cleanup=strip"}, false, std::nullopt},
      {{"git", "commit", "--cleanup"}, false, std::nullopt},
      // Aliases as git expands them, the rest of the line after them.
      {{"git", "ci", "--cleanup=strip"}, true, "strip"},
      {{"git", "cw"}, true, "whitespace"},
      {{"git", "cc"}, true, std::nullopt},
      {{"git", "sh"}, false, std::nullopt},
      {{"git", "quoted"}, false, std::nullopt},
      {{"git", "loop"}, false, std::nullopt},
      // A merge commits its message under the same modes.
      {{"git", "merge", "--cleanup=strip", "side"}, true, "strip"},
      {{"git", "merge", "-m", "--cleanup=strip", "-e", "side"}, true, std::nullopt},
      {{"git", "merge", "--no-ff", "--clean", "whitespace", "side"}, true, "whitespace"},
      // Not a commit, or not git.
      {{"git", "rebase", "--cleanup=strip"}, false, std::nullopt},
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

// git checks an "amend! " message's body for any --fixup unless an empty message is allowed;
// the last of --fixup and --no-fixup counts, as do abbreviations.
TEST(CommitCleanup, FixupBodyCheckFromGitsCommandLine) {
  struct Case {
    std::vector<std::string> argv;
    bool checked;
  } cases[] = {
      {{"git", "commit", "--fixup=amend:HEAD"}, true},
      {{"git", "commit", "--fixup", "reword:HEAD~1"}, true},
      {{"git", "commit", "--fixup=HEAD", "-e"}, true},
      {{"git", "commit", "--fix=amend:HEAD"}, true},
      {{"git", "commit", "--fixup=amend:HEAD", "--allow-empty-message"}, false},
      {{"git", "commit", "--allow-empty-message", "--no-allow-empty-message", "--fixup=amend:HEAD"}, true},
      {{"git", "commit", "--fixup=amend:HEAD", "--no-fixup"}, false},
      {{"git", "commit", "-m", "--fixup=amend:HEAD"}, false},
      {{"git", "commit", "--amend"}, false},
      {{"git", "merge", "--no-ff", "side"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    CommitCleanupArg got = commitCleanupFromArgv(c.argv, {});
    EXPECT_TRUE(got.known);
    EXPECT_EQ(got.fixupBodyChecked, c.checked);
  }
}

// A push is quiet where git's verbosity ends below zero: -q counts down, -v up, --no-* resets.
TEST(CommitCleanup, PushQuietFromGitsCommandLine) {
  GitAliasLookup alias = [](const std::string& name) -> std::optional<std::string> {
    if (name == "pq") return "push -q";
    return std::nullopt;
  };
  struct Case {
    std::vector<std::string> argv;
    std::optional<bool> quiet;
  } cases[] = {
      {{"git", "push"}, false},
      {{"git", "push", "-q"}, true},
      {{"git", "push", "--quiet", "origin", "main"}, true},
      {{"git", "push", "--qui"}, true},
      {{"git", "push", "-fq", "origin"}, true},
      {{"git", "push", "-q", "-v"}, false},
      {{"git", "push", "-v", "-q"}, true},
      {{"git", "push", "-q", "--no-quiet"}, false},
      {{"git", "-c", "push.default=simple", "push", "-u", "-q", "origin", "HEAD"}, true},
      {{"git", "push", "-o", "-q", "origin"}, false},  // a push option's value
      {{"git", "push", "--push-option", "-q", "origin"}, false},
      {{"git", "push", "origin", "--", "-q"}, false},
      {{"git", "pq", "origin"}, true},
      {{"git", "commit", "-q"}, std::nullopt},
      {{"sh", "-c", "git push -q"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    EXPECT_EQ(pushQuietFromArgv(c.argv, alias), c.quiet);
  }
}

}  // namespace
