/*
 * Splits a review brief into shards and runs them against a reviewer. planReviewShards trims the
 * shared context and the diffs, packs diffs and repository files into groups by byte size, and
 * turns the groups into shards plus a Coverage count. runShardedReview reviews the shards, one
 * thread each when there are several, and merges the findings in shard order once the threads have
 * joined. Coverage.Read starts as the files of the planned shards and the run takes off those of
 * failed shards, so the plan's Coverage has to be handed on to the run.
 */
#include "codereview/models/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <set>
#include <thread>

#include "base/strings.h"
#include "codereview/policy/options.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

constexpr std::string_view kRepoSourceKind = "repo_source_file";
// Has no newline at the end, unlike the mark truncateAtHunkBoundary writes, because it is compared
// with trimmed text.
constexpr std::string_view kTruncatedMark = "\n[truncated]";

// Greedy packing in input order: a group closes when the next item would take it past the limit,
// and earlier groups are not revisited. With limit 10, sizes 4, 6, 12, 3 give [4, 6], [12], [3].
// An item larger than the limit is neither split nor dropped but gets a group of its own, so a
// group may exceed the limit only when it holds one item.
template <class T, class SizeOf>
std::vector<std::vector<T>> packBySize(const std::vector<T>& items, size_t limit, SizeOf size_of) {
  std::vector<std::vector<T>> groups;
  std::vector<T> current;
  size_t bytes = 0;
  for (const T& item : items) {
    const size_t n = size_of(item);
    if (!current.empty() && bytes + n > limit) {
      groups.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before it is filled again.
      current.clear();
      bytes = 0;
    }
    current.push_back(item);
    bytes += n;
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

// Keeps out and seen in step: out holds the first-seen order, seen answers the duplicate test.
// Callers trim the value first, so a blank one arrives empty and is skipped.
void append(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string value) {
  if (value.empty() || seen.contains(value)) return;
  seen.insert(value);
  out.push_back(std::move(value));
}

// common: the brief without its diffs and context, so a shard never copies every diff.
ReviewBrief shardBrief(const ReviewBrief& common, std::vector<DiffSnippet> diffs,
                       std::vector<ContextSnippet> context) {
  ReviewBrief out = common;
  out.Static.DiffSnippets = std::move(diffs);
  out.Context = std::move(context);
  return out;
}

std::vector<ContextSnippet> joined(std::vector<ContextSnippet> a, const std::vector<ContextSnippet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::string ReviewShard::Label() const {
  if (Total > 1) return fmt::format("{} {}/{}", Kind, Index + 1, Total);
  return Kind;
}

partitionedSnippets partitionRepoSourceSnippets(const std::vector<ContextSnippet>& context) {
  partitionedSnippets out;
  for (const auto& s : context) (s.Kind == kRepoSourceKind ? out.repo : out.shared).push_back(s);
  return out;
}

// Sorts indices rather than snippets, so the budget is spent by priority while the result keeps
// input order. With sizes 100000, 80000 and 50000 in priority order, the first is kept, the second
// would reach 180000 and is dropped, and the third still fits at 150000.
std::pair<std::vector<ContextSnippet>, int> trimSharedContext(const std::vector<ContextSnippet>& context) {
  std::vector<ContextSnippet> shared = partitionRepoSourceSnippets(context).shared;
  std::vector<size_t> order(shared.size());
  std::iota(order.begin(), order.end(), 0);
  // Lower priority values come first; the stable sort lets input order decide between equal ones,
  // so the same brief gives the same selection.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return contextSnippetPriority(shared[a]) < contextSnippetPriority(shared[b]);
  });
  std::vector<bool> keep(shared.size(), false);
  size_t taken = 0;
  int dropped = 0;
  for (size_t i : order) {
    const size_t n = shared[i].Text.size();
    // While nothing has been taken the snippet is kept whatever its size, so one larger than the
    // whole budget still goes in and uses it up.
    if (taken == 0 || taken + n <= maxShardContextBytes) {
      keep[i] = true;
      taken += n;
    } else {
      dropped++;
    }
  }
  std::vector<ContextSnippet> kept;
  for (size_t i = 0; i < shared.size(); i++)
    if (keep[i]) kept.push_back(std::move(shared[i]));
  return {std::move(kept), dropped};
}

std::pair<std::vector<DiffSnippet>, int> truncateDiffSnippets(const std::vector<DiffSnippet>& diffs) {
  std::vector<DiffSnippet> out;
  int truncated = 0;
  for (const auto& d : diffs) {
    // Sizes are compared with the trimmed text because truncateAtHunkBoundary trims too; otherwise
    // lost outer whitespace alone would count as a cut.
    const std::string trimmed = TrimSpace(d.Diff);
    std::string cut = truncateAtHunkBoundary(d.Diff, maxAIDiffSnippetBytes);
    // The diff stage cuts at the same size, so a diff cut there carries the mark already.
    if (cut.size() < trimmed.size() || trimmed.ends_with(kTruncatedMark)) truncated++;
    out.push_back({d.File, std::move(cut)});
  }
  return {std::move(out), truncated};
}

std::vector<std::vector<DiffSnippet>> packDiffSnippets(const std::vector<DiffSnippet>& diffs, size_t limit) {
  return packBySize(diffs, limit, [](const DiffSnippet& d) { return d.Diff.size(); });
}

std::vector<std::vector<ContextSnippet>> groupContextSnippets(const std::vector<ContextSnippet>& snippets,
                                                              size_t limit) {
  return packBySize(snippets, limit, [](const ContextSnippet& s) { return s.Text.size(); });
}

size_t snippetBytes(const std::vector<DiffSnippet>& diffs) {
  size_t n = 0;
  for (const auto& d : diffs) n += d.Diff.size();
  return n;
}

size_t contextBytes(const std::vector<ContextSnippet>& snippets) {
  size_t n = 0;
  for (const auto& s : snippets) n += s.Text.size();
  return n;
}

std::vector<DiffSnippet> changeInFocusSnippets(const std::vector<DiffSnippet>& diffs) {
  const size_t n = snippetBytes(diffs);
  if (n > 0 && n <= maxChangeInFocusBytes) return diffs;
  return {};
}

std::vector<std::string> diffSnippetFiles(const std::vector<DiffSnippet>& diffs) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& d : diffs) append(out, seen, TrimSpace(d.File));
  return out;
}

std::vector<std::string> distinctSnippetRefs(const std::vector<ContextSnippet>& snippets) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : snippets) {
    std::string ref = TrimSpace(s.Ref);
    // A file split into parts counts once: "a.cpp (part 1)" and "a.cpp (part 2)" both become
    // "a.cpp".
    if (size_t p = ref.find(" (part "); p != std::string::npos && p > 0) ref = TrimSpace(ref.substr(0, p));
    append(out, seen, std::move(ref));
  }
  return out;
}

std::pair<std::vector<ReviewShard>, Coverage> planReviewShards(const Options&, const ReviewBrief& brief) {
  auto [shared, dropped] = trimSharedContext(brief.Context);
  const std::vector<ContextSnippet> repo = partitionRepoSourceSnippets(brief.Context).repo;
  auto [diffs, truncated] = truncateDiffSnippets(brief.Static.DiffSnippets);
  std::vector<std::vector<DiffSnippet>> diff_groups = packDiffSnippets(diffs, maxShardDiffBytes);
  std::vector<std::vector<ContextSnippet>> repo_groups = groupContextSnippets(repo, maxShardRepoSourceBytes);

  Coverage cov;
  cov.Subject = "the change";
  cov.Units = "changed files";
  cov.Planned = true;
  // Counted from the brief, not from the packed groups, so files lost to the shard cap still count
  // in Total and show as a gap to Read.
  cov.Total = static_cast<int>(normalizedChangedFiles(brief.Static.ChangedFiles).size());
  cov.Truncated = truncated;
  cov.ContextDropped = dropped;
  if (brief.ReviewProfile == "whole_repo") {
    cov.Subject = "the repository";
    cov.Units = "reviewable files";
    cov.Total += static_cast<int>(distinctSnippetRefs(repo).size());
    // FileCount 500 with 3 changed files and 120 repository files gives Total 123 and OutOfScope
    // 377; a FileCount not above Total leaves OutOfScope as it was.
    if (brief.Static.FileCount > cov.Total) cov.OutOfScope = brief.Static.FileCount - cov.Total;
  }

  // Groups past the cap are not reviewed.
  if (diff_groups.size() + repo_groups.size() > maxReviewShards) {
    // Diff groups take the places first and repository groups get the rest: 250 and 20 groups
    // leave 250 and 6. Cutting the diff groups to the cap first also keeps the unsigned
    // subtraction below from wrapping.
    if (diff_groups.size() > maxReviewShards) diff_groups.resize(maxReviewShards);
    repo_groups.resize(std::min(repo_groups.size(), maxReviewShards - diff_groups.size()));
  }

  ReviewBrief common = brief;
  common.Static.DiffSnippets.clear();
  common.Context.clear();
  std::vector<ReviewShard> shards;
  // One group of each kind is not enough for a single call: 150000 bytes of diffs and 120000 of
  // repository source add up to 270000, so they become two shards. A brief with neither passes
  // this test and still yields one shard.
  if (diff_groups.size() <= 1 && repo_groups.size() <= 1 &&
      snippetBytes(diffs) + contextBytes(repo) <= maxShardDiffBytes) {
    ReviewShard one;
    one.Files = diffSnippetFiles(diffs);
    for (auto& ref : distinctSnippetRefs(repo)) one.Files.push_back(std::move(ref));
    one.Brief = shardBrief(common, diffs, joined(shared, repo));
    cov.Read = static_cast<int>(one.Files.size());
    cov.Shards = 1;
    shards.push_back(std::move(one));
    return {std::move(shards), cov};
  }

  const std::vector<DiffSnippet> in_focus = changeInFocusSnippets(diffs);
  for (auto& group : diff_groups) {
    ReviewShard s;
    s.Kind = "change";
    // Read the file names before the group is moved into the brief on the next line.
    s.Files = diffSnippetFiles(group);
    s.Brief = shardBrief(common, std::move(group), shared);
    shards.push_back(std::move(s));
  }
  for (const auto& group : repo_groups) {
    ReviewShard s;
    s.Kind = "repository";
    s.Files = distinctSnippetRefs(group);
    // Repository shards also carry the change itself when it is small enough, so the model can
    // relate the files to it.
    s.Brief = shardBrief(common, in_focus, joined(shared, group));
    shards.push_back(std::move(s));
  }
  cov.Read = 0;
  for (size_t i = 0; i < shards.size(); i++) {
    shards[i].Index = static_cast<int>(i);
    shards[i].Total = static_cast<int>(shards.size());
    cov.Read += static_cast<int>(shards[i].Files.size());
  }
  cov.Shards = static_cast<int>(shards.size());
  return {std::move(shards), cov};
}

// At least 1 in every case, since a semaphore with no slots would block each shard forever. The
// default 6 with 4 shards gives 4; a setting of 20 with 12 shards gives 12.
int fanOutConcurrency(int shards) {
  int limit = defaultFanOutConcurrency;
  const char* v = std::getenv("VORN_REVIEW_FANOUT_CONCURRENCY");
  if (auto n = base::ParseInt(TrimSpace(v ? v : "")); n && *n > 0)
    limit = static_cast<int>(std::min<int64_t>(*n, 1 << 20));
  return std::max(1, std::min(limit, shards));
}

// Separate calls may pick the same id, so "F1" from the first two shards becomes "F1.s1" and
// "F1.s2". Blank ids stay blank.
std::vector<Finding> namespaceShardFindings(std::vector<Finding> findings, const ReviewShard& shard) {
  if (shard.Total < 2) return findings;
  for (auto& f : findings) {
    std::string id = TrimSpace(f.ID);
    if (!id.empty()) f.ID = fmt::format("{}.s{}", id, shard.Index + 1);
  }
  return findings;
}

shardedReviewResult runShardedReview(const Context& ctx, const AIReviewer& reviewer,
                                     const std::vector<ReviewShard>& shards, Coverage coverage,
                                     const Options& request) {
  shardedReviewResult out;
  out.Coverage = coverage;
  if (shards.empty()) return out;
  // A lone shard runs on the caller's thread, without semaphores, progress lines or id suffixes,
  // and its failure is the failure of the whole review.
  if (shards.size() == 1) {
    auto found = reviewer.Review(ctx, shards[0].Brief);
    if (!found) {
      out.Err = found.error();
      out.Coverage.ShardsFailed = 1;
      out.Coverage.Read = 0;
      return out;
    }
    out.Findings = std::move(*found);
    return out;
  }

  const int total = static_cast<int>(shards.size());
  reviewProgress(request, fmt::format("Asking AI reviewer ({} parallel reviews)", total));
  const int concurrency = fanOutConcurrency(total);
  std::counting_semaphore<> slots(concurrency);
  // A shard's call is made ready (compacted, prompted, encoded) before it waits for a slot, so
  // a slot that frees is taken by a call that is sent at once. At most as many calls wait ready
  // as are in flight: the memory of one more wave, not of every shard.
  auto* preparing = dynamic_cast<const preparingReviewer*>(&reviewer);
  std::counting_semaphore<> ready(concurrency);
  // Guards finished and also serializes the ProgressWriter calls, which come from several threads.
  std::mutex progress_mu;
  int finished = 0;
  // Sized before the threads start, and each task writes only its own element, so no lock is
  // needed.
  std::vector<std::optional<Result<std::vector<Finding>>>> results(shards.size());
  {
    // The jthread destructors join at the end of this block. What the tasks capture by reference
    // is declared outside it and so outlives them.
    std::vector<std::jthread> tasks;
    tasks.reserve(shards.size());
    for (size_t i = 0; i < shards.size(); i++) {
      tasks.emplace_back([&, i] {
        std::optional<preparedReview> prepared;
        if (preparing) {
          ready.acquire();
          prepared = preparing->Prepare(shards[i].Brief);
        }
        // The ready permit is given back only once a slot is held. Releasing it earlier would let
        // more prepared calls pile up than the limit allows.
        slots.acquire();
        if (preparing) ready.release();
        // The reviewer's legs say which shard they failed in.
        Context shard_ctx = ctx;
        shard_ctx.shard_index = static_cast<int>(i);
        shard_ctx.shard_count = total;
        shard_ctx.shard_label = shards[i].Label();
        auto found = prepared ? preparing->ReviewPrepared(shard_ctx, *prepared)
                              : reviewer.Review(shard_ctx, shards[i].Brief);
        // Frees the prepared call before the slot is released, so it does not add to the memory of
        // the next one.
        prepared.reset();
        if (found) found = namespaceShardFindings(std::move(*found), shards[i]);
        // Taken before found is moved into results, since the progress line below still needs it.
        const bool ok = found.has_value();
        results[i] = std::move(found);
        {
          std::lock_guard lock(progress_mu);
          finished++;
          if (request.ProgressWriter)
            request.ProgressWriter(
                fmt::format("  {} {} ({}/{})\n", shards[i].Label(), ok ? "done" : "failed", finished, total));
        }
        slots.release();
      });
    }
  }  // every task has finished here

  int failed = 0, unread = 0;
  // Merging in index order makes the outcome independent of which shard finished first. The error
  // of the lowest failed shard is the one kept.
  for (size_t i = 0; i < shards.size(); i++) {
    auto& r = *results[i];
    if (!r) {
      failed++;
      unread += static_cast<int>(shards[i].Files.size());
      if (!out.Err) out.Err = r.error();
      continue;
    }
    out.Findings = mergeFindings(out.Findings, *r);
  }
  out.Coverage.ShardsFailed = failed;
  out.Coverage.Read = std::max(0, out.Coverage.Read - unread);
  if (failed == total) {
    out.Findings.clear();
    return out;
  }
  // At least one shard succeeded, so the error is dropped and the failures remain visible only in
  // ShardsFailed and the lower Read.
  out.Err.reset();
  return out;
}

}  // namespace vorn::codereview
