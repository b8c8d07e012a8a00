#pragma once
// Triage: one class for a change from its file names and diffs, before any context is gathered,
// with its risk tags and languages; the execution plan that follows from it; and the retrieval
// signals that share its file-name rules.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/changes.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

// False when VORN_REVIEW_TRIAGE, trimmed, is "0".
bool triageEnabled();

ChangeTriage TriageChange(const std::vector<std::string>& changed_files,
                          const std::vector<DiffSnippet>& diff_snippets, const Options& opts);
ReviewExecutionPlan reviewPlanFor(const Options& opts, const ChangeTriage& triage);
std::vector<std::string> activeScopeListForTriage(const Options& opts, const ChangeTriage& triage);
// The plan the driver runs with: reviewPlanFor, replaced by the untriaged plan when triage is
// off; no analysers or model review for an empty change; the options' scopes when none is set.
ReviewExecutionPlan planForChangeSet(const Options& opts, const ChangeTriage& triage, bool triage_on,
                                     const ChangeSet& changes, const RepoFacts& facts);

bool isDocsOnlyReviewFile(std::string_view rel);
bool isTestsOnlyReviewFile(std::string_view rel);
bool isConfigOnlyReviewFile(std::string_view rel);
// The two security tests add their tags to `tags` only when they answer true.
bool securitySensitiveChange(const std::vector<std::string>& files, const std::vector<DiffSnippet>& snippets,
                             std::set<std::string>& tags);
bool securitySensitiveText(std::string_view text, std::set<std::string>& tags);
bool mechanicalChange(const std::vector<std::string>& files, const std::vector<DiffSnippet>& snippets);
bool isGeneratedReviewFile(std::string_view rel);
bool renameOnlyDiff(const std::vector<DiffSnippet>& snippets);
bool whitespaceDominantDiff(const std::vector<DiffSnippet>& snippets);

std::vector<std::string> languageTagsForFiles(const std::vector<std::string>& files);
std::vector<std::string> frameworkTagsForFiles(const std::vector<std::string>& files,
                                               const std::vector<std::string>& dependency_files);
std::vector<std::string> riskTagsForReview(const std::vector<std::string>& files,
                                           const std::vector<std::string>& dependency_files,
                                           const Options& opts);

std::vector<std::string> sortedKeys(const std::set<std::string>& set);
// Each value trimmed; blank ones dropped.
std::set<std::string> stringSet(const std::vector<std::string>& values);

}  // namespace vorn::codereview
