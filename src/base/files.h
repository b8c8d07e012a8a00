#pragma once
// File-system helpers. Every file the system writes goes through WriteAtomic.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::base::files {

// A unique temp file in the same folder, fsync, chmod(mode), rename over path.
// The mode is applied on every write, also when the file already existed.
Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode);
// The same without the fsync, for a copy of what is kept elsewhere: a reader still sees the
// old file or the new whole, but a power cut may lose the new one.
Status WriteAtomicUnsynced(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a whole file. A missing file is an error with kind "not_found".
Result<std::string> ReadFile(const std::string& path);
// Reads at most limit bytes.
Result<std::string> ReadFileLimit(const std::string& path, size_t limit);
// Reads at most limit bytes of root/rel, only when it is a regular file whose real path (every
// link resolved) lies under root's real path; kinds "outside" and "not_regular" otherwise.
Result<std::string> ReadFileWithin(const std::string& root, std::string_view rel, size_t limit);
// Reads an open descriptor (a pipe too) to its end, at most limit bytes; the descriptor stays
// open. A failure reads "read <name>: <errno text>".
Result<std::string> ReadFd(int fd, std::string_view name, size_t limit);
// nullopt when missing; an error for other failures.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// A file opened for reading only when it is a regular file (links followed). The open does not
// block, so a named pipe without a writer or a device is refused at once (kind "not_regular")
// instead of hanging the caller; Size is what the file held at that moment, and readers stop
// there, so a file that keeps growing is not read without end. A path through something that is
// no folder names no file, as a missing one (kind "not_found").
class RegularFile {
 public:
  // kRefuse: a final symbolic link counts as no regular file, for the files in vorn's own
  // folders that another process may have put in place (a link there never leads out).
  enum class Links { kFollow, kRefuse };
  static Result<RegularFile> Open(const std::string& path, Links links = Links::kFollow);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();
  int Fd() const { return fd_; }
  int64_t Size() const { return size_; }
  int64_t MTimeMS() const { return mtime_ms_; }
  // Hands the descriptor to the caller, who closes it.
  int Release();

 private:
  RegularFile(int fd, int64_t size, int64_t mtime_ms) : fd_(fd), size_(size), mtime_ms_(mtime_ms) {}
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t mtime_ms_ = 0;
};
// At most limit bytes of a regular file, never more than it held when opened.
Result<std::string> ReadRegularLimit(const std::string& path, size_t limit,
                                     RegularFile::Links links = RegularFile::Links::kFollow);
// A file someone else keeps (a profile, an agent's settings), read as RegularFile reads it;
// nullopt when missing, kind "not_regular" for a pipe, device or socket (with kRefuse, a final
// link too).
Result<std::optional<std::string>> ReadRegularIfExists(
    const std::string& path, RegularFile::Links links = RegularFile::Links::kFollow);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);

// One entry of a directory listing; is_dir is of the entry itself (a link is no directory).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The entries of a directory in name order, without "." and "..". A missing directory is an
// error with kind "not_found".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// mkdir -p with the mode for created folders.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
Status Remove(const std::string& path);  // a missing file is not an error
std::string ErrnoText(int err);          // Go-like lower-case errno text ("no such file or directory")
// "open <path>: no such file or directory" style error for errno.
Error PathError(std::string_view op, std::string_view path, int err);

// abs with its longest existing leading part resolved through symbolic links and the rest
// appended; abs itself when nothing of it resolves.
std::string ResolveExistingPrefix(const std::string& abs);

// A file the user keeps, reached through whatever symbolic links lead to it.
struct UserFile {
  std::string path;            // as named
  std::string real;            // where its bytes are, every link resolved
  std::optional<mode_t> mode;  // permission bits of the existing file
};
// Follows path through its symbolic links; a link to a missing file names where that file
// would be. With `within`, a file whose real location is not under within's real path is
// refused (kind "outside") before anything of it is read.
Result<UserFile> ResolveUserFile(const std::string& path, const std::string& within = "");
// Refused (kind "read_only") when the existing file may not be written by this process or its
// mode grants write to nobody.
Status CheckWritable(const UserFile& file);
// Replaces the bytes at the file's real location atomically, so links stay links; an existing
// file keeps its mode (newMode for a new one). A file CheckWritable refuses is left as it is.
Status WriteUserFile(const UserFile& file, std::string_view bytes, mode_t newMode);

// The user's home directory ($HOME, else the password database).
Result<std::string> UserHomeDir();
Result<std::string> Getwd();

}  // namespace vorn::base::files
