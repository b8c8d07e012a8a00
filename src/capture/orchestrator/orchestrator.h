#pragma once
// What staging captured sessions shares: the session payload, its redaction, the one-row
// staging of a session, and the schema-drift report of a parse.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/event.h"
#include "capture/inventory.h"
#include "storage/capture_stage.h"
#include "telemetry/telemetry.h"

namespace vorn::capture::orchestrator {

// The payload of a capture_sessions row.
struct StagedSession {
  std::string SessionID;
  std::string Tool;
  std::vector<SessionEvent> Events;
};

// {"sessionID", "tool", "events"} as compact JSON; events in their JSON form (an empty list,
// never null).
Result<std::string> EncodeStagedSession(const StagedSession& s);
Result<StagedSession> DecodeStagedSession(std::string_view payload);

// Bytes written to an unnamed temp file and read back in order: a long payload on its way into
// its row without being held in memory.
class Spool {
 public:
  // The file lives in dir (the database's folder: the same disk) and vanishes with the object.
  static Result<std::shared_ptr<Spool>> Create(const std::string& dir);
  // A spool beside the database; null when none can be made (the payload then stays in memory).
  static std::shared_ptr<Spool> BesideDatabase();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();
  Status Write(std::string_view bytes);
  int64_t Size() const { return size_; }
  // fn(chunk) over the bytes written, in order.
  Status Read(const std::function<Status(std::string_view)>& fn) const;

 private:
  explicit Spool(int fd) : fd_(fd) {}
  int fd_;
  int64_t size_ = 0;
};

// Writes a session payload one event at a time, so a long transcript is never held twice: in
// memory, or, with a spool, in memory up to a few megabytes and beyond that through a small buffer
// into the spool.
class SessionPayloadWriter {
 public:
  SessionPayloadWriter(std::string_view sessionID, std::string_view tool);
  SessionPayloadWriter(std::string_view sessionID, std::string_view tool, std::shared_ptr<Spool> spool);
  Status Add(const SessionEvent& ev);
  // count events already encoded as Add encodes them, joined by commas.
  Status AddEncoded(std::string_view events, size_t count);
  size_t Count() const { return count_; }
  // Whether bytes went to the spool; until they do, Finish gives the whole payload.
  bool Spilled() const { return spool_ && spool_->Size() > 0; }
  // Room for events of about this many bytes of text, so that a payload held in memory is not
  // copied while it grows (room never written costs no memory).
  void Reserve(size_t textBytes);
  std::string Finish() &&;  // the payload of a writer that has not spilled; the writer is spent
  // The payload of a writer with a spool, for storage::StagedSession::Stream.
  Result<storage::PayloadStream> FinishStream() &&;

 private:
  Status flush(bool always);
  std::string out_;
  std::shared_ptr<Spool> spool_;
  size_t count_ = 0;
};

// The bytes of an event's texts and raw values: what its JSON form is about the size of.
size_t TextBytes(const SessionEvent& ev);

// The transcript file's fingerprint: SHA-256 of its bytes, their number and its modification
// time (Unix ms, 0 when it cannot be examined). Empty when there is no file.
struct Fingerprint {
  std::string Hash;
  int64_t Bytes = 0;
  int64_t MTimeMS = 0;
};
// The modification time of a file in Unix ms; 0 when it cannot be examined.
int64_t FileMTimeMS(const std::string& path);
// The fingerprint of a file read in pieces; empty when it cannot be read.
Fingerprint FileFingerprint(const std::string& path);

// Old and new text, prompt context and every string value inside Raw through Redact.
Status RedactEvent(SessionEvent& ev);

// The session row StageSessionRow stages, its payload left out: id from tool, source path and
// session id (empty when all are blank; staging then makes a random one), the first non-blank
// revision id, the fingerprint.
storage::StagedSession SessionRow(const std::string& sessionID, const std::string& tool,
                                  const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                  const std::vector<std::string>& revisionIDs);

// Stages one session row: id from tool, source path and session id (a random one when both
// are blank), the first non-blank revision id, the content hash of the fingerprint. Returns
// the row id.
Result<std::string> StageSessionRow(storage::CaptureStager& stager, const std::string& sessionID,
                                    const std::string& tool, std::string payloadJSON,
                                    const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                    const std::vector<std::string>& revisionIDs);
// The same with a streamed payload.
Result<std::string> StageSessionRow(storage::CaptureStager& stager, const std::string& sessionID,
                                    const std::string& tool, storage::PayloadStream payload,
                                    const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                    const std::vector<std::string>& revisionIDs);

// One schema-drift record per tool that has unmapped paths.
void EmitSchemaDrift(telemetry::Client& client, const InventoryCollector& inventory);

// Raw transcript bytes of a named tool, as parsers::ParseBytes reads them.
Result<std::vector<SessionEvent>> ParseRawBytes(std::string_view tool, const std::string& sourcePath,
                                                std::string_view raw, const std::string& repoRoot,
                                                InventoryCollector* inventory, int64_t& badLines);

}  // namespace vorn::capture::orchestrator
