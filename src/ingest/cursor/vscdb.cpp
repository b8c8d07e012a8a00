#include "ingest/cursor/vscdb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/url.h"
#include "ingest/cursor/cursor.h"

namespace vorn::ingest::cursor {

namespace {

// A descriptor names one folder; anything longer is no descriptor Cursor wrote.
constexpr size_t kMaxWorkspaceDescriptorBytes = 64 * 1024;

// SQLite opens the database and the files beside it without O_NONBLOCK: a pipe in any of their
// places would hang the reader (a push) for ever, so each must be a regular file when there.
Status regularOrAbsent(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(base::files::PathError("stat", p, errno));
    }
    if (!S_ISREG(st.st_mode)) return Fail(Err("open " + p + ": not a regular file", ErrorKind::kNotRegular));
  }
  return {};
}

}  // namespace

Result<StateDB> StateDB::Open(const std::string& path) {
  if (auto st = regularOrAbsent(path); !st) return Fail(Wrap("open cursor vscdb", st.error()));
  auto db = storage::DB::OpenReadOnly(path);
  if (!db) return Fail(Wrap("open cursor vscdb", db.error()));
  sqlite3_busy_timeout(db->raw(), static_cast<int>(kCursorBusyTimeout.count()));
  // A read-only connection never checkpoints; this says so even for the last one to close.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto ping = db->QueryInt("SELECT 1"); !ping) return Fail(Wrap("ping cursor vscdb", ping.error()));
  return StateDB(std::move(*db));
}

Status StateDB::scan(std::string_view sql, std::string_view what, std::string_view from, std::string_view to,
                     const RowFn& fn) {
  auto query = [&](Error e) { return Wrap("query " + std::string(what), std::move(e)); };
  auto st = db_.Prepare(sql);
  if (!st) return Fail(query(st.error()));
  if (auto b = st->BindAll(from, to); !b) return Fail(query(b.error()));
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(first ? query(row.error()) : row.error());
    first = false;
    if (!*row) return {};
    auto text = [&](int col) {
      const void* p = sqlite3_column_blob(st->raw(), col);
      return p ? std::string_view(static_cast<const char*>(p), sqlite3_column_bytes(st->raw(), col))
               : std::string_view();
    };
    if (auto r = fn(text(0), st->ColumnCount() > 1 ? text(1) : std::string_view()); !r) return r;
  }
}

Status StateDB::ForEach(std::string_view what, std::string_view from, std::string_view to, const RowFn& fn) {
  return scan("SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2", what, from, to, fn);
}

Status StateDB::ForEachKey(std::string_view what, std::string_view from, std::string_view to,
                           const RowFn& fn) {
  return scan("SELECT key FROM cursorDiskKV WHERE key >= ?1 AND key < ?2", what, from, to, fn);
}

Result<std::optional<std::string>> StateDB::Get(std::string_view key) {
  auto st = db_.Prepare("SELECT value FROM cursorDiskKV WHERE key = ?1");
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(1, key); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->Bytes(0));
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  if (!end.empty() && end.back() == ':') end.back() = ';';
  return end;
}

std::string WorkspaceStorageDir(std::string_view home) {
  std::string db = VSCDBPath(home);
  if (db.empty()) return {};
  // <config>/Cursor/User/globalStorage/state.vscdb → <config>/Cursor/User/workspaceStorage
  return base::path::Join({base::path::Dir(base::path::Dir(db)), "workspaceStorage"});
}

std::map<std::string, std::string> WorkspaceFolders(const std::string& dir) {
  std::map<std::string, std::string> folders;
  auto entries = base::files::ReadDir(dir);
  if (!entries) return folders;
  base::rawjson::Document doc;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    // Read on every push: a pipe or device here is passed over at once, never waited on.
    auto data = base::files::ReadRegularLimit(base::path::Join({dir, e.name, "workspace.json"}),
                                              kMaxWorkspaceDescriptorBytes);
    if (!data || !doc.Parse(*data) || !doc.Root().IsObject()) continue;
    auto folder = doc.Root().Find("folder");
    if (!folder || !folder->IsString()) continue;
    std::string path = base::TrimPrefix(folder->String(), "file://");
    // Cursor writes the folder as a URI; the paths in its messages are plain.
    if (auto plain = base::url::PathUnescape(path)) path = std::move(*plain);
    std::string trimmed = base::TrimRight(path, "/");
    if (trimmed.empty() || std::count(trimmed.begin(), trimmed.end(), '/') < 2) continue;
    folders[e.name] = std::move(path);
  }
  return folders;
}

}  // namespace vorn::ingest::cursor
