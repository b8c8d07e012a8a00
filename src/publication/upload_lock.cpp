/*
 * Lets one outbox drain run at a time by pairing an exclusive flock on a file with a small record
 * written inside it. writeUploadLock takes the flock, checks that the locked file is still the one
 * at the path, looks for a live record of another process and then writes its own. The
 * heldUploadLock it returns deletes the file and lets go of the flock when destroyed.
 * uploadLockActive takes no flock: it judges by the record alone, from its age and whether its
 * process is alive.
 */
#include "publication/upload_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "publication/publication.h"

namespace vorn::publication {
namespace {

constexpr const char* kAlreadyRunning = "publish context upload already running";
constexpr size_t kLockReadLimit = 4096;
// An upload attempt or a lock older than this is stale.
constexpr int64_t staleUploadMillis = 10 * 60 * 1000;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the lock file's content names a live holder other than this process.
bool activeHolderOtherThanUs(std::string_view content) {
  auto lock = parseUploadLock(content);
  if (!lock || staleUpload(lock->StartedAt) || lock->PID <= 0) return false;
  // The caller holds the flock by now, so a record carrying our own pid does not block this drain.
  if (lock->PID == ::getpid()) return false;
  return platform::ProcessAlive(static_cast<pid_t>(lock->PID));
}

// Uses pread from offset 0, so the descriptor's own position does not matter. A read error ends
// the loop like end of file, and what was read so far is returned.
std::string readFromFd(int fd) {
  std::string out;
  char buf[512];
  off_t off = 0;
  while (out.size() < kLockReadLimit) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// Rewrites the file in place through the locked descriptor. Putting a new file at the path by
// rename would leave the flock on the old inode. Truncating first keeps the tail of a longer old
// record from surviving.
Status writeContent(int fd, const std::string& path, std::string_view content) {
  if (::fchmod(fd, 0600) != 0) return Fail(base::files::PathError("chmod", path, errno));
  if (::ftruncate(fd, 0) != 0) return Fail(base::files::PathError("truncate", path, errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + off, content.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::files::PathError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Reads a leading decimal integer (optional sign) from s at pos.
std::optional<int64_t> scanInt(std::string_view s, size_t& pos) {
  size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  size_t digits = pos;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  // A lone sign is not a number: pos goes back to where it was, so the caller sees nothing
  // consumed.
  if (pos == digits) {
    pos = start;
    return std::nullopt;
  }
  return base::ParseInt(s.substr(start, pos - start));
}

}  // namespace

// Takes the JSON record or plain text of two integers: "1700000000000 42" gives StartedAt
// 1700000000000 and PID 42. A missing pid becomes 0, which the liveness checks treat as no holder.
std::optional<uploadLock> parseUploadLock(std::string_view text) {
  if (auto v = base::json::Parse(text); v && v->is_object()) {
    auto started = base::json::GetInt(*v, "started_at");
    auto pid = base::json::GetInt(*v, "pid");
    if (started && *started > 0) return uploadLock{*started, pid ? *pid : 0};
  }
  std::string trimmed = base::TrimSpace(text);
  size_t pos = 0;
  auto started = scanInt(trimmed, pos);
  if (!started) return std::nullopt;
  uploadLock lock{*started, 0};
  while (pos < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[pos]))) ++pos;
  if (auto pid = scanInt(trimmed, pos)) lock.PID = *pid;
  return lock;
}

bool staleUpload(int64_t millis) {
  if (millis == 0) return true;
  // Exactly 600000 ms is not yet stale, and a start time in the future gives a negative age, so it
  // counts as fresh.
  return base::timeutil::NowMillis() - millis > staleUploadMillis;
}

vorn::Result<std::string> uploadLockPath() {
  auto dir = outboxDir();
  if (!dir) return dir;
  return *dir + "/.upload.lock";
}

// An unreadable or unparsable lock file counts as no upload running. Unlike
// activeHolderOtherThanUs, a record with this process's own pid counts as active.
bool uploadLockActive() {
  auto path = uploadLockPath();
  if (!path) return false;
  auto content =
      base::files::ReadRegularLimit(*path, kLockReadLimit, base::files::RegularFile::Links::kRefuse);
  if (!content) return false;
  auto lock = parseUploadLock(*content);
  if (!lock || staleUpload(lock->StartedAt) || lock->PID <= 0) return false;
  return platform::ProcessAlive(static_cast<pid_t>(lock->PID));
}

vorn::Result<heldUploadLock> writeUploadLock() {
  auto dir = outboxDir();
  if (!dir) return Fail(dir.error());
  if (auto st = base::files::MkdirAll(*dir, 0700); !st) return Fail(st.error());
  const std::string path = *dir + "/.upload.lock";
  // A drain that ends removes the file; one that locked it just before must then try again on
  // the file now at the path, or two drains could hold locks on different files.
  for (int tries = 0; tries < 100; ++tries) {
    auto file = platform::OpenLockFile(path, 0600);
    if (!file) return Fail(file.error());
    auto got = file->TryLock();
    if (!got) return Fail(Wrap("lock " + path, got.error()));
    // The outer result reports a failed lock call; false inside it means another holder has the
    // flock.
    if (!*got) return Fail(kAlreadyRunning);
    struct stat held {
    }, current{};
    if (::fstat(file->fd(), &held) != 0) return Fail(base::files::PathError("stat", path, errno));
    if (::stat(path.c_str(), &current) != 0 || !sameFile(held, current)) continue;
    // A holder that does not take the flock still counts while its record is live.
    if (activeHolderOtherThanUs(readFromFd(file->fd()))) return Fail(kAlreadyRunning);
    base::json::OJson record = {{"started_at", base::timeutil::NowMillis()}, {"pid", ::getpid()}};
    auto text = base::json::Encode(record);
    if (!text) return Fail(text.error());
    // On a failed write the file is removed while the flock is still held, so no half-written
    // record stays behind for status readers.
    if (auto st = writeContent(file->fd(), path, *text + "\n"); !st) {
      ::unlink(path.c_str());
      return Fail(st.error());
    }
    return heldUploadLock(path, std::move(*file));
  }
  return Fail(kAlreadyRunning);
}

void heldUploadLock::removeUploadLock() {
  if (lock_.fd() < 0) return;
  struct stat held {
  }, current{};
  // The unlink comes before Close: once the flock is released, another drain could lock this same
  // file and then lose it. The inode check spares a file that someone else has since put at the
  // path.
  if (::fstat(lock_.fd(), &held) == 0 && ::stat(path_.c_str(), &current) == 0 && sameFile(held, current))
    ::unlink(path_.c_str());
  lock_.Close();
}

}  // namespace vorn::publication
