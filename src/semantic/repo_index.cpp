#include "semantic/repo_index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == listedSize &&
      st.st_size <= codeMaxFileBytes) {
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

void queueDeletes(std::vector<std::string>& out, std::string_view fullName, std::string_view path,
                  size_t from, size_t to) {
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
      "namespace={} files={} indexed={} skipped={} removed={} chunks={} upserted={} deleted={} bytes={} "
      "batches={} "
      "duration={}",
      Namespace, FilesScanned, FilesIndexed, FilesSkipped, FilesRemoved, ChunksTotal, ChunksUpserted,
      ChunksDeleted, BytesEmbedded, EmbedBatches, compactDuration(Duration));
}

Result<Config> resolveCodeIndexConfig(const RepoIndexOptions& opts) {
  if (opts.Config) return *opts.Config;
  Config settings = CodeIndexConfigFromEnv();
  if (opts.Embedder && opts.Store) return settings;
  if (settings.OpenAIAPIKey.empty()) return Fail("OPENAI_API_KEY is required to index a repository");
  if (settings.TurboPufferAPIKey.empty())
    return Fail("TURBOPUFFER_API_KEY is required to index a repository");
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

std::vector<std::vector<Chunk>> batchChunks(const std::vector<Chunk>& rows, size_t maxCount,
                                            size_t maxBytes) {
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

// A pool not finished by hand ends with its owner, whose failure is already on its way out.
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
  else if (ctx_.stop_requested())
    result_ = Fail(Cancelled());
  return result_;
}

Status runBatches(Context ctx, const std::vector<std::vector<Chunk>>& batches, int concurrency,
                  const BatchFunc& fn) {
  if (batches.empty()) return {};
  batchPool pool(ctx, concurrency, fn);
  for (const auto& batch : batches)
    if (!pool.Offer(batch)) break;
  return pool.Finish();
}

Status embedAndUpsert(Context ctx, Embedder& embedder, CodeVectorStore& store,
                      const std::vector<Chunk>& batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& c : batch) texts.push_back(c.Text);
  auto vectors = embedder.Embed(ctx, texts);
  if (!vectors) return Fail(Wrap("embed code chunks", vectors.error()));
  if (vectors->size() != batch.size())
    return Fail(fmt::format("embedder returned {} embeddings for {} chunks", vectors->size(), batch.size()));
  std::vector<VectorRow> rows;
  rows.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    rows.push_back({batch[i].ID, std::move((*vectors)[i]), batch[i].Attributes});
  return store.Upsert(ctx, rows);
}

namespace {

// One run of IndexRepository, in its steps: the options resolved, the walk that uploads as it
// goes, and the save of the deletions and the manifest. Each step fails with the counters it
// reached in the result.
class indexRun {
 public:
  indexRun(Context ctx, const RepoIndexOptions& opts, RepoIndexResult& result)
      : ctx_(ctx), opts_(opts), result_(result) {}

  // What the options leave open, resolved before any file is read: the root, the settings, the
  // commit and branch, the namespace, the clients and the manifest the run starts from.
  Status resolveOptions();
  // Reads the listed files, chunks the changed ones and sends the chunks whose content changed
  // to the upload workers; queues the rows of chunks and files that went away.
  Status walkAndUpload();
  // Deletes the queued rows and saves the manifest of what was indexed.
  Status save();

 private:
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - started_; }
  Status saveManifest();

  Context ctx_;
  const RepoIndexOptions& opts_;
  RepoIndexResult& result_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const semantic::Logf logf_ = opts_.Logf ? opts_.Logf : semantic::Logf([](const std::string&) {});

  // Resolved from the options.
  std::string root_;
  Config settings_;
  std::string fullName_;
  std::string commitID_;
  std::string branch_;
  std::string reason_;
  std::string ns_;
  std::shared_ptr<CodeVectorStore> store_;
  std::shared_ptr<semantic::Embedder> embedder_;
  std::string statePath_;
  bool full_ = false;
  // The old entries drive deletions, also on a full rebuild, with the ids of the old manifest's
  // full name; only a compatible manifest lets files and chunks be reused.
  std::map<std::string, FileIndexState> prior_;
  std::string priorFullName_;
  bool renamed_ = false;

  // Left by the walk.
  std::map<std::string, FileIndexState> next_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> deletions_;
  int pendingRows_ = 0;
};

Status indexRun::resolveOptions() {
  std::string root = TrimSpace(opts_.RepoRoot);
  if (root.empty()) return Fail("repo root is required");
  if (!base::path::IsAbs(root)) {
    auto wd = base::files::Getwd();
    if (!wd) return Fail(Wrap("resolve repo root", wd.error()));
    root = base::path::Join({*wd, root});
  }
  root = base::path::Clean(root);
  if (!base::files::IsDir(root)) return Fail("repo root " + root + " is not a directory");
  root_ = root;

  auto settings = resolveCodeIndexConfig(opts_);
  if (!settings) return Fail(settings.error());
  settings_ = std::move(*settings);

  RepoIdentity identity = ResolveRepoIdentity(ctx_, root_, opts_.OrgID, opts_.RepoFullName);
  fullName_ = identity.RepoFullName;
  std::string commitID = TrimSpace(opts_.CommitID);
  std::string branch = TrimSpace(opts_.BranchName);
  if (commitID.empty() && branch.empty()) {
    // One git call answers both; an unborn or missing HEAD fails both alike.
    auto lines =
        base::Split(gitOutputContext(ctx_, root_, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}), "\n");
    if (lines.size() == 2) {
      commitID = TrimSpace(lines[0]);
      branch = TrimSpace(lines[1]);
    }
  } else if (commitID.empty()) {
    commitID = gitOutputContext(ctx_, root_, {"rev-parse", "HEAD"});
  } else if (branch.empty()) {
    branch = gitOutputContext(ctx_, root_, {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  commitID_ = commitID;
  branch_ = branch;
  reason_ = TrimSpace(opts_.Reason);
  if (reason_.empty()) reason_ = "manual";
  ns_ = TrimSpace(opts_.Namespace);
  if (ns_.empty()) ns_ = identity.Namespace;
  // The store's URL layer would resolve these away and the rows would reach another endpoint.
  if (std::string bare = base::TrimRight(base::TrimLeft(ns_, "/"), "/"); bare == "." || bare == "..")
    return Fail("invalid namespace " + base::Quote(bare));

  store_ = opts_.Store;
  if (!store_) store_ = NewTurboPufferClientForNamespace(settings_, ns_);
  embedder_ = opts_.Embedder;
  if (!embedder_) embedder_ = NewOpenAIEmbedder(settings_);

  statePath_ = TrimSpace(opts_.StatePath);
  if (statePath_.empty()) {
    auto p = RepoIndexStatePath(ns_);
    if (!p) return Fail(Wrap("resolve index manifest path", p.error()));
    statePath_ = *p;
  }
  std::optional<RepoIndexState> loaded = LoadRepoIndexState(statePath_);
  full_ = opts_.Full || !loaded ||
          !loaded->Compatible(ns_, fullName_, settings_.OpenAIEmbeddingModel, settings_.EmbeddingDimensions,
                              CodeChunkerVersion, IndexSchemaVersion);
  if (loaded) prior_ = std::move(loaded->Files);
  priorFullName_ = loaded ? loaded->RepoFullName : fullName_;
  renamed_ = priorFullName_ != fullName_;

  result_.Namespace = ns_;
  result_.RepoFullName = fullName_;
  result_.RepoRoot = root_;
  result_.CommitID = commitID_;
  result_.BranchName = branch_;
  result_.FullRebuild = full_;
  return {};
}

Status indexRun::walkAndUpload() {
  auto files = listRepositoryFiles(ctx_, root_);
  if (!files) return Fail(files.error());
  result_.FilesScanned = static_cast<int>(files->size());
  logf_(fmt::format("scanned {} files under {}", files->size(), root_));

  Clock now = opts_.Now ? opts_.Now : Clock([] { return std::chrono::system_clock::now(); });
  codeRowContext rowContext{
      root_,
      fullName_,
      TrimSpace(opts_.OrgID),
      commitID_,
      branch_,
      reason_,
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count()};
  const std::map<std::string, FileIndexState> none;
  const std::map<std::string, FileIndexState>& reusable = full_ ? none : prior_;
  const std::string prefix = root_ == "/" ? root_ : root_ + "/";

  // Batches go to the upload workers while the walk goes on, so a run holds the batches in
  // flight, never the rows of the whole repository. After a failed batch the walk still counts,
  // but sends nothing more.
  batchPool pool(ctx_, opts_.Concurrency, [&](Context c, const std::vector<Chunk>& batch) {
    return embedAndUpsert(c, *embedder_, *store_, batch);
  });
  chunkBatcher batcher(codeEmbedBatchSize, codeEmbedBatchBytes);
  bool sending = true;
  auto send = [&](std::optional<std::vector<Chunk>> batch) {
    if (!batch) return;
    result_.EmbedBatches++;
    if (sending) sending = pool.Offer(std::move(*batch));
  };

  for (const auto& file : *files) {
    if (ctx_.stop_requested()) break;
    auto content = readListedFile(prefix + file.path, file.size);
    if (!content) {
      // Busy (it changed since the listing or while it was read), gone meanwhile, or unreadable:
      // its rows and entry stay until a run reads it whole, so a later run that no longer lists
      // it still deletes them. A full rebuild counts no file as unchanged.
      seen_.insert(file.path);
      if (!full_) result_.FilesSkipped++;
      auto old = prior_.find(file.path);
      if (old == prior_.end()) continue;
      if (renamed_) {
        // Rows under the old name would be nobody's once the manifest forgets them.
        queueDeletes(deletions_, priorFullName_, file.path, 0, old->second.ChunkHashes.size());
        continue;
      }
      FileIndexState kept = std::move(old->second);
      if (full_) {
        // Rows made before a full rebuild are not known to match this run's settings: no hash
        // matches them, so the next run that reads the file sends it anew.
        kept.Hash.clear();
        std::fill(kept.ChunkHashes.begin(), kept.ChunkHashes.end(), std::string());
      }
      result_.ChunksTotal += static_cast<int>(kept.ChunkHashes.size());
      next_.emplace(file.path, std::move(kept));
      continue;
    }
    if (content->empty() || looksBinary(*content)) continue;
    seen_.insert(file.path);
    result_.BytesScanned += static_cast<int64_t>(content->size());
    std::string hash = base::crypto::Sha256Hex(*content);

    auto known = reusable.find(file.path);
    if (known != reusable.end() && known->second.Hash == hash) {
      result_.FilesSkipped++;
      result_.ChunksTotal += static_cast<int>(known->second.ChunkHashes.size());
      // Moved: a seen path's old entry is never read again.
      next_.emplace(file.path, std::move(prior_.find(file.path)->second));
      continue;
    }
    std::vector<CodeChunk> chunks = ChunkSourceFile(file.path, *content);
    content.reset();
    auto before = prior_.find(file.path);
    const size_t priorCount = before == prior_.end() ? 0 : before->second.ChunkHashes.size();
    if (chunks.empty()) {
      queueDeletes(deletions_, priorFullName_, file.path, 0, priorCount);
      continue;
    }
    result_.FilesIndexed++;
    result_.ChunksTotal += static_cast<int>(chunks.size());
    FileIndexState entry{hash, file.size, {}};
    entry.ChunkHashes.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      entry.ChunkHashes.push_back(chunks[i].ContentHash);
      bool reused = known != reusable.end() && i < known->second.ChunkHashes.size() &&
                    known->second.ChunkHashes[i] == chunks[i].ContentHash;
      if (reused) continue;
      Chunk row = codeChunkRow(rowContext, static_cast<int>(i), chunks[i]);
      pendingRows_++;
      result_.BytesEmbedded += static_cast<int64_t>(row.Text.size());
      send(batcher.Add(std::move(row)));
    }
    // Rows past the new count are stale; after a rename every old row is.
    queueDeletes(deletions_, priorFullName_, file.path, renamed_ ? 0 : chunks.size(), priorCount);
    next_.emplace(file.path, std::move(entry));
  }
  send(batcher.Flush());
  if (pendingRows_ > 0)
    logf_(fmt::format("embedding {} chunks in {} batches", pendingRows_, result_.EmbedBatches));
  if (auto st = pool.Finish(); !st) {
    result_.Duration = elapsed();
    return st;
  }

  for (const auto& [path, entry] : prior_) {
    if (seen_.contains(path)) continue;
    result_.FilesRemoved++;
    queueDeletes(deletions_, priorFullName_, path, 0, entry.ChunkHashes.size());
  }
  return {};
}

Status indexRun::saveManifest() {
  if (ctx_.stop_requested()) return Fail(Cancelled());
  RepoIndexState manifest;
  manifest.Namespace = ns_;
  manifest.RepoFullName = fullName_;
  manifest.RepoRoot = root_;
  manifest.EmbeddingModel = settings_.OpenAIEmbeddingModel;
  manifest.Dimensions = settings_.EmbeddingDimensions;
  manifest.ChunkerVersion = CodeChunkerVersion;
  manifest.SchemaVersion = IndexSchemaVersion;
  manifest.CommitID = commitID_;
  manifest.Files = std::move(next_);
  return SaveRepoIndexState(statePath_, &manifest);
}

Status indexRun::save() {
  if (pendingRows_ == 0 && deletions_.empty()) {
    result_.Duration = elapsed();
    if (auto st = saveManifest(); !st) return st;
    logf_(fmt::format("index up to date ({} files, {} chunks)", result_.FilesScanned, result_.ChunksTotal));
    return {};
  }

  result_.ChunksUpserted = pendingRows_;
  if (!deletions_.empty()) {
    if (auto del = store_->DeleteRows(ctx_, deletions_); !del) {
      result_.Duration = elapsed();
      return Fail(Wrap("delete stale code rows", del.error()));
    }
    result_.ChunksDeleted = static_cast<int>(deletions_.size());
  }
  if (auto saved = saveManifest(); !saved) {
    result_.Duration = elapsed();
    return saved;
  }
  result_.Duration = elapsed();
  logf_(result_.String());
  return {};
}

}  // namespace

Status IndexRepository(Context ctx, const RepoIndexOptions& opts, RepoIndexResult& result) {
  indexRun run(ctx, opts, result);
  result = RepoIndexResult{};
  if (auto st = run.resolveOptions(); !st) return st;
  if (auto st = run.walkAndUpload(); !st) return st;
  return run.save();
}

}  // namespace vorn::semantic
