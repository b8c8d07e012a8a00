#pragma once
// vorn.db: location, opening, schema and the migrations and repairs that bring a database of
// any older shape up to date.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/home.h"
#include "storage/sqlite.h"

namespace vorn::storage {

// Stored in PRAGMA user_version once every migration and repair below has run, so an open of
// a current database skips that work. Raise it whenever the schema or a repair changes.
inline constexpr int64_t kSchemaVersion = 6;

// How long a statement waits for a database another process holds (SQLite's busy timeout). A
// hook never waits on the database longer in all: the next commit or push records what it missed.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// DefaultDir() joined with "vorn.db".
Result<std::string> DefaultDBPath();

// Opens vorn.db (creating the folder and a 0600 file when missing), sets WAL, foreign keys and
// the busy timeout (kBusyTimeout), and brings the schema up to date. A file that is not vorn's store
// (CheckIdentity) is refused before anything is written to it. The caller owns the handle.
Result<DB> Open();

// No wait on a busy database of a handle Open gives from now on lasts past deadline: a push
// that must not keep git waiting ends its waits there.
void LimitBusyWaits(std::chrono::steady_clock::time_point deadline);
// The deadline LimitBusyWaits set, if any.
std::optional<std::chrono::steady_clock::time_point> BusyDeadline();

// For the handles of git hook processes: commits skip the fsync (WAL keeps the database
// consistent through a crash of the process; what a power cut loses, the next commit or push
// writes again), and closing leaves the checkpoint to SQLite's automatic one until the log
// has grown long.
void TuneForHook(DB& db);

// Whether what SQLite reads at path is vorn's store, looked at read-only: a file that holds
// tables but none of vorn's (kind kForeign, naming the file to move aside), or a write-ahead log
// beside it that does not continue it (another store's, an older one of this store, one the
// file is older than, one beside no file; kind kForeignLog, naming the log to move aside). Open
// refuses both the same way, before it writes anything. A file that cannot be read gives none:
// IntegrityCheck reports it.
Status CheckIdentity(const std::string& path);

// What to do about a store the integrity check finds damaged, after "<path> is damaged: ...".
std::string DamageAdvice(const std::string& path);

// A store the integrity check found damaged takes no more writes: Open refuses the file at path
// (kind "corrupt", with the finding) until it is replaced or ClearDamaged says it is sound
// again. The note is a file beside it, vorn.db.damaged, naming the file it is of.
Status NoteDamaged(const std::string& path, std::string_view finding);
void ClearDamaged(const std::string& path);
// Whether a note of damage stands for the file at path as it is now.
bool DamageNoted(const std::string& path);

// What an integrity check read: the whole file, or, when its time ran out, the record tables
// alone (each table with its indexes), the tables it did not get to named.
struct IntegrityCoverage {
  bool whole = true;
  std::vector<std::string> unchecked;  // when not whole: tables not checked, the largest first
  int64_t bytes = 0;                   // of the file and its log
};

// SQLite's integrity check of the database file at path (its quick check finds no index that
// lost a row), opened read-only so that the check changes nothing, within budget and ended early
// by a stop request: the whole file first, and when that runs out, each table that holds no
// capture payloads or request bodies with its indexes, in the rest of the budget. Its first
// finding is the error "<path> is damaged: <finding>" (kind "corrupt"), or the error of opening
// the file; else what it covered (a stopped check covers nothing).
Result<IntegrityCoverage> IntegrityCheck(const std::string& path, std::chrono::milliseconds budget,
                                         std::stop_token stop);

}  // namespace vorn::storage
