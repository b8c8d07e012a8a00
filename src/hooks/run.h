#pragma once
#include <chrono>
// Everything a push does in git's pre-push hook, once for the whole push: capture the agents'
// sessions of each pushed range, repair missing revision records, link sessions to changes,
// mark the staged rows shareable, queue the review artifacts and start the upload workers.
// Every step's failure is kept as text in the outcome and the next step still runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/matcher/hunk_link.h"
#include "capture/orchestrator/run.h"
#include "hooks/hooks.h"
#include "publication/publication.h"
#include "storage/capture_stage.h"
#include "storage/db.h"
#include "vcs/git_config.h"
#include "vcs/service.h"

namespace vorn::hooks {

// How long a push waits in all for a database another process holds: the database's own busy
// timeout. What it could not stage by then is kept for the next push.
inline constexpr std::chrono::milliseconds kPushBusyWait = storage::kBusyTimeout;

// One line of the pre-push hook's standard input.
struct PushedRef {
  std::string LocalRef, LocalSHA, RemoteRef, RemoteSHA;
};
// The lines of four fields; any other line is skipped.
std::vector<PushedRef> parsePushedRefs(std::string_view text);

// A range a push captures: the remote id..the local id, or the local id alone for a new ref.
struct PushRange {
  std::string RefRange, LocalRef, HeadSHA;
};
// The ranges of a push's refs, in git's order: a deletion and a tag have none, and a range
// listed already (many refs at one commit) is captured once.
std::vector<PushRange> pushRanges(const std::vector<PushedRef>& refs);

struct PushOptions {
  std::string RepoRoot;  // empty: the working directory
  std::string Remote;
  std::string RefRange;    // base..head or a single ref; may be empty
  std::string Base, Head;  // the ends when no range is given
  std::string LocalRef;    // from the pre-push standard input, e.g. refs/heads/main
  std::string HeadSHA;
  std::string HomeDir;             // empty: the user's home directory
  std::vector<std::string> Tools;  // empty: claude, codex, cursor
  // Where the repository of RepoRoot (or of the working directory) is, when the caller has
  // located it already; absent: located here.
  std::optional<vcs::GitPaths> Located;
  // The refs of the push as the pre-push hook reads them; present, they name the ranges and
  // RefRange, Base, Head, LocalRef and HeadSHA are not used.
  std::optional<std::vector<PushedRef>> Refs;
  // The store the caller opened (tuned for a hook) and keeps open for the push; absent: the
  // push opens its own.
  storage::DB* Opened = nullptr;
  // Where the caller started the push's first git child ahead (PrefetchPush): the push does not
  // start it again.
  vcs::Prefetch* Prefetched = nullptr;
};

struct PushOutcome {
  capture::orchestrator::RunResult Capture;  // what the range's capture found and staged
  std::vector<std::string> RevisionIDs;
  std::string SkipReason, CaptureError, RecoveryError, ShareableError, AttachError, PublicationError;
  int64_t ShareableExtract = 0;
  int64_t ShareableSession = 0;
  int64_t AttachedSessions = 0;
  storage::CaptureUploadFailures UploadFailures;
  publication::QueuedArtifact Publication;
  bool OptedOut = false;  // skipped because the repository opted out: nothing to say
  bool Captured = false;  // this range's capture staged what it found
};

// Never fails: a push is never refused. One outcome per range the push captures, in git's
// order of its refs (once-per-push findings, like earlier pushes' kept ranges and the upload
// failures, in the first); a skipped push has one outcome with its reason, a push of
// deletions and tags alone none. The transcripts are read once for all ranges.
std::vector<PushOutcome> RunPushRefs(Context ctx, const PushOptions& options);
// The push of the one range RefRange (or Base and Head) names.
PushOutcome RunPush(Context ctx, const PushOptions& options);
// Starts the git child that RunPushRefs of the same options reads first (the log of its one
// range), so that it runs while the command readies itself; for a paused capture, an opted-out
// repository or a push of no range or several, nothing.
void PrefetchPush(Context ctx, const PushOptions& options, vcs::Prefetch& prefetch);

// For the background sync: the ranges pushes kept, of every repository that has some, captured,
// linked and marked as the next push of that repository would (not while capture is paused nor
// for a repository that opted out). Never fails: the problems come back, one text each.
std::vector<std::string> CaptureKeptRanges(Context ctx, const std::string& homeDir = {});

// The replaceable steps of the pipeline (tests put their own in).
extern std::function<Status(const capture::orchestrator::RunOptions&, capture::orchestrator::RunResult&)>
    runCapture;
// The capture of a push of several ranges (runCapture serves a push of one).
extern std::function<std::vector<Status>(const capture::orchestrator::RunOptions&,
                                         const std::vector<capture::orchestrator::RangeEnds>&,
                                         std::vector<capture::orchestrator::RunResult>&)>
    runCaptureRanges;
extern std::function<Result<std::vector<std::string>>(Context, const std::string& root,
                                                      const std::string& range)>
    revisionIDsInGitRange;
extern std::function<Status(Context, const std::string& root, PushOutcome& outcome,
                            const std::vector<std::string>& revisionIDs,
                            const storage::CaptureAttestation& acceptor, storage::CaptureStage* stage)>
    markCaptureShareable;

// "abc..def" -> (abc, def); a single ref -> ("", ref); ends given -> those, head "HEAD" when empty.
std::pair<std::string, std::string> parseRefRange(const std::string& range, const std::string& base,
                                                  const std::string& head);

// Sessions the matcher linked to pushed hunks, attached to the changes of their commits.
Result<int> attachPushSessions(Context ctx, const std::string& root,
                               const std::vector<capture::matcher::HunkLink>& links);

// Marks this push's staged rows shareable with the repository's git identity as acceptor (empty
// name and email when either is unset); the counts go into the outcome, also those made before
// a failure.
Status markShareable(Context ctx, const std::string& root, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs);
// The same with the acceptor the push has read already, on the push's stage when given.
Status markShareable(Context ctx, const std::string& root, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs, const storage::CaptureAttestation& acceptor,
                     storage::CaptureStage* stage = nullptr);
// The acceptor of the shareable marks: both values, or neither when one is unset.
storage::CaptureAttestation attestationOf(const vcs::GitIdentity& identity);

}  // namespace vorn::hooks
