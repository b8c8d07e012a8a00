#pragma once
// What commit recording shares with the post-commit and post-rewrite hooks (commit_record.cpp,
// post_commit.cpp, post_rewrite.cpp, and only those): a commit's facts, the store one operation
// holds within its busy limit, and the recording of one commit.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "vcs/commit_record.h"
#include "vcs/git_objects.h"
#include "vcs/service.h"
#include "vcs/store.h"

namespace vorn::vcs {

// What one diff-tree call tells about a commit: its id, parents, message and changed files.
// diff-tree (not log) keeps the file list exactly as the plumbing prints it: nothing for a
// root commit or a merge.
struct CommitFacts {
  std::string commit;
  std::vector<std::string> parents;
  std::string message;  // trimmed
  std::vector<std::string> files;
  std::optional<std::string> parent_message;  // the first parent's message, when read with it
  // The first parent's revision id, when the store has the parent recorded.
  bool parent_id_known = false;
  std::optional<std::string> parent_id;
};

Error OptionRefused(std::string_view ref);

// The facts format below: "<id>\0<parents>\0<message>\0", then with -z the header's own NUL
// and, when the commit lists paths, a newline and the NUL-terminated names (never quoted).
inline constexpr std::string_view kFactsFormat = "%H%x00%P%x00%B%x00";

std::optional<CommitFacts> parseFacts(std::string_view text);

// The facts from the object database, where it reads them as git would: HEAD or a full id.
// nullopt leaves them to git.
std::optional<CommitFacts> nativeFacts(GitObjectReader& reader, std::string_view ref, bool files);
std::optional<CommitFacts> nativeFacts(const std::string& root, std::string_view ref, bool files);
Result<CommitFacts> readCommitFacts(const Service& svc, Context ctx, const std::string& root,
                                    std::string_view ref);

std::optional<std::string> lastRevisionID(std::string_view message);
std::string firstLine(std::string_view message);
std::string shortOID(std::string_view oid);
// The revision id of a commit's parent, from the parent's message.
std::optional<std::string> parentChangeID(const Service& svc, Context ctx, const std::string& root,
                                          const std::vector<std::string>& parents);

// Hooks run on every commit; a record a power cut loses, the next push recovers from the
// commit's trailer.
void tuneForHook(storage::Store& store);

using Clock = std::chrono::steady_clock;

// What one operation may wait on a busy database in all: the database's own busy timeout.
// Waiting longer would only hold git up; the next commit or push records what is missed.
inline constexpr std::chrono::milliseconds kBusyLimit = storage::kBusyTimeout;

// A store opened on first use and closed when the holder goes; or one the caller lent. It
// keeps what is left of the operation's busy limit.
class StoreRef {
 public:
  StoreRef() = default;
  explicit StoreRef(storage::Store* borrowed) : borrowed_(borrowed) {}
  StoreRef(const StoreRef&) = delete;
  StoreRef& operator=(const StoreRef&) = delete;
  ~StoreRef() { reset(); }

  Result<storage::Store*> get() {
    if (borrowed_) return borrowed_;
    if (!own_) {
      auto s = openStore();
      if (!s) return Fail(s.error());
      own_.emplace(std::move(*s));
      tuneForHook(*own_);
    }
    waitAtMost(busy_left_);
    return &*own_;
  }
  // How long a statement of an owned store waits for a busy database.
  void waitAtMost(Clock::duration wait) {
    if (!own_) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    (void)sqlite3_busy_timeout(own_->db().raw(), static_cast<int>(std::max<int64_t>(ms, 0)));
  }
  storage::Store* peek() { return borrowed_ ? borrowed_ : own_ ? &*own_ : nullptr; }
  // Drops an owned handle so the next get opens a fresh one; a lent store stays.
  void reset() {
    if (own_) {
      (void)own_->Close();  // every write committed: a failed close loses nothing
      own_.reset();
    }
  }
  std::chrono::milliseconds busyLeft() const { return busy_left_; }
  void spend(Clock::duration waited) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    busy_left_ = ms >= busy_left_ ? std::chrono::milliseconds(0) : busy_left_ - ms;
  }

 private:
  storage::Store* borrowed_ = nullptr;
  std::optional<storage::Store> own_;
  std::chrono::milliseconds busy_left_ = kBusyLimit;
};

// Runs fn in the busy retry on the store; a failed attempt drops an owned handle so the next
// one starts on a fresh connection. The time until the attempt that succeeds (or until the
// retry gives up) is taken from the store's busy limit, so one operation never waits on the
// database much longer than that limit.
Status withStoreRetry(Context ctx, StoreRef& store, const std::function<Status(storage::Store&)>& fn);

// fn inside one transaction: one commit of the journal instead of one per row.
Status inTransaction(storage::Store& store, const std::function<Status()>& fn);

// The branch the worktree has checked out, or, while a rebase runs, the branch it rebases.
std::string currentBranchForRecording(const Service& svc, Context ctx, const RepoInfo& repo,
                                      const std::optional<std::string>& known);

ChangeInfo changeInfoFromRow(const storage::Change& c);

// How one commit is recorded.
struct RecordOptions {
  std::optional<std::string> known_branch;  // the checked-out branch, when the caller knows it
  // HEAD's first parent, which its own hook missed (two commits raced in one worktree, or its
  // hook gave up on a busy database): written only when its id is new, and filed in its stack
  // only when it continues the stack's head. Its parent's id comes from the store when the
  // parent is recorded.
  bool missed_parent = false;
  // Set when the commit was written without stack rows.
  bool* written_without_stack = nullptr;
  // The stack follows its branch after this record, even when it looks in line.
  bool resync_stack = false;
  // Set to "<replaced> <commit>" when the record moved a change from the commit an amend
  // replaced and left the checked-out branch's stack headed at this commit without a walk, or
  // to "<commit> <commit>" when the change was at this commit already in that stack: a rewrite
  // of that pair then finds the change at its commit and the stack settled.
  std::string* filed_amend = nullptr;
};

Result<CommitResult> recordCommit(const Service& svc, Context ctx, const RepoInfo& repo,
                                  const CommitFacts& facts, const PendingCommitContext& pending,
                                  const RecordOptions& opts, StoreRef& store, CommitResult* partial);

// The repository a hook runs in, located without git where the work tree's files tell it. When
// it cannot be located, a repository opted out by configuration git still reads (the global
// one) is not an error.
Result<GitPaths> locateHookRepo(const Service& svc, Context ctx, const std::string& repo_root,
                                OptOut opt_out);

}  // namespace vorn::vcs
