#include "capture/orchestrator/rawstage.h"

#include <sys/stat.h>

#include <functional>

#include "capture/parsers/parsers.h"

namespace vorn::capture::orchestrator {

Result<std::unique_ptr<TranscriptFile>> TranscriptFile::Open(const std::string& path) {
  std::unique_ptr<TranscriptFile> f(new TranscriptFile());
  f->path_ = path;
  TranscriptFile* self = f.get();
  auto lines = TranscriptLines::FromFile(path, [self](std::string_view chunk) {
    self->hash_.Update(chunk);
    self->bytes_ += static_cast<int64_t>(chunk.size());
  });
  if (!lines) return Fail(lines.error());
  f->lines_.emplace(std::move(*lines));
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f->size_ = st.st_size;
  return f;
}

Fingerprint TranscriptFile::Finish() { return {hash_.Hex(), bytes_, FileMTimeMS(path_)}; }

namespace {

Result<IngestedSession> ingest(storage::CaptureStager& stager, const std::string& tool,
                               const std::string& sourcePath, TranscriptLines& lines,
                               std::shared_ptr<Spool> spool, const std::function<Fingerprint()>& fingerprint,
                               const std::string& repoRoot, const std::vector<std::string>& revisionIDs,
                               int64_t& badLines) {
  IngestedSession out;
  out.SessionID = parsers::SourceSessionID(tool, sourcePath);
  out.Tool = tool;
  const bool spooled = spool != nullptr;
  SessionPayloadWriter payload(out.SessionID, tool, std::move(spool));
  auto st = parsers::ParseLines(tool, lines, sourcePath, repoRoot, nullptr, [&](SessionEvent&& ev) -> Status {
    ev.SessionID = out.SessionID;
    if (auto r = RedactEvent(ev); !r) return r;
    return payload.Add(ev);
  }, badLines);
  if (!st) return Fail(st.error());
  // A transcript without events is staged too: its fingerprint and bad lines are worth keeping.
  out.Events = static_cast<int64_t>(payload.Count());
  Result<std::string> id;
  if (spooled) {
    auto stream = std::move(payload).FinishStream();
    if (!stream) return Fail(stream.error());
    id = StageSessionRow(stager, out.SessionID, tool, std::move(*stream), sourcePath, fingerprint(), badLines,
                         revisionIDs);
  } else {
    id = StageSessionRow(stager, out.SessionID, tool, std::move(payload).Finish(), sourcePath, fingerprint(),
                         badLines, revisionIDs);
  }
  if (!id) return Fail(id.error());
  out.RowID = *id;
  return out;
}

}  // namespace

Result<IngestedSession> IngestRawSession(storage::CaptureStager& stager, const std::string& tool,
                                         const std::string& sourcePath, std::string_view raw,
                                         const std::string& repoRoot, const std::vector<std::string>& revisionIDs,
                                         int64_t& badLines) {
  TranscriptLines lines = TranscriptLines::FromBytes(raw);
  auto fp = [&] {
    return Fingerprint{base::crypto::Sha256Hex(raw), static_cast<int64_t>(raw.size()), FileMTimeMS(sourcePath)};
  };
  return ingest(stager, tool, sourcePath, lines, nullptr, fp, repoRoot, revisionIDs, badLines);
}

Result<IngestedSession> IngestSessionFile(storage::CaptureStager& stager, const std::string& tool,
                                          TranscriptFile& file, const std::string& repoRoot,
                                          const std::vector<std::string>& revisionIDs, int64_t& badLines) {
  // The payload of a long transcript waits in a file beside the database, not in memory.
  return ingest(stager, tool, file.Path(), file.Lines(), Spool::BesideDatabase(), [&] { return file.Finish(); },
                repoRoot, revisionIDs, badLines);
}

}  // namespace vorn::capture::orchestrator
