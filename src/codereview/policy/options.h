#pragma once
// The review request's normalisation and validation, the scopes and profile of a review, the
// progress operation, and small text operations shared by the review stages.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codereview/report/findings.h"
#include "codereview/review.h"

namespace vorn::codereview {

inline constexpr std::string_view kDefaultScope = "architecture";

// The eight scopes a request may name.
const std::set<std::string, std::less<>>& supportedScopes();
// "dependencies", "testing", "maintainability".
const std::vector<std::string>& baselineScopes();
// "security", "dependencies", "testing", "maintainability".
const std::vector<std::string>& patchFocusedScopes();

Options normalizeOptions(Options opts);
// "unsupported review scope %q" when the normalised scope is not supported.
Status ValidateOptions(const Options& opts);
// "whole_repo", "deep_full_spectrum", "patch_focused", "prompt_directed" or "scope_focused".
std::string reviewProfile(const Options& opts);
// The scopes a review covers when triage does not choose them.
std::vector<std::string> activeScopeList(const Options& opts);
// The scope followed by the baseline scopes that differ from it.
std::vector<std::string> baselineFor(std::string_view scope);
// Entries trimmed; blanks and repeats dropped, first occurrence kept.
std::vector<std::string> dedupeScopes(const std::vector<std::string>& scopes);

// Writes the trimmed message and a newline to the request's sink in one call; nothing for a
// blank message or without a sink.
void reviewProgress(const Options& opts, std::string_view message);

// The first value not blank after trimming, trimmed; "" when there is none.
std::string firstNonEmpty(const std::vector<std::string>& values);
// The publisher label of a web address's host, or "".
std::string publisherFromURLHost(std::string_view address);
// A diff cut to about limit bytes at a line or hunk boundary, marked "\n[truncated]\n".
std::string truncateAtHunkBoundary(std::string_view text, int limit);
// Entries trimmed; blanks and repeats dropped, first occurrence kept.
std::vector<std::string> normalizedChangedFiles(const std::vector<std::string>& files);
// Each evidence label and value that is not empty, followed by a newline.
std::string evidenceText(const std::vector<Evidence>& evidence);

}  // namespace vorn::codereview
