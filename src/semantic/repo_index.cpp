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

// The file's bytes when it is still a regular file (a link is not followed) of at most the
// listing's limit; none otherwise.
std::optional<std::string> readListedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= codeMaxFileBytes) {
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
    // A file that grew while it was read is left for the next run.
    if (!failed && got <= static_cast<size_t>(st.st_size)) {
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

std::vector<std::vector<Chunk>> batchChunks(const std::vector<Chunk>& rows, size_t maxCount, size_t maxBytes) {
  if (maxCount == 0) maxCount = codeEmbedBatchSize;
  if (maxBytes == 0) maxBytes = codeEmbedBatchBytes;
  std::vector<std::vector<Chunk>> batches;
  size_t bytes = 0;
  for (const auto& row : rows) {
    if (!batches.empty() && !batches.back().empty() &&
        (batches.back().size() >= maxCount || bytes + row.Text.size() > maxBytes)) {
      batches.emplace_back();
      bytes = 0;
    }
    if (batches.empty()) batches.emplace_back();
    batches.back().push_back(row);
    bytes += row.Text.size();
  }
  return batches;
}

Status runBatches(Context ctx, const std::vector<std::vector<Chunk>>& batches, int concurrency, const BatchFunc& fn) {
  if (batches.empty()) return {};
  std::stop_source derived;
  std::stop_callback follow(ctx, [&] { derived.request_stop(); });
  std::mutex mu;
  std::optional<Error> first;
  std::atomic<size_t> next{0};
  size_t workers = static_cast<size_t>(concurrency > 0 ? concurrency : codeDefaultConcurrency);
  workers = std::min(workers, batches.size());
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        std::stop_token token = derived.get_token();
        // Batches are handed out in order; once the run is cancelled the rest are dropped.
        while (!token.stop_requested()) {
          size_t i = next.fetch_add(1);
          if (i >= batches.size()) return;
          if (auto st = fn(token, batches[i]); !st) {
            std::lock_guard lock(mu);
            if (!first) {
              first = st.error();
              derived.request_stop();
            }
            return;
          }
        }
      });
    }
  }
  derived.request_stop();
  if (first) return Fail(std::move(*first));
  // Batches were dropped: the caller's run was cancelled, and it must not count as done.
  if (ctx.stop_requested()) return Fail(Cancelled());
  return {};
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
  std::vector<Chunk> pending;
  std::vector<std::string> deletions;
  const std::string prefix = root == "/" ? root : root + "/";

  for (const auto& file : *files) {
    auto content = readListedFile(prefix + file.path);
    if (!content || content->empty() || looksBinary(*content)) continue;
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
      if (!reused) pending.push_back(codeChunkRow(rowContext, static_cast<int>(i), chunks[i]));
    }
    // Rows past the new count are stale; after a rename every old row is.
    queueDeletes(deletions, priorFullName, file.path, renamed ? 0 : chunks.size(), priorCount);
    next.emplace(file.path, std::move(entry));
  }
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

  if (pending.empty() && deletions.empty()) {
    result.Duration = elapsed();
    if (auto st = save(); !st) return st;
    logf(fmt::format("index up to date ({} files, {} chunks)", result.FilesScanned, result.ChunksTotal));
    return {};
  }

  auto batches = batchChunks(pending, codeEmbedBatchSize, codeEmbedBatchBytes);
  result.EmbedBatches = static_cast<int>(batches.size());
  for (const auto& row : pending) result.BytesEmbedded += static_cast<int64_t>(row.Text.size());
  logf(fmt::format("embedding {} chunks in {} batches", pending.size(), batches.size()));
  auto st = runBatches(ctx, batches, opts.Concurrency, [&](Context c, const std::vector<Chunk>& batch) {
    return embedAndUpsert(c, *embedder, *store, batch);
  });
  if (!st) {
    result.Duration = elapsed();
    return st;
  }
  result.ChunksUpserted = static_cast<int>(pending.size());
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
