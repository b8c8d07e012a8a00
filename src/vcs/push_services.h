#pragma once
// What the pre-push pipeline asks of the repository layer: the pushed commits described for
// the review bundle, revisions the store lost restored, and the agent sessions the matcher
// linked to pushed hunks attached to their changes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "capture/matcher/hunk_link.h"
#include "vcs/record_heal.h"
#include "vcs/service.h"
#include "vcs/stack_naming.h"

namespace vorn::vcs {

// Bounds of the work done inside the pre-push hook.
inline constexpr size_t maxPushedCommits = 200;
inline constexpr size_t maxPushedCommitPatchBytes = 524288;
inline constexpr size_t maxSessionsPerChange = 25;

struct PushedCommit {
  std::string CommitID;
  std::string RevisionID;  // the message's last revision id, empty without one
  std::string Message;     // trimmed
  std::vector<std::string> Files;
  std::string Patch;  // empty when longer than maxPushedCommitPatchBytes
};

// One push. The pipeline fills Repo (BranchName: the pushed branch), HeadCommitID, RemoteName
// and Commits; the rest is read by the review bundle and stays empty here.
struct PushResult {
  RepoInfo Repo;
  std::optional<StackInfo> Stack;     // never filled
  std::vector<PushedCommit> Commits;  // oldest first
  bool GitExported = false;
  std::string GitPushStatus;
  std::string GitHubPRStatus;
  std::string HeadCommitID;
  std::optional<std::string> RemoteName;
  std::string VORNStackRef;  // when non-blank, used by the bundle instead of Repo.BranchName
  std::string VORNBaseRef;
  std::string GitPublishedRef;
  std::string GitCheckoutRef;
  std::string Output;
  std::vector<std::string> Warnings;
  std::optional<std::string> GitHubPullRequestURL;
};

// What a push's tips hold that no remote-tracking branch holds (before the push: git runs the
// pre-push hook before it moves them), from one walk for every ref of the push. What each ref
// sends is split from it in memory, in git's own order, so no ref walks again.
class UnpublishedWalk {
 public:
  struct Commit {
    std::vector<std::string> Parents;
    int64_t Time = 0;     // committer time, seconds: what git orders its walk by
    std::string Message;  // as git keeps it
  };
  // One `git log <tips> --not --remotes`; tips git does not have are left out.
  static Result<UnpublishedWalk> Read(const Service& svc, Context ctx, const std::string& root,
                                      const std::vector<std::string>& tips);
  // Built from records already read (tests).
  explicit UnpublishedWalk(std::unordered_map<std::string, Commit> commits = {})
      : commits_(std::move(commits)) {}

  const Commit* find(const std::string& id) const {
    auto it = commits_.find(id);
    return it == commits_.end() ? nullptr : &it->second;
  }
  size_t size() const { return commits_.size(); }
  const std::unordered_map<std::string, Commit>& commits() const { return commits_; }
  // What a push of tip over base sends (base empty or all zeros: a new ref): the walk's commits
  // reachable from tip and not from base, newest first, as `git rev-list <tip> --not <base>
  // --remotes` lists them (by committer time, ties in the order git meets them).
  std::vector<std::string> Sent(const std::string& tip, const std::string& base = {}) const;
  // The walk's commits reachable from starts and from none of the exclusions (commits of the
  // walk; others exclude nothing more), by id.
  std::set<std::string> Reachable(const std::vector<std::string>& starts,
                                  const std::vector<std::string>& exclusions = {}) const;
  // The trailer ids of commits (newest first), newest commit first, each once: what
  // RevisionIDsInGitRange gives for the same commits.
  std::vector<std::string> RevisionIDsOf(const std::vector<std::string>& commits) const;

 private:
  std::unordered_map<std::string, Commit> commits_;
};

// One agent session to attach to a commit.
struct hunkLinkSession {
  std::string sessionID;
  std::string tool;
};

// The commits of refRange (a single ref: those no remote-tracking ref has), oldest first, at
// most the newest maxPushedCommits. All or nothing: one commit that cannot be described fails
// the list. git is taken from the search path; a fixed number of git processes runs however
// many commits there are.
// Commits the caller has described already (by id) are taken from known, not asked again.
Result<std::vector<PushedCommit>> PushedCommitsInGitRange(
    Context ctx, std::string_view repoRoot, std::string_view refRange,
    const std::map<std::string, PushedCommit>* known = nullptr);
// A commit as a push describes it: the message trimmed, its last revision id, and the patch
// dropped when longer than maxPushedCommitPatchBytes.
PushedCommit DescribedCommit(std::string commitID, std::string_view message, std::vector<std::string> files,
                             std::string patch);

// One commit described with one git call per field; the error names the step and short id.
Result<PushedCommit> describePushedCommit(Context ctx, std::string_view repoRoot, std::string_view sha);

// `git -C <repoRoot> <args...>`: its standard output; standard error only in the error text.
Result<std::string> gitCombined(Context ctx, std::string_view repoRoot, const std::vector<std::string>& args);

// What a push catches up with, on the store and the repository facts its caller read once
// (HealRepo): each pushed branch back to its stack's base, as FindUnrecordedCommits finds it
// (one walk for all of them, bounded by the remote-tracking branches and each stack's fork
// point), recorded in one transaction; then the pushed branches' stacks and the checked-out
// one's follow their branches. seen gets every trailer id met on those branches. restored counts
// the commits recorded; failures come back one per line.
Status HealPushedBranches(const Service& svc, Context ctx, const HealRepo& heal,
                          const std::vector<std::string>& branches, int& restored,
                          std::set<std::string>* seen = nullptr);

// The commits a push sends (those of refRange that no remote-tracking branch holds) that carry
// one of revisionIDs (except those in skip, met by the branches' heal) and whose id the store
// does not hold at them: a push records what it sends, a teammate's commit too, but not what the
// remote has already (a teammate's work merged in). One walk of the range, none when no id is
// left; recorded as RecordUnrecordedCommits does, under the checked-out branch's stack. An id
// vorn could not have made is not looked for. walked, when given, is that walk as the caller
// read it already (newest first): git is not asked again.
struct RangeCommitRecord {
  std::string ID;
  std::vector<std::string> Parents;
  std::string Message;  // as git keeps it
};
Status RecoverRangeRevisions(const Service& svc, Context ctx, const HealRepo& heal, std::string_view refRange,
                             const std::vector<std::string>& revisionIDs, const std::set<std::string>& skip,
                             int& restored, const std::vector<RangeCommitRecord>* walked = nullptr);

// The recovery on a store of its own, for one pushed branch (when given) and ids found on any
// ref: HealPushedBranches, then the ids its walk did not meet from one walk of every ref.
Status RecoverMissingRevisions(const Service& svc, Context ctx, const RepoInfo& repo,
                               const std::vector<std::string>& revisionIDs, int& restored,
                               const std::string& pushedBranch = {});

// The newest commit on any ref whose message carries the id's trailer line; empty when none.
Result<std::string> findCommitByRevisionID(const Service& svc, Context ctx, std::string_view repoRoot,
                                           std::string_view revisionID);
// The same for several ids in one git walk; ids without a commit are absent from the map.
Result<std::map<std::string, std::string>> findCommitsByRevisionIDs(
    const Service& svc, Context ctx, std::string_view repoRoot, const std::vector<std::string>& revisionIDs);

// Links the agent sessions of tier-1 and tier-2 links to the changes of their commits, at most
// maxSessionsPerChange per change, retried as a whole while the database is busy. Returns the
// number of session ids written (links that existed already count again). On the caller's
// store when given, else on one of its own.
Result<int> AttachSessionsFromHunkLinks(Context ctx, const RepoInfo& repo,
                                        const std::vector<capture::matcher::HunkLink>& links,
                                        storage::Store* store = nullptr);

struct AgentSessionsByCommit {
  std::map<std::string, std::vector<hunkLinkSession>> sessions;
  std::vector<std::string> order;  // commit ids in order of their first link
};
AgentSessionsByCommit agentSessionsByCommit(const std::vector<capture::matcher::HunkLink>& links);

}  // namespace vorn::vcs
