#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace vorn::base::files {

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case EPERM: return "operation not permitted";
  }
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Err(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err),
             err == ENOENT ? "not_found" : err == EEXIST ? "exists" : "");
}

Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = path::Dir(path);
  std::string tmpl = dir + "/." + path::Base(path) + ".tmp-XXXXXX";
  std::string buf = tmpl;
  int fd = mkstemp(buf.data());
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  auto cleanup = [&](Error e) {
    close(fd);
    unlink(buf.c_str());
    return Fail(std::move(e));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(PathError("write", buf, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0) return cleanup(PathError("chmod", buf, errno));
  if (fsync(fd) != 0) return cleanup(PathError("sync", buf, errno));
  if (close(fd) != 0) {
    unlink(buf.c_str());
    return Fail(PathError("close", buf, errno));
  }
  if (rename(buf.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(buf.c_str());
    return Fail(PathError("rename", path, e));
  }
  return {};
}

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimit(path, SIZE_MAX); }

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) {
    if (r.error().Is("not_found")) return std::optional<std::string>();
    return Fail(r.error());
  }
  return std::optional<std::string>(std::move(*r));
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Status MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return {};
  if (IsDir(p)) return {};
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && IsDir(p)) return {};
    return Fail(PathError("mkdir", p, e));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

Result<std::string> UserHomeDir() {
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
