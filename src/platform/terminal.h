#pragma once
// The terminal seam: whether a descriptor is a terminal, and reading a secret line from it.
#include <string>

#include "base/error.h"

namespace vorn::platform {

bool IsTerminal(int fd);
// Columns of the terminal on fd; 0 when fd is not a terminal or does not say.
int TerminalColumns(int fd);

// Reads one line from fd with echo switched off for the read (echo comes back on every path,
// SIGINT, SIGTERM, SIGHUP and SIGQUIT during the read included).
// When fd is not a terminal the line is read plainly. The newline is not part of the text.
// The end of input after some text returns that text; with nothing read it is the error "EOF".
Result<std::string> ReadLineNoEcho(int fd);

}  // namespace vorn::platform
