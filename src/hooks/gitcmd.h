#pragma once
// git for this package: from the search path, without the repository-scoping variables of a
// hook's environment, standard input /dev/null.
#include <string>
#include <vector>

#include "base/error.h"
#include "hooks/hooks.h"
#include "platform/process.h"

namespace vorn::hooks {

Result<platform::RunResult> runGit(Context ctx, const std::vector<std::string>& args, bool merge_stderr);
// Go's text for a failed run: "exit status N" or "signal: N".
Error exitError(const platform::RunResult& r);

}  // namespace vorn::hooks
