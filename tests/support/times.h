#pragma once
// Times as the tests write them.
#include <cstdint>

#include "base/timeutil.h"

namespace vorn::test {

// Unix milliseconds of an RFC 3339 time the test knows to be valid.
inline int64_t ms(const char* rfc3339) { return *base::timeutil::ParseRFC3339(rfc3339) / 1000000; }

}  // namespace vorn::test
