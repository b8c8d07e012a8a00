#pragma once
// The cancellation context handed from the process entry to every command that takes one.
#include <stop_token>

namespace vorn::cli {

struct Context {
  std::stop_token stop;  // never requested: there is no signal handling
};

}  // namespace vorn::cli
