/*
 * Upgrades a store by running a fixed list of steps over one connection. Each step must be
 * harmless on a store that is current, since the same list serves old and new ones: the schema
 * texts use IF NOT EXISTS, columns are added only when absent, and repairs pick only rows that
 * still need them. Order matters, because later steps read tables, columns and cleaned ids that
 * earlier ones leave behind. Git is asked for repository directories beforehand, and that result
 * is handed to the step that stores them. Savepoints guard single change rows; the surrounding
 * transaction is the caller's.
 */
#include "storage/migration.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "storage/schema.h"

namespace vorn::storage {
namespace {

// The LIKE pattern in RepairChangeRows repeats this text, so the two must change together. LIKE
// ignores ASCII case while the comparison with this constant does not, so a banner in other case
// is selected there but not stripped here.
constexpr std::string_view kBanner = "Done importing changes from the underlying Git repo.";
constexpr std::string_view kSelfReportSession = "vorn-commit-self-report";

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// ALTER TABLE ADD COLUMN unless the column exists. Another process may add the same column
// between our check and our ALTER; its "duplicate column name" counts as done once the table
// shows the column.
Status EnsureColumn(DB& db, std::string_view table, std::string_view column, std::string_view decl,
                    const std::vector<std::string>* known = nullptr) {
  // known is a column list the caller read once, which saves a query per column. It may be stale:
  // a column missing from it only leads to the ALTER, whose duplicate error is then checked
  // against the live table.
  if (known && Contains(*known, column)) return {};
  if (!known) {
    auto cols = db.TableColumns(table);
    if (!cols) return Fail(cols.error());
    if (Contains(*cols, column)) return {};
  }
  std::string sql =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(decl);
  auto st = db.Exec(sql);
  if (st) return {};
  if (st.error().message.find("duplicate column name") != std::string::npos) {
    auto cols = db.TableColumns(table);
    if (cols && Contains(*cols, column)) return {};
  }
  return st;
}

// Trimming comes first so that a trailing newline does not leave an empty last piece. With the
// banner in front, the id is taken from the last line: the banner, a newline and "abc" give "abc".
// Text without the banner is only trimmed, and a banner with no second line comes back as itself.
std::string NormalizeJJChangeID(std::string_view raw) {
  std::string v = base::TrimSpace(raw);
  if (v.size() >= kBanner.size() && std::string_view(v).substr(0, kBanner.size()) == kBanner) {
    auto pieces = base::Split(v, "\n");
    v = base::TrimSpace(pieces.back());
  }
  return v;
}

// The repository identity git reports for root, else the cleaned root itself. A missing git or
// a root that is no repository is not an error.
std::string CommonDirFor(const std::string& root) {
  platform::RunOptions opts;
  opts.git_clean_env = true;
  // Without the absolute path format git may answer with a path relative to root, such as .git,
  // and different repositories would then share one value. Linked worktrees of one repository
  // report the same common directory.
  auto r =
      platform::Run({"git", "-C", root, "rev-parse", "--path-format=absolute", "--git-common-dir"}, opts);
  if (r && r->ok()) {
    // Paths are bytes: only git's final newline goes.
    std::string out = base::TrimSuffix(r->out, "\n");
    if (!out.empty()) return base::path::Clean(out);
  }
  return base::path::Clean(root);
}

struct RepoRow {
  int64_t id = 0;
  std::string root;
};

// Without the column the filter could not even be prepared, so every repo counts as lacking it.
// The rows are gathered in full before returning, so the read is over before a caller runs git or
// updates repos.
Result<std::vector<RepoRow>> ReposLackingCommonDir(DB& db, bool has_column) {
  auto st = db.Prepare(
      has_column ? "SELECT id, root_path FROM repos WHERE git_common_dir IS NULL OR git_common_dir = ''"
                 : "SELECT id, root_path FROM repos");
  if (!st) return Fail(st.error());
  std::vector<RepoRow> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    rows.push_back({st->Int(0), st->Text(1)});
  }
  return rows;
}

}  // namespace

// The key holds both id and root, so a row whose root changes before the migration misses the map
// and is asked about again instead of getting the old root's directory.
std::map<std::pair<int64_t, std::string>, std::string> PrecomputeCommonDirs(DB& db) {
  std::map<std::pair<int64_t, std::string>, std::string> out;
  auto cols = db.TableColumns("repos");
  if (!cols || cols->empty()) return out;
  auto rows = ReposLackingCommonDir(db, Contains(*cols, "git_common_dir"));
  if (!rows) return out;
  for (auto& r : *rows) out[{r.id, r.root}] = CommonDirFor(r.root);
  return out;
}

namespace {

class Migration {
 public:
  Migration(DB& db, std::map<std::pair<int64_t, std::string>, std::string> common_dirs)
      : db_(db), common_dirs_(std::move(common_dirs)) {}

  // Runs the steps in order; the first failure ends the run with the step's prefix.
  Status Run() {
    using Fn = Status (Migration::*)();
    // The schema comes first so that later steps find their tables. Session columns precede the
    // index on repo_root. Dangling links go before change rows are merged. Change ids are cleaned
    // before the stacks step, whose backfill joins stacks.head_change_id to changes.jj_change_id.
    static constexpr std::pair<std::string_view, Fn> kSteps[] = {
        {"apply schema", &Migration::ApplySchema},
        {"migrate sessions table", &Migration::SessionColumns},
        {"migrate sessions indexes", &Migration::SessionIndexes},
        {"migrate change_session_provenance table", &Migration::ProvenanceTable},
        {"migrate session_contexts table", &Migration::SessionContextsTable},
        {"migrate session_event_attributions table", &Migration::AttributionsTable},
        {"remove vorn commit self-report session", &Migration::DeleteSelfReportSession},
        {"repair session links", &Migration::RepairDanglingSessionLinks},
        {"repair change rows", &Migration::RepairChangeRows},
        {"migrate repos table", &Migration::RepoColumns},
        {"migrate repos git_common_dir", &Migration::RepoGitCommonDir},
        {"migrate change_bookmarks table", &Migration::ChangeBookmarksTable},
        {"migrate stacks tables", &Migration::StacksTables},
        {"migrate demux_proposals table", &Migration::DemuxProposalsTable},
        {"migrate change_demux_evidence table", &Migration::DemuxEvidenceTable},
        {"migrate semantic label tables", &Migration::SemanticLabelTables},
        {"migrate capture staging tables", &Migration::CaptureStagingTables},
    };
    for (const auto& [prefix, fn] : kSteps) {
      if (auto st = (this->*fn)(); !st) return Fail(Wrap(prefix, st.error()));
    }
    return {};
  }

 private:
  // IF NOT EXISTS leaves an old table exactly as it was, old columns included, which is why the
  // column steps follow.
  Status ApplySchema() { return db_.Exec(schema::Script()); }

  Status SessionColumns() {
    // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, so the token
    // counts and models_json carry one; existing rows then read as 0 and '[]'.
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"source", "TEXT"},
        {"process_name", "TEXT"},
        {"parent_pid", "INTEGER"},
        {"last_seen_at", "INTEGER"},
        {"end_reason", "TEXT"},
        {"repo_root", "TEXT"},
        {"models_json", "TEXT NOT NULL DEFAULT '[]'"},
        {"input_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"output_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"cache_read_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"cache_write_tokens", "INTEGER NOT NULL DEFAULT 0"},
    };
    auto cols = db_.TableColumns("sessions");
    if (!cols) return Fail(cols.error());
    for (const auto& [name, decl] : kColumns)
      if (auto st = EnsureColumn(db_, "sessions", name, decl, &*cols); !st) return st;
    return {};
  }

  Status SessionIndexes() { return db_.Exec(schema::kSessionsRepoRootIndex); }
  Status ProvenanceTable() { return db_.Exec(schema::Piece("change_session_provenance")); }
  Status SessionContextsTable() { return db_.Exec(schema::Piece("session_contexts")); }
  Status AttributionsTable() { return db_.Exec(schema::Piece("session_event_attributions")); }

  // The rows that reference the session go first so the foreign keys never stop the delete.
  Status DeleteSelfReportSession() {
    // responses has no session_id and is reached through requests, so it must be emptied while the
    // requests rows still exist. On a store without this session each statement deletes nothing.
    static constexpr std::string_view kDeletes[] = {
        "DELETE FROM responses WHERE request_id IN (SELECT id FROM requests WHERE session_id = ?1)",
        "DELETE FROM requests WHERE session_id = ?1",
        "DELETE FROM cursor_messages WHERE session_id = ?1",
        "DELETE FROM change_session_provenance WHERE session_id = ?1",
        "DELETE FROM session_event_attributions WHERE session_id = ?1",
        "DELETE FROM change_sessions WHERE session_id = ?1",
        "DELETE FROM session_contexts WHERE session_id = ?1",
        "DELETE FROM sessions WHERE id = ?1",
    };
    for (auto sql : kDeletes)
      if (auto r = db_.Run(sql, kSelfReportSession); !r) return Fail(r.error());
    return {};
  }

  Status RepairDanglingSessionLinks() {
    // NOT EXISTS rather than NOT IN: a NULL id in the parent table must not hide every orphan.
    static constexpr std::string_view kDeletes[] = {
        R"sql(DELETE FROM change_session_provenance
              WHERE NOT EXISTS (SELECT 1 FROM changes c WHERE c.id = change_session_provenance.change_id)
                 OR NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = change_session_provenance.session_id)
                 OR NOT EXISTS (SELECT 1 FROM change_sessions cs
                                WHERE cs.change_id = change_session_provenance.change_id
                                  AND cs.session_id = change_session_provenance.session_id))sql",
        R"sql(DELETE FROM change_sessions
              WHERE NOT EXISTS (SELECT 1 FROM changes c WHERE c.id = change_sessions.change_id)
                 OR NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = change_sessions.session_id))sql",
        R"sql(DELETE FROM session_event_attributions
              WHERE NOT EXISTS (SELECT 1 FROM repos r WHERE r.id = session_event_attributions.repo_id)
                 OR NOT EXISTS (SELECT 1 FROM changes c WHERE c.id = session_event_attributions.change_id)
                 OR NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = session_event_attributions.session_id))sql",
    };
    // Provenance is pruned first, and also when its change_sessions link is missing. The second
    // delete removes only links whose change or session is gone, and provenance for those pairs
    // has already been dropped, so it leaves no new orphans.
    for (auto sql : kDeletes)
      if (auto st = db_.Exec(sql); !st) return st;
    return {};
  }

  // A full copy of one changes row, in the column order of the SELECT below, since it is filled by
  // position. parent_change_id is optional so that a NULL is written back as NULL in a merge.
  struct PollutedChange {
    int64_t id = 0, repo_id = 0;
    std::string jj_change_id, current_commit_id, description;
    std::optional<std::string> parent_change_id;
    std::string status;
    int64_t first_seen_at = 0, updated_at = 0;
  };

  // Each selected row has its id cleaned, then is either renamed or merged into the row that
  // already holds the clean id. Ascending id order decides duplicates: if rows 5 and 9 of one repo
  // both clean to "abc" and no row has it yet, 5 is renamed and 9 is then merged into 5, leaving
  // 9's commit and description in row 5.
  Status RepairChangeRows() {
    auto st = db_.Prepare(
        "SELECT id, repo_id, jj_change_id, current_commit_id, description, parent_change_id, status, "
        "first_seen_at, updated_at FROM changes "
        "WHERE jj_change_id LIKE 'Done importing changes from the underlying Git repo.%' ORDER BY id ASC");
    if (!st) return Fail(st.error());
    std::vector<PollutedChange> rows;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      rows.push_back({st->Int(0), st->Int(1), st->Text(2), st->Text(3), st->Text(4), st->OptText(5),
                      st->Text(6), st->Int(7), st->Int(8)});
    }
    st = Stmt();
    if (rows.empty()) return {};

    // The copy columns are added by the later stacks step, so an old stack_changes may not have
    // them yet; statements naming them would fail.
    auto sc_cols = db_.TableColumns("stack_changes");
    if (!sc_cols) return Fail(sc_cols.error());
    bool sc_copies = Contains(*sc_cols, "jj_change_id") && Contains(*sc_cols, "commit_id");

    for (const auto& row : rows) {
      std::string clean = NormalizeJJChangeID(row.jj_change_id);
      if (clean.empty() || clean == row.jj_change_id) continue;
      // One savepoint per row makes its many updates succeed or vanish together.
      auto sp = Savepoint::Begin(db_, "repair_change_row");
      if (!sp) return Fail(sp.error());
      if (auto r = RepairChangeRow(row, clean, sc_copies); !r) return r;  // sp rolls back
      if (auto r = sp->Release(); !r) return r;
    }
    return {};
  }

  Status RepairChangeRow(const PollutedChange& row, const std::string& clean, bool sc_copies) {
    // UNIQUE(repo_id, jj_change_id) allows at most one match. The result nests two levels: the
    // query may fail, and if it succeeds there may still be no row.
    auto found =
        db_.QueryInt("SELECT id FROM changes WHERE repo_id = ?1 AND jj_change_id = ?2", row.repo_id, clean);
    if (!found) return Fail(found.error());

    // Text references to the change id follow it in both cases.
    if (auto r = db_.Run("UPDATE stacks SET head_change_id = ?3 WHERE repo_id = ?1 AND head_change_id = ?2",
                         row.repo_id, row.jj_change_id, clean);
        !r)
      return Fail(r.error());

    // The clean id is free, so renaming keeps the row's integer id and the foreign keys that point
    // to it.
    if (!*found || **found == row.id) {
      if (auto r = db_.Run("UPDATE changes SET jj_change_id = ?2 WHERE id = ?1", row.id, clean); !r)
        return Fail(r.error());
      if (sc_copies) {
        if (auto r =
                db_.Run("UPDATE stack_changes SET jj_change_id = ?2 WHERE change_id = ?1", row.id, clean);
            !r)
          return Fail(r.error());
      }
      return {};
    }

    // Both ids now stand for one change: p is the row to remove and c the row to keep. The steps
    // first carry p's values over, then move or drop what refers to p, and delete p last. The
    // lambdas capture by reference, which holds because they run before this function returns.
    const int64_t p = row.id, c = **found;
    std::vector<std::function<Result<int64_t>()>> steps = {
        [&] {
          // The removed row's commit, description, parent, status and update time replace those of
          // the kept row, whose first_seen_at stays.
          return db_.Run(
              "UPDATE changes SET current_commit_id = ?2, description = ?3, parent_change_id = ?4, status = "
              "?5, "
              "updated_at = ?6 WHERE id = ?1",
              c, row.current_commit_id, row.description, row.parent_change_id, row.status, row.updated_at);
        },
        [&] {
          return db_.Run("UPDATE pushes SET current_change_id = ?2 WHERE current_change_id = ?1", p, c);
        },
        [&] {
          return db_.Run("UPDATE modify_events SET target_change_id = ?2 WHERE target_change_id = ?1", p, c);
        },
        [&] {
          return db_.Run(
              "UPDATE modify_events SET previous_current_change_id = ?2 WHERE previous_current_change_id = "
              "?1",
              p, c);
        },
        [&] { return db_.Run("UPDATE change_revisions SET change_id = ?2 WHERE change_id = ?1", p, c); },
        [&] {
          // A plain UPDATE could break UNIQUE(change_id, session_id), so missing links are copied
          // and p's are then deleted. With p linked to s1 and s2 and c to s2, only s1 is copied.
          return db_.Run(
              "INSERT INTO change_sessions (change_id, session_id, created_at) "
              "SELECT ?2, o.session_id, o.created_at FROM change_sessions o WHERE o.change_id = ?1 "
              "AND NOT EXISTS (SELECT 1 FROM change_sessions k WHERE k.change_id = ?2 AND k.session_id = "
              "o.session_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_sessions WHERE change_id = ?1", p); },
        [&] {
          return db_.Run(
              "INSERT INTO change_session_provenance "
              "(change_id, session_id, agent_tool, provider, model_id, source, process_name, created_at) "
              "SELECT ?2, o.session_id, o.agent_tool, o.provider, o.model_id, o.source, o.process_name, "
              "o.created_at "
              "FROM change_session_provenance o WHERE o.change_id = ?1 "
              "AND NOT EXISTS (SELECT 1 FROM change_session_provenance k WHERE k.change_id = ?2 "
              "AND k.session_id = o.session_id AND k.agent_tool = o.agent_tool AND k.provider = o.provider "
              "AND k.model_id = o.model_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_session_provenance WHERE change_id = ?1", p); },
        [&] {
          // change_id is unique here, so c can hold one evidence row: p's is copied only when c
          // has none, and otherwise c's own stays.
          return db_.Run(
              "INSERT INTO change_demux_evidence "
              "(change_id, demux_proposal_id, revision_proposal_id, intent, files_json, hunk_ids_json, "
              "use_hunks, "
              "confidence, provenance_status, evidence_json, created_at) "
              "SELECT ?2, demux_proposal_id, revision_proposal_id, intent, files_json, hunk_ids_json, "
              "use_hunks, "
              "confidence, provenance_status, evidence_json, created_at FROM change_demux_evidence e "
              "WHERE change_id = ?1 AND NOT EXISTS (SELECT 1 FROM change_demux_evidence WHERE change_id = "
              "?2) "
              // An evidence row naming a proposal that is gone is not copied (the copy would
              // fail the foreign key on every open); the delete below removes it.
              "AND EXISTS (SELECT 1 FROM demux_proposals d WHERE d.id = e.demux_proposal_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_demux_evidence WHERE change_id = ?1", p); },
        // The remaining references would block the final delete under enforced foreign keys.
        [&] {
          // UNIQUE(stack_id, change_id) would make the update below fail for a stack that lists
          // both. If stack 7 lists p and c, p's entry goes and c keeps its position; in a stack
          // with p alone, the entry is handed to c.
          return db_.Run(
              "DELETE FROM stack_changes WHERE change_id = ?1 AND stack_id IN "
              "(SELECT stack_id FROM stack_changes WHERE change_id = ?2)",
              p, c);
        },
        [&] {
          if (sc_copies)
            return db_.Run(
                "UPDATE stack_changes SET change_id = ?2, jj_change_id = ?3, commit_id = ?4 WHERE change_id "
                "= ?1",
                p, c, clean, row.current_commit_id);
          return db_.Run("UPDATE stack_changes SET change_id = ?2 WHERE change_id = ?1", p, c);
        },
        [&] {
          return db_.Run(
              "DELETE FROM change_bookmarks WHERE change_id = ?1 AND bookmark_name IN "
              "(SELECT bookmark_name FROM change_bookmarks WHERE change_id = ?2)",
              p, c);
        },
        [&] { return db_.Run("UPDATE change_bookmarks SET change_id = ?2 WHERE change_id = ?1", p, c); },
        [&] {
          // The unique key of this table leaves out change_id, so a plain update cannot collide.
          return db_.Run("UPDATE session_event_attributions SET change_id = ?2 WHERE change_id = ?1", p, c);
        },
        [&] { return db_.Run("UPDATE semantic_label_links SET change_id = ?2 WHERE change_id = ?1", p, c); },
        [&] { return db_.Run("DELETE FROM changes WHERE id = ?1", p); },
    };
    for (auto& step : steps)
      if (auto r = step(); !r) return Fail(r.error());
    return {};
  }

  Status RepoColumns() { return EnsureColumn(db_, "repos", "authoring_base_ref", "TEXT"); }

  Status RepoGitCommonDir() {
    if (auto st = EnsureColumn(db_, "repos", "git_common_dir", "TEXT"); !st) return st;
    auto rows = ReposLackingCommonDir(db_, true);
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      // Found only if both id and root still match; a row added or changed since the precompute
      // costs a git run here, under the write lock.
      auto it = common_dirs_.find({r.id, r.root});
      std::string value = it != common_dirs_.end() ? it->second : CommonDirFor(r.root);
      if (auto u = db_.Run("UPDATE repos SET git_common_dir = ?2 WHERE id = ?1", r.id, value); !u)
        return Fail(u.error());
    }
    return {};
  }

  Status ChangeBookmarksTable() { return db_.Exec(schema::Piece("change_bookmarks")); }

  Status StacksTables() {
    if (auto st = db_.Exec(schema::kStacksTables); !st) return st;
    if (auto st = EnsureColumn(db_, "stacks", "head_commit_id", "TEXT"); !st) return st;
    if (auto st = EnsureColumn(db_, "stack_changes", "jj_change_id", "TEXT"); !st) return st;
    if (auto st = EnsureColumn(db_, "stack_changes", "commit_id", "TEXT"); !st) return st;
    // Only rows with gaps are touched, so a later run leaves filled ones alone. A stack's head
    // commit is found through its repo and change id, and is NULL when no change matches, to be
    // tried again next time. For stack_changes one gap is enough to rewrite both copies from the
    // current changes row.
    auto backfill = db_.Exec(R"sql(
UPDATE stacks SET head_commit_id = (
  SELECT c.current_commit_id FROM changes c
  WHERE c.repo_id = stacks.repo_id AND c.jj_change_id = stacks.head_change_id)
WHERE (head_commit_id IS NULL OR head_commit_id = '')
  AND head_change_id IS NOT NULL AND head_change_id <> '';
UPDATE stack_changes SET
  jj_change_id = (SELECT c.jj_change_id FROM changes c WHERE c.id = stack_changes.change_id),
  commit_id = (SELECT c.current_commit_id FROM changes c WHERE c.id = stack_changes.change_id)
WHERE jj_change_id IS NULL OR jj_change_id = '' OR commit_id IS NULL OR commit_id = '';
)sql");
    if (!backfill) return backfill;
    return db_.Exec(schema::kStacksHeadCommitIndex);
  }

  Status DemuxProposalsTable() { return db_.Exec(schema::Piece("demux_proposals")); }
  Status DemuxEvidenceTable() { return db_.Exec(schema::Piece("change_demux_evidence")); }

  Status SemanticLabelTables() {
    for (auto t : {"semantic_labels", "semantic_label_fts", "semantic_label_links"})
      if (auto st = db_.Exec(schema::Piece(t)); !st) return st;
    return {};
  }

  // The order here is fixed. ADD COLUMN appends after payload_json, so the added columns must come
  // before PayloadLast, which moves the payload back to the end. The shareable_at indexes need
  // their column, and the view is created last because PayloadLast may have dropped it.
  Status CaptureStagingTables() {
    if (auto st = db_.Exec(schema::Piece("capture_extracts")); !st) return st;
    if (auto st = db_.Exec(schema::Piece("capture_sessions")); !st) return st;
    if (auto st = db_.Exec(schema::Piece("capture_extract_payloads")); !st) return st;
    static constexpr std::pair<std::string_view, std::string_view> kExtractColumns[] = {
        {"revision_id", "TEXT"},        {"content_hash", "TEXT"},   {"shareable_at", "INTEGER"},
        {"acceptor_name", "TEXT"},      {"acceptor_email", "TEXT"}, {"attested_at", "INTEGER"},
        {"upload_attempts", "INTEGER"},
    };
    static constexpr std::pair<std::string_view, std::string_view> kSessionColumns[] = {
        {"revision_id", "TEXT"},    {"content_hash", "TEXT"},    {"raw_blob", "BLOB"},
        {"source_path", "TEXT"},    {"source_bytes", "INTEGER"}, {"source_mtime", "INTEGER"},
        {"bad_lines", "INTEGER"},   {"shareable_at", "INTEGER"}, {"acceptor_name", "TEXT"},
        {"acceptor_email", "TEXT"}, {"attested_at", "INTEGER"},  {"upload_attempts", "INTEGER"},
    };
    auto ext = db_.TableColumns("capture_extracts");
    if (!ext) return Fail(ext.error());
    for (const auto& [name, decl] : kExtractColumns)
      if (auto st = EnsureColumn(db_, "capture_extracts", name, decl, &*ext); !st) return st;
    auto ses = db_.TableColumns("capture_sessions");
    if (!ses) return Fail(ses.error());
    for (const auto& [name, decl] : kSessionColumns)
      if (auto st = EnsureColumn(db_, "capture_sessions", name, decl, &*ses); !st) return st;
    for (auto table : {"capture_extracts", "capture_sessions"})
      if (auto st = PayloadLast(table); !st) return st;
    if (auto st = db_.Exec(schema::kCaptureShareableIndexes); !st) return st;
    // Rows staged before payloads were shared keep their own: nothing is moved, so an old store
    // migrates without reading its payloads, and the view reads both kinds alike.
    return db_.Exec(schema::kCaptureExtractsFull);
  }

  // Older databases have payload_json in the middle of the row, where SQLite must build the
  // whole record (the payload twice) in memory to stage it. Such a table is rebuilt once in the
  // script's column order: rows (with their rowids), values, indexes and triggers stay. The
  // payloads move through a small buffer, as staging writes them: this runs in hooks too.
  Status PayloadLast(std::string_view table) {
    auto cols = db_.TableColumns(table);
    if (!cols) return Fail(cols.error());
    // An absent table or a payload already at the end needs nothing, so a rebuilt table is not
    // rebuilt again.
    if (cols->empty() || cols->back() == "payload_json") return {};
    const std::string rebuilt = std::string(table) + "_rebuild";
    const std::string create = schema::CreateTableAs(table, rebuilt);
    if (create.empty()) return Fail("no definition of " + std::string(table));
    // SQLite renames no table while a view names one that is gone; the view comes back after.
    if (auto st = db_.Exec("DROP VIEW IF EXISTS capture_extracts_full"); !st) return st;

    // DROP TABLE also drops the table's indexes and triggers, so their SQL is saved first. Rows
    // with NULL sql are the automatic indexes of PRIMARY KEY and UNIQUE, which the new table
    // creates for itself.
    std::vector<std::string> dependents;
    {
      auto st = db_.Prepare(
          "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ?1 "
          "AND sql IS NOT NULL ORDER BY rowid");
      if (!st) return Fail(st.error());
      if (auto b = st->BindAll(table); !b) return b;
      for (;;) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        dependents.push_back(st->Text(0));
      }
    }
    if (auto st = db_.Exec(create); !st) return st;
    auto fresh = db_.TableColumns(rebuilt);
    if (!fresh) return Fail(fresh.error());
    // The id is a TEXT key, so rowid is separate and is copied explicitly; CopyBlob later pairs
    // the two tables' rows by it. Only columns present in both tables are listed, and a new column
    // the old table lacks takes its default.
    std::string copied = "rowid";
    for (const auto& c : *fresh)
      if (c != "payload_json" && Contains(*cols, c)) copied += ", " + c;
    const std::string t(table);
    // typeof() and length() do not read the BLOB itself.
    constexpr std::string_view kBlob = "typeof(payload_json) = 'blob' AND length(payload_json) > 0";
    // Incremental blob writes cannot resize a value, so each non-empty BLOB is first inserted as
    // zeros of its exact length: 3000000 bytes become zeroblob(3000000). Text and empty payloads
    // are copied directly.
    const std::string payload =
        "CASE WHEN " + std::string(kBlob) + " THEN zeroblob(length(payload_json)) ELSE payload_json END";
    if (auto st = db_.Exec("INSERT INTO " + rebuilt + " (" + copied + ", payload_json) SELECT " + copied +
                           ", " + payload + " FROM " + t);
        !st)
      return st;
    std::vector<int64_t> blobs;
    {
      auto st = db_.Prepare("SELECT rowid FROM " + t + " WHERE " + std::string(kBlob));
      if (!st) return Fail(st.error());
      for (;;) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        blobs.push_back(st->Int(0));
      }
    }
    // 262144 bytes, allocated once and reused for every row, so memory does not grow with the
    // payloads.
    std::string buf(256 << 10, '\0');
    for (int64_t rowid : blobs)
      if (auto st = CopyBlob(t, rebuilt, rowid, buf); !st) return st;
    for (const std::string& sql : {"DROP TABLE " + t, "ALTER TABLE " + rebuilt + " RENAME TO " + t})
      if (auto st = db_.Exec(sql); !st) return st;
    // Created again only now, since their SQL names the original table and the old index names
    // were in use until the drop.
    for (const auto& sql : dependents)
      if (auto st = db_.Exec(sql); !st) return st;
    return {};
  }

  Status CopyBlob(const std::string& from, const std::string& to, int64_t rowid, std::string& buf) {
    auto src = db_.OpenBlob(from, "payload_json", rowid);
    if (!src) return Fail(src.error());
    auto dst = db_.OpenBlob(to, "payload_json", rowid);
    if (!dst) return Fail(dst.error());
    const int64_t size = src->Size();
    if (dst->Size() != size) return Fail("payload of row " + std::to_string(rowid) + " changed its length");
    for (int64_t at = 0; at < size;) {
      // The last piece may be shorter: 600000 bytes go as 262144, 262144 and 75712.
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), size - at);
      if (auto st = src->Read(buf.data(), n, at); !st) return st;
      if (auto st = dst->Write(std::string_view(buf.data(), static_cast<size_t>(n)), at); !st) return st;
      at += n;
    }
    if (auto st = src->Close(); !st) return st;
    return dst->Close();
  }

  DB& db_;
  std::map<std::pair<int64_t, std::string>, std::string> common_dirs_;
};

}  // namespace

// The map is taken by value and moved in; an empty one is valid and merely means git is asked
// during the run.
Status RunMigration(DB& db, std::map<std::pair<int64_t, std::string>, std::string> common_dirs) {
  Migration m(db, std::move(common_dirs));
  return m.Run();
}

}  // namespace vorn::storage
