#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "storage/zero_pages.h"

namespace vorn::storage {

namespace {

// Enough for every statement one operation repeats.
constexpr size_t kCachedStatements = 32;

}  // namespace

ErrorKind SqliteErrorKind(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::kCorrupt;
    case SQLITE_FULL:
      return ErrorKind::kFull;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ErrorKind::kIOError;
    default:
      return ErrorKind::kSqlite;
  }
}

Error SqliteError(sqlite3* db, int rc) {
  // A call that fails before it reaches the connection (a bind of a value too long, say)
  // leaves the connection's last error as it was, often "not an error": the code's own text
  // is the one that says what happened.
  std::string msg =
      db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Err(std::move(msg), SqliteErrorKind(rc));
}

int64_t MaxValueBytes() {
  static const int64_t limit = [] {
    sqlite3* db = nullptr;
    int64_t n = 1000000000;  // SQLite's own default, should a connection not open
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK)
      n = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    sqlite3_close(db);
    return n;
  }();
  return limit;
}

namespace {

// Statements that change no rows however they run: transaction control and the settings and
// upkeep that SQLite counts as writes.
bool changesNoRows(sqlite3_stmt* stmt) {
  if (sqlite3_stmt_readonly(stmt)) return true;
  const char* sql = sqlite3_sql(stmt);
  if (!sql) return true;
  std::string_view text(sql);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::string word;
  for (char ch : text) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  for (std::string_view w : {"PRAGMA", "VACUUM", "ANALYZE", "REINDEX", "ATTACH", "DETACH", "BEGIN", "COMMIT",
                             "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (word == w) return true;
  return false;
}

// The open transaction runs the connection's stamp once, when it changed rows.
Status stampIfChanged(sqlite3* db, StmtCache* c) {
  if (!c || c->stamp.empty() || c->stamped || sqlite3_get_autocommit(db)) return {};
  if (sqlite3_total_changes64(db) == c->changes_at_begin) return {};
  char* errmsg = nullptr;
  const int rc = sqlite3_exec(db, c->stamp.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    std::string msg = errmsg ? errmsg : sqlite3_errstr(rc);
    sqlite3_free(errmsg);
    return Fail(Err("stamp the write: " + msg, SqliteErrorKind(rc)));
  }
  c->stamped = true;
  return {};
}

// A transaction that changed rows commits only with the stamp; any end clears the mark.
int onCommit(void* p) {
  auto* c = static_cast<StmtCache*>(p);
  const bool unstamped =
      c->db && !c->stamp.empty() && !c->stamped && sqlite3_total_changes64(c->db) != c->changes_at_begin;
  c->stamped = false;
  return unstamped ? 1 : 0;
}

void onRollback(void* p) { static_cast<StmtCache*>(p)->stamped = false; }

}  // namespace

// ---- Stmt ----

void Stmt::release() {
  if (own_tx_ && stmt_) {
    sqlite3_reset(stmt_);
    // A destructor has no caller to tell: a commit that fails leaves the rows unwritten.
    (void)endOwnTx(true);
  }
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  if (!keep_) {
    sqlite3_finalize(stmt);
  } else if (cache_ && cache_->db == db_ && cache_->idle.size() < kCachedStatements) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cache_->idle.push_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    own_tx_ = std::exchange(o.own_tx_, false);
    keep_ = o.keep_;
  }
  return *this;
}

Status Stmt::endOwnTx(bool ok) {
  own_tx_ = false;
  if (sqlite3_get_autocommit(db_)) return {};
  if (ok) {
    auto st = stampIfChanged(db_, cache_.get());
    if (st) {
      const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return {};
      st = Fail(SqliteError(db_, rc));
    }
    if (!sqlite3_get_autocommit(db_)) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  // The statement's own error is the one its caller gets.
  (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return {};
}

Stmt::~Stmt() { release(); }

Status Stmt::Check(int rc) {
  if (rc == SQLITE_OK) return {};
  return Fail(SqliteError(db_, rc));
}

Status Stmt::Bind(int index, Null) { return Check(sqlite3_bind_null(stmt_, index)); }
Status Stmt::Bind(int index, int64_t value) { return Check(sqlite3_bind_int64(stmt_, index, value)); }
Status Stmt::Bind(int index, double value) { return Check(sqlite3_bind_double(stmt_, index, value)); }

Status Stmt::Bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* p = text.data() ? text.data() : "";
  return Check(sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::Bind(int index, Blob blob) {
  if (blob.data.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob64(stmt_, index, blob.data.data(), blob.data.size(), SQLITE_TRANSIENT));
}

Status Stmt::Bind(int index, BlobRef blob) {
  if (blob.data.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob64(stmt_, index, blob.data.data(), blob.data.size(), SQLITE_STATIC));
}

Status Stmt::Bind(int index, ZeroBlob blob) { return Check(sqlite3_bind_zeroblob64(stmt_, index, blob.n)); }

Result<bool> Stmt::Step() {
  StmtCache* c = cache_ && cache_->db == db_ ? cache_.get() : nullptr;
  if (c && !sqlite3_stmt_busy(stmt_) && sqlite3_get_autocommit(db_)) {
    // Outside a transaction this step begins one (its own, a BEGIN's or a SAVEPOINT's).
    c->changes_at_begin = sqlite3_total_changes64(db_);
    c->stamped = false;
    if (!c->stamp.empty() && !changesNoRows(stmt_)) {
      // A write outside a transaction gets one of its own, so its stamp commits with it.
      const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
      own_tx_ = true;
    }
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (c) c->last_changes = sqlite3_changes64(db_);
    if (own_tx_)
      if (auto st = endOwnTx(true); !st) return Fail(st.error());
    return false;
  }
  // sqlite3_step returns the detailed code itself with the v2 interface.
  Error err = SqliteError(db_, rc);
  if (own_tx_) (void)endOwnTx(false);  // rolled back: the statement's error is the one returned
  return Fail(std::move(err));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // A statement reset before its end (rows it returned, not all read) ends its own transaction
  // as a finished one would; nothing here can tell a caller.
  if (own_tx_) (void)endOwnTx(true);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- DB ----

DB::DB(sqlite3* db) : db_(db), cache_(std::make_shared<StmtCache>()) { cache_->db = db; }

void DB::StampWrites(std::string stamp) {
  if (!db_ || !cache_) return;
  cache_->stamp = std::move(stamp);
  cache_->stamped = false;
  cache_->changes_at_begin = sqlite3_total_changes64(db_);
  sqlite3_commit_hook(db_, onCommit, cache_.get());
  sqlite3_rollback_hook(db_, onRollback, cache_.get());
}

Status DB::StampIfChanged() { return stampIfChanged(db_, cache_.get()); }

DB DB::Borrow() const {
  DB b;
  b.db_ = db_;
  b.cache_ = cache_;
  b.owned_ = false;
  return b;
}

void DB::dropCache() {
  if (!cache_ || !owned_) return;
  for (sqlite3_stmt* stmt : cache_->idle) sqlite3_finalize(stmt);
  cache_->idle.clear();
  cache_->db = nullptr;
}

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    dropCache();
    if (db_ && owned_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    owned_ = std::exchange(o.owned_, true);
  }
  return *this;
}

DB::~DB() {
  dropCache();
  if (db_ && owned_) sqlite3_close_v2(db_);
}

static Result<DB> OpenWithFlags(const std::string& path, int flags) {
  // Nothing reads SQLite's memory statistics, and keeping them takes a lock on every
  // allocation, of which reading the schema alone makes thousands. It must be set before
  // SQLite starts.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // SQLite built with URI names on reads a name that begins with "file:" as a URI, whose "?"
  // and "#" would name another file; "./" keeps it a plain path.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  // A handle that writes appends its log's zero pages as holes (zero_pages.h).
  const char* vfs = (flags & SQLITE_OPEN_READWRITE) != 0 ? ZeroPagesVFS() : nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    if (db) sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return DB(db);
}

Result<DB> DB::OpenFile(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  return OpenWithFlags(path, flags);
}

Result<DB> DB::OpenReadOnly(const std::string& path) { return OpenWithFlags(path, SQLITE_OPEN_READONLY); }

Status DB::Close() {
  if (!db_) return {};
  if (!owned_) {
    db_ = nullptr;
    cache_.reset();
    return {};
  }
  dropCache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db_, rc);
    // Statements still open: let SQLite finish the close once they are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(std::move(e));
  }
  db_ = nullptr;
  return {};
}

Status DB::Exec(std::string_view sql) {
  // One statement after the other, each stepped as Step does, so that writes are stamped here too.
  std::string text(sql);
  const char* at = text.c_str();
  while (*at) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, at, -1, &raw, &tail);
    if (rc != SQLITE_OK) {
      Error e = SqliteError(db_, rc);
      if (raw) sqlite3_finalize(raw);
      return Fail(std::move(e));
    }
    at = tail ? tail : at + std::strlen(at);
    if (!raw) continue;  // blanks or a comment
    Stmt stmt(db_, raw, cache_, false);
    if (auto st = stmt.Run(); !st) return st;
  }
  return {};
}

Result<Stmt> DB::Prepare(std::string_view sql) {
  if (cache_) {
    auto& idle = cache_->idle;
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      const char* text = sqlite3_sql(*it);
      if (text && std::string_view(text) == sql) {
        sqlite3_stmt* stmt = *it;
        idle.erase(it);
        return Stmt(db_, stmt, cache_);
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Fail(SqliteError(db_, rc));
  }
  return Stmt(db_, stmt, cache_);
}

int64_t DB::Changes() const { return cache_ ? cache_->last_changes : sqlite3_changes64(db_); }
Result<DB::BlobHandle> DB::OpenBlob(std::string_view table, std::string_view column, int64_t rowid,
                                    bool write) {
  // Bytes written in place count as no changed row: only a transaction carries their stamp.
  if (write && cache_ && !cache_->stamp.empty() && sqlite3_get_autocommit(db_))
    return Fail("write a blob in place outside a transaction", ErrorKind::kSqlite);
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", std::string(table).c_str(), std::string(column).c_str(), rowid,
                             write ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db_, rc);
    if (blob) sqlite3_blob_close(blob);
    return Fail(std::move(err));
  }
  return BlobHandle(db_, blob);
}

DB::BlobHandle::~BlobHandle() {
  if (blob_) sqlite3_blob_close(blob_);
}

int64_t DB::BlobHandle::Size() const { return sqlite3_blob_bytes(blob_); }

Status DB::BlobHandle::Read(char* into, int64_t n, int64_t offset) const {
  int rc = sqlite3_blob_read(blob_, into, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status DB::BlobHandle::Write(std::string_view bytes, int64_t offset) {
  int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status DB::BlobHandle::Close() {
  int rc = sqlite3_blob_close(std::exchange(blob_, nullptr));
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

int64_t DB::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
bool DB::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<std::vector<std::string>> DB::TableColumns(std::string_view table) {
  auto st = Prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(1, table); !b) return Fail(b.error());
  std::vector<std::string> cols;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    cols.push_back(st->Text(0));
  }
  return cols;
}

// ---- Tx ----

Result<Tx> Tx::Begin(DB& db, bool immediate) {
  if (auto st = db.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) return Fail(st.error());
  return Tx(&db);
}

Tx::~Tx() {
  // A destructor has no caller to tell; the transaction ends with the connection regardless.
  if (db_ && db_->InTransaction()) (void)db_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  DB* db = std::exchange(db_, nullptr);
  if (!db) return {};
  auto st = db->StampIfChanged();
  if (st) st = db->Exec("COMMIT");
  // The commit's own error is the one returned.
  if (!st && db->InTransaction()) (void)db->Exec("ROLLBACK");
  return st;
}

Status Tx::Rollback() {
  DB* db = std::exchange(db_, nullptr);
  if (!db || !db->InTransaction()) return {};
  return db->Exec("ROLLBACK");
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::Begin(DB& db, std::string name) {
  if (auto st = db.Exec("SAVEPOINT " + name); !st) return Fail(st.error());
  return Savepoint(&db, std::move(name));
}

Savepoint::~Savepoint() {
  // A destructor has no caller to tell; an outer rollback or the connection's end undoes the rest.
  if (db_) (void)RollbackAndRelease();
}

Status Savepoint::Release() {
  DB* db = std::exchange(db_, nullptr);
  if (!db) return {};
  return db->Exec("RELEASE " + name_);
}

Status Savepoint::RollbackAndRelease() {
  DB* db = std::exchange(db_, nullptr);
  // An error such as a full disk may have ended the whole transaction already.
  if (!db || !db->InTransaction()) return {};
  if (auto st = db->Exec("ROLLBACK TO " + name_); !st) return st;
  return db->Exec("RELEASE " + name_);
}

}  // namespace vorn::storage
