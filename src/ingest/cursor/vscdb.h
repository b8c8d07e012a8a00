#pragma once
// Reading Cursor's state database and its workspace descriptors. The database belongs to a
// running Cursor: it is opened read-only, and nothing of it or beside it is ever written.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/sqlite.h"

namespace vorn::ingest::cursor {

// How long a read waits for Cursor's own writer. Cursor's database, not vorn's: its wait is
// its own, whatever vorn.db's busy timeout is.
inline constexpr std::chrono::milliseconds kCursorBusyTimeout{5000};

// The key-value table of the state database; nothing else of it is read.
class StateDB {
 public:
  // Read-only by path, with kCursorBusyTimeout, pinged once; the database and its journal,
  // WAL and shared-memory files must each be a regular file or absent. Errors: "open cursor
  // vscdb: %w", "ping cursor vscdb: %w".
  static Result<StateDB> Open(const std::string& path);

  using RowFn = std::function<Status(std::string_view key, std::string_view value)>;
  // fn for each row of cursorDiskKV whose key lies in [from, to), in the order SQLite gives
  // them. A query that cannot start fails with "query <what>: %w"; later read errors and fn's
  // own are returned unchanged. ForEachKey reads the keys alone (value is empty).
  Status ForEach(std::string_view what, std::string_view from, std::string_view to, const RowFn& fn);
  Status ForEachKey(std::string_view what, std::string_view from, std::string_view to, const RowFn& fn);
  // The value of the row whose key is key; nullopt when there is none.
  Result<std::optional<std::string>> Get(std::string_view key);

 private:
  explicit StateDB(storage::DB db) : db_(std::move(db)) {}
  Status scan(std::string_view sql, std::string_view what, std::string_view from, std::string_view to,
              const RowFn& fn);
  storage::DB db_;
};

// The end of the key range of a prefix that ends in ":": the prefix with ";" (the next
// character) in its place, so that a range query can use the key index.
std::string PrefixRangeEnd(std::string_view prefix);

// ${XDG_CONFIG_HOME:-<home>/.config}/Cursor/User/workspaceStorage; empty when home is blank.
std::string WorkspaceStorageDir(std::string_view home);

// Subfolder name to workspace folder, from each <dir>/*/workspace.json's "folder" ("file://"
// removed, percent escapes decoded). Folders with fewer than two levels ("/", "/home") are
// left out; a missing or unreadable folder or descriptor gives nothing. Only a regular file is
// read (a pipe or device never blocks the caller), and only its first 64 KiB.
std::map<std::string, std::string> WorkspaceFolders(const std::string& dir);

}  // namespace vorn::ingest::cursor
