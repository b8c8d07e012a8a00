#pragma once
// Stacks: the branch-name vocabulary (conventional kinds, retired internal names, slugs), the
// base a stack grows from, and the stack a new commit is filed under.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/rebase_state.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct RevisionSummary {
  int Index = 0;
  std::string ChangeID;
  std::string CommitID;
  std::string Description;
  std::string Status;
  bool Active = false;
  bool Published = false;
};

// A stack as recording sees it: its stored row (ID 0 while not stored yet), so a stack's fields
// are declared once, and what a listing adds to it.
struct StackInfo : storage::Stack {
  std::string Alias;
  int RevisionCount = 0;
  int PublishedCount = 0;
  std::vector<RevisionSummary> Revisions;
};

// "detached HEAD"; currentStagedCommitBranch wraps it.
const Error& ErrDetachedHEAD();

// ---- names ----
// Trim, then one leading "refs/heads/", then one leading "origin/".
std::string cleanRefName(std::string_view name);
// A local branch as git names it: trimmed, one leading "refs/heads/" removed. A branch may
// itself be called "origin/topic", so nothing else is stripped.
std::string localBranchName(std::string_view name);
struct ConventionalBookmark {
  std::string kind;
  std::string rest;
};
// "<kind>/<non-blank rest>" with kind one of bug, docs, test, chore, feature.
std::optional<ConventionalBookmark> splitConventionalStackBookmark(std::string_view name);
bool isVORNStackBookmark(std::string_view name);
bool legacyStackBookmarkName(std::string_view name);
bool legacyVORNInternalCheckoutRef(std::string_view name);
std::string conventionalStackKindForName(std::string_view name);
std::string bookmarkSlug(std::string_view value);
std::string fallbackStackSlug(std::string_view head_change_id);
// The conventional name of a retired "vorn/..." bookmark.
std::string stackBookmarkName(std::string_view name, std::string_view head_change_id);
std::string stackNameFromBookmark(std::string_view name);
std::string baseCheckoutRef(std::string_view base_ref);

// ---- base of a stack ----
std::string defaultStackBaseRef(const RepoInfo& repo);
std::string publicStackBaseRef(const Service& svc, Context ctx, const RepoInfo& repo,
                               std::string_view base_ref);
std::string publicBookmarkForRev(const Service& svc, Context ctx, const std::string& repo_root,
                                 std::string_view rev, std::string_view default_branch);
std::string stackBaseCommitID(const Service& svc, Context ctx, const std::string& repo_root,
                              std::string_view base_ref);

// ---- the stack of a new commit ----
// The checked-out branch (localBranchName); a detached HEAD is an error wrapping ErrDetachedHEAD.
Result<std::string> currentStagedCommitBranch(const Service& svc, Context ctx, const std::string& repo_root);
// The branch a rebase in progress will move: <git dir>/rebase-merge/head-name, else
// rebase-apply/head-name (localBranchName); empty when no rebase is running. git_dir may be
// empty (git is asked then).
std::string rebaseHeadBranch(const Service& svc, Context ctx, const RepoInfo& repo);
// The stored stack of branch, else a new "draft" one (not written). head_commit is the
// parent of the commit being filed.
Result<StackInfo> resolveStagedCommitStack(const Service& svc, Context ctx, const RepoInfo& repo,
                                           std::string_view branch, std::string_view head_commit);
// The same on an open store whose repository row id is known.
Result<StackInfo> resolveStagedCommitStackIn(const Service& svc, Context ctx, storage::Store& store,
                                             int64_t repo_id, const RepoInfo& repo, std::string_view branch,
                                             std::string_view head_commit);
StackInfo stackInfoFromRow(const storage::Stack& row);

// ---- small git tests ----
// refs/heads/<localBranchName> exists, else refs/heads/<cleanRefName>.
bool refExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view ref);
bool revExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view rev);
std::string repoRemoteName(const RepoInfo& repo);

// Trimmed and lower-cased "closed" or "merged".
bool IsTerminalStackStatus(std::string_view status);

// A ref that would read as an option ("-x") never reaches git.
inline bool looksLikeOption(std::string_view ref) { return !ref.empty() && ref.front() == '-'; }

}  // namespace vorn::vcs
