#include "semantic/repo_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "cloud/client/client.h"
#include "semantic/chunker.h"
#include "semantic/repo_files.h"
#include "semantic/repo_index_state.h"

namespace vorn::semantic {
namespace {

using base::TrimSpace;

// The file's bytes when it is still a regular file (a link is not followed) of the size the
// listing saw, read whole; none otherwise.
std::optional<std::string> readListedFile(const std::string& path, int64_t listedSize) {
  // Without blocking: a pipe put in the file's place since the listing must not stop the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == listedSize && st.st_size <= codeMaxFileBytes) {
    // One byte more than the size tells a file that grew meanwhile.
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that grew or shrank while it was read is left for the next run.
    if (!failed && got == static_cast<size_t>(st.st_size)) {
      buf.resize(got);
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

bool looksBinary(std::string_view content) {
  return content.substr(0, codeBinarySniffBytes).find('\0') != std::string_view::npos;
}

void queueDeletes(std::vector<std::string>& out, std::string_view fullName, std::string_view path, size_t from,
                  size_t to) {
  for (size_t i = from; i < to; ++i) out.push_back(CodeRowID(fullName, path, static_cast<int>(i)));
}

}  // namespace

std::string compactDuration(std::chrono::nanoseconds d) {
  constexpr int64_t ms = 1000000;
  int64_t n = d.count();
  int64_t rounded = (n >= 0 ? n + ms / 2 : n - ms / 2) / ms * ms;
  return cloud::formatDuration(rounded);
}

std::string RepoIndexResult::String() const {
  return fmt::format(
      "namespace={} files={} indexed={} skipped={} removed={} chunks={} upserted={} deleted={} bytes={} batches={} "
      "duration={}",
      Namespace, FilesScanned, FilesIndexed, FilesSkipped, FilesRemoved, ChunksTotal, ChunksUpserted, ChunksDeleted,
      BytesEmbedded, EmbedBatches, compactDuration(Duration));
}

Result<Config> resolveCodeIndexConfig(const RepoIndexOptions& opts) {
  if (opts.Config) return *opts.Config;
  Config settings = CodeIndexConfigFromEnv();
  if (opts.Embedder && opts.Store) return settings;
  if (settings.OpenAIAPIKey.empty()) return Fail("OPENAI_API_KEY is required to index a repository");
  if (settings.TurboPufferAPIKey.empty()) return Fail("TURBOPUFFER_API_KEY is required to index a repository");
  return settings;
}

std::optional<std::vector<Chunk>> chunkBatcher::Add(Chunk row) {
  std::optional<std::vector<Chunk>> closed;
  if (!open_.empty() && (open_.size() >= maxCount_ || bytes_ + row.Text.size() > maxBytes_)) closed = Flush();
  bytes_ += row.Text.size();
  open_.push_back(std::move(row));
  return closed;
}

std::optional<std::vector<Chunk>> chunkBatcher::Flush() {
  if (open_.empty()) return std::nullopt;
  bytes_ = 0;
  return std::exchange(open_, {});
}

std::vector<std::vector<Chunk>> batchChunks(const std::vector<Chunk>& rows, size_t maxCount, size_t maxBytes) {
  chunkBatcher batcher(maxCount, maxBytes);
  std::vector<std::vector<Chunk>> batches;
  for (const auto& row : rows)
    if (auto closed = batcher.Add(row)) batches.push_back(std::move(*closed));
  if (auto last = batcher.Flush()) batches.push_back(std::move(*last));
  return batches;
}

batchPool::batchPool(Context ctx, int concurrency, BatchFunc fn)
    : ctx_(ctx),
      max_workers_(static_cast<size_t>(concurrency > 0 ? concurrency : codeDefaultConcurrency)),
      fn_(std::move(fn)),
      follow_(ctx, [this] { stop(); }) {}

batchPool::~batchPool() { (void)Finish(); }

void batchPool::stop() {
  derived_.request_stop();
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

bool batchPool::Offer(std::vector<Chunk> batch) {
  std::unique_lock lock(mu_);
  if (derived_.stop_requested() || finished_) return false;
  // A worker is started only when none is waiting, so there are never more than batches.
  if (idle_ == 0 && workers_.size() < max_workers_) workers_.emplace_back([this] { work(); });
  slot_ = std::move(batch);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !slot_ || derived_.stop_requested(); });
  if (!slot_) return true;
  slot_.reset();  // stopped before any worker took it: dropped
  return false;
}

void batchPool::work() {
  std::stop_token token = derived_.get_token();
  std::unique_lock lock(mu_);
  while (true) {
    idle_++;
    changed_.wait(lock, [&] { return slot_ || closed_ || token.stop_requested(); });
    idle_--;
    if (token.stop_requested() || !slot_) return;
    std::vector<Chunk> batch = std::move(*slot_);
    slot_.reset();
    changed_.notify_all();
    lock.unlock();
    Status st = fn_(token, batch);
    batch = {};
    lock.lock();
    if (!st) {
      if (!first_) {
        first_ = st.error();
        derived_.request_stop();
        changed_.notify_all();
      }
      return;
    }
  }
}

Status batchPool::Finish() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    if (finished_) return result_;
    finished_ = true;
    closed_ = true;
    changed_.notify_all();
    workers = std::move(workers_);
  }
  workers.clear();  // joins
  derived_.request_stop();
  if (first_) result_ = Fail(*first_);
  // Batches were dropped: the caller's run was cancelled, and it must not count as done.
  else if (ctx_.stop_requested()) result_ = Fail(Cancelled());
  return result_;
}

Status runBatches(Context ctx, const std::vector<std::vector<Chunk>>& batches, int concurrency, const BatchFunc& fn) {
  if (batches.empty()) return {};
  batchPool pool(ctx, concurrency, fn);
  for (const auto& batch : batches)
    if (!pool.Offer(batch)) break;
  return pool.Finish();
}

Status embedAndUpsert(Context ctx, Embedder& embedder, CodeVectorStore& store, const std::vector<Chunk>& batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& c : batch) texts.push_back(c.Text);
  auto vectors = embedder.Embed(ctx, texts);
  if (!vectors) return Fail(Wrap("embed code chunks", vectors.error()));
  if (vectors->size() != batch.size())
    return Fail(fmt::format("embedder returned {} embeddings for {} chunks", vectors->size(), batch.size()));
  std::vector<VectorRow> rows;
  rows.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) rows.push_back({batch[i].ID, std::move((*vectors)[i]), batch[i].Attributes});
  return store.Upsert(ctx, rows);
}

Status IndexRepository(Context ctx, const RepoIndexOptions& opts, RepoIndexResult& result) {
  const auto started = std::chrono::steady_clock::now();
  result = RepoIndexResult{};
  Clock now = opts.Now ? opts.Now : Clock([] { return std::chrono::system_clock::now(); });
  semantic::Logf logf = opts.Logf ? opts.Logf : semantic::Logf([](const std::string&) {});
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  std::string root = TrimSpace(opts.RepoRoot);
  if (root.empty()) return Fail("repo root is required");
  if (!base::path::IsAbs(root)) {
    auto wd = base::files::Getwd();
    if (!wd) return Fail(Wrap("resolve repo root", wd.error()));
    root = base::path::Join({*wd, root});
  }
  root = base::path::Clean(root);
  if (!base::files::IsDir(root)) return Fail("repo root " + root + " is not a directory");

  auto settings = resolveCodeIndexConfig(opts);
  if (!settings) return Fail(settings.error());

  RepoIdentity identity = ResolveRepoIdentity(ctx, root, opts.OrgID, opts.RepoFullName);
  const std::string& fullName = identity.RepoFullName;
  std::string commitID = TrimSpace(opts.CommitID);
  std::string branch = TrimSpace(opts.BranchName);
  if (commitID.empty() && branch.empty()) {
    // One git call answers both; an unborn or missing HEAD fails both alike.
    auto lines = base::Split(gitOutputContext(ctx, root, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}), "\n");
    if (lines.size() == 2) {
      commitID = TrimSpace(lines[0]);
      branch = TrimSpace(lines[1]);
    }
  } else if (commitID.empty()) {
    commitID = gitOutputContext(ctx, root, {"rev-parse", "HEAD"});
  } else if (branch.empty()) {
    branch = gitOutputContext(ctx, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  std::string reason = TrimSpace(opts.Reason);
  if (reason.empty()) reason = "manual";
  std::string ns = TrimSpace(opts.Namespace);
  if (ns.empty()) ns = identity.Namespace;
  // The store's URL layer would resolve these away and the rows would reach another endpoint.
  if (std::string bare = base::TrimRight(base::TrimLeft(ns, "/"), "/"); bare == "." || bare == "..")
    return Fail("invalid namespace " + base::Quote(bare));

  std::shared_ptr<CodeVectorStore> store = opts.Store;
  if (!store) store = NewTurboPufferClientForNamespace(*settings, ns);
  std::shared_ptr<semantic::Embedder> embedder = opts.Embedder;
  if (!embedder) embedder = NewOpenAIEmbedder(*settings);

  std::string statePath = TrimSpace(opts.StatePath);
  if (statePath.empty()) {
    auto p = RepoIndexStatePath(ns);
    if (!p) return Fail(Wrap("resolve index manifest path", p.error()));
    statePath = *p;
  }
  std::optional<RepoIndexState> loaded = LoadRepoIndexState(statePath);
  const bool full = opts.Full || !loaded ||
                    !loaded->Compatible(ns, fullName, settings->OpenAIEmbeddingModel, settings->EmbeddingDimensions,
                                        CodeChunkerVersion, IndexSchemaVersion);
  // The old entries drive deletions, also on a full rebuild, with the ids of the old manifest's
  // full name; only a compatible manifest lets files and chunks be reused.
  std::map<std::string, FileIndexState> none;
  std::map<std::string, FileIndexState>& prior = loaded ? loaded->Files : none;
  const std::map<std::string, FileIndexState>& reusable = full ? none : prior;
  const std::string priorFullName = loaded ? loaded->RepoFullName : fullName;
  const bool renamed = priorFullName != fullName;

  result.Namespace = ns;
  result.RepoFullName = fullName;
  result.RepoRoot = root;
  result.CommitID = commitID;
  result.BranchName = branch;
  result.FullRebuild = full;

  auto files = listRepositoryFiles(ctx, root);
  if (!files) return Fail(files.error());
  result.FilesScanned = static_cast<int>(files->size());
  logf(fmt::format("scanned {} files under {}", files->size(), root));

  codeRowContext rowContext{root,
                            fullName,
                            TrimSpace(opts.OrgID),
                            commitID,
                            branch,
                            reason,
                            std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count()};
  std::map<std::string, FileIndexState> next;
  std::unordered_set<std::string> seen;
  std::vector<std::string> deletions;
  const std::string prefix = root == "/" ? root : root + "/";

  // Batches go to the upload workers while the walk goes on, so a run holds the batches in
  // flight, never the rows of the whole repository. After a failed batch the walk still counts,
  // but sends nothing more.
  batchPool pool(ctx, opts.Concurrency, [&](Context c, const std::vector<Chunk>& batch) {
    return embedAndUpsert(c, *embedder, *store, batch);
  });
  chunkBatcher batcher(codeEmbedBatchSize, codeEmbedBatchBytes);
  int pendingRows = 0;
  bool sending = true;
  auto send = [&](std::optional<std::vector<Chunk>> batch) {
    if (!batch) return;
    result.EmbedBatches++;
    if (sending) sending = pool.Offer(std::move(*batch));
  };
  auto failed = [&](Status st) {
    result.Duration = elapsed();
    return st;
  };

  for (const auto& file : *files) {
    if (ctx.stop_requested()) break;
    auto content = readListedFile(prefix + file.path, file.size);
    if (!content) {
      // Busy (it changed since the listing or while it was read), gone meanwhile, or unreadable:
      // its rows and entry stay until a run reads it whole, so a later run that no longer lists
      // it still deletes them. A full rebuild counts no file as unchanged.
      seen.insert(file.path);
      if (!full) result.FilesSkipped++;
      auto old = prior.find(file.path);
      if (old == prior.end()) continue;
      if (renamed) {
        // Rows under the old name would be nobody's once the manifest forgets them.
        queueDeletes(deletions, priorFullName, file.path, 0, old->second.ChunkHashes.size());
        continue;
      }
      FileIndexState kept = std::move(old->second);
      if (full) {
        // Rows made before a full rebuild are not known to match this run's settings: no hash
        // matches them, so the next run that reads the file sends it anew.
        kept.Hash.clear();
        std::fill(kept.ChunkHashes.begin(), kept.ChunkHashes.end(), std::string());
      }
      result.ChunksTotal += static_cast<int>(kept.ChunkHashes.size());
      next.emplace(file.path, std::move(kept));
      continue;
    }
    if (content->empty() || looksBinary(*content)) continue;
    seen.insert(file.path);
    result.BytesScanned += static_cast<int64_t>(content->size());
    std::string hash = base::crypto::Sha256Hex(*content);

    auto known = reusable.find(file.path);
    if (known != reusable.end() && known->second.Hash == hash) {
      result.FilesSkipped++;
      result.ChunksTotal += static_cast<int>(known->second.ChunkHashes.size());
      // Moved: a seen path's old entry is never read again.
      next.emplace(file.path, std::move(prior.find(file.path)->second));
      continue;
    }
    std::vector<CodeChunk> chunks = ChunkSourceFile(file.path, *content);
    content.reset();
    auto before = prior.find(file.path);
    const size_t priorCount = before == prior.end() ? 0 : before->second.ChunkHashes.size();
    if (chunks.empty()) {
      queueDeletes(deletions, priorFullName, file.path, 0, priorCount);
      continue;
    }
    result.FilesIndexed++;
    result.ChunksTotal += static_cast<int>(chunks.size());
    FileIndexState entry{hash, file.size, {}};
    entry.ChunkHashes.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      entry.ChunkHashes.push_back(chunks[i].ContentHash);
      bool reused = known != reusable.end() && i < known->second.ChunkHashes.size() &&
                    known->second.ChunkHashes[i] == chunks[i].ContentHash;
      if (reused) continue;
      Chunk row = codeChunkRow(rowContext, static_cast<int>(i), chunks[i]);
      pendingRows++;
      result.BytesEmbedded += static_cast<int64_t>(row.Text.size());
      send(batcher.Add(std::move(row)));
    }
    // Rows past the new count are stale; after a rename every old row is.
    queueDeletes(deletions, priorFullName, file.path, renamed ? 0 : chunks.size(), priorCount);
    next.emplace(file.path, std::move(entry));
  }
  send(batcher.Flush());
  if (pendingRows > 0) logf(fmt::format("embedding {} chunks in {} batches", pendingRows, result.EmbedBatches));
  if (auto st = pool.Finish(); !st) return failed(st);

  for (const auto& [path, entry] : prior) {
    if (seen.contains(path)) continue;
    result.FilesRemoved++;
    queueDeletes(deletions, priorFullName, path, 0, entry.ChunkHashes.size());
  }

  auto save = [&]() -> Status {
    if (ctx.stop_requested()) return Fail(Cancelled());
    RepoIndexState manifest;
    manifest.Namespace = ns;
    manifest.RepoFullName = fullName;
    manifest.RepoRoot = root;
    manifest.EmbeddingModel = settings->OpenAIEmbeddingModel;
    manifest.Dimensions = settings->EmbeddingDimensions;
    manifest.ChunkerVersion = CodeChunkerVersion;
    manifest.SchemaVersion = IndexSchemaVersion;
    manifest.CommitID = commitID;
    manifest.Files = std::move(next);
    return SaveRepoIndexState(statePath, &manifest);
  };

  if (pendingRows == 0 && deletions.empty()) {
    result.Duration = elapsed();
    if (auto st = save(); !st) return st;
    logf(fmt::format("index up to date ({} files, {} chunks)", result.FilesScanned, result.ChunksTotal));
    return {};
  }

  result.ChunksUpserted = pendingRows;
  if (!deletions.empty()) {
    if (auto del = store->DeleteRows(ctx, deletions); !del) {
      result.Duration = elapsed();
      return Fail(Wrap("delete stale code rows", del.error()));
    }
    result.ChunksDeleted = static_cast<int>(deletions.size());
  }
  if (auto saved = save(); !saved) {
    result.Duration = elapsed();
    return saved;
  }
  result.Duration = elapsed();
  logf(result.String());
  return {};
}

}  // namespace vorn::semantic
