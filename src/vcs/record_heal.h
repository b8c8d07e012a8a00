#pragma once
// The trailers in git are the truth the store caches: a branch's commits whose revision id the
// store does not hold at that commit (hooks that did not run, were killed, or met a full disk
// or a busy database) are found with one walk and recorded as post-rewrite and the push would.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/service.h"
#include "vcs/stack_sync.h"

namespace vorn::vcs {

// The newest commits of a branch one check looks at: a default branch's walk has no base.
inline constexpr size_t kRecordCheckLimit = 1000;

struct UnrecordedCommit {
  std::string CommitID;
  std::string RevisionID;
  bool Merge = false;
};

// The branch's commits back to its stack's base (the default branch when it has no stack), at
// most kRecordCheckLimit of them, oldest first, whose trailer id no change holds at that commit.
// A commit that copies a change whose own commit is still on its branch (cherry-pick,
// commit -C) is held by that change. One git walk and one store read when nothing is missing;
// the walk serves walks' later questions about the branch's stack. seen, when given, gets
// every trailer id the walk met.
Result<std::vector<UnrecordedCommit>> UnrecordedBranchCommits(const Service& svc, Context ctx,
                                                              const RepoInfo& repo, storage::Store& store,
                                                              int64_t repo_id, std::string_view branch,
                                                              StackWalks& walks,
                                                              std::set<std::string>* seen = nullptr);

// Records the commits UnrecordedBranchCommits found: a change that left its commit is moved as
// post-rewrite moves it, an unknown id is recorded under the branch's stack; then the stack
// follows its branch. restored counts the commits recorded. Every commit is tried; the
// failures come back together, one per line.
Status RecordUnrecordedCommits(const Service& svc, Context ctx, const RepoInfo& repo, storage::Store& store,
                               int64_t repo_id, std::string_view branch,
                               const std::vector<UnrecordedCommit>& commits, StackWalks& walks,
                               int& restored);

}  // namespace vorn::vcs

namespace vorn::vcs {

// One branch of one repository held against its trailers.
struct BranchRecordCheck {
  std::string RepoRoot;
  std::string Branch;
  size_t Unrecorded = 0;  // commits not recorded when checked (after a fix: what remains)
  int Restored = 0;       // commits a fix recorded
  std::string Error;
};

// The checked-out branch and every branch an open stack of the repository names, each held
// against its trailers; with fix, what is missing is recorded as RecordUnrecordedCommits does
// and the branch checked again. A merge no remote-tracking branch holds is not counted: no
// hook records merges, the push that publishes one does (a fix records it all the same).
std::vector<BranchRecordCheck> CheckRecordedBranches(const Service& svc, Context ctx, const RepoInfo& repo,
                                                     bool fix);

}  // namespace vorn::vcs
