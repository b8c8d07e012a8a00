#pragma once
// Stacks that follow their branch: after history was rewritten, a stack lists exactly the
// recorded changes whose current commits lie on its branch above its base, oldest first, and
// its head is the newest of them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/service.h"

namespace vorn::vcs {

// The first-parent commits of refs/heads/<bookmark> that neither the base branch (locally or
// on the remote) nor the stored base commit reach, oldest first. member_commits are the current
// commits of the stack's members: a base commit that is one of them (a root commit recorded on
// the base branch itself) stays in the walk. nullopt when the stack has no branch (empty
// bookmark, or the branch is gone).
// The revision arguments of that walk (for rev-list or log) and the ref it starts at; nullopt
// when the stack has no branch name.
struct StackWalkRevisions {
  std::string tip;
  std::vector<std::string> args;
  std::vector<std::string> exclusions;  // what args lists after --not
  bool topic = false;                   // the branch is not its own base
};
std::optional<StackWalkRevisions> stackWalkRevisions(const RepoInfo& repo, const storage::Stack& stack,
                                                     const std::vector<std::string>& member_commits,
                                                     std::string_view tip = {});

// tip replaces the branch as the walk's start (a branch git is about to move). On a topic
// branch, the commits a merge on that line brought that neither the base nor another branch
// holds (a side branch merged, then deleted) are its own too: each comes before the merge
// that brought it. A branch holding the tip (one stacked on it) is not another.
Result<std::optional<std::vector<std::string>>> stackBranchCommits(
    const Service& svc, Context ctx, const RepoInfo& repo, const storage::Stack& stack,
    const std::vector<std::string>& member_commits, std::string_view tip = {});

// The branch walks of one operation: each stack's branch is walked at most once, and the same
// walk answers "is this commit still on its branch" and makes the stack follow it.
// Starts the walk a sync of the bookmark's stack asks git for (its branch's first-parent line
// above its base), where the store holds such a stack, so that it runs beside a push's other
// git children.
void PrefetchStackWalk(Prefetch& prefetch, Context ctx, const RepoInfo& repo, storage::Store& store,
                       int64_t repo_id, std::string_view bookmark);

class StackWalks {
 public:
  StackWalks(const Service& svc, Context ctx, const RepoInfo& repo) : svc_(svc), ctx_(ctx), repo_(repo) {}

  // The branch now at old_tip is about to be moved to new_tip by git (the apply backend of
  // rebase, or a rebase's last exec line): its walk starts at new_tip. Named, the branch is
  // taken as at new_tip also where a commit on no stack's branch is asked about.
  void expectBranchMove(std::string old_tip, std::string new_tip, std::string branch = {}) {
    move_ = {std::move(old_tip), std::move(new_tip)};
    moving_branch_ = std::move(branch);
  }

  // A walk of the stack's branch made elsewhere with the same revisions (oldest first):
  // later questions about that stack use it instead of walking again.
  void seed(int64_t stack_id, std::vector<std::string> commits);

  // The walk of the stack's branch; nullptr when it has no branch.
  Result<const std::set<std::string>*> walk(storage::Store& store, const storage::Stack& stack);

  // Whether commit still lies on the branch of a stack that lists the change; with no such
  // stack (none, or only branchless ones), whether any local branch reaches it.
  Result<bool> onItsBranch(storage::Store& store, int64_t change_id, std::string_view commit);

  // The commits whose "does a local branch reach it" this operation may ask (the old commits
  // of a rewrite): the first such question answers them all with one git call, so a rebase of
  // a branch no stack lists starts no git child per commit.
  void mayAskOnAnyBranch(std::vector<std::string> commits);

  // Makes the stack (read again, so a retry sees what is stored) list the changes at the
  // commits of its branch walk, in branch order, with the newest as head (a branch without
  // recorded changes keeps its head). A stack whose branch is gone loses the members in moved
  // (changes whose commits were replaced: their new commits are on another branch, if any)
  // and is headed at its newest remaining member, or at nothing; any other stack without a
  // branch is left alone. Nothing is written when members and head are already right. Runs
  // one transaction; the caller holds none.
  Status sync(storage::Store& store, int64_t repo_id, std::string_view bookmark,
              const std::set<int64_t>& moved = {});

 private:
  struct Walk {
    std::optional<std::vector<std::string>> commits;  // oldest first; nullopt: no branch
    std::set<std::string> set;
  };
  Result<const Walk*> walkOf(storage::Store& store, const storage::Stack& stack);
  bool onAnyBranch(std::string_view commit);

  const Service& svc_;
  Context ctx_;
  const RepoInfo& repo_;
  std::map<int64_t, Walk> walks_;                            // by stack row id
  std::optional<std::pair<std::string, std::string>> move_;  // old tip, new tip
  std::string moving_branch_;                                // of move_, where named
  std::set<std::string> asked_;                              // of mayAskOnAnyBranch
  bool answered_ = false;
  std::optional<std::set<std::string>> off_branches_;  // of asked_: those no branch reaches
};

// True when a local branch reaches commit. A commit git does not know is on no branch.
bool commitOnAnyBranch(const Service& svc, Context ctx, const std::string& repo_root,
                       std::string_view commit);
// Of commits (full ids), those no local branch reaches, from one git call; nullopt when git
// cannot tell (a commit it does not know among them).
// moving_branch, where named, counts as at new_tip.
std::optional<std::set<std::string>> commitsOffBranches(const Service& svc, Context ctx,
                                                        const std::string& repo_root,
                                                        const std::set<std::string>& commits,
                                                        std::string_view moving_branch = {},
                                                        std::string_view new_tip = {});

// A full hexadecimal object id (SHA-1 or SHA-256).
bool isFullObjectID(std::string_view s);

}  // namespace vorn::vcs
