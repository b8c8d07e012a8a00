/*
 * Reads and writes test files whole and takes snapshots of paths that a test can compare before
 * and after a run. FormOf describes a single path, and FormsOf collects such descriptions for
 * whole trees in a map keyed by path, so two snapshots compare with ==. A file that cannot be read
 * shows as empty content, not as an exception.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace vorn::test {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FileSha256(const std::string& path) { return base::crypto::Sha256Hex(ReadAll(path)); }

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are written before the
  // mode changes; a new file can thus be given a mode such as 0444.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

void WriteScript(const std::string& path, const std::string& content) { WriteFile(path, content, 0755); }

bool BindSocketAt(const std::string& path) {
  // An address holds some hundred bytes: the folder is named through a descriptor of it.
  const std::filesystem::path p(path);
  const int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::string at = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool bound = false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without the length test snprintf would cut the name and bind elsewhere. The strict < leaves
  // room for the terminator: with the 108 bytes of Linux, at most 107 characters.
  if (fd >= 0 && at.size() < sizeof addr.sun_path) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return bound;
}

FileForm FormOf(const std::string& path) {
  FileForm form;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is still found and gets type 'l'. On
  // failure the defaults stay: '-', mode 0, no bytes.
  if (::lstat(path.c_str(), &st) != 0) return form;
  form.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    form.type = 'l';
    std::error_code ec;
    form.bytes = std::filesystem::read_symlink(path, ec).string();
  } else if (S_ISDIR(st.st_mode)) {
    form.type = 'd';
  } else {
    form.type = 'f';
    // Empty for a file without read permission unless the test runs as root.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    form.bytes = ss.str();
  }
  return form;
}

std::map<std::string, FileForm> FormsOf(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::map<std::string, FileForm> forms;
  for (const auto& path : paths) {
    forms[path] = FormOf(path);
    if (forms[path].type != 'd') continue;
    std::error_code ec;
    // Links to folders are not followed, so each is one 'l' entry and a link loop cannot trap the
    // walk. An error ends the walk of this path and keeps the entries found so far.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      forms[it->path().string()] = FormOf(it->path().string());
    }
  }
  return forms;
}

std::ostream& operator<<(std::ostream& out, const FileForm& f) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
  return out << f.type << " " << mode << " \"" << f.bytes << "\"";
}

}  // namespace vorn::test
