#pragma once
// Constructors of the root's children. Constructing a command has no effect and cannot fail.
#include <memory>

#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

std::unique_ptr<Command> newVersionCommand();
std::unique_ptr<Command> newDoctorCommand(const Context& ctx);
std::unique_ptr<Command> newReportCommand(const Context& ctx);
std::unique_ptr<Command> newReviewCommand(const Context& ctx);
std::unique_ptr<Command> newIndexCommand(const Context& ctx);

}  // namespace vorn::cli
