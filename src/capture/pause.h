#pragma once
// The switch that stops capture on push.
#include <string>

namespace vorn::capture {

// VORN_CAPTURE_PAUSED (1, true or yes) or a marker file pause-capture / capture-paused in the
// product directory (trimmed VORN_HOME, else <home>/.vorn). homeDir empty: the user's home.
bool IsPaused(const std::string& homeDir);

}  // namespace vorn::capture
