// Splitting a brief into shards, the coverage of the plan, and reviewing shards in parallel under
// the concurrency limit.
#include "codereview/models/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// The text is exactly `bytes` long and has no whitespace at either end, so trimming it cannot
// change the size on which the grouping tests depend.
DiffSnippet diff(const std::string& file, size_t bytes) { return {file, std::string(bytes, 'd')}; }

ContextSnippet snippet(const std::string& kind, const std::string& ref, size_t bytes) {
  ContextSnippet s;
  s.Kind = kind;
  s.Ref = ref;
  s.Text = std::string(bytes, 'c');
  return s;
}

// Profile and file list are filled in as a patch review would have them. Tests that need another
// profile or more changed files alter the returned brief.
ReviewBrief brief(std::vector<DiffSnippet> diffs, std::vector<ContextSnippet> context = {}) {
  ReviewBrief b;
  b.ReviewProfile = "patch_focused";
  // Reads the names while `diffs` still holds them. After the move on the next line the list would
  // come out empty or unspecified.
  for (const auto& d : diffs) b.Static.ChangedFiles.push_back(d.File);
  b.Static.DiffSnippets = std::move(diffs);
  b.Context = std::move(context);
  return b;
}

Strings refs(const std::vector<ContextSnippet>& snippets) {
  Strings out;
  for (const auto& s : snippets) out.push_back(s.Ref);
  return out;
}

Strings labels(const std::vector<ReviewShard>& shards) {
  Strings out;
  for (const auto& s : shards) out.push_back(s.Label());
  return out;
}

// 150,000 bytes of diffs fit in one group and there is no repository source, so nothing is split.
// A lone shard keeps Total at 0 and an empty Kind, which is what makes its label empty; a "1/1"
// label would show up in progress lines and messages.
TEST(PlanReviewShards, ASmallChangeIsOneShardWithoutKind) {
  std::vector<DiffSnippet> diffs;
  for (int i = 0; i < 5; i++) diffs.push_back(diff("f" + std::to_string(i) + ".c", 30000));  // 150,000 bytes
  auto [shards, cov] = planReviewShards({}, brief(diffs, {snippet("repo_doc", "README.md", 100)}));
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0].Index, 0);
  EXPECT_EQ(shards[0].Total, 0);
  EXPECT_EQ(shards[0].Kind, "");
  EXPECT_EQ(shards[0].Label(), "");
  EXPECT_EQ(shards[0].Files, (Strings{"f0.c", "f1.c", "f2.c", "f3.c", "f4.c"}));
  EXPECT_EQ(shards[0].Brief.Static.DiffSnippets.size(), 5u);
  EXPECT_EQ(refs(shards[0].Brief.Context), Strings{"README.md"});
  EXPECT_TRUE(cov.Planned);
  EXPECT_EQ(cov.Subject, "the change");
  EXPECT_EQ(cov.Units, "changed files");
  EXPECT_EQ(cov.Total, 5);
  EXPECT_EQ(cov.Read, 5);
  EXPECT_EQ(cov.Shards, 1);
  EXPECT_EQ(cov.Truncated, 0);
}

// The two kinds of material are grouped separately: 150,000 bytes of diffs make one change shard
// and 2 x 75,000 bytes of sources make one repository shard. The adr snippet is shared context, so
// both shards receive it, ahead of the shard's own sources.
TEST(PlanReviewShards, LargeDiffsAndRepositorySourcesGetShardsOfTheirKind) {
  std::vector<DiffSnippet> diffs;
  for (int i = 0; i < 5; i++) diffs.push_back(diff("f" + std::to_string(i) + ".c", 30000));
  std::vector<ContextSnippet> context = {snippet("repo_source_file", "pkg/a.go", 75000),
                                         snippet("adr", "docs/adr/1.md", 10),
                                         snippet("repo_source_file", "pkg/b.go", 75000)};
  ReviewBrief b = brief(diffs, context);
  // Repeats f0.c with spaces around it. Total must stay 5, so names are trimmed before duplicates
  // are dropped.
  b.Static.ChangedFiles.push_back(" f0.c ");
  auto [shards, cov] = planReviewShards({}, b);
  ASSERT_EQ(labels(shards), (Strings{"change 1/2", "repository 2/2"}));
  EXPECT_EQ(shards[0].Brief.Static.DiffSnippets.size(), 5u);
  EXPECT_EQ(refs(shards[0].Brief.Context), Strings{"docs/adr/1.md"});
  EXPECT_TRUE(shards[1].Brief.Static.DiffSnippets.empty()) << "150,000 bytes of diffs are no change in focus";
  EXPECT_EQ(refs(shards[1].Brief.Context), (Strings{"docs/adr/1.md", "pkg/a.go", "pkg/b.go"}));
  EXPECT_EQ(shards[1].Files, (Strings{"pkg/a.go", "pkg/b.go"}));
  EXPECT_EQ(shards[1].Brief.Static.ChangedFiles, shards[0].Brief.Static.ChangedFiles);
  EXPECT_EQ(cov.Total, 5) << "changed files are counted once";
  // Read adds up the files of the shards, 5 diffs and 2 repository sources, while Total for this
  // profile counts changed files alone. The two numbers therefore need not match.
  EXPECT_EQ(cov.Read, 7);
  EXPECT_EQ(cov.Shards, 2);
}

TEST(PlanReviewShards, RepositoryShardsCarryASmallChangeAndCountSplitFilesOncePerGroup) {
  std::vector<ContextSnippet> context = {snippet("repo_source_file", "pkg/a.go (part 1)", 150000),
                                         snippet("repo_source_file", "pkg/a.go (part 2)", 150000),
                                         snippet("repo_source_file", "pkg/b.go", 10000)};
  ReviewBrief b = brief({diff("main.go", 1000)}, context);
  b.ReviewProfile = "whole_repo";
  b.Static.FileCount = 10;
  auto [shards, cov] = planReviewShards({}, b);
  ASSERT_EQ(labels(shards), (Strings{"change 1/3", "repository 2/3", "repository 3/3"}));
  EXPECT_EQ(shards[1].Files, Strings{"pkg/a.go"});
  EXPECT_EQ(shards[2].Files, (Strings{"pkg/a.go", "pkg/b.go"}));
  // A 1,000-byte diff is small enough to ride along with the sources, unlike the 150,000 bytes of
  // the preceding test.
  for (int i : {1, 2}) {
    ASSERT_EQ(shards[i].Brief.Static.DiffSnippets.size(), 1u) << "the change in focus";
    EXPECT_EQ(shards[i].Brief.Static.DiffSnippets[0].File, "main.go");
  }
  EXPECT_EQ(cov.Subject, "the repository");
  EXPECT_EQ(cov.Units, "reviewable files");
  EXPECT_EQ(cov.Total, 3) << "main.go, pkg/a.go, pkg/b.go";
  // FileCount 10 less the 3 distinct files that were planned.
  EXPECT_EQ(cov.OutOfScope, 7);
  // Files are distinct within a shard but not across shards: 1 for the change, 1 for the first
  // repository group and 2 for the second, so pkg/a.go counts twice.
  EXPECT_EQ(cov.Read, 4);
  EXPECT_EQ(cov.Shards, 3);
}

// Snippets are visited by the priority of their kind, but the kept ones are returned in input
// order. In the first case B, C and D come to 160,000 bytes and fit, while A's further 100,000
// would not. In the second, "huge" is visited first despite its place in the input and leaves no
// room even for one byte. A repository source is neither kept nor counted as dropped.
TEST(PlanReviewShards, SharedContextKeepsWhatFitsByPriorityInInputOrder) {
  struct Case {
    const char* name;
    std::vector<ContextSnippet> context;
    Strings kept;
    int dropped;
  };
  const std::vector<Case> cases = {
      {"a later smaller snippet still fits",
       {snippet("module_file", "A", 100000), snippet("domain_doc", "B", 100000),
        snippet("review_policy", "C", 50000), snippet("adr", "D", 10000)},
       {"B", "C", "D"},
       1},
      {"the first visited stays whatever its size",
       {snippet("repo_doc", "small", 10), snippet("domain_doc", "huge", 170000), snippet("adr", "tiny", 1)},
       {"huge"},
       2},
      {"repository sources are not shared context",
       {snippet("repo_source_file", "src.go", 170000), snippet("adr", "adr", 10)},
       {"adr"},
       0},
  };
  for (const auto& c : cases) {
    auto [kept, dropped] = trimSharedContext(c.context);
    EXPECT_EQ(refs(kept), c.kept) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
  // Runs the first case through the whole planner, to show that the dropped count reaches the
  // coverage.
  auto [shards, cov] = planReviewShards({}, brief({diff("a.c", 10)}, cases[0].context));
  EXPECT_EQ(cov.ContextDropped, 1);
}

TEST(PlanReviewShards, DiffsAreCutAndCountedAsTruncated) {
  // 31,013 bytes with the marker, so under the 32,000-byte limit: it can only be counted because
  // of the marker at its end.
  const std::string already = std::string(31000, 'x') + "\n[truncated]\n";  // cut by the diff stage
  auto [cut, truncated] = truncateDiffSnippets(
      {diff("big.c", 50000), {"pre.c", already}, diff("small.c", 100), {"blank.c", "  small  "}});
  ASSERT_EQ(cut.size(), 4u);
  // The marker is added after the cut and not taken out of the limit; 13 is its length with both
  // newlines.
  EXPECT_LE(cut[0].Diff.size(), 32000u + 13u);
  EXPECT_TRUE(cut[0].Diff.ends_with("\n[truncated]\n"));
  EXPECT_EQ(cut[3].Diff, "small");
  // big.c, cut here, and pre.c, cut earlier. Trimming the spaces of blank.c is no truncation.
  EXPECT_EQ(truncated, 2);
}

// 256 shards of 6 files hold 1,536 files, so the last one kept is f1535.c. The 4 change groups
// beyond them and the repository group are left out, yet Total still counts the 1,560 changed
// files, which lets a reader see the gap. Labels use the capped number, "256/256" and not
// "256/261".
TEST(PlanReviewShards, GroupsPastTheCapAreNotReviewedOrCountedAsRead) {
  // Six 30,000-byte diffs fill a group; 260 groups and a repository group exceed the 256 shards.
  std::vector<DiffSnippet> diffs;
  for (int i = 0; i < 260 * 6; i++) diffs.push_back(diff("f" + std::to_string(i) + ".c", 30000));
  auto [shards, cov] =
      planReviewShards({}, brief(std::move(diffs), {snippet("repo_source_file", "x.go", 10)}));
  ASSERT_EQ(shards.size(), 256u);
  EXPECT_EQ(shards.back().Label(), "change 256/256");
  EXPECT_EQ(shards.back().Files.back(), "f1535.c");
  EXPECT_EQ(cov.Total, 1560);
  EXPECT_EQ(cov.Read, 1536);
  EXPECT_EQ(cov.Shards, 256);
}

// A ref is trimmed, then loses its part suffix, and the first occurrence sets the order. " (part
// 3)" has no name in front of the suffix, so it is kept as it is and does not turn into a blank
// ref.
TEST(DistinctSnippetRefs, PartsCountOnceAndBlanksAreDropped) {
  EXPECT_EQ(
      distinctSnippetRefs({snippet("k", " a.go (part 1) ", 1), snippet("k", "a.go (part 2)", 1),
                           snippet("k", " ", 1), snippet("k", " (part 3)", 1), snippet("k", "b.go", 1)}),
      (Strings{"a.go", "(part 3)", "b.go"}));
  EXPECT_EQ(diffSnippetFiles({diff(" a.c", 1), diff("", 1), diff("a.c", 1), diff("b.c", 1)}),
            (Strings{"a.c", "b.c"}));
}

// Unset, zero, negative and non-numeric values fall back to 6. The result is then capped by the
// number of shards, so "10" with 3 shards gives 3, but it never drops below 1 here, even for no
// shards.
TEST(FanOutConcurrency, ReadsTheVariableWithinTheShardCount) {
  test::TempHome home;
  struct Case {
    const char* value;  // nullptr: unset
    int shards, want;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 10, 6},
                                         {"0", 10, 6},
                                         {"-3", 10, 6},
                                         {"many", 10, 6},
                                         {"2", 5, 2},
                                         {"10", 3, 3},
                                         {" 4 ", 9, 4},
                                         {nullptr, 0, 1}}) {
    if (c.value)
      home.Set("VORN_REVIEW_FANOUT_CONCURRENCY", c.value);
    else
      home.Unset("VORN_REVIEW_FANOUT_CONCURRENCY");
    // The fallback text is needed because streaming a null `const char*` is undefined behaviour.
    EXPECT_EQ(fanOutConcurrency(c.shards), c.want) << (c.value ? c.value : "unset") << " " << c.shards;
  }
}

// Answers each brief with one finding named after its first diff file; fails the briefs whose
// first file is listed. Counts how many reviews run at once, and can wait for a number of them to
// overlap.
class ShardReviewer final : public AIReviewer {
 public:
  // Runs on several threads at once when shards are reviewed in parallel. The counters are touched
  // only under the lock; the answer is built after it is released, from the brief and from `fail`,
  // which tests set before a run starts.
  Result<std::vector<Finding>> Review(const Context&, const ReviewBrief& b) const override {
    const std::string file = b.Static.DiffSnippets.empty() ? "" : b.Static.DiffSnippets[0].File;
    {
      std::unique_lock lock(mu_);
      in_flight_++;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      cv_.notify_all();
      // Waiting releases the lock, which lets further reviews enter and raise the peak. The
      // condition tests the peak and not the current count, so reviews still waiting are let go
      // even after one of them has already left. With the default overlap of 0 it holds at once
      // and nothing waits.
      cv_.wait_for(lock, overlap_wait, [&] { return max_in_flight_ >= overlap; });
      in_flight_--;
    }
    if (std::find(fail.begin(), fail.end(), file) != fail.end()) return Fail("shard of " + file + " refused");
    Finding f;
    // The same ID for each shard, so any difference between IDs in the results comes from the
    // shard suffix.
    f.ID = "bedrock-a.ai.review.1";
    f.Title = "issue in " + file;
    f.Strength = "Strong";
    return std::vector<Finding>{f};
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  Strings fail;
  int overlap = 0;  // wait until this many run at once (or the wait ends)
  std::chrono::milliseconds overlap_wait{0};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int in_flight_ = 0, max_in_flight_ = 0;
};

// Index is zero-based while file names and labels start at 1: shard 0 holds f1.c and g1.c and is
// "change 1/n". The f file is the first diff, the one ShardReviewer matches against `fail`. Two
// files per shard mean that a matching plan has 2n files read.
std::vector<ReviewShard> changeShards(int n) {
  std::vector<ReviewShard> out;
  for (int i = 0; i < n; i++) {
    ReviewShard s;
    s.Index = i;
    s.Total = n;
    s.Kind = "change";
    s.Files = {"f" + std::to_string(i + 1) + ".c", "g" + std::to_string(i + 1) + ".c"};
    s.Brief = brief({diff(s.Files[0], 10), diff(s.Files[1], 10)});
    out.push_back(std::move(s));
  }
  return out;
}

// Read starts at the full count, as if each shard will succeed; the run takes away the files of
// shards that fail.
Coverage planned(int read, int shards) {
  Coverage c;
  c.Planned = true;
  c.Total = read;
  c.Read = read;
  c.Shards = shards;
  return c;
}

// Collects progress lines, which may arrive from several shards at once, hence the lock. The
// writer keeps a pointer to this object, so it must outlive the run that uses the options. Tests
// look at `lines` without the lock, after the run has returned.
struct Progress {
  std::mutex mu;
  Strings lines;
  Options options() {
    Options o;
    o.ProgressWriter = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return o;
  }
};

Strings ids(const std::vector<Finding>& fs) {
  Strings out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

TEST(RunShardedReview, NoShardsAndOneShard) {
  ShardReviewer reviewer;
  Progress progress;
  // No shards is a success, and the coverage passes through untouched.
  auto none = runShardedReview({}, reviewer, {}, planned(3, 0), progress.options());
  EXPECT_TRUE(none.Findings.empty());
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Coverage.Read, 3);

  std::vector<ReviewShard> one(1);
  one[0].Files = {"only.c"};
  one[0].Brief = brief({diff("only.c", 10)});
  auto ok = runShardedReview({}, reviewer, one, planned(1, 1), progress.options());
  EXPECT_EQ(ids(ok.Findings), Strings{"bedrock-a.ai.review.1"}) << "no shard suffix";
  EXPECT_EQ(ok.Coverage.Read, 1);
  // Covers both runs above: neither an empty run nor a single shard announces parallel reviews.
  EXPECT_TRUE(progress.lines.empty());

  reviewer.fail = {"only.c"};
  auto failed = runShardedReview({}, reviewer, one, planned(1, 1), progress.options());
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->text(), "shard of only.c refused");
  EXPECT_EQ(failed.Coverage.ShardsFailed, 1);
  // The plan's one file minus the one file of the failed shard.
  EXPECT_EQ(failed.Coverage.Read, 0);
}

// One failed shard is no error for the run. Its two files, f2.c and g2.c, leave Read at 6 - 2 = 4,
// and the surviving findings keep the suffixes of their own shards, s1 and s3, with no
// renumbering.
TEST(RunShardedReview, APartialFailureKeepsTheOtherShardsAndShowsInCoverage) {
  ShardReviewer reviewer;
  reviewer.fail = {"f2.c"};
  Progress progress;
  auto r = runShardedReview({}, reviewer, changeShards(3), planned(6, 3), progress.options());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(ids(r.Findings), (Strings{"bedrock-a.ai.review.1.s1", "bedrock-a.ai.review.1.s3"}));
  EXPECT_EQ(r.Coverage.ShardsFailed, 1);
  EXPECT_EQ(r.Coverage.Read, 4);

  // One opening line and one for each of the 3 shards.
  ASSERT_EQ(progress.lines.size(), 4u);
  EXPECT_EQ(progress.lines[0], "Asking AI reviewer (3 parallel reviews)\n");
  Strings rest(progress.lines.begin() + 1, progress.lines.end());
  // Shards finish in no fixed order, so the lines are ordered by their closing "(k/3)" counter. It
  // is found with rfind because an earlier parenthesis follows "failed" or "done". Comparing as
  // text works while the counter has one digit.
  std::sort(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.rfind('(')) < b.substr(b.rfind('('));
  });
  // The counter tells how many shards have finished, not which one: "change 2/3" may end in any of
  // the three values.
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(rest[k].ends_with("(" + std::to_string(k + 1) + "/3)\n")) << rest[k];
  EXPECT_NE(std::find_if(rest.begin(), rest.end(),
                         [](const std::string& l) { return l.starts_with("  change 2/3 failed ("); }),
            rest.end());
  EXPECT_NE(std::find_if(rest.begin(), rest.end(),
                         [](const std::string& l) { return l.starts_with("  change 3/3 done ("); }),
            rest.end());
}

// A leg that failed in some shards says which; its lines come in shard order, however the
// shards finished.
TEST(RunShardedReview, ALegFailingInSomeShardsNamesThem) {
  auto leg_a = std::make_shared<ShardReviewer>();
  // Listed out of shard order, so the expected order of the messages cannot come from this list.
  leg_a->fail = {"f4.c", "f2.c"};
  multiAIReviewer m;
  m.reviewers = {{"bedrock-a", "Bedrock A", leg_a},
                 {"bedrock-b", "Bedrock B", std::make_shared<ShardReviewer>()}};
  auto r = runShardedReview({}, m, changeShards(4), planned(8, 4), {});
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Coverage.ShardsFailed, 0) << "leg B read every shard";
  // The failures are read from the reviewer after the run, since the run itself reports neither an
  // error nor a failed shard for them.
  EXPECT_EQ(PartialReviewerFailures(&m), (Strings{"Bedrock A in change 2/4: shard of f2.c refused",
                                                  "Bedrock A in change 4/4: shard of f4.c refused"}));
}

// The error is that of the lowest-numbered shard and not of whichever failed first, so the result
// does not depend on timing.
TEST(RunShardedReview, AllShardsFailingGiveTheFirstShardsError) {
  ShardReviewer reviewer;
  reviewer.fail = {"f1.c", "f2.c", "f3.c"};
  auto r = runShardedReview({}, reviewer, changeShards(3), planned(6, 3), {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text(), "shard of f1.c refused");
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_EQ(r.Coverage.ShardsFailed, 3);
  EXPECT_EQ(r.Coverage.Read, 0);
}

TEST(RunShardedReview, NeverMoreShardsAtOnceThanTheLimit) {
  test::TempHome home;
  {
    ShardReviewer reviewer;
    reviewer.overlap = 5;  // all five would run together if they could
    // A ceiling and not a delay: the waits end as soon as five overlap. Were the limit lower, they
    // would run out and the peak would stay below 5.
    reviewer.overlap_wait = std::chrono::milliseconds(5000);
    runShardedReview({}, reviewer, changeShards(5), planned(10, 5), {});
    EXPECT_EQ(reviewer.MaxInFlight(), 5) << "the default limit is 6";
  }
  home.Set("VORN_REVIEW_FANOUT_CONCURRENCY", "2");
  ShardReviewer reviewer;
  // One more than the limit allows, so this wait always runs its full time and gives a third
  // review the chance to show up if the limit were not kept.
  reviewer.overlap = 3;
  reviewer.overlap_wait = std::chrono::milliseconds(100);
  auto r = runShardedReview({}, reviewer, changeShards(5), planned(10, 5), {});
  EXPECT_EQ(reviewer.MaxInFlight(), 2);
  EXPECT_EQ(r.Findings.size(), 5u);
}

// Makes calls ready and sends them, noting how many were ready while a call was in flight.
class PreparingShardReviewer final : public AIReviewer, public preparingReviewer {
 public:
  // Fails on purpose: a shard sent this way would lose its finding, and the test would notice.
  Result<std::vector<Finding>> Review(const Context&, const ReviewBrief&) const override {
    return Fail("a shard's call is made ready first");
  }
  preparedReview Prepare(const ReviewBrief& brief) const override {
    std::lock_guard lock(mu_);
    prepared_++;
    // Calls made ready and not yet sent. The peak shows how far preparation runs ahead of sending.
    max_waiting_ = std::max(max_waiting_, prepared_ - sent_);
    cv_.notify_all();
    // Keeps a pointer to the caller's brief, not a copy, so the brief must live until
    // ReviewPrepared has read it.
    return {&brief, std::nullopt};
  }
  Result<std::vector<Finding>> ReviewPrepared(const Context&, const preparedReview& p) const override {
    std::unique_lock lock(mu_);
    sent_++;
    // The next call is made ready while this one waits for its model.
    ready_while_in_flight_ +=
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return prepared_ > sent_ || prepared_ == total; });
    Finding f;
    f.ID = "bedrock-a.ai.review.1";
    f.Title = "issue in " + p.brief->Static.DiffSnippets[0].File;
    return std::vector<Finding>{f};
  }
  // Must be set to the number of shards before the run; left at 0, the last call would wait out
  // its 5 seconds and not be counted.
  int total = 0;
  mutable int max_waiting_ = 0, ready_while_in_flight_ = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int prepared_ = 0, sent_ = 0;
};

TEST(RunShardedReview, ACallIsMadeReadyBeforeItWaitsForItsSlot) {
  test::TempHome home;
  // With one slot the calls are sent one after another, so a next call that is ready must have
  // been prepared while the current one held the slot.
  home.Set("VORN_REVIEW_FANOUT_CONCURRENCY", "1");
  PreparingShardReviewer reviewer;
  reviewer.total = 4;
  auto r = runShardedReview({}, reviewer, changeShards(4), planned(8, 4), {});
  // The message is evaluated only when the check fails, so the empty Err is not dereferenced on
  // success.
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(ids(r.Findings), (Strings{"bedrock-a.ai.review.1.s1", "bedrock-a.ai.review.1.s2",
                                      "bedrock-a.ai.review.1.s3", "bedrock-a.ai.review.1.s4"}));
  EXPECT_EQ(reviewer.ready_while_in_flight_, 4) << "each call found the next one ready";
  // Made ready and not yet sent: the one that holds the slot, and at most one more; never all four.
  EXPECT_LE(reviewer.max_waiting_, 2) << "the memory of one more wave, not of every shard";
}

// Index 2 becomes ".s3", appended to the trimmed ID. A blank ID stays blank, with its spaces, and
// does not become a bare suffix. With a Total of 1 the ID is returned untouched, not even trimmed.
TEST(NamespaceShardFindings, SuffixOnlyWithSeveralShards) {
  Finding a, blank;
  a.ID = " bedrock-a.ai.review.2 ";
  blank.ID = "  ";
  ReviewShard third;
  third.Index = 2;
  third.Total = 5;
  EXPECT_EQ(ids(namespaceShardFindings({a, blank}, third)), (Strings{"bedrock-a.ai.review.2.s3", "  "}));
  third.Total = 1;
  EXPECT_EQ(ids(namespaceShardFindings({a}, third)), Strings{" bedrock-a.ai.review.2 "});
}

}  // namespace
}  // namespace vorn::codereview
