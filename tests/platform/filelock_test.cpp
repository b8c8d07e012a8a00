#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_home.h"

namespace vorn::platform {
namespace {

// The system names who holds a lock while it is held (another process's, by its command line,
// is the doctor's end-to-end case), and nobody once it is let go or for a file never locked.
TEST(FlockHolder, NamesTheProcessHoldingTheLock) {
  test::TempHome home;
  const std::string path = home.Root() + "/repo.lock";
  EXPECT_FALSE(FlockHolder(path)) << "no such file";
  {
    auto lock = OpenLockFile(path);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(FlockHolder(path)) << "open, not locked";
    ASSERT_TRUE(lock->Lock());
    auto held = FlockHolder(path);
    if (!held) GTEST_SKIP() << "this system does not tell who holds a lock";
    EXPECT_EQ(held->pid, ::getpid());
    EXPECT_FALSE(held->command.empty());
  }
  EXPECT_FALSE(FlockHolder(path)) << "let go";
}

}  // namespace
}  // namespace vorn::platform
