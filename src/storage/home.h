#pragma once
#include <string>

#include "base/error.h"

namespace vorn::storage {

// The per-user home directory: VORN_HOME exactly as given when non-empty, else ~/.vorn.
Result<std::string> DefaultDir();

}  // namespace vorn::storage
