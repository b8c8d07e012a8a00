// `vorn doctor` and `vorn report` end to end: the built executable, real git with the hooks that
// `vorn init` installs, vorn.db read and poked with sqlite3, and a loopback fake of the cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/names.h"
#include "support/run_vorn.h"
#include "support/text.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using test::RunVorn;
using ::testing::HasSubstr;
using ::testing::Not;

class DoctorE2E : public test::RecordFixture {
 protected:
  void SetUp() override { home.Set("NO_COLOR", "1"); }

  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& cwd = "",
                        long* peak_rss_kb = nullptr) {
    test::RunVornOptions o;
    o.cwd = cwd.empty() ? home.Root() : cwd;
    o.peak_rss_kb = peak_rss_kb;
    auto r = RunVorn(args, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // The document; the exit status is the verdict's (0 healthy, 1 not).
  Json DoctorJSON(const std::string& cwd = "", int status = 0) {
    auto r = Vorn({"doctor", "--json"}, cwd);
    EXPECT_EQ(r.status, status) << r.err;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json::object();
  }
  void Init() {
    auto r = Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, repo.Dir());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::vector<std::string> IssueCodes(const Json& capture) {
    std::vector<std::string> codes;
    if (capture.contains("issues"))
      for (const auto& i : capture["issues"]) codes.push_back(i["code"].get<std::string>());
    return codes;
  }
};

TEST_F(DoctorE2E, EmptyFolder) {
  Json j = DoctorJSON();
  ASSERT_TRUE(j.contains("doctor"));
  const Json& capture = j["doctor"]["capture"];
  for (const char* key :
       {"hookInstalled", "hookApplicable", "repoHooksTotal", "repoHooksMissing", "repoHooksUnreachable",
        "repoHooksOK", "globalHooks", "uploadAuthed", "pendingExtracts", "pendingSessions", "failedUploads",
        "exhaustedUploads", "staleStagedRows", "cursorReachable", "diskFreeGB", "diskWarn", "ok"})
    EXPECT_TRUE(capture.contains(key)) << key;
  EXPECT_EQ(capture["hookApplicable"], false);
  EXPECT_EQ(capture["repoHooksTotal"], 0);
  EXPECT_EQ(capture["repoHooksOK"], true);
  EXPECT_FALSE(capture.contains("repoHooks"));
  // No cloud endpoints and no Cursor on this machine: nothing to sign in to, nothing to read.
  EXPECT_EQ(IssueCodes(capture), std::vector<std::string>{});
  EXPECT_EQ(capture["cloudConfigured"], false);
  EXPECT_EQ(capture["cursorInstalled"], false);
  EXPECT_EQ(j["doctor"]["ok"], true);
  EXPECT_EQ(j["doctor"]["ledger"].size(), 4u);
  EXPECT_EQ(j["doctor"]["mcp"]["transport"], "stdio");
  EXPECT_TRUE(j.contains("publish_uploads"));
  EXPECT_FALSE(j.contains("stale_stacks"));
  EXPECT_FALSE(j.contains("missing_base_refs"));

  // Text mode: the checks that need a repository print nothing and fail nothing.
  auto r = Vorn({"doctor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hooks installed not checked: run `vorn doctor` inside a git repo\n"));
  EXPECT_THAT(r.out, HasSubstr("Publish outbox ok: empty\n"));
  for (const char* absent : {"Stale stacks", "Missing parent base", "Code index"})
    EXPECT_THAT(r.out, Not(HasSubstr(absent)));
  EXPECT_THAT(r.out, HasSubstr("Verdict ok\n"));
  EXPECT_EQ(r.err, "");

  // With --fix there is no repository to repair: the document has no repair of one.
  r = Vorn({"doctor", "--fix", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto fixed = base::json::Parse(r.out);
  ASSERT_TRUE(fixed) << r.out;
  EXPECT_EQ((*fixed)["doctor"]["ok"], true);
  for (const char* absent : {"repair", "missing_base_repair", "stale_stacks"})
    EXPECT_FALSE(fixed->contains(absent)) << absent;
}

// A registered repository whose folder is gone fails nothing; `--fix` forgets it. One whose
// folder is still there but that git cannot reach is a failure.
TEST_F(DoctorE2E, DeletedRepositoryFailsNothingAndFixForgetsIt) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  Init();
  Json inside = DoctorJSON(repo.Dir());
  EXPECT_EQ(inside["doctor"]["capture"]["hookApplicable"], true);
  EXPECT_EQ(inside["doctor"]["capture"]["hookInstalled"], true);
  EXPECT_EQ(inside["doctor"]["capture"]["repoRoot"], repo.Dir());
  EXPECT_EQ(inside["doctor"]["capture"]["repoHooksOK"], true);

  // The folder is there, the repository is not: unreachable.
  fs::remove_all(repo.Path(".git"));
  Json j = DoctorJSON("", 1);
  const Json& capture = j["doctor"]["capture"];
  ASSERT_EQ(capture["repoHooks"].size(), 1u);
  EXPECT_EQ(capture["repoHooks"][0]["repoRoot"], repo.Dir());
  EXPECT_EQ(capture["repoHooks"][0]["gitReachable"], false);
  EXPECT_EQ(capture["repoHooks"][0]["error"], "git repo not reachable");
  EXPECT_EQ(capture["repoHooksUnreachable"], 1);
  EXPECT_EQ(capture["repoHooksOK"], false);
  EXPECT_EQ(capture["ok"], false);
  EXPECT_THAT(IssueCodes(capture), ::testing::Contains("repo_hooks_unreachable"));
  EXPECT_THAT(j["doctor"]["diagnose"]["summary"].get<std::string>(), HasSubstr("capture fail: "));
  auto r = Vorn({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("Hooks installed warn: 0 missing, 1 unreachable of 1 repos\n"));
  EXPECT_THAT(r.out, HasSubstr("Verdict fail: 1 registered repo hooks unreachable\n"));

  // The folder is gone: listed, counted nowhere, and the verdict holds.
  fs::remove_all(repo.Dir());
  j = DoctorJSON("", 0);
  const Json& gone = j["doctor"]["capture"];
  ASSERT_EQ(gone["repoHooks"].size(), 1u);
  EXPECT_EQ(gone["repoHooks"][0]["gone"], true);
  EXPECT_EQ(gone["repoHooks"][0]["error"], "folder is gone; `vorn doctor --fix` forgets it");
  EXPECT_EQ(gone["repoHooksUnreachable"], 0);
  EXPECT_EQ(gone["repoHooksOK"], true);
  EXPECT_EQ(gone["ok"], true);
  r = Vorn({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("Registered 1 repo folder(s) gone; `vorn doctor --fix` forgets them\n"));
  EXPECT_THAT(r.out, HasSubstr("Verdict ok\n"));

  test::GitRepo elsewhere(home.Root() + "/elsewhere");
  r = Vorn({"doctor", "--fix"}, elsewhere.Dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Forgot registered repos whose folder is gone\n  " + repo.Dir() + "\n"));
  EXPECT_EQ(Sql("select count(*) from initialized_repos where root_path = '" + repo.Dir() + "'"), "0");
  EXPECT_NE(Sql("select count(*) from repos"), "0");  // its records stay
  j = DoctorJSON("", 0);
  for (const auto& e : j["doctor"]["capture"].value("repoHooks", Json::array())) {
    EXPECT_NE(e["repoRoot"], repo.Dir());
  }
  r = Vorn({"doctor"}, elsewhere.Dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Registered ")));
}

// The documented undo, per repository and machine-wide, ends with a doctor that is green from
// anywhere, the undone repository included.
TEST_F(DoctorE2E, TheReadmeUndoEndsWithAGreenDoctor) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  Init();
  auto sh = [&](const std::string& script, const std::string& cwd) {
    platform::RunOptions o;
    o.cwd = cwd;
    auto r = platform::Run({"/bin/sh", "-ec", script}, o);
    ASSERT_TRUE(r && r->ok()) << script << "\n" << (r ? r->err : r.error().message);
  };
  sh(test::kReadmeRepoUndo, repo.Dir());
  EXPECT_FALSE(fs::exists(repo.Path(".git/hooks/post-commit")));
  EXPECT_THAT(Vorn({"doctor"}).out, HasSubstr("Verdict ok\n"));
  EXPECT_EQ(DoctorJSON("", 0)["doctor"]["ok"], true);
  auto inside = Vorn({"doctor"}, repo.Dir());
  EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
  EXPECT_THAT(inside.out, HasSubstr("Verdict ok\n"));

  // Machine-wide: repositories that took part only through the global hooks are opted out with them.
  test::GitRepo other(home.Root() + "/other");
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  ASSERT_EQ(Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, other.Dir()).status,
            0);
  EXPECT_FALSE(fs::exists(other.Path(".git/hooks/post-commit")));
  EXPECT_EQ(Count("select count(*) from initialized_repos where root_path = '" + other.Dir() + "'"), 1);
  sh(test::kReadmeGlobalUndo, home.Root());
  EXPECT_THAT(Vorn({"doctor"}).out, HasSubstr("Verdict ok\n"));
  EXPECT_EQ(DoctorJSON("", 0)["doctor"]["ok"], true);
  // In an opted-out repository without hooks the doctor says so, and that is no failure.
  test::GitRepo third(home.Root() + "/third");
  auto r = Vorn({"doctor"}, third.Dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("Hooks installed off: this repository opted out (git config vorn.enabled false)\n"));
  Json j = DoctorJSON(third.Dir(), 0);
  EXPECT_EQ(j["doctor"]["capture"]["hookOptedOut"], true);
  EXPECT_EQ(j["doctor"]["capture"]["hookInstalled"], false);
}

TEST_F(DoctorE2E, RowsStagedOverTwoDaysAgoAreStranded) {
  DoctorJSON();  // creates vorn.db
  const int64_t now = base::timeutil::NowMillis();
  auto row = [&](const std::string& id, int64_t hours) {
    return "insert into capture_extracts(id, repo_root, ref_range, payload_json, created_at) values ('" + id +
           "', '/r', 'a..b', '{}', " + std::to_string(now - hours * 3600 * 1000) + ");";
  };
  Sql(row("old", 49) + row("fresh", 47));
  Json j = DoctorJSON();
  EXPECT_EQ(j["doctor"]["capture"]["staleStagedRows"], 1);
  EXPECT_THAT(IssueCodes(j["doctor"]["capture"]), Not(::testing::Contains(HasSubstr("stale"))));
  auto r = Vorn({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("Stranded staging rows 1 row(s) staged over 48h0m0s ago and never attested; "
                               "they will not upload\n"));
}

TEST_F(DoctorE2E, StacksWhoseBranchesAreGone) {
  Init();
  Commit("a.txt", "root");
  Git({"checkout", "-q", "-b", "feature/base"});
  Commit("base.txt", "base work");
  // Stacks made from here on are based on feature/base.
  Sql("update repos set authoring_base_ref = 'feature/base'");
  Git({"checkout", "-q", "-b", "feature/x"});
  Commit("x.txt", "x work");
  Git({"checkout", "-q", "main"});
  Commit("main.txt", "main moves on");
  Git({"merge", "-q", "--no-ff", "--no-edit", "feature/base"});
  Git({"branch", "-q", "-D", "feature/base"});
  ASSERT_EQ(Sql("select base_ref from stacks where bookmark_name = 'feature/x'"), "feature/base");

  auto r = Vorn({"doctor"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr("Stale stacks 1 stack(s) with missing branches: feature/base (run `vorn doctor --fix`)\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base 1 stack(s) with missing parent base refs: feature/x (run "
                               "`vorn doctor --fix`)\n"));
  Json j = DoctorJSON(repo.Dir());
  EXPECT_EQ(j["missing_base_refs"]["issues"][0]["bookmark_name"], "feature/x");
  EXPECT_EQ(j["stale_stacks"]["stale"][0]["bookmark_name"], "feature/base");

  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stale stack repair\n  closed stale stack feature/base\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base repair\n  rebased stack feature/x onto main and updated "
                               "stored base ref from feature/base\n"));
  // The repairs above are this run's changes: the workflow line does not say there were none.
  EXPECT_THAT(r.out, HasSubstr("Workflow repair ok: no further changes needed\n"));
  EXPECT_TRUE(repo.TryGit({"merge-base", "--is-ancestor", "main", "feature/x"}).ok());
  EXPECT_EQ(Sql("select base_ref from stacks where bookmark_name = 'feature/x'"), "main");
  EXPECT_EQ(Sql("select status from stacks where bookmark_name = 'feature/base'"), "closed");

  // Now the stack's own branch goes: --fix closes it, and the next run finds nothing.
  Git({"checkout", "-q", "main"});
  Git({"branch", "-q", "-D", "feature/x"});
  r = Vorn({"doctor"}, repo.Dir());
  EXPECT_THAT(
      r.out,
      HasSubstr("Stale stacks 1 stack(s) with missing branches: feature/x (run `vorn doctor --fix`)\n"));
  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stale stack repair\n  closed stale stack feature/x\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base ok: none\n"));
  EXPECT_EQ(Sql("select status from stacks where bookmark_name = 'feature/x'"), "closed");
  r = Vorn({"doctor"}, repo.Dir());
  EXPECT_THAT(r.out, HasSubstr("Stale stacks ok: none\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base ok: none\n"));

  // The same repairs as one document.
  r = Vorn({"doctor", "--fix", "--json"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  auto fixed = base::json::Parse(r.out);
  ASSERT_TRUE(fixed) << r.out;
  EXPECT_TRUE((*fixed)["missing_base_repair"].is_object()) << r.out;
  EXPECT_TRUE((*fixed)["repair"].is_object()) << r.out;
  EXPECT_TRUE((*fixed)["stale_stacks"]["stale"].empty()) << r.out;
}

TEST_F(DoctorE2E, RunsItsChecksWhenTheDatabaseIsDamaged) {
  Init();
  Commit("a.txt", "first");
  // vorn.db replaced by random bytes: every other command stops at the automatic initialisation.
  std::mt19937 random(46);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(DBPath() + suffix);
  ASSERT_TRUE(base::files::WriteAtomic(DBPath(), noise, 0600));
  auto other = Vorn({"capture", "sync"}, repo.Dir());
  ASSERT_NE(other.status, 0);
  const std::string openError = base::TrimSpace(other.err);
  ASSERT_FALSE(openError.empty());

  auto r = Vorn({"doctor"}, repo.Dir());
  EXPECT_NE(r.status, 0);
  for (const char* line : {"Hooks installed ok\n", "Upload ", "Publish outbox ok: empty\n", "Stale stacks ",
                           "Missing parent base "})
    EXPECT_THAT(r.out, HasSubstr(line)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Database " + openError + "\n")) << r.out;
  EXPECT_EQ(base::TrimSpace(r.err), openError);

  r = Vorn({"doctor", "--json"}, repo.Dir());
  EXPECT_NE(r.status, 0);
  auto j = base::json::Parse(r.out);  // one document, nothing else on standard output
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["database_error"], openError);
  EXPECT_EQ((*j)["doctor"]["ledger"].size(), 4u);  // the fallback rows
  EXPECT_FALSE((*j)["doctor"]["cursor"]["error"].get<std::string>().empty());
  EXPECT_EQ((*j)["doctor"]["capture"]["hookInstalled"], true);
  EXPECT_EQ(base::TrimSpace(r.err), openError);

  // No repair is tried on it; the checks are what --fix prints then.
  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Database " + openError + "\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Stale stacks check skipped: ")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Workflow repair"))) << r.out;

  // The doctor only reads: the damaged file is still there for the user to rescue.
  EXPECT_EQ(test::ReadAll(DBPath()), noise);
}

// Another database where vorn's store should be: a log of it beside vorn.db, or its file in
// vorn.db's place. SQLite finds nothing wrong with either; the doctor reports it as damage,
// names the file to move aside, from the repository and from elsewhere, in text and JSON, and
// leaves every byte as it was. With the log moved aside, every recorded change is there.
TEST_F(DoctorE2E, AnotherDatabaseIsDamageLeftAsItIs) {
  Init();
  for (const char* name : {"a", "b", "c"}) Commit(std::string(name) + ".txt", name);
  ASSERT_EQ(Count("select count(*) from changes"), 3);
  for (const bool as_log : {true, false}) {
    SCOPED_TRACE(as_log ? "another database's log" : "another program's database");
    const std::string named = PlantAnotherDatabase(as_log);
    const std::string file = test::FileSha256(DBPath()), log = test::FileSha256(DBPath() + "-wal");
    for (const std::string& cwd : {repo.Dir(), home.Root()}) {
      auto r = Vorn({"doctor"}, cwd);
      EXPECT_NE(r.status, 0);
      EXPECT_THAT(r.out, HasSubstr("Database ")) << r.out;
      EXPECT_THAT(r.out, HasSubstr(named)) << r.out;
      // A log is named as the log: a user who deleted vorn.db on the verdict's word would lose
      // what the trailers cannot restore.
      EXPECT_THAT(r.out,
                  HasSubstr(as_log ? "Verdict fail: vorn.db's log does not continue it (move vorn.db-wal "
                                     "and vorn.db-shm aside)"
                                   : "Verdict fail: vorn.db holds another program's database"))
          << r.out;
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("damaged"))) << r.out << r.err;
      r = Vorn({"doctor", "--json"}, cwd);
      EXPECT_NE(r.status, 0);
      auto j = base::json::Parse(r.out);
      ASSERT_TRUE(j) << r.out;
      EXPECT_THAT((*j)["database_error"].get<std::string>(), HasSubstr(named));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("damaged"))) << r.out << r.err;
      EXPECT_EQ((*j)["doctor"]["ok"], false);
    }
    EXPECT_EQ(test::FileSha256(DBPath()), file);
    if (!as_log) continue;
    EXPECT_EQ(test::FileSha256(DBPath() + "-wal"), log);
    for (const char* suffix : {"-wal", "-shm"})
      if (fs::exists(DBPath() + suffix)) fs::rename(DBPath() + suffix, home.Tmp() + "/aside" + suffix);
    EXPECT_EQ(Count("select count(*) from changes"), 3);
  }
}

// Homes copied between machines, VORN_HOME switched between two homes, a backup of vorn.db put
// back with cp, an old log put back beside a newer file: a log beside vorn.db that does not
// continue it. The doctor names the log to move aside and fails, a commit goes through
// unrecorded with one warning, a push with one line; no byte of either file changes, and once
// the named file is moved aside every change the file held is there.
TEST_F(DoctorE2E, ALogThatDoesNotContinueTheStoreIsNamedAndNeverReplayed) {
  Init();
  repo.BareRemote();
  const std::string here = home.VornHome(), other = home.Root() + "/other-home";
  auto db = [](const std::string& dir) { return dir + "/vorn.db"; };
  int made = 0;
  // A commit recorded into the store at dir by the hooks, which leave its log as it is.
  auto commitInto = [&](const std::string& dir) {
    const std::string name = "f" + std::to_string(++made) + ".txt";
    repo.Write(name, name + "\n");
    Git({"add", name});
    Git({"commit", "-q", "-m", "Commit " + std::to_string(made)}, {{"VORN_HOME", dir}});
  };
  auto sqlite = [](const std::string& path, const std::string& sql) {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", path, sql});
    EXPECT_TRUE(r && r->ok()) << path << ": " << sql << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  };
  auto checkpoint = [&](const std::string& dir) { sqlite(db(dir), "PRAGMA wal_checkpoint(TRUNCATE);"); };
  auto copy = [](const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  // The changes a file holds alone, read from a copy so that nothing touches it.
  auto changesAlone = [&](const std::string& file) {
    const std::string look = home.Tmp() + "/look.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(look + suffix);
    copy(file, look);
    return sqlite(look, "select count(*) from changes;");
  };
  const std::string saved = home.Tmp() + "/saved";
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"another program's database", [&] { (void)PlantAnotherDatabase(true); }},
      {"another vorn store's log",
       [&] {
         commitInto(other);
         checkpoint(other);
         commitInto(other);
         commitInto(other);
         copy(db(other) + "-wal", db(here) + "-wal");
       }},
      {"another vorn store's file under this log",
       [&] {
         commitInto(other);
         checkpoint(other);
         commitInto(here);
         copy(db(other), db(here));
       }},
      {"an older log of this store",
       [&] {
         commitInto(here);
         copy(db(here) + "-wal", saved);
         commitInto(here);
         checkpoint(here);
         copy(saved, db(here) + "-wal");
       }},
      {"a backup restored under a newer log",
       [&] {
         copy(db(here), saved);
         commitInto(here);
         checkpoint(here);
         commitInto(here);
         copy(saved, db(here));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {here, other})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db(dir) + suffix);
    commitInto(here);
    commitInto(here);
    checkpoint(here);
    c.plant();
    fs::remove(db(here) + "-shm");
    ASSERT_TRUE(fs::exists(db(here) + "-wal"));
    const std::string kept = changesAlone(db(here));
    const std::string file = test::FileSha256(db(here)), log = test::FileSha256(db(here) + "-wal");
    const std::string named = "move " + db(here) + "-wal and " + db(here) + "-shm aside";

    auto r = Vorn({"doctor"}, repo.Dir());
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Database ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(named)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Verdict fail: vorn.db's log does not continue it")) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("damaged"))) << r.out << r.err;
    r = Vorn({"doctor", "--json"}, home.Root());
    EXPECT_NE(r.status, 0);
    auto j = base::json::Parse(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_THAT((*j)["database_error"].get<std::string>(), HasSubstr(named));
    EXPECT_EQ((*j)["doctor"]["ok"], false);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("damaged"))) << r.out << r.err;

    // The commit stands, unrecorded, with the hook's one warning.
    repo.Write("beside.txt", c.name + "\n");
    Git({"add", "beside.txt"});
    auto committed = Git({"commit", "-q", "-m", "Beside a log that is not the store's"});
    const auto lines = base::SplitLines(base::TrimSpace(committed.err));
    ASSERT_EQ(lines.size(), 1u) << committed.err;
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("vorn: commit " + repo.Head().substr(0, 7) + " not recorded: "));
    EXPECT_THAT(lines[0], HasSubstr(named));
    EXPECT_FALSE(IDOf("HEAD").empty());
    // The push goes through with one line.
    auto pushed = Git({"push", "-q", "origin", "HEAD:main"});
    EXPECT_EQ(base::SplitLines(base::TrimSpace(pushed.err)).size(), 1u) << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr(named));

    EXPECT_EQ(test::FileSha256(db(here)), file);
    EXPECT_EQ(test::FileSha256(db(here) + "-wal"), log);
    for (const char* suffix : {"-wal", "-shm"})
      if (fs::exists(db(here) + suffix)) fs::rename(db(here) + suffix, home.Tmp() + "/aside" + suffix);
    EXPECT_EQ(std::to_string(Count("select count(*) from changes")), kept);
  }
}

// A log that does continue vorn.db (what a killed hook leaves: never written back, its shared
// index gone) is replayed as before: the doctor is green, and every change is there.
TEST_F(DoctorE2E, TheLogAKilledWriterLeftIsReplayed) {
  Init();
  Commit("a.txt", "first");
  Sql("PRAGMA wal_checkpoint(TRUNCATE);");
  Commit("b.txt", "second");
  Commit("c.txt", "third");
  ASSERT_TRUE(fs::exists(DBPath() + "-wal"));
  fs::remove(DBPath() + "-shm");
  auto r = Vorn({"doctor"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Verdict ok")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Database "))) << r.out;
  Commit("d.txt", "fourth");
  EXPECT_EQ(Count("select count(*) from changes"), 4);
}

// An index that lost its rows passes SQLite's quick check; the doctor's integrity check finds
// it, and the doctor never calls that store healthy.
TEST_F(DoctorE2E, AnIndexThatLostItsRowsIsDamageNotHealth) {
  Init();
  Commit("a.txt", "first");
  Commit("b.txt", "second");
  Sql("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = "
      "'CREATE INDEX idx_changes_repo ON changes(first_seen_at)' WHERE name = 'idx_changes_repo';");
  ASSERT_EQ(Sql("PRAGMA quick_check;"), "ok");
  for (const std::string& cwd : {repo.Dir(), home.Root()}) {
    auto r = Vorn({"doctor"}, cwd);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Database " + DBPath() + " is damaged: ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("idx_changes_repo")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("Verdict ok"))) << r.out;
    r = Vorn({"doctor", "--fix"}, cwd);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out, Not(HasSubstr("Verdict ok"))) << r.out;
  }
}

using test::Occurrences;

// A build without cloud endpoints (this one, with VORN_CLOUD_URL unset): the doctor says so
// once, points at nothing that cannot work, and its text and JSON give one verdict.
TEST_F(DoctorE2E, WithoutCloudEndpointsNothingPointsAtSignInAndBothOutputsAgree) {
  Init();
  Commit("a.txt", "first");
  const int64_t now = base::timeutil::NowMillis();
  Sql("insert into capture_extracts(id, repo_root, ref_range, payload_json, created_at, shareable_at) values "
      "('e1', '/r', 'a..b', '{}', " +
      std::to_string(now) + ", " + std::to_string(now) + ");");
  const std::string outbox = home.VornHome() + "/publish-outbox";
  ASSERT_TRUE(base::files::MkdirAll(outbox));
  for (const char* id : {"vorn-context-a", "vorn-context-b"})
    ASSERT_TRUE(base::files::WriteAtomic(
        outbox + "/" + id + ".json",
        std::string(R"({"id":")") + id + R"(","status":"pending","artifact":{},"created_at":1,"attempts":0})",
        0600));
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool healthy;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing to upload with",
       [] {},
       true,
       {"Upload off: this build has no cloud endpoints, so nothing is uploaded; staged sessions (the staging "
        "backlog) and review bundles (the publish outbox) stay on this machine",
        "Staging backlog 1 pending\n", "Publish outbox 2 pending, 0 failed\n",
        "Cursor not installed: ", "Verdict ok\n"}},
      {"older upload credentials upload the staged rows, not the bundles",
       [&] {
         home.Set("VORN_UPLOAD_TOKEN", "legacy-token");
         home.Set("VORN_API_URL", "http://127.0.0.1:9");
       },
       true,
       {"Upload ok: http://127.0.0.1:9\n",
        "Publish outbox 2 pending, 0 failed; they stay on this machine: this build has no cloud endpoints\n",
        "Verdict ok\n"}},
      {"a Cursor folder without its database",
       [&] { ASSERT_TRUE(base::files::MkdirAll(home.Home() + "/.config/Cursor/User")); },
       false,
       {"Cursor warn: state.vscdb missing at " + home.Home() +
            "/.config/Cursor/User/globalStorage/state.vscdb",
        "Verdict fail: Cursor state.vscdb missing\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto text = Vorn({"doctor"}, repo.Dir());
    auto json = Vorn({"doctor", "--json"}, repo.Dir());
    EXPECT_EQ(text.status, c.healthy ? 0 : 1) << text.out << text.err;
    EXPECT_EQ(json.status, text.status) << json.err;
    for (const auto& line : c.lines) EXPECT_THAT(text.out, HasSubstr(line)) << text.out;
    for (const auto* r : {&text, &json}) {
      EXPECT_THAT(r->out + r->err, Not(HasSubstr("vorn auth login")));
      EXPECT_THAT(r->out + r->err, Not(HasSubstr("retry failed")));
    }
    EXPECT_EQ(Occurrences(text.out, "no cloud endpoints"), 1u) << text.out;
    auto j = base::json::Parse(json.out);
    ASSERT_TRUE(j) << json.out;
    EXPECT_EQ((*j)["doctor"]["ok"], c.healthy);
    EXPECT_EQ((*j)["doctor"]["capture"]["cloudConfigured"], false);
    EXPECT_THAT(IssueCodes((*j)["doctor"]["capture"]), Not(::testing::Contains(HasSubstr("upload_auth"))));
    EXPECT_EQ((*j)["publish_uploads"]["pending"], 2);
  }
  // No retry was tried: the items are as they were.
  auto item = base::json::Parse(test::ReadAll(outbox + "/vorn-context-a.json"));
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["attempts"], 0);
}

// A vorn.db that opens but holds a page of zeros is not healthy: the doctor reports it as it
// reports a database that does not open, in both outputs, and exits non-zero.
TEST_F(DoctorE2E, AZeroedPageIsDamageNotHealth) {
  Init();
  Commit("a.txt", "first");
  Commit("b.txt", "second");
  ASSERT_EQ(DoctorJSON(repo.Dir())["doctor"]["ok"], true);
  Sql("PRAGMA wal_checkpoint(TRUNCATE);");  // every page in the file itself
  {
    std::fstream db(DBPath(), std::ios::in | std::ios::out | std::ios::binary);
    db.seekp(4096);
    const std::string zeros(4096, '\0');
    db.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(db.good());
  }
  const std::string damaged = DBPath() + " is damaged: Page 2: ";

  const std::string advice = "; vorn writes nothing more into it; to keep what it holds, run sqlite3 '" +
                             DBPath() + "' .recover | sqlite3 '" + DBPath() + ".recovered', then move " +
                             DBPath() + " and its -wal and -shm files aside";

  auto r = Vorn({"doctor"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Database " + damaged)) << r.out;
  EXPECT_THAT(r.out, HasSubstr(advice)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Verdict fail: vorn.db damaged\n"));
  EXPECT_THAT(r.err, HasSubstr(damaged));

  r = Vorn({"doctor", "--json"});
  EXPECT_NE(r.status, 0);
  auto j = base::json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_THAT((*j)["database_error"].get<std::string>(), ::testing::StartsWith(damaged));
  EXPECT_THAT((*j)["database_error"].get<std::string>(), HasSubstr(advice));
  EXPECT_EQ((*j)["doctor"]["ok"], false);
  EXPECT_EQ((*j)["doctor"]["ledger"].size(), 4u);  // the fallback rows, not what the damage lets through

  // From then on nothing writes into it: a commit goes through unrecorded with one line, and no
  // byte of the file or its log changes.
  const std::string file = test::FileSha256(DBPath()), log = test::FileSha256(DBPath() + "-wal");
  repo.Write("c.txt", "c\n");
  Git({"add", "c.txt"});
  auto committed = Git({"commit", "-q", "-m", "Over a damaged store"});
  const auto lines = base::SplitLines(base::TrimSpace(committed.err));
  ASSERT_EQ(lines.size(), 1u) << committed.err;
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("vorn: commit " + repo.Head().substr(0, 7) + " not recorded: "));
  EXPECT_THAT(lines[0], HasSubstr(damaged));
  EXPECT_FALSE(IDOf("HEAD").empty());
  EXPECT_EQ(test::FileSha256(DBPath()), file);
  EXPECT_EQ(test::FileSha256(DBPath() + "-wal"), log);
  r = Vorn({"doctor"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Database " + damaged)) << r.out;

  // The advice followed (starting afresh): the next commit records into a new store and --fix
  // records the rest from their trailers.
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::exists(DBPath() + suffix)) fs::rename(DBPath() + suffix, home.Tmp() + "/damaged" + suffix);
  Commit("d.txt", "fourth");
  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count("select count(*) from changes"), 4);
}

// Every key of a document as a path: "a.b" for an object's member, "a[].b" for a member of an
// array's elements.
std::set<std::string> KeyPaths(const Json& doc) {
  std::set<std::string> out;
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& at) {
    if (v.is_object()) {
      for (const auto& [k, member] : v.items()) {
        const std::string path = at.empty() ? k : at + "." + k;
        out.insert(path);
        walk(member, path);
      }
    } else if (v.is_array()) {
      for (const auto& element : v) walk(element, at + "[]");
    }
  };
  walk(doc, "");
  return out;
}

// The whole key set of `doctor --json` in a registered repository: as it is, with --fix, and
// beside a damaged database. A key dropped or added shows here.
TEST_F(DoctorE2E, JSONKeySet) {
  Init();
  Commit("a.txt", "first");
  const std::set<std::string> status = {
      "doctor",
      "doctor.capture",
      "doctor.capture.cloudConfigured",
      "doctor.capture.cursorInstalled",
      "doctor.capture.cursorPath",
      "doctor.capture.cursorReachable",
      "doctor.capture.diskFreeGB",
      "doctor.capture.diskWarn",
      "doctor.capture.exhaustedUploads",
      "doctor.capture.failedUploads",
      "doctor.capture.globalHooks",
      "doctor.capture.globalHooks.dir",
      "doctor.capture.globalHooks.enabled",
      "doctor.capture.globalHooks.installed",
      "doctor.capture.globalHooks.needsRepair",
      "doctor.capture.hookApplicable",
      "doctor.capture.hookInstalled",
      "doctor.capture.hookOptedOut",
      "doctor.capture.hookVORNMissing",
      "doctor.capture.ok",
      "doctor.capture.pendingExtracts",
      "doctor.capture.pendingSessions",
      "doctor.capture.repoHooks",
      "doctor.capture.repoHooks[].gitReachable",
      "doctor.capture.repoHooks[].hookInstalled",
      "doctor.capture.repoHooks[].repoRoot",
      "doctor.capture.repoHooksMissing",
      "doctor.capture.repoHooksOK",
      "doctor.capture.repoHooksTotal",
      "doctor.capture.repoHooksUnreachable",
      "doctor.capture.repoRoot",
      "doctor.capture.staleStagedRows",
      "doctor.capture.uploadAuthed",
      "doctor.cursor",
      "doctor.cursor.found",
      "doctor.cursor.messages",
      "doctor.cursor.sessions",
      "doctor.cursor.vscdbPath",
      "doctor.diagnose",
      "doctor.diagnose.lastCheck",
      "doctor.diagnose.summary",
      "doctor.ledger",
      "doctor.ledger[].agent",
      "doctor.ledger[].calls",
      "doctor.ledger[].files",
      "doctor.ledger[].filepath",
      "doctor.ledger[].last",
      "doctor.ledger[].status",
      "doctor.ledger[].tokens",
      "doctor.mcp",
      "doctor.mcp.message",
      "doctor.mcp.ok",
      "doctor.mcp.running",
      "doctor.mcp.transport",
      "doctor.ok",
      "doctor.stats",
      "doctor.stats.agents",
      "doctor.stats.agents[].agent",
      "doctor.stats.agents[].health",
      "doctor.stats.agents[].label",
      "doctor.stats.agents[].sessions",
      "doctor.stats.approvedStacksWaitingForPublish",
      "doctor.stats.diskUsedBytes",
      "missing_base_refs",
      "publish_uploads",
      "publish_uploads.failed",
      "publish_uploads.outbox_path",
      "publish_uploads.pending",
      "publish_uploads.upload_running",
      "publish_uploads.uploading",
      "stale_stacks",
      "stale_stacks.actions",
      "stale_stacks.repo_root",
      "stale_stacks.stale",
  };
  const std::set<std::string> recorded = {
      "recorded_commits",
      "recorded_commits[].branch",
      "recorded_commits[].repo_root",
      "recorded_commits[].unrecorded",
  };
  const std::set<std::string> fixed = {
      "forgotten_repos",
      "missing_base_repair",
      "missing_base_repair.repo_root",
      "repair",
      "repair.actions",
      "repair.repo",
      "repair.repo.AuthoringBase",
      "repair.repo.Backend",
      "repair.repo.BranchName",
      "repair.repo.DefaultBranch",
      "repair.repo.DefaultRemote",
      "repair.repo.GitCommonDir",
      "repair.repo.GitDir",
      "repair.repo.RemoteURL",
      "repair.repo.RootPath",
  };
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  auto without = [](std::set<std::string> a, const std::set<std::string>& b) {
    for (const auto& k : b) a.erase(k);
    return a;
  };
  EXPECT_TRUE(test::SameSet(KeyPaths(DoctorJSON(repo.Dir())), with(status, recorded)));
  auto fix = Vorn({"doctor", "--fix", "--json"}, repo.Dir());
  EXPECT_EQ(fix.status, 0) << fix.err;
  auto fixed_doc = base::json::Parse(fix.out);
  ASSERT_TRUE(fixed_doc) << fix.out;
  EXPECT_TRUE(test::SameSet(KeyPaths(*fixed_doc), with(with(status, recorded), fixed)));

  // Damaged: the error joins; its records are not read, nor the stacks kept in it, and no repair runs.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(DBPath() + suffix);
  ASSERT_TRUE(base::files::WriteAtomic(DBPath(), std::string(64 * 1024, 'x'), 0600));
  auto r = Vorn({"doctor", "--fix", "--json"}, repo.Dir());
  EXPECT_NE(r.status, 0);
  auto damaged = base::json::Parse(r.out);
  ASSERT_TRUE(damaged) << r.out;
  EXPECT_TRUE(test::SameSet(
      KeyPaths(*damaged),
      with(without(status, {"doctor.capture.repoHooks", "doctor.capture.repoHooks[].gitReachable",
                            "doctor.capture.repoHooks[].hookInstalled", "doctor.capture.repoHooks[].repoRoot",
                            "missing_base_refs", "stale_stacks", "stale_stacks.actions",
                            "stale_stacks.repo_root", "stale_stacks.stale"}),
           {"database_error", "doctor.cursor.error"})));
}

// The cloud's reported-logs endpoint and analytics on one loopback server.
class ReportE2E : public DoctorE2E {
 protected:
  void SetUp() override {
    DoctorE2E::SetUp();
    home.Set("VORN_CLOUD_URL", cloud.URL());
    home.Set("GH_TOKEN", "gho_bearer0bearer0bearer0bearer0");
    home.Set("VORN_POSTHOG_KEY", "phc_test");
    home.Set("VORN_POSTHOG_HOST", cloud.URL());
    // The doctor checks the GitHub token it would upload with.
    home.Set("VORN_GITHUB_USER_URL", cloud.URL() + "/user");
    cloud.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
    cloud.Reply("POST", "/v1/reported-logs", 200, R"({"id":"rep-1","url":"https://cloud.example/r/rep-1"})");
    cloud.Reply("POST", "/capture/", 200, "{}");
    ASSERT_TRUE(base::files::MkdirAll(home.VornHome() + "/logs"));
  }
  std::vector<Json> Bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : cloud.Requests())
      if (r.path == path)
        if (auto j = base::json::Parse(r.body)) out.push_back(*j);
    return out;
  }
  test::FakeServer cloud;
};

// Every kind of credential the report knows, one per line.
const std::vector<std::string> kSecrets = {
    "Authorization: Bearer bearer-SECRET-01",
    "api_key=apikey-SECRET-02, more",
    "token: token-SECRET-03",
    "password=password-SECRET-04",
    "client secret=secret-SECRET-05",
    "ghp_ghpSECRET06aaaaaaaaaaaaaaaaaaaaaaaa",
    "gho_ghoSECRET07aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghs_ghsSECRET08aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghu_ghuSECRET09aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghr_ghrSECRET10aaaaaaaaaaaaaaaaaaaaaaaa",
    "github_pat_11AAAAAAA0_patSECRET11bbbbbbbbbbbbbbbbbbbb",
    "vcs_session.SECRET-12",
    R"({"authorization":"Basic authSECRET13"})",
    R"({"x_api_key": "jsonkeySECRET14"})",
    R"(msg="{\"refresh_token\":\"escapedSECRET15\"}")",
    "aws AKIAIOSFODNN7SECRET16",
};

TEST_F(ReportE2E, SendsTheFiveNewestLogTailsRedacted) {
  std::string secrets;
  for (const auto& s : kSecrets) secrets += "line " + s + "\n";
  for (int i = 0; i < 7; i++) {
    const std::string path = home.VornHome() + "/logs/vorn-" + std::to_string(i) + ".log";
    ASSERT_TRUE(base::files::WriteAtomic(path, std::string(40000, 'a') + "\n" + secrets, 0600));
    auto when = fs::file_time_type::clock::now() - std::chrono::minutes(10 * i);
    fs::last_write_time(path, when);
  }
  ASSERT_TRUE(base::files::WriteAtomic(home.VornHome() + "/logs/notes.txt", "txt", 0600));
  ASSERT_TRUE(base::files::WriteAtomic(home.VornHome() + "/credentials.json",
                                       R"({"cloud":{"user_id":" u-1 ","login":"octo","machine_id":"m-1"}})",
                                       0600));

  auto r = Vorn({"report", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"rep-1\",\"url\":\"https://cloud.example/r/rep-1\"}\n");

  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  const Json& req = bodies[0];
  EXPECT_EQ(req["os"], "linux");
  EXPECT_EQ(req["user_id"], "u-1");
  EXPECT_EQ(req["login"], "octo");
  EXPECT_EQ(req["machine_id"], "m-1");
  EXPECT_EQ(req["cloud_url"], cloud.URL());
  // Outside a repository the resolution error says why.
  EXPECT_FALSE(req.contains("repo_root"));
  EXPECT_THAT(req["status_error"].get<std::string>(), HasSubstr("not a git repository"));
  ASSERT_EQ(req["logs"].size(), 5u);
  for (int i = 0; i < 5; i++) {
    const Json& log = req["logs"][i];
    EXPECT_EQ(log["path"], "vorn-" + std::to_string(i) + ".log");
    const std::string content = log["content"].get<std::string>();
    EXPECT_LE(content.size(), 32768u);
    EXPECT_THAT(content, HasSubstr("line "));
    EXPECT_THAT(content, HasSubstr(", more"));
  }
  const std::string raw = cloud.Requests()[0].body;
  for (int n = 1; n <= 16; n++) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "SECRET%02d", n);
    std::string dashed = std::string("SECRET-") + (n < 10 ? "0" : "") + std::to_string(n);
    EXPECT_THAT(raw, Not(HasSubstr(mark)));
    EXPECT_THAT(raw, Not(HasSubstr(dashed)));
  }

  auto events = Bodies("/capture/");
  bool sent = false;
  for (const auto& e : events) {
    if (e["event"] != "cli.report.sent") continue;
    sent = true;
    EXPECT_EQ(e["properties"]["log_count"], 5);
    EXPECT_EQ(e["properties"]["attachment_count"], 0);
    EXPECT_EQ(e["properties"]["has_report_id"], true);
    EXPECT_EQ(e["properties"]["has_user_id"], true);
  }
  EXPECT_TRUE(sent);
}

TEST_F(ReportE2E, TextResultAndTheRepositoryOfTheWorkingDirectory) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Git("remote", "add", "origin", "https://user:pw@github.com/octo/app.git");
  cloud.Reply("POST", "/v1/reported-logs", 200, R"({"id":"rep-2"})");
  auto r = Vorn({"report"}, repo.Dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Report sent\nReport ID rep-2\n");
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["repo_root"], repo.Dir());
  EXPECT_EQ(bodies[0]["repo_full_name"], "octo/app");
  EXPECT_FALSE(bodies[0].contains("status_error"));
  EXPECT_FALSE(bodies[0].contains("logs"));
  EXPECT_THAT(cloud.Requests()[0].body, Not(HasSubstr("pw@")));
}

TEST_F(ReportE2E, CloudOffOrFailing) {
  home.Set("VORN_CLOUD_URL", "off");
  auto r = Vorn({"report"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorn cloud is not configured; set VORN_CLOUD_URL or rebuild with cloud endpoints\n");
  EXPECT_EQ(cloud.Count("POST", "/v1/reported-logs"), 0u);

  // The doctor's JSON still comes out, with the sending error, and the command then fails.
  home.Set("VORN_CLOUD_URL", cloud.URL());
  cloud.Reply("POST", "/v1/reported-logs", 500, "down");
  r = Vorn({"doctor", "--json", "--report"}, repo.Dir());
  EXPECT_EQ(r.status, 1);
  auto j = base::json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_THAT((*j)["report_error"].get<std::string>(), HasSubstr("status 500"));
  EXPECT_FALSE(j->contains("report"));
  EXPECT_THAT(r.err, HasSubstr("status 500"));
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["logs"].size(), 1u);
  EXPECT_EQ(bodies[0]["logs"][0]["path"], "vorn-doctor.json");
  EXPECT_THAT(bodies[0]["logs"][0]["content"].get<std::string>(), HasSubstr("\"capture\""));
}

TEST_F(ReportE2E, DoctorReportAttachesWhatItPrinted) {
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm-256color");
  home.Set("CLICOLOR_FORCE", "1");
  auto r = Vorn({"doctor", "--report"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Report sent"));
  EXPECT_THAT(r.out, HasSubstr("rep-1"));
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["logs"].size(), 1u);
  EXPECT_EQ(bodies[0]["logs"][0]["path"], "vorn-doctor.txt");
  const std::string text = bodies[0]["logs"][0]["content"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Hooks")) << text;
  EXPECT_THAT(text, HasSubstr("Stale"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, Not(HasSubstr("Report sent")));
}

// Every string value blanked: what is left is the document's keys, numbers, flags and nulls.
Json Shape(Json v) {
  if (v.is_string()) return "";
  if (v.is_structured())
    for (auto& m : v) m = Shape(m);
  return v;
}

TEST_F(ReportE2E, DoctorJSONReportSendsTheDocumentAndNoLogSecrets) {
  Init();
  Commit("a.txt", "first");
  ASSERT_TRUE(base::files::WriteAtomic(home.VornHome() + "/logs/vorn.log",
                                       "GET https://ada:PASSWORD1@git.example.com/r.git\n"
                                       "> Cookie: session=COOKIE2; theme=dark\n"
                                       "< Set-Cookie: id=COOKIE3; Path=/\n"
                                       "done\n",
                                       0600));
  ASSERT_TRUE(base::files::MkdirAll(home.VornHome() + "/publish-outbox"));
  ASSERT_TRUE(base::files::WriteAtomic(
      home.VornHome() + "/publish-outbox/vorn-context-abc.json",
      R"({"id":"vorn-context-abc","status":"failed","artifact":{},"created_at":5,"attempts":1,)"
      R"("last_attempt_at":6,"last_error":"POST https://u:PASSWORD4@c.example/v1: Cookie: s=COOKIE5"})",
      0600));

  auto r = Vorn({"doctor", "--json", "--report"}, repo.Dir());
  ASSERT_EQ(r.status, 0) << r.err;
  auto printed = base::json::Parse(r.out);
  ASSERT_TRUE(printed) << r.out;
  EXPECT_EQ((*printed)["report"]["id"], "rep-1");
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  const Json& req = bodies[0];
  ASSERT_EQ(req["logs"].size(), 2u);
  EXPECT_EQ(req["logs"][1]["path"], "vorn-doctor.json");
  auto attached = base::json::Parse(req["logs"][1]["content"].get<std::string>());
  ASSERT_TRUE(attached) << req["logs"][1]["content"];

  // The document support gets is the one printed: same keys, numbers and flags, no "report" yet.
  Json expected = *printed;
  expected.erase("report");
  EXPECT_EQ(Shape(*attached), Shape(expected));
  const Json& doc = (*attached)["doctor"];
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"", {"cursor", "capture", "mcp", "ledger", "stats", "diagnose", "ok"}},
      {"cursor", {"vscdbPath", "found", "sessions", "messages"}},
      {"mcp", {"ok", "running", "transport", "message"}},
      {"stats", {"approvedStacksWaitingForPublish", "agents", "diskUsedBytes"}},
      {"diagnose", {"summary", "lastCheck"}},
      {"capture",
       {"hookInstalled",
        "hookApplicable",
        "hookVORNMissing",
        "repoRoot",
        "repoHooks",
        "repoHooksTotal",
        "repoHooksMissing",
        "repoHooksUnreachable",
        "repoHooksOK",
        "globalHooks",
        "uploadAuthed",
        "uploadAPI",
        "cloudConfigured",
        "pendingExtracts",
        "pendingSessions",
        "failedUploads",
        "exhaustedUploads",
        "staleStagedRows",
        "cursorReachable",
        "cursorInstalled",
        "diskFreeGB",
        "diskWarn",
        "ok"}},
  };
  for (const auto& [member, names] : keys) {
    const Json& obj = member.empty() ? doc : doc[member];
    for (const auto& k : names) EXPECT_TRUE(obj.contains(k)) << member << "." << k << "\n" << obj.dump(2);
  }
  ASSERT_FALSE(doc["ledger"].empty());
  for (size_t i = 0; i < doc["ledger"].size(); i++) {
    for (const char* k : {"agent", "filepath", "status", "calls", "tokens", "files", "last"})
      EXPECT_TRUE(doc["ledger"][i].contains(k)) << k;
    EXPECT_EQ(doc["ledger"][i]["tokens"], expected["doctor"]["ledger"][i]["tokens"]);
    EXPECT_EQ(doc["ledger"][i]["agent"], expected["doctor"]["ledger"][i]["agent"]);
  }
  for (const auto& a : doc["stats"]["agents"])
    for (const char* k : {"agent", "label", "health", "sessions"}) EXPECT_TRUE(a.contains(k)) << k;
  EXPECT_EQ(doc["mcp"], expected["doctor"]["mcp"]);
  EXPECT_EQ((*attached)["publish_uploads"]["last_error"], "POST https://c.example/v1: Cookie: [REDACTED]");

  // Nothing of the logs' or the outbox's secrets leaves the machine; the lines around them do.
  const std::string raw = cloud.Requests()[0].body;
  for (const char* secret : {"PASSWORD1", "COOKIE2", "theme=dark", "COOKIE3", "PASSWORD4", "COOKIE5"})
    EXPECT_THAT(raw, Not(HasSubstr(secret))) << secret;
  EXPECT_EQ(req["error"], "POST https://c.example/v1: Cookie: [REDACTED]");
  EXPECT_EQ(req["logs"][0]["content"],
            "GET https://git.example.com/r.git\n> Cookie: [REDACTED]\n< Set-Cookie: [REDACTED]\ndone\n");
}

// A forged outbox item far larger than any bundle: refused by its size, in no time and memory.
TEST_F(ReportE2E, OversizedOutboxItemIsAFailureNotAStall) {
  const std::string outbox = home.VornHome() + "/publish-outbox";
  ASSERT_TRUE(base::files::MkdirAll(outbox));
  {
    std::ofstream item(outbox + "/vorn-context-huge.json", std::ios::binary);
    item << R"({"id":"vorn-context-huge","status":"pending","artifact":{"bundle":{"event":")";
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 150; i++) item << chunk;
    item << R"("}},"created_at":1,"attempts":0})";
    ASSERT_TRUE(item.good());
  }
  const auto elapsed = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - start;
  };

  test::VornResult r;
  long peaks[3] = {-1, -1, -1};
  auto took = elapsed([&] { r = Vorn({"doctor", "--json"}, "", &peaks[0]); });
  EXPECT_LT(took, std::chrono::seconds(5));
  auto j = base::json::Parse(r.out);
  ASSERT_TRUE(j) << r.out << r.err;
  EXPECT_EQ((*j)["publish_uploads"]["failed"], 1);
  EXPECT_EQ((*j)["publish_uploads"]["pending"], 0);
  const std::string size = std::to_string(fs::file_size(outbox + "/vorn-context-huge.json"));
  EXPECT_THAT((*j)["publish_uploads"]["last_error"].get<std::string>(),
              HasSubstr("vorn-context-huge.json is " + size + " bytes, over the 33554432-byte limit"));

  took = elapsed([&] { r = Vorn({"__vorn-upload-outbox"}, "", &peaks[1]); });
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VORN Cloud uploads 0 uploaded, 1 failed, 0 pending\n");
  EXPECT_EQ(cloud.Count("POST", "/v1/publish"), 0u);

  r = Vorn({"doctor"}, "", &peaks[2]);
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "Publish outbox 0 pending, 1 failed; set aside, never uploaded: vorn-context-huge.json (kept in " +
          outbox + "); last error: outbox item "));
  EXPECT_THAT(r.out, HasSubstr("VORN Cloud uploads 0 uploaded, 1 failed, 0 pending\n"));

  // Each of the runs above stayed small.
  for (long peak : peaks) {
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 * 1024) << "KiB";
  }
}

// A cloud that takes every upload and never answers: the doctor's retry gives up as a whole,
// when its budget (shortened here) is spent.
TEST_F(ReportE2E, DoctorRetryEndsWhenTheCloudHangs) {
  constexpr std::chrono::seconds kBudget{1};
  home.Set("VORN_DOCTOR_PUBLISH_RETRY_BUDGET_MS", std::to_string(std::chrono::milliseconds(kBudget).count()));
  const std::string outbox = home.VornHome() + "/publish-outbox";
  ASSERT_TRUE(base::files::MkdirAll(outbox));
  for (const char* id : {"vorn-context-a", "vorn-context-b", "vorn-context-c"})
    ASSERT_TRUE(base::files::WriteAtomic(
        outbox + "/" + id + ".json",
        std::string(R"({"id":")") + id + R"(","status":"pending","artifact":{},"created_at":1,"attempts":0})",
        0600));
  cloud.Route("POST", "/v1/publish", [](const test::RecordedRequest&) {
    test::FakeReply hang;
    hang.fault = test::Fault::kHang;
    return hang;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Vorn({"doctor"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kBudget + std::chrono::seconds(10));
  EXPECT_GE(took, kBudget);
  EXPECT_THAT(r.out, HasSubstr("Publish outbox 3 pending, 0 failed\n"));
  EXPECT_THAT(r.out, HasSubstr("VORN Cloud uploads 0 uploaded, 0 failed, 3 pending\n"));
  EXPECT_THAT(r.out, HasSubstr("Publish outbox retry stopped after " + std::to_string(kBudget.count()) +
                               "s; the rest stays queued\n"));
  EXPECT_EQ(cloud.Count("POST", "/v1/publish"), 1u);
  // Nothing was charged: the items are as they were.
  for (const char* id : {"vorn-context-a", "vorn-context-b", "vorn-context-c"}) {
    auto item = base::json::Parse(test::ReadAll(outbox + "/" + id + ".json"));
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["status"], "pending") << id;
    EXPECT_EQ((*item)["attempts"], 0) << id;
  }
}

}  // namespace
}  // namespace vorn
