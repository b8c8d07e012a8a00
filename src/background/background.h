#pragma once
// Detached workers: copies of this executable that outlive the command that started them.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::background {

// Starts this program's own executable with the arguments, in a new session, standard streams on
// /dev/null, no other descriptors, the environment unchanged; never waited for. Refused from a
// test executable, which would otherwise run its whole suite again in the background.
Status StartDetachedVORN(const std::vector<std::string>& arguments);

// A base name ending in ".test" or ".test.exe".
bool hasTestBinaryName(std::string_view base);
// True inside a test executable (they carry a marker symbol).
bool runningInTestHarness();

}  // namespace vorn::background
