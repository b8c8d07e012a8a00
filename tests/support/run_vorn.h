#pragma once
// Runs the built vorn executable with the test's (hermetic) environment.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

struct RunVornOptions {
  std::string cwd;                        // empty: the test's cwd
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  // Standard input is a terminal (a pseudo-terminal without echo) that holds stdin_data and
  // then ends, as a user who types those lines and then Ctrl-D; the output stays on pipes.
  bool terminal_stdin = false;
  std::vector<std::pair<std::string, std::string>> env;         // added to the environment
  std::vector<std::string> env_unset;                           // removed from it
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // a hang fails, not blocks
  std::string argv0;  // run through a symlink of this base name (e.g. "vornr")
  // Under root, run without the capabilities that bypass file permissions, so a file of mode
  // 0000 or 0444 is as closed to the run (and its git children) as it is to any user.
  bool file_permissions_apply = false;
  // Set: the peak resident size in KiB of the run and of every process it waited for (its git
  // children), measured apart from what the test process ran before.
  long* peak_rss_kb = nullptr;
};

struct VornResult {
  int status = -1;  // exit status; 128+signal when killed; -1 when it could not start
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A pseudo-terminal without echo whose input holds `typed` and then ends, as a user who types
// those lines and then Ctrl-D (each read after them is an end of input). A shell gives it to a program as
// standard input with
// `< Path()`; it is closed when this goes.
class TerminalInput {
 public:
  explicit TerminalInput(const std::string& typed);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // argv run through a shell with this terminal as its standard input.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// The built executable (absolute path).
const std::string& VornBinary();
// What setup commands write for the built executable into scripts and agent settings: its path,
// or "vorn" (found on the search path) when the build lies under a shared temp folder.
std::string EmbeddedVornPath();
// True when the build lies under /tmp, /var/tmp or TMPDIR.
bool VornBinaryUnderTempDir();
// A symlink named `name` to the executable, in a folder kept for the whole test run.
std::string VornBinaryAs(const std::string& name);

VornResult RunVorn(const std::vector<std::string>& args, const RunVornOptions& opts = {});

}  // namespace vorn::test
