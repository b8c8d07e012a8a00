#include "cli/commands.h"

namespace vorn::cli {

std::unique_ptr<Command> newIndexCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "index";
  cmd->short_desc = "Index this repository's source for review retrieval";
  cmd->hidden = true;
  cmd->args = ArgsRule::NoArgs();
  auto& f = cmd->Flags();
  f.Bool("full", false, "rebuild the whole index");
  f.Bool("json", false, "print the result as JSON");
  f.Bool("quiet", false, "print nothing on success");
  f.Int("concurrency", 0, "parallel embedding requests (0 for the default)");
  f.String("namespace", "", "vector store namespace");
  cmd->run = [ctx](Command&, const Args&) -> Status { return Fail("index: not available yet"); };
  return cmd;
}

}  // namespace vorn::cli
