#pragma once
// Child processes on posix_spawn: never a shell, a clean environment for git, optional
// time limit that kills the whole process group.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::platform {

struct RunOptions {
  std::string cwd;                                           // empty: inherit
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;                        // removed
  std::optional<std::string> stdin_data;                     // nullopt: /dev/null
  std::chrono::milliseconds timeout{0};                      // 0: none
  bool merge_stderr = false;                                 // stderr into stdout (combined output)
  bool inherit_stdio = false;                                // child uses our stdin/stdout/stderr
  bool git_clean_env = false;      // drop GIT_DIR, GIT_WORK_TREE, ... (repository-scoping vars)
                                   // and the exported key (below)
  bool drop_exported_key = false;  // drop the variable kExportedKeyVar names
  std::stop_token stop;            // a stop request kills the child; Run fails with Cancelled()
};

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // terminating signal, 0 when exited
  bool timed_out = false;
  std::string out;  // stdout (or combined output)
  std::string err;  // stderr (empty when merged)
  bool ok() const { return exit_code == 0 && signal == 0 && !timed_out; }
};

// Runs argv[0] (searched on PATH when it has no slash). An error only when the program could
// not be started (kind "not_found" for a missing program) or the stop token fired; a non-zero
// exit, a signal or the time limit is a RunResult. With a time limit the child leads its own
// process group, and the whole group is killed at the limit.
Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

struct RunStreams;

// A child Start has started, for Finish to read to its end, on any thread. One that goes
// unfinished is killed and waited for.
class Started {
 public:
  struct State;
  Started();
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();

 private:
  friend Result<Started> StartChild(const std::vector<std::string>&, const RunOptions&, bool);
  friend Result<RunResult> Finish(Started child, const RunStreams& streams);
  std::unique_ptr<State> state_;
};

// Run in two halves: the child starts on the calling thread, its output is read by Finish.
// Start keeps its own copy of the input.
Result<Started> Start(const std::vector<std::string>& argv, const RunOptions& opts);
Result<RunResult> Finish(Started child);

// A file this process may run, as the search for a program takes it: no folder, an execute bit,
// and access(2) agreeing for the effective user.
bool IsExecutable(const std::string& path);

// Searches PATH (or the given list) for an executable file. A name with a slash is checked as is.
std::optional<std::string> LookPath(const std::string& name);
std::optional<std::string> LookPath(const std::string& name, std::string_view path_list);

// The variables git would otherwise take from a hook's environment.
const std::vector<std::string>& GitScopedEnvVars();

// Names the variable that holds a key this process (or the vorn process that started it) put
// into the environment for its own use, one the user's environment did not hold. Git children
// and programs run with `drop_exported_key` get neither that variable nor this one.
inline constexpr std::string_view kExportedKeyVar = "VORN_EXPORTED_KEY_VAR";

// Starts argv detached in a new session with standard streams on /dev/null; never waited for.
Status StartDetached(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The file of the running executable (/proc/self/exe), symbolic links resolved;
// "cannot find executable path" when the system does not tell.
Result<std::string> SelfExecutable();

// The argument vectors of this process's ancestors, its parent first, at most `levels` of them,
// as /proc keeps them; the list ends at the first process whose entry cannot be read whole.
std::vector<std::vector<std::string>> AncestorCommandLines(int levels);
// The same, one at a time, until visit returns false; at most `levels` (by default as far as
// the first process, which ends every chain).
void ForEachAncestorCommandLine(const std::function<bool(const std::vector<std::string>&)>& visit,
                                int levels = 256);

// The processors this process may run on (its affinity, as taskset or a container sets it),
// at least one: more threads than that only wait.
unsigned UsableCPUs();

// Signal 0 test; "not permitted" counts as alive.
bool ProcessAlive(pid_t pid);

}  // namespace vorn::platform
