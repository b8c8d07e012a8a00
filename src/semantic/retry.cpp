/*
 * Waits on a private condition variable that nobody notifies, so only the timeout or the context's
 * stop request ends the wait.
 */
#include "semantic/retry.h"

#include <condition_variable>
#include <mutex>

namespace vorn::semantic {

Status sleepContext(Context ctx, std::chrono::milliseconds d) {
  if (ctx.stop_requested()) return Fail(Cancelled());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, ctx, d, [] { return false; });
  if (ctx.stop_requested()) return Fail(Cancelled());
  return {};
}

std::chrono::milliseconds retryDelay(int attempt) {
  // Needs attempt >= 2, since a negative shift is undefined; attempt 4 shifts by 2 and gives 4000
  // ms.
  return std::chrono::milliseconds(1000LL << (attempt - 2));
}

}  // namespace vorn::semantic
