/*
 * Runs one pass over the queued uploads from a hidden command. The command turns its flags into
 * arguments for the drain function, which builds a cloud client, hands it to the publication
 * outbox together with the stop token and the limit, and reports the outcome.
 */
#include "cli/upload_outbox.h"

#include <string>

#include "cli/style.h"
#include "cloud/client/client.h"
#include "publication/publication.h"

namespace vorn::cli {

Status drainPublishUploadOutbox(const Context& ctx, std::ostream& output, bool quiet, int64_t limit) {
  cloud::Client client = cloud::NewClient();
  // Checked before the drain starts, so an unconfigured cloud leaves the queue as it was.
  if (!client) return Fail(std::string(kCloudNotConfigured));
  auto drained = publication::DrainQueuedUploads(ctx.stop, &client, limit);
  if (!drained) return Fail(drained.error());
  // Uploads that fail one by one show up in these counts; the returned status is still success.
  if (!quiet) {
    output << labelValue("VORN Cloud uploads", std::to_string(drained->Uploaded) + " uploaded, " +
                                                   std::to_string(drained->Failed) + " failed, " +
                                                   std::to_string(drained->Pending) + " pending")
           << "\n";
  }
  return {};
}

std::unique_ptr<Command> newPublishUploadCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "__vorn-upload-outbox";
  cmd->short_desc = "Upload queued VORN Cloud context";
  cmd->hidden = true;
  cmd->args = ArgsRule::NoArgs();
  cmd->Flags().Bool("quiet", false, "suppress upload summary");
  cmd->Flags().Int("limit", publication::defaultDrainLimit, "maximum queued artifacts to upload");
  // Captures ctx by copy, because the command outlives this function's reference.
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    return drainPublishUploadOutbox(ctx, c.OutOrStdout(), c.Flags().GetBool("quiet").value_or(false),
                                    c.Flags().GetInt("limit").value_or(publication::defaultDrainLimit));
  };
  return cmd;
}

}  // namespace vorn::cli
