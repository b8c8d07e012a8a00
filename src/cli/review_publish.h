#pragma once
// Publishing a finished review: one summary comment on the branch's open pull request (updated
// in place by later runs), inline comments on the changed lines, and a record in the cloud
// review history. Best effort: each problem is at most one warning line.
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cloud/wire.h"
#include "codereview/review.h"
#include "codereview/verify/pull_request_lines.h"
#include "github/client.h"
#include "vcs/service.h"

namespace vorn::cli {

inline constexpr std::string_view reviewSummaryMarker = "<!-- vorn review summary -->";
inline constexpr std::string_view uncommittedChangesNote =
    "> Note: this review read uncommitted changes in the working tree, which this pull request does not "
    "hold; some findings may be about them. Inline comments are only on lines of the pull request's diff "
    "that the uncommitted changes left alone.";

std::string reviewRunMode(std::string_view prompt, bool explicit_scope, bool deep, bool whole_repo);

struct githubTarget {
  std::string host;  // with its port when the remote names one
  std::string owner;
  std::string repo;
};
// Where a remote lives on a GitHub API; nullopt for an empty or unreadable remote.
std::optional<githubTarget> githubRemoteTarget(std::string_view remote_url);

// A review of the working tree that had changes to read: staged, unstaged or untracked ones.
bool readUncommittedChanges(const codereview::Report& report);
// The marker, the note on uncommitted changes when the review read any, and the plain Markdown.
std::string reviewSummaryCommentBody(const codereview::Report& report);

// `git rev-parse HEAD` in the root, trimmed; "" for a blank root or a failure.
std::string currentHeadCommit(std::stop_token stop, std::string_view repo_root);

void postReviewSummaryComment(std::stop_token stop, const vcs::RepoInfo& repo,
                              const codereview::Report& report, std::ostream& warnings);
// Every anchor on a line of the pull request's own diff gets one comment per finding; the first
// error after trying all. The diff is the range the review read, or, after a review of the working
// tree, the one from the merge base with the pull request's base branch to HEAD, where only lines
// the uncommitted changes left alone get one, at HEAD's number of the line.
Status postReviewInlineComments(std::stop_token stop, const github::Client& client, const vcs::RepoInfo& repo,
                                std::string_view owner, std::string_view name, int64_t number,
                                std::string_view base_branch, const codereview::Report& report);
// Where the pull request's diff comes from for this review.
codereview::pullRequestDiffSource pullRequestDiffSource(const vcs::RepoInfo& repo,
                                                        const codereview::Report& report,
                                                        std::string_view base_branch);
std::string renderInlineReviewComment(const codereview::Finding& finding);

void recordReviewHistory(std::stop_token stop, const vcs::RepoInfo& repo, bool explicit_scope,
                         const codereview::Report& report, std::string_view prompt, bool deep,
                         bool whole_repo, std::ostream& warnings);
std::vector<cloud::CodeReviewFindingRecord> reviewHistoryFindings(std::string_view repo_full_name,
                                                                  const codereview::Report& report);

struct reviewLocation {
  std::string file;
  int line = 0;
  bool operator==(const reviewLocation&) const = default;
};
// The first evidence label or value that names a location inside the repository, else the first
// changed file at line 0.
reviewLocation primaryFindingLocation(std::string_view repo_root,
                                      const std::vector<std::string>& changed_files,
                                      const codereview::Finding& finding);
// "cmd/app.txt:42, in the summary" gives cmd/app.txt and 42; nullopt when the first word names no file.
std::optional<reviewLocation> parseReviewLocation(std::string_view text);
std::string reviewFindingCategory(const codereview::Finding& finding);
std::string reviewFindingFingerprint(std::string_view repo_full_name, std::string_view file, int line,
                                     std::string_view category, const codereview::Finding& finding);
int reviewFindingConfidence(std::string_view strength);
std::string reviewHistoryLanguageForFile(std::string_view file);

}  // namespace vorn::cli
