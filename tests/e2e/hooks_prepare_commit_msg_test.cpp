// The prepare-commit-msg adapter installed as a repository's hook, driven by real git commits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;
using vorn::test::GitRepo;

namespace {

// Closes the quoted string, adds an escaped quote and reopens it, so a path such as it's becomes
// 'it'\''s' and the shell reads it back as one word.
std::string ShellQuote(const std::string& s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// Fixture whose SetUp installs the hook in a fresh repository. Tests commit through Git(), then
// CheckHead() reads HEAD back and returns its revision id for comparison.
class PrepareHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // With exec the adapter takes the shell's place, so its exit status becomes the hook's and a
    // non-zero one aborts the commit. Git passes the message file's path as $1.
    std::string script = "#!/bin/sh\nexec " + ShellQuote(test::VornBinary()) +
                         " __hooks prepare-commit-msg --repo \"$(git rev-parse --show-toplevel)\""
                         " --message-path \"$1\"\n";
    // Git skips a hook file that is not executable, hence mode 0755.
    ASSERT_TRUE(base::files::WriteAtomic(repo.Dir() + "/.git/hooks/prepare-commit-msg", script, 0755));
  }

  // Runs git with the given editor; fails the test when git fails.
  void Git(const std::vector<std::string>& args, const std::string& editor = "true") {
    // Options given with -c must precede the subcommand. The default editor, true, exits 0 without
    // touching the message, so a commit that opens an editor finishes unattended.
    std::vector<std::string> full = {"-c", "core.editor=" + editor};
    full.insert(full.end(), args.begin(), args.end());
    auto r = repo.TryGit(full);
    ASSERT_TRUE(r.ok()) << base::Join(args, " ") << "\n" << r.out << r.err;
  }

  std::string Message() { return repo.Git("log", "-1", "--format=%B"); }

  // The trailers git reads from HEAD's message: the revision trailer must come last, after
  // every other trailer the commit should carry. Returns the revision id.
  std::string CheckHead(const std::vector<std::string>& other_trailers = {}) {
    std::string msg = Message();
    platform::RunOptions opts;
    // Message() comes back without its final newline, as the exact comparisons below rely on, so
    // one is restored before parsing.
    opts.stdin_data = msg + "\n";
    auto parsed = repo.TryGit({"interpret-trailers", "--parse"}, opts);
    EXPECT_TRUE(parsed.ok()) << parsed.err;
    auto lines = base::SplitLines(parsed.out);
    // Git parses just the last block of trailers. A revision trailer set apart from a sign-off by
    // a blank line would give 1 line here instead of 2.
    EXPECT_EQ(lines.size(), other_trailers.size() + 1) << msg;
    // Calling back() on an empty vector is undefined; the size check above has already recorded
    // the failure.
    if (lines.empty()) return {};
    // The second bound keeps the last line for the revision trailer and stays in range when fewer
    // lines were parsed than expected.
    for (size_t i = 0; i < other_trailers.size() && i + 1 < lines.size(); ++i)
      EXPECT_EQ(lines[i], other_trailers[i]) << msg;

    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("VORN: https://")) << last;
    auto cut = last.rfind("/r/");
    EXPECT_NE(cut, std::string::npos) << last;
    if (cut == std::string::npos) return {};
    std::string id = last.substr(cut + 3);
    // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
    EXPECT_EQ(id.size(), 22u) << id;
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    auto raw = base::crypto::DecodeBase64RawURL(id);
    EXPECT_TRUE(raw && raw->size() == 16) << id;

    // Exactly one revision trailer in the whole message, and it is the last line.
    size_t count = 0;
    // Counts over the whole message, since a stale copy left in the body would not show up among
    // the parsed trailers.
    for (const auto& l : base::SplitLines(msg)) count += l.starts_with("VORN: ") ? 1 : 0;
    EXPECT_EQ(count, 1u) << msg;
    EXPECT_TRUE(msg.ends_with(last)) << msg;
    return id;
  }

  // Declared before repo, whose path is built from home.Root(); members are constructed in
  // declaration order.
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

TEST_F(PrepareHookE2E, CommitWithMessage) {
  repo.Write("a.txt", "a\n");
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "add a"});
  std::string id = CheckHead();
  EXPECT_EQ(Message(), "add a\n\nVORN: https://vorn.invalid/r/" + id);
}

TEST_F(PrepareHookE2E, VerboseCommitKeepsTrailerAboveTheDiff) {
  repo.Write("a.txt", "a\n");
  Git({"add", "a.txt"});
  // -v puts the diff below a scissors line and -e opens the editor despite -m. Git discards
  // everything from the scissors down, so a trailer appended at the end of the file would be lost.
  Git({"commit", "-q", "-v", "-e", "-m", "verbose"});
  std::string id = CheckHead();
  EXPECT_TRUE(Message().starts_with("verbose\n\nVORN: ")) << Message();

  // commit.verbose with a sign-off: both the scissors and the trailer block at once.
  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  Git({"-c", "commit.verbose=true", "commit", "-q", "-s", "-e", "-m", "verbose signed"});
  CheckHead({"Signed-off-by: Vorn Test <test@example.com>"});
}

TEST_F(PrepareHookE2E, SignOffAndCoAuthorsStayTrailers) {
  Git({"commit", "-q", "--allow-empty", "-s", "-m", "signed"});
  CheckHead({"Signed-off-by: Vorn Test <test@example.com>"});

  // Each -m becomes its own paragraph, so the co-author lines already form a trailer block that
  // the revision trailer has to join.
  Git({"commit", "-q", "--allow-empty", "-m", "paired", "-m",
       "Co-authored-by: Agent One <one@example.com>\nCo-authored-by: Agent Two <two@example.com>"});
  CheckHead({"Co-authored-by: Agent One <one@example.com>", "Co-authored-by: Agent Two <two@example.com>"});
}

TEST_F(PrepareHookE2E, AmendAndRewordKeepTheId) {
  repo.Write("a.txt", "a\n");
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-s", "-m", "first"});
  std::string id = CheckHead({"Signed-off-by: Vorn Test <test@example.com>"});

  repo.Write("a.txt", "a2\n");
  Git({"add", "a.txt"});
  // On an amend the hook receives a message that already carries its trailer; it must keep that id
  // and add no second one.
  Git({"commit", "-q", "--amend", "--no-edit"});
  EXPECT_EQ(CheckHead({"Signed-off-by: Vorn Test <test@example.com>"}), id);

  // Reword through the editor, which git starts after the hook.
  Git({"commit", "-q", "--amend"}, "sed -i 1s/.*/reworded/");
  EXPECT_EQ(CheckHead({"Signed-off-by: Vorn Test <test@example.com>"}), id);
  EXPECT_TRUE(Message().starts_with("reworded\n")) << Message();

  // The same again through an interactive rebase's reword.
  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  Git({"commit", "-q", "-m", "second"});
  std::string second = CheckHead();
  // Two editors run here: the sequence editor turns the single pick left by HEAD~1 into reword,
  // then core.editor rewrites that commit's subject.
  Git({"-c", "sequence.editor=sed -i 1s/^pick/reword/", "rebase", "-q", "-i", "HEAD~1"},
      "sed -i 1s/.*/second-reworded/");
  EXPECT_EQ(CheckHead(), second);
  EXPECT_TRUE(Message().starts_with("second-reworded\n")) << Message();
}

TEST_F(PrepareHookE2E, OptedOutRepositoryIsLeftAlone) {
  Git({"config", "vorn.enabled", "false"});
  Git({"commit", "-q", "--allow-empty", "-m", "untouched"});
  EXPECT_EQ(Message(), "untouched");
}

TEST_F(PrepareHookE2E, AdapterErrors) {
  auto missing = test::RunVorn({"__hooks", "prepare-commit-msg", "--repo", repo.Dir()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "repo root and message path required\n");

  std::string path = home.Root() + "/absent-msg";
  auto unreadable =
      test::RunVorn({"__hooks", "prepare-commit-msg", "--repo", repo.Dir(), "--message-path", path});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "read commit message: open " + path + ": no such file or directory\n");
  EXPECT_FALSE(base::files::Exists(path));

  // --repo defaults to the working directory.
  std::string msg = home.Root() + "/msg";
  // The message file lies outside the repository, so its path gives no hint of which repository is
  // meant; that comes from the working directory.
  ASSERT_TRUE(base::files::WriteAtomic(msg, "subject\n", 0644));
  test::RunVornOptions in_repo;
  in_repo.cwd = repo.Dir();
  auto ok = test::RunVorn({"__hooks", "prepare-commit-msg", "--message-path", msg}, in_repo);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(base::files::ReadFile(msg).value_or("").starts_with("subject\n\nVORN: "));
}

}  // namespace
