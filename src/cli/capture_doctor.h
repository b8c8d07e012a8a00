#pragma once
// The capture health check: can push-time capture work on this machine (hooks, upload
// credentials, the staging backlog, Cursor's database, disk space)? It only reads.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/context.h"
#include "hooks/hooks.h"

namespace vorn::cli {

inline constexpr int64_t kStaleStagedRowAgeMS = 48LL * 60 * 60 * 1000;
inline constexpr uint64_t kDiskWarnBytes = 10ULL << 30;

struct repoHookDoctorJSON {
  std::string repoRoot;
  bool hookInstalled = false;
  bool gitReachable = false;
  std::string error;
  // Neither fails the verdict: the folder no longer exists (`doctor --fix` forgets it), or the
  // repository opted out (vorn.enabled false).
  bool gone = false;
  bool optedOut = false;
};

struct globalHookDoctorJSON {
  std::string dir;
  bool enabled = false;
  bool installed = false;
  std::string configuredPath;
  std::string conflict;
  bool needsRepair = false;
};

struct captureIssueJSON {
  std::string code;
  std::string severity;
  std::string message;
  std::string action;
};

struct captureDoctorJSON {
  bool hookInstalled = false;
  bool hookApplicable = false;
  // The installed scripts would find no vorn executable to call: every commit goes through
  // without a trailer.
  bool hookVORNMissing = false;
  // The primary repository opted out (vorn.enabled false): hooks it lacks are no failure.
  bool hookOptedOut = false;
  std::string repoRoot;
  std::vector<repoHookDoctorJSON> repoHooks;
  int64_t repoHooksTotal = 0;
  int64_t repoHooksMissing = 0;
  int64_t repoHooksUnreachable = 0;
  bool repoHooksOK = true;
  globalHookDoctorJSON globalHooks;
  bool uploadAuthed = false;
  std::string uploadAPI;
  std::string uploadAuthError;
  // Cloud endpoints are set (built in or VORN_CLOUD_URL). Without them nothing can sign in and
  // the publish outbox never uploads, so missing upload credentials are no failure.
  bool cloudConfigured = false;
  int64_t pendingExtracts = 0;
  int64_t pendingSessions = 0;
  int64_t failedUploads = 0;
  int64_t exhaustedUploads = 0;
  std::string uploadError;
  int64_t staleStagedRows = 0;
  bool cursorReachable = false;
  // Cursor's own folder (the one holding User/) exists: only then is a missing state.vscdb a
  // failure; a machine without Cursor has nothing to read.
  bool cursorInstalled = false;
  std::string cursorPath;
  int64_t diskFreeGB = 0;
  bool diskWarn = false;
  // Not among this record's keys: the doctor's statistics carry it.
  int64_t diskUsedBytes = 0;
  // Not among its keys either: the primary repository's slots that someone else's hook holds
  // without vorn's part (commit-msg aside), said as init says them.
  std::vector<hooks::LeftHook> hookLeft;
  // The checked-out branch's commits this clone made that carry no revision trailer, pushed or
  // not, newest first, above its newest one that does: vorn's hooks did not run for them (a hook
  // manager removed, the scripts deleted). "<short id> <subject>" each.
  std::vector<std::string> commitsWithoutTrailer;
  size_t commitsWithoutTrailerPushed = 0;  // of them, those a remote-tracking branch holds
  std::string commitsWithoutTrailerBase;   // the commit below them: what a rebase that mends them starts from
  std::string branch;                      // the checked-out branch they are on
  bool branchIsDefault = false;            // the repository's default branch, which others share
  std::vector<captureIssueJSON> issues;
  bool ok = false;
};

// The Upload line where no cloud endpoints are set and no older upload credentials exist: said
// once, for the upload, staging and outbox lines alike.
inline constexpr std::string_view kNoCloudUploadText =
    "off: this build has no cloud endpoints, so nothing is uploaded; staged sessions (the staging backlog) "
    "and "
    "review bundles (the publish outbox) stay on this machine until VORN_CLOUD_URL names a cloud";

// The error of a registered repository whose folder no longer exists.
inline constexpr std::string_view kGoneRegistrationText = "folder is gone; `vorn doctor --fix` forgets it";

base::json::OJson ToJSON(const captureDoctorJSON& record);

// The record for root (blank: the working directory's repository; outside one, none, and the
// registered repositories are only entries). Every sub-check degrades to its empty value; it
// never fails.
captureDoctorJSON captureDoctorStatus(const Context& ctx, const std::string& root);
void printCaptureDoctor(std::ostream& out, const captureDoctorJSON& record);
std::vector<captureIssueJSON> captureDoctorIssues(const captureDoctorJSON& record);
// "ok" from the record's findings.
bool captureDoctorOK(const captureDoctorJSON& record);

// The command that gives each of those commits a trailer.
std::string commitsWithoutTrailerMend(const captureDoctorJSON& record);

// ---- steps, exposed for tests ----

struct captureRepoRootCandidate {
  std::string root;
  bool reportUnreachable = false;
};

struct captureHookState {
  bool applicable = false;
  std::string root;
  bool installed = false;
  bool optedOut = false;              // asked only where the hooks are not installed
  std::vector<hooks::LeftHook> left;  // slots someone else's hook holds without vorn's part
};

// The top-level directory of the repository holding path (git, 2 s limit); none on failure.
std::optional<std::string> resolveGitRoot(const Context& ctx, const std::string& path);
captureHookState captureHookStatus(const Context& ctx, const std::string& path);
// The initialised repositories, else every known one; none on any store error.
std::vector<captureRepoRootCandidate> captureRepoRootCandidates();
// The registered entries and their counts into record.
void captureRegisteredRepoHooks(const Context& ctx, const std::vector<captureRepoRootCandidate>& candidates,
                                captureDoctorJSON& record);

struct diskFree {
  int64_t gb = 0;
  bool warn = false;
};
// From the blocks available to unprivileged users and the block size.
diskFree diskFreeFromBlocks(uint64_t blocksAvailable, uint64_t blockSize);
// The home volume's free space; zero and no warning when it cannot be read.
diskFree diskFreeGB();
// Bytes of the files under the home directory (links, folders and database backups left out).
int64_t vornStorageDiskUsedBytes();

}  // namespace vorn::cli
