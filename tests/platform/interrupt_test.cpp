// Interrupts turned into a stop request while a scope lives, and the handlers given back after.
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace vorn::platform {
namespace {

bool waitFor(const std::stop_token& t) {
  for (int i = 0; i < 500 && !t.stop_requested(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return t.stop_requested();
}

TEST(InterruptScope, SignalRequestsStopAndHandlersComeBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    InterruptScope scope;
    EXPECT_FALSE(scope.token().stop_requested());
    EXPECT_EQ(scope.Signal(), 0);
    ::raise(SIGTERM);  // without the scope this would end the test program
    EXPECT_TRUE(waitFor(scope.token()));
    EXPECT_EQ(scope.Signal(), SIGTERM);
    ::raise(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scope.Signal(), SIGTERM) << "the first signal is kept";
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  ReraiseInterrupt(0);  // nothing caught: returns
}

TEST(InterruptScope, AnIgnoredSignalStaysIgnored) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ign, &old), 0);
  {
    InterruptScope scope;
    ::raise(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(scope.token().stop_requested());
  }
  struct sigaction now {};
  ::sigaction(SIGHUP, &old, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(InterruptScope, ReraiseEndsTheProcessWithTheSignal) {
  EXPECT_EXIT(
      {
        int caught = 0;
        {
          InterruptScope scope;
          ::raise(SIGINT);
          waitFor(scope.token());
          caught = scope.Signal();
        }
        ReraiseInterrupt(caught);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace vorn::platform
