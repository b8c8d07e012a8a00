/*
 * Tells whether a process still runs from its state in /proc, and polls that every 10 ms up to a
 * deadline on the steady clock.
 */
#include "support/processes.h"

#include <thread>

#include "platform/process.h"
#include "support/files.h"

namespace vorn::test {

bool ProcessRunning(pid_t pid) {
  if (!platform::ProcessAlive(pid)) return false;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name may itself hold ')', so the last one counts: in "7 (a) b) Z 1" the state
  // letter is two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorn::test
