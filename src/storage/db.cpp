#include "storage/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/migration.h"
#include "storage/schema.h"
#include "storage/store_log.h"

namespace vorn::storage {
namespace {

constexpr int64_t kBusyTimeoutMS = kBusyTimeout.count();

// The end of every wait on a busy database in this process; the largest value means none.
std::atomic<int64_t> gBusyDeadlineNS{std::numeric_limits<int64_t>::max()};

int64_t SteadyNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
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

// The innermost error of a chain: SQLite's or the system's own words.
const Error& RootCause(const Error& e) {
  const Error* at = &e;
  while (at->cause) at = at->cause.get();
  return *at;
}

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
  uint32_t stamp_root = 0;  // the stamp table's page, 0 without one
  bool complete() const { return found == present.size(); }
  bool foreign() const { return found == 0 && other_tables; }
};

Result<SchemaLook> LookAtSchema(DB& db) {
  auto st = db.Prepare("SELECT name, type, rootpage FROM sqlite_master WHERE type IN ('table', 'index')");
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
    if (name == kStampTable && st->Int(2) > 0 && st->Int(2) <= std::numeric_limits<uint32_t>::max())
      look.stamp_root = static_cast<uint32_t>(st->Int(2));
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

// A log that does not continue the file at path, left as it is with the file: the log is the
// one to move aside (what it holds stays in it, for the file it belongs to).
Error ForeignLog(const std::string& path, const std::string& why) {
  return Err(path + "-wal " + why + "; move " + path + "-wal and " + path + "-shm aside",
             ErrorKind::kForeignLog);
}

// Another database where vorn's should be, left as it is. The file to move aside is the log
// when the file alone still holds vorn's tables, else the file itself.
Error ForeignStore(const std::string& path, const std::vector<bool>& alone) {
  if (std::find(alone.begin(), alone.end(), true) != alone.end())
    return ForeignLog(path, "is not the log of " + path + ": read with it, the file lacks tables it holds");
  return Err(path + " holds tables but none of vorn's; move it and its -wal and -shm files aside",
             ErrorKind::kForeign);
}

// A log SQLite would replay beside a file that holds no database: the first read would remove
// the log (SQLite's rule for an empty file), so nothing opens the file while it is there.
std::optional<Error> OrphanLog(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0 && file.st_size > 0) return std::nullopt;
  if (ReadLogFrames(path + "-wal", false, true).committed == 0) return std::nullopt;
  return ForeignLog(path, "has no database to continue: " + path + " is missing or empty");
}

// The stamp table's page as the file at path puts it, read alone without its log; 0 when it
// has none or cannot be read.
uint32_t StampRootOfFileAlone(const std::string& path) {
  auto db = OpenImmutable(path);
  if (!db) return 0;
  auto root = db->QueryInt("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = '" +
                           std::string(kStampTable) + "'");
  if (!root || !*root || **root <= 0 || **root > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(**root);
}

// Whether the log's stamps continue a file whose stamp is file: none when they do. A log whose
// first write made the stamp, beside a file of none, leaves the verdict to tablesTell.
template <class TablesTell>
std::optional<Error> StampVerdict(const std::string& path, const LogFrames& log,
                                  const std::optional<StoreStamp>& file, const TablesTell& tablesTell) {
  const StoreStamp& first = log.stamps.front();
  const StoreStamp& last = log.stamps.back();
  if (!file) {
    // The log's first write made the stamp: a new store, or the first write since stamps.
    if (!first.prior) return tablesTell();
    return ForeignLog(path, "continues a later state of " + path +
                                " than the file holds: the file is older than its log (a backup put back?)");
  }
  if (file->store_id != last.store_id)
    return ForeignLog(path, "is the log of another vorn store, not of " + path);
  if (first.prior == file->token) return std::nullopt;
  for (const auto& stamp : log.stamps)
    if (stamp.token == file->token) return std::nullopt;
  if (file->writes > last.writes)
    return ForeignLog(path, "is an older log of " + path + ": the file holds " +
                                std::to_string(file->writes) + " writes, the log ends at write " +
                                std::to_string(last.writes));
  if (file->writes < first.writes - 1)
    return ForeignLog(path, "continues a later state of " + path + " than the file holds (write " +
                                std::to_string(file->writes) + ", the log follows write " +
                                std::to_string(first.writes - 1) +
                                "): the file is older than its log (a backup put back?)");
  return ForeignLog(path, "does not continue " + path + ": it follows another copy of this store");
}

// Whether the log beside path continues the file (descriptor fd), with the schema as read
// through the log in look: none when there is no log to replay, or it continues the file. The
// file's stamp must be the one the log's first write followed, or one of the log's own (a
// checkpoint stopped part way copies some of the log into the file).
std::optional<Error> LogVerdict(const std::string& path, int fd, const SchemaLook& look) {
  const LogFrames log = ReadLogFrames(path + "-wal", true);
  if (log.committed == 0) return std::nullopt;
  auto tablesTell = [&]() -> std::optional<Error> {
    if (auto alone = TablesOfFileAlone(path); LogHidesTables(alone, look)) return ForeignStore(path, alone);
    return std::nullopt;
  };
  // A log of no stamped write: another program's, or one an older build of vorn wrote (one may
  // still run hooks while this one is installed). The tables tell what they can.
  if (log.stamps.empty()) return tablesTell();
  // The file's stamp is where the log's schema puts the table, unless a VACUUM in the log moved
  // it: then only the file's own schema says where the file holds it. That read costs an open,
  // so it is made only when the first look does not find the log continuing the file.
  auto verdict = StampVerdict(path, log, FileStamp(fd, look.stamp_root), tablesTell);
  if (verdict && verdict->Is(ErrorKind::kForeignLog)) {
    if (const uint32_t own = StampRootOfFileAlone(path); own != 0 && own != look.stamp_root)
      verdict = StampVerdict(path, log, FileStamp(fd, own), tablesTell);
  }
  return verdict;
}

// A file that cannot be read through its log, while it reads alone and holds vorn's tables:
// the log is at fault, not the file.
std::optional<Error> UnreadableWithLog(const std::string& path, const Error& err) {
  if (ReadLogFrames(path + "-wal", false, true).committed == 0) return std::nullopt;
  auto alone = TablesOfFileAlone(path);
  if (std::find(alone.begin(), alone.end(), true) == alone.end()) return std::nullopt;
  return ForeignLog(path, "is not the log of " + path + ": read with it, the file cannot be read (" +
                              RootCause(err).message + ")");
}

// The schema and the log looked at in one read transaction, so no other process's write can
// restart the log or copy past what was looked at meanwhile. Errors: a log that does not
// continue the file (kind kForeignLog), another database's tables (kForeign), or the read's own.
Result<SchemaState> LookAndCheck(DB& db, const std::string& path, int fd, SchemaLook& look) {
  if (auto st = db.Exec("BEGIN"); !st) return Fail(Wrap("check schema", st.error()));
  auto state = SchemaCurrent(db, &look);
  std::optional<Error> verdict;
  if (!state) {
    if (!state.error().Is(ErrorKind::kBusy)) verdict = UnreadableWithLog(path, state.error());
  } else if (*state == SchemaState::kForeign) {
    verdict = ForeignStore(path, TablesOfFileAlone(path));
  } else {
    verdict = LogVerdict(path, fd, look);
  }
  (void)db.Exec("COMMIT");  // it only read: ending it loses nothing
  if (verdict) return Fail(std::move(*verdict));
  if (!state) return Fail(Wrap("check schema", state.error()));
  return *state;
}

// LookAndCheck, looked at again when it finds the log at fault: a checkpoint or another
// process's first write in between can make a sound log look wrong once, never three times.
Result<SchemaState> LookAndCheckSteady(DB& db, const std::string& path, int fd, SchemaLook& look) {
  for (int attempt = 0;; ++attempt) {
    auto state = LookAndCheck(db, path, fd, look);
    if (state || !state.error().Is(ErrorKind::kForeignLog) || attempt == 2) return state;
    ::usleep(static_cast<useconds_t>(2000 * (attempt + 1)));
  }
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

  auto st = RunMigration(db, std::move(common_dirs));
  if (st) {
    if (auto r = db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
      st = Fail(Wrap("apply schema", r.error()));
  }
  // The migration is a write like any other: it carries the stamp.
  if (st) {
    if (auto r = db.Exec(kStampStatement); !r) st = Fail(Wrap("apply schema", r.error()));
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
    if (st || !st.error().Is(ErrorKind::kBusy) || base::timeutil::NowMillis() >= deadline ||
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
  gBusyDeadlineNS.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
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
  if (file && *file && ::stat((std::string(file) + "-wal").c_str(), &wal) == 0 && wal.st_size > kLongLogBytes)
    return;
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

// A descriptor of the file at path for reading its header and its stamp, kept open for the
// rest of the process. POSIX locks belong to the process, and closing any descriptor of a file
// drops every one it holds there: closing this one while another connection of the process is
// open would take away that connection's shared lock unseen by SQLite, and another process's
// last close would then checkpoint and remove the log under it. A file replaced at path gets a
// descriptor of its own; the old one stays open too, for the same reason. Without create, a
// missing file is an error and the file is only read.
Result<int> keptDescriptor(const std::string& path, bool create) {
  static std::mutex mu;
  static std::map<std::string, int> kept;
  std::lock_guard lock(mu);
  if (auto it = kept.find(path); it != kept.end()) {
    struct stat at {
    }, held{};
    if (::stat(path.c_str(), &at) == 0 && ::fstat(it->second, &held) == 0 && at.st_dev == held.st_dev &&
        at.st_ino == held.st_ino)
      return it->second;
  }
  // SQLite would create the file 0644; create it 0600 first. The WAL and shared-memory files
  // take the database file's mode.
  int fd = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Fail(base::files::ErrnoText(errno), errno == ENOSPC ? ErrorKind::kFull : ErrorKind::kNone);
  kept.insert_or_assign(path, fd);
  return fd;
}

Result<DB> OpenAt(const std::string& path) {
  if (auto orphan = OrphanLog(path)) return Fail(std::move(*orphan));
  auto fd = keptDescriptor(path, true);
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
  for (std::string_view pragma :
       {std::string_view(busyPragma), std::string_view("PRAGMA foreign_keys=ON;")}) {
    if (limited && pragma.find("busy_timeout") != std::string_view::npos) {
      sqlite3_busy_handler(db->raw(), BusyHandler, nullptr);
      continue;
    }
    if (auto st = db->Exec(pragma); !st) return Fail(Wrap("apply pragma " + base::Quote(pragma), st.error()));
  }

  // A database that cannot even be read (busy, damaged) fails here, without a migration that
  // would wait on it again. The schema and the log are looked at before anything is written, the
  // switch to WAL included: a file of another program's tables, or a log that does not
  // continue the file, is left byte for byte.
  SchemaLook look;
  auto state = LookAndCheckSteady(*db, path, *fd, look);
  if (!state) return Fail(state.error());
  if (!wal) {
    constexpr std::string_view kPragma = "PRAGMA journal_mode=WAL;";
    if (auto st = SwitchToWAL(*db, kPragma); !st)
      return Fail(Wrap("apply pragma " + base::Quote(kPragma), st.error()));
  }
  if (*state == SchemaState::kBehind)
    if (auto st = Migrate(*db, path); !st) return Fail(st.error());
  (void)sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  db->StampWrites(std::string(kStampStatement));
  return db;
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
  if (err.Is(ErrorKind::kCorrupt)) {
    std::string text = what + ": " + RootCause(err).message + "; to start afresh, move " + path +
                       " and its -wal and -shm files aside";
    return WrapText(std::move(text), std::move(err));
  }
  const std::string dir = base::path::Dir(path);
  if ((err.Is(ErrorKind::kFull) || err.Is(ErrorKind::kIOError)) && DiskFull(dir)) {
    std::string text = what + ": " + err.message + "; the disk holding " + dir + " is full";
    return WrapText(std::move(text), std::move(err));
  }
  return Wrap(what, std::move(err));
}

std::string DamageNotePath(const std::string& path) { return path + ".damaged"; }

// The file at path as a note names it: its device and inode.
std::optional<std::string> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// The finding a note of damage holds for the file at path as it is now; none without a note, or
// for a note of a file since replaced (moved aside, recovered into a new file).
std::optional<std::string> NotedFinding(const std::string& path) {
  const std::string note = DamageNotePath(path);
  struct stat st {};
  if (::lstat(note.c_str(), &st) != 0) return std::nullopt;
  auto text = base::files::ReadRegularLimit(note, 4096, base::files::RegularFile::Links::kRefuse);
  auto identity = FileIdentity(path);
  if (!text || !identity) return std::nullopt;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos || text->substr(0, nl) != *identity) return std::nullopt;
  return base::TrimSpace(text->substr(nl + 1));
}

}  // namespace

std::string DamageAdvice(const std::string& path) {
  return "vorn writes nothing more into it; to keep what it holds, run sqlite3 '" + path +
         "' .recover | sqlite3 '" + path + ".recovered', then move " + path +
         " and its -wal and -shm files aside and rename " + path + ".recovered to " + path +
         "; to start afresh, only move them aside; either way `vorn doctor --fix` then records your "
         "branches' commits again from their trailers";
}

Status NoteDamaged(const std::string& path, std::string_view finding) {
  auto identity = FileIdentity(path);
  if (!identity) return {};
  return base::files::WriteAtomic(DamageNotePath(path), *identity + "\n" + std::string(finding) + "\n", 0600);
}

void ClearDamaged(const std::string& path) {
  struct stat st {};
  if (::lstat(DamageNotePath(path).c_str(), &st) == 0)
    (void)base::files::Remove(DamageNotePath(path));  // a note that stays is one check more
}

bool DamageNoted(const std::string& path) { return NotedFinding(path).has_value(); }

Result<DB> Open() {
  auto path = DefaultDBPath();
  if (!path) return Fail(path.error());
  if (auto st = base::files::MkdirAll(base::path::Dir(*path), 0755); !st)
    return Fail(Wrap("create vorn dir", st.error()));
  // Damage the doctor found: nothing more is written into the file, through its log or not.
  if (auto finding = NotedFinding(*path))
    return Fail(Err("open " + *path + ": " + *path + " is damaged: " + *finding +
                        "; vorn writes nothing more into it (`vorn doctor` says what to do)",
                    ErrorKind::kCorrupt));
  auto db = OpenAt(*path);
  if (!db) return Fail(DescribeOpenFailure(*path, std::move(db.error())));
  return db;
}

Status CheckIdentity(const std::string& path) {
  if (auto orphan = OrphanLog(path)) return Fail(std::move(*orphan));
  auto fd = keptDescriptor(path, false);
  if (!fd) return {};
  auto db = DB::OpenReadOnly(path);
  if (!db) return {};
  // Read-only, and no checkpoint when it closes: the check leaves both files as they are.
  (void)sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  SchemaLook look;
  auto state = LookAndCheckSteady(*db, path, *fd, look);
  (void)db->Close();  // opened read-only: a failed close loses nothing
  if (!state && (state.error().Is(ErrorKind::kForeign) || state.error().Is(ErrorKind::kForeignLog)))
    return Fail(state.error());
  return {};
}

namespace {

// Tables of large values (capture payloads, request and response bodies, transcripts): what
// makes a store big, checked after the tables of records.
constexpr std::string_view kPayloadTables[] = {"capture_sessions", "capture_extracts", "requests",
                                               "responses",        "session_contexts", "cursor_messages"};

// Interrupts db's statement once deadline passes or stop is asked, for as long as it lives. The
// integrity check runs inside one step that calls no progress handler.
class Watchdog {
 public:
  Watchdog(sqlite3* db, std::chrono::steady_clock::time_point deadline, std::stop_token stop)
      : thread_([this, db, deadline, outer = std::move(stop)](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::stop_callback wake_outer(outer, [&] {
            std::lock_guard hold(mu);
            cv.notify_all();
          });
          std::unique_lock lock(mu);
          cv.wait_until(lock, own, deadline, [&] { return outer.stop_requested(); });
          if (own.stop_requested()) return;
          fired_ = true;
          sqlite3_interrupt(db);
        }) {}
  // Whether it interrupted; the thread is ended first.
  bool Fired() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// One pragma's verdict: sound, a finding, or stopped before its end.
enum class CheckOutcome { kSound, kFound, kStopped };

CheckOutcome RunCheck(DB& db, const std::string& pragma, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop, std::optional<Error>& found) {
  // An interrupt before the statement starts would be forgotten by it.
  if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return CheckOutcome::kStopped;
  Watchdog dog(db.raw(), deadline, stop);
  auto stmt = db.Prepare(pragma);
  std::optional<Error> failed;
  std::string verdict;
  if (!stmt) {
    failed = stmt.error();
  } else {
    auto row = stmt->Step();
    if (!row)
      failed = row.error();
    else if (*row)
      verdict = base::TrimSpace(stmt->Text(0));
    stmt->Reset();
  }
  const bool interrupted = dog.Fired() || stop.stop_requested();
  // A check that ended "ok" before the interrupt came is whole.
  if (!failed && verdict == "ok") return CheckOutcome::kSound;
  if (interrupted) return CheckOutcome::kStopped;
  if (failed) {
    // A check that cannot run (busy) tells nothing; damage that keeps it from running is found.
    if (!failed->Is(ErrorKind::kCorrupt)) return CheckOutcome::kStopped;
    found = *failed;
    return CheckOutcome::kFound;
  }
  if (verdict.empty() || verdict == "ok") return CheckOutcome::kSound;
  // One line: SQLite's "*** in database main ***" heading adds nothing here.
  std::vector<std::string> lines;
  for (const auto& line : base::SplitLines(verdict))
    if (!base::IsBlank(line) && !base::TrimSpace(line).starts_with("***"))
      lines.push_back(base::TrimSpace(line));
  found = Err(lines.empty() ? verdict : base::Join(lines, "; "));
  return CheckOutcome::kFound;
}

// The tables of the file, each checked alone with its indexes: records first, payloads last.
Result<std::vector<std::string>> TablesToCheck(DB& db) {
  auto st = db.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
  if (!st) return Fail(st.error());
  std::vector<std::string> records, payloads;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    std::string name = st->Text(0);
    const bool payload =
        std::find(std::begin(kPayloadTables), std::end(kPayloadTables), name) != std::end(kPayloadTables);
    (payload ? payloads : records).push_back(std::move(name));
  }
  records.insert(records.end(), payloads.begin(), payloads.end());
  return records;
}

}  // namespace

Result<IntegrityCoverage> IntegrityCheck(const std::string& path, std::chrono::milliseconds budget,
                                         std::stop_token stop) {
  auto db = DB::OpenReadOnly(path);
  if (!db) return Fail(db.error());
  // Read-only, and no checkpoint when it closes: the check leaves both files as they are.
  (void)sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const auto start = std::chrono::steady_clock::now();
  IntegrityCoverage covered;
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) covered.bytes += st.st_size;
  }
  auto damaged = [&](const Error& found) {
    (void)db->Close();  // opened read-only: a failed close loses nothing
    return Fail(Err(path + " is damaged: " + found.text(), ErrorKind::kCorrupt));
  };
  std::optional<Error> found;
  // The whole file, pages counted across every table, in most of the budget.
  switch (RunCheck(*db, "PRAGMA integrity_check(1)", start + budget * 3 / 4, stop, found)) {
    case CheckOutcome::kFound:
      return damaged(*found);
    case CheckOutcome::kSound:
      (void)db->Close();  // opened read-only: a failed close loses nothing
      return covered;
    case CheckOutcome::kStopped:
      break;
  }
  covered.whole = false;
  // Out of time: each table with its indexes, records first, in the rest of it.
  auto tables = TablesToCheck(*db);
  if (!tables) {
    (void)db->Close();  // opened read-only: a failed close loses nothing
    if (tables.error().Is(ErrorKind::kCorrupt))
      return Fail(Err(path + " is damaged: " + tables.error().text(), ErrorKind::kCorrupt));
    return covered;
  }
  for (size_t i = 0; i < tables->size(); ++i) {
    const std::string& table = (*tables)[i];
    const auto outcome =
        stop.stop_requested()
            ? CheckOutcome::kStopped
            : RunCheck(*db, "PRAGMA integrity_check('" + base::ReplaceAll(table, "'", "''") + "')",
                       start + budget, stop, found);
    if (outcome == CheckOutcome::kFound) return damaged(*found);
    if (outcome == CheckOutcome::kStopped) {
      covered.unchecked.assign(tables->begin() + static_cast<std::ptrdiff_t>(i), tables->end());
      break;
    }
  }
  (void)db->Close();  // opened read-only: a failed close loses nothing
  return covered;
}

}  // namespace vorn::storage
