#pragma once
// The capture upload outbox: captured extracts and sessions are staged here, marked shareable
// once the user's identity accepts sharing, listed for upload, and their upload outcome kept.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"

namespace vorn::storage {

// A row with this many failed uploads is no longer offered for upload.
inline constexpr int64_t MaxUploadAttempts = 5;

// In these records an empty text, 0 or empty bytes stands for NULL in the optional columns.
struct StagedExtract {
  std::string ID;
  std::string RepoRoot;
  std::string RefRange;
  std::string PayloadJSON;  // bytes
  int64_t CreatedAt = 0;
  std::string RevisionID;
  std::string ContentHash;
  int64_t ShareableAt = 0;
  std::string AcceptorName;
  std::string AcceptorEmail;
  int64_t AttestedAt = 0;
};

// A shareable extract as the upload lists it: the row without its payload, and the key its
// payload is read by (ExtractPayload). Rows listed with the same key carry the same stored
// payload.
struct ListedExtract {
  StagedExtract Row;  // PayloadJSON left empty
  std::string PayloadKey;
};

// A payload too long to hold in memory twice: its length, and a function that hands its bytes,
// in order, to the given writer (it may be called more than once).
struct PayloadStream {
  int64_t Bytes = 0;
  std::function<Status(const std::function<Status(std::string_view)>&)> Read;
};

struct StagedSession {
  std::string ID;
  std::string SessionID;
  std::string Tool;
  std::string PayloadJSON;              // bytes
  std::optional<PayloadStream> Stream;  // when set, the payload instead of PayloadJSON
  std::string RawBlob;                  // bytes
  std::string SourcePath;
  int64_t SourceBytes = 0;
  int64_t SourceMTime = 0;  // Unix ms
  int64_t BadLines = 0;
  int64_t CreatedAt = 0;
  std::string RevisionID;
  std::string ContentHash;
  int64_t ShareableAt = 0;
  std::string AcceptorName;
  std::string AcceptorEmail;
  int64_t AttestedAt = 0;
  // Set only when the payload is the complete parse of its source: what names that source, as
  // it was parsed. Staging a row without it removes the one stored.
  std::string CompleteParse;
};

// A staged session row as it is stored, for a caller that writes nothing when staging it again
// would change nothing. Blank texts and NULL read alike.
struct StoredSession {
  std::string SessionID;
  std::string Tool;
  std::string SourcePath;
  std::string RevisionID;
  std::string ContentHash;
  int64_t SourceBytes = 0;
  int64_t SourceMTime = 0;
  int64_t BadLines = 0;
  // As the last staging of the row set it; empty when none did, or the payload's length is not
  // the one staged with it.
  std::string CompleteParse;
};

// Whether StageSession(row) would leave stored as it is but for its staging time, given a
// payload the same as the stored one.
bool RestagesAlike(const StoredSession& stored, const StagedSession& row);

// Who accepted sharing, from the repository's git identity.
struct CaptureAttestation {
  std::string Name;
  std::string Email;
};

struct CaptureUploadFailures {
  int64_t Extracts = 0;  // rows with an upload error and no upload
  int64_t Sessions = 0;
  int64_t ExhaustedRows = 0;  // of those, rows with at least MaxUploadAttempts attempts
  std::string LastError;
  std::string LastErrorTable;  // "capture_extracts" or "capture_sessions"
  int64_t Total() const { return Extracts + Sessions; }
};

struct CaptureBacklogCounts {
  int64_t Extracts = 0;
  int64_t Sessions = 0;
};

// Lower-case hex SHA-256 of the payload, 64 characters.
std::string PayloadContentHash(std::string_view payload);
// "<revision id>-<first 24 characters of the hash>", empty when either is blank.
std::string CaptureRowID(std::string_view revisionID, std::string_view contentHash);
// "src-" and 24 hex characters naming one session source; empty when path and id are blank.
std::string SessionSourceRowID(std::string_view tool, std::string_view sourcePath,
                               std::string_view sessionID);

class CaptureStager {
 public:
  virtual ~CaptureStager() = default;
  virtual Result<int64_t> MarkExtractShareable(const std::vector<std::string>& revisionIDs,
                                               const CaptureAttestation& att) = 0;
  virtual Status MarkExtractUploaded(std::string_view id) = 0;
  virtual Result<int64_t> MarkExtractsShareableByID(const std::vector<std::string>& ids,
                                                    const CaptureAttestation& att) = 0;
  virtual Result<int64_t> MarkSessionShareable(const std::vector<std::string>& revisionIDs,
                                               const CaptureAttestation& att) = 0;
  virtual Status MarkSessionUploaded(std::string_view id) = 0;
  virtual Result<int64_t> MarkSessionsShareableByID(const std::vector<std::string>& ids,
                                                    const CaptureAttestation& att) = 0;
  virtual Result<int64_t> MarkSessionsShareableForSourcesOf(const std::vector<std::string>& ids,
                                                            const CaptureAttestation& att) = 0;
  virtual Result<std::vector<StagedExtract>> PendingExtracts() = 0;
  virtual Result<std::vector<StagedSession>> PendingSessions() = 0;
  virtual Result<std::vector<StagedSession>> RawSessions() = 0;
  virtual Status SetExtractUploadError(std::string_view id, std::string_view message) = 0;
  virtual Status SetSessionSourceFingerprint(std::string_view id, std::string_view contentHash,
                                             int64_t sourceBytes, int64_t sourceMTime) = 0;
  virtual Status SetSessionUploadError(std::string_view id, std::string_view message) = 0;
  virtual Result<std::vector<StagedExtract>> ShareableExtracts() = 0;
  virtual Result<std::vector<StagedSession>> ShareableSessions() = 0;
  virtual Status StageExtract(const StagedExtract& row) = 0;
  // The rows of one push, which all carry payload: it is stored once, and each row stands as
  // StageExtract would stage it with that payload (the rows' own PayloadJSON is not read). All
  // of them are staged, or none.
  virtual Status StageExtracts(std::string_view payload, const std::vector<StagedExtract>& rows) = 0;
  // The rows ShareableExtracts lists, in its order, without their payloads.
  virtual Result<std::vector<ListedExtract>> ShareableExtractRows() = 0;
  // The payload of a listed extract, by its key.
  virtual Result<std::string> ExtractPayload(std::string_view payloadKey) = 0;
  // MarkExtractUploaded and SetExtractUploadError of many rows, in one transaction.
  virtual Status MarkExtractsUploaded(const std::vector<std::string>& ids) = 0;
  virtual Status SetExtractsUploadError(const std::vector<std::string>& ids, std::string_view message) = 0;
  virtual Status StageSession(const StagedSession& row) = 0;
  // The session row with this id, its payload left out; none when there is no such row, and none
  // from a stager that cannot tell (its callers then stage as ever).
  virtual Result<std::optional<StoredSession>> StoredSessionRow(std::string_view id) {
    (void)id;
    return std::optional<StoredSession>();
  }
};

class CaptureStage final : public CaptureStager {
 public:
  explicit CaptureStage(DB db) : db_(std::move(db)) {}

  Result<int64_t> MarkExtractShareable(const std::vector<std::string>& revisionIDs,
                                       const CaptureAttestation& att) override;
  Status MarkExtractUploaded(std::string_view id) override;
  Result<int64_t> MarkExtractsShareableByID(const std::vector<std::string>& ids,
                                            const CaptureAttestation& att) override;
  Result<int64_t> MarkSessionShareable(const std::vector<std::string>& revisionIDs,
                                       const CaptureAttestation& att) override;
  Status MarkSessionUploaded(std::string_view id) override;
  Result<int64_t> MarkSessionsShareableByID(const std::vector<std::string>& ids,
                                            const CaptureAttestation& att) override;
  Result<int64_t> MarkSessionsShareableForSourcesOf(const std::vector<std::string>& ids,
                                                    const CaptureAttestation& att) override;
  Result<std::vector<StagedExtract>> PendingExtracts() override;
  Result<std::vector<StagedSession>> PendingSessions() override;
  Result<std::vector<StagedSession>> RawSessions() override;
  Status SetExtractUploadError(std::string_view id, std::string_view message) override;
  Status SetSessionSourceFingerprint(std::string_view id, std::string_view contentHash, int64_t sourceBytes,
                                     int64_t sourceMTime) override;
  Status SetSessionUploadError(std::string_view id, std::string_view message) override;
  Result<std::vector<StagedExtract>> ShareableExtracts() override;
  Result<std::vector<StagedSession>> ShareableSessions() override;
  Status StageExtract(const StagedExtract& row) override;
  Status StageExtracts(std::string_view payload, const std::vector<StagedExtract>& rows) override;
  Result<std::vector<ListedExtract>> ShareableExtractRows() override;
  Result<std::string> ExtractPayload(std::string_view payloadKey) override;
  Status MarkExtractsUploaded(const std::vector<std::string>& ids) override;
  Status SetExtractsUploadError(const std::vector<std::string>& ids, std::string_view message) override;
  Status StageSession(const StagedSession& row) override;
  Result<std::optional<StoredSession>> StoredSessionRow(std::string_view id) override;

  // Fills out as it goes: on a failing query the counts read so far stay in out.
  Status UploadFailures(CaptureUploadFailures& out);
  // Rows of both tables never marked shareable, not uploaded, created before cutoffMS.
  Result<int64_t> StaleStagedRows(int64_t cutoffMS);

  DB& db() { return db_; }

 private:
  Result<int64_t> MarkShareable(std::string_view table, std::string_view column,
                                const std::vector<std::string>& values, const CaptureAttestation& att);
  DB db_;
};

// Open() and a CaptureStage over the handle; Open's error unchanged.
Result<CaptureStage> OpenCaptureStager();
// OpenCaptureStager, then UploadFailures; partial counts stay in out on a failure.
Status CaptureUploadFailureCounts(CaptureUploadFailures& out);
// OpenCaptureStager, then the number of rows ShareableExtracts and ShareableSessions return.
Result<CaptureBacklogCounts> PendingCaptureCounts();

}  // namespace vorn::storage
