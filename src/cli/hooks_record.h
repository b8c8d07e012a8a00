#pragma once
// `__hooks post-commit` and `__hooks post-rewrite`.
#include <memory>

#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

std::unique_ptr<Command> newPostCommitHookCommand(const Context& ctx);
std::unique_ptr<Command> newPostRewriteHookCommand(const Context& ctx);

}  // namespace vorn::cli
