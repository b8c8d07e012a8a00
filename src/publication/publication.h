#pragma once
// The publication outbox: review artifacts of pushes kept as item files under
// <home>/publish-outbox, uploaded later by one drain at a time, and readable copies under
// <home>/reviews.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cloud/artifact.h"
#include "vcs/push_services.h"

namespace vorn::publication {

using Context = std::stop_token;
using cloud::Artifact;
using cloud::Uploader;

inline constexpr int64_t maxUploadAttempts = 5;
inline constexpr int64_t defaultDrainLimit = 20;
// An outbox item file larger than this is never read: the drain counts it as failed.
inline constexpr size_t maxQueueItemBytes = 32 << 20;

struct QueueAttestation {
  std::string ContentHash;    // SHA-256 of the queued artifact's compact JSON; never sent
  std::string AcceptorName;   // omitted when empty
  std::string AcceptorEmail;  // omitted when empty
  int64_t CreatedAt = 0;
};

// One outbox file.
struct QueueItem {
  std::string ID;
  std::string Status;  // "pending", "uploading" or "failed"
  cloud::Artifact Artifact;
  QueueAttestation Attestation;
  int64_t CreatedAt = 0;
  int64_t Attempts = 0;
  int64_t LastAttemptAt = 0;  // omitted when 0
  std::string LastError;      // omitted when empty
};

struct QueueStatus {
  int64_t Pending = 0;
  int64_t Failed = 0;
  int64_t Uploading = 0;
  int64_t OldestAt = 0;     // omitted when 0
  std::string LastError;    // omitted when empty
  int64_t LastErrorAt = 0;  // omitted when 0
  std::string OutboxPath;   // omitted when empty
  bool UploadRunning = false;
  // Item files no upload can carry (too large, or not an item), by file name: kept where they
  // are, counted as failed, never uploaded nor deleted. Omitted when empty.
  std::vector<std::string> SetAside;
};

// What queuing reports; empty when queuing failed.
struct QueuedArtifact {
  bool Queued = false;
  std::string QueueID;
  std::string QueuePath;
  std::string IndexStatus;
  std::string ArtifactPath;
  cloud::Artifact Artifact;
};

struct DrainResult {
  int64_t Uploaded = 0;
  int64_t Failed = 0;
  int64_t Pending = 0;
};

// git's user.name and user.email as the caller has read them (empty when unset).
struct Acceptor {
  std::string Name;
  std::string Email;
};

// Builds the push's review bundle, attests it with the repository's git identity (acceptor, when
// the caller has read it; else asked of git) and queues it. The bundle reads db when given.
vorn::Result<QueuedArtifact> EnqueuePush(Context ctx, const vcs::PushResult& push,
                                         const std::optional<Acceptor>& acceptor = std::nullopt,
                                         storage::DB* db = nullptr);
// Queues the artifact (a re-queue of the same id keeps its first queuing time and attempts) and
// writes its local copy. An item a drain is uploading right now is left as it is.
vorn::Result<QueuedArtifact> EnqueueArtifact(Context ctx, const QueueAttestation& attestation,
                                             Artifact artifact);
// Uploads queued items oldest first, at most limit of them (0 or less: 20), under the upload lock.
// Once ctx is stopped the items not yet uploaded stay queued as they were and count as pending.
// An item file that cannot be read as an item is set aside (counted as failed) and the rest
// drain past it.
vorn::Result<DrainResult> DrainQueuedUploads(Context ctx, const Uploader* uploader, int64_t limit);
vorn::Result<QueueStatus> QueuedUploadStatus();
// Writes <home>/reviews/<name>.json and returns its path.
vorn::Result<std::string> WriteLocalArtifact(const Artifact& artifact);
// The same with the artifact's JSON built already.
vorn::Result<std::string> writeLocalArtifact(const Artifact& artifact, const base::json::OJson& json);
// The same with the file's text made already (EncodeFile of the artifact's JSON).
vorn::Result<std::string> writeLocalText(const Artifact& artifact, const std::string& text);

base::json::OJson ToJSON(const QueueStatus& s);
base::json::OJson ToJSON(const QueueItem& item);
vorn::Result<QueueItem> QueueItemFromJSON(const base::json::Json& v);

// ---- internals, exposed for tests ----

struct uploadLock {
  int64_t StartedAt = 0;
  int64_t PID = 0;
};

std::string queueItemID(const QueueAttestation& attestation, const Artifact& artifact);
std::string shortClean(std::string_view value);
std::string localArtifactFilename(const Artifact& artifact);
std::string sanitizeArtifactName(std::string_view value);
std::optional<uploadLock> parseUploadLock(std::string_view text);
// An upload attempt or a lock started at millis (0: never) is stale after ten minutes.
bool staleUpload(int64_t millis);
bool uploadLockActive();
vorn::Result<std::string> outboxDir();
vorn::Result<std::string> uploadLockPath();
vorn::Result<std::vector<QueueItem>> loadQueueItems();
// Lower-case hex SHA-256 of the artifact's compact JSON.
vorn::Result<std::string> artifactContentHash(const Artifact& artifact);

}  // namespace vorn::publication
