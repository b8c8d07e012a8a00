#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace vorn::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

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

}  // namespace

Result<std::string> ReadLineNoEcho(int fd) {
  struct termios old {};
  if (::tcgetattr(fd, &old) != 0) return readLine(fd);
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail("set terminal mode: " + base::files::ErrnoText(errno));
  auto line = readLine(fd);
  (void)::tcsetattr(fd, TCSANOW, &old);
  return line;
}

}  // namespace vorn::platform
