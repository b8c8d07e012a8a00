#pragma once
// The macOS service manager's command-line tool. It is not on Linux's search path, where every
// step that needs it is skipped.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::platform::launchctl {

// launchctl on the search path, if any.
std::optional<std::string> Path();
inline bool Available() { return Path().has_value(); }

// Runs launchctl with args and returns standard output and standard error together. A missing
// launchctl fails with kind "not_found" without starting anything; a non-zero exit fails with
// "exit status N".
Result<std::string> Run(std::stop_token stop, const std::vector<std::string>& args);

}  // namespace vorn::platform::launchctl
