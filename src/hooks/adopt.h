#pragma once
// The adopted publication of a push: the push record of a push that plain git performs, built
// from git in the pre-push hook, and the queuing of its review artifact.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hooks/hooks.h"
#include "publication/publication.h"
#include "storage/capture_stage.h"
#include "vcs/git_config.h"
#include "vcs/push_services.h"

namespace vorn::hooks {

struct AdoptPushOptions {
  std::string RepoRoot;
  std::string Remote;
  std::string LocalRef;  // from the pre-push standard input, e.g. refs/heads/main
  std::string HeadSHA;
  std::string RefRange;
  // The repository as ResolveVORNRepoAtPath gave it for this push; absent: resolved here.
  std::optional<vcs::RepoInfo> Resolved;
  // The push's configuration read (remote URL, identity); absent: git is asked.
  const vcs::PushSettings* Settings = nullptr;
  // The push's commits of RefRange as its capture read them; absent: git is asked.
  std::optional<std::vector<vcs::PushedCommit>> Commits;
  // Otherwise the commits described already, by id, that git is not asked for again.
  const std::map<std::string, vcs::PushedCommit>* Known = nullptr;
  // The push's database handle, which the bundle reads; absent: it opens its own.
  storage::DB* DB = nullptr;
};

// Queues the review artifact of the push; nothing is queued (and no error) without a head commit.
Result<publication::QueuedArtifact> EnqueueAdoptedPublication(Context ctx, const AdoptPushOptions& options);
Result<vcs::PushResult> buildAdoptPushResult(Context ctx, const AdoptPushOptions& options);

// "refs/heads/x" -> "x", "HEAD" -> "", anything else trimmed.
std::string branchNameFromRef(std::string_view localRef);

// The switches of the push's publication; set for any non-empty value.
bool adoptedPublicationSuppressed();  // VORN_SUPPRESS_ADOPTED_PUBLICATION
bool backgroundWorkersDisabled();     // VORN_DISABLE_BACKGROUND_WORKERS

// Whether a push starts the outbox worker: it queued an artifact, or the outbox holds pending
// or failed items.
bool shouldStartOutboxWorker(bool queued);

// `git -C <root> ...` from the search path, combined output trimmed. A ref or remote that
// begins with "-" never reaches git.
Result<std::string> gitRevParse(Context ctx, const std::string& root, const std::string& ref);
Result<std::string> gitCurrentBranch(Context ctx, const std::string& root);
Result<std::string> gitRemoteURL(Context ctx, const std::string& root, const std::string& remote);
Result<std::string> gitSymbolicRef(Context ctx, const std::string& root, const std::string& ref);
Result<std::string> gitConfigValue(Context ctx, const std::string& root, const std::string& key);
// user.name, then user.email; the first failure is returned.
Result<storage::CaptureAttestation> gitCaptureAttestation(Context ctx, const std::string& root);

}  // namespace vorn::hooks
