#include "storage/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <limits>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "storage/schema.h"

namespace vorn::storage {
namespace {

constexpr std::string_view kBanner = "Done importing changes from the underlying Git repo.";
constexpr std::string_view kSelfReportSession = "vorn-commit-self-report";
constexpr int64_t kBusyTimeoutMS = kBusyTimeout.count();

// The end of every wait on a busy database in this process; the largest value means none.
std::atomic<int64_t> gBusyDeadlineNS{std::numeric_limits<int64_t>::max()};

int64_t SteadyNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// SQLite's own busy timeout (the same pauses, kBusyTimeoutMS per wait), except that no wait
// lasts past the process's busy deadline.
int BusyHandler(void*, int count) {
  static constexpr int kDelaysMS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kN = sizeof kDelaysMS / sizeof kDelaysMS[0];
  int64_t delay = count < kN ? kDelaysMS[count] : kDelaysMS[kN - 1];
  int64_t prior = 0;
  for (int i = 0; i < std::min(count, kN); i++) prior += kDelaysMS[i];
  if (count >= kN) prior += static_cast<int64_t>(count - kN) * kDelaysMS[kN - 1];
  if (prior >= kBusyTimeoutMS) return 0;
  delay = std::min(delay, kBusyTimeoutMS - prior);
  const int64_t left = gBusyDeadlineNS.load(std::memory_order_relaxed) - SteadyNS();
  if (left <= 0) return 0;
  delay = std::min<int64_t>(delay, (left + 999999) / 1000000);
  ::usleep(static_cast<useconds_t>(delay * 1000));
  return 1;
}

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
  if (known && Contains(*known, column)) return {};
  if (!known) {
    auto cols = db.TableColumns(table);
    if (!cols) return Fail(cols.error());
    if (Contains(*cols, column)) return {};
  }
  std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                    std::string(decl);
  auto st = db.Exec(sql);
  if (st) return {};
  if (st.error().message.find("duplicate column name") != std::string::npos) {
    auto cols = db.TableColumns(table);
    if (cols && Contains(*cols, column)) return {};
  }
  return st;
}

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
  auto r = platform::Run({"git", "-C", root, "rev-parse", "--path-format=absolute", "--git-common-dir"}, opts);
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

Result<std::vector<RepoRow>> ReposLackingCommonDir(DB& db, bool has_column) {
  auto st = db.Prepare(has_column
                           ? "SELECT id, root_path FROM repos WHERE git_common_dir IS NULL OR git_common_dir = ''"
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

// Asks git for the common directories before the write lock is taken, so other processes
// never wait on git. Best effort: whatever it misses is asked again under the lock.
std::map<std::pair<int64_t, std::string>, std::string> PrecomputeCommonDirs(DB& db) {
  std::map<std::pair<int64_t, std::string>, std::string> out;
  auto cols = db.TableColumns("repos");
  if (!cols || cols->empty()) return out;
  auto rows = ReposLackingCommonDir(db, Contains(*cols, "git_common_dir"));
  if (!rows) return out;
  for (auto& r : *rows) out[{r.id, r.root}] = CommonDirFor(r.root);
  return out;
}

class Migration {
 public:
  Migration(DB& db, std::map<std::pair<int64_t, std::string>, std::string> common_dirs)
      : db_(db), common_dirs_(std::move(common_dirs)) {}

  // Runs the steps in order; the first failure ends the run with the step's prefix.
  Status Run() {
    using Fn = Status (Migration::*)();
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
  Status ApplySchema() { return db_.Exec(schema::Script()); }

  Status SessionColumns() {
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

  Status SessionIndexes() {
    return db_.Exec(schema::kSessionsRepoRootIndex);
  }
  Status ProvenanceTable() { return db_.Exec(schema::Piece("change_session_provenance")); }
  Status SessionContextsTable() { return db_.Exec(schema::Piece("session_contexts")); }
  Status AttributionsTable() { return db_.Exec(schema::Piece("session_event_attributions")); }

  // The rows that reference the session go first so the foreign keys never stop the delete.
  Status DeleteSelfReportSession() {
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
    for (auto sql : kDeletes)
      if (auto st = db_.Exec(sql); !st) return st;
    return {};
  }

  struct PollutedChange {
    int64_t id = 0, repo_id = 0;
    std::string jj_change_id, current_commit_id, description;
    std::optional<std::string> parent_change_id;
    std::string status;
    int64_t first_seen_at = 0, updated_at = 0;
  };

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
      rows.push_back({st->Int(0), st->Int(1), st->Text(2), st->Text(3), st->Text(4), st->OptText(5), st->Text(6),
                      st->Int(7), st->Int(8)});
    }
    st = Stmt();
    if (rows.empty()) return {};

    auto sc_cols = db_.TableColumns("stack_changes");
    if (!sc_cols) return Fail(sc_cols.error());
    bool sc_copies = Contains(*sc_cols, "jj_change_id") && Contains(*sc_cols, "commit_id");

    for (const auto& row : rows) {
      std::string clean = NormalizeJJChangeID(row.jj_change_id);
      if (clean.empty() || clean == row.jj_change_id) continue;
      auto sp = Savepoint::Begin(db_, "repair_change_row");
      if (!sp) return Fail(sp.error());
      if (auto r = RepairChangeRow(row, clean, sc_copies); !r) return r;  // sp rolls back
      if (auto r = sp->Release(); !r) return r;
    }
    return {};
  }

  Status RepairChangeRow(const PollutedChange& row, const std::string& clean, bool sc_copies) {
    auto found = db_.QueryInt("SELECT id FROM changes WHERE repo_id = ?1 AND jj_change_id = ?2", row.repo_id, clean);
    if (!found) return Fail(found.error());

    // Text references to the change id follow it in both cases.
    if (auto r = db_.Run("UPDATE stacks SET head_change_id = ?3 WHERE repo_id = ?1 AND head_change_id = ?2",
                         row.repo_id, row.jj_change_id, clean);
        !r)
      return Fail(r.error());

    if (!*found || **found == row.id) {
      if (auto r = db_.Run("UPDATE changes SET jj_change_id = ?2 WHERE id = ?1", row.id, clean); !r)
        return Fail(r.error());
      if (sc_copies) {
        if (auto r = db_.Run("UPDATE stack_changes SET jj_change_id = ?2 WHERE change_id = ?1", row.id, clean); !r)
          return Fail(r.error());
      }
      return {};
    }

    const int64_t p = row.id, c = **found;
    std::vector<std::function<Result<int64_t>()>> steps = {
        [&] {
          return db_.Run(
              "UPDATE changes SET current_commit_id = ?2, description = ?3, parent_change_id = ?4, status = ?5, "
              "updated_at = ?6 WHERE id = ?1",
              c, row.current_commit_id, row.description, row.parent_change_id, row.status, row.updated_at);
        },
        [&] { return db_.Run("UPDATE pushes SET current_change_id = ?2 WHERE current_change_id = ?1", p, c); },
        [&] { return db_.Run("UPDATE modify_events SET target_change_id = ?2 WHERE target_change_id = ?1", p, c); },
        [&] {
          return db_.Run(
              "UPDATE modify_events SET previous_current_change_id = ?2 WHERE previous_current_change_id = ?1", p, c);
        },
        [&] { return db_.Run("UPDATE change_revisions SET change_id = ?2 WHERE change_id = ?1", p, c); },
        [&] {
          return db_.Run(
              "INSERT INTO change_sessions (change_id, session_id, created_at) "
              "SELECT ?2, o.session_id, o.created_at FROM change_sessions o WHERE o.change_id = ?1 "
              "AND NOT EXISTS (SELECT 1 FROM change_sessions k WHERE k.change_id = ?2 AND k.session_id = o.session_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_sessions WHERE change_id = ?1", p); },
        [&] {
          return db_.Run(
              "INSERT INTO change_session_provenance "
              "(change_id, session_id, agent_tool, provider, model_id, source, process_name, created_at) "
              "SELECT ?2, o.session_id, o.agent_tool, o.provider, o.model_id, o.source, o.process_name, o.created_at "
              "FROM change_session_provenance o WHERE o.change_id = ?1 "
              "AND NOT EXISTS (SELECT 1 FROM change_session_provenance k WHERE k.change_id = ?2 "
              "AND k.session_id = o.session_id AND k.agent_tool = o.agent_tool AND k.provider = o.provider "
              "AND k.model_id = o.model_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_session_provenance WHERE change_id = ?1", p); },
        [&] {
          return db_.Run(
              "INSERT INTO change_demux_evidence "
              "(change_id, demux_proposal_id, revision_proposal_id, intent, files_json, hunk_ids_json, use_hunks, "
              "confidence, provenance_status, evidence_json, created_at) "
              "SELECT ?2, demux_proposal_id, revision_proposal_id, intent, files_json, hunk_ids_json, use_hunks, "
              "confidence, provenance_status, evidence_json, created_at FROM change_demux_evidence e "
              "WHERE change_id = ?1 AND NOT EXISTS (SELECT 1 FROM change_demux_evidence WHERE change_id = ?2) "
              // An evidence row naming a proposal that is gone is not copied (the copy would
              // fail the foreign key on every open); the delete below removes it.
              "AND EXISTS (SELECT 1 FROM demux_proposals d WHERE d.id = e.demux_proposal_id)",
              p, c);
        },
        [&] { return db_.Run("DELETE FROM change_demux_evidence WHERE change_id = ?1", p); },
        // The remaining references would block the final delete under enforced foreign keys.
        [&] {
          return db_.Run(
              "DELETE FROM stack_changes WHERE change_id = ?1 AND stack_id IN "
              "(SELECT stack_id FROM stack_changes WHERE change_id = ?2)",
              p, c);
        },
        [&] {
          if (sc_copies)
            return db_.Run(
                "UPDATE stack_changes SET change_id = ?2, jj_change_id = ?3, commit_id = ?4 WHERE change_id = ?1", p,
                c, clean, row.current_commit_id);
          return db_.Run("UPDATE stack_changes SET change_id = ?2 WHERE change_id = ?1", p, c);
        },
        [&] {
          return db_.Run(
              "DELETE FROM change_bookmarks WHERE change_id = ?1 AND bookmark_name IN "
              "(SELECT bookmark_name FROM change_bookmarks WHERE change_id = ?2)",
              p, c);
        },
        [&] { return db_.Run("UPDATE change_bookmarks SET change_id = ?2 WHERE change_id = ?1", p, c); },
        [&] { return db_.Run("UPDATE session_event_attributions SET change_id = ?2 WHERE change_id = ?1", p, c); },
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

  Status CaptureStagingTables() {
    if (auto st = db_.Exec(schema::Piece("capture_extracts")); !st) return st;
    if (auto st = db_.Exec(schema::Piece("capture_sessions")); !st) return st;
    static constexpr std::pair<std::string_view, std::string_view> kExtractColumns[] = {
        {"revision_id", "TEXT"},   {"content_hash", "TEXT"},   {"shareable_at", "INTEGER"},
        {"acceptor_name", "TEXT"}, {"acceptor_email", "TEXT"}, {"attested_at", "INTEGER"},
        {"upload_attempts", "INTEGER"},
    };
    static constexpr std::pair<std::string_view, std::string_view> kSessionColumns[] = {
        {"revision_id", "TEXT"},     {"content_hash", "TEXT"},    {"raw_blob", "BLOB"},
        {"source_path", "TEXT"},     {"source_bytes", "INTEGER"}, {"source_mtime", "INTEGER"},
        {"bad_lines", "INTEGER"},    {"shareable_at", "INTEGER"}, {"acceptor_name", "TEXT"},
        {"acceptor_email", "TEXT"},  {"attested_at", "INTEGER"},  {"upload_attempts", "INTEGER"},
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
    return db_.Exec(schema::kCaptureShareableIndexes);
  }

  // Older databases have payload_json in the middle of the row, where SQLite must build the
  // whole record (the payload twice) in memory to stage it. Such a table is rebuilt once in the
  // script's column order: rows (with their rowids), values, indexes and triggers stay. The
  // payloads move through a small buffer, as staging writes them: this runs in hooks too.
  Status PayloadLast(std::string_view table) {
    auto cols = db_.TableColumns(table);
    if (!cols) return Fail(cols.error());
    if (cols->empty() || cols->back() == "payload_json") return {};
    const std::string rebuilt = std::string(table) + "_rebuild";
    const std::string create = schema::CreateTableAs(table, rebuilt);
    if (create.empty()) return Fail("no definition of " + std::string(table));

    std::vector<std::string> dependents;
    {
      auto st = db_.Prepare("SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ?1 "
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
    std::string copied = "rowid";
    for (const auto& c : *fresh)
      if (c != "payload_json" && Contains(*cols, c)) copied += ", " + c;
    const std::string t(table);
    // typeof() and length() do not read the BLOB itself.
    constexpr std::string_view kBlob = "typeof(payload_json) = 'blob' AND length(payload_json) > 0";
    const std::string payload =
        "CASE WHEN " + std::string(kBlob) + " THEN zeroblob(length(payload_json)) ELSE payload_json END";
    if (auto st = db_.Exec("INSERT INTO " + rebuilt + " (" + copied + ", payload_json) SELECT " + copied + ", " +
                           payload + " FROM " + t);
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
    std::string buf(256 << 10, '\0');
    for (int64_t rowid : blobs)
      if (auto st = CopyBlob(t, rebuilt, rowid, buf); !st) return st;
    for (const std::string& sql : {"DROP TABLE " + t, "ALTER TABLE " + rebuilt + " RENAME TO " + t})
      if (auto st = db_.Exec(sql); !st) return st;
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

Result<int64_t> UserVersion(DB& db) {
  auto v = db.QueryInt("PRAGMA user_version");
  if (!v) return Fail(v.error());
  return v->value_or(0);
}

// What one read of the catalogue tells: which of vorn's tables and indexes are there, and
// whether the file holds tables of its own but none of vorn's (another program's database, or
// a log of one replayed over vorn's).
struct SchemaLook {
  std::vector<bool> present;  // by schema::ExpectedObjects()
  size_t found = 0;
  bool other_tables = false;
  bool complete() const { return found == present.size(); }
  bool foreign() const { return found == 0 && other_tables; }
};

Result<SchemaLook> LookAtSchema(DB& db) {
  auto st = db.Prepare("SELECT name, type FROM sqlite_master WHERE type IN ('table', 'index')");
  if (!st) return Fail(st.error());
  const auto& expected = schema::ExpectedObjects();
  SchemaLook look;
  look.present.resize(expected.size());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    const unsigned char* text = sqlite3_column_text(st->raw(), 0);
    if (!text) continue;
    const std::string_view name(reinterpret_cast<const char*>(text),
                                static_cast<size_t>(sqlite3_column_bytes(st->raw(), 0)));
    auto it = std::find(expected.begin(), expected.end(), name);
    if (it != expected.end()) {
      if (!look.present[it - expected.begin()]) {
        look.present[it - expected.begin()] = true;
        ++look.found;
      }
    } else if (!name.starts_with("sqlite_")) {
      const unsigned char* type = sqlite3_column_text(st->raw(), 1);
      if (type && std::string_view(reinterpret_cast<const char*>(type)) == "table") look.other_tables = true;
    }
  }
  return look;
}

enum class SchemaState { kCurrent, kBehind, kForeign };

// Current when the marker is current and every table and index is there.
Result<SchemaState> SchemaCurrent(DB& db, SchemaLook* seen = nullptr) {
  auto v = UserVersion(db);
  if (!v) return Fail(v.error());
  auto look = LookAtSchema(db);
  if (!look) return Fail(look.error());
  if (seen) *seen = *look;
  if (look->foreign()) return SchemaState::kForeign;
  return *v >= kSchemaVersion && look->complete() ? SchemaState::kCurrent : SchemaState::kBehind;
}

// The file at path read alone, as it is on disk: its write-ahead log is not replayed, no lock
// is taken and nothing is written beside it (SQLite's immutable read, which only a URI names).
Result<DB> OpenImmutable(const std::string& path) {
  std::string uri = path.starts_with("/") ? "file:" : "file:./";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(raw, rc);
    if (raw) sqlite3_close_v2(raw);
    return Fail(std::move(e));
  }
  return DB(raw);
}

// The tables of vorn's schema that the file at path holds read alone, without its write-ahead
// log, by schema::ExpectedObjects(); empty when there is no log, or the file alone cannot be read.
std::vector<bool> TablesOfFileAlone(const std::string& path) {
  struct stat log {};
  if (::stat((path + "-wal").c_str(), &log) != 0 || log.st_size == 0) return {};
  auto db = OpenImmutable(path);
  if (!db) return {};
  auto st = db->Prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!st) return {};
  const auto& expected = schema::ExpectedObjects();
  std::vector<bool> present(expected.size());
  for (;;) {
    auto row = st->Step();
    if (!row) return {};
    if (!*row) break;
    const std::string name = st->Text(0);
    if (auto it = std::find(expected.begin(), expected.end(), name); it != expected.end())
      present[it - expected.begin()] = true;
  }
  return present;
}

// A log that is not the file's own: read with it, the file lacks a table it holds alone (a log
// left from another database, or from before the file was restored). vorn's own log only adds.
bool LogHidesTables(const std::vector<bool>& alone, const SchemaLook& seen) {
  for (size_t i = 0; i < alone.size() && i < seen.present.size(); ++i)
    if (alone[i] && !seen.present[i]) return true;
  return false;
}

// Another database where vorn's should be, left as it is. The file to move aside is the log
// when the file alone still holds vorn's tables, else the file itself.
Error ForeignStore(const std::string& path, const std::vector<bool>& alone) {
  if (std::find(alone.begin(), alone.end(), true) != alone.end())
    return Err(path + "-wal is not the log of " + path + ": read with it, the file lacks tables it holds; move " +
                   path + "-wal and " + path + "-shm aside",
               "foreign");
  return Err(path + " holds tables but none of vorn's; move it and its -wal and -shm files aside", "foreign");
}

// One process migrates at a time: the steps run inside one write transaction, and a process
// that waited for it finds the schema current and does nothing. The whole migration, row
// repairs included, runs when the marker is older or the catalogue lacks a table or an index
// (a database whose shape changed); an open of a current database repairs no rows. A failing
// step keeps what the earlier steps did (their statements are committed) and leaves the marker
// unset, so the next open repeats the rest.
Status Migrate(DB& db, const std::string& path) {
  auto common_dirs = PrecomputeCommonDirs(db);
  auto tx = Tx::Begin(db, true);
  if (!tx) return Fail(Wrap("apply schema", tx.error()));
  auto current = SchemaCurrent(db);
  if (current && *current == SchemaState::kCurrent) return tx->Commit();
  // Another program's tables may have taken the file's place while this process waited.
  if (current && *current == SchemaState::kForeign) return Fail(ForeignStore(path, TablesOfFileAlone(path)));

  Migration m(db, std::move(common_dirs));
  auto st = m.Run();
  if (st) {
    if (auto r = db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
      st = Fail(Wrap("apply schema", r.error()));
  }
  auto committed = tx->Commit();
  if (!st) return st;
  if (!committed) return Fail(Wrap("apply schema", committed.error()));
  return {};
}

// Switching a new file to WAL needs an exclusive lock, and SQLite answers "database is locked"
// at once, without waiting, when two connections race for it (it would deadlock otherwise).
// Retry within the busy timeout so concurrent first opens all succeed.
Status SwitchToWAL(DB& db, std::string_view pragma) {
  const int64_t deadline = base::timeutil::NowMillis() + kBusyTimeoutMS;
  for (int attempt = 0;; ++attempt) {
    auto st = db.Exec(pragma);
    if (st || !st.error().Is("busy") || base::timeutil::NowMillis() >= deadline ||
        SteadyNS() >= gBusyDeadlineNS.load(std::memory_order_relaxed))
      return st;
    ::usleep(static_cast<useconds_t>(std::min(1000 * (attempt + 1), 20000)));
  }
}

}  // namespace

Result<std::string> DefaultDBPath() {
  auto dir = DefaultDir();
  if (!dir) return Fail(dir.error());
  return base::path::Join({*dir, "vorn.db"});
}

void LimitBusyWaits(std::chrono::steady_clock::time_point deadline) {
  gBusyDeadlineNS.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                        std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> BusyDeadline() {
  int64_t ns = gBusyDeadlineNS.load(std::memory_order_relaxed);
  if (ns == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void TuneForHook(DB& db) {
  (void)sqlite3_exec(db.raw(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The log's shared index dies with the last connection, so every process reads the whole log
  // back when it opens the file, and a checkpoint taken in a process of one write is forgotten
  // by the next. Once the log has grown, this handle's close checkpoints and removes it. A
  // commit adds some 16 pages; the checkpoint's syncs cost a hook far more than reading back a
  // log of eight commits, so it waits for about that many.
  constexpr off_t kLongLogBytes = 512 << 10;
  struct stat wal {};
  const char* file = sqlite3_db_filename(db.raw(), "main");
  if (file && *file && ::stat((std::string(file) + "-wal").c_str(), &wal) == 0 && wal.st_size > kLongLogBytes) return;
  (void)sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

namespace {

// True when the file's header names WAL as its write and read format (bytes 18 and 19 are 2):
// the journal mode is kept in the file and SQLite takes it from there, so setting it again is a
// statement for nothing on every open. A new, empty, rollback-mode or foreign file still gets
// the switch, and with it the switch's own errors.
bool HeaderSaysWAL(int fd) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  unsigned char header[20];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  return std::memcmp(header, kMagic, sizeof kMagic) == 0 && header[18] == 2 && header[19] == 2;
}

// A descriptor of the file at path for reading its header, kept open for the rest of the
// process. POSIX locks belong to the process, and closing any descriptor of a file drops every
// one it holds there: closing this one while another connection of the process is open would
// take away that connection's shared lock unseen by SQLite, and another process's last close
// would then checkpoint and remove the log under it. A file replaced at path gets a descriptor
// of its own; the old one stays open too, for the same reason.
Result<int> headerDescriptor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, int> kept;
  std::lock_guard lock(mu);
  if (auto it = kept.find(path); it != kept.end()) {
    struct stat at {}, held {};
    if (::stat(path.c_str(), &at) == 0 && ::fstat(it->second, &held) == 0 && at.st_dev == held.st_dev &&
        at.st_ino == held.st_ino)
      return it->second;
  }
  // SQLite would create the file 0644; create it 0600 first. The WAL and shared-memory files
  // take the database file's mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::files::ErrnoText(errno), errno == ENOSPC ? "full" : "");
  kept.insert_or_assign(path, fd);
  return fd;
}

Result<DB> OpenAt(const std::string& path) {
  auto fd = headerDescriptor(path);
  if (!fd) return Fail(fd.error());
  const bool wal = HeaderSaysWAL(*fd);

  auto db = DB::OpenFile(path, true);
  if (!db) return Fail(db.error());
  // Until the file is known to be vorn's, closing this handle copies no log into it.
  (void)sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  // The busy timeout comes first so the switch to WAL waits for other processes.
  // Under a process deadline the handler waits as the timeout would, only not past it.
  const bool limited = gBusyDeadlineNS.load(std::memory_order_relaxed) != std::numeric_limits<int64_t>::max();
  const std::string busyPragma = "PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMS) + ";";
  for (std::string_view pragma : {std::string_view(busyPragma), std::string_view("PRAGMA foreign_keys=ON;")}) {
    if (limited && pragma.find("busy_timeout") != std::string_view::npos) {
      sqlite3_busy_handler(db->raw(), BusyHandler, nullptr);
      continue;
    }
    if (auto st = db->Exec(pragma); !st) return Fail(Wrap("apply pragma " + base::Quote(pragma), st.error()));
  }

  // A database that cannot even be read (busy, damaged) fails here, without a migration that
  // would wait on it again. The schema is looked at before anything is written, the switch to
  // WAL included: a file of another program's tables is left byte for byte.
  SchemaLook look;
  auto state = SchemaCurrent(*db, &look);
  if (!state) return Fail(Wrap("check schema", state.error()));
  if (*state == SchemaState::kForeign) return Fail(ForeignStore(path, TablesOfFileAlone(path)));
  if (!wal) {
    constexpr std::string_view kPragma = "PRAGMA journal_mode=WAL;";
    if (auto st = SwitchToWAL(*db, kPragma); !st) return Fail(Wrap("apply pragma " + base::Quote(kPragma), st.error()));
  }
  if (*state == SchemaState::kBehind) {
    // Only a migration writes to a file whose schema is not current: before it, the log is
    // compared with the file alone.
    if (auto alone = TablesOfFileAlone(path); LogHidesTables(alone, look)) return Fail(ForeignStore(path, alone));
    if (auto st = Migrate(*db, path); !st) return Fail(st.error());
  }
  (void)sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return db;
}

// The innermost error of a chain: SQLite's or the system's own words.
const Error& RootCause(const Error& e) {
  const Error* at = &e;
  while (at->cause) at = at->cause.get();
  return *at;
}

bool DiskFull(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0);
}

// Names the file, and says what to do when the file itself is the trouble: a damaged one is
// moved aside with its log (a log left behind would be replayed into the new file), a full
// disk is said to be full.
Error DescribeOpenFailure(const std::string& path, Error err) {
  const std::string what = "open " + path;
  if (err.Is("corrupt")) {
    std::string text = what + ": " + RootCause(err).message + "; to start afresh, move " + path +
                       " and its -wal and -shm files aside";
    return WrapText(std::move(text), std::move(err));
  }
  const std::string dir = base::path::Dir(path);
  if ((err.Is("full") || err.Is("ioerr")) && DiskFull(dir)) {
    std::string text = what + ": " + err.message + "; the disk holding " + dir + " is full";
    return WrapText(std::move(text), std::move(err));
  }
  return Wrap(what, std::move(err));
}

}  // namespace

Result<DB> Open() {
  auto path = DefaultDBPath();
  if (!path) return Fail(path.error());
  if (auto st = base::files::MkdirAll(base::path::Dir(*path), 0755); !st)
    return Fail(Wrap("create vorn dir", st.error()));
  auto db = OpenAt(*path);
  if (!db) return Fail(DescribeOpenFailure(*path, std::move(db.error())));
  return db;
}

Status CheckIdentity(const std::string& path) {
  auto db = DB::OpenReadOnly(path);
  if (!db) return {};
  auto look = LookAtSchema(*db);
  (void)db->Close();
  if (!look) return {};
  auto alone = TablesOfFileAlone(path);
  if (look->foreign() || LogHidesTables(alone, *look)) return Fail(ForeignStore(path, alone));
  return {};
}

Status QuickCheck(const std::string& path, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto db = DB::OpenReadOnly(path);
  if (!db) return Fail(db.error());
  struct progress {
    std::chrono::steady_clock::time_point deadline;
    std::stop_token stop;
    bool stopped = false;
  } state{deadline, std::move(stop)};
  sqlite3_progress_handler(
      db->raw(), 1000,
      [](void* p) -> int {
        auto* st = static_cast<progress*>(p);
        st->stopped = st->stopped || st->stop.stop_requested() || std::chrono::steady_clock::now() > st->deadline;
        return st->stopped ? 1 : 0;
      },
      &state);
  // One finding is enough to call the file damaged.
  auto check = [&]() -> std::optional<Error> {
    auto stmt = db->Prepare("PRAGMA quick_check(1)");
    if (!stmt) return stmt.error().Is("corrupt") ? std::optional<Error>(stmt.error()) : std::nullopt;
    auto row = stmt->Step();
    if (!row)
      return !state.stopped && row.error().Is("corrupt") ? std::optional<Error>(row.error()) : std::nullopt;
    if (!*row) return std::nullopt;
    std::string verdict = base::TrimSpace(stmt->Text(0));
    if (verdict == "ok") return std::nullopt;
    // One line: SQLite's "*** in database main ***" heading adds nothing here.
    std::vector<std::string> lines;
    for (const auto& line : base::SplitLines(verdict))
      if (!base::IsBlank(line) && !base::TrimSpace(line).starts_with("***")) lines.push_back(base::TrimSpace(line));
    return Err(lines.empty() ? verdict : base::Join(lines, "; "));
  };
  std::optional<Error> found = check();
  (void)db->Close();
  if (!found) return {};
  return Fail(Err(path + " is damaged: " + found->text(), "corrupt"));
}

}  // namespace vorn::storage
