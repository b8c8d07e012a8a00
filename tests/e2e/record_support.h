#pragma once
// What the commit recording tests share: a hermetic home with a repository, git with editors
// that accept what they are given, and the recorded rows read back from vorn.db with SQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::test {

inline std::string ShellQuote(const std::string& s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// The id of the message's last revision trailer, empty without one.
inline std::string LastRevisionID(const std::string& message) {
  std::string id;
  for (const auto& line : base::SplitLines(message)) {
    std::string t = base::TrimRightSpace(line);
    if (auto cut = t.find("VORN: https://"); cut == 0)
      if (auto r = t.rfind("/r/"); r != std::string::npos) id = t.substr(r + 3);
  }
  return id;
}

// The documented undo of `vorn init`, run from the top of the work tree.
inline constexpr const char* kReadmeRepoUndo =
    "git config vorn.enabled false\n"
    "hooks=\"$(git rev-parse --git-path hooks)\"\n"
    "for h in prepare-commit-msg commit-msg post-commit post-rewrite pre-push; do\n"
    "  grep -qs '# vorn lifecycle hooks' \"$hooks/$h\" && rm \"$hooks/$h\"\n"
    "done\n"
    "rm -f \"$(git rev-parse --git-path COMMIT_EDITMSG.vorn-prepared)\" \"$(git rev-parse "
    "--git-dir)/vorn-filed-amend\"\n"
    "sed -i '/^\\.vorn\\/$/d' \"$(git rev-parse --git-path info/exclude)\"\n"
    "rm -rf .vorn \"$(git rev-parse --git-common-dir)/vorn\"\n";

// The documented undo of `vorn init --global`.
inline constexpr const char* kReadmeGlobalUndo =
    "git config --global --unset core.hooksPath\n"
    "rm -r \"$VORN_HOME/hooks\"\n"
    "git config --global vorn.enabled false\n";

// The lines `vorn init` printed to copy into hooks of someone else's, by the hook whose command
// each calls: each stands alone on a row, indented four blanks.
inline std::map<std::string, std::string> PrintedHookLines(const std::string& err) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"prepare-commit-msg", "vorn __hooks prepare-commit-msg "},
      {"commit-msg", "vorn __hooks commit-msg "},
      {"post-commit", "vorn __hooks post-commit "},
      {"post-rewrite", "vorn __hooks post-rewrite "},
      {"pre-push", "vorn capture push "},
      {"applypatch-msg", "vorn __hooks applypatch-msg "}};
  std::map<std::string, std::string> lines;
  for (const auto& l : base::SplitLines(err)) {
    if (!l.starts_with("    ") || l.starts_with("     ")) continue;
    for (const auto& [name, call] : calls)
      if (l.find(call) != std::string::npos) lines[name] = l.substr(4);
  }
  return lines;
}

// The rows `vorn init` printed below its warning for the slot `name`, each without its four
// blanks: the line to copy, or a whole entry (lefthook's) to paste.
inline std::string PrintedHookBlock(const std::string& err, const std::string& name) {
  std::string block;
  bool below = false;
  for (const auto& l : base::SplitLines(err)) {
    if (l.find(" " + name + " left as it is: ") != std::string::npos) {
      below = true;
      continue;
    }
    if (!below) continue;
    if (!l.starts_with("    ")) break;
    block += l.substr(4) + "\n";
  }
  return block;
}

class RecordFixture : public ::testing::Test {
 protected:
  std::string DBPath() const { return home.VornHome() + "/vorn.db"; }

  // Rows as "a|b|c" lines.
  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", DBPath(), query});
    EXPECT_TRUE(r && r->ok()) << query << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  }
  int Count(const std::string& query) const {
    auto v = base::ParseInt(Sql(query));
    return v ? static_cast<int>(*v) : -1;
  }

  // git with editors that accept what they are given; returns the result.
  platform::RunResult Git(const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::RunOptions opts;
    opts.env_set = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};
    for (auto& e : env) opts.env_set.push_back(std::move(e));
    auto r = repo.TryGit(args, opts);
    EXPECT_TRUE(r.ok()) << base::Join(args, " ") << "\n" << r.out << r.err;
    return r;
  }

  std::string Commit(const std::string& file, const std::string& message) {
    repo.Write(file, message + "\n");
    Git({"add", file});
    Git({"commit", "-q", "-m", message});
    return repo.Head();
  }

  std::string IDOf(const std::string& rev) {
    return LastRevisionID(repo.Git("log", "-1", "--format=%B", rev));
  }

  // Every change row points at a commit whose message carries that change's revision id,
  // and no commit holds two changes.
  void ExpectChangesMatchCommits() {
    std::string rows = Sql("select jj_change_id, current_commit_id from changes");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : base::SplitLines(rows)) {
      auto parts = base::Split(row, "|");
      ASSERT_EQ(parts.size(), 2u) << row;
      EXPECT_EQ(IDOf(parts[1]), parts[0]) << "change " << parts[0] << " at " << parts[1];
    }
    EXPECT_EQ(Sql("select current_commit_id from changes group by current_commit_id "
                  "having count(*) > 1"),
              "");
  }

  // The tables commit recording writes, in full.
  std::string Dump() const {
    return Sql(
        "select * from repos; select * from changes; select * from change_revisions;"
        "select * from stacks; select * from stack_changes;");
  }

  // Another database (one table, one row) where vorn's store should be: its write-ahead log
  // beside vorn.db, as a restore or a copy can leave one (as_log), or its file in vorn.db's
  // place. vorn's own log is written back first. Returns the words that name the file to move
  // aside.
  std::string PlantAnotherDatabase(bool as_log) const {
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string db = home.Tmp() + "/other.db", saved = home.Tmp() + "/other.log";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    platform::RunOptions opts;
    // The sqlite3 program copies the log while it still holds it.
    opts.stdin_data =
        "PRAGMA journal_mode=WAL;\nCREATE TABLE notes(body);\nINSERT INTO notes VALUES('x');\n"
        ".shell cp " +
        ShellQuote(db + "-wal") + " " + ShellQuote(saved) + "\n";
    auto r = platform::Run({"sqlite3", "-batch", db}, opts);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
    auto log = base::files::ReadFile(saved);
    EXPECT_TRUE(log && !log->empty());
    if (as_log) {
      EXPECT_TRUE(base::files::WriteAtomic(DBPath() + "-wal", log.value_or(""), 0600));
    } else {
      std::filesystem::copy_file(db, DBPath(), std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(DBPath() + "-wal");
    }
    std::filesystem::remove(DBPath() + "-shm");
    return as_log ? "move " + DBPath() + "-wal and " + DBPath() + "-shm aside"
                  : DBPath() + " holds tables but none of vorn's; move it";
  }

  TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

// A repository whose team has hooks of its own: vorn run in it (without colour, workers off),
// and git with its output merged, as a user reads it.
class TeamRepoFixture : public RecordFixture {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
  }

  VornResult Vorn(const std::vector<std::string>& args) {
    RunVornOptions o;
    o.cwd = repo.Dir();
    return RunVorn(args, o);
  }
  VornResult Init() { return Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}); }

  // git with editors that accept what they are given, judged by the caller.
  platform::RunResult GitMerged(const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::RunOptions opts;
    opts.merge_stderr = true;
    opts.env_set = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};
    for (auto& e : env) opts.env_set.push_back(std::move(e));
    return repo.TryGit(args, opts);
  }

  bool Recorded(const std::string& sha) {
    return Count("select count(*) from changes where current_commit_id = '" + sha + "'") == 1;
  }
};

}  // namespace vorn::test
