#pragma once
// The change set: what a review looks at — uncommitted work, a commit range against a base,
// the last commit, the whole repository, or nothing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

struct ChangeSet {
  std::string Mode;                // "working-tree", "range", "none" or "repo"
  std::string Base;                // base ref of a range
  std::string Range;               // "<base>...HEAD"
  std::vector<std::string> Files;  // repository-relative, sorted; empty in mode "none"
  std::string Target;              // human phrase naming what was looked at
  bool Reviewed() const { return !Mode.empty() && Mode != "none"; }
};

// The fixed bases tried for a committed change: main, master, origin/main, origin/master.
const std::vector<std::string>& baseCandidates();
// The bases a committed change is tried against, in order: the repository's default branch (the
// target of origin/HEAD, then its remote-tracking branch), then baseCandidates.
std::vector<std::string> reviewBaseCandidates(const Context& ctx, std::string_view repo_root);

// What lists a range's changed files as rangeChangedFiles does; the review's asks git for the
// range's patch in the same call. Empty: rangeChangedFiles itself.
using RangeLister = std::function<std::vector<std::string>(std::string_view ref_range)>;

// The change set of a change-focused review. Git failures give an empty answer, never an error.
ChangeSet resolveChangeSet(const Context& ctx, std::string_view repo_root, std::string_view base,
                           const RangeLister& list = {});
ChangeSet rangeChangeSet(const Context& ctx, std::string_view repo_root, std::string base,
                         std::string ref_range, const RangeLister& list = {});
// The first existing candidate's range, else the last commit; false without a committed change.
bool committedChangeSet(const Context& ctx, std::string_view repo_root, ChangeSet& out,
                        const RangeLister& list = {});
// The first of reviewBaseCandidates that names a commit.
bool detectReviewBase(const Context& ctx, std::string_view repo_root, std::string& base);
std::string noCommittedChangeTarget(const Context& ctx, std::string_view repo_root);

// Working-tree changes: staged, unstaged, deleted and untracked files (each file by itself).
std::vector<std::string> changedFiles(const Context& ctx, std::string_view repo_root);
// Files changed in a range.
std::vector<std::string> rangeChangedFiles(const Context& ctx, std::string_view repo_root,
                                           std::string_view ref_range);

// The subject of a whole-repository review, with the change as its focus.
ChangeSet wholeRepoChangeSet(const ChangeSet& changes, bool explicit_base, bool repo_has_content);
std::string wholeRepoTarget(const ChangeSet& changes, bool explicit_base);

}  // namespace vorn::codereview
