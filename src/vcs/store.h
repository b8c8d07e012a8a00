#pragma once
// The store as this package opens it: one handle per operation, closed on every path.
#include "base/error.h"
#include "storage/writer.h"

namespace vorn::vcs {

// Open and NewStore; either error unchanged. The caller closes the store.
Result<storage::Store> openStore();

}  // namespace vorn::vcs
