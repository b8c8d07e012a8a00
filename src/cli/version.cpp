/*
 * Builds the command that prints the program's version, either as a logo line or, with the json
 * flag, as build metadata in JSON.
 */
#include "version/version.h"

#include <ostream>

#include "cli/commands.h"
#include "cli/style.h"

namespace vorn::cli {

std::unique_ptr<Command> newVersionCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "version";
  cmd->short_desc = "vorn version";
  // Extra arguments are accepted and have no effect, since the handler never reads them.
  cmd->args = ArgsRule::Arbitrary();
  cmd->Flags().Bool("json", false, "print machine-readable version metadata");
  cmd->run = [](Command& c, const Args&) -> Status {
    if (c.Flags().GetBool("json").value_or(false)) {
      auto text = version::InfoJSON(version::BuildInfo());
      if (!text)
        c.ErrOrStderr() << text.error().message << "\n";
      else
        c.OutOrStdout() << *text << "\n";
      return {};
    }
    c.OutOrStdout() << logoText("version " + version::Current()) << "\n";
    return {};
  };
  return cmd;
}

}  // namespace vorn::cli
