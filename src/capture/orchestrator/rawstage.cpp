#include "capture/orchestrator/rawstage.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/parsers/parsers.h"
#include "platform/process.h"
#include "storage/sqlite.h"
#include "version/version.h"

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

constexpr size_t kBatchBytes = 256 << 10;
// Lines handed out and their encoded events not yet written, at most (a longer line goes alone).
// The events are counted too: a line's can be a few times its size, and workers done ahead of the
// writer would otherwise hold that many times this.
constexpr size_t kInFlightBytes = 6 << 20;

// Each worker holds a batch being parsed beside those in flight, and the allocator keeps room for
// each thread: past a few, workers add memory and little speed, as the one writer sets the pace.
constexpr size_t kMostWorkers = 4;

// Whether each line's events depend on that line alone, so lines may be parsed apart. A Codex
// rollout carries its session id and model from line to line.
bool linesStandAlone(std::string_view tool) { return tool == "claude"; }

// Writes one parse's events, in order, redacted, into payload; badLines is set also on failure.
using Encode = std::function<Status(SessionPayloadWriter& payload, int64_t& badLines)>;

// Raised when the payload a parse makes of the same bytes changes (a parser, redaction, the
// encoding) in a build whose version would not tell: rows stamped before are parsed again.
constexpr std::string_view kPayloadForm = "3";

// The stamp of a row whose payload is the complete parse of a source: the counts the parse told,
// and a hash of them and of all the payload depends on (the source's bytes, size and time, the
// tool, path and repository root, the build). Equal stamps, equal payloads.
std::string completeParseStamp(const std::string& tool, const std::string& sourcePath,
                               const std::string& repoRoot, const Fingerprint& fp, int64_t events,
                               int64_t badLines) {
  const version::Info build = version::BuildInfo();
  const std::string parts[] = {std::string(kPayloadForm),
                               build.release,
                               build.revision,
                               build.modified ? "modified" : "",
                               tool,
                               sourcePath,
                               repoRoot,
                               fp.Hash,
                               std::to_string(fp.Bytes),
                               std::to_string(fp.MTimeMS),
                               std::to_string(events),
                               std::to_string(badLines)};
  std::string key;
  for (const auto& part : parts) {
    key += part;
    key.push_back('\0');
  }
  return std::to_string(events) + " " + std::to_string(badLines) + " " + base::crypto::Sha256Hex(key);
}

// The counts at the head of a stamp; false when it holds none.
bool stampCounts(std::string_view stamp, int64_t& events, int64_t& badLines) {
  const char* end = stamp.data() + stamp.size();
  auto a = std::from_chars(stamp.data(), end, events);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != ' ') return false;
  auto b = std::from_chars(a.ptr + 1, end, badLines);
  return b.ec == std::errc() && b.ptr != end && *b.ptr == ' ';
}

// The source's row when it already holds the complete parse of the file as it is now: told by
// the file's size and time, its hash and one row, without a parse. Anything that could make the
// stamp stale (a push's payload of some events, another root or build, other bytes) finds none.
std::optional<IngestedSession> unchangedRow(storage::CaptureStager& stager, const std::string& tool,
                                            const std::string& sourcePath, const std::string& repoRoot,
                                            const std::vector<std::string>& revisionIDs, int64_t sourceBytes,
                                            int64_t& badLines) {
  const std::string sessionID = parsers::SourceSessionID(tool, sourcePath);
  const std::string id = storage::SessionSourceRowID(tool, sourcePath, sessionID);
  if (id.empty()) return std::nullopt;
  // A row that cannot be read is staged over, as it always was.
  auto stored = stager.StoredSessionRow(id);
  if (!stored || !*stored) return std::nullopt;
  int64_t events = 0, bad = 0;
  if (!stampCounts((*stored)->CompleteParse, events, bad)) return std::nullopt;
  if ((*stored)->SourceBytes != sourceBytes || (*stored)->SourceMTime != FileMTimeMS(sourcePath))
    return std::nullopt;
  const Fingerprint fp = FileFingerprint(sourcePath);
  if (fp.Hash.empty() || fp.Bytes != sourceBytes) return std::nullopt;
  storage::StagedSession row = SessionRow(sessionID, tool, sourcePath, fp, bad, revisionIDs);
  row.CompleteParse = completeParseStamp(tool, sourcePath, repoRoot, fp, events, bad);
  if (!storage::RestagesAlike(**stored, row)) return std::nullopt;
  badLines = bad;
  IngestedSession out;
  out.SessionID = sessionID;
  out.Tool = tool;
  out.Events = events;
  out.RowID = row.ID;
  out.Unchanged = true;
  return out;
}

Result<IngestedSession> ingest(storage::CaptureStager& stager, const std::string& tool,
                               const std::string& sourcePath, const std::string& repoRoot,
                               const Encode& encode, std::shared_ptr<Spool> spool,
                               const std::function<Fingerprint()>& fingerprint,
                               const std::vector<std::string>& revisionIDs, int64_t sourceBytes,
                               bool keepUnchanged, int64_t& badLines) {
  if (keepUnchanged) {
    if (auto kept = unchangedRow(stager, tool, sourcePath, repoRoot, revisionIDs, sourceBytes, badLines))
      return *kept;
  }
  IngestedSession out;
  out.SessionID = parsers::SourceSessionID(tool, sourcePath);
  out.Tool = tool;
  SessionPayloadWriter payload(out.SessionID, tool, std::move(spool));
  if (auto st = encode(payload, badLines); !st) return Fail(st.error());
  // A transcript without events is staged too: its fingerprint and bad lines are worth keeping.
  out.Events = static_cast<int64_t>(payload.Count());
  const Fingerprint fp = fingerprint();
  storage::StagedSession row = SessionRow(out.SessionID, tool, sourcePath, fp, badLines, revisionIDs);
  row.CompleteParse = completeParseStamp(tool, sourcePath, repoRoot, fp, out.Events, badLines);
  // A payload that fits in memory is bound whole; only a longer one streams from its spool.
  if (payload.Spilled()) {
    auto s = std::move(payload).FinishStream();
    if (!s) return Fail(s.error());
    row.Stream = std::move(*s);
  } else {
    row.PayloadJSON = std::move(payload).Finish();
  }
  if (row.ID.empty()) {
    auto id = base::crypto::UUIDv4();
    if (!id) return Fail(id.error());
    row.ID = *id;
  }
  if (auto st = stager.StageSession(row); !st) return Fail(st.error());
  out.RowID = row.ID;
  return out;
}

// One parse of the whole transcript by the calling thread.
Encode encodeInline(const std::string& tool, TranscriptLines& lines, const std::string& sourcePath,
                    const std::string& repoRoot) {
  return [&tool, &lines, &sourcePath, &repoRoot](SessionPayloadWriter& payload, int64_t& badLines) -> Status {
    const std::string sessionID = parsers::SourceSessionID(tool, sourcePath);
    return parsers::ParseLines(
        tool, lines, sourcePath, repoRoot, nullptr,
        [&](SessionEvent&& ev) -> Status {
          ev.SessionID = sessionID;
          if (auto r = RedactEvent(ev); !r) return r;
          return payload.Add(ev);
        },
        badLines);
  };
}

// Lines of a transcript, their events encoded, and how that went.
struct Batch {
  std::string lines;   // whole lines, each ended by "\n"
  std::string events;  // encoded as SessionPayloadWriter::Add does, joined by commas
  size_t count = 0;
  int64_t bad = 0;
  int64_t oversized = 0;  // lines over the limit just before these, read past
  Status status;
  bool done = false;
};

// The caller reads lines into batches, workers parse, redact and encode each batch on its own,
// and a writer adds them to the payload in the order of the lines. What the threads hold is
// bounded by the bytes in flight. The first failure in line order ends it, with the bad lines
// before it counted, as one parse of the whole would.
Encode encodeParallel(const std::string& tool, TranscriptLines& lines, const std::string& sourcePath,
                      const std::string& repoRoot, int workers, size_t batchBytes) {
  return [=, &tool, &lines, &sourcePath, &repoRoot](SessionPayloadWriter& payload,
                                                    int64_t& badLines) -> Status {
    const std::string sessionID = parsers::SourceSessionID(tool, sourcePath);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Batch>> order;  // handed out and not yet written, in line order
    std::deque<Batch*> todo;                   // not yet taken by a worker
    // Written batches, their room kept for the next lines: memory freed in one thread and taken
    // in another would otherwise pile up in the allocator's per-thread pools.
    std::vector<std::unique_ptr<Batch>> spare;
    size_t inFlight = 0;
    bool closed = false;  // the last batch is handed out
    bool stop = false;    // a batch failed: later ones are not worth the work
    Status written;
    int64_t bad = 0;

    auto work = [&](Batch& b, repopath::Mapper& paths) {
      TranscriptLines own = TranscriptLines::FromBytes(b.lines);
      b.status = parsers::ParseLines(
          tool, own, sourcePath, repoRoot, nullptr,
          [&](SessionEvent&& ev) -> Status {
            ev.SessionID = sessionID;
            if (auto r = RedactEvent(ev); !r) return r;
            const size_t mark = b.events.size();
            if (b.count > 0) b.events += ',';
            if (auto st = AppendJSON(b.events, ev); !st) {
              b.events.resize(mark);
              return st;
            }
            b.count++;
            return {};
          },
          b.bad, &paths);
      b.bad += b.oversized;
    };
    {
      std::vector<std::jthread> pool;
      for (int i = 0; i < workers; ++i) {
        pool.emplace_back([&] {
          // A transcript names the same files in batch after batch.
          repopath::Mapper paths(repoRoot);
          std::unique_lock lock(mu);
          while (true) {
            cv.wait(lock, [&] { return !todo.empty() || closed; });
            if (todo.empty()) return;
            Batch* b = todo.front();
            todo.pop_front();
            const bool skip = stop;
            lock.unlock();
            if (!skip) work(*b, paths);
            lock.lock();
            inFlight += b->events.size();
            b->done = true;
            cv.notify_all();
          }
        });
      }
      std::jthread writer([&] {
        std::unique_lock lock(mu);
        bool failed = false;
        while (true) {
          cv.wait(lock, [&] { return (!order.empty() && order.front()->done) || (closed && order.empty()); });
          if (order.empty()) return;
          std::unique_ptr<Batch> b = std::move(order.front());
          order.pop_front();
          inFlight -= b->lines.size() + b->events.size();
          cv.notify_all();
          if (failed) continue;
          lock.unlock();
          bad += b->bad;
          Status st = b->status ? payload.AddEncoded(b->events, b->count) : b->status;
          if (b->lines.capacity() > 2 * batchBytes || b->events.capacity() > 4 * batchBytes) {
            b.reset();  // room a long line needed is not kept
          } else {
            b->lines.clear();
            b->events.clear();
            b->count = 0;
            b->bad = 0;
            b->oversized = 0;
            b->status = {};
            b->done = false;
          }
          lock.lock();
          if (b) spare.push_back(std::move(b));
          if (!st) {
            written = std::move(st);
            failed = stop = true;
            cv.notify_all();
          }
        }
      });

      // Hands b out; false once a batch failed.
      auto handOut = [&](std::unique_ptr<Batch> b) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || inFlight == 0 || inFlight + b->lines.size() <= kInFlightBytes; });
        if (stop) return false;
        inFlight += b->lines.size();
        todo.push_back(b.get());
        order.push_back(std::move(b));
        cv.notify_all();
        return true;
      };
      auto fresh = [&] {
        std::lock_guard lock(mu);
        if (spare.empty()) return std::make_unique<Batch>();
        auto b = std::move(spare.back());
        spare.pop_back();
        return b;
      };
      Status read;
      auto cur = fresh();
      while (true) {
        auto next = lines.Next();
        if (!next) {
          read = Fail(next.error());
          break;
        }
        if (!*next) break;
        if ((*next)->oversized) {
          // Counted where it stands: after the lines of the batch so far.
          if (!cur->lines.empty()) {
            if (!handOut(std::move(cur))) break;
            cur = fresh();
          }
          cur->oversized++;
          continue;
        }
        cur->lines.append((*next)->text);
        cur->lines += '\n';
        if (cur->lines.size() >= batchBytes) {
          if (!handOut(std::move(cur))) break;
          cur = fresh();
        }
      }
      // The lines read before a fault are parsed, as they would be by one parse of the whole.
      if (cur && (!cur->lines.empty() || cur->oversized > 0)) handOut(std::move(cur));
      {
        std::lock_guard lock(mu);
        closed = true;
      }
      cv.notify_all();
      writer.join();
      pool.clear();
      if (written) written = std::move(read);
    }
    badLines = bad;
    return written;
  };
}

}  // namespace

Result<IngestedSession> IngestRawSession(storage::CaptureStager& stager, const std::string& tool,
                                         const std::string& sourcePath, std::string_view raw,
                                         const std::string& repoRoot,
                                         const std::vector<std::string>& revisionIDs, int64_t& badLines) {
  TranscriptLines lines = TranscriptLines::FromBytes(raw);
  auto fp = [&] {
    return Fingerprint{base::crypto::Sha256Hex(raw), static_cast<int64_t>(raw.size()),
                       FileMTimeMS(sourcePath)};
  };
  return ingest(stager, tool, sourcePath, repoRoot, encodeInline(tool, lines, sourcePath, repoRoot), nullptr,
                fp, revisionIDs, static_cast<int64_t>(raw.size()), false, badLines);
}

Result<IngestedSession> IngestSessionFile(storage::CaptureStager& stager, const std::string& tool,
                                          TranscriptFile& file, const std::string& repoRoot,
                                          const std::vector<std::string>& revisionIDs, int64_t& badLines,
                                          IngestPace pace) {
  // The session's payload carries the transcript's text: a transcript longer than one stored
  // value is told so before a parse that could only end there.
  if (const int64_t most = storage::MaxValueBytes(); file.Size() > most)
    return Fail("transcript " + file.Path() + " is " + std::to_string(file.Size()) +
                    " bytes: its session is more than one value of the database can hold (" +
                    std::to_string(most) + " bytes), so it is not captured",
                ErrorKind::kTooLarge);
  const size_t batchBytes = pace.BatchBytes ? pace.BatchBytes : kBatchBytes;
  // More threads than batches in flight would wait. The reader and the writer mostly wait too: a
  // worker for each processor the process may use, up to kMostWorkers, none on one alone.
  const int most = static_cast<int>(std::min(kMostWorkers, std::max<size_t>(1, kInFlightBytes / batchBytes)));
  const int cpus = static_cast<int>(platform::UsableCPUs());
  const int workers = pace.Workers >= 0 ? pace.Workers : cpus > 1 ? std::min(most, cpus) : 0;
  const Encode encode = workers > 0 && linesStandAlone(tool)
                            ? encodeParallel(tool, file.Lines(), file.Path(), repoRoot, workers, batchBytes)
                            : encodeInline(tool, file.Lines(), file.Path(), repoRoot);
  // The payload of a long transcript waits in a file beside the database, not in memory.
  return ingest(
      stager, tool, file.Path(), repoRoot, encode, Spool::BesideDatabase(), [&] { return file.Finish(); },
      revisionIDs, file.Size(), true, badLines);
}

}  // namespace vorn::capture::orchestrator
