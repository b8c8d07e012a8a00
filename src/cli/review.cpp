#include "cli/commands.h"

namespace vorn::cli {

std::unique_ptr<Command> newReviewCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "review [prompt]";
  cmd->aliases = {"vornr"};
  cmd->short_desc = "Review changes based on codebase & session context, along with independent resources";
  cmd->args = ArgsRule::MaximumN(1);
  auto& f = cmd->Flags();
  f.String("scope", "architecture", "review scope");
  f.String("focus", "", "what the review should focus on");
  f.String("base", "", "base ref to review against");
  f.Bool("repo", false, "review the whole repository");
  f.Bool("deep", false, "run a deeper review");
  f.Bool("verbose", false, "show progress details");
  f.Bool("json", false, "print the report as JSON");
  f.String("fail-on", "none", "exit non-zero when findings reach this severity");
  f.Bool("no-publish", false, "do not publish the review");
  cmd->run = [ctx](Command&, const Args&) -> Status { return Fail("review: not available yet"); };
  return cmd;
}

}  // namespace vorn::cli
