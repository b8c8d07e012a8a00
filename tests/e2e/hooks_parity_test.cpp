// git with the hooks `vorn init` installs behaves as git without them wherever vorn means to
// change nothing: a message git refuses is still refused, a repository's push-to-checkout still
// decides (and without one the pushed work tree is updated as git itself does), `git push
// --porcelain` prints git's lines alone, and a repository that opted out is left alone by a push.
// Each case runs side by side in a repository without hooks, one with the per-repository
// scripts and one behind the machine-wide ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

enum class Mode { Plain, Repo, Global };
const char* Name(Mode m) {
  return m == Mode::Plain ? "without vorn" : m == Mode::Repo ? "per repository" : "machine-wide";
}

// The message without vorn's trailer lines, as `git log -1 --format=%B` prints it. The commit
// ids a message names (a revert's, a cherry-pick's) differ with the trailer: each reads <id>.
// A trailer that is a paragraph of its own inside the message (above an old Conflicts block)
// goes with the blank line that opened it.
std::string WithoutTrailer(const std::string& message) {
  static const std::regex commit_id("\\b[0-9a-f]{40}\\b");
  const auto lines = base::SplitLines(message);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("VORN: ")) {
      kept.push_back(std::regex_replace(lines[i], commit_id, "<id>"));
      continue;
    }
    if (i + 1 < lines.size() && lines[i + 1].empty() && !kept.empty() && kept.back().empty()) kept.pop_back();
  }
  return base::TrimRight(base::Join(kept, "\n"), "\n");
}

int Trailers(const std::string& message) {
  int n = 0;
  for (const auto& line : base::SplitLines(message)) n += line.starts_with("VORN: ");
  return n;
}

// The line git ends a refused commit with.
std::string Aborting(const std::string& err) {
  for (const auto& line : base::SplitLines(err))
    if (line.starts_with("Aborting commit")) return line;
  return "";
}

// One row of the commit tables: git commands that set the row up (their output compared with
// git's alone too: vorn prints nothing where nothing failed), the command under test with its
// editor, and what puts the repository back for the next row.
struct CommitCase {
  const char* what;
  std::vector<std::string> args;
  std::string editor;
  bool refused;
  // A step {"write", file, text} writes a file of the work tree; any other is a git command.
  std::vector<std::vector<std::string>> prepare = {};
  std::vector<std::vector<std::string>> after = {};
  bool stage = true;  // a staged change before the command
};

class ParityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(globalConfig, "", 0644);
    auto global = test::RunVorn({"init", "--global", "--yes"}, Options(Mode::Global, home.Root()));
    ASSERT_EQ(global.status, 0) << global.err;
    test::WriteScript(bin + "/empty-editor", "#!/bin/sh\n: > \"$1\"\n");
    test::WriteScript(
        bin + "/write-editor",
        "#!/bin/sh\n{ echo 'Written by hand'; cat \"$1\"; } > \"$1.new\" && mv \"$1.new\" \"$1\"\n");
    test::WriteFile(templateFile, "Template subject\n\nTemplate body\n", 0644);
    // Editors that leave the trailer alone of the message, in the forms git's cleanup reads as
    // it: CR line ends, a trailing blank, a blank line after it; and one that keeps git's
    // comments with it.
    test::WriteScript(bin + "/trailer-alone",
                      "#!/bin/sh\ngrep '^VORN: ' \"$1\" > \"$1.new\"; mv \"$1.new\" \"$1\"\n");
    test::WriteScript(bin + "/trailer-alone-cr",
                      "#!/bin/sh\nsed -n 's/^VORN: .*$/&\\r/p' \"$1\" > \"$1.new\"; mv \"$1.new\" \"$1\"\n");
    test::WriteScript(bin + "/trailer-alone-blank",
                      "#!/bin/sh\nsed -n 's/^VORN: .*$/& /p' \"$1\" > \"$1.new\"; mv \"$1.new\" \"$1\"\n");
    test::WriteScript(bin + "/trailer-alone-line",
                      "#!/bin/sh\n{ grep '^VORN: ' \"$1\"; echo; } > \"$1.new\"; mv \"$1.new\" \"$1\"\n");
    test::WriteScript(bin + "/comments-and-trailer",
                      "#!/bin/sh\ngrep -e '^#' -e '^VORN: ' \"$1\" > \"$1.new\"; mv \"$1.new\" \"$1\"\n");
    // What a user types at the editor's first line, and deleting the trailer.
    test::WriteScript(typeSubject, "#!/bin/sh\nsed -i '1s/^/Typed subject/' \"$1\"\n");
    test::WriteScript(typeBody, "#!/bin/sh\nsed -i '1s/^/Typed subject\\n\\nTyped body/' \"$1\"\n");
    test::WriteScript(dropTrailer, "#!/bin/sh\nsed -i '/^VORN: /d' \"$1\"\n");
    // The body of an amend! message deleted: its subject, blank lines and comments stay (and the
    // trailer, where there is one); the second deletes the comments too.
    test::WriteScript(dropBody,
                      "#!/bin/sh\nsed -i -e 1b -e '/^$/b' -e '/^#/b' -e '/^VORN: /b' -e d \"$1\"\n");
    test::WriteScript(dropBodyComments, "#!/bin/sh\nsed -i -e 1b -e '/^$/b' -e '/^VORN: /b' -e d \"$1\"\n");
    test::WriteScript(bin + "/new-body", "#!/bin/sh\nsed -i 's/^Target body$/New body/' \"$1\"\n");
  }

  void ExpectCommitParity(const std::vector<CommitCase>& cases, const std::string& tag,
                          const std::vector<Mode>& modes = {Mode::Plain, Mode::Repo, Mode::Global},
                          std::map<Mode, std::string> repos = {});

  // The git configuration a mode sees: the machine-wide mode has vorn's global hooks path.
  std::vector<std::pair<std::string, std::string>> Env(Mode m) const {
    if (m == Mode::Global) return {{"GIT_CONFIG_GLOBAL", globalConfig}};
    return {};
  }
  test::RunVornOptions Options(Mode m, const std::string& cwd) const {
    test::RunVornOptions opts;
    opts.cwd = cwd;
    opts.env = Env(m);
    return opts;
  }
  platform::RunResult Git(Mode m, const std::string& dir, const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env = {}) const {
    platform::RunOptions opts;
    opts.env_set = Env(m);
    for (auto& e : env) opts.env_set.push_back(std::move(e));
    // A row's commands get the same dates in every mode, one second apart: identical commits made
    // within one second share their id, so the wall clock would decide how many commits a row
    // makes.
    if (clock) {
      const std::string date = std::to_string((*clock)++) + " +0000";
      opts.env_set.insert(opts.env_set.end(), {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    }
    return test::GitRepo::Open(dir).TryGit(args, opts);
  }
  std::string Out(Mode m, const std::string& dir, const std::vector<std::string>& args) const {
    auto r = Git(m, dir, args);
    EXPECT_TRUE(r.ok()) << base::Join(args, " ") << "\n" << r.err;
    return base::TrimSpace(r.out);
  }

  // A repository with one commit, set up for the mode.
  std::string MakeRepo(Mode m, const std::string& name) {
    const std::string dir = home.Root() + "/" + name;
    test::GitRepo repo(dir);
    repo.Write("f.txt", "base\n");
    repo.Git("add", "-A");
    EXPECT_TRUE(Git(m, dir, {"commit", "-q", "-m", "base"}).ok());
    if (m == Mode::Repo) {
      auto init = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"},
                                Options(m, dir));
      EXPECT_EQ(init.status, 0) << init.err;
      EXPECT_TRUE(fs::exists(dir + "/.git/hooks/commit-msg"));
      // The agent settings init wrote stay out of the rows' commits, whose status lists
      // what is staged.
      test::WriteFile(dir + "/.git/info/exclude", "/.claude/\n", 0644);
    }
    return dir;
  }

  // Rows of vorn's store as "a|b" lines.
  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query;
    return r ? base::TrimSpace(r->out) : std::string();
  }

  test::TempHome home;
  mutable std::optional<int64_t> clock;  // the next command's date, while a row runs
  const std::string globalConfig = home.Root() + "/global.gitconfig";
  const std::string bin = home.Root() + "/bin";
  const std::string templateFile = home.Root() + "/template.txt";
  const std::string trailerAlone = bin + "/trailer-alone";
  const std::string typeSubject = bin + "/type-subject", typeBody = bin + "/type-subject-and-body",
                    dropTrailer = bin + "/drop-trailer";
  const std::string dropBody = bin + "/drop-body", dropBodyComments = bin + "/drop-body-and-comments";
};

// Each row in a repository per mode, the modes side by side: the same exit status and git's own
// words, the same number of commits, and the same message apart from exactly one trailer (none
// on a message git commits empty).
void ParityE2E::ExpectCommitParity(const std::vector<CommitCase>& cases, const std::string& tag,
                                   const std::vector<Mode>& modes, std::map<Mode, std::string> repos) {
  for (Mode m : modes)
    if (!repos.contains(m))
      repos[m] = MakeRepo(m, tag + "-" + (m == Mode::Plain ? "plain" : m == Mode::Repo ? "repo" : "global"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    std::map<Mode, platform::RunResult> runs;
    std::map<Mode, std::string> before, prepared;
    std::map<Mode, int> count;
    for (Mode m : modes) {
      clock = int64_t{1700000000} + int64_t{1000} * n;
      for (const auto& step : c.prepare) {
        if (step.size() == 3 && step[0] == "write") {
          test::GitRepo::Open(repos[m]).Write(step[1], step[2]);
          continue;
        }
        auto r = Git(m, repos[m], step, {{"GIT_EDITOR", "true"}});
        prepared[m] += base::Join(step, " ") + ": " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
      }
      if (c.stage) {
        test::GitRepo::Open(repos[m]).Write("f.txt", tag + " change " + std::to_string(n) + "\n");
        ASSERT_TRUE(Git(m, repos[m], {"add", "-A"}).ok());
      }
      before[m] = Out(m, repos[m], {"rev-parse", "HEAD"});
      count[m] = -std::stoi(Out(m, repos[m], {"rev-list", "--count", "--all"}));
      runs[m] = Git(m, repos[m], c.args, {{"GIT_EDITOR", c.editor}});
      count[m] += std::stoi(Out(m, repos[m], {"rev-list", "--count", "--all"}));
      clock.reset();
    }
    const auto& plain = runs[Mode::Plain];
    ASSERT_EQ(plain.ok(), !c.refused) << plain.err;
    const std::string plainMessage = Out(Mode::Plain, repos[Mode::Plain], {"log", "-1", "--format=%B"});
    for (Mode m : modes) {
      if (m == Mode::Plain) continue;
      SCOPED_TRACE(Name(m));
      EXPECT_EQ(prepared[m], prepared[Mode::Plain]);
      const auto& r = runs[m];
      EXPECT_EQ(r.exit_code, plain.exit_code) << r.err;
      EXPECT_EQ(Aborting(r.err), Aborting(plain.err)) << r.err;
      EXPECT_EQ(r.err, plain.err);
      EXPECT_EQ(Out(m, repos[m], {"rev-parse", "HEAD"}) == before[m], c.refused);
      EXPECT_EQ(count[m], count[Mode::Plain]) << "commits made";
      if (!c.refused) {
        const std::string message = Out(m, repos[m], {"log", "-1", "--format=%B"});
        EXPECT_EQ(WithoutTrailer(message), WithoutTrailer(plainMessage)) << message;
        EXPECT_EQ(Trailers(message), plainMessage.empty() ? 0 : 1) << message;
      }
    }
    for (Mode m : modes)
      for (const auto& step : c.after) (void)Git(m, repos[m], step);
  }
  // A note prepare-commit-msg left never outlives the commit it was for.
  for (Mode m : modes)
    for (const char* note : {"/.git/COMMIT_EDITMSG.vorn-prepared", "/.git/MERGE_MSG.vorn-prepared"})
      EXPECT_FALSE(m != Mode::Plain && fs::exists(repos[m] + note) && fs::file_size(repos[m] + note) > 0)
          << Name(m) << note;
}

// Each table below runs in repositories of its own, per mode: a message git refuses is refused
// with vorn too, with git's own words and nothing committed; a message git accepts is the same
// message with exactly one trailer (none on a message git commits empty).

// What the editor, -m, -F, a template or a sign-off leave; reused messages and amends.
TEST_F(ParityE2E, EmptiedOrUntouchedMessagesStayCancelled) {
  const std::string empty = home.Root() + "/empty.txt";
  test::WriteFile(empty, "", 0644);
  std::vector<CommitCase> cases = {
      {"editor closed without a change", {"commit"}, "true", true},
      {"editor emptied the message", {"commit"}, bin + "/empty-editor", true},
      {"sign-off alone", {"commit", "-s"}, "true", true},
      {"the editor ':' of the user's own", {"commit"}, ":", true},
      {"verbose, editor closed", {"commit", "-v"}, "true", true},
      {"empty -m", {"commit", "-m", ""}, "true", true},
      {"empty -m with a sign-off", {"commit", "-s", "-m", ""}, "true", true},
      {"empty -F", {"commit", "-F", empty}, "true", true},
      {"empty -m, editor closed", {"commit", "-e", "-m", ""}, "true", true},
      {"template left as it was", {"commit", "-t", templateFile}, "true", true},
      {"template emptied", {"commit", "-t", templateFile}, bin + "/empty-editor", true},
      {"-m", {"commit", "-m", "Subject line"}, "true", false},
      {"-m with the editor", {"commit", "-e", "-m", "Subject line"}, "true", false},
      {"-m of what reads as a comment", {"commit", "-m", "# not a comment here"}, "true", false},
      {"written in the editor", {"commit"}, bin + "/write-editor", false},
      {"template edited", {"commit", "-t", templateFile}, bin + "/write-editor", false},
      {"amend without the editor", {"commit", "--amend", "--no-edit"}, "true", false},
      {"amend, editor closed", {"commit", "--amend"}, "true", false},
      {"-c of the last commit", {"commit", "-c", "HEAD"}, "true", false},
      {"-C of the last commit", {"commit", "-C", "HEAD"}, "true", false},
      {"empty message allowed", {"commit", "--allow-empty-message", "-m", ""}, "true", false},
      {"emptied message allowed", {"commit", "--allow-empty-message"}, bin + "/empty-editor", false},
  };
  ExpectCommitParity(cases, "repo");
}

// A cleanup mode on git's command line, which hooks are not told: comments kept, every
// byte kept, comments stripped, the message cut at the scissors.
TEST_F(ParityE2E, CleanupModesOnTheCommandLineAsGitReadsThem) {
  std::vector<CommitCase> cases = {
      {"whitespace, editor closed", {"commit", "--cleanup=whitespace"}, "true", false},
      {"whitespace, editor emptied", {"commit", "--cleanup", "whitespace"}, bin + "/empty-editor", true},
      {"whitespace, template left as it was",
       {"commit", "-t", templateFile, "--cleanup=whitespace"},
       "true",
       false},
      {"scissors, template left as it was",
       {"commit", "--cleanup=scissors", "-t", templateFile},
       "true",
       true},
      {"verbatim, editor closed", {"commit", "--cleanup=verbatim"}, "true", false},
      {"verbatim, empty -m", {"commit", "--cleanup=verbatim", "-m", ""}, "true", true},
      {"strip, editor closed", {"commit", "--cleanup=strip"}, "true", true},
      {"strip, -m of a comment", {"commit", "-qm", "# a comment", "--cleanup=strip"}, "true", true},
      {"scissors, editor closed", {"commit", "--cleanup=scissors"}, "true", true},
      {"strip over a setting of whitespace",
       {"-c", "commit.cleanup=whitespace", "commit", "--cleanup=strip"},
       "true",
       true},
      {"whitespace over the default, in an alias",
       {"-c", "alias.ci=commit --cleanup=whitespace", "ci"},
       "true",
       false},
      {"an alias of commit, editor closed", {"-c", "alias.ci=commit -v", "ci"}, "true", true},
      {"an abbreviated --cleanup", {"commit", "--clean=strip"}, "true", true},
      {"--no-cleanup drops the setting too",
       {"-c", "commit.cleanup=whitespace", "commit", "--cleanup=strip", "--no-cleanup"},
       bin + "/comments-and-trailer",
       true},
  };
  ExpectCommitParity(cases, "repo");
}

// The editor leaves the trailer alone of the message; git alone sees the message emptied.
TEST_F(ParityE2E, AMessageLeftWithTheTrailerAloneIsCancelled) {
  std::vector<CommitCase> cases = {
      {"trailer alone", {"commit"}, trailerAlone, true},
      {"trailer alone with CR line ends", {"commit"}, bin + "/trailer-alone-cr", true},
      {"trailer alone with a trailing blank", {"commit"}, bin + "/trailer-alone-blank", true},
      {"trailer alone and a blank line", {"commit"}, bin + "/trailer-alone-line", true},
      {"verbatim, trailer alone", {"commit", "--cleanup=verbatim"}, trailerAlone, true},
      {"verbatim setting, trailer alone", {"-c", "commit.cleanup=verbatim", "commit"}, trailerAlone, true},
      {"amend, trailer alone", {"commit", "--amend"}, trailerAlone, true},
      {"amend, comments and trailer", {"commit", "--amend"}, bin + "/comments-and-trailer", true},
      // Without git's status block the message shown is the stamped one as it stands.
      {"amend without the status, trailer alone",
       {"-c", "commit.status=false", "commit", "--amend"},
       trailerAlone,
       true},
      {"amend --no-status, trailer alone", {"commit", "--amend", "--no-status"}, trailerAlone, true},
      {"-c without the status, trailer alone",
       {"-c", "commit.status=false", "commit", "-c", "HEAD"},
       trailerAlone,
       true},
      {"amend, subject kept", {"commit", "--amend"}, bin + "/write-editor", false},
  };
  ExpectCommitParity(cases, "repo");
}

// A reused message that is empty (git's own t7500): -C, -c and an amend of it.
TEST_F(ParityE2E, AReusedEmptyMessageIsRefusedAsGitRefusesIt) {
  const std::vector<std::string> emptyCommit = {"commit", "-q", "--allow-empty", "--allow-empty-message",
                                                "-m",     ""};
  std::vector<CommitCase> cases = {
      {"an empty message, allowed", emptyCommit, "true", false},
      {"-C of an empty message", {"commit", "-C", "HEAD"}, "true", true},
      {"-c of an empty message", {"commit", "-c", "HEAD"}, "true", true},
      {"amend of an empty message", {"commit", "--amend"}, "true", true},
      {"amend of an empty message, no editor", {"commit", "--amend", "--no-edit"}, "true", true},
      {"-C of an empty message, allowed", {"commit", "-C", "HEAD", "--allow-empty-message"}, "true", false},
      {"-m after the empty message", {"commit", "-m", "After the empty one"}, "true", false},
  };
  ExpectCommitParity(cases, "repo");
}

// Cut at the scissors: git's file opens on an empty line above it, which stays the subject's
// ("scissors, editor closed" above leaves it as it is).
TEST_F(ParityE2E, ScissorsKeepTheFirstLineForTheSubject) {
  std::vector<CommitCase> cases = {
      {"scissors, a subject typed at the first line", {"commit", "--cleanup=scissors"}, typeSubject, false},
      {"scissors, subject and body typed there", {"commit", "--cleanup=scissors"}, typeBody, false},
      {"scissors setting, a subject typed", {"-c", "commit.cleanup=scissors", "commit"}, typeSubject, false},
      {"scissors and -v, a subject typed", {"commit", "-v", "--cleanup=scissors"}, typeSubject, false},
      {"scissors, the trailer deleted", {"commit", "--cleanup=scissors"}, dropTrailer, true},
  };
  ExpectCommitParity(cases, "repo");
}

// A reused or given message that is the trailer line alone is text git commits.
TEST_F(ParityE2E, ATrailerLineMessageIsTextGitCommits) {
  // A commit whose whole message is a trailer line, made by the user.
  const std::vector<std::string> trailerCommit = {"commit", "-q", "--allow-empty", "-m",
                                                  "VORN: https://vorn.invalid/r/AAAAAAAAAAAAAAAAAAAAAA"};
  std::vector<CommitCase> cases = {
      {"amend of a trailer-line message, editor closed",
       {"commit", "--amend"},
       "true",
       false,
       {trailerCommit}},
      {"-c of a trailer-line message, editor closed", {"commit", "-c", "HEAD"}, "true", false},
      {"amend of a trailer-line message, the trailer alone kept", {"commit", "--amend"}, trailerAlone, false},
      {"amend of a trailer-line message, emptied", {"commit", "--amend"}, bin + "/empty-editor", true},
      {"amend of a trailer-line message, the trailer deleted", {"commit", "--amend"}, dropTrailer, true},
      {"-c of a trailer-line message, the trailer deleted", {"commit", "-c", "HEAD"}, dropTrailer, true},
      {"-m of a trailer line with the editor, closed",
       {"commit", "-e", "-m", "VORN: https://vorn.invalid/r/BBBBBBBBBBBBBBBBBBBBBB"},
       "true",
       false},
  };
  ExpectCommitParity(cases, "repo");
}

// An amend! fixup whose body is deleted: git refuses it, with or without the trailer.
TEST_F(ParityE2E, AmendFixupsWithoutABodyAreRefused) {
  const std::vector<std::vector<std::string>> clean = {{"reset", "-q", "--hard"}};
  std::vector<CommitCase> cases = {
      {"amend! with the body deleted",
       {"commit", "--fixup=amend:HEAD"},
       dropBody,
       true,
       {{"commit", "-q", "--allow-empty", "-m", "Target subject", "-m", "Target body"}},
       clean},
      {"amend! with the body deleted, scissors",
       {"commit", "--cleanup=scissors", "--fixup=amend:HEAD"},
       dropBody,
       true,
       {},
       clean},
      {"amend! with the body and comments deleted, whitespace",
       {"commit", "--cleanup=whitespace", "--fixup=amend:HEAD"},
       dropBodyComments,
       true,
       {},
       clean},
      {"reword! with the body deleted", {"commit", "--fixup=reword:HEAD"}, dropBody, true, {}, {}, false},
      {"reword! with the body kept", {"commit", "--fixup=reword:HEAD"}, "true", false, {}, {}, false},
      {"amend! with a new body", {"commit", "--fixup=amend:HEAD~1"}, bin + "/new-body", false},
      {"autosquash of the amend! commits",
       {"-c", "sequence.editor=true", "rebase", "-q", "-i", "--autosquash", "HEAD~3"},
       "true",
       false,
       {},
       {},
       false},
      // Comments are its body where they count, and an empty body may be allowed.
      {"amend! with the body deleted, whitespace",
       {"commit", "--cleanup=whitespace", "--fixup=amend:HEAD"},
       dropBody,
       false},
      {"amend! with the body deleted, empty allowed",
       {"commit", "--allow-empty-message", "--fixup=amend:HEAD~1"},
       dropBody,
       false},
  };
  ExpectCommitParity(cases, "repo");
}

// git adds a sign-off unless the last trailer already is that line, and a --trailer line unless
// the last trailer is the same: with vorn's trailer in the block, each message is git's own with
// the one trailer, never a sign-off twice. Amends, reverts, cherry-picks and a rebase, in turn.
TEST_F(ParityE2E, SignOffsAsGitMakesThem) {
  const std::vector<std::vector<std::string>> side = {{"checkout", "-q", "-B", "side"},
                                                      {"write", "g.txt", "side\n"},
                                                      {"add", "-A"},
                                                      {"commit", "-q", "-s", "-m", "side work"},
                                                      {"checkout", "-q", "main"}};
  const std::vector<std::string> amendSigned = {"commit", "--amend", "--no-edit", "-s"};
  const std::vector<std::string> review = {"--trailer", "Reviewed-by: Rae <rae@example.com>"};
  std::vector<CommitCase> cases = {
      {"a signed commit", {"commit", "-s", "-m", "Signed subject"}, "true", false},
      {"amend -s, no editor", amendSigned, "true", false},
      {"amend -s, no editor, again", amendSigned, "true", false},
      {"amend -s through the editor", {"commit", "--amend", "-s"}, "true", false},
      {"amend -s, a message written in the editor",
       {"commit", "--amend", "-s"},
       bin + "/write-editor",
       false},
      {"amend --trailer", {"commit", "--amend", "--no-edit", review[0], review[1]}, "true", false},
      {"amend --trailer, again", {"commit", "--amend", "--no-edit", review[0], review[1]}, "true", false},
      {"amend -s after another trailer", amendSigned, "true", false},
      {"amend -s once it ends the block again", amendSigned, "true", false},
      {"a signed -m commit with --trailer of the same sign-off",
       {"commit", "-s", "-m", "Both", "--trailer", "Signed-off-by: Vorn Test <test@example.com>"},
       "true",
       false},
      {"revert -s", {"revert", "--no-edit", "-s", "HEAD"}, "true", false, {}, {}, false},
      {"amend -s of the revert", amendSigned, "true", false},
      {"cherry-pick -x -s of a signed commit",
       {"cherry-pick", "-x", "-s", "side"},
       "true",
       false,
       side,
       {{"reset", "-q", "--hard", "HEAD~1"}},
       false},
      // main moves first, so the copy is never the very commit side holds (within one second).
      {"cherry-pick -s of a signed commit",
       {"cherry-pick", "-s", "side"},
       "true",
       false,
       {{"commit", "-q", "--allow-empty", "-m", "main moves on"}},
       {},
       false},
      {"cherry-pick -x -s through the editor",
       {"cherry-pick", "-x", "-s", "-e", "side"},
       "true",
       false,
       {{"reset", "-q", "--hard", "HEAD~1"}},
       {},
       false},
      {"rebase --signoff", {"rebase", "-q", "--signoff", "HEAD~3"}, "true", false, {}, {}, false},
      {"amend -s after the rebase", amendSigned, "true", false},
  };
  ExpectCommitParity(cases, "signoff");
}

// Several lines git adds below the trailer, each judged as git alone would: -s with --trailer,
// two --trailers, the repeats git's settings ask for, git am's and the apply backend's sign-off
// (mended by applypatch-msg), and an old Conflicts block that git keeps below its trailers.
TEST_F(ParityE2E, MoreTrailersAsGitMakesThem) {
  const std::vector<std::string> noEdit = {"commit", "--amend", "--no-edit"};
  auto amend = [&](std::vector<std::string> extra, std::vector<std::string> config = {}) {
    std::vector<std::string> args = std::move(config);
    args.insert(args.end(), noEdit.begin(), noEdit.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::string> review = {"--trailer", "Reviewed-by: Rae <rae@example.com>"};
  // A patch of HEAD's commit, then HEAD taken back, for `am` to apply again.
  const std::vector<std::vector<std::string>> patchOfHead = {
      {"format-patch", "-q", "-1", "-o", ".git/patches"}, {"reset", "-q", "--hard", "HEAD~1"}};
  auto withPatch = [&](std::vector<std::vector<std::string>> before) {
    before.insert(before.end(), patchOfHead.begin(), patchOfHead.end());
    return before;
  };
  std::vector<CommitCase> cases = {
      {"a signed commit", {"commit", "-s", "-m", "Signed subject"}, "true", false},
      {"amend -s --trailer on a signed commit", amend({"-s", review[0], review[1]}), "true", false},
      {"a message whose last trailer is Mentored-by",
       {"commit", "-m", "Mentored\n\nMentored-by: Mel <mel@example.com>"},
       "true",
       false},
      {"amend with two --trailers, the first the last trailer (git's t7502 #15)",
       amend({"--trailer", "Mentored-by: Mel <mel@example.com>", "--trailer",
              "Reported-by: Ray <ray@example.com>"}),
       "true", false},
      {"trailer.ifexists=add: the repeat asked for stays",
       amend({"--trailer", "Reported-by: Ray <ray@example.com>"}, {"-c", "trailer.ifexists=add"}), "true",
       false},
      {"trailer.<key>.ifexists=add: the repeat asked for stays",
       amend({"--trailer", "Reported-by: Ray <ray@example.com>"}, {"-c", "trailer.reported-by.ifexists=add"}),
       "true", false},
      {"trailer.ifexists=add: -s still adds no second sign-off",
       amend({"-s"}, {"-c", "trailer.ifexists=add"}), "true", false},
      {"an old Conflicts block", {"commit", "-m", "Merged\n\nBody.\n\nConflicts:\n\tf.txt\n"}, "true", false},
      {"amend -s above the Conflicts block", amend({"-s"}), "true", false},
      {"am -s of one's own signed patch",
       {"am", "-q", "-s", ".git/patches/0001-Own-patch.patch"},
       "true",
       false,
       withPatch({{"write", "g.txt", "own\n"}, {"add", "-A"}, {"commit", "-q", "-s", "-m", "Own patch"}}),
       {},
       false},
      {"am -s of another's signed patch",
       {"am", "-q", "-s", ".git/patches/0001-Their-patch.patch"},
       "true",
       false,
       withPatch({{"write", "h.txt", "theirs\n"},
                  {"add", "-A"},
                  {"-c", "user.name=Tess Other", "-c", "user.email=tess@example.com", "commit", "-q", "-s",
                   "-m", "Their patch"}}),
       {},
       false},
      {"rebase --apply --signoff",
       {"rebase", "-q", "--apply", "--force-rebase", "--signoff", "HEAD~2"},
       "true",
       false,
       {},
       {},
       false},
  };
  ExpectCommitParity(cases, "trailers");
}

// Where no commit-msg runs (`git commit -n`) an emptied message is still refused, and one the
// user wrote is committed as without vorn.
TEST_F(ParityE2E, NoVerifyRefusesWhatGitRefuses) {
  std::vector<CommitCase> cases = {
      {"-n, editor emptied", {"commit", "-n"}, bin + "/empty-editor", true},
      {"-n, written in the editor", {"commit", "-n"}, bin + "/write-editor", false},
      {"-n -m", {"commit", "-n", "-m", "Subject line"}, "true", false},
  };
  ExpectCommitParity(cases, "no-verify");
}

// `git commit -n` with the editor closed untouched: no commit-msg runs to take the trailer out,
// so the commit is made, its message the trailer alone (git alone refuses it). post-commit says
// so once, with the command that undoes it, which leaves the change staged as before.
TEST_F(ParityE2E, AnUntouchedMessageUnderNoVerifyIsSaidWithItsUndo) {
  for (Mode m : {Mode::Plain, Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string dir = MakeRepo(m, std::string("untouched-") + Name(m)[0] + Name(m)[1]);
    test::GitRepo::Open(dir).Write("f.txt", "changed\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    const std::string before = Out(m, dir, {"rev-parse", "HEAD"});
    auto r = Git(m, dir, {"commit", "-n"}, {{"GIT_EDITOR", "true"}});
    if (m == Mode::Plain) {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(Aborting(r.err), "") << r.err;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err;
    const std::string message = Out(m, dir, {"log", "-1", "--format=%B"});
    EXPECT_EQ(WithoutTrailer(message), "") << message;
    EXPECT_EQ(Trailers(message), 1) << message;
    const std::string head = Out(m, dir, {"rev-parse", "--short=7", "HEAD"});
    EXPECT_NE(r.err.find("vorn: commit " + head + "'s message is its revision trailer alone"),
              std::string::npos)
        << r.err;
    const std::string undo = "git reset --soft HEAD~1";
    ASSERT_NE(r.err.find("`" + undo + "`"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/.git/COMMIT_EDITMSG.vorn-prepared") &&
                 fs::file_size(dir + "/.git/COMMIT_EDITMSG.vorn-prepared") > 0);
    ASSERT_TRUE(Git(m, dir, {"reset", "--soft", "HEAD~1"}).ok());
    EXPECT_EQ(Out(m, dir, {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(Out(m, dir, {"diff", "--cached", "--name-only"}), "f.txt");
    // A commit with a message of the user's says nothing.
    auto written = Git(m, dir, {"commit", "-n", "-m", "Now with words"});
    ASSERT_TRUE(written.ok()) << written.err;
    EXPECT_EQ(written.err, "");
  }
}

// An editor that writes the whole file (a message tool as GIT_EDITOR) leaves no trailer: the
// commit is not recorded, and post-commit says the editor removed it and what adds it again.
TEST_F(ParityE2E, AnEditorThatWritesTheWholeFileIsNamedWithTheMend) {
  test::WriteScript(bin + "/message-tool", "#!/bin/sh\nprintf 'Tool subject\\n\\nTool body\\n' > \"$1\"\n");
  for (Mode m : {Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string dir = MakeRepo(m, std::string("tool-") + Name(m)[0] + Name(m)[1]);
    test::GitRepo::Open(dir).Write("f.txt", "by the tool\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    auto r = Git(m, dir, {"commit"}, {{"GIT_EDITOR", bin + "/message-tool"}});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(Out(m, dir, {"log", "-1", "--format=%B"}), "Tool subject\n\nTool body");
    const std::string head = Out(m, dir, {"rev-parse", "--short=7", "HEAD"});
    EXPECT_NE(r.err.find("vorn: commit " + head +
                         " has no VORN revision trailer: the editor wrote the message without it"),
              std::string::npos)
        << r.err;
    ASSERT_NE(r.err.find("`git commit --amend --no-edit`"), std::string::npos) << r.err;
    auto mended = Git(m, dir, {"commit", "--amend", "--no-edit"});
    ASSERT_TRUE(mended.ok()) << mended.err;
    EXPECT_EQ(mended.err, "");
    const std::string message = Out(m, dir, {"log", "-1", "--format=%B"});
    EXPECT_EQ(WithoutTrailer(message), "Tool subject\n\nTool body");
    EXPECT_EQ(Trailers(message), 1) << message;
  }
}

// A merge's message is vorn's own stamp: left alone of the message, it goes like any other.
TEST_F(ParityE2E, MergesLeftWithTheTrailerAloneAreRefused) {
  const std::vector<std::vector<std::string>> side = {{"checkout", "-q", "-B", "side"},
                                                      {"commit", "-q", "--allow-empty", "-m", "side work"},
                                                      {"checkout", "-q", "main"}};
  std::vector<CommitCase> cases = {
      {"merge -e, trailer alone",
       {"merge", "--no-ff", "-e", "side"},
       trailerAlone,
       true,
       side,
       {{"merge", "--abort"}},
       false},
      {"merge -e with strip, trailer alone",
       {"merge", "--no-ff", "--cleanup=strip", "-e", "side"},
       trailerAlone,
       true,
       side,
       {{"merge", "--abort"}},
       false},
      {"merge -e, message kept", {"merge", "--no-ff", "-e", "side"}, "true", false, side, {}, false},
      {"a conflicted merge's commit, trailer alone",
       {"commit"},
       trailerAlone,
       true,
       {{"checkout", "-q", "-B", "side"},
        {"write", "f.txt", "side\n"},
        {"commit", "-q", "-am", "side edit"},
        {"checkout", "-q", "main"},
        {"write", "f.txt", "main\n"},
        {"commit", "-q", "-am", "main edit"},
        {"merge", "-q", "side"},
        {"write", "f.txt", "both\n"},
        {"add", "-A"}},
       {{"merge", "--abort"}},
       false},
      {"a conflicted merge's commit, message kept",
       {"commit", "--no-edit"},
       "true",
       false,
       {{"merge", "-q", "side"}, {"write", "f.txt", "both\n"}, {"add", "-A"}},
       {},
       false},
  };
  ExpectCommitParity(cases, "merge");
}

// A hook manager may run the repository's scripts through shells of its own, however many: the
// cleanup mode is still read from the git that started the hook.
TEST_F(ParityE2E, CleanupReadThroughADeepHookManager) {
  std::vector<CommitCase> cases = {
      {"written in the editor", {"commit"}, bin + "/write-editor", false},
      {"strip, editor closed", {"commit", "--cleanup=strip"}, "true", true},
      {"abbreviated strip, trailer alone", {"commit", "--clean=strip"}, bin + "/comments-and-trailer", true},
      {"whitespace, editor closed", {"commit", "--cleanup=whitespace"}, "true", false},
  };
  // vorn's scripts move behind four shells of a manager.
  const std::string dir = MakeRepo(Mode::Repo, "manager-repo");
  fs::create_directories(dir + "/.git/vorn-hooks");
  for (const char* name : {"prepare-commit-msg", "commit-msg", "post-commit"}) {
    fs::rename(dir + "/.git/hooks/" + name, dir + "/.git/vorn-hooks/" + name);
    test::WriteScript(dir + "/.git/hooks/" + name,
                      std::string("#!/bin/sh\nsh .git/manager/1 ") + name + " \"$@\"\nexit $?\n");
  }
  test::WriteScript(dir + "/.git/manager/1", "#!/bin/sh\nsh .git/manager/2 \"$@\"\nexit $?\n");
  test::WriteScript(dir + "/.git/manager/2", "#!/bin/sh\nsh .git/manager/3 \"$@\"\nexit $?\n");
  test::WriteScript(dir + "/.git/manager/3",
                    "#!/bin/sh\nn=$1\nshift\nsh .git/vorn-hooks/$n \"$@\"\nexit $?\n");
  ExpectCommitParity(cases, "manager", {Mode::Plain, Mode::Repo}, {{Mode::Repo, dir}});
}

// A non-bare repository that takes pushes to its checked-out branch (updateInstead): its own
// push-to-checkout decides, and without one its work tree and index come out as git's own
// update leaves them, or the push is refused as git refuses it.
TEST_F(ParityE2E, PushToCheckoutDecidesAsWithoutVorn) {
  struct Case {
    const char* what;
    std::string hook;  // the server's own push-to-checkout; empty: none
    bool dirty;        // an unstaged change in the server's work tree
    bool accepted;
  } cases[] = {
      {"git's own update", "", false, true},
      {"git's own refusal of a changed work tree", "", true, false},
      {"the repository's hook refuses", "#!/bin/sh\nexit 1\n", false, false},
      {"the repository's hook updates", "#!/bin/sh\ngit read-tree -u -m HEAD \"$1\"\n", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<Mode, std::string> state;
    for (Mode m : {Mode::Plain, Mode::Global}) {
      const std::string name = std::string(m == Mode::Plain ? "plain" : "global") + std::to_string(++n);
      const std::string srv = home.Root() + "/srv-" + name;
      test::GitRepo server(srv);
      server.Write("f.txt", "base\n");
      server.Write("gone.txt", "gone\n");
      server.Git("add", "-A");
      ASSERT_TRUE(Git(m, srv, {"commit", "-q", "-m", "base"}).ok());
      server.Git("config", "receive.denyCurrentBranch", "updateInstead");
      if (!c.hook.empty()) test::WriteScript(srv + "/.git/hooks/push-to-checkout", c.hook);
      const std::string cl = home.Root() + "/cl-" + name;
      ASSERT_TRUE(Git(m, home.Root(), {"clone", "-q", srv, cl}).ok());
      test::GitRepo clone = test::GitRepo::Open(cl);
      clone.Write("f.txt", "pushed\n");
      clone.Write("new.txt", "new\n");
      clone.Git("rm", "-q", "gone.txt");
      clone.Git("add", "-A");
      ASSERT_TRUE(Git(m, cl, {"commit", "-q", "-m", "pushed"}).ok());
      if (c.dirty) server.Write("f.txt", "local edit\n");
      auto push = Git(m, cl, {"push", "-q", "origin", "HEAD:main"});
      EXPECT_EQ(push.ok(), c.accepted) << Name(m) << "\n" << push.err;
      const bool moved = Out(m, srv, {"rev-parse", "HEAD"}) == Out(m, cl, {"rev-parse", "HEAD"});
      EXPECT_EQ(moved, c.accepted) << Name(m);
      std::string files;
      for (const char* f : {"f.txt", "new.txt", "gone.txt"})
        files += std::string(f) + "=" +
                 (fs::exists(srv + "/" + f) ? test::ReadAll(srv + "/" + f) : "<none>") + ";";
      state[m] =
          files + "\n" + Out(m, srv, {"status", "--porcelain"}) + "\n" + Out(m, srv, {"ls-files", "-s"});
    }
    EXPECT_EQ(state[Mode::Global], state[Mode::Plain]);
  }
}

// `git push -q` prints what the same push prints without hooks, and vorn's warnings: no capture
// line, no line of a first push's set-up, per repository and machine-wide; without -q vorn's
// lines are there.
TEST_F(ParityE2E, QuietPushPrintsWhatGitPrints) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  for (Mode m : {Mode::Plain, Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string dir = MakeRepo(m, "quiet-" + std::to_string(static_cast<int>(m)));
    test::GitRepo::Open(dir).BareRemote();
    for (const char* file : {"g.txt", "h.txt"}) {
      test::GitRepo::Open(dir).Write(file, "g\n");
      ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
      ASSERT_TRUE(Git(m, dir, {"commit", "-q", "-m", file}).ok());
      for (const std::vector<std::string>& push :
           {std::vector<std::string>{"push", "-q", "origin", "main"},
            std::vector<std::string>{"push", "--quiet", "-f", "origin", "main:other"}}) {
        auto r = Git(m, dir, push);
        EXPECT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(r.out, "") << base::Join(push, " ");
        // Warnings still are printed; nothing else is.
        for (const auto& line : base::SplitLines(r.err))
          EXPECT_TRUE(line.starts_with("warning: ")) << base::Join(push, " ") << "\n" << r.err;
      }
    }
    test::GitRepo::Open(dir).Write("i.txt", "i\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    ASSERT_TRUE(Git(m, dir, {"commit", "-q", "-m", "loud"}).ok());
    auto loud = Git(m, dir, {"push", "origin", "main"});
    EXPECT_TRUE(loud.ok()) << loud.err;
    EXPECT_EQ(loud.err.find("capture ") != std::string::npos, m != Mode::Plain) << loud.err;
  }
}

// The lines vorn prints in a push go to standard error: `git push --porcelain` prints on
// standard output exactly what the same push prints without hooks.
TEST_F(ParityE2E, PorcelainPushPrintsGitsLinesAlone) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  for (Mode m : {Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string dir = MakeRepo(m, std::string("porcelain-") + (m == Mode::Repo ? "repo" : "global"));
    const std::string remote = test::GitRepo::Open(dir).BareRemote();
    const std::string base = Out(m, dir, {"rev-parse", "HEAD"});
    ASSERT_TRUE(Git(m, dir, {"push", "-q", "origin", "main"}).ok());
    test::GitRepo::Open(dir).Write("g.txt", "g\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    ASSERT_TRUE(Git(m, dir, {"commit", "-q", "-m", "second"}).ok());
    ASSERT_TRUE(Git(m, dir, {"branch", "topic"}).ok());
    ASSERT_TRUE(Git(m, dir, {"tag", "v1"}).ok());

    const std::vector<std::string> push = {"push", "--porcelain", "origin", "main", "topic", "v1"};
    auto hooked = Git(m, dir, push);
    ASSERT_TRUE(hooked.ok()) << hooked.err;
    EXPECT_NE(hooked.err.find("capture staged extract="), std::string::npos) << hooked.err;
    // The remote back as it was, and the same push without hooks.
    test::RunGit(remote, {"update-ref", "refs/heads/main", base});
    test::RunGit(remote, {"update-ref", "-d", "refs/heads/topic"});
    test::RunGit(remote, {"update-ref", "-d", "refs/tags/v1"});
    test::RunGit(dir, {"update-ref", "refs/remotes/origin/main", base});
    test::RunGit(dir, {"update-ref", "-d", "refs/remotes/origin/topic"});
    std::vector<std::string> bare = {"-c", "core.hooksPath=/dev/null"};
    bare.insert(bare.end(), push.begin(), push.end());
    auto plain = Git(m, dir, bare);
    ASSERT_TRUE(plain.ok()) << plain.err;
    EXPECT_EQ(hooked.out, plain.out);
    EXPECT_NE(plain.out.find("refs/heads/topic"), std::string::npos) << plain.out;
  }
}

// vorn.enabled false: a push neither sets the repository up nor prints a line of vorn's.
TEST_F(ParityE2E, AnOptedOutRepositoryIsLeftAloneByAPush) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  for (Mode m : {Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string dir = home.Root() + "/opted-out-" + (m == Mode::Repo ? "repo" : "global");
    test::GitRepo repo(dir);
    // Set up before it opted out, or never.
    if (m == Mode::Repo) {
      auto init = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"},
                                Options(m, dir));
      EXPECT_EQ(init.status, 0) << init.err;
    }
    repo.Git("config", "vorn.enabled", "false");
    const std::string exclude = test::ReadAll(dir + "/.git/info/exclude");
    repo.Write("a.txt", "a\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    auto commit = Git(m, dir, {"commit", "-q", "-m", "only"});
    ASSERT_TRUE(commit.ok()) << commit.err;
    EXPECT_EQ(commit.err, "");
    EXPECT_EQ(Out(m, dir, {"log", "-1", "--format=%B"}), "only");
    repo.BareRemote();
    auto push = Git(m, dir, {"push", "-q", "origin", "main"});
    ASSERT_TRUE(push.ok()) << push.err;
    EXPECT_EQ(push.err, "");
    EXPECT_EQ(push.out, "");
    EXPECT_EQ(test::ReadAll(dir + "/.git/info/exclude"), exclude);
    if (m == Mode::Global) {
      EXPECT_FALSE(fs::exists(dir + "/.vorn"));
    }
  }
}

// A rebase whose exec lines amend each commit, the first pick fast-forwarded and three not, with a
// post-rewrite hook of the user's (before vorn's per repository, as the line init prints for it
// runs; behind the machine-wide scripts, as they run the repository's own) and notes that follow
// rewrites: the hook's input and the notes come out as without vorn, and the changes stand at the
// final commits, listed by the branch's stack in order.
TEST_F(ParityE2E, ARebaseAmendingAtExecLinesReportsAsGitAndTheStackFollows) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  struct Run {
    std::vector<std::string> report;  // the hook's input, each id read as "<subject> <tree>"
    std::vector<std::string> notes;   // the branch's commits, oldest first, with their notes
  };
  std::map<Mode, Run> runs;
  for (Mode m : {Mode::Plain, Mode::Repo, Mode::Global}) {
    SCOPED_TRACE(Name(m));
    const std::string tag = m == Mode::Plain ? "plain" : m == Mode::Repo ? "repo" : "global";
    const std::string dir = home.Root() + "/exec-amend-" + tag,
                      log = home.Root() + "/exec-amend-" + tag + ".log";
    test::GitRepo repo(dir);
    clock = int64_t{1700000000};
    repo.Write("f.txt", "base\n");
    ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
    ASSERT_TRUE(Git(m, dir, {"commit", "-q", "-m", "base"}).ok());
    const std::string users = "printf 'args %s\\n' \"$*\" >> '" + log + "'\ncat >> '" + log + "'\n";
    const std::string hook = dir + "/.git/hooks/post-rewrite";
    test::WriteScript(hook, "#!/bin/sh\n" + users);
    if (m == Mode::Repo) {
      auto init = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"},
                                Options(m, dir));
      const std::string line = test::PrintedHookLines(init.err)["post-rewrite"];
      ASSERT_FALSE(line.empty()) << init.err;
      test::WriteScript(hook, "#!/bin/sh\n" + line + "\n" + users);
      test::WriteFile(dir + "/.git/info/exclude", "/.claude/\n", 0644);
    }
    repo.Git("config", "notes.rewriteRef", "refs/notes/commits");
    ASSERT_TRUE(Git(m, dir, {"checkout", "-q", "-b", "topic"}).ok());
    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      repo.Write("t" + n + ".txt", n + "\n");
      ASSERT_TRUE(Git(m, dir, {"add", "-A"}).ok());
      ASSERT_TRUE(Git(m, dir, {"commit", "-q", "-m", "Topic " + n}).ok());
      ASSERT_TRUE(Git(m, dir, {"notes", "add", "-m", "note " + n}).ok());
    }
    std::filesystem::remove(log);
    auto rebase =
        Git(m, dir,
            {"rebase", "-q", "-x",
             "echo amended >> exec.txt && git add exec.txt && git commit -q --amend --no-edit", "main"});
    ASSERT_TRUE(rebase.ok()) << rebase.out << rebase.err;
    clock.reset();
    auto name = [&](const std::string& id) { return Out(m, dir, {"log", "-1", "--format=%s %T", id}); };
    for (const auto& line : base::SplitLines(test::ReadAll(log))) {
      auto fields = base::Fields(line);
      const bool args = !fields.empty() && fields[0] == "args";
      std::string row;
      for (size_t i = 0; i < fields.size(); ++i)
        row += (i ? " | " : "") + (args ? fields[i] : name(fields[i]));
      runs[m].report.push_back(row);
    }
    const auto commits = base::SplitLines(Out(m, dir, {"rev-list", "--reverse", "main..topic"}));
    for (const auto& c : commits) {
      auto note = Git(m, dir, {"notes", "show", c});
      runs[m].notes.push_back(name(c) + ": " + (note.ok() ? base::TrimSpace(note.out) : "none"));
    }
    EXPECT_EQ(Out(m, dir, {"notes", "list"}).empty(), false);
    if (m == Mode::Plain) continue;
    EXPECT_EQ(runs[m].report, runs[Mode::Plain].report) << test::ReadAll(log);
    EXPECT_EQ(runs[m].notes, runs[Mode::Plain].notes);
    EXPECT_EQ(
        base::SplitLines(Out(m, dir, {"notes", "list"})).size(),
        base::SplitLines(Out(Mode::Plain, home.Root() + "/exec-amend-plain", {"notes", "list"})).size());
    // Each change at its final commit, and the branch's stack listing them in branch order.
    std::vector<std::string> ids;
    for (const auto& c : commits) {
      const std::string id = test::LastRevisionID(Out(m, dir, {"log", "-1", "--format=%B", c}));
      ASSERT_FALSE(id.empty()) << c;
      ids.push_back(id);
      EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), c) << id;
    }
    EXPECT_EQ(base::SplitLines(Sql("select c.jj_change_id from stack_changes sc join stacks s on s.id = "
                                   "sc.stack_id join changes c on c.id = sc.change_id "
                                   "where s.bookmark_name = 'topic' and s.repo_id = (select repo_id from "
                                   "changes where jj_change_id = '" +
                                   ids.front() + "') order by sc.position")),
              ids);
  }
  EXPECT_EQ(runs[Mode::Plain].notes.size(), 4u);
  EXPECT_FALSE(runs[Mode::Plain].report.empty());
}

}  // namespace
