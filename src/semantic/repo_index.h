#pragma once
// The incremental indexer: lists a repository's text files, chunks the changed ones, embeds only
// the chunks whose content changed, upserts them into the repository's namespace, deletes the
// rows of chunks and files that went away, and records what it indexed in the manifest.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "semantic/code_rows.h"
#include "semantic/config.h"
#include "semantic/embedder.h"
#include "semantic/repo_identity.h"
#include "semantic/turbopuffer.h"

namespace vorn::semantic {

inline constexpr int codeDefaultConcurrency = 8;
inline constexpr size_t codeEmbedBatchSize = 32;
inline constexpr size_t codeEmbedBatchBytes = 180000;
inline constexpr size_t codeBinarySniffBytes = 8192;

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Logf = std::function<void(const std::string& line)>;

struct RepoIndexOptions {
  std::string RepoRoot;
  std::string RepoFullName;
  std::string OrgID;
  std::string Namespace;
  std::string CommitID;
  std::string BranchName;
  std::string Reason;
  bool Full = false;
  int Concurrency = 0;
  std::optional<semantic::Config> Config;  // used without checks when given
  std::shared_ptr<semantic::Embedder> Embedder;
  std::shared_ptr<CodeVectorStore> Store;
  std::string StatePath;
  Clock Now;
  semantic::Logf Logf;
};

struct RepoIndexResult {
  std::string Namespace;
  std::string RepoFullName;
  std::string RepoRoot;
  std::string CommitID;
  std::string BranchName;
  int FilesScanned = 0;
  int FilesIndexed = 0;
  int FilesSkipped = 0;
  int FilesRemoved = 0;
  int ChunksTotal = 0;
  int ChunksUpserted = 0;
  int ChunksDeleted = 0;
  int64_t BytesScanned = 0;
  int64_t BytesEmbedded = 0;
  int EmbedBatches = 0;
  std::chrono::nanoseconds Duration{0};
  bool FullRebuild = false;

  bool UpToDate() const { return ChunksUpserted == 0 && ChunksDeleted == 0; }
  std::string String() const;
};

// The duration rounded to the millisecond, in Go's unit form ("1.234s", "350ms", "2m3.5s").
std::string compactDuration(std::chrono::nanoseconds d);

// On failures before the listing the result is all zero; after it, the counters reached so far.
Status IndexRepository(Context ctx, const RepoIndexOptions& opts, RepoIndexResult& result);

Result<Config> resolveCodeIndexConfig(const RepoIndexOptions& opts);
// Cuts rows into batches as they come: Add gives the batch the row closed, if any, and Flush the
// last one.
class chunkBatcher {
 public:
  chunkBatcher(size_t maxCount, size_t maxBytes)
      : maxCount_(maxCount == 0 ? codeEmbedBatchSize : maxCount),
        maxBytes_(maxBytes == 0 ? codeEmbedBatchBytes : maxBytes) {}
  std::optional<std::vector<Chunk>> Add(Chunk row);
  std::optional<std::vector<Chunk>> Flush();

 private:
  size_t maxCount_, maxBytes_;
  size_t bytes_ = 0;
  std::vector<Chunk> open_;
};
// Batches of at most maxCount rows and maxBytes of text; a larger row goes alone.
std::vector<std::vector<Chunk>> batchChunks(const std::vector<Chunk>& rows, size_t maxCount, size_t maxBytes);
using BatchFunc = std::function<Status(Context ctx, const std::vector<Chunk>& batch)>;

// Up to `concurrency` workers (8 when not positive) taking batches one at a time. Offer waits
// until a worker takes the batch, so the pool holds no more than the workers' batches and the one
// offered, however many the run makes. The first error stops the workers through their context.
class batchPool {
 public:
  batchPool(Context ctx, int concurrency, BatchFunc fn);
  ~batchPool();
  batchPool(const batchPool&) = delete;
  batchPool& operator=(const batchPool&) = delete;
  // false when the pool stopped (an error, or the caller's cancellation): the batch is dropped.
  bool Offer(std::vector<Chunk> batch);
  // Waits for the workers: the first error, else Cancelled when the caller's run was cancelled.
  Status Finish();

 private:
  void work();
  void stop();

  Context ctx_;
  size_t max_workers_;
  BatchFunc fn_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::stop_source derived_;
  std::optional<std::vector<Chunk>> slot_;
  size_t idle_ = 0;
  bool closed_ = false, finished_ = false;
  std::optional<Error> first_;
  Status result_;
  std::vector<std::jthread> workers_;
  std::stop_callback<std::function<void()>> follow_;  // last: gone before what it touches
};
// Runs the batches on a pool of workers; the first error cancels the rest and is returned.
Status runBatches(Context ctx, const std::vector<std::vector<Chunk>>& batches, int concurrency,
                  const BatchFunc& fn);
Status embedAndUpsert(Context ctx, Embedder& embedder, CodeVectorStore& store,
                      const std::vector<Chunk>& batch);

}  // namespace vorn::semantic
