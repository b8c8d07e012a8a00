#pragma once
// Commit recording: every new commit becomes a change (its revision id) with the commit as a
// revision, filed under the stack of its branch; rewritten commits move their changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/writer.h"
#include "vcs/service.h"
#include "vcs/stack_naming.h"

namespace vorn::vcs {

struct ChangeInfo {
  std::string ChangeID;  // revision id; "working" for the working copy; a commit id without trailer
  std::string CommitID;
  std::string Description;
  std::optional<std::string> ParentChangeID;
  std::vector<std::string> Files;
};

struct CommitResult {
  RepoInfo Repo;
  ChangeInfo Change;
  std::optional<StackInfo> Stack;
  std::string OperationID;  // the commit id
  std::string ProvenanceStatus;
};

struct CommitOIDMapping {
  std::string OldOID;
  std::string NewOID;
};

// <git dir>/vorn-pending-commit.json, written by something outside vorn.
struct PendingCommitContext {
  std::string WorktreeRoot;  // "worktree_root"
  std::string GitCommonDir;  // "git_common_dir"
  std::string Branch;        // "branch": when set, the branch the commit is filed under
};

inline constexpr std::string_view kPendingCommitFile = "vorn-pending-commit.json";
// <git dir>/rebase-merge/<this>: the commits a rebase made in its own process, one id a line,
// noted by the post-commit script instead of starting vorn; post-rewrite records them.
inline constexpr std::string_view kPickedCommitsFile = "vorn-picked";
// <git dir>/<this>: "<old> <new>" of an amend post-commit filed as post-rewrite would leave it,
// so the post-rewrite script need not start vorn for that one pair.
inline constexpr std::string_view kFiledAmendFile = "vorn-filed-amend";
// In the git dir: a revision id for the next message the prepare-commit-msg script stamps by
// itself, left by post-commit and used once.
inline constexpr std::string_view kNextRevisionFile = "vorn-next-revision";

// Whether a hook does nothing in a repository opted out with vorn.enabled (read together with
// the remotes, in one git call).
enum class OptOut { Ignored, Honoured };

// Records HEAD under the repository identity lock; the pending file is removed afterwards.
// notice, when given, is set to a line for the user where the commit is a message the editor
// showed and left as it was, committed as its trailer alone (no commit-msg ran to cancel it).
Status RunPostCommitHook(const Service& svc, Context ctx, const std::string& repo_root,
                         OptOut opt_out = OptOut::Ignored, std::string* notice = nullptr);

// Records one commit. Recording a commit already recorded writes nothing. When the writes
// fail, the error is returned and, when partial is given, the result is left there.
Result<CommitResult> RecordGitCommit(const Service& svc, Context ctx, const RepoInfo& repo,
                                     std::string_view commit_oid, const PendingCommitContext& pending,
                                     CommitResult* partial = nullptr);

// Lines of exactly two whitespace-separated fields; everything else is skipped.
std::vector<CommitOIDMapping> ParsePostRewriteMappings(std::string_view input);
Status RunPostRewriteHook(const Service& svc, Context ctx, const std::string& repo_root,
                          const std::vector<CommitOIDMapping>& mappings, OptOut opt_out = OptOut::Ignored);
// Moves the change of old_oid to new_oid, unless new_oid carries another change's revision
// id: then new_oid is recorded by its own trailer instead.
Status RewriteGitCommitOIDs(const Service& svc, Context ctx, const RepoInfo& repo, std::string_view old_oid,
                            std::string_view new_oid);
Status recoverGitCommitByOID(const Service& svc, Context ctx, storage::Store& store, const RepoInfo& repo,
                             const storage::Repo& repo_row, std::string_view commit_oid);
Result<CommitResult> commitResultFromDB(const Service& svc, Context ctx, const RepoInfo& repo,
                                        std::string_view commit_oid);

// Store writers.
Result<int64_t> upsertChange(storage::Store& store, int64_t repo_id, const ChangeInfo& change);
Status writeRevision(storage::Store& store, int64_t change_id, const ChangeInfo& change,
                     std::string_view op_id);
Result<int64_t> upsertStackInfo(storage::Store& store, int64_t repo_id, const StackInfo& stack);
// Change, revision, and (with a stack) the stack head and membership, under the repository row
// the caller wrote (upsertRepo) in the same transaction.
Status recordChangeForStack(storage::Store& store, int64_t repo_id, StackInfo* stack,
                            const ChangeInfo& change, std::string_view op_id);

// The change behind rev: "" or "@" the working copy, "@-" HEAD, else a commit or a revision id.
Result<ChangeInfo> CurrentChange(const Service& svc, Context ctx, const std::string& repo_root,
                                 std::string_view rev);
Result<ChangeInfo> gitChangeAtCommit(const Service& svc, Context ctx, const std::string& repo_root,
                                     std::string_view commit_ref);
Result<ChangeInfo> gitChangeBySelector(const Service& svc, Context ctx, const std::string& repo_root,
                                       std::string_view selector);
Result<ChangeInfo> gitChangeByRevisionID(const Service& svc, Context ctx, const std::string& repo_root,
                                         std::string_view revision_id);

}  // namespace vorn::vcs
