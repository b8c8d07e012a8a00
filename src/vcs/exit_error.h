#pragma once
// How a child ended, worded as the error cause of a failed command ("exit status 1").
#include "base/error.h"
#include "platform/process.h"

namespace vorn::vcs {

Error ExitError(const platform::RunResult& r);

}  // namespace vorn::vcs
