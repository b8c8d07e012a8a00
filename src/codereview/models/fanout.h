#pragma once
// Large reviews in parallel pieces: the brief is split into shards that each fit one model call
// (groups of diffs, or of repository source files, each with the same trimmed context), the
// shards are reviewed under a concurrency limit and their findings merged. The plan also says how
// much of the subject was read.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "codereview/models/ai.h"
#include "codereview/report/review_brief.h"
#include "codereview/review.h"

namespace vorn::codereview {

inline constexpr size_t maxShardDiffBytes = 200000;
inline constexpr size_t maxShardRepoSourceBytes = 200000;
inline constexpr size_t maxShardContextBytes = 160000;
inline constexpr size_t maxChangeInFocusBytes = 40000;
inline constexpr size_t maxReviewShards = 256;
inline constexpr int defaultFanOutConcurrency = 6;

struct ReviewShard {
  int Index = 0;
  int Total = 0;     // 0 for the single shard of a small review
  std::string Kind;  // "change", "repository", or "" for the single shard
  ReviewBrief Brief;
  std::vector<std::string> Files;  // what this shard reads

  // "change 2/5" when there are several shards, else the kind alone.
  std::string Label() const;
};

struct shardedReviewResult {
  std::vector<Finding> Findings;
  codereview::Coverage Coverage;
  std::optional<Error> Err;
};

// Depends on the brief alone; the request is not read.
std::pair<std::vector<ReviewShard>, Coverage> planReviewShards(const Options& request,
                                                               const ReviewBrief& brief);

// The shared context: the non-repository snippets that fit the context budget, visited by
// priority and kept in input order; the count of those that did not fit.
std::pair<std::vector<ContextSnippet>, int> trimSharedContext(const std::vector<ContextSnippet>& context);
// The snippets of kind "repo_source_file" and the others, each in input order.
struct partitionedSnippets {
  std::vector<ContextSnippet> shared;
  std::vector<ContextSnippet> repo;
};
partitionedSnippets partitionRepoSourceSnippets(const std::vector<ContextSnippet>& context);
// Every diff cut at a hunk boundary; the count of those that were cut, here or before.
std::pair<std::vector<DiffSnippet>, int> truncateDiffSnippets(const std::vector<DiffSnippet>& diffs);
std::vector<std::vector<DiffSnippet>> packDiffSnippets(const std::vector<DiffSnippet>& diffs, size_t limit);
std::vector<std::vector<ContextSnippet>> groupContextSnippets(const std::vector<ContextSnippet>& snippets,
                                                              size_t limit);
// All diffs when together they are small enough for repository shards to carry, else none.
std::vector<DiffSnippet> changeInFocusSnippets(const std::vector<DiffSnippet>& diffs);
size_t snippetBytes(const std::vector<DiffSnippet>& diffs);
size_t contextBytes(const std::vector<ContextSnippet>& snippets);
// Trimmed non-blank file names, each once, in first-seen order.
std::vector<std::string> diffSnippetFiles(const std::vector<DiffSnippet>& diffs);
// Trimmed non-blank references without their " (part N)" suffix, each once, in first-seen order.
std::vector<std::string> distinctSnippetRefs(const std::vector<ContextSnippet>& snippets);

// The shards reviewed at most fanOutConcurrency at a time; findings merged in shard order. An
// error only when every shard failed; a partial failure shows in the coverage.
shardedReviewResult runShardedReview(const Context& ctx, const AIReviewer& reviewer,
                                     const std::vector<ReviewShard>& shards, Coverage coverage,
                                     const Options& request);
// With several shards every non-blank id gets ".s<shard number>".
std::vector<Finding> namespaceShardFindings(std::vector<Finding> findings, const ReviewShard& shard);
// VORN_REVIEW_FANOUT_CONCURRENCY when it is a positive integer, else 6; within 1 and the shard count.
int fanOutConcurrency(int shards);

}  // namespace vorn::codereview
