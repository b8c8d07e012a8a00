#pragma once
// Interrupts that a command cleans up after: while an InterruptScope lives, SIGINT, SIGTERM and
// SIGHUP request a stop instead of ending the process; afterwards ReraiseInterrupt ends the
// process with that signal, as if it had never been caught.
#include <stop_token>
#include <thread>

namespace vorn::platform {

class InterruptScope {
 public:
  InterruptScope();   // one at a time per process
  ~InterruptScope();  // restores the previous handlers
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Requested when one of the signals arrives.
  std::stop_token token() const { return source_.get_token(); }
  // The first signal caught, 0 when none.
  int Signal() const;

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

// Ends the process with sig under its default action; returns only for sig 0.
void ReraiseInterrupt(int sig);

}  // namespace vorn::platform
