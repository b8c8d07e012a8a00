// Commit recording under faults, end to end with the hooks `vorn init` installs: a database
// held by another process, another database in its place, a repository lock that stays held, a
// repository whose path ends in a blank, commits racing in one worktree, a full disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "storage/db.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "vcs/lock.h"

using namespace vorn;
using vorn::test::GitRepo;

namespace {

using Clock = std::chrono::steady_clock;
using test::ShellQuote;

// The longest a hook waits for a busy database, and for the repository identity lock.
const double kBusySeconds = std::chrono::duration<double>(storage::kBusyTimeout).count();
const double kLockSeconds = std::chrono::duration<double>(vcs::kRepoIdentityLockWait).count();

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void InitIn(const std::string& dir) {
  test::RunVornOptions opts;
  opts.cwd = dir;
  auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
}

bool WaitFor(const std::string& marker) {
  for (int i = 0; i < 1000 && !base::files::Exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return base::files::Exists(marker);
}

// A shell command run in the background until it ends or the holder goes.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    thread_ = std::jthread([argv = std::move(argv), token = stop_.get_token()] {
      platform::RunOptions opts;
      opts.stop = token;
      (void)platform::Run(argv, opts);
    });
  }
  ~Background() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::jthread thread_;
};

class FaultsE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    InitIn(repo.Dir());
    Commit("README.md", "Initial");
  }

  // Holds vorn.db from the sqlite3 program, after the statements given, until the holder goes.
  std::unique_ptr<Background> HoldDatabase(const std::string& statements) {
    const std::string marker = home.Tmp() + "/db-held";
    std::string script = "(printf '%s\\n' " + ShellQuote(statements) + "; echo '.shell touch " + marker +
                         "'; sleep 120; echo 'COMMIT;') | sqlite3 " + ShellQuote(DBPath());
    auto hold = std::make_unique<Background>(std::vector<std::string>{"sh", "-c", script});
    EXPECT_TRUE(WaitFor(marker));
    return hold;
  }

  void ExpectRecordedUnderRootEndingIn(const std::string& end);

  // Seconds a commit of one staged file takes here with nothing in its way: the hooks' own cost,
  // which a sanitizer build or a loaded machine multiplies, on top of any wait a bound allows.
  double PlainCommitSeconds() {
    repo.Write("plain.txt", "plain " + std::to_string(++plain_commits_) + "\n");
    Git({"add", "plain.txt"});
    auto start = Clock::now();
    Git({"commit", "-q", "-m", "Nothing in the way"});
    return SecondsSince(start);
  }
  int plain_commits_ = 0;

  int RecordedAt(const std::string& commit) {
    return Count("select count(*) from changes where current_commit_id = '" + commit +
                 "' and jj_change_id = '" + IDOf(commit) + "'");
  }
};

// A writer holding the database past the busy limit: the commit gives up within the limit (plus
// what a commit costs here anyway), says why, and the next commit records it as its parent.
TEST_F(FaultsE2E, CommitDuringABusyDatabaseIsRecordedByTheNextCommit) {
  const double plain = PlainCommitSeconds();
  std::string during;
  {
    auto hold = HoldDatabase("BEGIN IMMEDIATE;");
    repo.Write("busy.txt", "busy\n");
    Git({"add", "busy.txt"});
    auto start = Clock::now();
    auto r = Git({"commit", "-q", "-m", "While the database is busy"});
    EXPECT_LT(SecondsSince(start), kBusySeconds + plain + 1.5);
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
    during = repo.Head();
    EXPECT_EQ(RecordedAt(during), 0);
  }
  std::string after = Commit("next.txt", "Once the database is free");
  EXPECT_EQ(RecordedAt(during), 1);
  EXPECT_EQ(RecordedAt(after), 1);
  EXPECT_EQ(Sql("select c.jj_change_id from stack_changes sc join stacks s on s.id = sc.stack_id "
                "join changes c on c.id = sc.change_id where s.bookmark_name = 'main' "
                "order by sc.position"),
            IDOf("HEAD~3") + "\n" + IDOf("HEAD~2") + "\n" + IDOf(during) + "\n" + IDOf(after));
  EXPECT_EQ(Sql("select parent_change_id from changes where current_commit_id = '" + during + "'"),
            IDOf("HEAD~2"));
  ExpectChangesMatchCommits();
}

// A database held exclusively cannot even be opened: the hook gives up once (not once per use
// of the store), naming the file.
TEST_F(FaultsE2E, DatabaseThatDoesNotOpenIsTriedOncePerHook) {
  const double plain = PlainCommitSeconds();
  std::string during;
  {
    auto hold = HoldDatabase(
        "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
        "DELETE FROM initialized_repos WHERE 0;");
    repo.Write("x.txt", "x\n");
    Git({"add", "x.txt"});
    auto start = Clock::now();
    auto r = Git({"commit", "-q", "-m", "While the database is held"});
    EXPECT_LT(SecondsSince(start), kBusySeconds + plain + 1.5);
    EXPECT_NE(r.err.find("open " + DBPath() + ": "), std::string::npos) << r.err;
    during = repo.Head();
  }
  std::string after = Commit("y.txt", "Once it is free");
  EXPECT_EQ(RecordedAt(during), 1);
  EXPECT_EQ(RecordedAt(after), 1);
}

// Another database where vorn's store should be (a log of it beside vorn.db, or its file in
// vorn.db's place): the commit goes through unrecorded with one warning naming the file to move
// aside, and no byte of either file changes. With the log moved aside every change is there.
TEST_F(FaultsE2E, ACommitBesideAnotherDatabaseWritesNothingToIt) {
  Commit("a.txt", "Second");
  Commit("b.txt", "Third");
  ASSERT_EQ(Count("select count(*) from changes"), 3);
  for (const bool as_log : {true, false}) {
    SCOPED_TRACE(as_log ? "another database's log" : "another program's database");
    const std::string named = PlantAnotherDatabase(as_log);
    const std::string file = test::FileSha256(DBPath()), log = test::FileSha256(DBPath() + "-wal");
    const std::string name = as_log ? "c.txt" : "d.txt";
    repo.Write(name, "more\n");
    Git({"add", name});
    auto r = Git({"commit", "-q", "-m", "Beside another database"});
    EXPECT_TRUE(r.ok());
    // The hook's one warning: that the commit was not recorded, and the open's error, which names
    // the file.
    const auto lines = base::SplitLines(base::TrimSpace(r.err));
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("vorn: commit " + repo.Head().substr(0, 7) + " not recorded: "))
        << r.err;
    EXPECT_NE(lines[0].find(named), std::string::npos) << r.err;
    EXPECT_FALSE(IDOf("HEAD").empty());
    EXPECT_EQ(test::FileSha256(DBPath()), file);
    if (!as_log) continue;
    EXPECT_EQ(test::FileSha256(DBPath() + "-wal"), log);
    for (const char* suffix : {"-wal", "-shm"})
      if (std::filesystem::exists(DBPath() + suffix))
        std::filesystem::rename(DBPath() + suffix, home.Tmp() + "/aside" + suffix);
    EXPECT_EQ(Count("select count(*) from changes"), 3);
  }
}

// A VACUUM from a sqlite3 shell left at its prompt moves the stamp table inside the log while
// the shell keeps the log from being written back: the commits after it are recorded, and the
// doctor is green, while the shell holds the store and after it has gone.
TEST_F(FaultsE2E, AVacuumWhileAShellHoldsTheStoreRefusesNothing) {
  Commit("a.txt", "Second");
  const std::string root = "select rootpage from sqlite_master where name = 'store_stamp'";
  const std::string before = Sql(root);
  std::string during;
  {
    auto hold = HoldDatabase("VACUUM;");
    ASSERT_NE(Sql(root), before) << "the VACUUM left the stamp where it was: nothing tested";
    repo.Write("v.txt", "v\n");
    Git({"add", "v.txt"});
    auto r = Git({"commit", "-q", "-m", "After the compact"});
    EXPECT_EQ(r.err, "");
    during = repo.Head();
    EXPECT_EQ(RecordedAt(during), 1);
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    auto doctor = test::RunVorn({"doctor"}, o);
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  }
  const std::string after = Commit("w.txt", "Once the shell is gone");
  EXPECT_EQ(RecordedAt(during), 1);
  EXPECT_EQ(RecordedAt(after), 1);
  ExpectChangesMatchCommits();
}

// "Being recorded" only while something records it. A lock held past a hook's whole wait (a
// process asleep with it) is no hook recording: the commit its post-commit gave up on is not
// recorded, and the doctor names the lock with its holder. Without a lock, only the newest commit
// made moments ago is spared (its post-commit has not begun): not one made long ago, nor one dated
// after now, nor a rebase's picks once the rebase is over.
TEST_F(FaultsE2E, TheDoctorSaysBeingRecordedOnlyWhileSomethingRecords) {
  home.Set("NO_COLOR", "1");
  const std::string lock = repo.Dir() + "/.git/vorn/repo.lock";
  const std::string marker = home.Tmp() + "/lock-held";
  const std::vector<std::pair<std::string, std::string>> old = {
      {"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"}};
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  auto doctor = [&] {
    auto r = test::RunVorn({"doctor"}, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  };
  std::string held;
  {
    Background holder({"flock", lock, "sh", "-c", "touch " + ShellQuote(marker) + "; sleep 120"});
    ASSERT_TRUE(WaitFor(marker));
    const std::string before = repo.Head();
    repo.Write("held.txt", "held\n");
    Git({"add", "held.txt"});
    std::jthread committer([&] { Git({"commit", "-q", "-m", "While the lock is held"}, old); });
    for (int i = 0; i < 1000 && repo.Head() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held = repo.Head();
    ASSERT_NE(held, before);
    auto r = doctor();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("1 commit of `main` in " + repo.Dir() + " is not recorded"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("repository lock " + lock + " is held by process "));
    EXPECT_THAT(r.out, ::testing::HasSubstr(" (flock " + lock + " sh -c touch "));
    EXPECT_THAT(r.out, ::testing::HasSubstr("longer than a hook waits for it"));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("being recorded"))) << r.out;
    auto json = nlohmann::json::parse(test::RunVorn({"doctor", "--json"}, o).out, nullptr, false);
    ASSERT_TRUE(json.is_object());
    ASSERT_EQ(json["repository_locks"].size(), 1u) << json.dump(2);
    EXPECT_THAT(json["repository_locks"][0].get<std::string>(), ::testing::HasSubstr("(flock "));
  }
  // The holder is gone: the lock is no line, and the commit is still not recorded.
  ASSERT_EQ(RecordedAt(held), 0);
  auto r = doctor();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("1 commit of `main` in " + repo.Dir() + " is not recorded"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("is held by"))) << r.out;
  ASSERT_EQ(test::RunVorn({"doctor", "--fix"}, o).status, 0);

  // Commits whose post-commit never runs, asked about at once.
  home.Unset("VORN_DOCTOR_RECORDING_GRACE_MS");
  const std::string future = "@" + std::to_string(::time(nullptr) + 24 * 3600) + " +0000";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool spared;
  } cases[] = {
      {"made moments ago", {}, true},
      {"made long ago", old, false},
      {"dated after now", {{"GIT_COMMITTER_DATE", future}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.Write("quiet.txt", c.name);
    Git({"add", "quiet.txt"});
    const std::string id = "quietQUIETquietQUIETq" + std::string(1, "AQgw"[n++]);
    const auto made = Clock::now();
    Git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", std::string("Quiet ") + c.name, "-m",
         "VORN: https://vorn.invalid/r/" + id},
        c.env);
    r = doctor();
    // Moments are a couple of seconds: a machine slower than that sees it unrecorded, rightly.
    const bool spared = c.spared && SecondsSince(made) < 1.5;
    if (spared || !c.spared) {
      EXPECT_EQ(r.status, spared ? 0 : 1) << r.out;
      EXPECT_THAT(r.out, ::testing::HasSubstr("1 commit of `main` in " + repo.Dir() +
                                              (spared ? " being recorded (made moments ago)"
                                                      : " is not recorded; run `vorn doctor --fix`")))
          << r.out;
    }
    ASSERT_EQ(test::RunVorn({"doctor", "--fix"}, o).status, 0);
  }

  // A rebase whose post-rewrite never ran: red the moment it is over.
  Git({"checkout", "-q", "-b", "feat", "main~1"});
  for (int i = 0; i < 2; ++i) Commit("f" + std::to_string(i) + ".txt", "Feature " + std::to_string(i));
  ASSERT_TRUE(std::filesystem::exists(repo.Path(".git/hooks/post-rewrite")));
  std::filesystem::rename(repo.Path(".git/hooks/post-rewrite"), repo.Path(".git/hooks/post-rewrite.away"));
  Git({"rebase", "-q", "main"});
  r = doctor();
  std::filesystem::rename(repo.Path(".git/hooks/post-rewrite.away"), repo.Path(".git/hooks/post-rewrite"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("2 commits of `feat` in " + repo.Dir() + " are not recorded"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("being recorded"))) << r.out;
}

// A repository lock that is no plain file (a folder, a pipe, a link someone put there) leaves
// every commit unrecorded: the doctor names it, with and without --fix, and fails until it is
// gone, however many commits --fix records meanwhile.
TEST_F(FaultsE2E, APlantedRepositoryLockIsNamedByTheDoctor) {
  namespace fs = std::filesystem;
  home.Set("NO_COLOR", "1");
  const std::string lock = repo.Dir() + "/.git/vorn/repo.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* kind;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(lock); }, "a folder"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "a named pipe"},
      {"a link", [&] { fs::create_symlink(home.Tmp() + "/elsewhere", lock); }, "a symbolic link"},
  };
  test::RunVornOptions o;
  o.cwd = repo.Dir();
  o.timeout = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    c.plant();
    const std::string unrecorded = Commit(std::string("p-") + c.name, "Beside a planted lock");
    EXPECT_EQ(RecordedAt(unrecorded), 0);
    const std::string named = "repository lock " + lock + " is " + c.kind + ", not a file";
    for (const bool fix : {false, true}) {
      auto r = fix ? test::RunVorn({"doctor", "--fix"}, o) : test::RunVorn({"doctor"}, o);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.out, ::testing::HasSubstr("Recorded commits " + named)) << r.out;
      EXPECT_THAT(r.out, ::testing::HasSubstr("Verdict fail: " + named)) << r.out;
    }
    EXPECT_EQ(RecordedAt(unrecorded), 1) << "--fix records what the lock kept out";
    auto json = test::RunVorn({"doctor", "--json"}, o);
    EXPECT_EQ(json.status, 1);
    EXPECT_THAT(json.out, ::testing::HasSubstr(named)) << json.out;
    fs::remove_all(lock);
    auto healthy = test::RunVorn({"doctor"}, o);
    EXPECT_EQ(healthy.status, 0) << healthy.out;
  }
}

// A hook that keeps the repository lock (stopped, stuck) costs the next commit a few seconds
// and one line; the commit stands, and a later commit records it.
TEST_F(FaultsE2E, StuckRepositoryLockSkipsTheRecordNotTheCommit) {
  const std::string lock = repo.Dir() + "/.git/vorn/repo.lock";
  const std::string marker = home.Tmp() + "/lock-held";
  const double plain = PlainCommitSeconds();
  std::string during;
  {
    Background holder({"flock", lock, "sh", "-c", "touch " + ShellQuote(marker) + "; sleep 120"});
    ASSERT_TRUE(WaitFor(marker));
    repo.Write("l.txt", "l\n");
    Git({"add", "l.txt"});
    auto start = Clock::now();
    auto r = Git({"commit", "-q", "-m", "Behind a stuck lock"});
    EXPECT_LT(SecondsSince(start), kLockSeconds + plain + 1.5);
    during = repo.Head();
    EXPECT_EQ(r.err, "vorn: commit " + during.substr(0, 7) + " not recorded: repository lock " + lock +
                         " is held by another process (waited " +
                         std::to_string(vcs::kRepoIdentityLockWait.count() / 1000) + "s)\n");
    EXPECT_EQ(repo.Git("log", "-1", "--format=%s"), "Behind a stuck lock");
    EXPECT_EQ(RecordedAt(during), 0);
  }
  std::string after = Commit("m.txt", "Lock free again");
  EXPECT_EQ(RecordedAt(during), 1);
  EXPECT_EQ(RecordedAt(after), 1);
}

// Paths are bytes: a repository whose folder name ends in a blank (or a newline, which a shell
// command substitution would drop) is recorded under that exact root, through commits, an
// amend and a linked worktree.
void FaultsE2E::ExpectRecordedUnderRootEndingIn(const std::string& end) {
  GitRepo odd(home.Root() + "/odd repo" + end);
  InitIn(odd.Dir());
  odd.Write("a.txt", "a\n");
  std::string first = odd.Commit("First in odd");
  odd.Write("b.txt", "b\n");
  odd.Commit("Second in odd");
  auto amend = odd.TryGit({"commit", "-q", "--amend", "--no-edit"});
  ASSERT_TRUE(amend.ok()) << amend.err;
  std::string second = odd.Head();
  GitRepo wt = odd.Worktree(home.Root() + "/odd wt" + end, "feature");
  wt.Write("w.txt", "w\n");
  std::string third = wt.Commit("In the worktree");

  EXPECT_EQ(Sql("select root_path || '|', git_common_dir || '|' from repos where root_path like '%odd%'"),
            odd.Dir() + "||" + odd.Dir() + "/.git|");
  for (const auto& [dir, commit] : std::vector<std::pair<std::string, std::string>>{
           {odd.Dir(), first}, {odd.Dir(), second}, {wt.Dir(), third}}) {
    std::string id = test::LastRevisionID(test::RunGit(dir, {"log", "-1", "--format=%B", commit}));
    ASSERT_EQ(id.size(), 22u) << commit;
    EXPECT_EQ(Count("select count(*) from changes where jj_change_id = '" + id +
                    "' and current_commit_id = '" + commit + "'"),
              1)
        << commit;
  }
  EXPECT_EQ(Count("select count(*) from stack_changes sc join stacks s on s.id = sc.stack_id "
                  "where s.bookmark_name = 'feature'"),
            1);
}

TEST_F(FaultsE2E, RepositoryPathEndingInABlankIsRecorded) { ExpectRecordedUnderRootEndingIn(" "); }

TEST_F(FaultsE2E, RepositoryPathEndingInANewlineIsRecorded) { ExpectRecordedUnderRootEndingIn("\n"); }

// Eight worktrees, each on its own branch with two committers at once: each hook may find
// HEAD already moved by the other, and still every commit that carries an id is recorded, in
// its branch's stack.
TEST_F(FaultsE2E, RacingCommittersInEachWorktreeLoseNoCommit) {
  constexpr int kWorktrees = 8, kCommitters = 2, kCommits = 4;
  std::vector<GitRepo> trees;
  for (int w = 0; w < kWorktrees; ++w)
    trees.push_back(repo.Worktree(home.Root() + "/wt" + std::to_string(w), "topic/" + std::to_string(w)));
  std::vector<std::jthread> committers;
  for (int w = 0; w < kWorktrees; ++w)
    for (int c = 0; c < kCommitters; ++c)
      committers.emplace_back([&, w, c] {
        for (int k = 0; k < kCommits; ++k) {
          std::string message =
              "wt" + std::to_string(w) + " by " + std::to_string(c) + " #" + std::to_string(k);
          // The other committer may hold the index or HEAD for a moment: try again.
          bool made = false;
          for (int attempt = 0; attempt < 50 && !made; ++attempt) {
            made = trees[w].TryGit({"commit", "-q", "--allow-empty", "-m", message}).ok();
            if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          EXPECT_TRUE(made) << message;
        }
      });
  committers.clear();

  // Two commits in one worktree share its message file, so git itself may give a commit the
  // other's message, with or without the other's trailer: what counts is each id on a branch.
  for (int w = 0; w < kWorktrees; ++w) {
    const std::string branch = "topic/" + std::to_string(w);
    SCOPED_TRACE(branch);
    std::map<std::string, std::set<std::string>> commits_of;  // id -> its commits on the branch
    std::string log = repo.Git("log", "--format=%H%x00%B%x01", "main.." + branch);
    for (const auto& record : base::Split(log, "\x01")) {
      auto nul = record.find('\0');
      if (nul == std::string::npos) continue;
      std::string id = test::LastRevisionID(record.substr(nul + 1));
      if (!id.empty()) commits_of[id].insert(base::TrimSpace(record.substr(0, nul)));
    }
    EXPECT_GE(commits_of.size(), static_cast<size_t>(kCommits));
    std::set<std::string> listed;
    for (const auto& row :
         base::SplitLines(Sql("select c.jj_change_id || '@' || c.current_commit_id from stack_changes sc "
                              "join stacks s on s.id = sc.stack_id join changes c on c.id = sc.change_id "
                              "where s.bookmark_name = '" +
                              branch + "'"))) {
      std::string id = row.substr(0, row.find('@')), commit = row.substr(row.find('@') + 1);
      EXPECT_TRUE(commits_of[id].contains(commit)) << row;
      listed.insert(id);
    }
    std::set<std::string> ids;
    for (const auto& [id, _] : commits_of) ids.insert(id);
    EXPECT_EQ(listed, ids);
  }
  ExpectChangesMatchCommits();
}

// A full disk under the vorn home: the commit stands and the hook says the disk is full.
// Needs a mount namespace of its own for a small file system; skipped where there is none.
TEST_F(FaultsE2E, FullDiskSaysSo) {
  auto probe =
      platform::Run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs " + ShellQuote(home.Tmp())});
  if (!probe || !probe->ok()) GTEST_SKIP() << "no mount namespace here";

  // init on the small disk closes the database (its log is folded in and removed); then the disk
  // fills, and the hook's open cannot make the log again.
  const std::string vh = ShellQuote(home.VornHome());
  const std::string script =
      "set -e; mount -t tmpfs -o size=4m tmpfs " + vh + "; cd " + ShellQuote(repo.Dir()) + "; " +
      ShellQuote(test::VornBinary()) + " init --yes --name A --email a@example.com >/dev/null; " +
      "dd if=/dev/zero of=" + vh + "/fill bs=64k 2>/dev/null || true; rm -f " + vh + "/vorn.db-wal " + vh +
      "/vorn.db-shm; echo full > full.txt; git add full.txt; git commit -q -m 'On a full disk'";
  auto r = platform::Run({"unshare", "-rm", "sh", "-c", script});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok()) << r->out << r->err;
  EXPECT_NE(r->err.find("the disk holding " + home.VornHome() + " is full"), std::string::npos) << r->err;
  EXPECT_EQ(repo.Git("log", "-1", "--format=%s"), "On a full disk");
}

}  // namespace
