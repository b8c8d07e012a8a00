#pragma once
// Assembly of the review brief: retrieval, the labelled context, diffs, analyser results, module
// summaries, line hints, citations, the catalog, the rubric and the evidence states, in one
// document for the model reviewers.
#include <vector>

#include "base/error.h"
#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

// The brief of one review. The retriever sees the input completed with hints, policy and an
// evidence log; its error is the only failure, and then nothing else runs.
Result<ReviewBrief> BuildReviewBrief(const Context& ctx, RetrieveInput input,
                                     const std::vector<Source>& sources, const ContextRetriever& retriever);

// Structural hints from the Go packages of the scan, at most three.
std::vector<ReviewHint> reviewHints(const RepoFacts& facts);

// False for a plan that nothing has set: no triage class, scopes, risk tags or switches.
bool reviewExecutionPlanConfigured(const ReviewExecutionPlan& plan);
// "deep" or "shallow".
std::string depthLabel(const Options& opts);

}  // namespace vorn::codereview
