#include "cli/commands.h"

namespace vorn::cli {

std::unique_ptr<Command> newDoctorCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "doctor";
  cmd->short_desc = "Fix current vorn state";
  auto& f = cmd->Flags();
  f.Bool("json", false, "print the diagnosis as JSON");
  f.Bool("fix", false, "repair what can be repaired");
  f.Bool("report", false, "send logs to support");
  cmd->run = [ctx](Command&, const Args&) -> Status { return Fail("doctor: not available yet"); };
  return cmd;
}

std::unique_ptr<Command> newReportCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "report";
  cmd->short_desc = "Send logs to support (alias for vorn doctor --report)";
  cmd->hidden = true;
  cmd->args = ArgsRule::NoArgs();
  cmd->Flags().Bool("json", false, "print the result as JSON");
  cmd->run = [ctx](Command&, const Args&) -> Status { return Fail("report: not available yet"); };
  return cmd;
}

}  // namespace vorn::cli
