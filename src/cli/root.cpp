#include "cli/root.h"

#include <iostream>
#include <string>

#include "base/files.h"
#include "base/http.h"
#include "base/strings.h"
#include "cli/auth.h"
#include "cli/autoinit.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/hooks.h"
#include "cli/set.h"
#include "cli/init.h"
#include "cli/style.h"
#include "cli/upload_outbox.h"
#include "inference/inference.h"
#include "telemetry/telemetry.h"
#include "version/version.h"
#include "vornconfig/config.h"

namespace vorn::cli {

namespace {

// The root's persistent pre-run hook: runs before every ordinary command, never for help.
Status rootPreRun(const Context& ctx, const authoring::Engine& engine, Command& cmd, const Args&) {
  // Internal commands (__hooks ..., __vorn-upload-outbox) skip every step.
  if (cmd.CommandPath().find("__") != std::string::npos) return {};
  inference::ApplyToEnvironment();
  telemetry::EmitInstallOnce(commandTelemetryContext(ctx, cmd));
  return ensureAutoInitializedRepo(ctx, engine, cmd);
}

}  // namespace

void printInitNoteIfNeeded(Command& cmd) {
  auto wd = base::files::Getwd();
  if (!wd) return;
  auto cfg = vornconfig::LoadAt(*wd);
  if (!cfg) return;
  if (!cfg->HasIdentity()) cmd.OutOrStdout() << danger("Run `vorn init` first.") << "\n\n";
}

void assignCommandGroups(Command& root) {
  for (Command* c : root.SortedChildren()) {
    const std::string name = c->Name();
    if (name == "set" || name == "auth" || name == "init")
      c->group_id = "setup";
    else if (name == "review")
      c->group_id = "work";
    else if (name == "doctor" || name == "version")
      c->group_id = "help";
  }
}

std::unique_ptr<Command> NewRoot(const Context& ctx) {
  // One repository service and one authoring Engine over it, shared by the pre-run hook and init.
  std::shared_ptr<authoring::Engine> engine = authoring::NewEngine();

  auto root = std::make_unique<Command>();
  root->use = "vorn";
  root->short_desc = "VORN CLI for Git-native capture, commits, and review";
  root->long_desc = "automating version control and simplifying code review";
  root->persistent_pre_run = [ctx, engine](Command& cmd, const Args& args) { return rootPreRun(ctx, *engine, cmd, args); };
  root->run = [](Command& cmd, const Args&) -> Status {
    printInitNoteIfNeeded(cmd);
    return printRootHelp(cmd);
  };

  root->AddGroup({"setup", "Setup:"});
  root->AddGroup({"work", "Work:"});
  root->AddGroup({"help", "Help:"});

  // The children, in this order.
  root->AddCommand(newInternalHooksCommand(ctx));  // 1. __hooks
  root->AddCommand(newVersionCommand());  // 2. version
  root->AddCommand(newDoctorCommand(ctx));  // 3. doctor
  root->AddCommand(newAuthCommand(ctx));  // 4. auth
  installRootSignInSource();
  root->AddCommand(newSetCommand(ctx));  // 5. set
  installRootInferenceKeySource();
  root->AddCommand(newInitCommand(ctx, engine));  // 6. init
  root->AddCommand(newCaptureCommand(ctx));  // 7. capture
  root->AddCommand(newPublishUploadCommand(ctx));  // 8. __vorn-upload-outbox
  root->AddCommand(newReportCommand(ctx));  // 9. report
  root->AddCommand(newReviewCommand(ctx));  // 10. review
  root->AddCommand(newIndexCommand(ctx));   // 11. index

  assignCommandGroups(*root);
  root->help_func = rootHelpFunc;
  installHelpStyling(*root);
  return root;
}

Args argumentsFor(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (argc > 0 && argv[0] && base::path::Base(argv[0]) == "vornr") args.insert(args.begin(), "review");
  return args;
}

std::optional<Error> Execute(int argc, char** argv) {
  Context ctx;  // the background context: nothing ever cancels it
  base::http::SetDefaultUserAgent("vorn/" + version::Current());
  auto root = NewRoot(ctx);
  Status st = root->ExecuteArgs(argumentsFor(argc, argv));
  if (st) return std::nullopt;
  if (!st.error().IsCancelled()) std::cerr << st.error().message << "\n" << std::flush;
  return st.error();
}

}  // namespace vorn::cli
