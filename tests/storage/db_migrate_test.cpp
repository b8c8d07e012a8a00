// A database written by an older version: tables without the later columns, some tables missing,
// repositories without a common directory, polluted change ids with rows depending on them, and
// the self-report session. Open must bring it up to date and leave it consistent.
#include <filesystem>

#include "base/crypto.h"
#include "storage/capture_stage.h"
#include "storage/db.h"
#include "storage_test_util.h"
#include "support/temp_home.h"

namespace vorn::storage {
namespace {

using namespace testutil;

// Polluted change ids start with this text. The tests append a newline and an id, blanks, or
// nothing. They expect whatever follows the banner, trimmed, to become the id: the banner, a
// newline and "abc" give "abc".
const std::string kBanner = "Done importing changes from the underlying Git repo.";

// The column order matters, because several inserts in WriteOldDatabase give values without naming
// columns (requests, cursor_messages, session_contexts, demux_proposals and both capture tables).
// The columns the test later expects to be filled in are absent here, such as git_common_dir on
// repos, head_commit_id on stacks, and jj_change_id and commit_id on stack_changes. The UNIQUE
// constraints are what make merging two changes hard: dependent rows of both can collide once they
// name the same change.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, ended_at INTEGER, command TEXT NOT NULL,
  cwd TEXT NOT NULL, client_pid INTEGER, exit_code INTEGER, vorn_version TEXT NOT NULL);
CREATE TABLE requests (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id), created_at INTEGER NOT NULL,
  provider TEXT NOT NULL, endpoint TEXT NOT NULL, method TEXT NOT NULL, model TEXT, request_body BLOB NOT NULL,
  request_headers TEXT NOT NULL);
CREATE TABLE responses (id TEXT PRIMARY KEY, request_id TEXT NOT NULL REFERENCES requests(id),
  created_at INTEGER NOT NULL, completed_at INTEGER NOT NULL, status_code INTEGER NOT NULL, response_body BLOB NOT NULL,
  response_headers TEXT NOT NULL, is_streaming INTEGER NOT NULL, duration_ms INTEGER NOT NULL,
  provider_request_id TEXT, finish_reason TEXT, input_tokens INTEGER, output_tokens INTEGER,
  cache_read_tokens INTEGER, cache_write_tokens INTEGER, error TEXT);
CREATE TABLE repos (id INTEGER PRIMARY KEY AUTOINCREMENT, root_path TEXT NOT NULL UNIQUE, backend TEXT NOT NULL,
  default_remote TEXT, default_branch TEXT, remote_url TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE changes (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  jj_change_id TEXT NOT NULL, current_commit_id TEXT NOT NULL, description TEXT NOT NULL, parent_change_id TEXT,
  status TEXT NOT NULL, first_seen_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(repo_id, jj_change_id));
CREATE TABLE stacks (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  name TEXT NOT NULL, bookmark_name TEXT NOT NULL, base_ref TEXT NOT NULL, base_commit_id TEXT NOT NULL,
  head_change_id TEXT, remote_name TEXT, remote_ref TEXT, github_pr_url TEXT, status TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(repo_id, bookmark_name));
CREATE TABLE stack_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, stack_id INTEGER NOT NULL REFERENCES stacks(id),
  change_id INTEGER NOT NULL REFERENCES changes(id), position INTEGER NOT NULL, created_at INTEGER NOT NULL,
  UNIQUE(stack_id, change_id));
CREATE TABLE change_revisions (id INTEGER PRIMARY KEY AUTOINCREMENT, change_id INTEGER NOT NULL REFERENCES changes(id),
  jj_commit_id TEXT NOT NULL UNIQUE, jj_operation_id TEXT NOT NULL, changed_files_json TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE change_bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, change_id INTEGER NOT NULL REFERENCES changes(id),
  bookmark_name TEXT NOT NULL, remote_name TEXT, remote_ref TEXT, last_pushed_commit_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(change_id, bookmark_name));
CREATE TABLE change_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, change_id INTEGER NOT NULL REFERENCES changes(id),
  session_id TEXT NOT NULL REFERENCES sessions(id), created_at INTEGER NOT NULL, UNIQUE(change_id, session_id));
CREATE TABLE change_session_provenance (id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id), session_id TEXT NOT NULL REFERENCES sessions(id),
  agent_tool TEXT NOT NULL, provider TEXT NOT NULL, model_id TEXT NOT NULL, source TEXT, process_name TEXT,
  created_at INTEGER NOT NULL, UNIQUE(change_id, session_id, agent_tool, provider, model_id));
CREATE TABLE session_contexts (session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  tool TEXT NOT NULL, model TEXT, format TEXT NOT NULL, content_json BLOB NOT NULL, captured_at INTEGER NOT NULL);
CREATE TABLE session_event_attributions (id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id), tool TEXT NOT NULL, session_id TEXT NOT NULL REFERENCES sessions(id),
  event_fingerprint TEXT NOT NULL, change_id INTEGER NOT NULL REFERENCES changes(id), stack_bookmark TEXT,
  attributed_via TEXT NOT NULL, confidence REAL, created_at INTEGER NOT NULL,
  UNIQUE(repo_id, tool, session_id, event_fingerprint));
CREATE TABLE demux_proposals (id TEXT PRIMARY KEY, repo_id INTEGER NOT NULL REFERENCES repos(id),
  base_change_id TEXT NOT NULL, status TEXT NOT NULL, payload_json TEXT NOT NULL, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, applied_at INTEGER);
CREATE TABLE change_demux_evidence (id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id), demux_proposal_id TEXT NOT NULL REFERENCES demux_proposals(id),
  revision_proposal_id TEXT NOT NULL, intent TEXT NOT NULL, files_json TEXT NOT NULL, hunk_ids_json TEXT NOT NULL,
  use_hunks INTEGER NOT NULL, confidence REAL NOT NULL, provenance_status TEXT NOT NULL, evidence_json TEXT NOT NULL,
  created_at INTEGER NOT NULL, UNIQUE(change_id));
CREATE TABLE semantic_labels (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  label TEXT NOT NULL, aliases_json TEXT NOT NULL, sources_json TEXT NOT NULL, seen_count INTEGER NOT NULL,
  accepted_count INTEGER NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  UNIQUE(repo_id, label));
CREATE TABLE semantic_label_links (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  label_id INTEGER NOT NULL REFERENCES semantic_labels(id), demux_proposal_id TEXT, revision_proposal_id TEXT,
  change_id INTEGER REFERENCES changes(id), stack_bookmark TEXT, source TEXT NOT NULL, score REAL NOT NULL,
  accepted INTEGER NOT NULL, evidence_json TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE modify_events (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  target_change_id INTEGER NOT NULL REFERENCES changes(id), previous_current_change_id INTEGER,
  jj_operation_id TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE pushes (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL REFERENCES repos(id),
  remote_name TEXT, branch_name TEXT, head_commit_id TEXT NOT NULL, current_change_id INTEGER REFERENCES changes(id),
  created_at INTEGER NOT NULL);
CREATE TABLE cursor_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id),
  created_at INTEGER NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL, raw_json BLOB NOT NULL, input_tokens INTEGER,
  output_tokens INTEGER);
CREATE TABLE capture_extracts (id TEXT PRIMARY KEY, repo_root TEXT NOT NULL, ref_range TEXT NOT NULL,
  payload_json BLOB NOT NULL, created_at INTEGER NOT NULL, uploaded_at INTEGER, upload_error TEXT);
CREATE TABLE capture_sessions (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, tool TEXT NOT NULL,
  payload_json BLOB NOT NULL, created_at INTEGER NOT NULL, uploaded_at INTEGER, upload_error TEXT);
)sql";

// Paths of the four repository roots in their clean form, all inside the test's temporary home.
// The database gets untidy spellings of the last two, so the expected values are built from these
// fields and not from the stored root_path.
struct Fixture {
  std::string main_repo, worktree, plain_dir, missing;
};

// Repositories 1 (a main checkout), 2 (its linked worktree), 3 (a folder outside any repository)
// and 4 (a path that does not exist, written uncleaned). Changes 1..4 in repository 1, 5 in 2.
Fixture WriteOldDatabase(const test::TempHome& home) {
  Fixture f;
  f.main_repo = home.Root() + "/repo";
  f.worktree = home.Root() + "/wt";
  f.missing = home.Root() + "/missing";
  f.plain_dir = home.Root() + "/plain";
  // The path in f.missing gets no directory. Git cannot be asked about it, so its common directory
  // can come from nothing but the stored path.
  std::filesystem::create_directories(f.main_repo);
  std::filesystem::create_directories(f.plain_dir);
  Git({"init", "-q", "-b", "main", f.main_repo});
  // The branch of the linked worktree needs a commit to start from, and an empty one is enough.
  Git({"-C", f.main_repo, "commit", "-q", "--allow-empty", "-m", "first"});
  // The worktree has a root of its own but shares the main checkout's .git, so repositories 1 and
  // 2 must end up with the same common directory.
  Git({"-C", f.main_repo, "worktree", "add", "-q", "-b", "feature", f.worktree});

  // SQLite creates a database file that is not there, but not the folder around it.
  std::filesystem::create_directories(home.VornHome());
  // The statements in kOldSchema are plain CREATE TABLE, which fail on a table that exists, so
  // this connection has to start from an empty database. It must also leave foreign keys
  // unenforced, since some rows below name sessions, changes and a repository that do not exist.
  DB db = Raw(*DefaultDBPath());
  ExecOK(db, kOldSchema);
  // Makes an SQL string literal and doubles quotes inside it, so that it's becomes 'it''s' and a
  // temporary path with a quote cannot end the literal early.
  auto q = [](const std::string& s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; };
  // Cleans to 'abc', which change 1 of the same repository already holds. A plain rename would
  // break UNIQUE(repo_id, jj_change_id), so this value forces a merge.
  const std::string polluted = q(kBanner + "\nabc");
  // Roots 3 and 4 are stored uncleaned on purpose. The trailing slash of 3 must go, and
  // "missing//a/../b/" must come out as "missing/b".
  ExecOK(db,
         "INSERT INTO repos (id, root_path, backend, created_at, updated_at) VALUES "
         "(1, " +
             q(f.main_repo) + ", 'git', 1, 1), (2, " + q(f.worktree) +
             ", 'git', 1, 1), "
             "(3, " +
             q(f.plain_dir + "/") + ", 'git', 1, 1), (4, " + q(f.missing + "//a/../b/") + ", 'jj', 1, 1)");
  // Sessions s1 and s2 are the controls: their rows must survive while the self-report session and
  // its dependants are removed.
  ExecOK(db,
         "INSERT INTO sessions (id, created_at, command, cwd, vorn_version) VALUES "
         "('s1', 1, 'claude', '/w', 'v0'), ('s2', 1, 'codex', '/w', 'v0'), "
         "('vorn-commit-self-report', 1, 'vorn', '/w', 'v0')");
  // Change 2 cleans to 'abc' and merges into 1, which keeps the earlier first_seen_at (10, not 20)
  // and takes the later updated_at (30) with the other values of 2. Change 3 loses its line break
  // and blanks and becomes 'xyz'. Change 4 has no id after the banner and stays. Change 5 loses
  // its trailing blanks and so equals change 4's id, which is allowed because it belongs to
  // repository 2.
  ExecOK(db,
         "INSERT INTO changes (id, repo_id, jj_change_id, current_commit_id, description, parent_change_id, "
         "status, "
         "first_seen_at, updated_at) VALUES "
         "(1, 1, 'abc', 'c-old', 'clean', NULL, 'open', 10, 10), "
         "(2, 1, " +
             polluted +
             ", 'c-new', 'polluted', 'par', 'merged', 20, 30), "
             "(3, 1, " +
             q(kBanner + "\r\n  xyz \n") +
             ", 'c3', 'renamed', NULL, 'open', 5, 5), "
             "(4, 1, " +
             q(kBanner) +
             ", 'c4', 'banner only', NULL, 'open', 5, 5), "
             "(5, 2, " +
             q(kBanner + " \t ") + ", 'c5', 'banner and blanks', NULL, 'open', 5, 5)");
  // The two commit ids differ, so both revisions can hang off change 1 after the merge without
  // touching UNIQUE(jj_commit_id).
  ExecOK(db,
         "INSERT INTO change_revisions (change_id, jj_commit_id, jj_operation_id, changed_files_json, "
         "created_at) "
         "VALUES (1, 'c-old', 'op', '[]', 1), (2, 'c-new', 'op', '[]', 2)");
  // Once 2 becomes 1, the two s1 rows collide and one has to go, while the s2 row can simply move.
  // The 'ghost' session and change 99 do not exist, so those rows are orphans that would fail a
  // foreign key check.
  ExecOK(db,
         "INSERT INTO change_sessions (change_id, session_id, created_at) VALUES "
         "(1, 's1', 100), (2, 's1', 200), (2, 's2', 300), (1, 'vorn-commit-self-report', 1), "
         "(1, 'ghost', 1), (99, 's1', 1)");
  // The first two rows differ in nothing but change and time, so they collide after the merge. The
  // 'cursor' row names s2 on change 1, where change_sessions has no such pair before the merge:
  // that pair arrives later from change 2.
  ExecOK(db,
         "INSERT INTO change_session_provenance (change_id, session_id, agent_tool, provider, model_id, "
         "created_at) "
         "VALUES (1, 's1', 'claude', 'anthropic', 'm1', 100), (2, 's1', 'claude', 'anthropic', 'm1', 200), "
         "(2, 's2', 'codex', 'openai', 'm2', 300), (1, 's2', 'cursor', 'x', 'unlinked', 1), "
         "(1, 'vorn-commit-self-report', 'vorn', '', '', 1)");
  ExecOK(db,
         "INSERT INTO session_contexts VALUES ('vorn-commit-self-report', 'vorn', NULL, 'json', x'7b7d', 1)");
  // Request r1 goes with the self-report session and r2 stays with s1. The responses below are
  // tied to a session through their request alone, so removing them takes one more step than
  // removing the requests.
  ExecOK(db,
         "INSERT INTO requests VALUES ('r1', 'vorn-commit-self-report', 1, 'p', '/e', 'POST', NULL, x'00', "
         "'{}'), "
         "('r2', 's1', 1, 'anthropic', '/e', 'POST', 'm1', x'00', '{}')");
  ExecOK(db,
         "INSERT INTO responses (id, request_id, created_at, completed_at, status_code, response_body, "
         "response_headers, is_streaming, duration_ms) VALUES ('resp1', 'r1', 1, 1, 200, x'00', '{}', 0, 1), "
         "('resp2', 'r2', 1, 1, 200, x'00', '{}', 0, 1)");
  ExecOK(db,
         "INSERT INTO cursor_messages VALUES ('m1', 'vorn-commit-self-report', 1, 'user', 'hi', x'00', NULL, "
         "NULL)");
  // One row for each outcome: fp1 moves from change 2 to change 1, fp2 leaves with the self-report
  // session, and fp3 goes because there is no repository 7.
  ExecOK(db,
         "INSERT INTO session_event_attributions (repo_id, tool, session_id, event_fingerprint, change_id, "
         "attributed_via, created_at) VALUES (1, 'claude', 's1', 'fp1', 2, 'hunk', 1), "
         "(1, 'vorn', 'vorn-commit-self-report', 'fp2', 1, 'hunk', 1), (7, 'claude', 's1', 'fp3', 1, 'hunk', "
         "1)");
  ExecOK(db, "INSERT INTO demux_proposals VALUES ('dp1', 1, 'abc', 'applied', '{}', 1, 1, NULL)");
  // Change 1 has no evidence of its own, so this row can move to it without breaking
  // UNIQUE(change_id). Its proposal 'dp1' exists, unlike the one in
  // EvidenceNamingAMissingProposalDoesNotBlockOpen.
  ExecOK(db,
         "INSERT INTO change_demux_evidence (change_id, demux_proposal_id, revision_proposal_id, intent, "
         "files_json, "
         "hunk_ids_json, use_hunks, confidence, provenance_status, evidence_json, created_at) "
         "VALUES (2, 'dp1', 'rp1', 'intent', '[]', '[]', 1, 0.5, 'explicit', '{}', 1)");
  ExecOK(db,
         "INSERT INTO semantic_labels (id, repo_id, label, aliases_json, sources_json, seen_count, "
         "accepted_count, "
         "confidence, created_at, updated_at) VALUES (1, 1, 'auth', '[]', '[]', 1, 0, 0.5, 1, 1)");
  ExecOK(db,
         "INSERT INTO semantic_label_links (repo_id, label_id, change_id, source, score, accepted, "
         "evidence_json, "
         "created_at) VALUES (1, 1, 2, 'model', 0.5, 1, '{}', 1)");
  ExecOK(db,
         "INSERT INTO pushes (repo_id, head_commit_id, current_change_id, created_at) VALUES (1, 'c-new', 2, "
         "1)");
  // Both change columns name the polluted change 2, so a merge that repoints just one of them is
  // caught.
  ExecOK(db,
         "INSERT INTO modify_events (repo_id, target_change_id, previous_current_change_id, jj_operation_id, "
         "created_at) VALUES (1, 2, 2, 'op', 1)");
  // Three kinds of head: the polluted text, which must follow the cleaned id; an id no change has,
  // which must stay as it is; and NULL.
  ExecOK(db,
         "INSERT INTO stacks (id, repo_id, name, bookmark_name, base_ref, base_commit_id, head_change_id, "
         "status, "
         "created_at, updated_at) VALUES (1, 1, 'main', 'main', 'origin/main', 'b', " +
             polluted +
             ", 'open', 1, 1), "
             "(2, 1, 'feat', 'feat', 'main', 'b', 'xyz-missing', 'open', 1, 1), "
             "(3, 2, 'wt', 'feature', 'main', 'b', NULL, 'open', 1, 1)");
  // Stack 1 holds both the clean and the polluted change, which would break UNIQUE(stack_id,
  // change_id) once they are one. Stack 2 holds the polluted one alone, so its entry just moves.
  ExecOK(db,
         "INSERT INTO stack_changes (stack_id, change_id, position, created_at) VALUES "
         "(1, 1, 1, 1), (1, 2, 2, 1), (2, 2, 1, 1)");
  // Both changes have a 'main' bookmark, so one of the two must give way in the merge. 'feat'
  // exists on change 2 alone and moves over.
  ExecOK(db,
         "INSERT INTO change_bookmarks (change_id, bookmark_name, last_pushed_commit_id, created_at, "
         "updated_at) "
         "VALUES (1, 'main', 'c-old', 1, 1), (2, 'main', 'c-new', 1, 1), (2, 'feat', 'c-new', 1, 1)");
  // The payload x'7b7d' is the two bytes "{}", which the test later reads back in hex to see that
  // adding columns left staged data alone.
  ExecOK(db, "INSERT INTO capture_extracts VALUES ('e1', '/r', 'a..b', x'7b7d', 1, NULL, NULL)");
  ExecOK(db, "INSERT INTO capture_sessions VALUES ('cs1', 's1', 'claude', x'7b7d', 1, NULL, NULL)");
  return f;
}

// Asks git itself, so the expected value does not depend on the code under test. The absolute
// format is needed because git may otherwise answer with a path relative to the root, such as
// ".git". Trimming removes the line break that ends git's output.
std::string GitCommonDir(const std::string& root) {
  return base::path::Clean(
      base::TrimSpace(Git({"-C", root, "rev-parse", "--path-format=absolute", "--git-common-dir"}).out));
}

// Opens a new database in a folder of its own and returns its columns as the shape a migrated
// database must reach. It switches VORN_HOME for that, so a caller can prepare its old database
// before or after this call.
std::vector<std::string> FreshColumnsSorted(test::TempHome& home) {
  home.Set("VORN_HOME", home.Root() + "/fresh");
  auto fresh = Open();
  EXPECT_TRUE(fresh);
  auto cols = ColumnLines(*fresh, true);
  // Without this, the next Open in the test would find the fresh database and the old one would go
  // unmigrated.
  home.Set("VORN_HOME", home.VornHome());
  return cols;
}

// The first Open runs the whole migration, and the checks then go table by table through the rows
// WriteOldDatabase left. At the end the database is closed and opened again, to show that a second
// Open changes neither the catalogue nor the changes.
TEST(DatabaseMigration, OldShapeIsBroughtUpToDateAndRepaired) {
  test::TempHome home;
  Fixture f = WriteOldDatabase(home);
  auto expected_columns = FreshColumnsSorted(home);

  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;

  // Shape: every column of a fresh database, with its type, NOT NULL and default.
  std::vector<std::string> cols = ColumnLines(*db, true);
  // Both lists are sorted, so this compares which columns exist and how they are declared, not
  // their position in a table.
  std::sort(cols.begin(), cols.end());
  std::vector<std::string> fresh = expected_columns;
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(cols, fresh);
  // Six names are asked for and no two entries of the catalogue share a name, so a count of 6
  // means that each one is there.
  EXPECT_EQ(One(*db,
                "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_sessions_repo_root', "
                "'idx_change_bookmarks_name', 'idx_stacks_head_commit', 'idx_capture_extracts_shareable', "
                "'idx_capture_sessions_shareable', 'semantic_label_fts')"),
            "6");
  // Session s1 was written before these columns existed, so the values can only be the defaults
  // that came with them.
  EXPECT_EQ(One(*db, "SELECT models_json, input_tokens, cache_write_tokens FROM sessions WHERE id = 's1'"),
            "[]|0|0");

  // Repository identities.
  std::string common = GitCommonDir(f.worktree);
  // Checks the fixture too: seen from the linked worktree, the common directory has to be the main
  // checkout's .git.
  EXPECT_EQ(common, f.main_repo + "/.git");
  // Where git gives no answer, the cleaned root stands in for the common directory: 3 loses its
  // slash and 4 becomes "missing/b".
  EXPECT_EQ(
      Rows(*db, "SELECT id, git_common_dir FROM repos ORDER BY id"),
      (std::vector<std::string>{"1|" + common, "2|" + common, "3|" + f.plain_dir, "4|" + f.missing + "/b"}));

  // Polluted ids: 2 merged into 1, 3 renamed, 4 (banner alone) untouched, 5 becomes the bare banner.
  EXPECT_EQ(
      Rows(*db,
           "SELECT id, repo_id, jj_change_id, current_commit_id, description, parent_change_id, status, "
           "first_seen_at, updated_at FROM changes ORDER BY id"),
      (std::vector<std::string>{"1|1|abc|c-new|polluted|par|merged|10|30", "3|1|xyz|c3|renamed|NULL|open|5|5",
                                "4|1|" + kBanner + "|c4|banner only|NULL|open|5|5",
                                "5|2|" + kBanner + "|c5|banner and blanks|NULL|open|5|5"}));
  // Both revisions survive the merge and keep their order, since nothing between them collides.
  EXPECT_EQ(Rows(*db, "SELECT change_id, jj_commit_id FROM change_revisions ORDER BY id"),
            (std::vector<std::string>{"1|c-old", "1|c-new"}));
  // Six rows become two. For s1 the row of change 1 stays with time 100 and the one with 200 is
  // dropped; s2 arrives from change 2 with its own time, 300.
  EXPECT_EQ(Rows(*db, "SELECT change_id, session_id, created_at FROM change_sessions ORDER BY session_id"),
            (std::vector<std::string>{"1|s1|100", "1|s2|300"}));
  // Five rows become two. The 'cursor' row must be gone although change 1 is linked to s2 by now,
  // so rows without a link have to be dropped before the merge brings that link over.
  EXPECT_EQ(Rows(*db,
                 "SELECT change_id, session_id, agent_tool, model_id FROM change_session_provenance "
                 "ORDER BY session_id"),
            (std::vector<std::string>{"1|s1|claude|m1", "1|s2|codex|m2"}));
  EXPECT_EQ(One(*db, "SELECT change_id, revision_proposal_id FROM change_demux_evidence"), "1|rp1");
  EXPECT_EQ(One(*db, "SELECT current_change_id FROM pushes"), "1");
  // The previous_current_change_id column has no REFERENCES clause, so the foreign key check
  // further down would not notice it still naming change 2. This comparison is what covers it.
  EXPECT_EQ(One(*db, "SELECT target_change_id, previous_current_change_id FROM modify_events"), "1|1");
  EXPECT_EQ(One(*db, "SELECT change_id FROM session_event_attributions"), "1");
  EXPECT_EQ(One(*db, "SELECT change_id FROM semantic_label_links"), "1");
  // Three bookmarks become two, because 'main' existed on both changes.
  EXPECT_EQ(Rows(*db, "SELECT change_id, bookmark_name FROM change_bookmarks ORDER BY bookmark_name"),
            (std::vector<std::string>{"1|feat", "1|main"}));

  // Stacks: the head follows the clean id; copies are backfilled; a missing head change stays NULL.
  EXPECT_EQ(Rows(*db, "SELECT id, head_change_id, head_commit_id FROM stacks ORDER BY id"),
            (std::vector<std::string>{"1|abc|c-new", "2|xyz-missing|NULL", "3|NULL|NULL"}));
  // The two entries of stack 1 have become one. The copied commit is c-new, the merged change's
  // current commit, so the copies have to be filled after the merge and not from the old row of
  // change 1.
  EXPECT_EQ(
      Rows(*db, "SELECT stack_id, change_id, jj_change_id, commit_id FROM stack_changes ORDER BY stack_id"),
      (std::vector<std::string>{"1|1|abc|c-new", "2|1|abc|c-new"}));

  // The self-report session and everything hanging off it are gone; other sessions' rows stay.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sessions WHERE id = 'vorn-commit-self-report'"), "0");
  EXPECT_EQ(Rows(*db, "SELECT id FROM requests"), std::vector<std::string>{"r2"});
  EXPECT_EQ(Rows(*db, "SELECT id FROM responses"), std::vector<std::string>{"resp2"});
  EXPECT_EQ(One(*db, "SELECT count(*) FROM cursor_messages"), "0");
  // The table held no other row than the self-report session's, so it must be empty.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM session_contexts"), "0");

  // Staged rows keep their data; the new columns are empty.
  EXPECT_EQ(One(*db, "SELECT id, revision_id, shareable_at, upload_attempts FROM capture_extracts"),
            "e1|NULL|NULL|NULL");
  // The attempt count of an old row is NULL and not 0, so code that compares or adds to it has to
  // allow for NULL.
  EXPECT_EQ(One(*db, "SELECT id, source_path, upload_attempts FROM capture_sessions"), "cs1|NULL|NULL");
  // Each table holds one row, so the join without a condition gives exactly one line.
  EXPECT_EQ(
      One(*db, "SELECT hex(e.payload_json), hex(s.payload_json) FROM capture_extracts e, capture_sessions s"),
      "7B7D|7B7D");

  // Needed beside integrity_check, which does not look at foreign keys. It covers the orphans of
  // the fixture and the references the merge had to move.
  EXPECT_TRUE(Rows(*db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(One(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(One(*db, "PRAGMA user_version"), std::to_string(kSchemaVersion));

  // Taken before closing, as the state the second Open must reproduce. The rows are compared as
  // well as the catalogue, because a repair that ran twice could change data and leave the shape
  // intact.
  auto catalogue = Catalogue(*db);
  auto changes = Rows(*db, "SELECT * FROM changes ORDER BY id");
  ASSERT_TRUE(db->Close());
  auto again = Open();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(Catalogue(*again), catalogue);
  EXPECT_EQ(Rows(*again, "SELECT * FROM changes ORDER BY id"), changes);
}

// A database of the current shape that never got the marker (written by an older build) is
// still repaired on its first open.
TEST(DatabaseMigration, CurrentShapeWithoutMarkerIsRepaired) {
  test::TempHome home;
  // The repair asks git about the root: one that is not there, inside the test's own folder.
  const std::string root = home.Root() + "/r";
  {
    // The block ends the life of this handle before the database is opened again below.
    auto db = Open();
    ASSERT_TRUE(db);
    // The row is written without git_common_dir, as a build that does not know the column would
    // do.
    ExecOK(*db, "INSERT INTO repos (root_path, backend, created_at, updated_at) VALUES ('" + root +
                    "', 'git', 1, 1)");
    ExecOK(
        *db,
        "INSERT INTO changes (repo_id, jj_change_id, current_commit_id, description, status, first_seen_at, "
        "updated_at) VALUES (1, '" +
            kBanner + "\nid1', 'c', 'd', 'open', 1, 1)");
    // Comes last, since Open has already stored the current version. With 0 in its place, the next
    // Open treats the database as one that was not repaired yet.
    ExecOK(*db, "PRAGMA user_version = 0");
  }
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  // The polluted id has no clean twin here, so the change is renamed in place. The folder does not
  // exist, so its own path serves as the common directory.
  EXPECT_EQ(One(*db, "SELECT jj_change_id, (SELECT git_common_dir FROM repos) FROM changes"), "id1|" + root);
  EXPECT_EQ(One(*db, "PRAGMA user_version"), std::to_string(kSchemaVersion));
}

// A polluted change whose evidence row names a proposal that is gone: the merge cannot copy
// that row (the foreign key would fail every open); it is removed with the polluted change.
TEST(DatabaseMigration, EvidenceNamingAMissingProposalDoesNotBlockOpen) {
  test::TempHome home;
  const std::string root = home.Root() + "/r";
  {
    // Open builds the current shape first, and the damaged rows are then written into it by hand.
    auto db = Open();
    ASSERT_TRUE(db);
    // Has to come before the evidence row that names 'gone', which an enforcing connection would
    // refuse. The setting belongs to this connection and is not stored in the file, so the Open
    // under test is not affected by it.
    ExecOK(*db, "PRAGMA foreign_keys = OFF");
    ExecOK(*db, "INSERT INTO repos (root_path, backend, created_at, updated_at) VALUES ('" + root +
                    "', 'git', 1, 1)");
    // Change 2 cleans to 'id1' and must merge into 1, while 3 has no twin and is renamed to 'id3'.
    ExecOK(*db,
           "INSERT INTO changes (id, repo_id, jj_change_id, current_commit_id, description, status, "
           "first_seen_at, updated_at) VALUES (1, 1, 'id1', 'c1', 'clean', 'open', 1, 1), "
           "(2, 1, '" +
               kBanner +
               "\nid1', 'c2', 'polluted', 'open', 2, 2), "
               "(3, 1, '" +
               kBanner + "\nid3', 'c3', 'renamed', 'open', 3, 3)");
    ExecOK(*db, "INSERT INTO demux_proposals VALUES ('kept', 1, 'id1', 'applied', '{}', 1, 1, NULL)");
    // The second row is the control. Its proposal exists and its change is renamed, not merged, so
    // the repair must leave it; a repair that cleared all evidence would fail on it.
    ExecOK(*db,
           "INSERT INTO change_demux_evidence (change_id, demux_proposal_id, revision_proposal_id, intent, "
           "files_json, hunk_ids_json, use_hunks, confidence, provenance_status, evidence_json, created_at) "
           "VALUES (2, 'gone', 'rp-gone', 'i', '[]', '[]', 1, 0.5, 'explicit', '{}', 1), "
           "(3, 'kept', 'rp-kept', 'i', '[]', '[]', 1, 0.5, 'explicit', '{}', 1)");
    ExecOK(*db, "PRAGMA user_version = 0");
  }
  // The first pass repairs the database. The second shows that the repaired state opens again and
  // stays the same.
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    // Change 1 survives with c2, the newer commit of its polluted twin, even though the twin's
    // evidence could not come along.
    EXPECT_EQ(Rows(*db, "SELECT id, jj_change_id, current_commit_id FROM changes ORDER BY id"),
              (std::vector<std::string>{"1|id1|c2", "3|id3|c3"}));
    EXPECT_EQ(Rows(*db, "SELECT change_id, demux_proposal_id FROM change_demux_evidence"),
              std::vector<std::string>{"3|kept"});
    EXPECT_TRUE(Rows(*db, "PRAGMA foreign_key_check").empty());
  }
}

// The capture tables as the previous shape had them: payload_json in the middle of the row, and
// no table of complete parses.
constexpr const char* kPayloadInTheMiddle = R"sql(
DROP TABLE capture_session_parses;
DROP TABLE capture_extracts;
DROP TABLE capture_sessions;
CREATE TABLE capture_extracts (id TEXT PRIMARY KEY, repo_root TEXT NOT NULL, ref_range TEXT NOT NULL,
  payload_json BLOB NOT NULL, created_at INTEGER NOT NULL, revision_id TEXT, content_hash TEXT, shareable_at INTEGER,
  acceptor_name TEXT, acceptor_email TEXT, attested_at INTEGER, uploaded_at INTEGER, upload_error TEXT,
  upload_attempts INTEGER);
CREATE INDEX idx_capture_extracts_pending ON capture_extracts(uploaded_at, created_at);
CREATE INDEX idx_capture_extracts_shareable ON capture_extracts(shareable_at, uploaded_at, created_at);
CREATE TABLE capture_sessions (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, tool TEXT NOT NULL,
  payload_json BLOB NOT NULL, raw_blob BLOB, source_path TEXT, source_bytes INTEGER, source_mtime INTEGER,
  bad_lines INTEGER, created_at INTEGER NOT NULL, revision_id TEXT, content_hash TEXT, shareable_at INTEGER,
  acceptor_name TEXT, acceptor_email TEXT, attested_at INTEGER, uploaded_at INTEGER, upload_error TEXT,
  upload_attempts INTEGER);
CREATE INDEX idx_capture_sessions_pending ON capture_sessions(uploaded_at, created_at);
CREATE INDEX idx_capture_sessions_shareable ON capture_sessions(shareable_at, uploaded_at, created_at);
CREATE INDEX idx_capture_sessions_by_tool ON capture_sessions(tool, session_id);
INSERT INTO capture_extracts VALUES
  ('e1', '/r', 'a..b', x'7b2261227d', 11, 'rev1', 'h1', 12, 'Ada', 'ada@x', 13, NULL, 'boom', 2),
  ('e2', '/r', 'b..c', '{"text":1}', 21, NULL, NULL, NULL, NULL, NULL, NULL, 24, NULL, NULL);
INSERT INTO capture_sessions (rowid, id, session_id, tool, payload_json, raw_blob, source_path, source_bytes,
  source_mtime, bad_lines, created_at, revision_id, content_hash, shareable_at, acceptor_name, acceptor_email,
  attested_at, uploaded_at, upload_error, upload_attempts) VALUES
  (7, 'cs1', 's1', 'claude', x'7b2262227d', x'00ff', '/t.jsonl', 5, 6, 1, 31, 'rev1', 'h2', 32, 'Ada', 'ada@x', 33,
   NULL, 'err', 1),
  (9, 'cs2', 's2', 'codex', x'', NULL, NULL, NULL, NULL, NULL, 41, NULL, NULL, NULL, NULL, NULL, NULL, 44, NULL,
   NULL);
PRAGMA user_version = 1;
)sql";

// Names its columns instead of using *, so that results from before and after the columns change
// places can be compared. typeof is there because hex shows the same digits for text and blob: row
// e2 stores its payload as text and must keep it so.
constexpr const char* kExtractValues =
    "SELECT rowid, id, repo_root, ref_range, typeof(payload_json), hex(payload_json), created_at, "
    "revision_id, "
    "content_hash, shareable_at, acceptor_name, acceptor_email, attested_at, uploaded_at, upload_error, "
    "upload_attempts FROM capture_extracts ORDER BY id";
// The rowids matter here. The sessions are stored under 7 and 9, so a rebuild that let SQLite
// number the rows afresh would give other values and show up.
constexpr const char* kSessionValues =
    "SELECT rowid, id, session_id, tool, typeof(payload_json), hex(payload_json), hex(raw_blob), "
    "source_path, "
    "source_bytes, source_mtime, bad_lines, created_at, revision_id, content_hash, shareable_at, "
    "acceptor_name, "
    "acceptor_email, attested_at, uploaded_at, upload_error, upload_attempts FROM capture_sessions ORDER BY "
    "id";

// cid is a column's position in its table, so the highest one is the last column. The table name
// is pasted into the SQL as it is, so pass plain names.
std::string LastColumn(DB& db, const std::string& table) {
  return One(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid DESC LIMIT 1");
}

// The capture tables of the previous shape are rebuilt with the payload last, once: every row,
// rowid, value and index stays, and a later migration finds them in order and leaves them be.
TEST(DatabaseMigration, CaptureTablesGetThePayloadLastOnce) {
  test::TempHome home;
  // Has to be called before the block below opens the database or after it is closed in full;
  // either way VORN_HOME is back on the test's own home when it returns.
  const auto fresh_columns = FreshColumnsSorted(home);
  std::vector<std::string> extracts, sessions, keys;
  {
    auto db = Open();
    ASSERT_TRUE(db);
    // Replaces the capture tables of a current database with the old layout and ends by setting
    // user_version to 1, without which the next Open would have no reason to migrate.
    ExecOK(*db, kPayloadInTheMiddle);
    // Values and keys are recorded from the old layout itself, so the later comparisons show what
    // the rebuild preserved and not merely what a fresh database looks like.
    extracts = Rows(*db, kExtractValues);
    sessions = Rows(*db, kSessionValues);
    keys = KeyLines(*db);
    // Makes sure the old layout is really in place. If the payload were last already, the test
    // would pass without a rebuild.
    ASSERT_EQ(LastColumn(*db, "capture_sessions"), "upload_attempts");
  }
  // Keeps the comparison of sessions below from passing on two empty lists.
  ASSERT_EQ(sessions.size(), 2u);

  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(LastColumn(*db, "capture_extracts"), "payload_json");
  EXPECT_EQ(LastColumn(*db, "capture_sessions"), "payload_json");
  // The order counts here: the rebuilt tables must match a fresh database without sorting the
  // result first.
  EXPECT_EQ(ColumnLines(*db, true), fresh_columns);
  EXPECT_EQ(Rows(*db, kExtractValues), extracts);
  EXPECT_EQ(Rows(*db, kSessionValues), sessions);
  EXPECT_EQ(KeyLines(*db), keys);  // idx_capture_sessions_by_tool included
  // A rebuild goes through a second table, and none whose name contains "rebuild" may be left in
  // the catalogue.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%rebuild%'"), "0");
  EXPECT_EQ(One(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(One(*db, "PRAGMA user_version"), std::to_string(kSchemaVersion));

  // A rebuild would write new catalogue entries for the tables.
  const std::string entries =
      "SELECT group_concat(rowid || ':' || name) FROM sqlite_master WHERE tbl_name LIKE 'capture_%'";
  const auto before = One(*db, entries);
  // Sends the next Open through the migration again, this time with the payload already last. The
  // decision to rebuild must therefore rest on the layout found and not on the version number
  // alone.
  ExecOK(*db, "PRAGMA user_version = 1");
  ASSERT_TRUE(db->Close());
  auto again = Open();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(One(*again, entries), before);
  EXPECT_EQ(Rows(*again, kSessionValues), sessions);
}

// The previous shape staged a copy of its push's payload in every extract row. The migration
// moves none of them (an old store is migrated without reading its payloads), every row reads
// its payload as before, through the store and through capture_extracts_full, and a row staged
// again gives up its copy for the shared one.
TEST(DatabaseMigration, ExtractRowsWithCopiesOfTheirPayloadReadAsBefore) {
  test::TempHome home;
  const std::string payload = "{\"hunkLinks\":[" + std::string(3000, ' ') + "]}";
  // Hashed directly, not through the store, so the rows can be written just as a build that kept
  // its own copies would have written them. The first 24 digits also go into the row ids.
  const std::string hash = base::crypto::Sha256Hex(payload);
  std::vector<std::string> stored;
  // Used unchanged on the table and, with the table name replaced, on the view. typeof and hex
  // together catch a payload that changes its type as well as one that changes its bytes.
  const std::string each =
      "SELECT id, typeof(payload_json), hex(payload_json) FROM capture_extracts ORDER BY id";
  {
    auto db = Open();
    ASSERT_TRUE(db);
    // Takes away what shared payloads need and sets the version back to 4, so the next Open has to
    // create the view and the table again around rows that already hold their payloads.
    ExecOK(*db,
           "DROP VIEW capture_extracts_full; DROP TABLE capture_extract_payloads; PRAGMA user_version = 4");
    // Three rows, each with a full copy of the same payload and the same hash. ?1 is bound to both
    // id and revision_id, so the revision is the long id here too, until r1 is staged again with
    // "r1".
    for (const char* rev : {"r1", "r2", "r3"})
      ASSERT_TRUE(
          db->Run("INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at, "
                  "revision_id, content_hash) VALUES (?1, '/r', 'a..b', ?2, 1, ?1, ?3)",
                  std::string(rev) + "-" + hash.substr(0, 24), Blob{payload}, hash));
    // Two awkward rows. 'text' holds its payload as text and has no hash. 'empty' has an empty
    // payload beside a hash, which looks just like a row whose payload is shared, but no shared
    // payload exists for it, so it must still read as empty.
    ExecOK(*db,
           "INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at, content_hash) "
           "VALUES "
           "('text', '/r', 'b..c', '{\"t\":1}', 2, NULL), ('empty', '/r', 'c..d', x'', 3, "
           "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855')");
    stored = Rows(*db, each);
  }
  // Three copies and the two rows above; this keeps the comparisons below from passing on empty
  // lists.
  ASSERT_EQ(stored.size(), 5u);
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(One(*db, "PRAGMA user_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(Rows(*db, each), stored);  // nothing moved
    auto full = each;
    // "capture_extracts" is 16 characters long and first occurs after FROM, so this swaps the
    // table for the view and leaves columns and order alone.
    full.replace(full.find("capture_extracts"), 16, "capture_extracts_full");
    EXPECT_EQ(Rows(*db, full), stored);
    EXPECT_EQ(One(*db, "PRAGMA integrity_check"), "ok");
  }
  auto db = Open();
  ASSERT_TRUE(db);
  // The handle moves into the stage, so from here on the database is reached through stage.db().
  CaptureStage stage(std::move(*db));
  auto pending = stage.PendingExtracts();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 5u);
  for (const auto& r : *pending)
    EXPECT_EQ(r.PayloadJSON, r.ID == "text" ? "{\"t\":1}" : r.ID == "empty" ? "" : payload) << r.ID;

  // Same id as the first copied row, so this updates that row instead of adding one, and its
  // payload goes to the shared table.
  ASSERT_TRUE(stage.StageExtracts(payload, {{.ID = "r1-" + hash.substr(0, 24),
                                             .RepoRoot = "/r",
                                             .RefRange = "a..b",
                                             .RevisionID = "r1",
                                             .ContentHash = hash}}));
  // The payload is 3016 bytes long (14, then 3000 blanks, then 2). Row r1 now holds 0 bytes, while
  // r2 and r3 keep their 3016, because staging one row does not touch others with the same hash.
  EXPECT_EQ(Rows(stage.db(),
                 "SELECT id, length(payload_json) FROM capture_extracts WHERE ref_range = 'a..b' "
                 "ORDER BY id"),
            (std::vector<std::string>{"r1-" + hash.substr(0, 24) + "|0",
                                      "r2-" + hash.substr(0, 24) + "|" + std::to_string(payload.size()),
                                      "r3-" + hash.substr(0, 24) + "|" + std::to_string(payload.size())}));
  // Through the view the shared row and the two copies cannot be told apart: three rows with one
  // distinct payload give "1 3".
  EXPECT_EQ(One(stage.db(),
                "SELECT count(DISTINCT payload_json) || ' ' || count(*) FROM capture_extracts_full "
                "WHERE ref_range = 'a..b'"),
            "1 3");
}

// Eight processes compete to migrate the same old file. Each must exit with 0, whether it did the
// work or found it done, and the result must be that of a single migration.
TEST(DatabaseMigration, EightProcessesOpenAnOldDatabaseAtOnce) {
  test::TempHome home;
  Fixture f = WriteOldDatabase(home);
  auto codes = OpenConcurrently(8);
  EXPECT_EQ(codes, std::vector<int>(8, 0));

  auto db = Open();
  ASSERT_TRUE(db);
  // Five changes were written and one was merged away. Any other number would mean the merge was
  // lost or applied to the wrong rows.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM changes"), "4");
  EXPECT_EQ(One(*db, "SELECT git_common_dir FROM repos WHERE id = 2"), f.main_repo + "/.git");
  // Rows left half moved by competing migrations would show up here as references to a change that
  // is gone.
  EXPECT_TRUE(Rows(*db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(One(*db, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vorn::storage
