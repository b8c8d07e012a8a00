#pragma once
// Whole-repository review: the repository itself is the subject, so the reviewers get an
// inventory and the repository's source files (ranked by relevance, cut into parts) instead of
// a diff, plus the analyser scope for a review without changes and the rubric of the mode.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

inline constexpr int maxWholeRepoInventoryPaths = 4000;
inline constexpr int maxWholeRepoSourceFiles = 5000;
inline constexpr int maxWholeRepoDeepSourceFiles = 5000;
inline constexpr size_t maxWholeRepoSourceFileBytes = 1500000;
inline constexpr size_t maxContextSnippetBytes = 16000;
inline constexpr int maxWholeRepoToolScopeFiles = 5000;

// The inventory and source snippets of a whole-repository review; none for any other review.
// `input` gives the scan and the options; `existing` are the snippets gathered before.
std::vector<ContextSnippet> wholeRepoContextSnippets(std::string_view repo_root,
                                                     const std::vector<std::string>& changed,
                                                     const std::vector<ContextSnippet>& existing,
                                                     const RetrieveInput& input);

std::optional<ContextSnippet> repoInventorySnippet(const RepoFacts& facts);
// "<ext> <count>" of the eight most common extensions, joined by ", ".
std::string repoLanguageCounts(const std::vector<std::string>& files);

std::vector<std::string> rankedRepoSourceFiles(const std::vector<std::string>& files,
                                               const std::set<std::string>& skip, int limit,
                                               const Options& opts);
std::vector<std::string> repoQueryTerms(const Options& opts);
bool isRepoQueryStopword(std::string_view word);
bool isRepoSourceFile(std::string_view file);
// One file cut into parts of at most maxContextSnippetBytes (a longer line is a part of its
// own); none when it cannot be read inside the repository.
std::vector<ContextSnippet> wholeRepoSourceSnippets(std::string_view repo_root, std::string_view rel);

// The analyser scope of a whole-repository review with nothing changed.
std::vector<std::string> repoWideStaticToolScope(const RepoFacts& facts);
ArchitectureRubric wholeRepoReviewRubric(const Options& opts);

}  // namespace vorn::codereview
