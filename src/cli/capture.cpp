#include "cli/capture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "capture/extract/extract.h"
#include "capture/orchestrator/rawstage.h"
#include "capture/reparse/reparse.h"
#include "hooks/hooks.h"
#include "hooks/run.h"
#include "storage/capture_stage.h"
#include "storage/db.h"
#include "telemetry/telemetry.h"
#include "termstyle/show_controls.h"
#include "uploadauth/uploadauth.h"
#include "vcs/commit_cleanup.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"

namespace vorn::cli {
namespace {

// What a hook hands a command on standard input is read up to this, far beyond any: git writes
// a line of about 200 bytes per pushed ref, an agent a small JSON object.
constexpr size_t kHookInputLimit = 64 << 20;

// --repo, else the working directory.
Result<std::string> repoRoot(Command& cmd) {
  std::string repo = cmd.Flags().GetString("repo").value_or("");
  if (!repo.empty()) return repo;
  return base::files::Getwd();
}

Result<storage::CaptureStage> openStage() {
  auto db = storage::Open();
  if (!db) return Fail(db.error());
  return storage::CaptureStage(std::move(*db));
}

// git hands pre-push one line per ref it pushes. With none, a push of the checked-out branch
// (its tip is not the remote's branch of that name) reached vorn through something that kept
// git's input from it: a hook manager's entry without use_stdin. False where that does not tell.
bool pushSendsCheckedOutBranch(const Context& ctx, const std::string& repo, const std::string& remote) {
  const vcs::Service svc = vcs::NewService();
  std::string dir = repo;
  if (dir.empty()) {
    auto wd = base::files::Getwd();
    if (!wd) return false;
    dir = *wd;
  }
  if (!vcs::ReadRepoSettings(svc, ctx.stop, dir).enabled) return false;
  auto branch = svc.runTrimmed(ctx.stop, dir, "git", {"symbolic-ref", "-q", "HEAD"});
  if (!branch || !branch->starts_with("refs/heads/")) return false;
  const std::string tracking = "refs/remotes/" + remote + "/" + branch->substr(11);
  vcs::RunOutput tips = svc.runner().RunStdout(ctx.stop, dir, "git",
                                               {"for-each-ref", "--format=%(objectname)", *branch, tracking});
  if (!tips.ok()) return false;
  const auto lines = base::SplitLines(base::TrimSpace(tips.text));
  return lines.size() == 1 || (lines.size() == 2 && lines[0] != lines[1]);
}

std::unique_ptr<Command> newCapturePushCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "push";
  cmd->short_desc = "Run capture pipeline for a pushed ref range";
  cmd->Flags().String("repo", "", "repository root (default: current directory)");
  cmd->Flags().String("remote", "origin", "git remote name");
  cmd->Flags().String("ref-range", "", "git ref range (e.g. abc..def)");
  cmd->Flags().String("base", "", "base ref when ref-range omitted");
  cmd->Flags().String("head", "", "head ref when ref-range omitted");
  cmd->Flags().String("local-ref", "", "local ref name from pre-push stdin");
  cmd->Flags().String("head-sha", "", "local commit SHA from pre-push stdin");
  cmd->Flags().String("tools", "claude,codex,cursor", "comma-separated capture tools");
  cmd->Flags().Bool("stdin", false,
                    "read the pushed refs from standard input, as git's pre-push hook gets them");
  // The pushed refs and the git child started for them before the pre-run hook readies the
  // repository: the range's log runs meanwhile. The repository's layout is read once for the
  // whole push: every step asks where its folders are.
  struct Early {
    std::optional<vcs::LayoutReadOnce> layout;
    std::optional<std::string> input;
    vcs::Prefetch prefetch;
    bool started = false;
  };
  auto early = std::make_shared<Early>();
  cmd->prepare = [ctx, early](Command& c, const Args&) -> Status {
    early->layout.emplace();
    if (!c.Flags().GetBool("stdin").value_or(false)) return {};
    early->input = readPushedRefs(STDIN_FILENO);
    const std::string remote = c.Flags().GetString("remote").value_or("");
    if (hooks::pushCapturedAlready(remote, *early->input)) return {};
    hooks::PushOptions opts;
    opts.RepoRoot = c.Flags().GetString("repo").value_or("");
    opts.Refs = hooks::parsePushedRefs(*early->input);
    hooks::PrefetchPush(ctx.stop, opts, early->prefetch);
    early->started = true;
    return {};
  };
  cmd->run = [ctx, early](Command& c, const Args&) -> Status {
    auto flag = [&](std::string_view name) { return c.Flags().GetString(name).value_or(""); };
    hooks::PushOptions opts;
    opts.RepoRoot = flag("repo");
    opts.Remote = flag("remote");
    opts.RefRange = flag("ref-range");
    opts.Base = flag("base");
    opts.Head = flag("head");
    opts.LocalRef = flag("local-ref");
    opts.HeadSHA = flag("head-sha");
    opts.Tools = splitCaptureTools(flag("tools"));
    // The pre-run hook located the working directory's repository already.
    if (opts.RepoRoot.empty() && ctx.workingRepo) opts.Located = *ctx.workingRepo;
    // ... and opened the store it looked at the registration on.
    if (ctx.pushStore && *ctx.pushStore) opts.Opened = &**ctx.pushStore;
    if (early->started) opts.Prefetched = &early->prefetch;
    if (c.Flags().GetBool("stdin").value_or(false)) {
      // A push never fails: unreadable input is a push of nothing.
      const std::string input = early->input ? *early->input : readPushedRefs(STDIN_FILENO);
      // The machine-wide script captured this push before it ran the hook that started us.
      if (hooks::pushCapturedAlready(opts.Remote, input)) return {};
      opts.Refs = hooks::parsePushedRefs(input);
      if (base::IsBlank(input) && pushSendsCheckedOutBranch(ctx, opts.RepoRoot, opts.Remote)) {
        c.ErrOrStderr() << "warning: vorn capture push was given no pushed refs on standard input while git "
                           "pushes, so this push is not captured: the hook that ran it must hand git's input "
                           "on (a lefthook entry needs `use_stdin: true`; `vorn doctor` checks it)\n";
        return {};
      }
    }
    const bool quiet = quietGitPush(c);
    for (const auto& outcome : runPushHook(ctx.stop, opts))
      printPushOutcome(outcome, c.OutOrStdout(), c.ErrOrStderr(), quiet);
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newCaptureSyncCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "sync";
  cmd->short_desc = "Upload shareable capture staging rows to the VORN server";
  cmd->Flags().Bool("quiet", false, "suppress upload summary");
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    return runCaptureSync(ctx, c.OutOrStdout(), c.ErrOrStderr(), c.Flags().GetBool("quiet").value_or(false));
  };
  return cmd;
}

std::unique_ptr<Command> newCaptureReparseCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "reparse";
  cmd->short_desc = "Re-run normalization over stored raw session blobs";
  cmd->Flags().String("repo", "", "repository root (default: current directory)");
  cmd->run = [](Command& c, const Args&) -> Status {
    auto root = repoRoot(c);
    if (!root) return Fail(root.error());
    auto stage = openStage();
    if (!stage) return Fail(stage.error());
    auto res = capture::reparse::Run(&*stage, *root, nullptr);
    if (!res) return Fail(res.error());
    c.OutOrStdout() << "capture reparse: sessions=" << res->Sessions << " updated=" << res->Updated
                    << " errors=" << res->Errors << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newCaptureTranscriptCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "transcript";
  cmd->short_desc = "Ingest a Claude/Codex/Cursor transcript path from hooks or --path";
  cmd->Flags().String("path", "", "transcript JSONL path");
  cmd->Flags().String("repo", "", "repository root (default: current directory)");
  cmd->Flags().String("tool", "", "agent tool (claude, codex, cursor)");
  cmd->run = [](Command& c, const Args&) -> Status {
    std::string path = c.Flags().GetString("path").value_or("");
    // A hook without a transcript ends quietly; a --path given blank is a caller's mistake.
    if (c.Flags().Changed("path") && base::IsBlank(path))
      return Fail("--path is empty: name the transcript file to capture");
    if (path.empty()) {
      auto p = transcriptPathFromStdin(STDIN_FILENO);
      if (!p) return Fail(p.error());
      path = *p;
    }
    if (base::IsBlank(path)) return {};
    auto root = repoRoot(c);
    if (!root) return Fail(root.error());
    // The file is opened before the database, and read while it is parsed.
    auto file = capture::orchestrator::TranscriptFile::Open(path);
    if (!file) return Fail(file.error());
    std::string tool = c.Flags().GetString("tool").value_or("");
    if (tool.empty()) tool = inferTranscriptTool(path);
    auto stage = openStage();
    if (!stage) return Fail(stage.error());
    int64_t bad = 0;
    auto res = capture::orchestrator::IngestSessionFile(*stage, tool, **file, *root, {}, bad);
    if (!res) return Fail(res.error());
    c.OutOrStdout() << "capture transcript: tool=" << tool << " session=" << res->SessionID
                    << " bad_lines=" << bad << " events=" << res->Events << "\n";
    return {};
  };
  return cmd;
}

}  // namespace

Status runCaptureSync(const Context& ctx, std::ostream& output, std::ostream& errors, bool quiet) {
  // Staging is local: what a busy push kept is captured also before anyone signs in.
  for (const auto& problem : hooks::CaptureKeptRanges(ctx.stop))
    if (!quiet) errors << "warning: capture of a kept range: " << termstyle::ShowControls(problem) << "\n";
  auto creds = uploadauth::LoadWithKind();
  if (!creds) {
    // Workers a push starts before sign-in end quietly.
    if (quiet) return {};
    return Fail("not logged in for capture upload \u2014 run `vorn auth login`");
  }
  auto stage = openStage();
  if (!stage) return Fail(stage.error());
  auto analytics = telemetry::NewFromEnv();
  capture::extract::SyncResult res;
  if (auto st = capture::extract::SyncPending(ctx.stop, *stage, creds->creds, analytics.get(), res); !st)
    return st;
  if (!quiet) {
    int64_t failed = res.ExtractErrors + res.SessionErrors;
    int64_t attempted = failed + res.ExtractsUploaded + res.SessionsUploaded;
    output << "capture sync: extracts=" << res.ExtractsUploaded << " sessions=" << res.SessionsUploaded
           << " errors=" << failed << "/" << attempted << "\n";
  }
  return {};
}

std::string captureUploadFailureWarning(const storage::CaptureUploadFailures& failures) {
  if (failures.Total() <= 0) return {};
  return "warning: " + std::to_string(failures.Total()) + " capture upload(s) failed (" +
         std::to_string(failures.ExhaustedRows) + " gave up after " +
         std::to_string(storage::MaxUploadAttempts) + " attempts): " + failures.LastError + "\n";
}

std::function<std::vector<hooks::PushOutcome>(hooks::Context, const hooks::PushOptions&)> runPushHook =
    hooks::RunPushRefs;

std::string readPushedRefs(int fd) {
  return base::files::ReadFd(fd, "/dev/stdin", kHookInputLimit).value_or("");
}

std::vector<std::string> splitCaptureTools(std::string_view text) {
  std::vector<std::string> tools;
  for (const auto& part : base::Split(text, ","))
    if (std::string t = base::ToLower(base::TrimSpace(part)); !t.empty()) tools.push_back(std::move(t));
  return tools;
}

bool quietGitPush(const Command& cmd) {
  {
    if (cmd.use != "push" || !cmd.Parent() || cmd.Parent()->use != "capture") return false;
    if (!cmd.Flags().GetBool("stdin").value_or(false)) return false;
    // The settings are read only when the command word is no push itself: an alias.
    std::optional<std::map<std::string, std::string>> aliases;
    auto quietArg = vcs::pushQuietOfRunningGit([&](const std::string& name) -> std::optional<std::string> {
      if (!aliases) {
        aliases.emplace();
        auto wd = base::files::Getwd();
        for (const auto& e :
             vcs::readGitConfig(vcs::NewService(), {}, wd ? *wd : ".", vcs::kMessageSettingsKeys))
          if (e.key.starts_with("alias.") && e.value) (*aliases)[base::ToLower(e.key.substr(6))] = *e.value;
      }
      auto it = aliases->find(base::ToLower(name));
      if (it == aliases->end()) return std::nullopt;
      return it->second;
    });
    return quietArg.value_or(false);
  }
}

void printPushOutcome(const hooks::PushOutcome& o, std::ostream& out, std::ostream& err, bool quiet) {
  // A repository that opted out hears nothing of vorn.
  if (o.OptedOut) return;
  // Under `git push -q` only the warnings below are printed.
  if (!quiet) {
    if (!o.SkipReason.empty()) {
      out << "capture skipped: " << o.SkipReason << "\n";
    } else if (o.Captured) {
      out << fmt::format("capture staged extract={} sessions={} coverage={:.1f}% ref={} shareable={}/{}\n",
                         o.Capture.StagedExtractID, o.Capture.StagedSessions, o.Capture.HunkCoverage * 100,
                         o.Capture.RefRange, o.ShareableExtract, o.ShareableSession);
    }
    if (o.Publication.Queued) out << "publication queued id=" << o.Publication.QueueID << "\n";
  }
  // The texts name transcripts and quote peers: their control characters are shown, not sent.
  auto warn = [&](const std::string& text, const char* what) {
    if (!text.empty()) err << "warning: " << what << termstyle::ShowControls(text) << "\n";
  };
  warn(o.CaptureError, "capture failed, so this push has no session context: ");
  warn(o.ShareableError, "capture rows staged but not marked uploadable: ");
  warn(o.RecoveryError, "repair VORN revision metadata: ");
  warn(o.AttachError, "this push's review artifact will list no sessions: ");
  warn(o.PublicationError, "this push queued no VORN review artifact: ");
  err << termstyle::ShowControls(captureUploadFailureWarning(o.UploadFailures));
  for (const auto& problem : o.Capture.DiscoveryProblems)
    err << "warning: capture skipped a tool: " << termstyle::ShowControls(problem) << "\n";
}

Result<std::string> transcriptPathFromStdin(int fd) {
  if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) return std::string();  // no input stream
  auto in = base::files::ReadFd(fd, "/dev/stdin", kHookInputLimit);
  if (!in) return Fail(in.error());
  std::string text = base::TrimSpace(*in);
  if (text.empty()) return std::string();
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::string();
  auto it = v->find("transcript_path");
  if (it == v->end() || !it->is_string()) return std::string();
  return base::TrimSpace(it->get<std::string>());
}

std::string inferTranscriptTool(std::string_view path) {
  std::string p = base::ToLower(path);
  if (p.find("/.claude/") != std::string::npos) return "claude";
  if (p.find("/.codex/") != std::string::npos) return "codex";
  if (p.find("/.cursor/") != std::string::npos) return "cursor";
  return "claude";
}

std::unique_ptr<Command> newCaptureCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "capture";
  cmd->short_desc = "Capture agent sessions for pushed commits";
  cmd->hidden = true;
  cmd->AddCommand(newCapturePushCommand(ctx));
  cmd->AddCommand(newCaptureSyncCommand(ctx));
  cmd->AddCommand(newCaptureReparseCommand());
  cmd->AddCommand(newCaptureTranscriptCommand());
  return cmd;
}

}  // namespace vorn::cli
