/*
 * Builds the document given to the model reviewers in two stages. First the retrieval input is
 * completed with structural hints, a policy, an evidence log and line hints, each made here when
 * the caller brought none. Then the retriever runs, and its snippets are joined with policy and
 * whole-repository context. The brief is filled from that completed input, so order matters: the
 * evidence states are read out last, after the steps that were handed the log.
 */
#include "codereview/report/brief.h"

#include "base/strings.h"
#include "codereview/context/catalog.h"
#include "codereview/context/checkout_context.h"
#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/report/evidence.h"
#include "codereview/rules/quality.h"
#include "codereview/rules/static_tools.h"
#include "codereview/scan/whole_repo.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

std::vector<std::string> packagePaths(const std::vector<PackageFact>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.Path);
  return out;
}

}  // namespace

std::vector<ReviewHint> reviewHints(const RepoFacts& facts) {
  std::vector<ReviewHint> hints;
  // A hint without modules is dropped, so a repository where no package matches yields an empty
  // list.
  auto add = [&](std::string kind, std::string title, std::vector<std::string> modules, std::string why) {
    if (!modules.empty())
      hints.push_back({std::move(kind), std::move(title), std::move(modules), std::move(why)});
  };
  // Six Go files are enough to qualify, five are not; at most five packages are listed.
  add("deepening_candidate", "implementation-heavy Modules",
      packagePaths(topModules(
          facts.GoPackages, [](const PackageFact& p) { return p.GoFiles > 5 && !ignorablePackage(p.Path); },
          5)),
      "Large implementations can be deep Modules, but they can also mean leaked workflow knowledge or "
      "shallow "
      "Interfaces; inspect them before judging.");
  // A package with a single Go file is left out. One with six Go files and no tests appears both
  // here and in the hint above.
  add("test_surface_friction", "non-trivial Modules without colocated tests",
      packagePaths(topModules(
          facts.GoPackages,
          [](const PackageFact& p) {
            return p.GoFiles >= 2 && p.TestFiles <= 0 && !ignorablePackage(p.Path);
          },
          5)),
      "Missing tests may be ordinary backlog, or a sign that the Interface is awkward to exercise through "
      "the "
      "package seam.");
  add("interface_naming", "generic Module names", packagePaths(genericPackages(facts.GoPackages)),
      "Generic names can hide the concept callers should rely on at the Interface.");
  return hints;
}

// Tells a plan left at its defaults from one that deliberately switches everything off: a triage
// class with all switches false still counts as configured.
bool reviewExecutionPlanConfigured(const ReviewExecutionPlan& plan) {
  return !plan.Triage.Class.empty() || !plan.ActiveScopes.empty() || !plan.RiskTags.empty() ||
         plan.RunStaticTools || plan.RunAI || plan.RunReviewResources;
}

std::string depthLabel(const Options& opts) { return opts.Deep ? "deep" : "shallow"; }

Result<ReviewBrief> BuildReviewBrief(const Context& ctx, RetrieveInput input,
                                     const std::vector<Source>& sources, const ContextRetriever& retriever) {
  if (input.Hints.empty()) input.Hints = reviewHints(input.Facts);
  // The retriever must see the policy, so a caller that brought none gets it loaded here.
  if (!input.Options.ReviewPolicy)
    input.Options.ReviewPolicy = std::make_shared<const ReviewPolicy>(LoadReviewPolicy(ctx, input.RepoRoot));
  // The log must exist before retrieval, since the retriever gets it through the input and its
  // states are copied into the brief below.
  if (!input.Evidence) input.Evidence = std::make_shared<EvidenceLog>();
  // Line hints the caller already set are kept as they are, and the changed lines are then not
  // worked out at all.
  if (!input.CodeQuality) {
    // Hints off the change's lines stay in the brief, marked as context for the models.
    ChangedLines changed(ctx, input.RepoRoot, input.DiffRange, input.ChangedFiles, input.DiffSnippets);
    input.CodeQuality = collectCodeQualityHints(
        input.RepoRoot, input.Facts, input.Options,
        unlistedChangedFiles(input.ChangedFiles, input.DiffRange, input.Facts, input.Options.Focus),
        &changed);
  }

  auto retrieved = retriever.Retrieve(ctx, input);
  if (!retrieved) return Fail(retrieved.error());

  // Policy snippets come first, retrieved ones second, whole-repository ones last; the last step
  // is passed the context gathered so far.
  std::vector<ContextSnippet> context = reviewPolicyOf(input.Options).ContextSnippets();
  context.insert(context.end(), std::make_move_iterator(retrieved->begin()),
                 std::make_move_iterator(retrieved->end()));
  const std::vector<std::string> changed = normalizedChangedFiles(input.ChangedFiles);
  for (auto& s : wholeRepoContextSnippets(input.RepoRoot, changed, context, input))
    context.push_back(std::move(s));

  ReviewBrief b;
  b.RepoRoot = input.RepoRoot;
  b.Scope = input.Options.Scope;
  b.Context = labelContextSnippets(std::move(context));
  b.Static.DiffSnippets = input.DiffSnippets;
  // Diffs supplied by the caller win; they are collected from the checkout only when there are
  // none.
  if (b.Static.DiffSnippets.empty())
    b.Static.DiffSnippets = collectDiffSnippets(ctx, input.RepoRoot, changed, input.DiffRange, input.Options);
  // An unconfigured plan runs the analysers by default. A configured one runs them only when its
  // switch is set, so a plan with just a triage class skips them.
  if (input.Plan.RunStaticTools || !reviewExecutionPlanConfigured(input.Plan))
    b.Static.ToolResults = collectStaticToolResults(ctx, input.RepoRoot, changed, input);
  b.ReviewProfile = reviewProfile(input.Options);
  b.Focus = TrimSpace(input.Options.Focus);
  b.ReviewPrompt = TrimSpace(input.Options.Prompt);
  b.Static.Modules = moduleSummaries(input.Facts);
  b.Static.ReviewRange = TrimSpace(input.DiffRange);
  // Never null here: either the caller set it or the block above did.
  b.Static.CodeQuality = *input.CodeQuality;
  // Taken from the labelled snippets in the brief, because the local context was moved from above.
  b.SourceRefs = sourceRefsFromContextSnippets(b.Context);
  b.SourceCatalog = sourceBriefs(sources);
  b.Rubric = reviewRubric(input.Options);
  b.Evidence = Statuses(input.Evidence);

  b.Depth = depthLabel(input.Options);
  b.Triage = input.Plan.Triage;
  b.Hints = input.Hints;
  b.Static.FileCount = input.Facts.TrackedFileCount;
  b.Static.TestFileCount = input.Facts.TestFileCount;
  b.Static.DependencyFiles = input.Facts.DependencyFiles;
  b.Static.Docs = input.Facts.Docs;
  b.Static.ADRFiles = input.Facts.ADRFiles;
  b.Static.ChangedFiles = changed;
  return b;
}

}  // namespace vorn::codereview
