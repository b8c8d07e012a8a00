#pragma once
// The back-off of the two calls that retry (embeddings and upserts): waits of 1, 2 and 4 s before
// attempts 2, 3 and 4, ended early by cancellation.
#include <chrono>
#include <functional>

#include "base/error.h"
#include "semantic/repo_identity.h"

namespace vorn::semantic {

inline constexpr int kRetryMaxAttempts = 4;

// Waits d unless the context ends first; the context's error then. Tests replace it.
using SleepFunc = std::function<Status(Context ctx, std::chrono::milliseconds d)>;
Status sleepContext(Context ctx, std::chrono::milliseconds d);

// The wait before attempt n (2, 3, 4): 1 s doubled each time.
std::chrono::milliseconds retryDelay(int attempt);

}  // namespace vorn::semantic
