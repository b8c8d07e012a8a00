#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto.h"
#include "platform/process.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "storage_test_util.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::storage {
namespace {

using namespace testutil;

// The schema as the documented data model has it, in table order; column flags: nn = NOT NULL,
// pk = primary key, =x = default.
const std::vector<std::string> kFreshColumns = {
    "sessions: id TEXT pk, created_at INTEGER nn, ended_at INTEGER, command TEXT nn, cwd TEXT nn, client_pid "
    "INTEGER, "
    "exit_code INTEGER, vorn_version TEXT nn, source TEXT, process_name TEXT, parent_pid INTEGER, "
    "last_seen_at INTEGER, "
    "end_reason TEXT, repo_root TEXT, models_json TEXT nn ='[]', input_tokens INTEGER nn =0, output_tokens "
    "INTEGER nn =0, "
    "cache_read_tokens INTEGER nn =0, cache_write_tokens INTEGER nn =0",
    "requests: id TEXT pk, session_id TEXT nn, created_at INTEGER nn, provider TEXT nn, endpoint TEXT nn, "
    "method TEXT nn, "
    "model TEXT, request_body BLOB nn, request_headers TEXT nn",
    "responses: id TEXT pk, request_id TEXT nn, created_at INTEGER nn, completed_at INTEGER nn, status_code "
    "INTEGER nn, "
    "response_body BLOB nn, response_headers TEXT nn, is_streaming INTEGER nn, duration_ms INTEGER nn, "
    "provider_request_id TEXT, finish_reason TEXT, input_tokens INTEGER, output_tokens INTEGER, "
    "cache_read_tokens INTEGER, "
    "cache_write_tokens INTEGER, error TEXT",
    "repos: id INTEGER pk, root_path TEXT nn, backend TEXT nn, default_remote TEXT, default_branch TEXT, "
    "authoring_base_ref TEXT, remote_url TEXT, created_at INTEGER nn, updated_at INTEGER nn, git_common_dir "
    "TEXT",
    "initialized_repos: root_path TEXT pk, created_at INTEGER nn, updated_at INTEGER nn",
    "changes: id INTEGER pk, repo_id INTEGER nn, jj_change_id TEXT nn, current_commit_id TEXT nn, "
    "description TEXT nn, "
    "parent_change_id TEXT, status TEXT nn, first_seen_at INTEGER nn, updated_at INTEGER nn",
    "stacks: id INTEGER pk, repo_id INTEGER nn, name TEXT nn, bookmark_name TEXT nn, base_ref TEXT nn, "
    "base_commit_id TEXT nn, head_change_id TEXT, remote_name TEXT, remote_ref TEXT, github_pr_url TEXT, "
    "status TEXT nn, "
    "created_at INTEGER nn, updated_at INTEGER nn, head_commit_id TEXT",
    "stack_changes: id INTEGER pk, stack_id INTEGER nn, change_id INTEGER nn, position INTEGER nn, "
    "created_at INTEGER nn, "
    "jj_change_id TEXT, commit_id TEXT",
    "change_revisions: id INTEGER pk, change_id INTEGER nn, jj_commit_id TEXT nn, jj_operation_id TEXT nn, "
    "changed_files_json TEXT nn, created_at INTEGER nn",
    "change_bookmarks: id INTEGER pk, change_id INTEGER nn, bookmark_name TEXT nn, remote_name TEXT, "
    "remote_ref TEXT, "
    "last_pushed_commit_id TEXT nn, created_at INTEGER nn, updated_at INTEGER nn",
    "change_sessions: id INTEGER pk, change_id INTEGER nn, session_id TEXT nn, created_at INTEGER nn",
    "change_session_provenance: id INTEGER pk, change_id INTEGER nn, session_id TEXT nn, agent_tool TEXT nn, "
    "provider TEXT nn, model_id TEXT nn, source TEXT, process_name TEXT, created_at INTEGER nn",
    "session_contexts: session_id TEXT pk, tool TEXT nn, model TEXT, format TEXT nn, content_json BLOB nn, "
    "captured_at INTEGER nn",
    "session_event_attributions: id INTEGER pk, repo_id INTEGER nn, tool TEXT nn, session_id TEXT nn, "
    "event_fingerprint TEXT nn, change_id INTEGER nn, stack_bookmark TEXT, attributed_via TEXT nn, "
    "confidence REAL, "
    "created_at INTEGER nn",
    "demux_proposals: id TEXT pk, repo_id INTEGER nn, base_change_id TEXT nn, status TEXT nn, payload_json "
    "TEXT nn, "
    "created_at INTEGER nn, updated_at INTEGER nn, applied_at INTEGER",
    "change_demux_evidence: id INTEGER pk, change_id INTEGER nn, demux_proposal_id TEXT nn, "
    "revision_proposal_id TEXT nn, "
    "intent TEXT nn, files_json TEXT nn, hunk_ids_json TEXT nn, use_hunks INTEGER nn, confidence REAL nn, "
    "provenance_status TEXT nn, evidence_json TEXT nn, created_at INTEGER nn",
    "semantic_labels: id INTEGER pk, repo_id INTEGER nn, label TEXT nn, aliases_json TEXT nn, sources_json "
    "TEXT nn, "
    "seen_count INTEGER nn, accepted_count INTEGER nn, confidence REAL nn, created_at INTEGER nn, updated_at "
    "INTEGER nn",
    "semantic_label_fts: repo_id, label, aliases_json, sources_json",
    "semantic_label_links: id INTEGER pk, repo_id INTEGER nn, label_id INTEGER nn, demux_proposal_id TEXT, "
    "revision_proposal_id TEXT, change_id INTEGER, stack_bookmark TEXT, source TEXT nn, score REAL nn, "
    "accepted INTEGER nn, "
    "evidence_json TEXT nn, created_at INTEGER nn",
    "modify_events: id INTEGER pk, repo_id INTEGER nn, target_change_id INTEGER nn, "
    "previous_current_change_id INTEGER, "
    "jj_operation_id TEXT nn, created_at INTEGER nn",
    "pushes: id INTEGER pk, repo_id INTEGER nn, remote_name TEXT, branch_name TEXT, head_commit_id TEXT nn, "
    "current_change_id INTEGER, created_at INTEGER nn",
    "cursor_messages: id TEXT pk, session_id TEXT nn, created_at INTEGER nn, role TEXT nn, text TEXT nn, "
    "raw_json BLOB nn, "
    "input_tokens INTEGER, output_tokens INTEGER",
    "store_stamp: id INTEGER pk, store_id BLOB nn, writes INTEGER nn, token BLOB nn, prior BLOB",
    "capture_extract_payloads: content_hash TEXT pk, payload_json BLOB nn",
    "capture_extract_attempts: id TEXT pk, attempts INTEGER nn",
    "capture_session_parses: id TEXT pk, payload_bytes INTEGER nn, stamp TEXT nn",
    "capture_extracts: id TEXT pk, repo_root TEXT nn, ref_range TEXT nn, created_at INTEGER nn, "
    "revision_id TEXT, content_hash TEXT, shareable_at INTEGER, acceptor_name TEXT, acceptor_email TEXT, "
    "attested_at INTEGER, uploaded_at INTEGER, upload_error TEXT, upload_attempts INTEGER, payload_json BLOB "
    "nn",
    "capture_sessions: id TEXT pk, session_id TEXT nn, tool TEXT nn, raw_blob BLOB, "
    "source_path TEXT, source_bytes INTEGER, source_mtime INTEGER, bad_lines INTEGER, created_at INTEGER nn, "
    "revision_id TEXT, content_hash TEXT, shareable_at INTEGER, acceptor_name TEXT, acceptor_email TEXT, "
    "attested_at INTEGER, uploaded_at INTEGER, upload_error TEXT, upload_attempts INTEGER, payload_json BLOB "
    "nn",
};

std::vector<std::string> ExpectedKeys() {
  std::vector<std::string> k = {
      // indexes
      "idx_sessions_repo_root sessions(repo_root)",
      "idx_requests_session requests(session_id)",
      "idx_requests_created requests(created_at)",
      "idx_responses_request responses(request_id)",
      "idx_changes_repo changes(repo_id)",
      "idx_stacks_repo stacks(repo_id)",
      "idx_stacks_head_change stacks(repo_id, head_change_id)",
      "idx_stacks_head_commit stacks(repo_id, head_commit_id)",
      "idx_stack_changes_stack stack_changes(stack_id, position)",
      "idx_stack_changes_change stack_changes(change_id)",
      "idx_change_revisions_change change_revisions(change_id)",
      "idx_change_bookmarks_change change_bookmarks(change_id)",
      "idx_change_bookmarks_name change_bookmarks(bookmark_name)",
      "idx_change_sessions_change change_sessions(change_id)",
      "idx_change_sessions_session change_sessions(session_id)",
      "idx_change_session_provenance_change change_session_provenance(change_id)",
      "idx_change_session_provenance_session change_session_provenance(session_id)",
      "idx_session_event_attributions_repo session_event_attributions(repo_id)",
      "idx_session_event_attributions_change session_event_attributions(change_id)",
      "idx_session_event_attributions_session session_event_attributions(session_id)",
      "idx_demux_proposals_repo demux_proposals(repo_id, status, created_at)",
      "idx_change_demux_evidence_proposal change_demux_evidence(demux_proposal_id)",
      "idx_semantic_labels_repo semantic_labels(repo_id, updated_at DESC)",
      "idx_semantic_label_links_repo semantic_label_links(repo_id, created_at DESC)",
      "idx_semantic_label_links_change semantic_label_links(change_id)",
      "idx_semantic_label_links_proposal semantic_label_links(demux_proposal_id)",
      "idx_modify_events_repo modify_events(repo_id)",
      "idx_pushes_repo pushes(repo_id)",
      "idx_pushes_repo_branch_created pushes(repo_id, branch_name, created_at DESC, id DESC)",
      "idx_cursor_messages_session cursor_messages(session_id)",
      "idx_capture_extracts_pending capture_extracts(uploaded_at, created_at)",
      "idx_capture_extracts_shareable capture_extracts(shareable_at, uploaded_at, created_at)",
      "idx_capture_sessions_pending capture_sessions(uploaded_at, created_at)",
      "idx_capture_sessions_shareable capture_sessions(shareable_at, uploaded_at, created_at)",
      // unique constraints
      "unique repos(root_path)",
      "unique changes(repo_id, jj_change_id)",
      "unique stacks(repo_id, bookmark_name)",
      "unique stack_changes(stack_id, change_id)",
      "unique change_revisions(jj_commit_id)",
      "unique change_bookmarks(change_id, bookmark_name)",
      "unique change_sessions(change_id, session_id)",
      "unique change_session_provenance(change_id, session_id, agent_tool, provider, model_id)",
      "unique session_event_attributions(repo_id, tool, session_id, event_fingerprint)",
      "unique change_demux_evidence(change_id)",
      "unique semantic_labels(repo_id, label)",
      // foreign keys
      "requests.session_id -> sessions(id)",
      "responses.request_id -> requests(id)",
      "changes.repo_id -> repos(id)",
      "stacks.repo_id -> repos(id)",
      "stack_changes.stack_id -> stacks(id)",
      "stack_changes.change_id -> changes(id)",
      "change_revisions.change_id -> changes(id)",
      "change_bookmarks.change_id -> changes(id)",
      "change_sessions.change_id -> changes(id)",
      "change_sessions.session_id -> sessions(id)",
      "change_session_provenance.change_id -> changes(id)",
      "change_session_provenance.session_id -> sessions(id)",
      "session_contexts.session_id -> sessions(id) on delete CASCADE",
      "session_event_attributions.repo_id -> repos(id)",
      "session_event_attributions.session_id -> sessions(id)",
      "session_event_attributions.change_id -> changes(id)",
      "demux_proposals.repo_id -> repos(id)",
      "change_demux_evidence.change_id -> changes(id)",
      "change_demux_evidence.demux_proposal_id -> demux_proposals(id)",
      "semantic_labels.repo_id -> repos(id)",
      "semantic_label_links.repo_id -> repos(id)",
      "semantic_label_links.label_id -> semantic_labels(id)",
      "semantic_label_links.change_id -> changes(id)",
      "modify_events.repo_id -> repos(id)",
      "modify_events.target_change_id -> changes(id)",
      "pushes.repo_id -> repos(id)",
      "pushes.current_change_id -> changes(id)",
      "cursor_messages.session_id -> sessions(id)",
  };
  std::sort(k.begin(), k.end());
  return k;
}

std::string DBPath() { return *DefaultDBPath(); }

TEST(DatabaseOpen, FreshHomeGetsTheWholeSchema) {
  test::TempHome home;
  std::string vorn_home = home.Root() + "/nested/vorn";  // the folder is created with its parents
  home.Set("VORN_HOME", vorn_home);

  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(DBPath(), vorn_home + "/vorn.db");

  struct stat st {};
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vorn_home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(One(*db, "PRAGMA busy_timeout"), std::to_string(kBusyTimeout.count()));

  EXPECT_EQ(Tables(*db).size(), 28u);
  EXPECT_EQ(ColumnLines(*db, false), kFreshColumns);
  EXPECT_EQ(KeyLines(*db), ExpectedKeys());

  // The full-text table uses unicode61, so accented words match without their accents.
  EXPECT_NE(One(*db, "SELECT sql FROM sqlite_master WHERE name = 'semantic_label_fts'").find("unicode61"),
            std::string::npos);
  ExecOK(*db,
         "INSERT INTO semantic_label_fts (repo_id, label, aliases_json, sources_json) "
         "VALUES (1, 'Café Über', '[]', '[]')");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM semantic_label_fts WHERE semantic_label_fts MATCH 'cafe'"), "1");

  // The WAL and shared-memory files follow the database file's mode.
  ASSERT_EQ(::stat((DBPath() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DatabaseOpen, SecondOpenChangesNothing) {
  test::TempHome home;
  auto first = Open();
  ASSERT_TRUE(first) << first.error().message;
  auto catalogue = Catalogue(*first);
  auto version = One(*first, "PRAGMA user_version");
  ASSERT_TRUE(first->Close());

  auto second = Open();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(Catalogue(*second), catalogue);
  EXPECT_EQ(One(*second, "PRAGMA user_version"), version);
  EXPECT_EQ(One(*second, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(One(*second, "PRAGMA busy_timeout"), std::to_string(kBusyTimeout.count()));
}

TEST(DatabaseOpen, SchemaScriptRunsTwiceWithoutChange) {
  test::TempHome home;
  auto db = Open();
  ASSERT_TRUE(db);
  auto catalogue = Catalogue(*db);
  ExecOK(*db, std::string(schema::Script()));
  EXPECT_EQ(Catalogue(*db), catalogue);
}

TEST(DatabaseOpen, StepErrorsCarryTheirPrefix) {
  test::TempHome home;
  std::ofstream(home.Root() + "/plainfile") << "x";
  std::filesystem::create_directories(home.Root() + "/dirdb/vorn.db");
  std::filesystem::create_directories(home.Root() + "/junk");
  std::ofstream(home.Root() + "/junk/vorn.db") << std::string(4096, 'x');

  // Each names the file (or folder) and, where the file itself is the trouble, what to do.
  const std::string junk = home.Root() + "/junk/vorn.db";
  struct Case {
    std::string vorn_home;
    std::string prefix;
  } cases[] = {
      {home.Root() + "/plainfile/sub",
       "create vorn dir: mkdir " + home.Root() + "/plainfile/sub: not a directory"},
      {home.Root() + "/dirdb", "open " + home.Root() + "/dirdb/vorn.db: "},
      {home.Root() + "/junk", "open " + junk + ": file is not a database; to start afresh, move " + junk +
                                  " and its -wal and -shm files aside"},
  };
  for (const auto& c : cases) {
    home.Set("VORN_HOME", c.vorn_home);
    auto db = Open();
    ASSERT_FALSE(db) << c.vorn_home;
    EXPECT_TRUE(db.error().message.starts_with(c.prefix)) << db.error().message;
  }
  EXPECT_TRUE(Open().error().Is(ErrorKind::kCorrupt));
}

// A current database that lost a table or an index (of the script or of a migration step) gets
// them back on the next open; the marker alone does not skip the catalogue.
TEST(DatabaseOpen, MissingTablesAndIndexesAreCreatedAgain) {
  test::TempHome home;
  auto first = Open();
  ASSERT_TRUE(first) << first.error().message;
  auto catalogue = Catalogue(*first);
  ExecOK(*first,
         "DROP TABLE cursor_messages; DROP INDEX idx_changes_repo; DROP INDEX idx_stacks_head_commit; "
         "DROP INDEX idx_capture_sessions_shareable");
  ASSERT_TRUE(first->Close());

  auto second = Open();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(Catalogue(*second), catalogue);
  EXPECT_EQ(One(*second, "PRAGMA user_version"), std::to_string(kSchemaVersion));
}

TEST(DatabaseOpen, VornHomeIsTakenExactlyAsGiven) {
  test::TempHome home;
  ASSERT_EQ(::chdir(home.Root().c_str()), 0);
  home.Set("VORN_HOME", "  ");
  EXPECT_EQ(*DefaultDir(), "  ");
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(home.Root() + "/  /vorn.db"));

  home.Unset("VORN_HOME");
  EXPECT_EQ(*DefaultDir(), home.Home() + "/.vorn");
}

// Hook processes leave the checkpoint for later, and each process that opens the file reads the
// whole log back: the log has to stay short across many of them.
TEST(DatabaseOpen, HookProcessesKeepTheLogShort) {
  test::TempHome home;
  for (int i = 0; i < 150; ++i) {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    TuneForHook(*db);
    ExecOK(*db, "CREATE TABLE IF NOT EXISTS hook_writes (x BLOB)");
    ExecOK(*db, "INSERT INTO hook_writes VALUES (randomblob(6000))");
    ASSERT_TRUE(db->Close());
  }
  std::string wal = DBPath() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));  // nothing closed the log behind the hooks
  DB reader = Raw(DBPath());
  // busy | frames in the log | frames checkpointed
  auto counts = base::Split(One(reader, "PRAGMA wal_checkpoint(PASSIVE)"), "|");
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_LE(std::stoi(counts[1]), 136) << "the log kept " << counts[1] << " frames";
}

// A writer holding the lock past the busy timeout makes a migrating Open fail with SQLite's own
// wording, which the callers' retries look for.
TEST(DatabaseOpen, LockedDatabaseReportsSQLiteWording) {
  test::TempHome home;
  std::filesystem::create_directories(home.VornHome());
  DB holder = Raw(DBPath());
  ExecOK(holder, "PRAGMA journal_mode=WAL");
  ExecOK(holder, "CREATE TABLE repos (x)");  // one of vorn's: an older store, not another program's
  ExecOK(holder, "BEGIN IMMEDIATE");
  ExecOK(holder, "INSERT INTO repos VALUES (1)");

  auto db = Open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "open " + DBPath() + ": apply schema: database is locked");
  EXPECT_TRUE(db.error().Is(ErrorKind::kBusy));
  ExecOK(holder, "ROLLBACK");
}

// The header, not a statement, tells an open whether the file is in WAL mode already: a file
// put back into rollback mode is switched again, and one in WAL mode is read with its log.
TEST(DatabaseOpen, OnlyAFileOutsideWALModeIsSwitched) {
  test::TempHome home;
  {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
  }
  auto header_modes = [] {
    const std::string bytes = test::ReadAll(DBPath()).substr(18, 2);
    return std::to_string(bytes[0]) + std::to_string(bytes[1]);
  };
  struct Case {
    std::string name, before;
  } cases[] = {{"rollback mode", "PRAGMA journal_mode=DELETE"},
               {"WAL mode with a log", "PRAGMA journal_mode=WAL"}};
  for (const auto& c : cases) {
    {
      DB raw = Raw(DBPath());
      ExecOK(raw, c.before);
      ExecOK(raw, "DELETE FROM initialized_repos");
    }
    {
      // A hook's handle leaves its commit in the log.
      auto db = Open();
      ASSERT_TRUE(db) << c.name << ": " << db.error().message;
      TuneForHook(*db);
      ExecOK(*db, "INSERT INTO initialized_repos (root_path, created_at, updated_at) VALUES ('/r', 1, 1)");
      EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal") << c.name;
      ASSERT_TRUE(db->Close());
    }
    EXPECT_EQ(header_modes(), "22") << c.name;
    auto db = Open();
    ASSERT_TRUE(db) << c.name << ": " << db.error().message;
    EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal") << c.name;
    EXPECT_EQ(One(*db, "SELECT root_path FROM initialized_repos"), "/r") << c.name;
  }
}

// Another database where vorn's store should be: its tables in the file, or its log (or a log
// of vorn's with fewer tables, as one from before a restore) beside vorn's file. Open and the
// doctor's check refuse it, name the file to move aside and leave both files byte for byte;
// with that file moved aside, every row the file held is there.
TEST(DatabaseOpen, AnotherDatabaseIsNeverWrittenOver) {
  test::TempHome home;
  namespace fs = std::filesystem;
  const std::string other = home.Tmp() + "/other.db";
  // The log of a database of the given tables, copied while its handle still holds it.
  auto log_of = [&](const std::string& tables) {
    fs::remove(other);
    DB db = Raw(other);
    ExecOK(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + tables);
    const std::string copy = home.Tmp() + "/copied.log";
    fs::copy_file(other + "-wal", copy, fs::copy_options::overwrite_existing);
    return test::ReadAll(copy);
  };
  struct Case {
    std::string name;
    std::string tables;  // the other database's
    bool as_log;         // planted as vorn.db's log, else in place of vorn.db
    std::string aside;   // the file named
  } cases[] = {
      {"another program's database", "CREATE TABLE notes (body); INSERT INTO notes VALUES ('x');", false, ""},
      {"another database's log", "CREATE TABLE notes (body); INSERT INTO notes VALUES ('x');", true, "-wal"},
      {"a log of fewer of vorn's tables", "CREATE TABLE initialized_repos (root_path TEXT PRIMARY KEY);",
       true, "-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(DBPath() + suffix);
    {
      auto db = Open();
      ASSERT_TRUE(db) << db.error().message;
      for (const char* root : {"/a", "/b", "/c"})
        ExecOK(*db, std::string("INSERT INTO initialized_repos VALUES ('") + root + "', 1, 1)");
      ExecOK(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    if (c.as_log) {
      test::WriteFile(DBPath() + "-wal", log_of(c.tables), 0600);
    } else {
      log_of(c.tables);
      DB db = Raw(other);
      ExecOK(db, "PRAGMA journal_mode=DELETE");
      db = DB();
      fs::copy_file(other, DBPath(), fs::copy_options::overwrite_existing);
      fs::remove(DBPath() + "-wal");
    }
    fs::remove(DBPath() + "-shm");
    const std::string file = test::FileSha256(DBPath()), log = test::FileSha256(DBPath() + "-wal");
    const std::string named =
        c.as_log ? "move " + DBPath() + "-wal and " + DBPath() + "-shm aside"
                 : DBPath() + " holds tables but none of vorn's; move it and its -wal and -shm";

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto db = Open();
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().Is(c.as_log ? ErrorKind::kForeignLog : ErrorKind::kForeign))
          << db.error().text();
      EXPECT_THAT(db.error().text(), ::testing::StartsWith("open " + DBPath() + ": "));
      EXPECT_THAT(db.error().text(), ::testing::HasSubstr(named));
    }
    auto checked = CheckIdentity(DBPath());
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().text(), ::testing::HasSubstr(named));
    EXPECT_EQ(test::FileSha256(DBPath()), file);
    EXPECT_EQ(test::FileSha256(DBPath() + "-wal"), log);

    if (!c.as_log) continue;
    for (const char* suffix : {"-wal", "-shm"})
      if (fs::exists(DBPath() + suffix)) fs::rename(DBPath() + suffix, DBPath() + suffix + ".aside");
    EXPECT_TRUE(CheckIdentity(DBPath()));
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(One(*db, "SELECT count(*) FROM initialized_repos"), "3");
  }
}

// Stores and their logs moved, copied and restored as users do. Each store's writes are rows
// of initialized_repos; a write's handle leaves its log as a hook's does.
class StoreLogs : public ::testing::Test {
 protected:
  test::TempHome home;
  const std::string here = home.VornHome(), other = home.Root() + "/other-home";
  std::string File(const std::string& dir) const { return dir + "/vorn.db"; }
  void At(const std::string& dir) { home.Set("VORN_HOME", dir); }
  // Stamped writes, left in the log.
  void Write(const std::string& dir, std::initializer_list<const char*> roots) {
    At(dir);
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    TuneForHook(*db);
    for (const char* root : roots)
      ExecOK(*db, std::string("INSERT INTO initialized_repos VALUES ('") + root + "', 1, 1)");
  }
  // Writes as another program (or a build before the stamp) makes them, left in the log, whose
  // shared index then goes as a process's end takes it.
  void WriteUnstamped(const std::string& dir, const std::string& sql) {
    {
      DB raw = Raw(File(dir));
      ExecOK(raw, sql);
      ASSERT_EQ(sqlite3_db_config(raw.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(std::filesystem::exists(File(dir) + "-wal"));
    std::filesystem::remove(File(dir) + "-shm");
  }
  // Every write copied into the file, the log emptied.
  void Checkpoint(const std::string& dir) {
    DB raw = Raw(File(dir));
    ExecOK(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  void Copy(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  // The rows of the store at dir, opened as vorn opens it.
  std::string Roots(const std::string& dir) {
    At(dir);
    auto db = Open();
    EXPECT_TRUE(db) << db.error().message;
    return db ? One(*db,
                    "SELECT group_concat(root_path, ',') FROM (SELECT root_path FROM initialized_repos "
                    "ORDER BY root_path)")
              : "";
  }
};

// A log that does not continue the file beside it: another store's, an older one of this store,
// one that a restored file is older than, one of a copy of this store that went its own way.
// Open and the doctor's check refuse it before anything is written, name the log to move aside
// and leave both files byte for byte; with the log moved aside, every row the file held is there.
TEST_F(StoreLogs, ALogThatDoesNotContinueTheFileIsNeverReplayed) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string why;   // what the error says of the log
    std::string kept;  // the rows once the log is moved aside
  } cases[] = {
      {"another vorn store's log",
       [&] {
         Write(here, {"/a", "/b", "/c"});
         Checkpoint(here);
         Write(other, {"/x"});
         Checkpoint(other);
         Write(other, {"/y", "/z"});
         Copy(File(other) + "-wal", File(here) + "-wal");
       },
       "is the log of another vorn store", "/a,/b,/c"},
      {"another vorn store's file under this log",
       [&] {
         Write(here, {"/a", "/b"});
         Checkpoint(here);
         Write(here, {"/c"});
         Write(other, {"/x", "/y"});
         Checkpoint(other);
         Copy(File(other), File(here));
       },
       "is the log of another vorn store", "/x,/y"},
      {"an older log of this store",
       [&] {
         Write(here, {"/a"});
         Checkpoint(here);
         Write(here, {"/b"});
         Copy(File(here) + "-wal", home.Tmp() + "/old.log");
         Write(here, {"/c"});
         Checkpoint(here);
         Copy(home.Tmp() + "/old.log", File(here) + "-wal");
       },
       "is an older log of", "/a,/b,/c"},
      {"a backup restored under a newer log",
       [&] {
         Write(here, {"/a"});
         Checkpoint(here);
         Copy(File(here), home.Tmp() + "/backup.db");
         Write(here, {"/b"});
         Checkpoint(here);
         Write(here, {"/c"});
         Copy(home.Tmp() + "/backup.db", File(here));
       },
       "the file is older than its log", "/a"},
      {"a copy of this store that went its own way",
       [&] {
         Write(here, {"/a"});
         Checkpoint(here);
         Copy(File(here), File(other));
         Write(here, {"/b"});
         Checkpoint(here);
         Write(other, {"/x"});
         Copy(File(other) + "-wal", File(here) + "-wal");
       },
       "it follows another copy of this store", "/a,/b"},
      {"a log beside no database",
       [&] {
         Write(other, {"/x"});
         Copy(File(other) + "-wal", File(here) + "-wal");
       },
       "has no database to continue", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {here, other})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(File(dir) + suffix);
    c.plant();
    At(here);
    fs::remove(File(here) + "-shm");
    ASSERT_TRUE(fs::exists(File(here) + "-wal"));
    const std::string file = test::FileSha256(File(here)), log = test::FileSha256(File(here) + "-wal");
    const std::string named = "move " + File(here) + "-wal and " + File(here) + "-shm aside";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto db = Open();
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().Is(ErrorKind::kForeignLog)) << db.error().text();
      EXPECT_THAT(db.error().text(),
                  ::testing::StartsWith("open " + File(here) + ": " + File(here) + "-wal "));
      EXPECT_THAT(db.error().text(), ::testing::HasSubstr(c.why));
      EXPECT_THAT(db.error().text(), ::testing::EndsWith(named));
    }
    auto checked = CheckIdentity(File(here));
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().text(), ::testing::HasSubstr(c.why));
    EXPECT_THAT(checked.error().text(), ::testing::EndsWith(named));
    EXPECT_EQ(test::FileSha256(File(here)), file);
    EXPECT_EQ(test::FileSha256(File(here) + "-wal"), log);

    for (const char* suffix : {"-wal", "-shm"})
      if (fs::exists(File(here) + suffix)) fs::rename(File(here) + suffix, home.Tmp() + "/aside" + suffix);
    EXPECT_TRUE(CheckIdentity(File(here)));
    EXPECT_EQ(Roots(here), c.kept);
  }
}

// The logs that do continue their file are replayed as before: one a killed writer left, one
// a checkpoint stopped part way through (a reader held it), one of an older build's writes, and
// one of a store and a log from before the stamp, which the first write then stamps.
TEST_F(StoreLogs, ALogThatContinuesTheFileIsReplayed) {
  namespace fs = std::filesystem;
  // A killed writer: the log never written back, its shared index gone with the process.
  Write(here, {"/a"});
  Checkpoint(here);
  Write(here, {"/b", "/c"});
  fs::remove(File(here) + "-shm");
  EXPECT_TRUE(CheckIdentity(File(here)));
  EXPECT_EQ(Roots(here), "/a,/b,/c");

  // Part way: with /e written back and a reader still on it, /f and /g go on in the same log
  // (the reader keeps it from starting over), so the file holds the log's first write and not
  // the rest. The files as they are then, copied elsewhere, are what a kill leaves.
  {
    Write(other, {"/d"});
    Checkpoint(other);
    At(other);
    auto writer = Open();
    ASSERT_TRUE(writer);
    TuneForHook(*writer);
    ExecOK(*writer, "INSERT INTO initialized_repos VALUES ('/e', 1, 1)");
    DB reader = Raw(File(other));
    ExecOK(reader, "BEGIN");
    EXPECT_EQ(One(reader, "SELECT count(*) FROM initialized_repos"), "2");
    DB checkpointer = Raw(File(other));
    ExecOK(checkpointer, "PRAGMA wal_checkpoint(PASSIVE)");
    ExecOK(*writer, "INSERT INTO initialized_repos VALUES ('/f', 1, 1)");
    ExecOK(*writer, "INSERT INTO initialized_repos VALUES ('/g', 1, 1)");
    const std::string copy = home.Root() + "/copy";
    Copy(File(other), File(copy));
    Copy(File(other) + "-wal", File(copy) + "-wal");
    Copy(File(other), home.Tmp() + "/alone/vorn.db");
    ExecOK(reader, "COMMIT");
    EXPECT_EQ(Roots(home.Tmp() + "/alone"), "/d,/e") << "the file is not part way through its log";
    EXPECT_TRUE(CheckIdentity(File(copy)));
    EXPECT_EQ(Roots(copy), "/d,/e,/f,/g");
  }

  // An older build still writing (its hooks run where this one is installed): a log of writes
  // without the stamp beside a stamped file is replayed, as before stamps.
  WriteUnstamped(here, "INSERT INTO initialized_repos VALUES ('/j', 1, 1)");
  EXPECT_TRUE(CheckIdentity(File(here)));
  EXPECT_EQ(Roots(here), "/a,/b,/c,/j");

  // From before the stamp: a store of the previous shape, and a log of writes without one.
  const std::string old = home.Root() + "/old";
  Write(old, {"/h"});
  WriteUnstamped(old,
                 "DROP TABLE store_stamp; PRAGMA user_version = 3; PRAGMA wal_checkpoint(TRUNCATE); "
                 "INSERT INTO initialized_repos VALUES ('/i', 1, 1)");
  EXPECT_TRUE(CheckIdentity(File(old)));
  EXPECT_EQ(Roots(old), "/h,/i");
  // Stamped since: what the file holds now tells its log from any other.
  {
    DB raw = Raw(File(old));
    EXPECT_EQ(One(raw, "SELECT count(*) FROM store_stamp"), "1");
  }
}

// A VACUUM while another connection holds the store (a sqlite3 shell left at its prompt, a
// browser's "compact") moves the stamp table in the log, not in the file: each side's stamp is
// read where that side's own schema puts it, so vorn's own log is replayed, also after the holder
// died without a checkpoint, and the writes after it go on.
TEST_F(StoreLogs, AVacuumInTheLogIsStillThisStoresLog) {
  namespace fs = std::filesystem;
  Write(here, {"/a"});
  Checkpoint(here);
  Write(here, {"/b"});
  const std::string root = "SELECT rootpage FROM sqlite_master WHERE name = 'store_stamp'";
  {
    DB holder = Raw(File(here));
    const std::string before = One(holder, root);
    {
      DB compact = Raw(File(here));
      ExecOK(compact, "VACUUM");
    }
    ASSERT_NE(One(holder, root), before) << "the VACUUM left the stamp where it was: nothing tested";
    EXPECT_TRUE(CheckIdentity(File(here)));
    EXPECT_EQ(Roots(here), "/a,/b");
    Write(here, {"/c"});
    EXPECT_TRUE(CheckIdentity(File(here)));
    // The holder dies: no checkpoint, its shared index gone with it.
    ASSERT_EQ(sqlite3_db_config(holder.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  fs::remove(File(here) + "-shm");
  ASSERT_TRUE(fs::exists(File(here) + "-wal"));
  EXPECT_TRUE(CheckIdentity(File(here)));
  EXPECT_EQ(Roots(here), "/a,/b,/c");
  Write(here, {"/d"});
  EXPECT_EQ(Roots(here), "/a,/b,/c,/d");
}

// A second open in a process whose first handle is still open (a push records a commit while
// its own store is open) keeps the first handle's lock on the file: another process's last
// close then leaves the log alone, and what the first handle writes afterwards is kept.
TEST(DatabaseOpen, SecondOpenKeepsTheFirstHandlesLock) {
  test::TempHome home;
  auto first = Open();
  ASSERT_TRUE(first) << first.error().message;
  TuneForHook(*first);
  ExecOK(*first, "INSERT INTO initialized_repos (root_path, created_at, updated_at) VALUES ('/a', 1, 1)");
  {
    auto second = Open();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(One(*second, "SELECT count(*) FROM initialized_repos"), "1");
  }
  // The sqlite3 program checkpoints and removes the log when it closes the last handle.
  auto other = platform::Run({"sqlite3", DBPath(), "SELECT count(*) FROM initialized_repos;"});
  ASSERT_TRUE(other && other->ok()) << (other ? other->err : other.error().message);
  EXPECT_TRUE(std::filesystem::exists(DBPath() + "-wal"))
      << "another process took the log from an open handle";
  ExecOK(*first, "INSERT INTO initialized_repos (root_path, created_at, updated_at) VALUES ('/b', 2, 2)");
  ASSERT_TRUE(first->Close());

  DB reader = Raw(DBPath());
  EXPECT_EQ(One(reader, "SELECT group_concat(root_path) FROM initialized_repos"), "/a,/b");
  EXPECT_EQ(One(reader, "PRAGMA integrity_check"), "ok");
}

TEST(DatabaseOpen, EightProcessesOpenAFreshDatabaseAtOnce) {
  test::TempHome home;
  auto codes = OpenConcurrently(8);
  EXPECT_EQ(codes, std::vector<int>(8, 0));
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(ColumnLines(*db, false), kFreshColumns);
  EXPECT_EQ(One(*db, "PRAGMA integrity_check"), "ok");
}

// The check reads the file as it is: a log of commits not yet written back stays a log, and a
// damaged page is reported, not repaired. So is an index that lost its rows, which SQLite's
// quick check passes.
TEST(DatabaseIntegrityCheck, ReportsDamageAndChangesNothing) {
  test::TempHome home;
  namespace fs = std::filesystem;
  const std::string live = home.Root() + "/live.db", logged = home.Root() + "/logged.db",
                    damaged = home.Root() + "/damaged.db", unindexed = home.Root() + "/unindexed.db";
  const auto budget = std::chrono::seconds(30);
  {
    DB db = Raw(live);
    ExecOK(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x TEXT NOT NULL);");
    ExecOK(db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    // A copy taken while the writer still holds its log: what a process that ended leaves.
    fs::copy_file(live, logged);
    fs::copy_file(live + "-wal", logged + "-wal");
    ExecOK(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    fs::copy_file(live, damaged);
  }
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    const std::string zeros(4096, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  {
    // The index's definition changed under its entries: every row is missing from it.
    DB db = Raw(unindexed);
    ExecOK(db, "CREATE TABLE t(a, b); CREATE INDEX ti ON t(a); INSERT INTO t VALUES (1, 2), (3, 4);");
    ExecOK(db,
           "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE INDEX ti ON t(b)' WHERE name = "
           "'ti';");
  }
  {
    DB db = Raw(unindexed);
    ASSERT_EQ(One(db, "PRAGMA quick_check"), "ok");
  }

  for (const std::string& path : {live, logged}) {
    const std::string before = test::ReadAll(path);
    const std::string log = fs::exists(path + "-wal") ? test::ReadAll(path + "-wal") : "";
    auto st = IntegrityCheck(path, budget, {});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->whole);
    EXPECT_EQ(test::ReadAll(path), before) << path;
    EXPECT_EQ(fs::exists(path + "-wal") ? test::ReadAll(path + "-wal") : "", log) << path;
  }
  std::error_code ec;
  EXPECT_GT(fs::file_size(logged + "-wal", ec), 0u) << "the log was written back";

  for (const auto& [path, finding] : {std::pair{damaged, std::string("Page 2: ")},
                                      std::pair{unindexed, std::string("missing from index ti")}}) {
    SCOPED_TRACE(path);
    const std::string before = test::ReadAll(path);
    auto st = IntegrityCheck(path, budget, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kCorrupt));
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(path + " is damaged: "));
    EXPECT_THAT(st.error().text(), ::testing::HasSubstr(finding));
    EXPECT_THAT(st.error().text(), ::testing::Not(::testing::HasSubstr("***")));
    EXPECT_EQ(test::ReadAll(path), before);
  }

  auto missing = IntegrityCheck(home.Root() + "/missing.db", budget, {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrorKind::kCorrupt));
  EXPECT_FALSE(fs::exists(home.Root() + "/missing.db"));
}

// A store too large to check whole in its budget is checked table by table in what is left,
// records before payloads, and says which tables it did not get to; a stopped check covers
// nothing. Neither is damage.
TEST(DatabaseIntegrityCheck, ALargeStoreIsCheckedInPartAndSaysWhat) {
  test::TempHome home;
  {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    ExecOK(*db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
           "INSERT INTO capture_sessions (id, session_id, tool, created_at, payload_json) "
           "SELECT 'r' || i, 's' || i, 'claude', i, randomblob(2000000) FROM n");
  }
  auto whole = IntegrityCheck(DBPath(), std::chrono::seconds(60), {});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->whole);
  EXPECT_GT(whole->bytes, 75 << 20);

  auto part = IntegrityCheck(DBPath(), std::chrono::milliseconds(4), {});
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_FALSE(part->whole);
  ASSERT_FALSE(part->unchecked.empty());
  EXPECT_EQ(part->unchecked.back(), "session_contexts") << "payload tables come last";
  for (const auto& table : part->unchecked) {
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'"),
              "1")
        << table;
  }

  std::stop_source stop;
  stop.request_stop();
  auto stopped = IntegrityCheck(DBPath(), std::chrono::seconds(60), stop.get_token());
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(stopped->whole);
}

}  // namespace
}  // namespace vorn::storage
