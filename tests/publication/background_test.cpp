// Detached workers are never started from a test executable.
#include "background/background.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/process.h"

namespace vorn::background {
namespace {

TEST(Background, RefusesToStartATestExecutable) {
  EXPECT_TRUE(runningInTestHarness());
  auto exe = platform::SelfExecutable();
  ASSERT_TRUE(exe);
  auto st = StartDetachedVORN({"__vorn-upload-outbox", "--quiet"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "refusing to spawn " + base::Quote(base::path::Base(*exe)) + ": not the vorn binary");
}

TEST(Background, TestBinaryNames) {
  struct Case {
    const char* name;
    bool test;
  } cases[] = {
      {"vorn", false}, {"publication.test", true}, {"x.test.exe", true}, {"vorn.testing", false},
      {"test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasTestBinaryName(c.name), c.test) << c.name;
}

}  // namespace
}  // namespace vorn::background
