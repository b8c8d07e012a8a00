#pragma once
// The report as Markdown: what `vorn review` prints on the terminal and what the pull-request
// summary and the review history carry.
#include <map>
#include <string>
#include <vector>

#include "codereview/report/findings.h"
#include "codereview/review.h"

namespace vorn::codereview {

// The document, ending with exactly one line feed. Headings and bold labels carry the report
// colour only when the report asks for colour and the terminal theme is enabled.
std::string RenderMarkdown(const Report& report);
// "Nothing to review: no changes found in <target>. ..." ("the working tree" without a target).
std::string NothingToReviewMessage(const Report& report);

// Whether model findings are in the report ("ai" in the reviewer label).
bool aiFindingsLanded(const Report& report);
// "Flagged by both reviewers independently — A and B." for two reviewers, else "".
std::string renderCorroboration(const Finding& finding);
// One line per folded duplicate with a title.
std::vector<std::string> renderMergedFindings(const Finding& finding);
// The labels of the finding's resolved sources, else its publishers and those of the catalog
// sources it cites; distinct, in first-seen order.
std::vector<std::string> renderFindingAttributions(const Finding& finding,
                                                   const std::map<std::string, Source>& sources);
// The report's sources by trimmed id; those with a blank id left out.
std::map<std::string, Source> sourceMap(const std::vector<Source>& sources);
std::string renderSourceCatalogEntry(const Source& source);
std::string renderSourceRef(const SourceRef& ref);

}  // namespace vorn::codereview
