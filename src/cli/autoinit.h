#pragma once
// The parts of the root's pre-run hook: which commands initialise the repository, which run
// without state writes, and the automatic initialisation itself.
#include "authoring/engine.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"
#include "telemetry/telemetry.h"

namespace vorn::cli {

// Readies the repository of the working directory unless the command is one that must not,
// then reinstalls its hook scripts and removes the retired capture quietly. Outside a
// repository nothing happens. An initialisation error is the command's error, except for the
// doctor, which finds it in ctx.autoInitError and runs its checks all the same.
Status ensureAutoInitializedRepo(const Context& ctx, const authoring::Engine& engine, Command& cmd);

// No command, an internal one ("__" in its path), or set, auth, init, login, review, version
// as the command or an ancestor.
bool shouldSkipAutoInit(const Command* cmd);
// The first "json" flag up the tree that reads as true.
bool commandRequestsJSON(const Command& cmd);
// review and version (or below them) write no state: no install sentinel, no machine id.
bool commandMustNotWriteVORNState(const Command& cmd);
telemetry::Context commandTelemetryContext(const Context& ctx, const Command& cmd);

}  // namespace vorn::cli
