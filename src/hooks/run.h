#pragma once
#include <chrono>
// Everything a push does in git's pre-push hook, once per pushed ref: capture the agents'
// sessions of the pushed range, repair missing revision records, link sessions to changes,
// mark the staged rows shareable, queue the review artifact and start the upload workers.
// Every step's failure is kept as text in the outcome and the next step still runs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/matcher/hunk_link.h"
#include "capture/orchestrator/run.h"
#include "hooks/hooks.h"
#include "publication/publication.h"
#include "storage/capture_stage.h"
#include "vcs/git_config.h"
#include "vcs/service.h"

namespace vorn::hooks {

// How long a push waits in all for a database another process holds; what it could not stage
// by then is kept for the next push.
inline constexpr std::chrono::milliseconds kPushBusyWait{5000};

struct PushOptions {
  std::string RepoRoot;  // empty: the working directory
  std::string Remote;
  std::string RefRange;  // base..head or a single ref; may be empty
  std::string Base, Head;  // the ends when no range is given
  std::string LocalRef;  // from the pre-push standard input, e.g. refs/heads/main
  std::string HeadSHA;
  std::string HomeDir;   // empty: the user's home directory
  std::vector<std::string> Tools;  // empty: claude, codex, cursor
  // Where the repository of RepoRoot (or of the working directory) is, when the caller has
  // located it already; absent: located here.
  std::optional<vcs::GitPaths> Located;
};

struct PushOutcome {
  capture::orchestrator::RunResult Result;
  std::vector<std::string> RevisionIDs;
  std::string SkipReason, CaptureError, RecoveryError, ShareableError, AttachError, PublicationError;
  int64_t ShareableExtract = 0;
  int64_t ShareableSession = 0;
  int64_t AttachedSessions = 0;
  storage::CaptureUploadFailures UploadFailures;
  publication::Result Publication;
};

// Never fails: a push is never refused.
PushOutcome RunPush(Context ctx, const PushOptions& options);

// For the background sync: the ranges pushes kept, of every repository that has some, captured,
// linked and marked as the next push of that repository would (not while capture is paused nor
// for a repository that opted out). Never fails: the problems come back, one text each.
std::vector<std::string> CaptureKeptRanges(Context ctx, const std::string& homeDir = {});

// The replaceable steps of the pipeline (tests put their own in).
extern std::function<Status(const capture::orchestrator::RunOptions&, capture::orchestrator::RunResult&)> runCapture;
extern std::function<Result<std::vector<std::string>>(Context, const std::string& root, const std::string& range)>
    revisionIDsInGitRange;
extern std::function<Status(Context, const std::string& root, PushOutcome& outcome,
                            const std::vector<std::string>& revisionIDs, const storage::CaptureAttestation& acceptor)>
    markCaptureShareable;

// "abc..def" -> (abc, def); a single ref -> ("", ref); ends given -> those, head "HEAD" when empty.
std::pair<std::string, std::string> parseRefRange(const std::string& range, const std::string& base,
                                                  const std::string& head);

// Sessions the matcher linked to pushed hunks, attached to the changes of their commits.
Result<int> attachPushSessions(Context ctx, const std::string& root, const std::vector<capture::matcher::HunkLink>& links);

// Marks this push's staged rows shareable with the repository's git identity as acceptor (empty
// name and email when either is unset); the counts go into the outcome, also those made before
// a failure.
Status markShareable(Context ctx, const std::string& root, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs);
// The same with the acceptor the push has read already.
Status markShareable(Context ctx, const std::string& root, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs, const storage::CaptureAttestation& acceptor);
// The acceptor of the shareable marks: both values, or neither when one is unset.
storage::CaptureAttestation attestationOf(const vcs::GitIdentity& identity);

}  // namespace vorn::hooks
