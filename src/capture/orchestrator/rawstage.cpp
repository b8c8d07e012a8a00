#include "capture/orchestrator/rawstage.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

constexpr size_t kBatchBytes = 256 << 10;
// Lines handed out and not yet written, at most (a longer line goes alone): with their encoded
// events a few times this is what the threads hold.
constexpr size_t kInFlightBytes = 6 << 20;

// Whether each line's events depend on that line alone, so lines may be parsed apart. A Codex
// rollout carries its session id and model from line to line.
bool linesStandAlone(std::string_view tool) { return tool == "claude"; }

// Writes one parse's events, in order, redacted, into payload; badLines is set also on failure.
using Encode = std::function<Status(SessionPayloadWriter& payload, int64_t& badLines)>;

// Compares the bytes of a payload, as they are written, with a stored payload.
class PayloadMatch {
 public:
  explicit PayloadMatch(storage::StoredPayload& stored) : stored_(stored), size_(stored.Size()) {}
  void operator()(std::string_view bytes) {
    if (!same_) return;
    if (static_cast<int64_t>(bytes.size()) > size_ - offset_) {
      same_ = false;
      return;
    }
    buf_.resize(bytes.size());
    // A stored payload that cannot be read is taken as different, and staged over.
    if (!stored_.Read(buf_.data(), static_cast<int64_t>(bytes.size()), offset_) ||
        std::memcmp(buf_.data(), bytes.data(), bytes.size()) != 0) {
      same_ = false;
      buf_ = std::string();
      return;
    }
    offset_ += static_cast<int64_t>(bytes.size());
  }
  bool Same() const { return same_ && offset_ == size_; }

 private:
  storage::StoredPayload& stored_;
  const int64_t size_;
  int64_t offset_ = 0;
  bool same_ = true;
  std::string buf_;
};

Result<IngestedSession> ingest(storage::CaptureStager& stager, const std::string& tool,
                               const std::string& sourcePath, const Encode& encode, std::shared_ptr<Spool> spool,
                               const std::function<Fingerprint()>& fingerprint,
                               const std::vector<std::string>& revisionIDs, int64_t sourceBytes,
                               bool keepUnchanged, int64_t& badLines) {
  IngestedSession out;
  out.SessionID = parsers::SourceSessionID(tool, sourcePath);
  out.Tool = tool;
  const bool spooled = spool != nullptr;
  SessionPayloadWriter payload(out.SessionID, tool, std::move(spool));

  // A row of the same file at the same size and time may hold this very payload: it is compared
  // as it is written, and when the fingerprint matches too nothing is staged.
  std::optional<storage::StoredSession> stored;
  std::optional<PayloadMatch> match;
  if (keepUnchanged) {
    const std::string id = storage::SessionSourceRowID(tool, sourcePath, out.SessionID);
    auto row = id.empty() ? Result<std::optional<storage::StoredSession>>() : stager.StoredSessionRow(id);
    // A row that cannot be read is staged over, as it always was.
    if (row && *row && (*row)->Payload && (*row)->SourceBytes == sourceBytes &&
        (*row)->SourceMTime == FileMTimeMS(sourcePath)) {
      stored = std::move(**row);
      match.emplace(*stored->Payload);
      payload.Tee(std::ref(*match));
    }
  }

  if (auto st = encode(payload, badLines); !st) return Fail(st.error());
  // A transcript without events is staged too: its fingerprint and bad lines are worth keeping.
  out.Events = static_cast<int64_t>(payload.Count());
  std::optional<storage::PayloadStream> stream;
  std::string inMemory;
  if (spooled) {
    auto s = std::move(payload).FinishStream();
    if (!s) return Fail(s.error());
    stream = std::move(*s);
  } else {
    inMemory = std::move(payload).Finish();
  }
  const Fingerprint fp = fingerprint();
  storage::StagedSession row = SessionRow(out.SessionID, tool, sourcePath, fp, badLines, revisionIDs);
  if (match && match->Same() && storage::RestagesAlike(*stored, row)) {
    out.RowID = row.ID;
    out.Unchanged = true;
    return out;
  }
  match.reset();
  stored.reset();  // the stored payload's read ends before the write begins
  Result<std::string> id;
  if (stream) {
    id = StageSessionRow(stager, out.SessionID, tool, std::move(*stream), sourcePath, fp, badLines, revisionIDs);
  } else {
    id = StageSessionRow(stager, out.SessionID, tool, std::move(inMemory), sourcePath, fp, badLines, revisionIDs);
  }
  if (!id) return Fail(id.error());
  out.RowID = *id;
  return out;
}

// One parse of the whole transcript by the calling thread.
Encode encodeInline(const std::string& tool, TranscriptLines& lines, const std::string& sourcePath,
                    const std::string& repoRoot) {
  return [&tool, &lines, &sourcePath, &repoRoot](SessionPayloadWriter& payload, int64_t& badLines) -> Status {
    const std::string sessionID = parsers::SourceSessionID(tool, sourcePath);
    return parsers::ParseLines(tool, lines, sourcePath, repoRoot, nullptr, [&](SessionEvent&& ev) -> Status {
      ev.SessionID = sessionID;
      if (auto r = RedactEvent(ev); !r) return r;
      return payload.Add(ev);
    }, badLines);
  };
}

// Lines of a transcript, their events encoded, and how that went.
struct Batch {
  std::string lines;   // whole lines, each ended by "\n"
  std::string events;  // encoded as SessionPayloadWriter::Add does, joined by commas
  size_t count = 0;
  int64_t bad = 0;
  Status status;
  bool done = false;
};

// The caller reads lines into batches, workers parse, redact and encode each batch on its own,
// and a writer adds them to the payload in the order of the lines. What the threads hold is
// bounded by the bytes in flight. The first failure in line order ends it, with the bad lines
// before it counted, as one parse of the whole would.
Encode encodeParallel(const std::string& tool, TranscriptLines& lines, const std::string& sourcePath,
                      const std::string& repoRoot, int workers, size_t batchBytes) {
  return [=, &tool, &lines, &sourcePath, &repoRoot](SessionPayloadWriter& payload, int64_t& badLines) -> Status {
    const std::string sessionID = parsers::SourceSessionID(tool, sourcePath);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Batch>> order;  // handed out and not yet written, in line order
    std::deque<Batch*> todo;                    // not yet taken by a worker
    // Written batches, their room kept for the next lines: memory freed in one thread and taken
    // in another would otherwise pile up in the allocator's per-thread pools.
    std::vector<std::unique_ptr<Batch>> spare;
    size_t inFlight = 0;
    bool closed = false;  // the last batch is handed out
    bool stop = false;    // a batch failed: later ones are not worth the work
    Status written;
    int64_t bad = 0;

    auto work = [&](Batch& b) {
      TranscriptLines own = TranscriptLines::FromBytes(b.lines);
      b.status = parsers::ParseLines(tool, own, sourcePath, repoRoot, nullptr, [&](SessionEvent&& ev) -> Status {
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
      }, b.bad);
    };
    {
      std::vector<std::jthread> pool;
      for (int i = 0; i < workers; ++i) {
        pool.emplace_back([&] {
          std::unique_lock lock(mu);
          while (true) {
            cv.wait(lock, [&] { return !todo.empty() || closed; });
            if (todo.empty()) return;
            Batch* b = todo.front();
            todo.pop_front();
            const bool skip = stop;
            lock.unlock();
            if (!skip) work(*b);
            lock.lock();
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
          inFlight -= b->lines.size();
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
        cur->lines.append(**next);
        cur->lines += '\n';
        if (cur->lines.size() >= batchBytes) {
          if (!handOut(std::move(cur))) break;
          cur = fresh();
        }
      }
      // The lines read before a fault are parsed, as they would be by one parse of the whole.
      if (cur && !cur->lines.empty()) handOut(std::move(cur));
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
                                         const std::string& repoRoot, const std::vector<std::string>& revisionIDs,
                                         int64_t& badLines) {
  TranscriptLines lines = TranscriptLines::FromBytes(raw);
  auto fp = [&] {
    return Fingerprint{base::crypto::Sha256Hex(raw), static_cast<int64_t>(raw.size()), FileMTimeMS(sourcePath)};
  };
  return ingest(stager, tool, sourcePath, encodeInline(tool, lines, sourcePath, repoRoot), nullptr, fp,
                revisionIDs, static_cast<int64_t>(raw.size()), false, badLines);
}

Result<IngestedSession> IngestSessionFile(storage::CaptureStager& stager, const std::string& tool,
                                          TranscriptFile& file, const std::string& repoRoot,
                                          const std::vector<std::string>& revisionIDs, int64_t& badLines,
                                          IngestPace pace) {
  const size_t batchBytes = pace.BatchBytes ? pace.BatchBytes : kBatchBytes;
  // More threads than batches in flight would wait.
  const int most = static_cast<int>(std::max<size_t>(1, kInFlightBytes / batchBytes));
  const int workers = pace.Workers >= 0
                          ? pace.Workers
                          : std::min(most, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1);
  const Encode encode = workers > 0 && linesStandAlone(tool)
                            ? encodeParallel(tool, file.Lines(), file.Path(), repoRoot, workers, batchBytes)
                            : encodeInline(tool, file.Lines(), file.Path(), repoRoot);
  // The payload of a long transcript waits in a file beside the database, not in memory.
  return ingest(stager, tool, file.Path(), encode, Spool::BesideDatabase(), [&] { return file.Finish(); },
                revisionIDs, file.Size(), true, badLines);
}

}  // namespace vorn::capture::orchestrator
