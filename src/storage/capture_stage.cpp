/*
 * Keeps captured extracts and sessions in SQLite from staging to upload. A staged row is marked
 * shareable by revision or id, listed for upload in the order of marking, and then either stamped
 * as uploaded or given an error and one more counted attempt; at MaxUploadAttempts the shareable
 * listings leave it out. An extract's payload is normally stored once under its content hash and
 * shared by the rows that name that hash, while a session row holds its own. Column lists,
 * placeholders and the Read functions match by position, so they have to change together.
 */
#include "storage/capture_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/db.h"

namespace vorn::storage {
namespace {

// Optional columns: a blank text, 0 and empty bytes are stored as NULL.
std::optional<std::string_view> OptText(std::string_view s) {
  // Only the test ignores white space: a text with content is returned untrimmed. The result is a
  // view into the caller's text, which must outlive the statement it is bound to.
  if (base::IsBlank(s)) return std::nullopt;
  return s;
}
std::optional<int64_t> OptInt(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Trims, then drops blanks and repeats while keeping the first-seen order: {" a", "a", ""} becomes
// {"a"}. Callers return early on an empty result, so no statement is built with an empty IN list.
std::vector<std::string> CleanValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string t = base::TrimSpace(v);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Placeholders(4, 3) gives "?4, ?5, ?6". The marking statements start at 4 because kMarkSet uses
// ?1 to ?3.
std::string Placeholders(size_t first, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += "?" + std::to_string(first + i);
  }
  return s;
}

// Assigned when a row has no id and no revision id to derive one from.
Result<std::string> DefaultRowID(std::string_view revision_id, std::string_view content_hash) {
  std::string id = CaptureRowID(revision_id, content_hash);
  if (!id.empty()) return id;
  // A random id matches no stored row, so staging the same content again this way adds a second
  // row where a derived id would update the first.
  return base::crypto::UUIDv4();
}

// The insert order of StageExtracts: these eleven columns take ?1 to ?11, so a new column needs a
// new placeholder and a new bound value at the same position.
constexpr std::string_view kExtractColumns =
    "id, repo_root, ref_range, payload_json, created_at, revision_id, content_hash, shareable_at, "
    "acceptor_name, acceptor_email, attested_at";
// A row whose own payload is empty carries the shared one stored under its content hash.
constexpr std::string_view kExtractsWithPayloads =
    " FROM capture_extracts e LEFT JOIN capture_extract_payloads p"
    " ON length(e.payload_json) = 0 AND p.content_hash = e.content_hash"
    " LEFT JOIN capture_extract_attempts a ON a.id = e.id";
// The failed uploads that retire a row. One whose payload is shared counts only those of the
// builds that read shared payloads: an older build fails to decode such a row's empty
// payload_json before it sends anything, and its count says nothing of the upload.
constexpr std::string_view kCountedAttempts =
    "CASE WHEN p.rowid IS NULL THEN COALESCE(e.upload_attempts, 0) ELSE COALESCE(a.attempts, 0) END";
// Selected in the order ReadExtract reads. The COALESCE takes the shared payload when the join
// found one and the row's own bytes otherwise, so this list only works together with
// kExtractsWithPayloads.
constexpr std::string_view kExtractRead =
    "e.id, e.repo_root, e.ref_range, COALESCE(p.payload_json, e.payload_json), e.created_at, e.revision_id, "
    "e.content_hash, e.shareable_at, e.acceptor_name, e.acceptor_email, e.attested_at";
// ShareableExtracts, ShareableExtractRows and PendingCaptureCounts append this same text, so the
// full listing, the light listing and the count select the same rows. ?1 is the attempt limit: a
// row one below it is still listed, a row at it is not. The row marked first comes first, and
// created_at settles ties.
const std::string kShareableExtract = " WHERE e.shareable_at IS NOT NULL AND e.uploaded_at IS NULL AND " +
                                      std::string(kCountedAttempts) +
                                      " < ?1 ORDER BY e.shareable_at ASC, e.created_at ASC";
// Serves both the reads through ReadSession, by index 0 to 15, and the insert in StageSession, as
// ?1 to ?16. Moving a column means changing both places.
constexpr std::string_view kSessionColumns =
    "id, session_id, tool, payload_json, raw_blob, source_path, source_bytes, source_mtime, bad_lines, "
    "created_at, "
    "revision_id, content_hash, shareable_at, acceptor_name, acceptor_email, attested_at";

// The indexes follow kExtractRead, whose fourth column is the payload after the choice between
// shared and own bytes.
StagedExtract ReadExtract(const Stmt& st) {
  StagedExtract r;
  r.ID = st.Text(0);
  r.RepoRoot = st.Text(1);
  r.RefRange = st.Text(2);
  r.PayloadJSON = st.Bytes(3);
  r.CreatedAt = st.Int(4);
  r.RevisionID = st.Text(5);
  r.ContentHash = st.Text(6);
  r.ShareableAt = st.Int(7);
  r.AcceptorName = st.Text(8);
  r.AcceptorEmail = st.Text(9);
  r.AttestedAt = st.Int(10);
  return r;
}

StagedSession ReadSession(const Stmt& st) {
  StagedSession r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.Tool = st.Text(2);
  r.PayloadJSON = st.Bytes(3);
  r.RawBlob = st.Bytes(4);
  r.SourcePath = st.Text(5);
  r.SourceBytes = st.Int(6);
  r.SourceMTime = st.Int(7);
  r.BadLines = st.Int(8);
  r.CreatedAt = st.Int(9);
  r.RevisionID = st.Text(10);
  r.ContentHash = st.Text(11);
  r.ShareableAt = st.Int(12);
  r.AcceptorName = st.Text(13);
  r.AcceptorEmail = st.Text(14);
  r.AttestedAt = st.Int(15);
  return r;
}

// Runs a query to its end and turns each result row into a Row with the given reader. An error at
// any step drops the rows read so far, so a caller never takes a partial list for a full one. The
// whole result is held in memory, payloads included.
template <class Row, class... A>
Result<std::vector<Row>> List(DB& db, std::string_view sql, Row (*read)(const Stmt&), const A&... args) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindAll(args...); !b) return Fail(b.error());
  std::vector<Row> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    rows.push_back(read(*st));
  }
  return rows;
}

// The acceptor and attestation time of a first marking stay; an empty name or email is kept
// as empty text.
constexpr std::string_view kMarkSet =
    "shareable_at = ?1, acceptor_name = COALESCE(NULLIF(acceptor_name, ''), ?2), "
    "acceptor_email = COALESCE(NULLIF(acceptor_email, ''), ?3), attested_at = COALESCE(attested_at, ?1)";

// Fills ?1 to ?3 with the time, name and email that kMarkSet expects, then the values from ?4 on,
// which matches Placeholders(4, n). The order of the first three must follow kMarkSet.
Status BindMark(Stmt& st, int64_t now, const CaptureAttestation& att,
                const std::vector<std::string>& values) {
  if (auto b = st.BindAll(now, att.Name, att.Email); !b) return b;
  for (size_t i = 0; i < values.size(); ++i)
    if (auto b = st.Bind(static_cast<int>(4 + i), values[i]); !b) return b;
  return {};
}

}  // namespace

std::string PayloadContentHash(std::string_view payload) { return base::crypto::Sha256Hex(payload); }

// Joins the revision id and the first 24 hex digits of the hash, as in "r1-" followed by those
// digits. The same revision with the same content therefore gets the same id, and staging it again
// updates the row. If either part is blank the answer is empty, and DefaultRowID then falls back
// to a random id.
std::string CaptureRowID(std::string_view revisionID, std::string_view contentHash) {
  std::string rev = base::TrimSpace(revisionID);
  std::string hash = base::TrimSpace(contentHash);
  if (rev.empty() || hash.empty()) return {};
  return rev + "-" + hash.substr(0, 24);
}

// Gives a session a lasting id from where it came from, independent of its content. The zero bytes
// keep the parts apart: without them tool "ab" with path "c" would hash like tool "a" with path
// "bc". Twelve bytes of the digest become 24 hex digits after "src-". A tool alone does not
// identify a source, so the result is then empty.
std::string SessionSourceRowID(std::string_view tool, std::string_view sourcePath,
                               std::string_view sessionID) {
  std::string t = base::TrimSpace(tool), p = base::TrimSpace(sourcePath), s = base::TrimSpace(sessionID);
  if (p.empty() && s.empty()) return {};
  std::string key = t;
  key.push_back('\0');
  key += p;
  key.push_back('\0');
  key += s;
  return "src-" + base::crypto::Hex(base::crypto::Sha256(key).substr(0, 12));
}

// A table or column name cannot be a bound parameter, so both are pasted into the SQL and have to
// be names fixed in code, as the callers below pass them. Rows already marked or uploaded do not
// match, so a repeated call leaves their first marking in place and does not count them.
Result<int64_t> CaptureStage::MarkShareable(std::string_view table, std::string_view column,
                                            const std::vector<std::string>& values,
                                            const CaptureAttestation& att) {
  auto clean = CleanValues(values);
  if (clean.empty()) return 0;
  int64_t now = base::timeutil::NowMillis();
  // A first push to a new remote may name tens of thousands of revisions: a statement takes at
  // most 32,766 parameters, so they go in batches.
  constexpr size_t kBatch = 10000;
  int64_t changed = 0;
  // 25,000 values run as 10,000, 10,000 and 5,000, all with the same time. No transaction is
  // opened around the loop; when a later batch fails, a repeated call skips the rows already
  // marked and goes on with the rest.
  for (size_t at = 0; at < clean.size(); at += kBatch) {
    std::vector<std::string> batch(clean.begin() + at, clean.begin() + std::min(clean.size(), at + kBatch));
    std::string sql = "UPDATE " + std::string(table) + " SET " + std::string(kMarkSet) + " WHERE " +
                      std::string(column) + " IN (" + Placeholders(4, batch.size()) +
                      ") AND uploaded_at IS NULL AND shareable_at IS NULL";
    auto st = db_.Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = BindMark(*st, now, att, batch); !b) return Fail(b.error());
    if (auto r = st->Run(); !r) return Fail(r.error());
    // Read straight after the statement, because SQLite's change count covers only the latest one.
    changed += db_.Changes();
  }
  return changed;
}

Result<int64_t> CaptureStage::MarkExtractShareable(const std::vector<std::string>& revisionIDs,
                                                   const CaptureAttestation& att) {
  return MarkShareable("capture_extracts", "revision_id", revisionIDs, att);
}

Result<int64_t> CaptureStage::MarkExtractsShareableByID(const std::vector<std::string>& ids,
                                                        const CaptureAttestation& att) {
  return MarkShareable("capture_extracts", "id", ids, att);
}

Result<int64_t> CaptureStage::MarkSessionShareable(const std::vector<std::string>& revisionIDs,
                                                   const CaptureAttestation& att) {
  return MarkShareable("capture_sessions", "revision_id", revisionIDs, att);
}

Result<int64_t> CaptureStage::MarkSessionsShareableByID(const std::vector<std::string>& ids,
                                                        const CaptureAttestation& att) {
  return MarkShareable("capture_sessions", "id", ids, att);
}

// Widens the marking from the named rows to their siblings. The ids select rows g, and each
// unmarked, not yet uploaded session with the same tool, session id and source path as one of them
// is marked. If rows a and b hold the same transcript, naming a marks both. Rows without a source
// path are left out, since an empty path does not show that two rows share a source.
Result<int64_t> CaptureStage::MarkSessionsShareableForSourcesOf(const std::vector<std::string>& ids,
                                                                const CaptureAttestation& att) {
  auto clean = CleanValues(ids);
  if (clean.empty()) return 0;
  int64_t now = base::timeutil::NowMillis();
  // The inner table is called g so that capture_sessions inside the subquery still means the row
  // being updated.
  std::string sql = "UPDATE capture_sessions SET " + std::string(kMarkSet) +
                    " WHERE uploaded_at IS NULL AND shareable_at IS NULL"
                    " AND source_path IS NOT NULL AND source_path <> ''"
                    " AND EXISTS (SELECT 1 FROM capture_sessions g WHERE g.id IN (" +
                    Placeholders(4, clean.size()) +
                    ") AND g.tool = capture_sessions.tool AND g.session_id = capture_sessions.session_id"
                    " AND COALESCE(g.source_path, '') = COALESCE(capture_sessions.source_path, ''))";
  auto st = db_.Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = BindMark(*st, now, att, clean); !b) return Fail(b.error());
  if (auto r = st->Run(); !r) return Fail(r.error());
  return db_.Changes();
}

Status CaptureStage::MarkExtractUploaded(std::string_view id) {
  return MarkExtractsUploaded({std::string(id)});
}

// Clearing the error and the count along with the stamp also takes the session out of
// UploadFailures. An id that matches no row changes nothing and still succeeds.
Status CaptureStage::MarkSessionUploaded(std::string_view id) {
  auto r = db_.Run(
      "UPDATE capture_sessions SET uploaded_at = ?2, upload_error = NULL, upload_attempts = 0 WHERE id = ?1",
      id, base::timeutil::NowMillis());
  if (!r) return Fail(r.error());
  return {};
}

// Lists what is not uploaded, whether or not it was marked shareable and however often its upload
// failed. Use ShareableExtracts for the rows that may be sent.
Result<std::vector<StagedExtract>> CaptureStage::PendingExtracts() {
  return List(db_,
              "SELECT " + std::string(kExtractRead) + std::string(kExtractsWithPayloads) +
                  " WHERE e.uploaded_at IS NULL ORDER BY e.created_at ASC",
              &ReadExtract);
}

Result<std::vector<StagedSession>> CaptureStage::PendingSessions() {
  return List(db_,
              "SELECT " + std::string(kSessionColumns) +
                  " FROM capture_sessions WHERE uploaded_at IS NULL ORDER BY created_at ASC",
              &ReadSession);
}

// Upload state plays no part here: an uploaded session is listed as long as it has raw bytes.
Result<std::vector<StagedSession>> CaptureStage::RawSessions() {
  return List(db_,
              "SELECT " + std::string(kSessionColumns) +
                  " FROM capture_sessions WHERE raw_blob IS NOT NULL AND length(raw_blob) > 0 ORDER BY "
                  "created_at ASC",
              &ReadSession);
}

// Rows that share a payload each get their own copy of it in the result. ShareableExtractRows
// followed by ExtractPayload avoids that by reading a payload once per key.
Result<std::vector<StagedExtract>> CaptureStage::ShareableExtracts() {
  return List(db_,
              "SELECT " + std::string(kExtractRead) + std::string(kExtractsWithPayloads) + kShareableExtract,
              &ReadExtract, MaxUploadAttempts);
}

namespace {

// Leaves PayloadJSON empty and fills PayloadKey in its place. Without the payload column, the
// indexes from created_at on are one lower than in ReadExtract.
ListedExtract ReadListedExtract(const Stmt& st) {
  ListedExtract l;
  StagedExtract& r = l.Row;
  r.ID = st.Text(0);
  r.RepoRoot = st.Text(1);
  r.RefRange = st.Text(2);
  r.CreatedAt = st.Int(3);
  r.RevisionID = st.Text(4);
  r.ContentHash = st.Text(5);
  r.ShareableAt = st.Int(6);
  r.AcceptorName = st.Text(7);
  r.AcceptorEmail = st.Text(8);
  r.AttestedAt = st.Int(9);
  l.PayloadKey = st.Text(10);
  return l;
}

}  // namespace

// The key is "p" and the shared payload's hash, or "r" and the id of the row that holds its own.
Result<std::vector<ListedExtract>> CaptureStage::ShareableExtractRows() {
  // Rows that share a payload get the same key, so a caller can group them and fetch the bytes
  // once. The leading letter keeps a row id from being mistaken for a hash.
  return List(db_,
              "SELECT e.id, e.repo_root, e.ref_range, e.created_at, e.revision_id, e.content_hash, "
              "e.shareable_at, e.acceptor_name, e.acceptor_email, e.attested_at, "
              "CASE WHEN p.rowid IS NULL THEN 'r' || e.id ELSE 'p' || p.content_hash END" +
                  std::string(kExtractsWithPayloads) + kShareableExtract,
              &ReadListedExtract, MaxUploadAttempts);
}

// The first letter of the key picks the table and the rest is looked up there: "r" followed by an
// id reads that row's own payload, "p" followed by a hash reads the shared one.
Result<std::string> CaptureStage::ExtractPayload(std::string_view payloadKey) {
  const bool shared = payloadKey.starts_with('p');
  if (!shared && !payloadKey.starts_with('r')) return Fail("no extract payload is kept under this key");
  auto st = db_.Prepare(shared ? "SELECT payload_json FROM capture_extract_payloads WHERE content_hash = ?1"
                               : "SELECT payload_json FROM capture_extracts WHERE id = ?1");
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(1, payloadKey.substr(1)); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  // Listing and reading are separate statements, so the row may have been removed between them.
  // That is an error here, because an empty payload would look like real content.
  if (!*row) return Fail("the extract's payload is gone");
  return st->Bytes(0);
}

namespace {

// One statement of one id at a time, all in one transaction: a push's rows are thousands, more
// than one statement may name.
Status EachInOneTx(DB& db, const std::vector<std::string>& ids,
                   const std::function<Status(const std::string&)>& fn) {
  // No ids means no transaction. The first failing id returns before Commit is reached, so the ids
  // before it are not committed either.
  if (ids.empty()) return {};
  auto tx = Tx::Begin(db, true);
  if (!tx) return Fail(tx.error());
  for (const auto& id : ids)
    if (auto st = fn(id); !st) return st;
  return tx->Commit();
}

}  // namespace

Status CaptureStage::MarkExtractsUploaded(const std::vector<std::string>& ids) {
  // Taken once, so the rows of one push carry the same upload time.
  const int64_t now = base::timeutil::NowMillis();
  return EachInOneTx(db_, ids, [&](const std::string& id) -> Status {
    auto r = db_.Run(
        "UPDATE capture_extracts SET uploaded_at = ?2, upload_error = NULL, upload_attempts = 0 WHERE id = "
        "?1",
        id, now);
    if (!r) return Fail(r.error());
    // kCountedAttempts reads this table for rows with a shared payload and upload_attempts for the
    // others, so both counts have to be cleared.
    if (auto d = db_.Run("DELETE FROM capture_extract_attempts WHERE id = ?1", id); !d)
      return Fail(d.error());
    return {};
  });
}

// Raises both counts, so kCountedAttempts finds the right one whether or not the payload is
// shared. In the separate table the first failure inserts 1 and later ones add 1. The insert
// selects from capture_extracts, so an unknown id leaves no stray count behind. Its WHERE also
// matters to the parser: directly after a table name, SQLite would read ON as a join condition.
Status CaptureStage::SetExtractsUploadError(const std::vector<std::string>& ids, std::string_view message) {
  return EachInOneTx(db_, ids, [&](const std::string& id) -> Status {
    auto r = db_.Run(
        "UPDATE capture_extracts SET upload_error = ?2, upload_attempts = COALESCE(upload_attempts, 0) + 1 "
        "WHERE id = ?1",
        id, message);
    if (!r) return Fail(r.error());
    // Counted apart as well, where an older build's failures to read a shared payload are not.
    auto a = db_.Run(
        "INSERT INTO capture_extract_attempts (id, attempts) SELECT id, 1 FROM capture_extracts WHERE id = "
        "?1 "
        "ON CONFLICT(id) DO UPDATE SET attempts = attempts + 1",
        id);
    if (!a) return Fail(a.error());
    return {};
  });
}

// A session holds its own payload, so upload_attempts alone decides when it is given up, without
// the second count that extracts need.
Result<std::vector<StagedSession>> CaptureStage::ShareableSessions() {
  return List(db_,
              "SELECT " + std::string(kSessionColumns) +
                  " FROM capture_sessions WHERE shareable_at IS NOT NULL AND uploaded_at IS NULL"
                  " AND COALESCE(upload_attempts, 0) < ?1 ORDER BY shareable_at ASC, created_at ASC",
              &ReadSession, MaxUploadAttempts);
}

Status CaptureStage::SetExtractUploadError(std::string_view id, std::string_view message) {
  return SetExtractsUploadError({std::string(id)}, message);
}

Status CaptureStage::SetSessionUploadError(std::string_view id, std::string_view message) {
  auto r = db_.Run(
      "UPDATE capture_sessions SET upload_error = ?2, upload_attempts = COALESCE(upload_attempts, 0) + 1 "
      "WHERE id = ?1",
      id, message);
  if (!r) return Fail(r.error());
  return {};
}

// Overwrites all three values: a blank hash or a 0 clears its column, whereas StageSession keeps
// the stored size and time in that case. The upload state stays as it is even when the hash
// changes, so this call does not queue the session again.
Status CaptureStage::SetSessionSourceFingerprint(std::string_view id, std::string_view contentHash,
                                                 int64_t sourceBytes, int64_t sourceMTime) {
  auto r = db_.Run(
      "UPDATE capture_sessions SET content_hash = ?2, source_bytes = ?3, source_mtime = ?4 WHERE id = ?1", id,
      OptText(contentHash), OptInt(sourceBytes), OptInt(sourceMTime));
  if (!r) return Fail(r.error());
  return {};
}

namespace {

// A value SQLite could not store: said so, with both sizes, before anything is bound.
Status FitsOneValue(std::string_view what, int64_t bytes) {
  // A value of exactly this size still passes.
  const int64_t most = MaxValueBytes();
  if (bytes <= most) return {};
  return Fail(fmt::format("{} is {} bytes, more than one value of the database can hold ({} bytes)", what,
                          bytes, most),
              ErrorKind::kTooLarge);
}

}  // namespace

// StageExtracts takes the payload as an argument and does not look at PayloadJSON in its rows, so
// the copy is emptied before it is passed on.
Status CaptureStage::StageExtract(const StagedExtract& in) {
  StagedExtract row = in;
  row.PayloadJSON.clear();
  return StageExtracts(in.PayloadJSON, {row});
}

// Stages several rows that carry the same payload, in one transaction, so either all of them are
// stored or none. The size is checked first, which means an oversized payload fails even when
// there are no rows. The sharing fields of a row count only when it is new: the conflict branch
// does not touch them.
Status CaptureStage::StageExtracts(std::string_view payload, const std::vector<StagedExtract>& rows) {
  if (auto st = FitsOneValue("the extract's payload", static_cast<int64_t>(payload.size())); !st)
    return Fail(Wrap("insert capture_extract", st.error()));
  if (rows.empty()) return {};
  const std::string hash = PayloadContentHash(payload);
  const int64_t now = base::timeutil::NowMillis();
  // Re-staging replaces the content; sharing and upload state stay as they are.
  const std::string upsert =
      "INSERT INTO capture_extracts (" + std::string(kExtractColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(id) DO UPDATE SET repo_root = excluded.repo_root, ref_range = excluded.ref_range, "
      "payload_json = excluded.payload_json, created_at = excluded.created_at, "
      "revision_id = excluded.revision_id, content_hash = excluded.content_hash";
  auto staged = [&]() -> Status {
    auto tx = Tx::Begin(db_, true);
    if (!tx) return Fail(tx.error());
    bool stored = false;
    for (const auto& in : rows) {
      // An empty hash stands for the payload's own, so such a row will share the stored payload.
      const std::string contentHash = in.ContentHash.empty() ? hash : in.ContentHash;
      std::string id = in.ID;
      if (id.empty()) {
        auto made = DefaultRowID(in.RevisionID, contentHash);
        if (!made) return Fail(made.error());
        id = *made;
      }
      // A row whose hash names its payload reads it from the shared table; one whose caller gave
      // another hash keeps its own, as it came.
      const bool shares = contentHash == hash;
      // Written at most once per call, however many rows share it. A payload stored by an earlier
      // call is left alone, because the same hash means the same bytes.
      if (shares && !stored) {
        auto r = db_.Run(
            "INSERT INTO capture_extract_payloads (content_hash, payload_json) VALUES (?1, ?2) "
            "ON CONFLICT(content_hash) DO NOTHING",
            hash, BlobRef{payload});
        if (!r) return Fail(r.error());
        stored = true;
      }
      // A sharing row is given a payload of length zero, which is the condition the join in
      // kExtractsWithPayloads tests before it looks in the shared table. If the row kept its bytes
      // as well, the join would pass over the shared copy.
      auto r = db_.Run(upsert, id, in.RepoRoot, in.RefRange, BlobRef{shares ? std::string_view() : payload},
                       in.CreatedAt != 0 ? in.CreatedAt : now, OptText(in.RevisionID), OptText(contentHash),
                       OptInt(in.ShareableAt), OptText(in.AcceptorName), OptText(in.AcceptorEmail),
                       OptInt(in.AttestedAt));
      if (!r) return Fail(r.error());
    }
    return tx->Commit();
  }();
  if (!staged) return Fail(Wrap("insert capture_extract", staged.error()));
  return {};
}

// Inserts a session or updates the row with the same id, from a payload in memory or from a
// stream. The order matters: the id needs the content hash, the old stamp is deleted before the
// payload changes, and a streamed payload needs its row before its bytes can be written. The new
// stamp comes last, just before the commit, so it never stands beside an unfinished payload.
Status CaptureStage::StageSession(const StagedSession& row) {
  // Told before the payload is hashed or bound: SQLite's own answer would come after both.
  for (const auto& [what, bytes] :
       {std::pair<std::string_view, int64_t>{
            "the session's payload",
            row.Stream ? row.Stream->Bytes : static_cast<int64_t>(row.PayloadJSON.size())},
        {"the session's raw transcript", static_cast<int64_t>(row.RawBlob.size())}})
    if (auto st = FitsOneValue(what, bytes); !st) return Fail(Wrap("insert capture_session", st.error()));
  // The payload and raw bytes may be hundreds of megabytes: bound in place, never copied. A
  // streamed payload goes in as zeros of its length, overwritten in place in the same
  // transaction, so this process never holds it.
  int64_t createdAt = row.CreatedAt != 0 ? row.CreatedAt : base::timeutil::NowMillis();
  std::string contentHash = row.ContentHash;
  // A stream without a given hash is read twice, here for the hash and later for the write, so it
  // has to yield the same bytes both times.
  if (contentHash.empty() && row.Stream) {
    base::crypto::Sha256Stream hash;
    auto st = row.Stream->Read([&](std::string_view chunk) -> Status {
      hash.Update(chunk);
      return {};
    });
    if (!st) return Fail(Wrap("insert capture_session", st.error()));
    contentHash = hash.Hex();
  } else if (contentHash.empty()) {
    contentHash = PayloadContentHash(row.PayloadJSON);
  }
  std::string id = row.ID;
  // A derived id contains part of the hash, so changed content becomes a new row. To update one
  // row as its content grows, the caller has to supply the id.
  if (id.empty()) {
    auto made = DefaultRowID(row.RevisionID, contentHash);
    if (!made) return Fail(Wrap("insert capture_session", made.error()));
    id = *made;
  }
  // Without raw bytes this binds NULL, and the COALESCE in the upsert then keeps the raw blob
  // stored earlier.
  std::optional<BlobRef> raw;
  if (!row.RawBlob.empty()) raw = BlobRef{row.RawBlob};
  std::optional<Tx> tx;
  // A streamed payload or a stamp needs several writes that must take effect together. The plain
  // case opens no transaction: a stop between the delete and the upsert only loses the stamp, and
  // the row then reads as not completely parsed.
  if (row.Stream || !row.CompleteParse.empty()) {
    auto begun = Tx::Begin(db_, true);
    if (!begun) return Fail(Wrap("insert capture_session", begun.error()));
    tx.emplace(std::move(*begun));
  }
  // A payload of only some of the source's events (a push's) must never pass for its complete
  // parse: the old stamp goes before the payload changes, and a complete one comes with it.
  if (auto d = db_.Run("DELETE FROM capture_session_parses WHERE id = ?1", id); !d)
    return Fail(Wrap("insert capture_session", d.error()));
  // Stores the payload's length with the stamp, because StoredSessionRow compares the two later. A
  // plain INSERT is enough, since the old stamp for this id has just been deleted.
  auto stamped = [&]() -> Status {
    if (row.CompleteParse.empty()) return {};
    const int64_t bytes = row.Stream ? row.Stream->Bytes : static_cast<int64_t>(row.PayloadJSON.size());
    auto r = db_.Run("INSERT INTO capture_session_parses (id, payload_bytes, stamp) VALUES (?1, ?2, ?3)", id,
                     bytes, row.CompleteParse);
    if (!r) return Fail(r.error());
    return {};
  };
  // The two kinds of payload have different types, and the variant lets a single statement bind
  // either one.
  auto payload = [&]() -> std::variant<BlobRef, ZeroBlob> {
    if (row.Stream) return ZeroBlob{row.Stream->Bytes};
    return BlobRef{row.PayloadJSON};
  };
  // A changed content hash puts an uploaded session back in the queue; the same hash keeps its
  // upload state. Every SET expression reads the stored row's old values.
  auto r = db_.Run(
      "INSERT INTO capture_sessions (" + std::string(kSessionColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
          "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, tool = excluded.tool, "
          "payload_json = excluded.payload_json, created_at = excluded.created_at, "
          "revision_id = excluded.revision_id, content_hash = excluded.content_hash, "
          "raw_blob = COALESCE(excluded.raw_blob, capture_sessions.raw_blob), "
          "source_bytes = COALESCE(excluded.source_bytes, capture_sessions.source_bytes), "
          "source_mtime = COALESCE(excluded.source_mtime, capture_sessions.source_mtime), "
          "source_path = CASE WHEN excluded.source_path IS NOT NULL AND excluded.source_path <> '' "
          "THEN excluded.source_path ELSE capture_sessions.source_path END, "
          "bad_lines = CASE WHEN excluded.bad_lines > 0 THEN excluded.bad_lines ELSE "
          "capture_sessions.bad_lines END, "
          "uploaded_at = CASE WHEN excluded.content_hash IS capture_sessions.content_hash "
          "THEN capture_sessions.uploaded_at ELSE NULL END, "
          "upload_error = CASE WHEN excluded.content_hash IS capture_sessions.content_hash "
          "THEN capture_sessions.upload_error ELSE NULL END, "
          "upload_attempts = CASE WHEN excluded.content_hash IS capture_sessions.content_hash "
          "THEN COALESCE(capture_sessions.upload_attempts, 0) ELSE 0 END",
      id, row.SessionID, row.Tool, payload(), raw, OptText(row.SourcePath), OptInt(row.SourceBytes),
      OptInt(row.SourceMTime), OptInt(row.BadLines), createdAt, OptText(row.RevisionID), OptText(contentHash),
      OptInt(row.ShareableAt), OptText(row.AcceptorName), OptText(row.AcceptorEmail), OptInt(row.AttestedAt));
  // The conflict branch does not name shareable_at, the acceptor or attested_at, so a session
  // staged again keeps its marking. Take one that was shared and uploaded with hash A: staging it
  // with hash B clears uploaded_at and sets the attempts to 0, and ShareableSessions lists it
  // again. Hashes are compared with IS, which counts two NULLs as equal; with = they would not
  // match and the upload state would be lost.
  if (!r) return Fail(Wrap("insert capture_session", r.error()));
  if (!row.Stream) {
    // No transaction here means there is no stamp to write, so the upsert was the last step.
    if (!tx) return {};
    auto done = [&]() -> Status {
      if (auto st = stamped(); !st) return st;
      return tx->Commit();
    }();
    if (!done) return Fail(Wrap("insert capture_session", done.error()));
    return {};
  }
  auto written = [&]() -> Status {
    // Blob access goes by rowid, while the sessions are known by a text id. The last insert rowid
    // would not do, because SQLite does not set it when the upsert takes its update branch.
    auto rowid = db_.QueryInt("SELECT rowid FROM capture_sessions WHERE id = ?1", id);
    if (!rowid) return Fail(rowid.error());
    if (!*rowid) return Fail("the staged row is gone");
    auto blob = db_.OpenBlob("capture_sessions", "payload_json", **rowid);
    if (!blob) return Fail(blob.error());
    int64_t offset = 0;
    auto st = row.Stream->Read([&](std::string_view chunk) -> Status {
      // An open blob cannot grow, so the chunk is checked before it is written. With 10 bytes
      // announced, chunks of 6 and 5 fail at the second, as 11 is more than 10.
      if (offset + static_cast<int64_t>(chunk.size()) > row.Stream->Bytes)
        return Fail("payload longer than announced");
      if (auto w = blob->Write(chunk, offset); !w) return w;
      offset += static_cast<int64_t>(chunk.size());
      return {};
    });
    if (!st) return st;
    // A short stream would leave some of the reserved zeros at the end of the payload, so it must
    // not be committed.
    if (offset != row.Stream->Bytes) return Fail("payload shorter than announced");
    // Closed before the stamp and the commit, so an error that shows only at closing still
    // prevents both.
    if (auto c = blob->Close(); !c) return c;
    if (auto st = stamped(); !st) return st;
    return tx->Commit();
  }();
  if (!written) return Fail(Wrap("insert capture_session", written.error()));
  return {};
}

// Reads what is stored about a session without loading its payload; a missing row is an empty
// optional and not an error. The stamp is returned only if the payload still has the length it was
// written for: a stamp for 1,000 bytes is withheld once the payload has 1,200. The type is tested
// too, because SQLite's length counts characters in a text and bytes in a blob.
Result<std::optional<StoredSession>> CaptureStage::StoredSessionRow(std::string_view id) {
  auto st = db_.Prepare(
      "SELECT s.session_id, s.tool, s.source_path, s.revision_id, s.content_hash, s.source_bytes, "
      "s.source_mtime, s.bad_lines, "
      "CASE WHEN typeof(s.payload_json) = 'blob' AND length(s.payload_json) = p.payload_bytes "
      "THEN p.stamp END "
      "FROM capture_sessions s LEFT JOIN capture_session_parses p ON p.id = s.id WHERE s.id = ?1");
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(1, id); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<StoredSession>();
  StoredSession s;
  s.SessionID = st->Text(0);
  s.Tool = st->Text(1);
  s.SourcePath = st->Text(2);
  s.RevisionID = st->Text(3);
  s.ContentHash = st->Text(4);
  s.SourceBytes = st->Int(5);
  s.SourceMTime = st->Int(6);
  s.BadLines = st->Int(7);
  // A payload of another length was staged by a writer that left the stamp in place (an older
  // build's): the stamp is not its.
  s.CompleteParse = st->Text(8);
  return std::optional<StoredSession>(std::move(s));
}

// Tells a caller whether staging the row again would leave the compared columns as they are. The
// content hash stands in for the payload, which is not compared itself, and neither are CreatedAt
// and the sharing fields.
bool RestagesAlike(const StoredSession& stored, const StagedSession& row) {
  // Mirrors StageSession's upsert: what each column would become, against what it holds. A row
  // whose hash the store would derive, or that brings a raw blob, is never taken as alike.
  auto text = [](std::string_view s) { return OptText(s).value_or(std::string_view()); };
  // Where the upsert keeps the stored value for a missing one, a missing value counts as alike:
  // with 500 source bytes stored, a row with 0 passes and a row with 600 does not. The stamp has
  // no such exception, because staging without one deletes it.
  return !base::IsBlank(row.ContentHash) && row.RawBlob.empty() && row.SessionID == stored.SessionID &&
         row.Tool == stored.Tool && text(row.RevisionID) == stored.RevisionID &&
         text(row.ContentHash) == stored.ContentHash &&
         (row.SourceBytes == 0 || row.SourceBytes == stored.SourceBytes) &&
         (row.SourceMTime == 0 || row.SourceMTime == stored.SourceMTime) &&
         (base::IsBlank(row.SourcePath) || row.SourcePath == stored.SourcePath) &&
         (row.BadLines <= 0 || row.BadLines == stored.BadLines) && row.CompleteParse == stored.CompleteParse;
}

// Counts the rows that have an upload error and are not uploaded, for both tables, and how many of
// them have reached the attempt limit. The exhausted ones are part of the table's count as well as
// of ExhaustedRows.
Status CaptureStage::UploadFailures(CaptureUploadFailures& out) {
  out = {};
  struct TableCounts {
    int64_t count = 0, exhausted = 0;
    std::string last;
  };
  TableCounts counts[2];
  const std::string_view tables[2] = {"capture_extracts", "capture_sessions"};
  // An extract gives up as the shareable listing says.
  const std::string from[2] = {std::string(kExtractsWithPayloads), " FROM capture_sessions e"};
  // Both FROM clauses call the table e, so the rest of the query can be the same text. The extract
  // expression also needs the aliases p and a from its joins.
  const std::string attempts[2] = {std::string(kCountedAttempts), "COALESCE(e.upload_attempts, 0)"};
  for (int i = 0; i < 2; ++i) {
    // SUM over no rows is NULL, so the COALESCE turns a table without failures into 0.
    auto st = db_.Prepare("SELECT COUNT(*), COALESCE(SUM(CASE WHEN " + attempts[i] +
                          " >= ?1 THEN 1 ELSE 0 END), 0), MAX(e.upload_error)" + from[i] +
                          " WHERE e.upload_error IS NOT NULL AND e.uploaded_at IS NULL");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, MaxUploadAttempts); !b) return b;
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) counts[i] = {st->Int(0), st->Int(1), st->Text(2)};
    (i == 0 ? out.Extracts : out.Sessions) = counts[i].count;
    out.ExhaustedRows += counts[i].exhausted;
    // Extracts come first in the loop, so a session's error is reported only when no extract has
    // one.
    if (out.LastErrorTable.empty() && counts[i].count > 0) {
      out.LastError = counts[i].last;
      out.LastErrorTable = std::string(tables[i]);
    }
  }
  return {};
}

// Counts rows of both tables that were neither marked nor uploaded and were created strictly
// before the cutoff, in milliseconds. ?1 occurs twice in the query but is bound once.
Result<int64_t> CaptureStage::StaleStagedRows(int64_t cutoffMS) {
  auto v = db_.QueryInt(
      "SELECT (SELECT COUNT(*) FROM capture_extracts WHERE shareable_at IS NULL AND uploaded_at IS NULL "
      "AND created_at < ?1) + (SELECT COUNT(*) FROM capture_sessions WHERE shareable_at IS NULL "
      "AND uploaded_at IS NULL AND created_at < ?1)",
      cutoffMS);
  if (!v) return Fail(v.error());
  return v->value_or(0);
}

Result<CaptureStage> OpenCaptureStager() {
  auto db = Open();
  if (!db) return Fail(db.error());
  // The stage takes over the connection, so the database stays open as long as the stage does.
  return CaptureStage(std::move(*db));
}

Status CaptureUploadFailureCounts(CaptureUploadFailures& out) {
  // Cleared before the store is opened, so a failed open leaves zeros and not the counts of an
  // earlier call.
  out = {};
  auto stage = OpenCaptureStager();
  if (!stage) return Fail(stage.error());
  return stage->UploadFailures(out);
}

Result<CaptureBacklogCounts> PendingCaptureCounts() {
  auto stage = OpenCaptureStager();
  if (!stage) return Fail(stage.error());
  // Counted where ShareableExtracts and ShareableSessions list, without reading a payload.
  CaptureBacklogCounts counts;
  // Pairs each query with the field that receives its result. The extract query needs its joins
  // even for a plain count, because the attempts that apply to a row depend on whether its payload
  // is shared.
  for (auto [sql, out] :
       {std::pair<std::string, int64_t*>{
            "SELECT COUNT(*)" + std::string(kExtractsWithPayloads) + kShareableExtract, &counts.Extracts},
        {"SELECT COUNT(*) FROM capture_sessions WHERE shareable_at IS NOT NULL AND "
         "uploaded_at IS NULL AND COALESCE(upload_attempts, 0) < ?1",
         &counts.Sessions}}) {
    auto n = stage->db().QueryInt(sql, MaxUploadAttempts);
    if (!n) return Fail(n.error());
    *out = n->value_or(0);
  }
  return counts;
}

}  // namespace vorn::storage
