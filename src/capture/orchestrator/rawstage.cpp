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
                               int64_t size, const std::function<Fingerprint()>& fingerprint,
                               const std::string& repoRoot, const std::vector<std::string>& revisionIDs,
                               int64_t& badLines) {
  IngestedSession out;
  out.SessionID = parsers::SourceSessionID(tool, sourcePath);
  out.Tool = tool;
  // Escapes make the payload longer than the transcript; the room reserved and not used is
  // never touched.
  SessionPayloadWriter payload(out.SessionID, tool, static_cast<size_t>(size + size / 2));
  auto st = parsers::ParseLines(tool, lines, sourcePath, repoRoot, nullptr, [&](SessionEvent&& ev) -> Status {
    ev.SessionID = out.SessionID;
    if (auto r = RedactEvent(ev); !r) return r;
    return payload.Add(ev);
  }, badLines);
  if (!st) return Fail(st.error());
  out.Events = static_cast<int64_t>(payload.Count());
  if (out.Events == 0) return out;
  auto id = StageSessionRow(stager, out.SessionID, tool, std::move(payload).Finish(), sourcePath, fingerprint(),
                            badLines, revisionIDs);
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
  return ingest(stager, tool, sourcePath, lines, static_cast<int64_t>(raw.size()), fp, repoRoot, revisionIDs,
                badLines);
}

Result<IngestedSession> IngestSessionFile(storage::CaptureStager& stager, const std::string& tool,
                                          TranscriptFile& file, const std::string& repoRoot,
                                          const std::vector<std::string>& revisionIDs, int64_t& badLines) {
  return ingest(stager, tool, file.Path(), file.Lines(), file.Size(), [&] { return file.Finish(); }, repoRoot,
                revisionIDs, badLines);
}

}  // namespace vorn::capture::orchestrator
