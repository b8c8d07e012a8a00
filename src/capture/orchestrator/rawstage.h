#pragma once
// Staging one transcript handed over by an agent hook: every event of it, redacted, as one
// session row keyed by tool, source path and session id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "capture/orchestrator/orchestrator.h"
#include "capture/transcript.h"

namespace vorn::capture::orchestrator {

// What an ingest staged (the events went straight into the row's payload).
struct IngestedSession {
  std::string SessionID;
  std::string Tool;
  int64_t Events = 0;
  std::string RowID;       // empty when nothing was staged
  bool Unchanged = false;  // the row held this file's complete parse already: nothing was written
};

// How an ingest of a file spreads its work. The payload is the same byte for byte however it is
// spread.
struct IngestPace {
  // Threads that parse, redact and encode batches of lines, besides the reader and the writer;
  // below 0: one per core but one. With none (a machine of one core, or a transcript whose lines
  // depend on earlier ones) the reading thread does all of it.
  int Workers = -1;
  size_t BatchBytes = 0;  // lines a thread takes at a time; 0: 256 KiB
};

// A transcript file opened for ingest: read line by line, its bytes hashed as they are read.
class TranscriptFile {
 public:
  static Result<std::unique_ptr<TranscriptFile>> Open(const std::string& path);
  const std::string& Path() const { return path_; }
  TranscriptLines& Lines() { return *lines_; }
  int64_t Size() const { return size_; }  // when opened
  // The fingerprint of the bytes read so far; ends the hash.
  Fingerprint Finish();

 private:
  TranscriptFile() = default;
  std::string path_;
  base::crypto::Sha256Stream hash_;
  int64_t bytes_ = 0;
  int64_t size_ = 0;
  std::optional<TranscriptLines> lines_;
};

// Parses raw with the tool's parser (no field inventory), sets every event's session id to
// SourceSessionID(tool, sourcePath), redacts and stages one session row with the fingerprint
// of raw. badLines is set also on failure. A parse error stages nothing; a transcript without
// events stages its row with an empty event list.
Result<IngestedSession> IngestRawSession(storage::CaptureStager& stager, const std::string& tool,
                                         const std::string& sourcePath, std::string_view raw,
                                         const std::string& repoRoot,
                                         const std::vector<std::string>& revisionIDs, int64_t& badLines);
// The same, reading the file as it parses, so memory stays bounded (by a few megabytes and the
// longest line). A row staged by a complete parse of the file as it is now (same size, time and
// hash, repository root and build) is left as it is: the file is hashed, not parsed, and nothing
// is written.
Result<IngestedSession> IngestSessionFile(storage::CaptureStager& stager, const std::string& tool,
                                          TranscriptFile& file, const std::string& repoRoot,
                                          const std::vector<std::string>& revisionIDs, int64_t& badLines,
                                          IngestPace pace = {});

}  // namespace vorn::capture::orchestrator
