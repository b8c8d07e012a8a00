/*
 * Builds the vorn command tree and runs one command line through it. Execute turns the process
 * arguments into a list, and when the first entry names a child, only that child is built. Groups
 * and help styling are applied after the children are added, because both walk the tree as it
 * stands at that moment. The pre-run hook and the init command share one authoring engine. A
 * failure travels back as a Status, is printed at the end unless it is a cancellation, and is
 * returned to the caller either way.
 */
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
#include "cli/init.h"
#include "cli/set.h"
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
  // Only the auto-initialisation step below decides the hook's status; nothing returned by these
  // two calls is looked at.
  inference::ApplyToEnvironment();
  telemetry::EmitInstallOnce(commandTelemetryContext(ctx, cmd));
  return ensureAutoInitializedRepo(ctx, engine, cmd);
}

}  // namespace

void printInitNoteIfNeeded(Command& cmd) {
  auto wd = base::files::Getwd();
  // Without a working directory or a loadable config the note is skipped without a message, and
  // the root screen still follows.
  if (!wd) return;
  auto cfg = vornconfig::LoadAt(*wd);
  if (!cfg) return;
  if (!cfg->HasIdentity()) cmd.OutOrStdout() << danger("Run `vorn init` first.") << "\n\n";
}

// Matches by name, so a child that was not built is simply absent from the loop. The ids must
// equal those given to AddGroup in newRoot: a command whose id has no group is listed in no help
// section. Other names, such as index, get no id here.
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

namespace {

using Engine = std::shared_ptr<authoring::Engine>;

// The children of the root, in this order, with the names and aliases they answer to, so that a
// run can build the one it names without the others.
struct Child {
  // Must agree with the name the built command answers to, since it selects the child before that
  // command exists.
  std::string_view name;
  // Empty when there is none. The lookup has to test for that, or an empty first argument would
  // match the first entry.
  std::string_view alias;
  // A plain function pointer, so the lambdas in the table cannot capture and receive the context
  // and engine as arguments.
  std::unique_ptr<Command> (*make)(const Context&, const Engine&);
};

constexpr Child kChildren[] = {
    {"__hooks", "", [](const Context& ctx, const Engine&) { return newInternalHooksCommand(ctx); }},
    {"version", "", [](const Context&, const Engine&) { return newVersionCommand(); }},
    {"doctor", "", [](const Context& ctx, const Engine&) { return newDoctorCommand(ctx); }},
    {"auth", "", [](const Context& ctx, const Engine&) { return newAuthCommand(ctx); }},
    {"set", "", [](const Context& ctx, const Engine&) { return newSetCommand(ctx); }},
    {"init", "", [](const Context& ctx, const Engine& engine) { return newInitCommand(ctx, engine); }},
    {"capture", "", [](const Context& ctx, const Engine&) { return newCaptureCommand(ctx); }},
    {"__vorn-upload-outbox", "",
     [](const Context& ctx, const Engine&) { return newPublishUploadCommand(ctx); }},
    {"report", "", [](const Context& ctx, const Engine&) { return newReportCommand(ctx); }},
    {"review", "vornr", [](const Context& ctx, const Engine&) { return newReviewCommand(ctx); }},
    {"index", "", [](const Context& ctx, const Engine&) { return newIndexCommand(ctx); }},
};

// The child a run's first argument names, else none (the whole tree is built).
const Child* namedChild(const Args& args) {
  if (args.empty()) return nullptr;
  for (const Child& c : kChildren)
    if (args.front() == c.name || (!c.alias.empty() && args.front() == c.alias)) return &c;
  return nullptr;
}

// A null `only` builds every child. Otherwise it must point into kChildren, because the loop
// compares addresses, not names.
std::unique_ptr<Command> newRoot(const Context& ctx, const Child* only) {
  // One repository service and one authoring Engine over it, shared by the pre-run hook and init.
  Engine engine = authoring::NewEngine();

  auto root = std::make_unique<Command>();
  root->use = "vorn";
  root->short_desc = "VORN CLI for Git-native capture, commits, and review";
  root->long_desc = "automating version control and simplifying code review";
  // The context is copied and the engine pointer shared into the closure, so the hook stays valid
  // after newRoot returns.
  root->persistent_pre_run = [ctx, engine](Command& cmd, const Args& args) {
    return rootPreRun(ctx, *engine, cmd, args);
  };
  root->run = [](Command& cmd, const Args&) -> Status {
    printInitNoteIfNeeded(cmd);
    return printRootHelp(cmd);
  };

  root->AddGroup({"setup", "Setup:"});
  root->AddGroup({"work", "Work:"});
  root->AddGroup({"help", "Help:"});

  for (const Child& c : kChildren)
    if (!only || &c == only) root->AddCommand(c.make(ctx, engine));
  installRootSignInSource();
  // Stores a callback only; the key is looked up when the root screen prints, not while the tree
  // is built.
  installRootInferenceKeySource();

  assignCommandGroups(*root);
  root->help_func = rootHelpFunc;
  installHelpStyling(*root);
  return root;
}

}  // namespace

std::unique_ptr<Command> NewRoot(const Context& ctx) { return newRoot(ctx, nullptr); }

std::unique_ptr<Command> NewRootFor(const Context& ctx, const Args& args) {
  return newRoot(ctx, namedChild(args));
}

Args argumentsFor(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Started as /usr/bin/vornr with `--deep`, the list becomes `review --deep`, so namedChild finds
  // review like in a normal run.
  if (argc > 0 && argv[0] && base::path::Base(argv[0]) == "vornr") args.insert(args.begin(), "review");
  return args;
}

std::optional<Error> Execute(int argc, char** argv) {
  Context ctx;  // the background context: nothing ever cancels it
  base::http::SetDefaultUserAgent("vorn/" + version::Current());
  Args args = argumentsFor(argc, argv);
  auto root = NewRootFor(ctx, args);
  Status st = root->ExecuteArgs(args);
  if (st) return std::nullopt;
  // A cancelled run prints nothing, yet its error is still returned so the caller can tell it from
  // success.
  if (!st.error().IsCancelled()) std::cerr << st.error().message << "\n" << std::flush;
  return st.error();
}

}  // namespace vorn::cli
