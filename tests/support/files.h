#pragma once
// Reading and writing the files a test sets up or checks.
#include <sys/types.h>

#include <string>

namespace vorn::test {

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Writes content (creating the parent folders) and sets the mode, also on a file that existed.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// An executable script: WriteFile with mode 0755.
void WriteScript(const std::string& path, const std::string& content);

}  // namespace vorn::test
