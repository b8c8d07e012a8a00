#pragma once
// The executable and machine-wide folder the golden hook scripts are written for: paths no
// machine has, one with a blank in it, so the quoting shows.
#include <string_view>

namespace vorn::hooks::golden {

inline constexpr std::string_view kVORN = "/opt/vorn tools/bin/vorn";
inline constexpr std::string_view kHooksDir = "/home/dev/.vorn/hooks";

}  // namespace vorn::hooks::golden
