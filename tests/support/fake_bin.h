#pragma once
// A temporary folder at the front of PATH holding fake programs (claude, cursor, launchctl, ...)
// that log every call. PATH is restored when the FakeBin goes away.
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class FakeBin {
 public:
  FakeBin();
  ~FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  const std::string& Dir() const { return dir_; }

  // Writes an executable /bin/sh script `name` that logs its arguments and then runs
  // script_body (e.g. "echo hi; exit 2"). Returns its path.
  std::string Add(const std::string& name, const std::string& script_body = "exit 0");
  // Every call of `name` so far, one line per call, the arguments joined by single blanks.
  std::string Log(const std::string& name) const;
  // Every call of `name` so far, arguments kept apart.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

 private:
  std::string LogPath(const std::string& name) const { return dir_ + "/" + name + ".calls"; }
  std::string dir_;
  std::optional<std::string> old_path_;
};

}  // namespace vorn::test
