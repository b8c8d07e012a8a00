#pragma once
// A small RAII layer over the SQLite C API. Errors carry SQLite's own message text
// ("database is locked", "FOREIGN KEY constraint failed", ...), tagged with a kind: "busy"
// (busy or locked: callers retry on it), "corrupt" (malformed, or not a database), "full",
// "ioerr" (an I/O error, or a file that cannot be opened), else "sqlite".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace vorn::storage {

// Marks bytes to be bound as a BLOB (plain strings bind as TEXT).
struct Blob {
  std::string_view data;
};

// Bytes bound as a BLOB without a copy: they must outlive the statement's run, as the
// arguments of DB::Run do. For payloads of hundreds of megabytes.
struct BlobRef {
  std::string_view data;
};

// A BLOB of n zero bytes, to be written afterwards through DB::WriteBlob.
struct ZeroBlob {
  int64_t n = 0;
};

// Binds SQL NULL.
struct Null {};
inline constexpr Null kNull{};

// The most bytes one stored value (a text or a blob) may hold in this build of SQLite.
int64_t MaxValueBytes();

// The error of the last failing call on a connection.
Error SqliteError(sqlite3* db, int rc);
// The error kind of a result code.
ErrorKind SqliteErrorKind(int rc);

// What one connection's handle and its statements share: the statements that wait for their
// text to be prepared again (a hook asks the same few questions several times, and preparing is
// most of what a short statement costs), and the stamp its writes carry.
struct StmtCache {
  sqlite3* db = nullptr;  // null once the connection closed
  std::vector<sqlite3_stmt*> idle;
  // With StampWrites: the statement every transaction that changes rows runs before it commits,
  // the total changes when the open transaction began, and whether it ran the stamp.
  std::string stamp;
  int64_t changes_at_begin = 0;
  bool stamped = false;
  // The rows the last statement that ran to its end changed (the stamp's own not counted).
  int64_t last_changes = 0;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement that goes back to the cache, reset and unbound, when it is done with.
  // keep: goes back to the cache when done with; else it is finalised (a one-off statement
  // that still shares the connection's stamp).
  Stmt(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StmtCache> cache, bool keep = true)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), keep_(keep) {}
  Stmt(Stmt&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        cache_(std::move(o.cache_)),
        own_tx_(std::exchange(o.own_tx_, false)),
        keep_(o.keep_) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQLite.
  Status Bind(int index, Null);
  Status Bind(int index, std::nullptr_t) { return Bind(index, kNull); }
  Status Bind(int index, int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, Blob blob);
  Status Bind(int index, BlobRef blob);
  Status Bind(int index, ZeroBlob blob);
  template <class T>
  Status Bind(int index, const std::optional<T>& value) {
    if (!value) return Bind(index, kNull);
    return Bind(index, *value);
  }
  template <class... T>
  Status Bind(int index, const std::variant<T...>& value) {
    return std::visit([&](const auto& v) { return Bind(index, v); }, value);
  }

  // Binds the arguments to parameters 1..n.
  template <class... A>
  Status BindAll(const A&... args) {
    int i = 0;
    Status st;
    ((st ? (st = Bind(++i, args), 0) : 0), ...);
    return st;
  }

  // true: a row is ready; false: the statement is done. On a handle that stamps its writes, a
  // statement that writes outside a transaction runs in one of its own, with the stamp.
  Result<bool> Step();
  // Steps to completion, ignoring rows.
  Status Run();
  // Resets for another execution; bindings are cleared too.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;        // NULL reads as 0
  double Double(int col) const;      // NULL reads as 0
  std::string Text(int col) const;   // NULL reads as ""
  std::string Bytes(int col) const;  // BLOB or TEXT bytes; NULL reads as ""
  std::optional<int64_t> OptInt(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::string ColumnName(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Status Check(int rc);
  void release();
  // Ends the transaction this statement began for itself: stamped and committed when ok, else
  // rolled back; the statement's own error comes first.
  Status endOwnTx(bool ok);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  bool own_tx_ = false;
  bool keep_ = true;
};

class DB {
 public:
  DB() = default;
  explicit DB(sqlite3* db);
  DB(DB&& o)
  noexcept
      : db_(std::exchange(o.db_, nullptr)),
        cache_(std::move(o.cache_)),
        owned_(std::exchange(o.owned_, true)) {}
  DB& operator=(DB&& o) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens (and with create, creates) the file read-write. The error is SQLite's message.
  static Result<DB> OpenFile(const std::string& path, bool create = true);
  // Opens read-only by path (no URI interpretation).
  static Result<DB> OpenReadOnly(const std::string& path);

  Status Close();
  bool is_open() const { return db_ != nullptr; }
  // The same connection, its statements and its stamp, for a second owner of a view over it (a
  // push's steps share one): closing or dropping the borrowed handle leaves the connection open,
  // and it must not outlive this one.
  DB Borrow() const;
  sqlite3* raw() const { return db_; }

  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  // One statement; a statement of the same text that is done with is taken again.
  Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds the arguments to 1..n and runs to completion; returns the changed rows.
  template <class... A>
  Result<int64_t> Run(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return Fail(b.error());
    if (auto r = st->Run(); !r) return Fail(r.error());
    return Changes();
  }

  // One integer from the first column of the first row; nullopt when no row.
  template <class... A>
  Result<std::optional<int64_t>> QueryInt(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->Int(0));
  }

  // The BLOB of a row, read and written in place at an offset (incremental BLOB I/O), so it is
  // never in memory whole. It keeps its length, so it must have been made long enough (ZeroBlob).
  class BlobHandle {
   public:
    BlobHandle(BlobHandle&& o) noexcept : db_(o.db_), blob_(std::exchange(o.blob_, nullptr)) {}
    BlobHandle& operator=(BlobHandle&&) = delete;
    ~BlobHandle();
    int64_t Size() const;
    Status Read(char* into, int64_t n, int64_t offset) const;
    Status Write(std::string_view bytes, int64_t offset);
    Status Close();

   private:
    friend class DB;
    BlobHandle(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
    sqlite3* db_;
    sqlite3_blob* blob_;
  };
  // Read-only, the handle takes no write lock: another process may stage meanwhile.
  Result<BlobHandle> OpenBlob(std::string_view table, std::string_view column, int64_t rowid,
                              bool write = true);

  // Rows the last statement that ran to its end changed (a stamp run after it not counted).
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  bool InTransaction() const;

  // Column names of a table (PRAGMA table_info), empty when the table does not exist.
  Result<std::vector<std::string>> TableColumns(std::string_view table);

  // From now on every transaction of this handle that changes rows runs stamp (a statement
  // without parameters) before it commits: a Tx at its commit, a statement that writes outside
  // one in a transaction of its own. A transaction that changed rows without it (a COMMIT not
  // through Tx) is turned into a rollback, so no write of this handle goes unstamped.
  void StampWrites(std::string stamp);
  // Runs the stamp now when the open transaction changed rows and has not run it yet.
  Status StampIfChanged();

 private:
  // Finalises the waiting statements; the connection itself stays.
  void dropCache();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  bool owned_ = true;  // false: Borrow's, which never closes the connection
};

// BEGIN on construction via Begin; rolls back on destruction unless committed.
class Tx {
 public:
  // immediate: take the write lock now (waits on the busy timeout) rather than at the first write.
  static Result<Tx> Begin(DB& db, bool immediate = true);
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();
  Status Commit();
  Status Rollback();

 private:
  explicit Tx(DB* db) : db_(db) {}
  DB* db_ = nullptr;
};

// A named savepoint inside a transaction; rolled back to and released on destruction unless
// released.
class Savepoint {
 public:
  static Result<Savepoint> Begin(DB& db, std::string name);
  Savepoint(Savepoint&& o) noexcept : db_(std::exchange(o.db_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Status Release();
  Status RollbackAndRelease();

 private:
  Savepoint(DB* db, std::string name) : db_(db), name_(std::move(name)) {}
  DB* db_ = nullptr;
  std::string name_;
};

}  // namespace vorn::storage
