/*
 * File access over POSIX calls, with failures turned into errors that name the operation and the
 * path. Writes go to a temp file that is renamed over the target; reads end in ReadFd, which
 * retries interrupted calls and stops at a byte limit. For files that a user may have replaced
 * with a symlink, ResolveUserFile first finds the real target and its mode, and WriteUserFile then
 * writes there, so the link itself survives. Descriptors are closed on the error paths as well,
 * and errno is saved before a cleanup call can change it.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace vorn::base::files {

// Common codes get fixed wording. Others use strerror with a lower-case first letter, so that the
// text reads on after "op path: ".
std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "file exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EPERM:
      return "operation not permitted";
  }
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Only ENOENT and EEXIST get a kind here; a caller that needs another one sets it itself, as
// RegularFile::Open does for ENOTDIR.
Error PathError(std::string_view op, std::string_view path, int err) {
  const ErrorKind kind = err == ENOENT   ? ErrorKind::kNotFound
                         : err == EEXIST ? ErrorKind::kExists
                                         : ErrorKind::kNone;
  return Err(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), kind);
}

namespace {

Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode, bool sync) {
  // Errors name the file being written, never the temp file beside it.
  std::string dir = path::Dir(path);
  // The temp file lies in the target's own folder because rename cannot cross file systems.
  // mkstemp replaces the six X characters in place, so buf holds the real name afterwards.
  std::string buf = dir + "/." + path::Base(path) + ".tmp-XXXXXX";
  int fd = mkstemp(buf.data());
  if (fd < 0) return Fail(PathError("open", path, errno));
  // err is passed by value, so it is read from errno before close and unlink can overwrite it.
  // This helper fits only while fd is open; the close and rename failures below clean up by
  // themselves.
  auto cleanup = [&](const char* op, int err) {
    close(fd);
    unlink(buf.c_str());
    return Fail(PathError(op, path, err));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600. fchmod sets the wanted mode exactly, without the
  // umask taking bits away.
  if (fchmod(fd, mode) != 0) return cleanup("chmod", errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file whose content was never stored.
  if (sync && fsync(fd) != 0) return cleanup("sync", errno);
  if (close(fd) != 0) {
    int e = errno;
    unlink(buf.c_str());
    return Fail(PathError("close", path, e));
  }
  // Readers see either the old file or the complete new one. If path is a symlink, the link itself
  // is replaced, not the file it points to.
  if (rename(buf.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(buf.c_str());
    return Fail(PathError("rename", path, e));
  }
  return {};
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeAtomic(path, bytes, mode, true);
}

Status WriteAtomicUnsynced(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeAtomic(path, bytes, mode, false);
}

// Reaching the limit is not an error: the result is cut there, and a caller can't tell that from a
// file of exactly that size. With a limit of 100000 the first read asks for 65536 bytes and, if
// that is filled, the next for 34464.
Result<std::string> ReadFd(int fd, std::string_view name, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Reads at most limit bytes of an open file and closes it.
Result<std::string> ReadOpenFile(int fd, const std::string& path, size_t limit) {
  auto out = ReadFd(fd, path, limit);
  close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return ReadOpenFile(fd, path, limit);
}

Result<std::string> ReadFileWithin(const std::string& root, std::string_view rel, size_t limit) {
  std::string path = path::Join({root, rel});
  char real_root[PATH_MAX], real[PATH_MAX];
  if (realpath(root.c_str(), real_root) == nullptr) return Fail(PathError("open", root, errno));
  if (realpath(path.c_str(), real) == nullptr) return Fail(PathError("open", path, errno));
  std::string_view r(real), top(real_root);
  // The character after the prefix must be a slash: with root "/repo", the path "/repo2/x" starts
  // with the root but lies outside it. The root "/" already ends in one, so it is exempt.
  bool inside = r == top || (r.starts_with(top) && (top == "/" || r[top.size()] == '/'));
  if (!inside) return Fail("open " + path + ": outside the repository", ErrorKind::kOutside);
  // Non-blocking, so a named pipe is refused below instead of waiting for a writer.
  int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  // The check uses the open descriptor, so it concerns the very file that is read afterwards.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  }
  return ReadOpenFile(fd, path, limit);
}

Result<RegularFile> RegularFile::Open(const std::string& path, Links links) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0));
  if (fd < 0) {
    int e = errno;
    // With O_NOFOLLOW, open reports a symlink as the last path component with ELOOP.
    if (e == ELOOP && links == Links::kRefuse)
      return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
    Error err = PathError("open", path, e);
    // A parent that is a plain file means that nothing can exist at this path, so it counts as
    // missing.
    if (e == ENOTDIR) err.kind = ErrorKind::kNotFound;
    return Fail(std::move(err));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Fail(PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("open " + path + ": not a regular file", ErrorKind::kNotRegular);
  }
  // The modification time is cut to whole milliseconds: 2 s and 345678900 ns give 2345.
  return RegularFile(fd, static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

RegularFile::RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_), mtime_ms_(o.mtime_ms_) {
  // The source gives up the descriptor, or both destructors would close it.
  o.fd_ = -1;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

// Ownership passes to the caller, who must close the descriptor; the destructor then does nothing.
int RegularFile::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> ReadRegularLimit(const std::string& path, size_t limit, RegularFile::Links links) {
  auto f = RegularFile::Open(path, links);
  if (!f) return Fail(f.error());
  size_t size = static_cast<size_t>(f->Size());
  // The read stops at the size seen on opening, so data appended meanwhile is left out.
  // ReadOpenFile closes the released descriptor.
  return ReadOpenFile(f->Release(), path, std::min(limit, size));
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimit(path, SIZE_MAX); }

namespace {

// Separates three outcomes: the content, an empty optional for a missing file, and an error for
// other failures.
Result<std::optional<std::string>> unlessMissing(Result<std::string> r) {
  if (!r) {
    if (r.error().Is(ErrorKind::kNotFound)) return std::optional<std::string>();
    return Fail(r.error());
  }
  return std::optional<std::string>(std::move(*r));
}

}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  return unlessMissing(ReadFile(path));
}

Result<std::optional<std::string>> ReadRegularIfExists(const std::string& path, RegularFile::Links links) {
  return unlessMissing(ReadRegularLimit(path, SIZE_MAX, links));
}

// lstat does not follow links, so a dangling symlink exists here, while IsDir and IsRegular judge
// the target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared again after each entry because the work in the loop may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems don't report the type. lstat keeps the answer in line with d_type: a link
    // to a folder is not a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return {};
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // Only a missing parent is made first: a file in its place makes the mkdir below fail, naming
  // the folder that was asked for ("not a directory") rather than the file.
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/" && !Exists(parent)) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the check above, which is just as good.
    if (e == EEXIST && IsDir(p)) return {};
    return Fail(PathError("mkdir", p, e));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

// Resolves the longest part of the path that realpath accepts and appends the rest unchanged. If
// "/l" links to "/d" and "/l/new" is missing, "/l/new/f" moves "f" and then "new" into rest, and
// the result is "/d/new/f".
std::string ResolveExistingPrefix(const std::string& abs) {
  std::string head = abs;
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      return rest.empty() ? path::Clean(buf) : path::Join({buf, rest});
    }
    if (head == "/" || head.empty()) return abs;
    std::string base = path::Base(head);
    rest = rest.empty() ? base : base + "/" + rest;
    head = path::Dir(head);
  }
}

Result<UserFile> ResolveUserFile(const std::string& name, const std::string& within) {
  UserFile file{name, {}, std::nullopt};
  std::string cur = path::Abs(name);
  for (int hops = 0;; hops++) {
    // Ends a cycle of links: up to 40 are followed, then the error is ELOOP.
    if (hops > 40) return Fail(PathError("stat", name, ELOOP));
    struct stat st {};
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(PathError("stat", name, errno));
      // A missing file, or a link to one, is a valid result: real says where it would be created,
      // and the empty mode marks it as new.
      file.real = ResolveExistingPrefix(cur);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (!::realpath(cur.c_str(), buf)) return Fail(PathError("stat", name, errno));
      file.real = buf;
      file.mode = st.st_mode & 07777;
      break;
    }
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(cur.c_str(), target, sizeof target - 1);
    if (n < 0) return Fail(PathError("readlink", name, errno));
    target[n] = '\0';
    // A relative target counts from the link's real folder, not from the path spelt so far.
    char dir[PATH_MAX];
    if (!::realpath(path::Dir(cur).c_str(), dir)) return Fail(PathError("stat", name, errno));
    cur = target[0] == '/' ? std::string(target) : std::string(dir) + "/" + target;
  }
  if (!within.empty()) {
    char root[PATH_MAX];
    if (!::realpath(within.c_str(), root)) return Fail(PathError("stat", within, errno));
    // The trailing slash keeps "/home/u2/x" from passing as inside "/home/u".
    const std::string prefix = std::string(root) == "/" ? "/" : std::string(root) + "/";
    if (!file.real.starts_with(prefix)) {
      return Fail(Err("refusing to follow " + name + ": it leads outside " + within, ErrorKind::kOutside));
    }
  }
  return file;
}

Status CheckWritable(const UserFile& file) {
  // A file that does not exist yet has no permissions to respect. For an existing one the check is
  // needed because rename asks for write permission on the folder, not on the file it replaces.
  if (!file.mode) return {};
  // Root passes every access test; a mode without any write bit still says "leave me alone".
  if ((*file.mode & 0222) == 0 || faccessat(AT_FDCWD, file.real.c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(Err("refusing to overwrite " + file.path + ": no write permission", ErrorKind::kReadOnly));
  }
  return {};
}

Status WriteUserFile(const UserFile& file, std::string_view bytes, mode_t newMode) {
  if (auto st = CheckWritable(file); !st) return st;
  // An existing file keeps its permission bits; newMode applies only to a new one.
  return WriteAtomic(file.real, bytes, file.mode.value_or(newMode));
}

Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset and falls back to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Fail("$HOME is not defined");
}

Result<std::string> Getwd() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return Fail(Err(std::string("getwd: ") + ErrnoText(errno)));
  return std::string(buf);
}

}  // namespace vorn::base::files
