/*
 * Starts child processes, feeds and drains their pipes, and reaps them. StartChild does the
 * spawning for both Run and Start, and Finish does the rest: it polls the pipes, watches the
 * deadline and stop token, kills the child's process group when needed and builds the result. A
 * Started that is dropped without Finish kills and reaps its child. StartDetached goes its own way
 * with a double fork, so nothing is left to wait for. The remaining functions look up programs on
 * the search path and read process facts from the system.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "platform/run_streams.h"

extern char** environ;

namespace vorn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Go's syscall errors read "no such file or directory"; strerror capitalises.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Only a lone capital is lowered: "No such file" becomes "no such file", while a word that
  // starts with two capitals, such as "RPC", is kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Sole owner of one descriptor, closed on destruction or replacement; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of a write end would hold
  // back end of file for the reader.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  read_end.Reset(p[0]);
  write_end.Reset(p[1]);
  return {};
}

// Affects only this process's end of the pipe; the child's end is a separate open file description
// and keeps blocking as programs expect.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string_view EnvKey(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Builds the child's environment by filtering the inherited one and then adding env_set. The
// additions come last, so a variable that is both dropped and set reaches the child with the set
// value.
std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::set<std::string, std::less<>> drop(opts.env_unset.begin(), opts.env_unset.end());
  if (opts.git_clean_env) drop.insert(GitScopedEnvVars().begin(), GitScopedEnvVars().end());
  if (opts.git_clean_env || opts.drop_exported_key) {
    // The variable's value is itself the name of another variable, and both are removed.
    if (const char* exported = std::getenv(std::string(kExportedKeyVar).c_str()); exported && *exported)
      drop.insert(exported);
    drop.insert(std::string(kExportedKeyVar));
  }
  // Inherited entries for these keys go too, so the child never sees a key twice.
  for (const auto& [k, v] : opts.env_set) drop.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!drop.contains(EnvKey(entry))) env.emplace_back(entry);
  }
  // A key set twice keeps its last value.
  for (const auto& [k, v] : opts.env_set) {
    std::erase_if(env, [&](const std::string& s) { return EnvKey(s) == k; });
    env.push_back(k + "=" + v);
  }
  return env;
}

// The pointers lead into the given strings, which must outlive the array and stay unchanged. The
// closing null is what exec uses to find the end.
std::vector<char*> CArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<std::string> ResolveProgram(const std::string& name) {
  if (name.empty()) return Fail("exec: no command");
  // A name with a slash is a path and is not checked here; if it is missing, the spawn reports it.
  if (name.find('/') != std::string::npos) return name;
  if (auto found = LookPath(name)) return *found;
  return Fail("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::kNotFound);
}

// Run before the spawn, which returns a single error number: a missing directory would otherwise
// look like a missing program. An empty dir means the child stays in the current one.
Status CheckDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail("chdir " + dir + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("chdir " + dir + ": " + ErrnoText(ENOTDIR));
  return {};
}

Error SpawnError(const std::string& prog, int e) {
  return Err("fork/exec " + prog + ": " + ErrnoText(e),
             e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone);
}

// Reads what is available; false once the pipe is at end of file or broken.
bool ReadAvailable(int fd, const std::function<void(std::string_view)>& sink) {
  // The descriptor must be non-blocking, since the loop reads until EAGAIN says the pipe is empty
  // for now. That case returns true, so the caller keeps the pipe open and polls again.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool ReadAvailable(int fd, std::string& into) {
  return ReadAvailable(fd, [&](std::string_view chunk) { into.append(chunk); });
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits for the child while watching the deadline and the stop token; false when either fired
// first (the child is still running).
bool WaitChildUntil(pid_t pid, std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                    int& status) {
  // The pause doubles from 1 ms up to a cap of 20 (1, 2, 4, 8, 16, 20), so short-lived children
  // are noticed quickly and long ones cost little.
  int nap_ms = 1;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = 0;
      return true;
    }
    // Looked at before the deadline, so a run that is both cancelled and late counts as cancelled.
    if (stop.stop_requested()) return false;
    if (deadline && Clock::now() >= *deadline) return false;
    ::poll(nullptr, 0, nap_ms);
    nap_ms = std::min(nap_ms * 2, 20);
  }
}

// Restores the signal mask when the I/O loop ends; SIGPIPE is blocked while we write a child's
// stdin so a child that stops reading gives EPIPE rather than killing us.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Notes whether a SIGPIPE was already waiting before the block, because that one is not ours
    // to discard.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      // Takes away a SIGPIPE that our own writes caused, without waiting. It has to happen before
      // the old mask returns, or the signal would be delivered then.
      struct timespec zero {};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

void DefaultSignals(sigset_t& set) {
  sigemptyset(&set);
  // SIGKILL and SIGSTOP are left out because their action cannot be changed.
  for (int sig = 1; sig < 32; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&set, sig);
}

}  // namespace

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // Directories carry execute bits too, meaning search permission, so they are ruled out first.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  // AT_EACCESS asks for the effective user and group, the ones exec goes by.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

const std::vector<std::string>& GitScopedEnvVars() {
  // A single static vector, so iterators taken from two separate calls, as in BuildEnv, belong to
  // the same container.
  static const std::vector<std::string> vars = {
      "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
      "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_NAMESPACE",  "GIT_PREFIX",
  };
  return vars;
}

std::optional<std::string> LookPath(const std::string& name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return std::nullopt;
  }
  // With the list "/bin::/usr/bin/" and the name "git" this tries "/bin/git", skips the empty
  // entry, then tries "/usr/bin/git". After the last entry start is one past the size, which ends
  // the loop.
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    start = end + 1;
    // Relative entries (including the empty one, meaning ".") are never used, as in Go.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH acts as an empty list, in which only a name with a slash can be found.
  return LookPath(name, path ? std::string_view(path) : std::string_view());
}

// What Start leaves for Finish: the child and the ends of its pipes that this process keeps.
struct Started::State {
  pid_t pid = -1;
  Fd in_w, out_r, err_r;
  std::optional<std::string> owned_input;  // the input, when the caller's may go first
  // What is left to feed: a view of owned_input or of the caller's options. The state lives on the
  // heap, so moving a Started does not move the string under this view.
  std::string_view input;
  bool feed_stdin = false;
  // True when the child leads its own process group, so that a kill of -pid reaches its
  // descendants as well.
  bool own_group = false;
  std::optional<Clock::time_point> deadline;
  std::stop_token stop;
  // Set once Finish has taken over the reaping; the destructor must then leave the pid alone.
  bool finished = false;

  ~State() {
    if (finished || pid <= 0) return;
    // Never finished: nothing reads it, so it goes, and is not left a zombie.
    ::kill(own_group ? -pid : pid, SIGKILL);
    WaitChild(pid);
  }
};

// Defaulted here, where State is a complete type.
Started::Started() = default;
Started::Started(Started&&) noexcept = default;
Started& Started::operator=(Started&&) noexcept = default;
Started::~Started() = default;

// Spawns the child and returns its state without touching the pipes. own_input copies the stdin
// data for Start, whose caller may drop the options before Finish; Run finishes within the same
// call and borrows them.
Result<Started> StartChild(const std::vector<std::string>& argv, const RunOptions& opts, bool own_input) {
  if (argv.empty()) return Fail("exec: no command");
  auto prog = ResolveProgram(argv[0]);
  if (!prog) return std::unexpected(prog.error());
  if (auto ok = CheckDir(opts.cwd); !ok) return std::unexpected(ok.error());
  if (opts.stop.stop_requested()) return Fail(Cancelled());

  std::vector<std::string> env = BuildEnv(opts);
  std::vector<std::string> args = argv;
  std::vector<char*> envp = CArray(env);
  std::vector<char*> argp = CArray(args);

  auto state = std::make_unique<Started::State>();
  // The child's ends are locals, so they close when this function returns. If a write end stayed
  // open here, the reads in Finish would never reach end of file.
  Fd in_r, out_w, err_w;
  const bool feed_stdin = opts.stdin_data.has_value();
  const bool capture = !opts.inherit_stdio;
  if (feed_stdin)
    if (auto ok = MakePipe(in_r, state->in_w); !ok) return std::unexpected(ok.error());
  if (capture) {
    if (auto ok = MakePipe(state->out_r, out_w); !ok) return std::unexpected(ok.error());
    if (!opts.merge_stderr)
      if (auto ok = MakePipe(state->err_r, err_w); !ok) return std::unexpected(ok.error());
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed_stdin)
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else if (!opts.inherit_stdio)
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out_w.get() : err_w.get(), 2);
  }
  // File actions run in the order added, so this must follow the dup2 calls, whose sources may be
  // among the descriptors closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  const bool has_deadline = opts.timeout.count() > 0;
  // Only a run that may have to be killed gets its own group. Others stay in the caller's, where a
  // terminal's Ctrl-C reaches them too.
  const bool own_group = has_deadline || opts.stop.stop_possible();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // Handlers vanish on exec but ignored signals and the blocked mask are inherited, so both are
  // reset to give the child a normal start.
  DefaultSignals(defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(SpawnError(*prog, rc));

  state->pid = pid;
  state->feed_stdin = feed_stdin;
  if (feed_stdin) {
    if (own_input) state->owned_input = *opts.stdin_data;
    state->input = own_input ? std::string_view(*state->owned_input) : std::string_view(*opts.stdin_data);
  }
  state->own_group = own_group;
  // The clock starts at the spawn, so time spent between Start and Finish counts against the
  // timeout.
  if (has_deadline) state->deadline = Clock::now() + opts.timeout;
  state->stop = opts.stop;
  Started child;
  child.state_ = std::move(state);
  return child;
}

Result<Started> Start(const std::vector<std::string>& argv, const RunOptions& opts) {
  return StartChild(argv, opts, true);
}

Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  return Run(argv, opts, RunStreams{});
}

Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& opts,
                      const RunStreams& streams) {
  auto child = StartChild(argv, opts, false);
  if (!child) return std::unexpected(child.error());
  return Finish(std::move(*child), streams);
}

Result<RunResult> Finish(Started child) { return Finish(std::move(child), RunStreams{}); }

// Works in three steps: move data until the pipes close or the run is cut short, kill the group if
// it was cut short, then reap the child and decode its status. The pipes are served together
// because a child blocked on a full output pipe would stop reading its input.
Result<RunResult> Finish(Started child, const RunStreams& streams) {
  Started::State& st = *child.state_;
  st.finished = true;
  const pid_t pid = st.pid;
  Fd& in_w = st.in_w;
  Fd& out_r = st.out_r;
  Fd& err_r = st.err_r;
  const bool own_group = st.own_group;
  const std::optional<Clock::time_point> deadline = st.deadline;
  const std::stop_token& stop = st.stop;

  RunResult res;
  // With an out_sink the chunks go there and res.out stays empty.
  const std::function<void(std::string_view)> to_out =
      streams.out_sink ? streams.out_sink : [&res](std::string_view chunk) { res.out.append(chunk); };
  // Ending the run at the child's exit kills what is left of its group, so the option has no
  // effect without one.
  const bool exit_ends_run = streams.exit_ends_run && own_group;
  bool timed_out = false, cancelled = false, exited = false;
  int status = 0;
  {
    std::optional<SigpipeBlock> sigpipe;
    std::string_view pending;
    if (st.feed_stdin) {
      pending = st.input;
      // Empty input closes the pipe at once, so the child reads end of file instead of waiting.
      if (pending.empty()) {
        in_w.Close();
      } else {
        SetNonBlocking(in_w.get());
        sigpipe.emplace();
      }
    }
    if (out_r.open()) SetNonBlocking(out_r.get());
    if (err_r.open()) SetNonBlocking(err_r.get());

    while (out_r.open() || err_r.open() || in_w.open()) {
      int wait_ms = -1;
      if (deadline) {
        // Rounded up, since 0.4 ms left would otherwise become 0 and count as a timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      // A stop request does not wake poll, so it is looked for at least about every 50 ms.
      if (stop.stop_possible()) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
      if (exit_ends_run) {
        // A descendant may hold the pipes open after the child is gone, so its exit is checked
        // directly. This call also reaps it, and the exited flag prevents a second wait.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          break;
        }
        wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
      }

      pollfd fds[3];
      // An index of -1 marks a stream that is not polled: with only output and input open, i_out
      // is 0, i_in is 1 and i_err stays -1.
      int n = 0, i_out = -1, i_err = -1, i_in = -1;
      if (out_r.open()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
      if (err_r.open()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
      if (in_w.open()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
      int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (i_out >= 0 && fds[i_out].revents && !ReadAvailable(out_r.get(), to_out)) out_r.Close();
      if (i_err >= 0 && fds[i_err].revents && !ReadAvailable(err_r.get(), res.err)) err_r.Close();
      if (i_in >= 0 && fds[i_in].revents) {
        // On the write end of a pipe POLLERR means that the reader is gone, so the remaining input
        // is dropped.
        if (fds[i_in].revents & (POLLERR | POLLNVAL)) {
          in_w.Close();
        } else {
          ssize_t w = ::write(in_w.get(), pending.data(), std::min<size_t>(pending.size(), 1 << 16));
          // A non-blocking write may take only part of the data; the rest waits for the next
          // round.
          if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
          // Closing after the last byte is what gives the child end of file on its input.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in_w.Close();
        }
      }
    }

    // Each of these cases needs a deadline, a stop token or exit_ends_run, and so implies
    // own_group; -pid therefore names the child's group and not ours.
    if (timed_out || cancelled || exited) {
      ::kill(-pid, SIGKILL);
      // Keep what was already written, but never wait for a grandchild that holds the pipe.
      if (out_r.open()) ReadAvailable(out_r.get(), to_out);
      if (err_r.open()) ReadAvailable(err_r.get(), res.err);
    }
    in_w.Close();
    out_r.Close();
    err_r.Close();
  }

  if (exited) {
    // Reaped in the loop.
  } else if (timed_out || cancelled || !own_group) {
    // A blocking wait is enough: the child has just been killed, or the run has neither a deadline
    // nor a stop token.
    status = WaitChild(pid);
  } else if (!WaitChildUntil(pid, deadline, stop, status)) {
    // The pipes are closed but the child runs on, and the stop token or the deadline came first.
    cancelled = stop.stop_requested();
    timed_out = !cancelled;
    ::kill(-pid, SIGKILL);
    status = WaitChild(pid);
  } else if (exit_ends_run) {
    ::kill(-pid, SIGKILL);  // whatever it left running, once it closed the pipes itself
  }
  // Cancelling gives an error and discards the output, while a timeout returns what was captured
  // with timed_out set.
  if (cancelled) return Fail(Cancelled());

  res.timed_out = timed_out;
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL gives exit code -1 and signal 9.
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

// Starts a program that outlives this process and needs no reaping here. A middle process forks
// the real child and exits, so the child is adopted by another process. Failures before or in exec
// come back through a pipe; a pipe that closes without a message means success.
Status StartDetached(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) return Fail("exec: no command");
  auto prog = ResolveProgram(argv[0]);
  if (!prog) return std::unexpected(prog.error());
  if (auto ok = CheckDir(opts.cwd); !ok) return std::unexpected(ok.error());

  // Everything the children touch is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<std::string> args = argv;
  std::vector<char*> envp = CArray(env);
  std::vector<char*> argp = CArray(args);
  const char* path = prog->c_str();
  const char* dir = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  Fd report_r, report_w;
  if (auto ok = MakePipe(report_r, report_w); !ok) return ok;
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.open()) return Fail("open /dev/null: " + ErrnoText(errno));
  const int null_fd = devnull.get();
  const int report_fd = report_w.get();

  enum Stage : int { kFork = 1, kChdir = 2, kExec = 3 };
  pid_t mid = ::fork();
  if (mid < 0) return Fail("fork: " + ErrnoText(errno));
  if (mid == 0) {
    auto report = [&](int stage) {
      // Stage and errno travel in one small write, which a pipe does not split.
      int msg[2] = {stage, errno};
      ssize_t ignored = ::write(report_fd, msg, sizeof msg);
      (void)ignored;
    };
    ::setsid();
    // The second fork leaves a process that is not the session leader, so opening a terminal
    // cannot make it the controlling one.
    pid_t child = ::fork();
    if (child < 0) {
      report(kFork);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    if (dir && ::chdir(dir) != 0) {
      report(kChdir);
      ::_exit(127);
    }
    // If null_fd is itself 0, 1 or 2, dup2 onto itself would leave its close-on-exec flag set, so
    // the flag is cleared instead.
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd == null_fd)
        ::fcntl(fd, F_SETFD, 0);
      else
        ::dup2(null_fd, fd);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argp.data(), envp.data());
    // Reached only when execve fails. close_range merely marked the descriptors to close on exec,
    // so the report can still be sent.
    report(kExec);
    ::_exit(127);
  }

  // While this process kept its own write end, the read below would never see end of file.
  report_w.Close();
  devnull.Close();
  int msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // The middle process exits as soon as it has forked, so this wait is short.
  WaitChild(mid);
  // A successful exec closed the pipe without writing anything.
  if (got < sizeof msg) return {};
  switch (msg[0]) {
    case kChdir:
      return Fail("chdir " + opts.cwd + ": " + ErrnoText(msg[1]));
    case kExec:
      return std::unexpected(SpawnError(*prog, msg[1]));
    default:
      return Fail("fork: " + ErrnoText(msg[1]));
  }
}

Result<std::string> SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail("cannot find executable path");
  // readlink adds no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

void ForEachAncestorCommandLine(const std::function<bool(const std::vector<std::string>&)>& visit,
                                int levels) {
  // An argument vector is bounded by the system's limit for one exec; a longer read is no whole
  // entry.
  constexpr size_t kMaxCommandLine = 4 << 20;
  // The walk starts at the parent; this process itself is not visited.
  pid_t pid = ::getppid();
  for (int i = 0; i < levels && pid > 0; ++i) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto cmdline = base::files::ReadFileLimit(dir + "/cmdline", kMaxCommandLine + 1);
    if (!cmdline || cmdline->empty() || cmdline->size() > kMaxCommandLine || cmdline->back() != '\0') break;
    // Drops the last terminator, so "git\0push\0" gives two arguments and no empty third.
    cmdline->pop_back();
    if (!visit(base::Split(*cmdline, std::string_view("\0", 1)))) break;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so count from the last.
    auto stat = base::files::ReadFileLimit(dir + "/stat", 4096);
    if (!stat) break;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) break;
    // Only the state and the parent are wanted of the fifty-odd fields.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Cuts the next field off the front of rest: from " S 4242 1" the first call returns "S" and
    // the second "4242", the parent's pid.
    auto field = [&rest]() {
      size_t start = rest.find_first_not_of(" \t\n");
      if (start == std::string_view::npos) return std::string_view();
      size_t end = rest.find_first_of(" \t\n", start);
      std::string_view f =
          rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      return f;
    };
    if (field().empty()) break;
    auto parent = base::ParseInt(field());
    if (!parent) break;
    // A parent of 0 ends the loop, as there is nothing above it.
    pid = static_cast<pid_t>(*parent);
  }
}

std::vector<std::vector<std::string>> AncestorCommandLines(int levels) {
  std::vector<std::vector<std::string>> out;
  ForEachAncestorCommandLine(
      [&](const std::vector<std::string>& argv) {
        out.push_back(argv);
        return true;
      },
      levels);
  return out;
}

unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only CPUs this process may run on: pinned to 2 of 8, it gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  // hardware_concurrency may return 0 when it does not know, so at least 1 is returned.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool ProcessAlive(pid_t pid) {
  // For kill, 0 and negative numbers address process groups, not a single process.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but may
  // not be signalled by us. An unreaped zombie still counts as alive.
  return errno == EPERM;
}

}  // namespace vorn::platform
