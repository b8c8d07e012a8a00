/*
 * Turns termination signals into a stop request through a pipe. The handler writes the signal
 * number, and the watcher thread reads it, records the first one and requests the stop, which
 * would not be allowed inside a handler. The pipe and the saved actions are process-wide, so
 * scopes must not overlap. After the scope has ended, ReraiseInterrupt can let the signal take its
 * default effect.
 */
#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorn::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler only writes the signal number into a pipe; the watcher thread does the rest.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_caught{0};
struct sigaction g_old[3];
bool g_installed[3];

void onSignal(int sig) {
  // The interrupted code may be about to read errno, so write must not change it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

InterruptScope::InterruptScope() {
  g_caught = 0;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  for (size_t i = 0; i < std::size(kSignals); i++) {
    g_installed[i] = false;
    struct sigaction cur {};
    if (::sigaction(kSignals[i], nullptr, &cur) != 0) continue;
    if (cur.sa_handler == SIG_IGN) continue;  // stays ignored (e.g. a background job's SIGINT)
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    g_installed[i] = ::sigaction(kSignals[i], &sa, &g_old[i]) == 0;
  }
  int read_fd = g_pipe[0];
  watcher_ = std::jthread([this, read_fd] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the scope ends
      int expected = 0;
      // The exchange succeeds only from 0, so SIGINT (2) followed by SIGTERM (15) leaves 2.
      g_caught.compare_exchange_strong(expected, b);
      source_.request_stop();
    }
  });
}

InterruptScope::~InterruptScope() {
  if (g_pipe[1] < 0) return;
  for (size_t i = 0; i < std::size(kSignals); i++)
    if (g_installed[i]) ::sigaction(kSignals[i], &g_old[i], nullptr);
  // No signal has number 0, so this byte can only mean the end. The handlers are restored before
  // it, and the pipe is closed only after the join.
  unsigned char stop = 0;
  while (::write(g_pipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int InterruptScope::Signal() const { return g_caught.load(); }

void ReraiseInterrupt(int sig) {
  if (sig == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A blocked signal would stay pending and raise would return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace vorn::platform
