#pragma once
// The incremental indexer: lists a repository's text files, chunks the changed ones, embeds only
// the chunks whose content changed, upserts them into the repository's namespace, deletes the
// rows of chunks and files that went away, and records what it indexed in the manifest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Batches of at most maxCount rows and maxBytes of text; a larger row goes alone.
std::vector<std::vector<Chunk>> batchChunks(const std::vector<Chunk>& rows, size_t maxCount, size_t maxBytes);
using BatchFunc = std::function<Status(Context ctx, const std::vector<Chunk>& batch)>;
// Runs the batches on a pool of workers; the first error cancels the rest and is returned.
Status runBatches(Context ctx, const std::vector<std::vector<Chunk>>& batches, int concurrency, const BatchFunc& fn);
Status embedAndUpsert(Context ctx, Embedder& embedder, CodeVectorStore& store, const std::vector<Chunk>& batch);

}  // namespace vorn::semantic
