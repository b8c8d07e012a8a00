/*
 * Holds the SQL texts that define the store and answers questions about them. One array maps each
 * table name to the statements that create it; Script joins them for a whole pass, Piece hands out
 * one, and CreateTableAs cuts a definition out under another name for a rebuild. Index texts that
 * need columns an old table lacks stand apart as constants, to be run after those columns exist.
 * At compile time the texts, the view apart, are scanned for the names they create, so the list of
 * expected objects follows from the SQL itself.
 */
#include "storage/schema.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace vorn::storage::schema {
namespace {

// Each table with its indexes. Columns that later migrations add (repos.git_common_dir,
// stacks.head_commit_id, stack_changes.jj_change_id/commit_id) and the indexes on them are
// not here: on an old table these statements run before those columns exist.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kPieces{{
    {"sessions", R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  ended_at INTEGER,
  command TEXT NOT NULL,
  cwd TEXT NOT NULL,
  client_pid INTEGER,
  exit_code INTEGER,
  vorn_version TEXT NOT NULL,
  source TEXT,
  process_name TEXT,
  parent_pid INTEGER,
  last_seen_at INTEGER,
  end_reason TEXT,
  repo_root TEXT,
  models_json TEXT NOT NULL DEFAULT '[]',
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {"requests", R"sql(
CREATE TABLE IF NOT EXISTS requests (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  created_at INTEGER NOT NULL,
  provider TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  method TEXT NOT NULL,
  model TEXT,
  request_body BLOB NOT NULL,
  request_headers TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_requests_session ON requests(session_id);
CREATE INDEX IF NOT EXISTS idx_requests_created ON requests(created_at);
)sql"},
    {"responses", R"sql(
CREATE TABLE IF NOT EXISTS responses (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL REFERENCES requests(id),
  created_at INTEGER NOT NULL,
  completed_at INTEGER NOT NULL,
  status_code INTEGER NOT NULL,
  response_body BLOB NOT NULL,
  response_headers TEXT NOT NULL,
  is_streaming INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  provider_request_id TEXT,
  finish_reason TEXT,
  input_tokens INTEGER,
  output_tokens INTEGER,
  cache_read_tokens INTEGER,
  cache_write_tokens INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_responses_request ON responses(request_id);
)sql"},
    {"repos", R"sql(
CREATE TABLE IF NOT EXISTS repos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_path TEXT NOT NULL UNIQUE,
  backend TEXT NOT NULL,
  default_remote TEXT,
  default_branch TEXT,
  authoring_base_ref TEXT,
  remote_url TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql"},
    {"initialized_repos", R"sql(
CREATE TABLE IF NOT EXISTS initialized_repos (
  root_path TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql"},
    {"changes", R"sql(
CREATE TABLE IF NOT EXISTS changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  jj_change_id TEXT NOT NULL,
  current_commit_id TEXT NOT NULL,
  description TEXT NOT NULL,
  parent_change_id TEXT,
  status TEXT NOT NULL,
  first_seen_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(repo_id, jj_change_id)
);
CREATE INDEX IF NOT EXISTS idx_changes_repo ON changes(repo_id);
)sql"},
    {"stacks", R"sql(
CREATE TABLE IF NOT EXISTS stacks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  name TEXT NOT NULL,
  bookmark_name TEXT NOT NULL,
  base_ref TEXT NOT NULL,
  base_commit_id TEXT NOT NULL,
  head_change_id TEXT,
  remote_name TEXT,
  remote_ref TEXT,
  github_pr_url TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(repo_id, bookmark_name)
);
CREATE INDEX IF NOT EXISTS idx_stacks_repo ON stacks(repo_id);
CREATE INDEX IF NOT EXISTS idx_stacks_head_change ON stacks(repo_id, head_change_id);
)sql"},
    {"stack_changes", R"sql(
CREATE TABLE IF NOT EXISTS stack_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stack_id INTEGER NOT NULL REFERENCES stacks(id),
  change_id INTEGER NOT NULL REFERENCES changes(id),
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(stack_id, change_id)
);
CREATE INDEX IF NOT EXISTS idx_stack_changes_stack ON stack_changes(stack_id, position);
CREATE INDEX IF NOT EXISTS idx_stack_changes_change ON stack_changes(change_id);
)sql"},
    {"change_revisions", R"sql(
CREATE TABLE IF NOT EXISTS change_revisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  jj_commit_id TEXT NOT NULL UNIQUE,
  jj_operation_id TEXT NOT NULL,
  changed_files_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_change_revisions_change ON change_revisions(change_id);
)sql"},
    {"change_bookmarks", R"sql(
CREATE TABLE IF NOT EXISTS change_bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  bookmark_name TEXT NOT NULL,
  remote_name TEXT,
  remote_ref TEXT,
  last_pushed_commit_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(change_id, bookmark_name)
);
CREATE INDEX IF NOT EXISTS idx_change_bookmarks_change ON change_bookmarks(change_id);
CREATE INDEX IF NOT EXISTS idx_change_bookmarks_name ON change_bookmarks(bookmark_name);
)sql"},
    {"change_sessions", R"sql(
CREATE TABLE IF NOT EXISTS change_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  session_id TEXT NOT NULL REFERENCES sessions(id),
  created_at INTEGER NOT NULL,
  UNIQUE(change_id, session_id)
);
CREATE INDEX IF NOT EXISTS idx_change_sessions_change ON change_sessions(change_id);
CREATE INDEX IF NOT EXISTS idx_change_sessions_session ON change_sessions(session_id);
)sql"},
    {"change_session_provenance", R"sql(
CREATE TABLE IF NOT EXISTS change_session_provenance (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  session_id TEXT NOT NULL REFERENCES sessions(id),
  agent_tool TEXT NOT NULL,
  provider TEXT NOT NULL,
  model_id TEXT NOT NULL,
  source TEXT,
  process_name TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE(change_id, session_id, agent_tool, provider, model_id)
);
CREATE INDEX IF NOT EXISTS idx_change_session_provenance_change ON change_session_provenance(change_id);
CREATE INDEX IF NOT EXISTS idx_change_session_provenance_session ON change_session_provenance(session_id);
)sql"},
    {"session_contexts", R"sql(
CREATE TABLE IF NOT EXISTS session_contexts (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  model TEXT,
  format TEXT NOT NULL,
  content_json BLOB NOT NULL,
  captured_at INTEGER NOT NULL
);
)sql"},
    {"session_event_attributions", R"sql(
CREATE TABLE IF NOT EXISTS session_event_attributions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  tool TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  event_fingerprint TEXT NOT NULL,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  stack_bookmark TEXT,
  attributed_via TEXT NOT NULL,
  confidence REAL,
  created_at INTEGER NOT NULL,
  UNIQUE(repo_id, tool, session_id, event_fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_session_event_attributions_repo ON session_event_attributions(repo_id);
CREATE INDEX IF NOT EXISTS idx_session_event_attributions_change ON session_event_attributions(change_id);
CREATE INDEX IF NOT EXISTS idx_session_event_attributions_session ON session_event_attributions(session_id);
)sql"},
    {"demux_proposals", R"sql(
CREATE TABLE IF NOT EXISTS demux_proposals (
  id TEXT PRIMARY KEY,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  base_change_id TEXT NOT NULL,
  status TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  applied_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_demux_proposals_repo ON demux_proposals(repo_id, status, created_at);
)sql"},
    {"change_demux_evidence", R"sql(
CREATE TABLE IF NOT EXISTS change_demux_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES changes(id),
  demux_proposal_id TEXT NOT NULL REFERENCES demux_proposals(id),
  revision_proposal_id TEXT NOT NULL,
  intent TEXT NOT NULL,
  files_json TEXT NOT NULL,
  hunk_ids_json TEXT NOT NULL,
  use_hunks INTEGER NOT NULL,
  confidence REAL NOT NULL,
  provenance_status TEXT NOT NULL,
  evidence_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(change_id)
);
CREATE INDEX IF NOT EXISTS idx_change_demux_evidence_proposal ON change_demux_evidence(demux_proposal_id);
)sql"},
    {"semantic_labels", R"sql(
CREATE TABLE IF NOT EXISTS semantic_labels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  label TEXT NOT NULL,
  aliases_json TEXT NOT NULL,
  sources_json TEXT NOT NULL,
  seen_count INTEGER NOT NULL,
  accepted_count INTEGER NOT NULL,
  confidence REAL NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(repo_id, label)
);
CREATE INDEX IF NOT EXISTS idx_semantic_labels_repo ON semantic_labels(repo_id, updated_at DESC);
)sql"},
    {"semantic_label_fts", R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS semantic_label_fts USING fts5(
  repo_id UNINDEXED,
  label,
  aliases_json,
  sources_json,
  tokenize = 'unicode61'
);
)sql"},
    {"semantic_label_links", R"sql(
CREATE TABLE IF NOT EXISTS semantic_label_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  label_id INTEGER NOT NULL REFERENCES semantic_labels(id),
  demux_proposal_id TEXT,
  revision_proposal_id TEXT,
  change_id INTEGER REFERENCES changes(id),
  stack_bookmark TEXT,
  source TEXT NOT NULL,
  score REAL NOT NULL,
  accepted INTEGER NOT NULL,
  evidence_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_semantic_label_links_repo ON semantic_label_links(repo_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_semantic_label_links_change ON semantic_label_links(change_id);
CREATE INDEX IF NOT EXISTS idx_semantic_label_links_proposal ON semantic_label_links(demux_proposal_id);
)sql"},
    {"modify_events", R"sql(
CREATE TABLE IF NOT EXISTS modify_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  target_change_id INTEGER NOT NULL REFERENCES changes(id),
  previous_current_change_id INTEGER,
  jj_operation_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_modify_events_repo ON modify_events(repo_id);
)sql"},
    {"pushes", R"sql(
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  remote_name TEXT,
  branch_name TEXT,
  head_commit_id TEXT NOT NULL,
  current_change_id INTEGER REFERENCES changes(id),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pushes_repo ON pushes(repo_id);
CREATE INDEX IF NOT EXISTS idx_pushes_repo_branch_created ON pushes(repo_id, branch_name, created_at DESC, id DESC);
)sql"},
    {"cursor_messages", R"sql(
CREATE TABLE IF NOT EXISTS cursor_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  created_at INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  raw_json BLOB NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER
);
CREATE INDEX IF NOT EXISTS idx_cursor_messages_session ON cursor_messages(session_id);
)sql"},
    // The stamp every write carries (storage/store_log.h): which store this is, how many
    // writes it has had, and a token of the last write and of the one before, so that a log
    // tells whether it continues the file it stands beside.
    {"store_stamp", R"sql(
CREATE TABLE IF NOT EXISTS store_stamp (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  store_id BLOB NOT NULL,
  writes INTEGER NOT NULL,
  token BLOB NOT NULL,
  prior BLOB
);
)sql"},
    // The payload the extract rows of one push share, stored once under its content hash (the
    // SHA-256 of these bytes). A row whose own payload_json is empty carries the payload stored
    // here under the row's content_hash; capture_extracts_full reads each row with its payload.
    {"capture_extract_payloads", R"sql(
CREATE TABLE IF NOT EXISTS capture_extract_payloads (
  content_hash TEXT PRIMARY KEY,
  payload_json BLOB NOT NULL
);
)sql"},
    // Failed uploads of an extract row that carries a shared payload, as the builds that read
    // shared payloads counted them: such a row gives up by this count, not by upload_attempts,
    // where an older build also counts each time it failed to decode the row's empty
    // payload_json, an attempt that never reached the cloud.
    {"capture_extract_attempts", R"sql(
CREATE TABLE IF NOT EXISTS capture_extract_attempts (
  id TEXT PRIMARY KEY,
  attempts INTEGER NOT NULL
);
)sql"},
    // The source a session row's payload is the complete parse of, by the row's id, and that
    // payload's length: its own table, so that no column comes after a payload. Staging the row
    // in any other way removes it.
    {"capture_session_parses", R"sql(
CREATE TABLE IF NOT EXISTS capture_session_parses (
  id TEXT PRIMARY KEY,
  payload_bytes INTEGER NOT NULL,
  stamp TEXT NOT NULL
);
)sql"},
    // payload_json comes last in both capture tables: SQLite stores a zero-filled blob that
    // ends its record without allocating it, so a payload streamed into the row afterwards
    // is never held in memory. A column added later must go before it (a rebuild).
    {"capture_extracts", R"sql(
CREATE TABLE IF NOT EXISTS capture_extracts (
  id TEXT PRIMARY KEY,
  repo_root TEXT NOT NULL,
  ref_range TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revision_id TEXT,
  content_hash TEXT,
  shareable_at INTEGER,
  acceptor_name TEXT,
  acceptor_email TEXT,
  attested_at INTEGER,
  uploaded_at INTEGER,
  upload_error TEXT,
  upload_attempts INTEGER,
  payload_json BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_capture_extracts_pending ON capture_extracts(uploaded_at, created_at);
)sql"},
    {"capture_sessions", R"sql(
CREATE TABLE IF NOT EXISTS capture_sessions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  raw_blob BLOB,
  source_path TEXT,
  source_bytes INTEGER,
  source_mtime INTEGER,
  bad_lines INTEGER,
  created_at INTEGER NOT NULL,
  revision_id TEXT,
  content_hash TEXT,
  shareable_at INTEGER,
  acceptor_name TEXT,
  acceptor_email TEXT,
  attested_at INTEGER,
  uploaded_at INTEGER,
  upload_error TEXT,
  upload_attempts INTEGER,
  payload_json BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_capture_sessions_pending ON capture_sessions(uploaded_at, created_at);
)sql"},
}};

}  // namespace

// Joined on the first call and kept in a static, so the returned view does not dangle and later
// calls build nothing; the language runs that initialisation once even when threads race. Every
// statement is an IF NOT EXISTS creation, so running the whole text on an existing store adds what
// is absent and alters no table.
std::string_view Script() {
  static const std::string script = [] {
    std::string s;
    // Pieces follow each other in array order. Each text starts with a newline and ends its last
    // statement with a semicolon, so plain joining keeps statements apart; a new piece has to do
    // the same.
    for (const auto& [name, sql] : kPieces) s += sql;
    return s;
  }();
  return script;
}

// Gives a table's CREATE statement together with its indexes, as a view into static text. The name
// must match exactly, case included. An unknown name yields an empty view rather than an error, so
// a misspelt name is not reported here.
std::string_view Piece(std::string_view table) {
  for (const auto& [name, sql] : kPieces)
    if (name == table) return sql;
  return {};
}

// Cuts the column list out of the table's piece, so a rebuilt table cannot drift from the script.
// For capture_extracts and capture_extracts_rebuild the result starts with CREATE TABLE
// capture_extracts_rebuild and ends with the closing bracket and semicolon, without the index
// statements. IF NOT EXISTS is left out, so creating it fails when a table of that name is already
// there instead of quietly reusing it. An empty string means no definition was found, and
// PayloadLast turns that into an error.
std::string CreateTableAs(std::string_view table, std::string_view name) {
  const std::string_view piece = Piece(table);
  // The space and bracket after the name prevent a match on a longer table name with the same
  // beginning. A virtual table has another opening text and is therefore not found.
  const std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
  const size_t at = piece.find(head);
  if (at == std::string_view::npos) return {};
  // The first line that begins with a closing bracket and semicolon ends the table. Brackets
  // inside column lines, such as REFERENCES repos(id), do not match, but a definition closed on
  // its last column's line would be missed.
  const size_t end = piece.find("\n);", at);
  if (end == std::string_view::npos) return {};
  // The capture_extracts piece opens with a newline, so the head is found at 1; being 45
  // characters long, it puts the start of the column list at 46.
  const size_t body = at + head.size();
  // The 3 takes in the newline, bracket and semicolon that were searched for, so the text is a
  // complete statement.
  return "CREATE TABLE " + std::string(name) + " (" + std::string(piece.substr(body, end + 3 - body));
}

// Repeats the stacks and stack_changes tables with head_commit_id, jj_change_id and commit_id
// included. In a migration the script has already created both tables without these columns, so
// these statements then create nothing, and EnsureColumn appends the columns at the end. The
// actual column order therefore differs from the order written here, and queries should name their
// columns. A column added to this text alone would not reach such a store: it also needs an
// EnsureColumn call.
constexpr std::string_view kStacksTables = R"sql(
CREATE TABLE IF NOT EXISTS stacks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id),
  name TEXT NOT NULL,
  bookmark_name TEXT NOT NULL,
  base_ref TEXT NOT NULL,
  base_commit_id TEXT NOT NULL,
  head_change_id TEXT,
  head_commit_id TEXT,
  remote_name TEXT,
  remote_ref TEXT,
  github_pr_url TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(repo_id, bookmark_name)
);
CREATE INDEX IF NOT EXISTS idx_stacks_repo ON stacks(repo_id);
CREATE INDEX IF NOT EXISTS idx_stacks_head_change ON stacks(repo_id, head_change_id);
CREATE TABLE IF NOT EXISTS stack_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stack_id INTEGER NOT NULL REFERENCES stacks(id),
  change_id INTEGER NOT NULL REFERENCES changes(id),
  jj_change_id TEXT,
  commit_id TEXT,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(stack_id, change_id)
);
CREATE INDEX IF NOT EXISTS idx_stack_changes_stack ON stack_changes(stack_id, position);
CREATE INDEX IF NOT EXISTS idx_stack_changes_change ON stack_changes(change_id);
)sql";

// Kept out of the sessions piece because an old sessions table has no repo_root when the script
// runs; SessionColumns adds it first.
constexpr std::string_view kSessionsRepoRootIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_repo_root ON sessions(repo_root);\n";
// Run at the end of the stacks step, once head_commit_id is sure to exist and the backfill is
// done. Before that column exists SQLite would reject the statement.
constexpr std::string_view kStacksHeadCommitIndex =
    "CREATE INDEX IF NOT EXISTS idx_stacks_head_commit ON stacks(repo_id, head_commit_id);\n";
// Both indexes start with shareable_at, which old capture tables get only from the migration. They
// run after PayloadLast too: a rebuild restores the indexes the old table had, and IF NOT EXISTS
// then creates just those that are absent.
constexpr std::string_view kCaptureShareableIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_capture_extracts_shareable ON capture_extracts(shareable_at, uploaded_at, created_at);
CREATE INDEX IF NOT EXISTS idx_capture_sessions_shareable ON capture_sessions(shareable_at, uploaded_at, created_at);
)sql";

// Not among the names every open checks: the store reads the rows through its own queries, and
// a view that went missing only costs sqlite3's readers, so the next migration puts it back.
constexpr std::string_view kCaptureExtractsFull = R"sql(
CREATE VIEW IF NOT EXISTS capture_extracts_full AS
SELECT e.id, e.repo_root, e.ref_range, e.created_at, e.revision_id, e.content_hash, e.shareable_at,
  e.acceptor_name, e.acceptor_email, e.attested_at, e.uploaded_at, e.upload_error, e.upload_attempts,
  COALESCE(p.payload_json, e.payload_json) AS payload_json
FROM capture_extracts e
LEFT JOIN capture_extract_payloads p ON length(e.payload_json) = 0 AND p.content_hash = e.content_hash;
)sql";

namespace {

// Every text that creates objects, and the names it creates, worked out when the program is
// built: every open of the database checks them.
template <class Fn>
constexpr void forEachCreatedName(Fn fn) {
  // The search is literal: capitals, single spaces and the trailing space all count. A CREATE
  // without these words, or spaced otherwise, would run but its name would be left out of the
  // expected list.
  constexpr std::string_view kMark = "IF NOT EXISTS ";
  // Calls fn once per occurrence, in text order: the requests piece gives requests,
  // idx_requests_session and idx_requests_created.
  auto scan = [&](std::string_view sql) {
    // Each new search starts at the position left by the previous match, which already lies beyond
    // that mark, so the loop moves forward and ends.
    for (size_t at = sql.find(kMark); at != std::string_view::npos; at = sql.find(kMark, at)) {
      at += kMark.size();
      // The name runs up to a space, bracket or newline: "IF NOT EXISTS idx_requests_session ON
      // requests(session_id)" gives idx_requests_session. If no such character followed, substr
      // would clamp the huge count to the rest of the text.
      fn(sql.substr(at, sql.find_first_of(" (\n", at) - at));
    }
  };
  for (const auto& [table, sql] : kPieces) scan(sql);
  // A new constant that creates objects must be added to this list for its names to be expected.
  // stacks, stack_changes and their four indexes come up a second time here, having been seen in
  // the pieces.
  for (std::string_view sql :
       {kStacksTables, kSessionsRepoRootIndex, kStacksHeadCommitIndex, kCaptureShareableIndexes})
    scan(sql);
}

// An array's size must be a constant, so a first pass only counts. Repeats are counted too, which
// makes this an upper bound: the texts give 68 names, of which 62 are distinct.
constexpr size_t kCreatedNames = [] {
  size_t n = 0;
  forEachCreatedName([&](std::string_view) { ++n; });
  return n;
}();

// Fixed storage that can be filled during constant evaluation, with no allocation. Only the first
// count entries are names; the rest stay empty views.
struct CreatedNames {
  std::array<std::string_view, kCreatedNames> names{};
  size_t count = 0;
};

// The second pass stores each name once, in order of first appearance. The views point into the
// constant SQL texts, so they stay valid for the whole program.
constexpr CreatedNames kExpected = [] {
  CreatedNames out;
  forEachCreatedName([&](std::string_view name) {
    // The return leaves only the inner lambda, so it skips this one repeat and the scan goes on.
    // Six names are dropped this way.
    for (size_t i = 0; i < out.count; ++i)
      if (out.names[i] == name) return;
    // count cannot pass the array's end, because this pass sees exactly the names that were
    // counted before.
    out.names[out.count++] = name;
  });
  return out;
}();

}  // namespace

// Hands out the filled part only, 62 names and not all 68 slots, so a check does not look for an
// object with an empty name. Tables and indexes are listed, but not the helper tables FTS5 makes
// for semantic_label_fts, since no text here names them.
std::span<const std::string_view> ExpectedObjects() { return {kExpected.names.data(), kExpected.count}; }

}  // namespace vorn::storage::schema
