/*
 * Gathers one health record about push-time capture from git, the local store, the upload
 * credentials, Cursor's files and the disk, then judges and prints it. captureDoctorStatus drives
 * the run: each step writes its own fields of a shared captureDoctorJSON and leaves their defaults
 * when its source can't be read. Only after that do captureDoctorOK and captureDoctorIssues run,
 * since both are pure functions of the filled record. ToJSON and printCaptureDoctor then render
 * the same record for programs and for people, so neither probes anything itself.
 */
#include "cli/capture_doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "auth/login.h"
#include "base/files.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cli/init.h"
#include "cloud/client/client.h"
#include "cloud/settings.h"
#include "hooks/hooks.h"
#include "hooks/vornpath.h"
#include "ingest/cursor/cursor.h"
#include "platform/process.h"
#include "storage/capture_stage.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "termstyle/termstyle.h"
#include "uploadauth/uploadauth.h"
#include "vcs/git_layout.h"
#include "vcs/record_heal.h"
#include "vcs/revision.h"
#include "vcs/service.h"

namespace vorn::cli {

namespace ts = termstyle;
using base::IsBlank;
using base::TrimSpace;
using base::json::OJson;
using base::json::PutText;

namespace {

// The limit holds for one git process, not for a whole check. findCommitsWithoutTrailer may start
// up to four of them (symbolic-ref, log, rev-list, config), so a repository on a stalled disk can
// cost about 8 s.
constexpr std::chrono::milliseconds kGitProbeLimit{2000};
// Starts with "; " because it is appended to a reason that already stands as a sentence.
constexpr std::string_view kReloginAdvice = "; run `vorn auth logout` then `vorn auth login`";

// error stays empty for an accepted token. That matters beyond the text: uploadAuthFails takes a
// non-blank error as a failure even where no cloud is configured.
struct uploadAuthVerdict {
  bool valid = false;
  std::string error;
};

// The verdict of a token check: a failed request, an accepted token, or the rejection's reason.
template <class Validation>
uploadAuthVerdict uploadAuthVerdictOf(const Result<Validation>& check, std::string_view couldNot,
                                      std::string_view rejected) {
  // A request that failed says nothing about the token, so its text carries no advice to sign in
  // again; only a rejection does.
  if (!check) return {false, std::string(couldNot) + check.error().text()};
  if (check->Valid) return {true, ""};
  std::string reason = TrimSpace(check->Error);
  // With a blank reason from the service the fallback stands in, giving for example "GitHub
  // rejected stored token; run `vorn auth logout` then `vorn auth login`".
  return {false, (reason.empty() ? std::string(rejected) : reason) + std::string(kReloginAdvice)};
}

uploadAuthVerdict validateCaptureUploadToken(const Context& ctx, const std::string& token) {
  return uploadAuthVerdictOf(auth::ValidateGitHubAccessToken(ctx.stop, nullptr, token),
                             "could not verify GitHub token: ", "GitHub rejected stored token");
}

uploadAuthVerdict validateCaptureCloudSession(const Context& ctx, const std::string& token) {
  return uploadAuthVerdictOf(auth::ValidateCloudAPISession(ctx.stop, nullptr, token),
                             "could not verify VORN API session: ", "VORN API rejected stored session");
}

// Without stored credentials the record keeps uploadAuthed false and a blank error.
// captureDoctorIssues reads that pair as "missing", while false with an error text reads as
// "invalid".
void captureUploadAuth(const Context& ctx, captureDoctorJSON& record) {
  auto creds = uploadauth::LoadWithKind();
  if (!creds) return;
  record.uploadAuthed = true;
  // The address ends up in the printed report and in the JSON, so any user part of the URL is cut
  // off before it is stored.
  record.uploadAPI = vcs::StripURLUserinfo(creds->creds.APIURL);
  // Credentials of a kind other than the two below keep this verdict: they count as authenticated
  // and no request is made for them.
  uploadAuthVerdict verdict{true, ""};
  if (creds->kind == auth::kKindGitHub)
    verdict = validateCaptureUploadToken(ctx, creds->creds.Token);
  else if (creds->kind == auth::kKindVornCLI)
    verdict = validateCaptureCloudSession(ctx, creds->creds.Token);
  record.uploadAuthed = verdict.valid;
  record.uploadAuthError = verdict.error;
}

// The three reads are independent: one that fails leaves its own counts at zero and the others
// still run.
void captureStaging(captureDoctorJSON& record) {
  if (auto pending = storage::PendingCaptureCounts()) {
    record.pendingExtracts = pending->Extracts;
    record.pendingSessions = pending->Sessions;
  }
  storage::CaptureUploadFailures failures;
  if (storage::CaptureUploadFailureCounts(failures)) {
    record.failedUploads = failures.Total();
    record.exhaustedUploads = failures.ExhaustedRows;
    record.uploadError = failures.LastError;
  }
  if (auto stage = storage::OpenCaptureStager()) {
    // The cutoff is an absolute time in milliseconds. With the clock at 200,000,000 and an age
    // limit of 172,800,000 (48 hours), it is 27,200,000.
    if (auto stale = stage->StaleStagedRows(base::timeutil::NowMillis() - kStaleStagedRowAgeMS))
      record.staleStagedRows = *stale;
    (void)stage->db().Close();  // only read: a failed close loses nothing
  }
}

void captureGlobalHookStatus(const Context& ctx, captureDoctorJSON& record) {
  // When the state can't be read the defaults stay, needsRepair among them as false, so an
  // unreadable global setup does not fail the verdict.
  auto state = hooks::GlobalStatus(ctx.stop);
  if (!state) return;
  record.globalHooks.dir = state->HooksDir;
  record.globalHooks.enabled = state->Enabled;
  record.globalHooks.installed = state->Installed;
  record.globalHooks.configuredPath = state->ConfiguredPath;
  record.globalHooks.conflict = state->Conflict;
  record.globalHooks.needsRepair = state->NeedsRepair();
}

// Outside any repository there is none: a registered one is not "this repository", and the
// registered entries speak for themselves.
captureHookState capturePrimaryHookStatus(const Context& ctx, const std::string& root) {
  if (!IsBlank(root)) return captureHookStatus(ctx, root);
  if (auto wd = base::files::Getwd()) return captureHookStatus(ctx, *wd);
  return {};
}

OJson ToJSON(const repoHookDoctorJSON& e) {
  OJson o = OJson::object();
  o["repoRoot"] = e.repoRoot;
  o["hookInstalled"] = e.hookInstalled;
  o["gitReachable"] = e.gitReachable;
  PutText(o, "error", e.error);
  // These two keys appear only when true, so a reader of the JSON must take a missing key as
  // false.
  if (e.gone) o["gone"] = true;
  if (e.optedOut) o["optedOut"] = true;
  return o;
}

OJson ToJSON(const globalHookDoctorJSON& g) {
  OJson o = OJson::object();
  PutText(o, "dir", g.dir);
  o["enabled"] = g.enabled;
  o["installed"] = g.installed;
  PutText(o, "configuredPath", g.configuredPath);
  PutText(o, "conflict", g.conflict);
  o["needsRepair"] = g.needsRepair;
  return o;
}

OJson ToJSON(const captureIssueJSON& i) {
  OJson o = OJson::object();
  o["code"] = i.code;
  o["severity"] = i.severity;
  o["message"] = i.message;
  o["action"] = i.action;
  return o;
}

// Gone entries are part of repoHooksTotal but of neither the missing nor the unreachable count, so
// the printed report has to count them separately.
size_t goneRegistrations(const captureDoctorJSON& r) {
  return static_cast<size_t>(
      std::ranges::count_if(r.repoHooks, [](const repoHookDoctorJSON& e) { return e.gone; }));
}

// Only the word itself is styled. Callers pass the rest with its own leading ": ", as in "ok: 0
// pending".
std::string okText(std::string_view rest) { return ts::Success("ok") + std::string(rest); }
std::string warnText(std::string_view rest) { return ts::Danger("warn") + std::string(rest); }

}  // namespace

// The branch and the base commit have no keys of their own; they reach a JSON reader only inside
// the message and action of an issue. The issues must therefore be filled in before this is
// called.
OJson ToJSON(const captureDoctorJSON& r) {
  OJson o = OJson::object();
  o["hookInstalled"] = r.hookInstalled;
  o["hookApplicable"] = r.hookApplicable;
  o["hookVORNMissing"] = r.hookVORNMissing;
  o["hookOptedOut"] = r.hookOptedOut;
  base::json::PutTexts(o, "commitsWithoutTrailer", r.commitsWithoutTrailer);
  PutText(o, "repoRoot", r.repoRoot);
  base::json::PutRecords(o, "repoHooks", r.repoHooks, [](const repoHookDoctorJSON& e) { return ToJSON(e); });
  o["repoHooksTotal"] = r.repoHooksTotal;
  o["repoHooksMissing"] = r.repoHooksMissing;
  o["repoHooksUnreachable"] = r.repoHooksUnreachable;
  o["repoHooksOK"] = r.repoHooksOK;
  o["globalHooks"] = ToJSON(r.globalHooks);
  o["uploadAuthed"] = r.uploadAuthed;
  PutText(o, "uploadAPI", r.uploadAPI);
  PutText(o, "uploadAuthError", r.uploadAuthError);
  o["cloudConfigured"] = r.cloudConfigured;
  o["pendingExtracts"] = r.pendingExtracts;
  o["pendingSessions"] = r.pendingSessions;
  o["failedUploads"] = r.failedUploads;
  o["exhaustedUploads"] = r.exhaustedUploads;
  PutText(o, "uploadError", r.uploadError);
  o["staleStagedRows"] = r.staleStagedRows;
  o["cursorReachable"] = r.cursorReachable;
  o["cursorInstalled"] = r.cursorInstalled;
  PutText(o, "cursorPath", r.cursorPath);
  o["diskFreeGB"] = r.diskFreeGB;
  o["diskWarn"] = r.diskWarn;
  base::json::PutRecords(o, "issues", r.issues, [](const captureIssueJSON& i) { return ToJSON(i); });
  o["ok"] = r.ok;
  return o;
}

namespace {

// git in root with the probe's time limit: its standard output, or none.
std::optional<std::string> probeGit(const Context& ctx, const std::string& root,
                                    std::vector<std::string> args) {
  auto git = vcs::LookupExecutable("git");
  if (!git) return std::nullopt;
  platform::RunOptions opts;
  opts.timeout = kGitProbeLimit;
  opts.git_clean_env = true;
  opts.stop = ctx.stop;
  // -C has to stand before the subcommand, so the executable and the folder are put in front of
  // the caller's arguments.
  args.insert(args.begin(), {*git, "-C", root});
  auto r = platform::Run(args, opts);
  // A non-zero exit counts as no answer. `git config --get` exits that way for an unset key, which
  // is how a repository without the setting comes out as not opted out.
  if (!r || !r->ok()) return std::nullopt;
  return r->out;
}

// `git config --bool --get vorn.enabled` says false (2 s limit); anything else is enabled.
bool repoOptedOut(const Context& ctx, const std::string& root) {
  // --bool makes git print its canonical form, so "no", "off" and "0" also arrive as "false". A
  // probe that runs out of time reads as enabled, so hooks missing there are still reported.
  auto out = probeGit(ctx, root, {"config", "--bool", "--get", "vorn.enabled"});
  return out && TrimSpace(*out) == "false";
}

}  // namespace

std::optional<std::string> resolveGitRoot(const Context& ctx, const std::string& path) {
  std::string p = TrimSpace(path);
  // Git treats an empty -C as the current directory, so a blank path let through here would be
  // answered with the root of an unrelated repository.
  if (p.empty()) return std::nullopt;
  auto out = probeGit(ctx, p, {"rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  std::string top(base::TrimSuffix(*out, "\n"));  // a path: only git's newline goes
  if (top.empty()) return std::nullopt;
  return top;
}

namespace {

// How far back along the branch the check looks for its newest commit with a trailer.
constexpr int kTrailerWalk = 200;

// The branch's commits above its newest one with a trailer, without one themselves, that this
// clone made (pushed or not: a push without vorn's hooks captured nothing either); a message git
// counts as empty (an empty message allowed) is left unstamped on purpose. One git log; the
// branch and what was made here come from the repository's files where they tell.
void findCommitsWithoutTrailer(const Context& ctx, const std::string& root, captureDoctorJSON& record) {
  const std::optional<vcs::GitPaths> paths = vcs::gitPathsFromLayout(root);
  std::optional<std::string> branch;
  // A HEAD that the files tell saves a git process. A known HEAD without a branch name is detached
  // and ends the check, for there is no branch to report on. In the fallback `symbolic-ref -q`
  // fails for a detached HEAD, which ends it the same way.
  if (vcs::HeadFiles head = paths ? vcs::headFromFiles(*paths) : vcs::HeadFiles{}; head.known) {
    if (!head.branch || head.branch->empty()) return;
    branch = *head.branch;
  } else {
    branch = probeGit(ctx, root, {"symbolic-ref", "-q", "--short", "HEAD"});
  }
  if (!branch) return;
  // Each commit comes as a record opened by 0x1e with four fields parted by 0x1f: full hash, short
  // hash with subject, decorations, raw message. --decorate-refs narrows the decorations to
  // remote-tracking branches, so a non-empty third field means that a remote holds the commit. The
  // final "--" keeps HEAD from being taken for a file name.
  auto log = probeGit(ctx, root,
                      {"log", "--first-parent", "--no-color", "--decorate-refs=refs/remotes/", "-n",
                       std::to_string(kTrailerWalk), "--format=%x1e%H%x1f%h %s%x1f%D%x1f%B", "HEAD", "--"});
  if (!log) return;
  struct without {
    std::string commit, line;  // "<short> <subject>"
    bool pushed = false;
  };
  std::vector<without> found;
  std::string base;
  bool pushed = false;  // a remote-tracking branch stands at or above: it holds the rest
  // Records run from newest to oldest. Take C3, C2 (where origin/main stands), C1 and C0, which
  // has a trailer: C3 is found unpushed, C2 and C1 are found pushed, and C0 becomes the base and
  // ends the loop.
  for (const auto& entry : base::Split(*log, "\x1e")) {
    auto fields = base::Split(entry, "\x1f");
    // The text before the first 0x1e is empty and splits into a single field, so it is dropped
    // here.
    if (fields.size() != 4) continue;
    // Once set, the flag stays set: a remote branch that holds one commit holds its ancestors too,
    // although the decoration appears only on the commit where the branch stands.
    pushed = pushed || !base::IsBlank(fields[2]);
    if (!vcs::ParseRevisionIDsFromMessage(fields[3]).empty()) {
      base = fields[0];
      break;
    }
    // Blank lines and sign-offs alone are no message text. `git commit -s --allow-empty-message`
    // can leave just such a message, and that commit is not listed.
    bool text = false;
    for (const auto& line : base::SplitLines(fields[3]))
      text = text || (!base::IsBlank(line) && !line.starts_with("Signed-off-by: "));
    if (text) found.push_back({fields[0], TrimSpace(fields[1]), pushed});
  }
  // Only where vorn was at work on this branch before them, and for commits made here.
  if (base.empty() || found.empty()) return;
  // Colleagues' commits that were pulled in are no sign of hooks failing on this machine, so what
  // was not made here is dropped. If the files can't tell, the commits no remote holds stand in
  // for it; then nothing pushed remains in the list and the pushed count stays 0.
  std::optional<vcs::MadeHere> made = paths ? vcs::MadeHere::FromFiles(paths->CommonDir) : std::nullopt;
  if (made) {
    std::erase_if(found, [&](const without& c) { return !made->contains(c.commit); });
  } else {
    // Without the reflog's files, git's answer of what no remote holds.
    auto unpushed = probeGit(ctx, root,
                             {"rev-list", "--first-parent", "-n", std::to_string(kTrailerWalk), "HEAD",
                              "--not", "--remotes", "--"});
    if (!unpushed) return;
    const auto own = base::SplitLines(*unpushed);
    std::erase_if(found, [&](const without& c) { return std::ranges::find(own, c.commit) == own.end(); });
  }
  // The opt-out is asked last because it costs another git process, which is worth it only when
  // there is something to report.
  if (found.empty() || repoOptedOut(ctx, root)) return;
  for (const auto& c : found) {
    record.commitsWithoutTrailer.push_back(c.line);
    if (c.pushed) ++record.commitsWithoutTrailerPushed;
  }
  // The first 12 digits of the full hash are kept, short enough to show inside the suggested
  // rebase command.
  record.commitsWithoutTrailerBase = base.substr(0, 12);
  // Git's answer still ends in a newline, while the name read from files may not; trimming makes
  // both fit the comparison with the default branch below.
  record.branch = TrimSpace(*branch);
  record.branchIsDefault =
      paths && vcs::originHeadFromFiles(paths->CommonDir).default_branch == record.branch;
}

}  // namespace

// An empty result means the commits should be left alone. captureDoctorIssues and
// printCaptureDoctor both test for it and switch to wording without a command, so it must stay
// empty rather than become an explanation. The record must list at least one commit before this is
// called.
std::string commitsWithoutTrailerMend(const captureDoctorJSON& r) {
  // Published on the branch everyone shares, they stay: mending them would rewrite its history.
  if (r.commitsWithoutTrailerPushed > 0 && r.branchIsDefault) return {};
  // Amending makes each commit anew and so runs the commit hooks again with the message unchanged.
  // For three commits above 0123456789ab the rebase starts from that hash and runs the amend after
  // each one, and --rebase-merges keeps merge commits as merges. The push added below runs only if
  // the rewrite succeeded, and --force-with-lease refuses when the remote has moved beyond what
  // this clone last saw.
  std::string mend =
      r.commitsWithoutTrailer.size() == 1
          ? "git commit --amend --no-edit"
          : "git rebase --rebase-merges --exec 'git commit --amend --no-edit' " + r.commitsWithoutTrailerBase;
  // Given their trailers, the pushed ones are new commits: the branch is sent again over them.
  if (r.commitsWithoutTrailerPushed > 0) mend += " && git push --force-with-lease";
  return mend;
}

captureHookState captureHookStatus(const Context& ctx, const std::string& path) {
  auto top = resolveGitRoot(ctx, path);
  if (!top) return {};
  auto slots = hooks::RepoHookSlots(*top);
  // Slots that can't be read count as not installed, with no entry in left. The report then
  // advises `vorn init` instead of naming someone else's hook.
  captureHookState st{true, *top, slots && hooks::IsInstalled(*slots)};
  if (slots)
    for (const auto& left : slots->Left)
      if (!hooks::optionalRepoHook(left.Name)) st.left.push_back(left);
  if (!st.installed) st.optedOut = repoOptedOut(ctx, *top);
  return st;
}

std::vector<captureRepoRootCandidate> captureRepoRootCandidates() {
  auto db = storage::Open();
  if (!db) return {};
  auto store = storage::NewStore(std::move(*db));
  if (!store) return {};
  std::vector<captureRepoRootCandidate> out;
  std::set<std::string> seen;
  // Roots are compared as trimmed text and the first mention wins, so a repository listed twice
  // gives one candidate and the store's order is kept.
  auto add = [&](std::string_view root, bool reportUnreachable) {
    std::string r = TrimSpace(root);
    if (r.empty() || !seen.insert(r).second) return;
    out.push_back({r, reportUnreachable});
  };
  auto initialized = store->ListInitializedRepos();
  if (!initialized) {
    (void)store->Close();  // only read: a failed close loses nothing
    return {};
  }
  for (const auto& repo : *initialized) add(repo.RootPath, true);
  // Known repositories are consulted only when no initialised one gave a usable root. They were
  // never set up for hooks as far as the store tells, so they carry reportUnreachable false and
  // captureRegisteredRepoHooks passes silently over those git can't resolve.
  if (out.empty()) {
    auto known = store->ListRepos();
    if (!known) {
      (void)store->Close();  // only read: a failed close loses nothing
      return {};
    }
    for (const auto& repo : *known) add(repo.RootPath, false);
  }
  (void)store->Close();  // only read: a failed close loses nothing
  return out;
}

void captureRegisteredRepoHooks(const Context& ctx, const std::vector<captureRepoRootCandidate>& candidates,
                                captureDoctorJSON& record) {
  for (const auto& c : candidates) {
    captureHookState st = captureHookStatus(ctx, c.root);
    if (!st.applicable && !c.reportUnreachable) continue;
    repoHookDoctorJSON e;
    // A resolved repository is shown by its top-level folder, which may differ from the registered
    // path; an unresolved one has only the registered path to show.
    e.repoRoot = st.applicable ? st.root : c.root;
    e.hookInstalled = st.installed;
    e.gitReachable = st.applicable;
    e.optedOut = st.optedOut;
    if (!st.applicable) {
      // git's failure alone does not tell a deleted folder from one that is there but unreadable
      // or no longer a repository. Only the first is gone, which keeps it out of the failing
      // counts.
      e.gone = !base::files::Exists(c.root);
      e.error = e.gone ? std::string(kGoneRegistrationText) : "git repo not reachable";
    }
    record.repoHooks.push_back(std::move(e));
  }
  record.repoHooksTotal = static_cast<int64_t>(record.repoHooks.size());
  record.repoHooksUnreachable = 0;
  record.repoHooksMissing = 0;
  for (const auto& e : record.repoHooks) {
    // Five entries, one each gone, opted out, unreachable, lacking hooks and in order, give a
    // total of 5, unreachable 1, missing 1 and repoHooksOK false. An unreachable entry is not
    // counted as missing as well, since its hooks were never seen.
    if (e.gone || e.optedOut) continue;
    if (!e.gitReachable)
      record.repoHooksUnreachable++;
    else if (!e.hookInstalled)
      record.repoHooksMissing++;
  }
  record.repoHooksOK = record.repoHooksMissing == 0 && record.repoHooksUnreachable == 0;
}

// The product is taken in 128 bits because two 64-bit factors can overflow 64. The warning
// compares exact bytes, not the rounded figure: 2,621,440 blocks of 4096 bytes are exactly 10 GiB
// and give 10 without a warning, while one block less gives 9 with one.
diskFree diskFreeFromBlocks(uint64_t blocksAvailable, uint64_t blockSize) {
  unsigned __int128 bytes = static_cast<unsigned __int128>(blocksAvailable) * blockSize;
  diskFree d;
  d.gb = static_cast<int64_t>(bytes >> 30);
  d.warn = bytes < kDiskWarnBytes;
  return d;
}

diskFree diskFreeGB() {
  auto home = base::files::UserHomeDir();
  if (!home) return {};
  struct statvfs st {};
  if (::statvfs(home->c_str(), &st) != 0) return {};
  // f_bavail is counted in units of f_frsize; multiplying by f_bsize would be wrong on file
  // systems where the two differ.
  return diskFreeFromBlocks(st.f_bavail, st.f_frsize);
}

int64_t vornStorageDiskUsedBytes() {
  namespace fs = std::filesystem;
  auto dir = storage::DefaultDir();
  if (!dir) return 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  int64_t total = 0;
  // The error-code form of increment doesn't throw: a folder that fails midway ends the walk, and
  // the sum so far is returned.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat measures a link itself instead of its target, so the check below can leave links out.
    // A file that vanished since it was listed is passed over.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    if (it->path().filename().string().starts_with("vorn.db.backup-")) continue;
    total += st.st_size;
  }
  return total;
}

// Upload credentials matter only where something could use them.
bool uploadAuthFails(const captureDoctorJSON& r) {
  // No credentials and no cloud is fine; no credentials with a cloud configured fails; credentials
  // that were rejected fail either way, because someone had set them up.
  return !r.uploadAuthed && (r.cloudConfigured || !IsBlank(r.uploadAuthError));
}
bool cursorFails(const captureDoctorJSON& r) { return !r.cursorReachable && r.cursorInstalled; }

// The pending backlog, stale staged rows and gone registrations are deliberately absent from the
// verdict. A condition added here needs a matching entry in captureDoctorIssues, or the report
// says not ok without giving a reason.
bool captureDoctorOK(const captureDoctorJSON& r) {
  if (r.hookApplicable && !r.hookInstalled && !r.hookOptedOut) return false;
  if (r.hookApplicable && r.hookInstalled && r.hookVORNMissing) return false;
  if (!r.commitsWithoutTrailer.empty()) return false;
  if (r.globalHooks.needsRepair) return false;
  if (!r.repoHooksOK) return false;
  if (uploadAuthFails(r)) return false;
  if (cursorFails(r)) return false;
  if (r.failedUploads != 0) return false;
  if (r.diskWarn) return false;
  return true;
}

// Entries come in a fixed order and all carry the severity "fail".
std::vector<captureIssueJSON> captureDoctorIssues(const captureDoctorJSON& r) {
  std::vector<captureIssueJSON> out;
  auto add = [&](std::string code, std::string message, std::string action) {
    out.push_back({std::move(code), "fail", std::move(message), std::move(action)});
  };
  if (r.hookApplicable && !r.hookInstalled && !r.hookOptedOut && !r.hookLeft.empty()) {
    // Each slot as init names it, and what does vorn's part beside that hook.
    std::vector<std::string> left, routes;
    for (const auto& l : r.hookLeft) {
      left.push_back(leftHookSummary(l));
      // The route's text is prefixed with the slot's name and followed by the line to add, when
      // there is one. The summaries and routes are joined in the same order, so the first action
      // belongs to the first slot named in the message.
      const leftHookRoute route = leftHookAdvice(l);
      routes.push_back(l.Name + ": " + route.text + (route.line.empty() ? "" : ": " + route.line));
    }
    add("hook_missing", "VORN lifecycle hooks missing: " + base::Join(left, "; "), base::Join(routes, "; "));
  } else if (r.hookApplicable && !r.hookInstalled && !r.hookOptedOut) {
    add("hook_missing", "VORN lifecycle hooks missing", "run `vorn init` in this repo");
  } else if (r.hookApplicable && r.hookInstalled && r.hookVORNMissing)
    add("hook_vorn_missing", "VORN lifecycle hooks find no vorn executable",
        std::string(kPutVORNOnSearchPath));
  if (!r.commitsWithoutTrailer.empty())
    add("commits_without_trailer",
        fmt::format("{} commit(s) on {} made here carry no revision trailer: {}",
                    r.commitsWithoutTrailer.size(), r.branch, base::Join(r.commitsWithoutTrailer, "; ")),
        commitsWithoutTrailerMend(r).empty()
            ? "they are published on the default branch: leave them, the hooks record what comes next"
            : "run `" + commitsWithoutTrailerMend(r) + "` to give each one");
  // A conflicting hooks path is named in preference to the general repair notice, so the global
  // hooks give at most one issue.
  if (!r.globalHooks.conflict.empty())
    add("global_hooks_overridden",
        "global core.hooksPath points at " + r.globalHooks.conflict + " instead of VORN",
        "run `vorn init --global` (VORN chains to each repo's own hooks)");
  else if (r.globalHooks.needsRepair)
    add("global_hooks_incomplete", "machine-wide VORN hooks are incomplete", "run `vorn init --global`");
  if (r.repoHooksUnreachable > 0)
    add("repo_hooks_unreachable", fmt::format("{} registered repo hooks unreachable", r.repoHooksUnreachable),
        "remove stale repo registrations or restore the missing repos");
  if (r.repoHooksMissing > 0)
    add("repo_hooks_missing",
        fmt::format("{} registered repo lifecycle hook sets missing", r.repoHooksMissing),
        "run `vorn init` in each registered repo");
  if (uploadAuthFails(r)) {
    if (IsBlank(r.uploadAuthError))
      add("upload_auth_missing", "upload auth missing", "run `vorn auth login`");
    else
      add("upload_auth_invalid", "upload auth invalid", r.uploadAuthError);
  }
  if (cursorFails(r))
    add("cursor_vscdb_missing", "Cursor state.vscdb missing",
        IsBlank(r.cursorPath) ? std::string("open Cursor once so VORN can read state.vscdb")
                              : "check Cursor state.vscdb at " + r.cursorPath);
  if (r.failedUploads > 0)
    add("capture_upload_failing", fmt::format("{} staged capture row(s) failed to upload", r.failedUploads),
        IsBlank(r.uploadError) ? std::string("run `vorn capture sync` to see the failure") : r.uploadError);
  if (r.diskWarn)
    add("disk_low", fmt::format("disk free low: {} GB", r.diskFreeGB),
        "free disk space before running more capture jobs");
  return out;
}

// The primary repository's fields come first because the trailer and executable checks need its
// root.
captureDoctorJSON captureDoctorStatus(const Context& ctx, const std::string& root) {
  captureDoctorJSON record;
  const std::vector<captureRepoRootCandidate> candidates = captureRepoRootCandidates();
  captureHookState primary = capturePrimaryHookStatus(ctx, root);
  record.hookApplicable = primary.applicable;
  record.hookInstalled = primary.installed;
  record.hookOptedOut = primary.optedOut;
  record.repoRoot = primary.root;
  record.hookLeft = primary.left;
  if (primary.applicable) findCommitsWithoutTrailer(ctx, primary.root, record);
  if (primary.installed) {
    // As the scripts themselves will look, in the folder git runs them from.
    if (auto dir = hooks::ResolveHooksDir(ctx.stop, primary.root))
      record.hookVORNMissing = !hooks::hookScriptsFindVORN(*dir, primary.root);
  }
  captureRegisteredRepoHooks(ctx, candidates, record);
  captureGlobalHookStatus(ctx, record);
  captureUploadAuth(ctx, record);
  record.cloudConfigured = !cloud::CloudURL().empty();
  captureStaging(record);
  if (auto path = ingest::cursor::DefaultVSCDBPath()) {
    // The path is recorded even when the file is missing, so that the report can say where it was
    // looked for.
    record.cursorPath = *path;
    record.cursorReachable = base::files::Exists(*path);
    // <config>/Cursor/User/globalStorage/state.vscdb
    record.cursorInstalled = record.cursorReachable ||
                             base::files::IsDir(base::path::Dir(base::path::Dir(base::path::Dir(*path))));
  }
  diskFree disk = diskFreeGB();
  record.diskFreeGB = disk.gb;
  record.diskWarn = disk.warn;
  record.diskUsedBytes = vornStorageDiskUsedBytes();
  // Both calls must stay behind every step above: they read the finished record, and a field
  // filled later would be missing from the verdict and the issues.
  record.ok = captureDoctorOK(record);
  record.issues = captureDoctorIssues(record);
  return record;
}

void printCaptureDoctor(std::ostream& out, const captureDoctorJSON& r) {
  // The order of the cases decides the text: the opt-out comes before any warning, and the primary
  // repository's own trouble before the registered ones. The last case is reached only when the
  // primary repository has none, and reads for example "warn: 1 missing, 2 unreachable of 5
  // repos".
  std::string hooksLine;
  if (r.hookApplicable && !r.hookInstalled && r.hookOptedOut)
    hooksLine = "off: this repository opted out (git config vorn.enabled false)";
  else if (r.hookApplicable && !r.hookInstalled && !r.hookLeft.empty())
    hooksLine = warnText(": " + std::to_string(r.hookLeft.size()) + " left to someone else's hook, as below");
  else if (r.hookApplicable && !r.hookInstalled)
    hooksLine = warnText(": run `vorn init` in this repo");
  else if (r.hookApplicable && r.hookVORNMissing)
    hooksLine = warnText(": they find no vorn executable to call, so commits get no revision id; " +
                         std::string(kPutVORNOnSearchPath));
  else if (r.repoHooksOK)
    // Outside a repository, registered ones or none: their failures would be the next line's.
    hooksLine = r.hookApplicable ? ts::Success("ok")
                                 : std::string("not checked: run `vorn doctor` inside a git repo");
  else
    hooksLine = warnText(fmt::format(": {} missing, {} unreachable of {} repos", r.repoHooksMissing,
                                     r.repoHooksUnreachable, r.repoHooksTotal));
  out << ts::LabelValue("Hooks installed", hooksLine) << "\n";
  // These are the lines that "as below" in the hooks text promises, so this condition has to match
  // the one that chose that text.
  if (r.hookApplicable && !r.hookInstalled && !r.hookOptedOut)
    for (const auto& l : r.hookLeft) out << leftHookText(l);
  if (!r.commitsWithoutTrailer.empty())
    out << ts::LabelValue(
               "Commits without id",
               warnText(fmt::format(": {} on {}{} carry no revision trailer, so vorn's hooks did not run "
                                    "for them ({}); {}",
                                    r.commitsWithoutTrailer.size(), r.branch,
                                    r.commitsWithoutTrailerPushed == 0
                                        ? std::string()
                                        : fmt::format(" ({} pushed)", r.commitsWithoutTrailerPushed),
                                    base::Join(r.commitsWithoutTrailer, "; "),
                                    commitsWithoutTrailerMend(r).empty()
                                        ? "published on the default branch, they stay as they are"
                                        : "`" + commitsWithoutTrailerMend(r) + "` gives each one")))
        << "\n";
  if (const size_t gone = goneRegistrations(r); gone > 0)
    out << ts::LabelValue("Registered",
                          fmt::format("{} repo folder(s) gone; `vorn doctor --fix` forgets them", gone))
        << "\n";

  // Stays empty when global hooks are neither enabled nor in trouble, and then no line is printed,
  // as they are optional.
  std::string global;
  if (!r.globalHooks.conflict.empty())
    global = warnText(": core.hooksPath points at " + r.globalHooks.conflict +
                      "; run `vorn init --global` to restore");
  else if (r.globalHooks.needsRepair)
    global = warnText(": incomplete; run `vorn init --global`");
  else if (r.globalHooks.enabled)
    global = okText(": " + r.globalHooks.dir);
  if (!global.empty()) out << ts::LabelValue("Global hooks", global) << "\n";

  std::string upload;
  if (r.uploadAuthed)
    upload = okText(": " + r.uploadAPI);
  else if (uploadAuthFails(r))
    upload = warnText(
        ": " + (IsBlank(r.uploadAuthError) ? std::string("run `vorn auth login`") : r.uploadAuthError));
  else
    upload = std::string(kNoCloudUploadText);
  out << ts::LabelValue("Upload", upload) << "\n";

  // A backlog is ordinary work still to be done, so it is printed plain, neither as ok nor as a
  // warning.
  const int64_t pending = r.pendingExtracts + r.pendingSessions;
  out << ts::LabelValue("Staging backlog",
                        pending != 0 ? fmt::format("{} pending", pending) : okText(": 0 pending"))
      << "\n";

  // Printed without a warning mark, in keeping with the verdict, which ignores these rows. The
  // factor turns milliseconds into nanoseconds: 172,800,000 becomes 172,800,000,000,000, well
  // within 64 bits.
  if (r.staleStagedRows > 0)
    out << ts::LabelValue(
               "Stranded staging rows",
               fmt::format("{} row(s) staged over {} ago and never attested; they will not upload",
                           r.staleStagedRows, cloud::formatDuration(kStaleStagedRowAgeMS * 1000000)))
        << "\n";

  if (r.failedUploads > 0) {
    // The parts add up to a text such as ": 3 row(s) failing, 1 gave up after N attempts: <last
    // error>", with the middle and the end left out when there is nothing to say.
    std::string v = fmt::format(": {} row(s) failing", r.failedUploads);
    if (r.exhaustedUploads > 0)
      v += fmt::format(", {} gave up after {} attempts", r.exhaustedUploads, storage::MaxUploadAttempts);
    if (!IsBlank(r.uploadError)) v += ": " + r.uploadError;
    out << ts::LabelValue("Upload errors", warnText(v)) << "\n";
  }

  if (cursorFails(r))
    out << ts::LabelValue("Cursor", warnText(": state.vscdb missing at " + r.cursorPath +
                                             "; open Cursor once so VORN can read its sessions"))
        << "\n";
  else if (r.cursorReachable)
    out << ts::LabelValue("Cursor", okText(": " + r.cursorPath)) << "\n";
  else
    out << ts::LabelValue("Cursor", "not installed: no Cursor sessions to capture") << "\n";

  // The shift rounds down to whole GiB, so anything below one prints as 0GB and 1.9 GiB prints as
  // 1GB.
  const int64_t used = r.diskUsedBytes;
  out << ts::LabelValue("Disk used", fmt::format("{}GB", used > 0 ? used >> 30 : 0)) << "\n";
}

}  // namespace vorn::cli
