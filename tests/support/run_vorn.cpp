/*
 * Builds the command line for a run of the vorn executable in layers, runs it and turns the
 * outcome into a VornResult. Innermost is the binary, or a symlink to it, with its arguments;
 * setpriv, the peak-memory helper and, outermost, a shell that opens the pseudo-terminal go in
 * front as the options ask. The binary's path is worked out once per process, and the symlinks
 * share one folder under a mutex. The terminal is a local of RunVorn, so it stays open until the
 * run is over.
 */
#include "support/run_vorn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace vorn::test {
namespace fs = std::filesystem;

namespace {

// One folder of argv[0] symlinks per test process, removed at exit.
struct LinkDir {
  std::string path;
  // Held while the folder and its links are made, so two threads cannot create two folders.
  std::mutex mu;
  ~LinkDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

LinkDir& Links() {
  static LinkDir dir;
  return dir;
}

}  // namespace

const std::string& VornBinary() {
  static const std::string path = [] {
    std::error_code ec;
    // A relative build path is resolved against the working directory of the first call; later
    // changes of directory do not affect it.
    auto abs = fs::absolute(VORN_TEST_BINARY, ec);
    return ec ? std::string(VORN_TEST_BINARY) : abs.string();
  }();
  return path;
}

bool VornBinaryUnderTempDir() {
  std::vector<std::string> roots = {"/tmp", "/var/tmp"};
  if (const char* t = std::getenv("TMPDIR"); t && *t) roots.emplace_back(t);
  const std::string& bin = VornBinary();
  for (auto root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The added slash makes this a test for a whole folder name: "/tmp/x/vorn" is under "/tmp",
    // "/tmpdata/vorn" is not. Trailing slashes had to go first, or "/data/" would be compared as
    // "/data//".
    if (bin.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

std::string EmbeddedVornPath() { return VornBinaryUnderTempDir() ? "vorn" : VornBinary(); }

std::string VornBinaryAs(const std::string& name) {
  auto& links = Links();
  std::lock_guard lock(links.mu);
  if (links.path.empty()) {
    char tmpl[] = "/tmp/vorn-argv0-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp for argv0 links failed";
      return VornBinary();
    }
    links.path = tmpl;
  }
  std::string link = links.path + "/" + name;
  std::error_code ec;
  // A link made by an earlier call with the same name is used again, since creating it twice would
  // fail.
  if (!fs::is_symlink(link, ec)) fs::create_symlink(VornBinary(), link, ec);
  if (ec) ADD_FAILURE() << "symlink " << link << ": " << ec.message();
  return link;
}

TerminalInput::TerminalInput(const std::string& typed) {
  // O_NOCTTY, here and on the other end, keeps the terminal from becoming the test process's
  // controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  const char* name =
      master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
  if (name) slave_ = ::open(name, O_RDWR | O_NOCTTY);
  termios t{};
  if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return;
  }
  // An echo would only fill a queue nobody reads.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  (void)::tcsetattr(slave_, TCSANOW, &t);
  // Ctrl-D ends a line typed without its newline, and each one more is one end of input: one
  // for each read after the lines, by as many programs as a test runs on it.
  std::string keys = typed;
  if (!keys.empty() && keys.back() != '\n') keys += '\x04';
  // Typed "yes" queues 3 + 1 + 64 = 68 bytes, and so does "yes\n" with 4 + 64.
  keys += std::string(64, '\x04');
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    ADD_FAILURE() << "write to the pseudo-terminal";
    return;
  }
  // Set last, because ok() tests path_: each early return above leaves the object not ok.
  path_ = name;
}

TerminalInput::~TerminalInput() {
  for (int fd : {slave_, master_})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> TerminalInput::Wrap(const std::vector<std::string>& argv) const {
  // The last "sh" becomes $0, so "$@" is exactly argv, with spaces and quotes kept. exec replaces
  // the shell, so the exit status or signal seen is the program's own.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "exec \"$@\" < '" + path_ + "'", "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

VornResult RunVorn(const std::vector<std::string>& args, const RunVornOptions& opts) {
  std::vector<std::string> argv;
  std::string peak_file;
  if (opts.peak_rss_kb) {
    char tmpl[] = "/tmp/vorn-peak-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    peak_file = tmpl;
    // The helper takes the file first and then the command to run; the figure is read back from
    // that file after the run.
    argv = {VORN_TEST_PEAK_RSS, peak_file};
  }
  if (opts.file_permissions_apply && ::geteuid() == 0) {
    // exec limits root's capabilities to the bounding set, so what follows "--" starts without
    // these two. Dropping them needs privilege itself, hence the test for root.
    argv.insert(argv.end(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  // A terminal for standard input: its input queue holds the lines and end-of-input marks before
  // the child starts, and a shell opens it as the child's standard input.
  std::optional<TerminalInput> tty;
  if (opts.terminal_stdin) {
    tty.emplace(opts.stdin_data.value_or(""));
    // The constructor has already recorded the failure; the result keeps its status of -1.
    if (!tty->ok()) return {};
  }
  argv.push_back(opts.argv0.empty() ? VornBinary() : VornBinaryAs(opts.argv0));
  argv.insert(argv.end(), args.begin(), args.end());
  // Wrapped last, so the shell's redirection is inherited by the helpers and by vorn.
  if (tty) argv = tty->Wrap(argv);
  platform::RunOptions ro;
  ro.cwd = opts.cwd;
  // With a terminal the lines already wait in its queue and are not sent a second time.
  if (!opts.terminal_stdin) ro.stdin_data = opts.stdin_data;
  ro.env_set = opts.env;
  ro.env_unset = opts.env_unset;
  ro.timeout = opts.timeout;
  VornResult res;
  auto r = platform::Run(argv, ro);
  if (!r) {
    res.err = r.error().text();
    return res;
  }
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  res.timed_out = r->timed_out;
  // A run killed by signal 9 gives 137, as a shell reports it.
  res.status = r->signal ? 128 + r->signal : r->exit_code;
  if (opts.peak_rss_kb) {
    *opts.peak_rss_kb = -1;
    // The value stays -1 when the file cannot be opened or holds no number.
    if (FILE* f = std::fopen(peak_file.c_str(), "r")) {
      if (std::fscanf(f, "%ld", opts.peak_rss_kb) != 1) *opts.peak_rss_kb = -1;
      std::fclose(f);
    }
    ::unlink(peak_file.c_str());
  }
  return res;
}

}  // namespace vorn::test
