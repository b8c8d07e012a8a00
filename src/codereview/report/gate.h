#pragma once
// The patch-focused filter, which keeps a review of the change about the change, and the
// fail-on gate: which surviving findings make `vorn review --fail-on <level>` fail.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codereview/report/findings.h"
#include "codereview/report/review_brief.h"
#include "codereview/review.h"

namespace vorn::codereview {

// In a patch-focused review, the findings of local analysers ("tools.") and those that name a
// changed file of the brief, in order; any other review keeps every finding.
std::vector<Finding> filterPatchFocusedFindings(std::vector<Finding> findings, const ReviewContext& review);
// Whether a file-like token in the finding's texts is a changed path, or, without a "/", the
// base name of one.
bool findingMentionsChangedFile(const std::vector<std::string>& changed_files, const Finding& finding);
// "file:line\n" for each anchor with a file and a positive line.
std::string anchorsText(const std::vector<FindingAnchor>& anchors);
// "file:line", or "" without a file or a positive line.
std::string fileLineText(std::string_view file, int line);

// A gate level: "none" or one of the levels that gate.
struct FailOnLevel {
  std::string value;
  bool Enabled() const;
  bool operator==(const FailOnLevel&) const = default;
};

// "none", "any", "speculative", "worth-exploring", "strong", "blocking".
std::vector<std::string> FailOnLevels();
// Trimmed, lower-cased, blanks and underscores as hyphens; "" and "none" give "none".
Result<FailOnLevel> ParseFailOnLevel(std::string_view text);
// The findings, in report order, at or above the level; none when the level does not gate or
// nothing was reviewed.
std::vector<Finding> GateFailures(const Report& report, const FailOnLevel& level);

}  // namespace vorn::codereview
