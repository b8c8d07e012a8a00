#pragma once
#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

// Builds the tree, runs the command the process arguments name and prints a failing error on
// standard error. Started as "vornr", the arguments become "review" and the rest.
std::optional<Error> Execute(int argc, char** argv);
// The argument list Execute runs for the process arguments.
Args argumentsFor(int argc, char** argv);

// Builds the root with its children, groups, pre-run hook and help. Does no I/O.
std::unique_ptr<Command> NewRoot(const Context& ctx);
// The root for a run's arguments: when the first one names a child (hooks start vorn on every
// commit), only that child is built; help, the root screen and anything else get the whole tree.
std::unique_ptr<Command> NewRootFor(const Context& ctx, const Args& args);
void assignCommandGroups(Command& root);
void printInitNoteIfNeeded(Command& cmd);

}  // namespace vorn::cli
