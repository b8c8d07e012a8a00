#pragma once
// The file layer vorn's own database handles open through: SQLite's default one, but a page of
// zeros appended to a write-ahead log is left a hole of the file instead of written.

namespace vorn::storage {

// The name to open a database with (sqlite3_open_v2's last argument); registered on first use.
// Null when it cannot be registered: SQLite's default then.
const char* ZeroPagesVFS();

}  // namespace vorn::storage
