#pragma once
// Whether a process a test started (or made a tool start) is still there.
#include <sys/types.h>

#include <chrono>

namespace vorn::test {

// Alive and not a zombie waiting for a parent that never reaps (a container's init may not).
bool ProcessRunning(pid_t pid);
// Waits up to limit for the process to be gone; false when it is still running then.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace vorn::test
