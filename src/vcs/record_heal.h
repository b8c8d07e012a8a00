#pragma once
// The trailers in git are the truth the store caches, for the commits this clone made: commits
// whose revision id the store does not hold at that commit (hooks that did not run, were killed,
// or met a full disk or a busy database) are found and recorded as post-rewrite and the push
// would. A teammate's commit, or the user's own made on another machine, came with a clone, a
// fetch or a pull: it is history, not a record this store lost.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/git_layout.h"
#include "vcs/service.h"

namespace vorn::vcs {

// The newest unpublished commits the doctor's check looks at without --fix; beyond them its
// count says "at least". A fix and a push look at all of them.
inline constexpr size_t kRecordCheckLimit = 10000;

// Whether id is one vorn could have made: 16 random bytes in URL-safe base64 without padding, so
// 22 characters whose last one carries only two bits.
bool couldBeRevisionID(std::string_view id);

// Whether a reflog entry's message says that its new commit was made where the log is: a commit,
// an amend, a merge, a pick, a squash, a cherry-pick, a revert, an applied patch; not a clone, a
// fetch, a fast-forward, a reset or a checkout.
bool reflogEntryMakesCommit(std::string_view message);

// The commits this clone made, by git's own record: the reflogs of every worktree's HEAD and of
// the local branches note each commit made here, and only what a clone, fetch or pull brought
// in otherwise.
class MadeHere {
 public:
  // From the repository's reflog files; where the refs are not plain files, from git (one call).
  static MadeHere Read(const Service& svc, Context ctx, const RepoInfo& repo);
  // From the reflog files alone; nullopt where they cannot tell (git must be asked).
  static std::optional<MadeHere> FromFiles(const std::string& common);
  // Takes the entries of one reflog, oldest first; branch is the branch it is the log of, empty
  // for a HEAD (a pick made there is the branch's its rebase returned to).
  void addLog(std::string_view text, std::string_view branch);
  bool contains(std::string_view commit) const { return made_.contains(std::string(commit)); }
  // Whether one reflog (as addLog takes it) holds an entry that made commit, looked for from the
  // newest entry back, without a map of the rest.
  static bool LogMade(std::string_view text, std::string_view commit);
  // Whether this clone made commit, from the reflog files alone; nullopt where they cannot tell.
  // The parent of a commit just made stands near the end of HEAD's log, so a commit hook's
  // question costs a search, not a read of every entry.
  static std::optional<bool> HoldsFromFiles(const std::string& common, std::string_view commit);
  // The branch the commit was made on; empty when that is not known (a detached HEAD).
  std::string branchOf(std::string_view commit) const;
  const std::map<std::string, std::string>& commits() const { return made_; }

 private:
  std::map<std::string, std::string> made_;  // commit -> the branch it was made on
};

// Asks, commit by commit, whether this clone made it, from reflog files read at most once each:
// HEAD's logs first, the branches' only when those do not name the commit. For a hook that asks
// about several commits without building the map of every entry.
class ReflogSearch {
 public:
  explicit ReflogSearch(std::string common) : common_(std::move(common)) {}
  // nullopt where the files cannot tell (git must be asked).
  std::optional<bool> made(std::string_view commit);
  // Whether no HEAD log exists at all (core.logAllRefUpdates off): nothing can tell what was
  // made here.
  bool noneKept() { return load(false) && heads_->empty(); }

 private:
  bool load(bool branches);
  std::string common_;
  std::optional<std::vector<std::string>> heads_, branches_;
  bool unreadable_ = false;
};

// The commits whose own hook may still be running: the newest entry of a work tree's HEAD log,
// where it made its commit (not a rebase's end: the rebase's post-rewrite ran before it), at
// most window before now_ms and never dated after it. nullopt where the files cannot tell.
std::optional<std::set<std::string>> CommitsJustMade(const std::string& common, int64_t now_ms,
                                                     std::chrono::milliseconds window);

// The ref tips from the files, else from one `git for-each-ref`.
Result<RefTips> ReadRefTips(const Service& svc, Context ctx, const RepoInfo& repo);

// Whether the record of a commit the store has no change at (HEAD's first parent, the commit a
// rebase started from) was missed here: it carries an id vorn could have made, and the reflog
// shows this clone made it. A teammate's tip under the user's first commit came with a clone, a
// fetch or a pull, whether or not a remote-tracking branch still holds it. The reflog files
// answer without git.
bool recordMissedHere(const Service& svc, Context ctx, const RepoInfo& repo, std::string_view commit,
                      std::string_view message);

class UnpublishedWalk;

// One repository the heal works on, with what its caller has read of it already.
struct HealRepo {
  const RepoInfo& repo;
  storage::Store& store;
  int64_t repo_id = 0;
  const MadeHere& made_here;
  const RefTips* tips = nullptr;  // null: the walk is not spared for a branch at a published tip
  // What no remote-tracking branch holds of the pushed tips, walked by the push already: a
  // branch's walk is taken from it where it covers that branch and what the walk leaves out.
  const UnpublishedWalk* unpublished = nullptr;
};

struct UnrecordedCommit {
  std::string CommitID;
  std::string RevisionID;
  std::vector<std::string> Parents;
  std::string Message;  // trimmed
  bool Merge = false;
  bool Published = false;  // a remote-tracking branch holds it (made here, says the reflog)
};

// One branch's commits this store lacks, oldest first.
struct BranchGap {
  std::string Branch;
  std::vector<UnrecordedCommit> Commits;
  bool AtLeast = false;        // the walk stopped at its limit: there may be more
  std::set<std::string> Seen;  // every trailer id met on the branch, held or not
  // The whole walk of the branch's stack (StackID; 0 for one its first record makes), oldest
  // first, where this walk proved it: the stack's sync takes it instead of walking again.
  std::optional<std::vector<std::string>> Walk;
  int64_t StackID = 0;
};

// Of commits carrying trailer ids, those whose id the store does not hold at that commit and
// that copy no change still on its own branch (cherry-pick, commit -C); in their order. Two
// store reads for all of them; a change held elsewhere may need its stack's branch walked.
Result<std::vector<UnrecordedCommit>> UnheldCommits(const Service& svc, Context ctx, const HealRepo& heal,
                                                    std::vector<UnrecordedCommit> commits);

// For each branch, its commits back to its stack's base (the default branch when it has no
// stack) that the reflog shows this clone made and that the store does not hold at that commit,
// whose trailer id is one vorn could have made. A commit that copies a change whose own commit
// is still on its branch (cherry-pick, commit -C) is held by that change. The unpublished
// commits of all the branches come from one git walk, bounded by the remote-tracking branches
// (none for a branch at a published tip); those a remote holds are read from the object files,
// and only one with a trailer the store lacks costs a call more. One store read for all. limit
// (0: none) bounds the walk.
Result<std::vector<BranchGap>> FindUnrecordedCommits(const Service& svc, Context ctx, const HealRepo& heal,
                                                     const std::vector<std::string>& branches,
                                                     size_t limit = 0);

// Records what FindUnrecordedCommits found, in one transaction for all (busy-retried), with no
// git child per commit: a change that left its commit is moved as post-rewrite moves it, an
// unknown id is recorded under its branch's stack. Then each branch's stack, and those listing a
// moved change, follow their branches. restored counts the commits recorded; failures come
// back one per line. per_branch, when given, gets the count recorded under each branch.
Status RecordUnrecordedCommits(const Service& svc, Context ctx, const HealRepo& heal,
                               const std::vector<BranchGap>& gaps, int& restored,
                               std::map<std::string, int>* per_branch = nullptr);

// The changed files of each of shas from the output of `git diff-tree --stdin -r --name-only -z`
// given them in that order (each commit that lists paths is introduced by its id; root commits
// and merges list nothing); nullopt for output of another shape.
std::optional<std::vector<std::vector<std::string>>> parseDiffTreeStdin(std::string_view out,
                                                                        const std::vector<std::string>& shas);

}  // namespace vorn::vcs

namespace vorn::vcs {

// One branch of one repository held against its trailers.
struct BranchRecordCheck {
  std::string RepoRoot;
  std::string Branch;
  size_t Unrecorded = 0;  // commits not recorded when checked (after a fix: what remains)
  int Restored = 0;       // commits a fix recorded
  std::string Error;
  bool AtLeast = false;              // Unrecorded is a lower bound
  std::vector<std::string> Commits;  // the unrecorded commits counted, oldest first
  // Of them, those a hook is still recording (made moments ago): no failure of the doctor's.
  size_t Recording = 0;
  std::string RecordingWhy;
};

// The checked-out branch and every branch an open stack of the repository names, each held
// against its trailers; with fix, what is missing is recorded as RecordUnrecordedCommits does.
// A merge no remote-tracking branch holds is not counted: no hook records merges, the push
// that publishes one does (a fix records it all the same). A repository the store has no row
// for has nothing to check.
std::vector<BranchRecordCheck> CheckRecordedBranches(const Service& svc, Context ctx, const RepoInfo& repo,
                                                     storage::Store& store, bool fix);

}  // namespace vorn::vcs
