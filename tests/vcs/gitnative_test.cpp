#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/git_config.h"
#include "vcs/prepare_commit_msg.h"
#include "vcs/revision.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "CCCCCCCCCCCCCCCCCCCCCC";

class GitRangeTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

TEST_F(GitRangeTest, RangesAndSingleRefs) {
  repo.Commit("one\n\n" + RevisionTrailerLine(kA));
  repo.BareRemote();
  repo.Git("push", "-q", "origin", "main");
  repo.Commit("two\n\nbody\n\n" + RevisionTrailerLine(kB));
  repo.Commit("three\n\n" + RevisionTrailerLine(kC));
  repo.Commit("amended copy of two\n\n" + RevisionTrailerLine(kB));

  auto all = RevisionIDsInGitRange({}, repo.Dir(), "HEAD~3..HEAD");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<std::string>{kB, kC}));

  // A single ref means what no remote-tracking ref has.
  auto unpushed = RevisionIDsInGitRange({}, repo.Dir(), " HEAD ");
  ASSERT_TRUE(unpushed);
  EXPECT_EQ(*unpushed, (std::vector<std::string>{kB, kC}));
}

TEST_F(GitRangeTest, BlankAndRefusedInputs) {
  repo.Commit("one");
  auto blank_root = RevisionIDsInGitRange({}, " ", "HEAD");
  ASSERT_FALSE(blank_root);
  EXPECT_EQ(blank_root.error().text(), "repo root required");
  auto blank_range = RevisionIDsInGitRange({}, repo.Dir(), "  ");
  ASSERT_TRUE(blank_range);
  EXPECT_TRUE(blank_range->empty());

  std::string marker = home.Root() + "/injected";
  auto option = RevisionIDsInGitRange({}, repo.Dir(), "--output=" + marker);
  ASSERT_FALSE(option);
  EXPECT_FALSE(base::files::Exists(marker));

  auto bad = RevisionIDsInGitRange({}, repo.Dir(), "nosuchref..HEAD");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("git log nosuchref..HEAD: exit status 128\nfatal: "))
      << bad.error().text();
}

class EnabledTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

// The opt-out as every command reads it, in the process where git's files tell all.
TEST_F(EnabledTest, OnlyFalseSwitchesOff) {
  Service svc = NewService();
  auto enabled = [&](const std::string& root) { return ReadRepoSettings(svc, {}, root).enabled; };
  EXPECT_TRUE(enabled(repo.Dir()));  // unset
  struct {
    const char* value;
    bool enabled;
  } cases[] = {{"false", false}, {"no", false}, {"off", false}, {"0", false},
               {"true", true},   {"yes", true}, {"maybe", true}};
  for (auto& c : cases) {
    repo.Git("config", "vorn.enabled", c.value);
    EXPECT_EQ(enabled(repo.Dir()), c.enabled) << c.value;
  }
  EXPECT_TRUE(enabled("  "));
  EXPECT_TRUE(enabled(home.Root() + "/missing"));
}

class PrepareCommitMsgTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  std::string msg_path = repo.Dir() + "/.git/COMMIT_EDITMSG";
  PrepareCommitMsgOptions opts{repo.Dir(), msg_path};
};

TEST_F(PrepareCommitMsgTest, StampsAndKeepsMode) {
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, "subject\n", 0600));
  ASSERT_TRUE(PrepareCommitMsg(opts));
  auto text = base::files::ReadFile(msg_path);
  ASSERT_TRUE(text);
  auto ids = ParseRevisionIDsFromMessage(*text);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*text, "subject\n\n" + RevisionTrailerLine(ids[0]) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(msg_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old message does not stay behind under the temporary name.
  for (const auto& entry : std::filesystem::directory_iterator(repo.Dir() + "/.git"))
    EXPECT_EQ(entry.path().filename().string().find(".vorn-"), std::string::npos) << entry.path();
}

// A stamp that only adds to git's message is appended to the same file; one that changes it
// replaces the file; a write that fails leaves the message as git wrote it.
TEST_F(PrepareCommitMsgTest, AddedTrailerIsAppendedAndAFailedWriteLeavesTheMessage) {
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, "subject\n", 0644));
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(msg_path.c_str(), &before), 0);
  ASSERT_TRUE(PrepareCommitMsg(opts));
  ASSERT_EQ(::stat(msg_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto ids = ParseRevisionIDsFromMessage(base::files::ReadFile(msg_path).value_or(""));
  ASSERT_EQ(ids.size(), 1u);

  const std::string two = "subject\n\n" + RevisionTrailerLine(kA) + "\n" + RevisionTrailerLine(kB) + "\n";
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, two, 0644));
  ASSERT_TRUE(PrepareCommitMsg(opts));
  EXPECT_EQ(base::files::ReadFile(msg_path).value_or(""), "subject\n\n" + RevisionTrailerLine(kB) + "\n");

  // No file may grow past its size: the append fails, and the file is cut back.
  const std::string message = "a subject of some length\n";
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, message, 0644));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = message.size() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = PrepareCommitMsg(opts);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(st);
  EXPECT_EQ(base::files::ReadFile(msg_path).value_or(""), message);
}

TEST_F(PrepareCommitMsgTest, UnchangedMessageIsNotWritten) {
  std::string final_form = "subject\n\n" + RevisionTrailerLine(kA) + "\n";
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, final_form, 0644));
  struct stat before {};
  ASSERT_EQ(::stat(msg_path.c_str(), &before), 0);
  ASSERT_TRUE(PrepareCommitMsg(opts));
  struct stat after {};
  ASSERT_EQ(::stat(msg_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(PrepareCommitMsgTest, OptedOutLeavesFile) {
  repo.Git("config", "vorn.enabled", "false");
  ASSERT_TRUE(base::files::WriteAtomic(msg_path, "subject\n", 0644));
  ASSERT_TRUE(PrepareCommitMsg(opts));
  EXPECT_EQ(base::files::ReadFile(msg_path).value_or(""), "subject\n");
}

// The opt-out is read together with git's comment string; its boolean reading must be git's.
TEST_F(PrepareCommitMsgTest, OptOutReadsBooleansAsGitDoes) {
  for (std::string value :
       {"false", "No", "OFF", "0", "", "0x0", "0k", "true", "yes", "1", "2k", "maybe", "99999999999"}) {
    repo.Git("config", "vorn.enabled", value);
    auto git = repo.TryGit({"config", "--bool", "--get", "vorn.enabled"});
    bool opted_out = git.ok() && base::TrimSpace(git.out) == "false";
    ASSERT_TRUE(base::files::WriteAtomic(msg_path, "subject\n", 0644));
    ASSERT_TRUE(PrepareCommitMsg(opts));
    bool stamped = base::files::ReadFile(msg_path).value_or("") != "subject\n";
    EXPECT_EQ(stamped, !opted_out) << "vorn.enabled=" << value;
  }
}

// A message the stamp would keep as it is needs no configuration read; one whose stamp could
// depend on the configuration (a comment string, the opt-out) reads it, from git's files in the
// process, and from git itself where the files do not tell all (settings on git's command
// line). Either way the file ends as the stamp with git's own comment string leaves it.
TEST_F(PrepareCommitMsgTest, AlreadyStampedMessagesStartNoGit) {
  repo.Git("config", "core.commentChar", ";");
  const std::string t = RevisionTrailerLine(kA);
  struct {
    const char* name;
    std::string message;
    bool git;
  } cases[] = {
      {"final form", "subject\n\n" + t + "\n", false},
      {"in a sign-off block", "subject\n\nbody text\n\nSigned-off-by: A <a@b.example>\n" + t + "\n", false},
      {"indented body", "subject\n\n  indented\n\n" + t + "\n", false},
      {"a bullet could be a comment", "subject\n\n- item\n\n" + t + "\n", true},
      {"comment lines of an amend", "subject\n\n" + t + "\n\n; Please enter the message\n", true},
      {"two ids", "subject\n\n" + RevisionTrailerLine(kB) + "\n\n" + t + "\n", true},
      {"text after the trailer", "subject\n\n" + t + "\nmore\n", true},
      {"no blank line before it", "subject\n" + t + "\n", true},
      {"no final newline", "subject\n\n" + t, true},
      {"no id yet", "subject\n", true},
  };
  // As git hands the hook a message no editor will show (a pick, an amend without the editor);
  // one an editor shows is read for the note commit-msg takes.
  home.Set("GIT_EDITOR", ":");
  for (bool command_line : {false, true}) {
    if (command_line) home.Set("GIT_CONFIG_PARAMETERS", "'user.useconfigonly'='false'");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (command_line ? ", with settings on git's command line" : ""));
      test::FakeBin bin;
      auto real_git = platform::LookPath("git", "/usr/bin:/bin:/usr/local/bin");
      ASSERT_TRUE(real_git);
      bin.Add("git", "exec " + *real_git + " \"$@\"");
      ASSERT_TRUE(base::files::WriteAtomic(msg_path, c.message, 0644));
      ASSERT_TRUE(PrepareCommitMsg(opts));
      EXPECT_EQ(!bin.Calls("git").empty(), command_line && c.git) << bin.Log("git");
      std::string text = base::files::ReadFile(msg_path).value_or("");
      if (!ParseRevisionIDsFromMessage(c.message).empty()) {
        EXPECT_EQ(text, PrepareCommitMessageHook(c.message, ";").value_or("?"));
      }
    }
  }
}

// An editor opens on the first line: a message with nothing in it but blank lines and trailer
// lines (git's file without its status block) keeps that line empty for the subject, and the
// trailer is a paragraph of its own; without an editor the trailer stands alone.
TEST_F(PrepareCommitMsgTest, AnEmptyMessageForTheEditorOpensOnAnEmptyLine) {
  const std::string t = RevisionTrailerLine(kA);
  struct {
    const char* name;
    std::string message;
    bool editor;
    std::string want;  // "" : the trailer alone with a new id
  } cases[] = {
      {"empty, an editor follows", "", true, ""},
      {"blank lines, an editor follows", "\n\n", true, ""},
      {"a trailer, an editor follows", t + "\n", true, "\n\n" + t + "\n"},
      {"stamped once already", "\n\n" + t + "\n", true, "\n\n" + t + "\n"},
      {"a trailer, no editor", t + "\n", false, t + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.Set("GIT_EDITOR", c.editor ? "true" : ":");
    ASSERT_TRUE(base::files::WriteAtomic(msg_path, c.message, 0644));
    ASSERT_TRUE(PrepareCommitMsg(opts));
    std::string text = base::files::ReadFile(msg_path).value_or("");
    auto ids = ParseRevisionIDsFromMessage(text);
    ASSERT_EQ(ids.size(), 1u) << text;
    EXPECT_EQ(text, c.want.empty() ? "\n\n" + RevisionTrailerLine(ids[0]) + "\n" : c.want);
  }
}

TEST_F(PrepareCommitMsgTest, BadInputs) {
  for (auto o : {PrepareCommitMsgOptions{" ", msg_path}, PrepareCommitMsgOptions{repo.Dir(), ""}}) {
    auto st = PrepareCommitMsg(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "repo root and message path required");
  }
  auto missing = PrepareCommitMsg({repo.Dir(), home.Root() + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "read commit message: open " + home.Root() + "/nope: no such file or directory");

  if (::geteuid() != 0) {
    ASSERT_TRUE(base::files::WriteAtomic(msg_path, "subject\n", 0444));
    auto ro = PrepareCommitMsg(opts);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().text(), "open " + msg_path + ": permission denied");
    EXPECT_EQ(base::files::ReadFile(msg_path).value_or(""), "subject\n");
  }
}

}  // namespace
