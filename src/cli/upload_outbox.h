#pragma once
// `__vorn-upload-outbox`: the detached worker that drains the publication outbox.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/context.h"

namespace vorn::cli {

inline constexpr std::string_view kCloudNotConfigured =
    "vorn cloud is not configured; set VORN_CLOUD_URL or rebuild with cloud endpoints";

std::unique_ptr<Command> newPublishUploadCommand(const Context& ctx);

// Uploads queued artifacts through the cloud client and, unless quiet, prints the counts.
Status drainPublishUploadOutbox(const Context& ctx, std::ostream& output, bool quiet, int64_t limit);

}  // namespace vorn::cli
