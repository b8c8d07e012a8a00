#pragma once
// Re-runs the parsers over staged session rows that keep a raw transcript blob.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "storage/capture_stage.h"
#include "telemetry/telemetry.h"

namespace vorn::capture::reparse {

struct Result {
  int64_t Sessions = 0;  // rows examined
  int64_t Updated = 0;   // rows staged again
  int64_t Errors = 0;    // rows that failed
};

// stager is required; telemetry absent: the client configured from the environment.
vorn::Result<Result> Run(storage::CaptureStager* stager, const std::string& repoRoot,
                         telemetry::Client* telemetry);

}  // namespace vorn::capture::reparse
