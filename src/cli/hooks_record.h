#pragma once
// `__hooks post-commit` and `__hooks post-rewrite`.
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

// The hooks' --repo flag; empty means the working directory (left empty when it cannot be read).
std::string repoFlag(Command& cmd);

std::unique_ptr<Command> newPostCommitHookCommand(const Context& ctx);
std::unique_ptr<Command> newPostRewriteHookCommand(const Context& ctx);

}  // namespace vorn::cli
