#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/files.h"

namespace vorn::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// Byte by byte, so nothing after the newline is taken from the descriptor.
Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: " + base::files::ErrnoText(errno));
    }
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    line.push_back(c);
  }
}

// The terminal's mode before the quiet read, for the signal handler (one read at a time).
struct termios g_saved_mode {};
volatile sig_atomic_t g_saved_fd = -1;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the process during the read: echo comes back first, then the signal does
// what it would have done.
void RestoreAndReraise(int sig) {
  int saved_errno = errno;
  if (g_saved_fd >= 0) (void)::tcsetattr(g_saved_fd, TCSANOW, &g_saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

// Restores the terminal mode and the signal dispositions when the read ends, on every path.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const struct termios& old) {
    g_saved_mode = old;
    g_saved_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction prev {};
      ::sigaction(kEndingSignals[i], nullptr, &prev);
      // A signal the caller ignores stays ignored.
      handled_[i] = prev.sa_handler != SIG_IGN;
      if (handled_[i]) ::sigaction(kEndingSignals[i], &sa, &previous_[i]);
    }
  }
  ~QuietTerminal() {
    (void)::tcsetattr(g_saved_fd, TCSANOW, &g_saved_mode);
    g_saved_fd = -1;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (handled_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  bool handled_[std::size(kEndingSignals)] = {};
  struct sigaction previous_[std::size(kEndingSignals)] = {};
};

}  // namespace

Result<std::string> ReadLineNoEcho(int fd) {
  struct termios old {};
  if (::tcgetattr(fd, &old) != 0) return readLine(fd);
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // The handlers are in place before echo goes off, so no signal can leave it off.
  QuietTerminal restore(fd, old);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0)
    return Fail("set terminal mode: " + base::files::ErrnoText(errno));
  return readLine(fd);
}

}  // namespace vorn::platform
