#pragma once
// The hidden `__hooks` group: the adapters that git's hook scripts start.
#include <memory>

#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

std::unique_ptr<Command> newInternalHooksCommand(const Context& ctx);

}  // namespace vorn::cli
