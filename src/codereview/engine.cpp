#include "codereview/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "codereview/context/checkout_context.h"
#include "codereview/context/context_endpoint.h"
#include "codereview/models/fanout.h"
#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/policy/triage.h"
#include "codereview/report/brief.h"
#include "codereview/report/evidence.h"
#include "codereview/report/findings.h"
#include "codereview/report/gate.h"
#include "codereview/rules/quality.h"
#include "codereview/verify/anchors.h"
#include "codereview/verify/dedupe.h"
#include "codereview/verify/judge.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

constexpr std::string_view kDocsOnlyMessage = "No material issues in this change (documentation-only).";

// The baseline scopes without the review's own scope.
std::vector<std::string> reportBaselineScopes(std::string_view scope) {
  std::vector<std::string> out = baselineFor(scope);
  out.erase(out.begin());
  return out;
}

void applyChangeSet(Report& r, const ChangeSet& cs) {
  r.Reviewed = cs.Reviewed();
  r.ReviewMode = cs.Mode;
  r.ReviewBase = cs.Base;
  r.ReviewRange = cs.Range;
  r.ReviewTarget = cs.Target;
}

// What every report carries: the request, the scan and the change set.
Report baseReport(std::string_view root, const Options& req, const RepoFacts& facts, const ChangeSet& cs) {
  Report r;
  r.RepoRoot = std::string(root);
  r.Scope = req.Scope;
  r.Deep = req.Deep;
  r.Focus = TrimSpace(req.Focus);
  r.Prompt = TrimSpace(req.Prompt);
  r.BaselineScopes = reportBaselineScopes(req.Scope);
  r.Docs = facts.Docs;
  r.DependencyFiles = facts.DependencyFiles;
  r.TestFileCount = facts.TestFileCount;
  r.TrackedFileCount = facts.TrackedFileCount;
  r.Verbose = req.Verbose;
  r.Color = req.Color;
  applyChangeSet(r, cs);
  return r;
}

// What became of the findings the judge gave no verdict on: which of the report's findings
// (counted as the report numbers them) are shown unverified, and how many the cap left out.
std::string unverifiedFindingsReason(size_t first, size_t shown, const std::vector<Finding>& dropped) {
  std::string out = shown == 1
                        ? fmt::format("finding {} below is unverified", first)
                        : fmt::format("findings {} to {} below are unverified", first, first + shown - 1);
  if (!dropped.empty()) {
    const auto strong = std::count_if(dropped.begin(), dropped.end(),
                                      [](const Finding& f) { return strengthRank(f.Strength) <= 1; });
    out += fmt::format("; the cap of {} on unverified findings left out {} more", maxAdvisoryFindings,
                       dropped.size());
    if (strong > 0) out += fmt::format(", {} of them Blocking or Strong", strong);
  }
  return out;
}

// The judge's confirmed findings, then at most three it could not rule on; without a judge, at
// most three advisory findings. `before`: the findings the report lists ahead of these.
std::vector<Finding> verifyAdvisoryFindings(const Context& ctx, std::shared_ptr<const FindingJudge> judge,
                                            std::vector<Finding> advisory, const ReviewContext& review,
                                            size_t before, Report& r) {
  if (advisory.empty()) return advisory;
  if (!judge) judge = judgeFromEnvWithPolicy(reviewPolicyOf(review.Options).JudgeModelHint());
  if (judgeDisabledFromEnv() || !judgeAvailable(judge.get())) return capAdvisoryFindings(advisory);
  reviewProgress(review.Options, "Verifying review findings");
  judgeBatchOutcome verdicts = runJudge(ctx, *judge, advisory, review);
  std::vector<Finding> out = std::move(verdicts.Judged);
  std::string unverified;
  if (!verdicts.Unjudged.empty()) {
    auto capped = capAdvisoryFindings(verdicts.Unjudged);
    std::vector<Finding> dropped;
    for (const Finding& f : verdicts.Unjudged)
      if (std::none_of(capped.begin(), capped.end(), [&](const Finding& c) { return c.ID == f.ID; }))
        dropped.push_back(f);
    unverified = unverifiedFindingsReason(before + out.size() + 1, capped.size(), dropped);
    for (Finding& f : capped) {
      f.Evidence.push_back({"Verification", "unverified: the verification model gave no verdict on it"});
      out.push_back(std::move(f));
    }
  }
  if (verdicts.BatchesFailed > 0)
    r.DegradedReasons.push_back(fmt::format("{} of {} finding verification batches failed: {}",
                                            verdicts.BatchesFailed, verdicts.Batches,
                                            verdicts.Err ? verdicts.Err->text() : ""));
  if (verdicts.Unanswered > 0)
    r.DegradedReasons.push_back(fmt::format(
        "{} candidate finding(s) got no verdict from the verification model, so they are reported unverified",
        verdicts.Unanswered));
  if (!unverified.empty()) r.DegradedReasons.push_back(std::move(unverified));
  return out;
}

Status cancelled(const Context& ctx) {
  if (ctx.stop.stop_requested()) return Fail(Cancelled());
  return {};
}

}  // namespace

bool aiReviewRequestedFromEnv() {
  const char* v = std::getenv("VORN_REVIEW_AI");
  std::string s = base::ToLower(TrimSpace(v ? v : ""));
  return s != "0" && s != "false" && s != "no";
}

namespace {

ChangeSet widenedChangeSet(ChangeSet cs, int tracked_file_count, const Options& opts) {
  if (opts.WholeRepo) return wholeRepoChangeSet(cs, !base::IsBlank(opts.Base), tracked_file_count > 0);
  if ((cs.Mode.empty() || cs.Mode == "none") && base::IsBlank(opts.Base) && !opts.PatchFocused) {
    cs.Mode = "repo";
    cs.Target = "the repository";
  }
  return cs;
}

}  // namespace

ChangeSet reviewChangeSet(const Context& ctx, std::string_view repo_root, int tracked_file_count,
                          const Options& opts) {
  return widenedChangeSet(resolveChangeSet(ctx, repo_root, opts.Base), tracked_file_count, opts);
}

Engine NewEngine() {
  Engine e;
  e.scanner = std::make_shared<LocalScanner>();
  e.catalog = std::make_shared<StaticCatalog>();
  e.rules = defaultRules();
  e.retriever = contextRetrieverFromEnv();
  return e;
}

Result<Report> Review(const Context& ctx, std::string_view repo_root, Options opts) {
  return NewEngine().Review(ctx, repo_root, std::move(opts));
}

Result<Report> Engine::Review(const Context& caller_ctx, std::string_view repo_root, Options opts) const {
  const std::string root = TrimSpace(repo_root);
  if (root.empty()) return Fail("repo root is required");

  // Every git command from here on reads the copy; it is removed on every way out.
  ScratchGitIndex scratch = withScratchGitIndex(caller_ctx, root);
  const Context& ctx = scratch.context();

  const bool explicit_scope = !TrimSpace(opts.Scope).empty();
  Options req = normalizeOptions(std::move(opts));
  if (auto st = ValidateOptions(req); !st) return Fail(st.error());

  std::shared_ptr<const Scanner> scan_with = scanner ? scanner : std::make_shared<LocalScanner>();
  std::shared_ptr<const Catalog> catalog_with = catalog ? catalog : std::make_shared<StaticCatalog>();
  const Rules rules_with = rules ? *rules : defaultRules();
  std::shared_ptr<const ContextRetriever> retriever_with =
      retriever ? retriever : std::make_shared<LocalContextRetriever>();
  // A range's files and its patch come from one git call, kept here for the snippets; a given
  // base's is asked for at once.
  std::mutex ranges_mu;
  std::vector<std::unique_ptr<RangeDiff>> ranges;
  if (!base::IsBlank(req.Base))
    ranges.push_back(std::make_unique<RangeDiff>(ctx, root, TrimSpace(req.Base) + "...HEAD"));
  auto listRange = [&ctx, &root, &ranges, &ranges_mu](std::string_view range) {
    RangeDiff* diff = nullptr;
    {
      std::lock_guard lock(ranges_mu);
      for (auto& r : ranges)
        if (r->Range() == TrimSpace(range)) diff = r.get();
      if (!diff) diff = ranges.emplace_back(std::make_unique<RangeDiff>(ctx, root, std::string(range))).get();
    }
    return diff->Files();
  };
  // Finding the change needs nothing of the scan, so git looks for it while the repository is
  // scanned; a review that ends early waits for it.
  std::future<ChangeSet> resolving = std::async(
      std::launch::async,
      [&ctx, &root, &listRange, base = req.Base] { return resolveChangeSet(ctx, root, base, listRange); });
  // Without a base the change is most likely the working tree's, whose diffs git can work out
  // before it is known which files changed.
  std::optional<WorkingTreeDiff> early;
  if (base::IsBlank(req.Base)) early.emplace(ctx, root);
  reviewProgress(req, "Scanning repository");
  auto facts = scan_with->Scan(ctx, root, req.Focus);
  if (!facts) return Fail(facts.error());
  if (auto st = cancelled(ctx); !st) return Fail(st.error());
  // The code-quality hints read the checkout while git diffs the change.
  CodeQualityScan quality(root, *facts, req);

  // Every later stage, and every model component built here, sees the repository's policy.
  req.ReviewPolicy = std::make_shared<const ReviewPolicy>(LoadReviewPolicy(ctx, root));
  if (auto st = cancelled(ctx); !st) return Fail(st.error());

  ChangeSet changes = widenedChangeSet(resolving.get(), facts->TrackedFileCount, req);
  if (auto st = cancelled(ctx); !st) return Fail(st.error());

  ChangeDiff* change_diff = early ? static_cast<ChangeDiff*>(&*early) : nullptr;
  for (auto& r : ranges)
    if (!base::IsBlank(changes.Range) && r->Range() == TrimSpace(changes.Range)) change_diff = r.get();
  std::vector<DiffSnippet> diff_snippets =
      collectDiffSnippets(ctx, root, changes.Files, changes.Range, req, change_diff);
  if (auto st = cancelled(ctx); !st) return Fail(st.error());
  const bool triage_on = triageEnabled();
  ChangeTriage triage = triage_on ? TriageChange(changes.Files, diff_snippets, req) : ChangeTriage{};
  ReviewExecutionPlan plan = planForChangeSet(req, triage, triage_on, changes, *facts);
  std::vector<Source> sources = catalog_with->SourcesForScopes(plan.ActiveScopes);

  if (!changes.Reviewed()) {
    Report r = baseReport(root, req, *facts, changes);
    r.Reviewer = "none";
    // A base git cannot resolve is a mistyped ref, not a range without changes.
    if (std::string b = TrimSpace(req.Base); !b.empty() && !refExists(ctx, root, b))
      r.ReviewBaseUnknown = true;
    return r;
  }
  if (triage.Class == "docs-only" && req.PatchFocused && !req.Deep && !explicit_scope &&
      base::IsBlank(req.Prompt)) {
    Report r = baseReport(root, req, *facts, changes);
    r.ChangedFiles = changes.Files;
    r.ObservationLabels = facts->observations();
    r.Reviewer = "triage";
    r.Triage = triage;
    r.NoFindingsMessage = kDocsOnlyMessage;
    return r;
  }

  Report r = baseReport(root, req, *facts, changes);
  r.ChangedFiles = changes.Files;
  r.ObservationLabels = facts->observations();
  r.Triage = triage;
  r.Sources = sources;

  // Brief: hints, retrieval and local analysers; its source references, context snippets and
  // evidence statuses go into the report.
  reviewProgress(req, "Building review context");
  RetrieveInput input;
  input.RepoRoot = root;
  input.Options = req;
  input.Facts = *facts;
  input.Hints = reviewHints(*facts);
  input.Plan = plan;
  input.ChangedFiles = changes.Files;
  input.DiffRange = changes.Range;
  input.DiffSnippets = diff_snippets;
  input.Evidence = std::make_shared<EvidenceLog>();
  // New files not yet added are part of the change: their lines are checked as added ones.
  ChangedLines changed_lines(ctx, root, changes.Range, changes.Files, diff_snippets);
  input.CodeQuality =
      quality.Take(unlistedChangedFiles(changes.Files, changes.Range, *facts, req.Focus), &changed_lines);
  auto built = BuildReviewBrief(ctx, std::move(input), sources, *retriever_with);
  if (!built) return Fail(built.error());
  if (auto st = cancelled(ctx); !st) return Fail(st.error());
  const ReviewBrief& brief = *built;
  r.SourceRefs = brief.SourceRefs;
  r.ContextSnippets = static_cast<int>(brief.Context.size());
  r.Evidence = brief.Evidence;
  // The one review context that rules, anchors, the patch filter and the judge read.
  ReviewContext review;
  review.Options = req;
  review.Facts = *facts;
  review.Sources = sources;
  review.ActiveScopes = plan.ActiveScopes;
  review.Brief = brief;
  review.Triage = triage;
  review.Plan = plan;
  reviewProgress(req, "Checking fallback review rules");
  std::vector<Finding> findings = evaluateFindings(rules_with, review);

  // Model review: the reviewer (the engine's, else built from the environment and the policy),
  // its models and transport, sharded calls, coverage and degraded reasons.
  std::shared_ptr<const AIReviewer> ai = reviewer;
  const bool callers_reviewer = ai != nullptr;
  const ReviewPolicy& policy = reviewPolicyOf(req);
  if (!ai && autoReviewer)
    ai = reviewerFromEnvWithPolicy(policy.AnthropicModelHints(), policy.JudgeModelHint());
  const bool ai_configured = aiReviewRequestedFromEnv();
  const bool ai_wanted = plan.RunAI && (callers_reviewer || ai_configured);
  ReviewerInfo info = reviewerInfoFromReviewer(ai.get());
  r.ReviewModels = info.Models;
  r.ReviewTransport = info.Transport;
  r.Reviewer = "heuristic fallback";
  if (ai_wanted && reviewerAvailable(ai.get())) {
    auto [shards, planned] = planReviewShards(req, brief);
    r.Coverage = planned;
    reviewProgress(req, "Asking AI reviewer");
    shardedReviewResult sharded = runShardedReview(ctx, *ai, shards, planned, req);
    r.Coverage = sharded.Coverage;
    const std::vector<std::string> legs = PartialReviewerFailures(ai.get());
    if (sharded.Err) {
      // No leg ran: each leg's line says why, once; the fan-out's error would repeat them.
      if (!legs.empty()) {
        for (const std::string& line : legs) r.DegradedReasons.push_back("AI reviewers failed — " + line);
      } else if (ai_configured) {
        r.DegradedReasons.push_back(formatReviewerDegradation(&*sharded.Err));
      }
    } else if (!sharded.Findings.empty()) {
      findings = mergeFindings(findings, sharded.Findings);
      r.Reviewer = "heuristic+ai";
    }
    if (ai_configured && r.Coverage.ShardsFailed > 0 && r.Coverage.ShardsFailed < r.Coverage.Shards)
      r.DegradedReasons.push_back(
          fmt::format("{} of {} parallel reviews failed", r.Coverage.ShardsFailed, r.Coverage.Shards));
    if (!sharded.Err)
      for (const std::string& line : legs) r.DegradedReasons.push_back("one reviewer did not run — " + line);
  } else if (ai_wanted && ai_configured) {
    r.DegradedReasons.push_back(ReviewerUnavailableReason(ai.get()));
  }
  // An analyser that checked nothing is a gap in what was read, never a finding.
  for (const auto& t : brief.Static.ToolResults)
    if (t.Skipped) r.Coverage.SkippedTools.push_back({t.Name, t.Reason});
  if (auto st = cancelled(ctx); !st) return Fail(st.error());

  findings = validateFindingAnchors(ctx, std::move(findings), review);
  findings = filterPatchFocusedFindings(std::move(findings), review);
  findings = keepValidatedLocations(std::move(findings), review);
  // Failing local analysers and committed tokens are reported in full and bypass
  // de-duplication, judge and cap.
  auto [blocking, advisory] = splitBlockingToolFindings(std::move(findings), review.Brief.RepoRoot);

  // Pairs the legs' pass of a shard already put to the adjudicator are not asked again.
  dedupeOutcome deduped = dedupeFindings(ctx, reviewerDuplicateAdjudicator(ai.get()), advisory,
                                         reviewerDuplicateVerdicts(ai.get()));
  if (int n = deduped.Unresolved(); n > 0 && r.Reviewer == "heuristic+ai") {
    std::string reason = fmt::format(
        "{} candidate duplicate pair(s) were not adjudicated, so near-duplicate findings may remain", n);
    if (deduped.Err) reason += ": " + deduped.Err->text();
    r.DegradedReasons.push_back(std::move(reason));
  }
  if (auto st = cancelled(ctx); !st) return Fail(st.error());

  std::vector<Finding> verified =
      verifyAdvisoryFindings(ctx, judge, std::move(deduped.Findings), review, blocking.size(), r);
  if (auto st = cancelled(ctx); !st) return Fail(st.error());
  r.Findings = std::move(blocking);
  std::move(verified.begin(), verified.end(), std::back_inserter(*r.Findings));
  return r;
}

}  // namespace vorn::codereview
