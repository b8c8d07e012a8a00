/*
 * Starts a second, detached copy of the running executable, unless its file name or a weak marker
 * symbol shows that it is a test binary.
 */
#include "background/background.h"

#include "base/strings.h"
#include "platform/process.h"

// Defined only by the test executables; absent (address null) in the product.
extern "C" {
extern const bool vorn_test_harness __attribute__((weak));
}

namespace vorn::background {

bool hasTestBinaryName(std::string_view base) {
  return base.ends_with(".test") || base.ends_with(".test.exe");
}

// The address is tested first: where nothing defines the weak symbol it is null, and reading its
// value would crash.
bool runningInTestHarness() { return &vorn_test_harness != nullptr && vorn_test_harness; }

Status StartDetachedVORN(const std::vector<std::string>& arguments) {
  auto exe = platform::SelfExecutable();
  if (!exe) return Fail(exe.error());
  std::string name = base::path::Base(*exe);
  if (hasTestBinaryName(name) || runningInTestHarness())
    return Fail("refusing to spawn " + base::Quote(name) + ": not the vorn binary");
  // The program's own path goes first as argv[0].
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return platform::StartDetached(argv);
}

}  // namespace vorn::background
