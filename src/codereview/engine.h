#pragma once
// The review pipeline: one review of a repository end to end, as a sequence of stages.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codereview/context/catalog.h"
#include "codereview/models/ai.h"
#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/rules/rules.h"
#include "codereview/scan/changes.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/scan/scan.h"
#include "codereview/verify/judge.h"

namespace vorn::codereview {

// The pipeline's collaborators; an absent one is replaced by its default for each review. The
// engine keeps nothing between reviews.
struct Engine {
  std::shared_ptr<const Scanner> scanner;
  std::shared_ptr<const Catalog> catalog;
  std::optional<Rules> rules;                         // absent: defaultRules
  std::shared_ptr<const ContextRetriever> retriever;  // context for the brief
  std::shared_ptr<const AIReviewer> reviewer;         // the model reviewer; absent: see autoReviewer
  bool autoReviewer = true;                           // build an absent model reviewer from the environment
  std::shared_ptr<const FindingJudge> judge;          // absent: built from the environment for each review

  // The report of one review; on an error no report. Writes nothing into the repository, its
  // index or the home directory.
  Result<Report> Review(const Context& ctx, std::string_view repo_root, Options opts) const;
};

Engine NewEngine();
// NewEngine().Review: the review command's entry into the pipeline.
Result<Report> Review(const Context& ctx, std::string_view repo_root, Options opts);

// The change under review: the resolved change set, widened to the repository for a
// whole-repository review or a scoped review with nothing changed.
ChangeSet reviewChangeSet(const Context& ctx, std::string_view repo_root, int tracked_file_count,
                          const Options& opts);

// False when VORN_REVIEW_AI is "0", "false" or "no" (trimmed, any case).
bool aiReviewRequestedFromEnv();

}  // namespace vorn::codereview
