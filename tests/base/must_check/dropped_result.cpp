// Compiled by the build's tests with the project's flags, never linked: each DROP_ variant must
// fail to compile because it drops a result; with neither defined it must compile.
#include "base/error.h"

namespace {
vorn::Status save() { return vorn::Fail("disk full"); }
vorn::Result<int> count() { return 1; }
}  // namespace

int main() {
#if defined(DROP_Status)
  save();
#elif defined(DROP_Result)
  count();
#else
  (void)save();  // the compile check needs no outcome
  (void)count();
#endif
  return 0;
}
