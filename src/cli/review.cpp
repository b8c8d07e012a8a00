/*
 * Runs the `review` command from its flags to its exit status. readFlags copies the command line
 * into a plain struct; runReview resolves the repository, runs the review under an interrupt
 * scope, then reports in a fixed order: telemetry, the rendered report, publishing, and last the
 * gate. reviewGateError turns surviving findings, or a review that inspected nothing, into errors
 * with their own exit codes. Because the gate comes last, the report has been written and offered
 * for publishing even when the gate then fails the run.
 */
#include <unistd.h>

#include <chrono>
#include <ostream>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/init.h"
#include "cli/review_loader.h"
#include "cli/review_publish.h"
#include "codereview/engine.h"
#include "codereview/report/gate.h"
#include "codereview/report/report_markdown.h"
#include "platform/interrupt.h"
#include "telemetry/telemetry.h"
#include "termstyle/termstyle.h"
#include "vcs/coded_error.h"
#include "vcs/service.h"

namespace vorn::cli {
namespace {

using codereview::FailOnLevel;
using codereview::Report;

// Two codes let a script tell a gate that found something from a gate that had nothing to inspect.
// The --fail-on help text is built from these constants, so it follows a change here.
constexpr int reviewFindingsExitCode = 3;
constexpr int reviewNothingToReviewExitCode = 4;

// scope holds a value even when the user gave none, because the flag has a default; scope_explicit
// is what tells a choice from that default.
struct ReviewFlags {
  std::string scope;
  bool scope_explicit = false;
  std::string focus;
  std::string base;
  bool whole_repo = false;
  bool deep = false;
  bool verbose = false;
  bool json = false;
  std::string fail_on;
  bool no_publish = false;
};

ReviewFlags readFlags(const Command& cmd) {
  const FlagSet& f = cmd.Flags();
  ReviewFlags r;
  r.scope = f.GetString("scope").value_or("");
  r.scope_explicit = f.Changed("scope");
  r.focus = f.GetString("focus").value_or("");
  r.base = f.GetString("base").value_or("");
  r.whole_repo = f.GetBool("repo").value_or(false);
  r.deep = f.GetBool("deep").value_or(false);
  r.verbose = f.GetBool("verbose").value_or(false);
  r.json = f.GetBool("json").value_or(false);
  r.fail_on = f.GetString("fail-on").value_or("none");
  r.no_publish = f.GetBool("no-publish").value_or(false);
  return r;
}

// The run's analytics event: counts and switches only, never a path, prompt or finding text.
void emitReviewRunTelemetry(const telemetry::Context& tctx, const ReviewFlags& flags,
                            const std::string& scope_used, const std::string& prompt,
                            std::chrono::steady_clock::time_point start, bool failed, const Report& report) {
  telemetry::Properties p = telemetry::Properties::object();
  p["status"] = failed ? "error" : "success";
  p["mode"] = reviewRunMode(prompt, flags.scope_explicit, flags.deep, flags.whole_repo);
  // The report's own scope wins, then the one passed to the engine; when both are blank the event
  // says "architecture".
  std::string scope = base::TrimSpace(report.Scope);
  if (scope.empty()) scope = base::TrimSpace(scope_used);
  if (scope.empty()) scope = "architecture";
  p["scope"] = scope;
  p["scope_explicit"] = flags.scope_explicit;
  p["has_focus"] = !base::IsBlank(flags.focus);
  p["has_prompt"] = !base::IsBlank(prompt);
  p["deep"] = flags.deep;
  p["whole_repo"] = flags.whole_repo;
  p["verbose"] = flags.verbose;
  p["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  p["finding_count"] = report.Findings ? report.Findings->size() : 0;
  p["changed_file_count"] = report.ChangedFiles.size();
  p["tracked_file_count"] = report.TrackedFileCount;
  p["test_file_count"] = report.TestFileCount;
  p["context_snippet_count"] = report.ContextSnippets;
  // Blank values are left out of the event rather than sent empty, and `reviewed` goes along only
  // when there is a review mode.
  if (!base::IsBlank(report.Reviewer)) p["reviewer"] = report.Reviewer;
  if (!base::IsBlank(report.ReviewTransport)) p["review_transport"] = report.ReviewTransport;
  if (!report.ReviewModels.empty()) p["review_models"] = base::Join(report.ReviewModels, ",");
  if (!base::IsBlank(report.ReviewMode)) {
    p["review_mode"] = report.ReviewMode;
    p["reviewed"] = report.Reviewed;
  }
  telemetry::EmitProductEvent(tctx, "cli.review.run", p);
}

// An empty Status means the gate is off or passed. The Reviewed test has to come before the count:
// a report that inspected nothing could have zero findings and would then pass.
Status reviewGateError(const FailOnLevel& level, const Report& report) {
  if (!level.Enabled()) return {};
  if (!report.Reviewed) {
    std::string target = base::TrimSpace(report.ReviewTarget);
    if (target.empty()) target = "the working tree";
    // With a blank target and the base "mian" the text reads: the working tree, but git knows no
    // revision `mian`.
    if (report.ReviewBaseUnknown)
      target += ", but git knows no revision `" + base::TrimSpace(report.ReviewBase) + "`";
    return Fail(vcs::CodedErrorf(reviewNothingToReviewExitCode,
                                 Err("vorn review: nothing was reviewed (looked at " + target +
                                     "); refusing to pass a gate without inspecting any code")));
  }
  size_t n = codereview::GateFailures(report, level).size();
  if (n == 0) return {};
  return Fail(vcs::CodedErrorf(
      reviewFindingsExitCode,
      Err("vorn review: " + std::to_string(n) + " finding(s) at or above " + base::Quote(level.value))));
}

Status runReview(const Context& ctx, Command& cmd, const Args& args) {
  const auto start = std::chrono::steady_clock::now();
  const telemetry::Context tctx = telemetry::WithoutStateWrites();
  const ReviewFlags flags = readFlags(cmd);
  // Parsed before any work starts, so a misspelled level fails at once instead of after a whole
  // review.
  auto level = codereview::ParseFailOnLevel(flags.fail_on);
  if (!level) return Fail(level.error());
  const std::string prompt = args.empty() ? "" : base::TrimSpace(args[0]);

  codereview::Options opts;
  // The flag's default is not passed on; an empty Scope tells the engine that the user chose none.
  opts.Scope = flags.scope_explicit ? flags.scope : "";
  opts.Deep = flags.deep;
  opts.Focus = flags.focus;
  opts.Base = flags.base;
  opts.WholeRepo = flags.whole_repo;
  opts.Prompt = prompt;
  opts.Verbose = flags.verbose;
  opts.Color = !flags.json;

  // An interrupt stops the review's git children and stages; the review cleans up after
  // itself, then the process ends with that signal.
  int interrupted = 0;
  // Both start as failures, so a step that is skipped still leaves an error to return: without a
  // repository the review never runs and report keeps this one.
  Result<vcs::RepoInfo> repo = Fail("repository not resolved");
  Result<Report> report = Fail("review did not run");
  {
    platform::InterruptScope interrupts;
    // One stop source joins two triggers, the caller's token and the signal's. The callbacks
    // capture it by reference, so it must be declared before them: locals are destroyed in reverse
    // order, and both callbacks are gone before it is.
    std::stop_source stop;
    std::stop_callback from_caller(ctx.stop, [&] { stop.request_stop(); });
    std::stop_callback from_signal(interrupts.token(), [&] { stop.request_stop(); });
    codereview::Context rctx{stop.get_token(), ""};
    repo = vcs::NewService().ResolveGitRepoWithoutStore(rctx.stop);
    // The git dir found here locates the index the review copies, with no git call of its own.
    if (repo) rctx.git_dir = repo->GitDir;
    if (repo && flags.json) {
      // JSON runs call the review directly, so no status line is drawn.
      report = codereview::Review(rctx, repo->RootPath, opts);
    } else if (repo) {
      report = runReviewWithLoader(
          STDIN_FILENO, STDERR_FILENO, cmd.ErrOrStderr(), [&](codereview::ProgressWriter progress) {
            // A copy, because opts.Scope is read again for telemetry after the review.
            codereview::Options with_progress = opts;
            with_progress.ProgressWriter = std::move(progress);
            return codereview::Review(rctx, repo->RootPath, std::move(with_progress));
          });
    }
    // Kept outside the block, because the signal is raised again only after the callbacks and the
    // stop source are gone.
    interrupted = interrupts.Signal();
  }
  platform::ReraiseInterrupt(interrupted);

  if (!repo) {
    // A run that found no repository still sends its event, marked as failed and with an empty
    // report. After that, being outside any repository gets a message that names the command;
    // other causes return the original error.
    emitReviewRunTelemetry(tctx, flags, opts.Scope, prompt, start, true, Report{});
    if (outsideAnyRepository(ctx, vcs::NewService())) return Fail(outsideRepositoryText("vorn review"));
    return Fail(repo.error());
  }
  emitReviewRunTelemetry(tctx, flags, opts.Scope, prompt, start, !report, report ? *report : Report{});
  if (!report) return Fail(report.error());

  std::ostream& out = cmd.OutOrStdout();
  if (flags.json) {
    auto doc = codereview::ReportJSON(*report);
    if (!doc) return Fail(doc.error());
    out << *doc << std::flush;
    // The flush above comes first, so a write error that shows only then, such as a full disk,
    // still fails the command.
    if (!out) return Fail("write review report");
  } else {
    // Through the theme, so a terminal gets the colour and a file or pipe gets none.
    out << termstyle::Render(codereview::RenderMarkdown(*report)) << std::flush;
  }

  // Only a report that inspected something is published. Neither call returns a status: their
  // problems go to the error stream as warnings and leave the exit code to the gate below.
  if (!flags.no_publish && report->Reviewed) {
    postReviewSummaryComment(ctx.stop, *repo, *report, cmd.ErrOrStderr());
    recordReviewHistory(ctx.stop, *repo, flags.scope_explicit, *report, prompt, flags.deep, flags.whole_repo,
                        cmd.ErrOrStderr());
  }

  return reviewGateError(*level, *report);
}

}  // namespace

// The flag names declared here are the strings readFlags asks for, so renaming one means changing
// both places.
std::unique_ptr<Command> newReviewCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "review [prompt]";
  cmd->aliases = {"vornr"};
  cmd->short_desc = "Review changes based on codebase & session context, along with independent resources";
  cmd->args = ArgsRule::MaximumN(1);
  auto& f = cmd->Flags();
  f.String("scope", "architecture",
           "review scope when explicitly set: architecture, security, performance, onboarding, docs, "
           "dependencies, "
           "testing, maintainability");
  f.String("focus", "", "limit review to files under this path prefix");
  f.String("base", "",
           "review the commit range <ref>...HEAD instead of the working tree, e.g. --base origin/main");
  f.Bool(
      "repo", false,
      "review the whole repository rather than just the current change; uncommitted work stays in focus, and "
      "this wins over --base");
  f.Bool("deep", false, "run full-spectrum review with more local and indexed context");
  f.Bool("verbose", false, "include repo facts, docs, and changed files");
  f.Bool("json", false, "print the review report as JSON instead of markdown");
  f.String(
      "fail-on", "none",
      "exit " + std::to_string(reviewFindingsExitCode) +
          " when findings at or above this level survive: " + base::Join(codereview::FailOnLevels(), ", ") +
          " (exit " + std::to_string(reviewNothingToReviewExitCode) + " when there was nothing to review)");
  f.Bool("no-publish", false, "skip posting the PR review comment and recording review history");
  // ctx is captured by value because the command outlives this call and the reference may not.
  cmd->run = [ctx](Command& c, const Args& args) -> Status { return runReview(ctx, c, args); };
  return cmd;
}

}  // namespace vorn::cli
