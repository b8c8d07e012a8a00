#pragma once
// git children of the indexer: found as the repository service finds git, with the clean
// environment of every git child and /dev/null (or the given text) as standard input.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "semantic/repo_identity.h"

namespace vorn::semantic {

// An error only when git could not be started or the context ended; exit codes are in the result.
Result<platform::RunResult> runGit(Context ctx, std::string_view root, const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_text = std::nullopt);

}  // namespace vorn::semantic
