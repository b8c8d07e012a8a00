#pragma once
// Reading and writing the files a test sets up or checks.
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test {

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// The SHA-256 of the whole file, in hex: what a test compares to show no byte changed.
std::string FileSha256(const std::string& path);
// Writes content (creating the parent folders) and sets the mode, also on a file that existed.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// An executable script: WriteFile with mode 0755.
void WriteScript(const std::string& path, const std::string& content);
// A Unix socket bound at path (which stays when the socket is closed), as another program can
// leave one in a folder of vorn's; false when it cannot be made.
bool BindSocketAt(const std::string& path);

// What a user sees of a path, a final symbolic link not followed: its type, its permission
// bits and its bytes (a link's target for a link).
struct FileForm {
  char type = '-';  // 'f' file, 'l' link, 'd' folder, '-' missing
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const FileForm&) const = default;
};
FileForm FormOf(const std::string& path);
// The forms of the paths, and of everything below those that are folders.
std::map<std::string, FileForm> FormsOf(const std::vector<std::string>& paths);
std::ostream& operator<<(std::ostream& out, const FileForm& f);

}  // namespace vorn::test
