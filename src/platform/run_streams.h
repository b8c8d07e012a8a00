#pragma once
// Run with two more ways of reading a child: its stdout handed over as it arrives, and a run
// that is over when the child exits rather than when its pipes close.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace vorn::platform {

struct RunStreams {
  // Receives stdout as it arrives instead of RunResult::out, so a caller can keep only part of it.
  std::function<void(std::string_view)> out_sink;
  // The run is over when the child exits: what it wrote by then is kept, and whatever it left
  // behind in its process group (and so holding the pipes) is killed. Needs a time limit or a
  // stop token, which give the child its own group.
  bool exit_ends_run = false;
};

Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& opts,
                      const RunStreams& streams);
Result<RunResult> Finish(Started child, const RunStreams& streams);

}  // namespace vorn::platform
