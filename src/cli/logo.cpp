#include "base/strings.h"
#include "cli/style.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

std::string logoText(std::string_view text) {
  if (!termstyle::Enabled()) return std::string(text);
  std::vector<std::string> lines = base::Split(text, "\n");
  for (auto& line : lines)
    if (!line.empty()) line = "\x1b[1;36m" + line + "\x1b[0m";
  return base::Join(lines, "\n");
}

// VORN in the ANSI Shadow figlet style; every row is 36 columns wide.
const char* const kRootBanner =
    "██╗   ██╗ ██████╗ ██████╗ ███╗   ██╗\n"
    "██║   ██║██╔═══██╗██╔══██╗████╗  ██║\n"
    "██║   ██║██║   ██║██████╔╝██╔██╗ ██║\n"
    "╚██╗ ██╔╝██║   ██║██╔══██╗██║╚██╗██║\n"
    " ╚████╔╝ ╚██████╔╝██║  ██║██║ ╚████║\n"
    "  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═══╝";

}  // namespace vorn::cli
