#include "vcs/commit_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/db.h"
#include "storage/sqlite.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/repo_init.h"
#include "vcs/repo_resolve.h"
#include "vcs/revision.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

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

Error OptionRefused(std::string_view ref) {
  return Err(base::Quote(ref) + " must not begin with \"-\"");
}

// The facts format below: "<id>\0<parents>\0<message>\0", then with -z the header's own NUL
// and, when the commit lists paths, a newline and the NUL-terminated names (never quoted).
constexpr std::string_view kFactsFormat = "%H%x00%P%x00%B%x00";

std::optional<CommitFacts> parseFacts(std::string_view text) {
  size_t a = text.find('\0');
  size_t b = a == std::string_view::npos ? a : text.find('\0', a + 1);
  size_t c = b == std::string_view::npos ? b : text.find('\0', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  CommitFacts f;
  f.commit = TrimSpace(text.substr(0, a));
  f.parents = base::Fields(text.substr(a + 1, b - a - 1));
  f.message = TrimSpace(text.substr(b + 1, c - b - 1));
  std::string_view names = text.substr(c + 1);
  if (names.starts_with('\0')) names.remove_prefix(1);
  if (names.starts_with('\n')) names.remove_prefix(1);
  for (auto& name : base::Split(names, std::string_view("\0", 1)))
    if (!name.empty()) f.files.push_back(std::move(name));
  return f;
}

// The facts from the object database, where it reads them as git would: HEAD or a full id.
// nullopt leaves them to git.
std::optional<CommitFacts> nativeFacts(GitObjectReader& reader, std::string_view ref, bool files) {
  std::string id = ref == "HEAD" ? reader.head() : std::string(ref);
  if (id.size() != 40 || !isFullObjectID(id)) return std::nullopt;
  auto commit = reader.commit(id);
  if (!commit) return std::nullopt;
  CommitFacts f;
  f.commit = commit->id;
  f.parents = commit->parents;
  f.message = TrimSpace(commit->message);
  if (files) {
    auto changed = reader.changedFiles(*commit);
    if (!changed) return std::nullopt;
    f.files = std::move(*changed);
  }
  return f;
}

std::optional<CommitFacts> nativeFacts(const std::string& root, std::string_view ref, bool files) {
  auto reader = GitObjectReader::Open(root);
  if (!reader) return std::nullopt;
  return nativeFacts(*reader, ref, files);
}

Result<CommitFacts> readCommitFacts(const Service& svc, Context ctx, const std::string& root,
                                    std::string_view ref) {
  if (looksLikeOption(ref)) return Fail(OptionRefused(ref));
  if (auto f = nativeFacts(root, ref, true)) return std::move(*f);
  RunOutput out = svc.runner().RunStdout(
      ctx, root, "git",
      {"diff-tree", "--no-color", "-r", "--name-only", "--always", "-z",
       "--format=" + std::string(kFactsFormat), std::string(ref), "--"});
  if (!out.ok()) return Fail(std::move(*out.error));
  auto f = parseFacts(out.text);
  if (!f) return Fail("git diff-tree " + std::string(ref) + ": unexpected output");
  return std::move(*f);
}

// The facts of several commits (full ids) from one `diff-tree --stdin`, in input order.
Result<std::vector<CommitFacts>> readCommitFactsBatch(const Service& svc, Context ctx,
                                                      const std::string& root,
                                                      const std::vector<std::string>& ids) {
  if (auto reader = GitObjectReader::Open(root)) {
    std::vector<CommitFacts> facts;
    for (const auto& id : ids) {
      auto f = nativeFacts(*reader, id, true);
      if (!f) break;
      facts.push_back(std::move(*f));
    }
    if (facts.size() == ids.size()) return facts;
  }
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  RunOutput out = svc.runner().RunWithStdin(
      ctx, root, "git", input,
      {"diff-tree", "--stdin", "--no-color", "-r", "--name-only", "--always", "-z",
       "--format=%x01" + std::string(kFactsFormat)});
  if (!out.ok()) return Fail(std::move(*out.error));
  auto pieces = base::Split(out.text, "\x01");
  if (pieces.size() != ids.size() + 1 || !base::IsBlank(pieces[0]))
    return Fail("git diff-tree --stdin: unexpected output");
  std::vector<CommitFacts> facts;
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto f = parseFacts(pieces[i]);
    if (!f || f->commit != ids[i - 1]) return Fail("git diff-tree --stdin: unexpected output");
    facts.push_back(std::move(*f));
  }
  return facts;
}

std::optional<std::string> lastRevisionID(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (ids.empty()) return std::nullopt;
  return ids.back();
}

// A message git counts as empty: blank lines and sign-offs alone.
bool withoutText(std::string_view message) {
  for (const auto& line : base::SplitLines(message))
    if (!base::IsBlank(line) && !line.starts_with("Signed-off-by: ")) return false;
  return true;
}

std::string firstLine(std::string_view message) {
  return TrimSpace(message.substr(0, message.find('\n')));
}

std::string shortOID(std::string_view oid) { return std::string(oid.substr(0, std::min<size_t>(7, oid.size()))); }

// The revision id of a commit's parent, from the parent's message.
std::optional<std::string> parentChangeID(const Service& svc, Context ctx, const std::string& root,
                                          const std::vector<std::string>& parents) {
  if (parents.empty() || looksLikeOption(parents.front())) return std::nullopt;
  if (auto f = nativeFacts(root, parents.front(), false)) return lastRevisionID(f->message);
  auto msg = svc.runStdoutTrimmed(
      ctx, root, "git",
      {"log", "-1", "--no-color", "--no-show-signature", "--format=%B", parents.front(), "--"});
  if (!msg) return std::nullopt;
  return lastRevisionID(*msg);
}

// Hooks run on every commit; a record a power cut loses, the next push recovers from the
// commit's trailer.
void tuneForHook(storage::Store& store) { storage::TuneForHook(store.db()); }

using Clock = std::chrono::steady_clock;

// What one operation may wait on a busy database in all: the database's own busy timeout.
// Waiting longer would only hold git up; the next commit or push records what is missed.
constexpr std::chrono::milliseconds kBusyLimit = storage::kBusyTimeout;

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
      (void)own_->Close();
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
Status withStoreRetry(Context ctx, StoreRef& store,
                      const std::function<Status(storage::Store&)>& fn) {
  // A store that does not open is not retried: the failure is remembered for the process.
  if (auto st = store.get(); !st) return Fail(st.error());
  const auto start = Clock::now();
  const auto deadline = start + store.busyLeft();
  auto last_attempt = start;
  Status done = withBusyRetry(
      ctx, "record commit metadata",
      [&]() -> Status {
        last_attempt = Clock::now();
        auto st = store.get();
        if (!st) return Fail(st.error());
        store.waitAtMost(deadline - Clock::now());
        Status attempt = fn(**st);
        if (!attempt) store.reset();
        return attempt;
      },
      deadline);
  store.spend((done ? last_attempt : Clock::now()) - start);
  return done;
}

// fn inside one transaction: one commit of the journal instead of one per row.
Status inTransaction(storage::Store& store, const std::function<Status()>& fn) {
  auto tx = storage::Tx::Begin(store.db(), true);
  if (!tx) return Fail(tx.error());
  Status done = fn();
  if (done) done = tx->Commit();
  if (!done) (void)tx->Rollback();
  return done;
}

// The branch the worktree has checked out, or, while a rebase runs, the branch it rebases.
std::string currentBranchForRecording(const Service& svc, Context ctx, const RepoInfo& repo,
                                      const std::optional<std::string>& known) {
  std::string branch;
  if (known) {
    branch = localBranchName(*known);
  } else if (auto b = currentStagedCommitBranch(svc, ctx, repo.RootPath)) {
    branch = *b;
  }
  if (branch.empty()) branch = rebaseHeadBranch(svc, ctx, repo);
  return branch;
}

ChangeInfo changeInfoFromRow(const storage::Change& c) {
  return ChangeInfo{c.JJChangeID, c.CurrentCommitID, c.Description, c.ParentChangeID, {}};
}

// The recorded result of a commit whose change the store has already.
CommitResult storedResult(storage::Store& store, const RepoInfo& repo, int64_t repo_id,
                          const storage::Change& change, std::string_view commit,
                          std::string_view branch) {
  CommitResult r;
  r.Repo = repo;
  r.Change = changeInfoFromRow(change);
  if (!branch.empty())
    if (auto stack = store.FindStackByBookmark(repo_id, branch); stack && stack->has_value())
      r.Stack = stackInfoFromRow(**stack);
  r.OperationID = std::string(commit);
  return r;
}

Result<std::string> filesJSON(const std::vector<std::string>& files) {
  if (files.empty()) return std::string("null");
  return base::json::Encode(base::json::Json(files));
}

// What the store knows of a revision id before a commit carrying it is recorded.
struct KnownChange {
  std::optional<storage::Repo> repo_row;
  std::optional<storage::Change> change;
  bool listed_by_branch_stack = false;  // the change is a member of the stack of the branch
  bool listed_by_a_stack = false;        // ... or of any stack
};

Result<KnownChange> knownChange(storage::Store& store, const RepoInfo& repo,
                                std::string_view revision_id, std::string_view branch) {
  KnownChange k;
  auto row = store.FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return k;
  k.repo_row = **row;
  auto change = store.FindChangeByJJChangeID(k.repo_row->ID, revision_id);
  if (!change) return Fail(change.error());
  if (!change->has_value()) return k;
  k.change = **change;
  auto stacks = store.ListStacksByChangeID(k.change->ID);
  if (!stacks) return Fail(stacks.error());
  k.listed_by_a_stack = !stacks->empty();
  for (const auto& s : *stacks)
    if (s.BookmarkName == branch) k.listed_by_branch_stack = true;
  return k;
}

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
                                  const RecordOptions& opts, StoreRef& store,
                                  CommitResult* partial) {
  auto revision_id = lastRevisionID(facts.message);
  if (!revision_id)
    return Fail("commit " + shortOID(facts.commit) + " has no VORN revision trailer", "no_trailer");

  std::string current_branch = currentBranchForRecording(svc, ctx, repo, opts.known_branch);
  std::string pending_branch = TrimSpace(pending.Branch);
  std::string branch = !pending_branch.empty() ? pending_branch : current_branch;
  std::string head_commit = facts.parents.empty() ? std::string() : facts.parents.front();
  // While a rebase runs, its picks move nothing: the rebase's own rewrite does once it is
  // done, and an aborted one leaves the store as it was.
  const bool rebasing = rebaseStateOf(repo.GitDir).in_progress;

  ChangeInfo change;
  change.ChangeID = *revision_id;
  change.CommitID = facts.commit;
  change.Description = firstLine(facts.message);
  if (facts.parent_message)
    change.ParentChangeID = lastRevisionID(*facts.parent_message);
  else if (facts.parent_id_known)
    change.ParentChangeID = facts.parent_id;
  else if (!opts.missed_parent)
    change.ParentChangeID = parentChangeID(svc, ctx, repo.RootPath, facts.parents);
  change.Files = facts.files;

  // The whole read-upsert-write runs in one transaction inside the busy retry: what was read
  // is still true when it is written, and a busy database loses nothing that a retry can
  // save.
  CommitResult result;
  bool recorded_before = false, stored_stack = false, at_commit = false;
  std::optional<std::string> previous_head, replaced;  // replaced: the commit an amend took the change from
  Status written = withStoreRetry(ctx, store, [&](storage::Store& st) {
    return inTransaction(st, [&]() -> Status {
      result = CommitResult{repo, change, std::nullopt, facts.commit, ""};
      recorded_before = stored_stack = at_commit = false;
      previous_head.reset();
      replaced.reset();
      auto known = knownChange(st, repo, *revision_id, branch);
      if (!known) return Fail(known.error());
      if (known->change) {
        const storage::Change& c = *known->change;
        // Recorded already, or left where it is: during a rebase, a missed parent whose id is
        // known, and a copy (cherry-pick, commit -C) of a commit that is not this branch's own
        // change. Nothing is written. A change no stack lists any more (its branch was reset
        // past it) follows its copy unless its own commit is still on a branch.
        bool here = TrimSpace(c.CurrentCommitID) == facts.commit;
        bool stays = here || rebasing || opts.missed_parent;
        if (!stays && !known->listed_by_branch_stack)
          stays = known->listed_by_a_stack || commitOnAnyBranch(svc, ctx, repo.RootPath, c.CurrentCommitID);
        if (stays) {
          result = storedResult(st, repo, known->repo_row->ID, c, facts.commit,
                                here ? current_branch : branch);
          recorded_before = true;
          at_commit = here;
          return {};
        }
        replaced = TrimSpace(c.CurrentCommitID);
      }
      if (opts.missed_parent && !facts.parent_message && !facts.parents.empty()) {
        std::optional<std::string> id;
        if (known->repo_row)
          if (auto at = st.FindChangeByCommitID(known->repo_row->ID, facts.parents.front());
              at && at->has_value())
            id = (*at)->JJChangeID;
        result.Change.ParentChangeID = id ? id : parentChangeID(svc, ctx, repo.RootPath, facts.parents);
      }

      // The repository row once per record: the stack and the change rows below use its id.
      auto repo_id = upsertRepo(st, repo);
      if (!repo_id) return Fail(repo_id.error());
      if (!rebasing) {
        if (opts.missed_parent) {
          auto row = st.FindStackByBookmark(*repo_id, branch);
          if (!row) return Fail(row.error());
          if (row->has_value() && (*row)->HeadCommitID == head_commit && !head_commit.empty())
            result.Stack = stackInfoFromRow(**row);
        } else {
          auto stack = resolveStagedCommitStackIn(svc, ctx, st, *repo_id, repo, branch, head_commit);
          if (!stack) return Fail(stack.error());
          stored_stack = stack->ID != 0;
          previous_head = stack->HeadCommitID;
          result.Stack = std::move(*stack);
        }
      }
      return recordChangeForStack(st, *repo_id, result.Stack ? &*result.Stack : nullptr, result.Change,
                                  result.OperationID);
    });
  });
  if (!written) {
    if (partial) *partial = result;
    return Fail(written.error());
  }
  // The checked-out branch's stack, headed at this commit: a rewrite onto it walks nothing.
  auto settled = [&] {
    return !rebasing && result.Stack && result.Stack->BookmarkName == current_branch &&
           result.Stack->HeadCommitID == facts.commit;
  };
  if (recorded_before) {
    // An amend that made the very commit it amended (the same content within one second) is
    // reported as that commit's pair with itself, which moves nothing.
    if (opts.filed_amend && at_commit && !opts.missed_parent && settled())
      *opts.filed_amend = facts.commit + " " + facts.commit;
    return result;
  }
  if (opts.written_without_stack) *opts.written_without_stack = !result.Stack;
  if (opts.missed_parent) return result;

  // A stack whose head was not this commit's parent (or the commit an amend replaced) has
  // missed history: commits made without the hooks, a reset, a pull, an amend that took a new
  // id, a repository made again at the same path, a parent filed without the stack. It
  // follows its branch again; only the branch the commit is on can say so.
  bool in_line = previous_head && (*previous_head == head_commit || *previous_head == replaced);
  bool missed = opts.resync_stack || (stored_stack && !in_line);
  if (missed && !rebasing && !branch.empty() && branch == current_branch) {
    StackWalks walks(svc, ctx, repo);
    Status synced = withStoreRetry(ctx, store, [&](storage::Store& st) -> Status {
      auto repo_id = upsertRepo(st, repo);
      if (!repo_id) return Fail(repo_id.error());
      return walks.sync(st, *repo_id, branch);
    });
    if (!synced) {
      if (partial) *partial = result;
      return Fail(synced.error());
    }
  }
  if (opts.filed_amend && replaced && !replaced->empty() && !missed && settled())
    *opts.filed_amend = *replaced + " " + facts.commit;
  return result;
}

Result<PendingCommitContext> readPendingCommit(const std::string& path) {
  // Written by another program: a pipe there must not hold the commit up.
  auto text = base::files::ReadRegularLimit(path, 1u << 20);
  if (!text) return Fail(text.error());
  auto j = base::json::Parse(*text);
  if (!j) return Fail(Wrap("decode pending commit context", j.error()));
  if (!j->is_object()) return Fail(Wrap("decode pending commit context", Err("not an object")));
  PendingCommitContext p;
  auto root = base::json::GetString(*j, "worktree_root");
  auto common = base::json::GetString(*j, "git_common_dir");
  auto branch = base::json::GetString(*j, "branch");
  for (auto* r : {&root, &common, &branch})
    if (!*r) return Fail(Wrap("decode pending commit context", r->error()));
  p.WorktreeRoot = *root;
  p.GitCommonDir = *common;
  p.Branch = *branch;
  return p;
}

// One run of rewrite handling: the facts of the new commits, the walks of the stacks involved,
// and what changed, so the stacks can follow their branches at the end.
struct RewriteRun {
  RewriteRun(const Service& svc, Context ctx, const RepoInfo& repo) : walks(svc, ctx, repo) {}
  std::map<std::string, CommitFacts> facts;  // by commit id
  StackWalks walks;
  // Inside a rebase that is still running (an amend at an edit stop): moves wait for the
  // rebase's own rewrite, only unknown ids are recorded.
  bool deferred = false;
  std::set<int64_t> touched;  // change rows moved or recorded
};

Result<CommitFacts> factsFor(const Service& svc, Context ctx, const std::string& root,
                             const std::string& commit, RewriteRun& run) {
  if (auto it = run.facts.find(commit); it != run.facts.end()) return it->second;
  auto facts = readCommitFacts(svc, ctx, root, commit);
  if (facts) run.facts[commit] = *facts;
  return facts;
}

// Moves a change to the commit that replaced it: its commit, description and parent id (from
// the facts read, else what the store knows of the parent), and a revision row.
Status moveChange(storage::Store& store, const storage::Change& row, const std::string& commit,
                  const CommitFacts* facts, RewriteRun& run) {
  ChangeInfo info = changeInfoFromRow(row);
  info.CommitID = commit;
  if (facts) {
    info.Description = firstLine(facts->message);
    info.Files = facts->files;
    if (facts->parents.empty()) {
      info.ParentChangeID.reset();
    } else if (auto p = run.facts.find(facts->parents.front()); p != run.facts.end()) {
      info.ParentChangeID = lastRevisionID(p->second.message);
    } else if (auto at = store.FindChangeByCommitID(row.RepoID, facts->parents.front());
               at && at->has_value()) {
      info.ParentChangeID = (*at)->JJChangeID;
    }
  }
  return inTransaction(store, [&]() -> Status {
    auto id = upsertChange(store, row.RepoID, info);
    if (!id) return Fail(id.error());
    if (auto st = writeRevision(store, *id, info, commit); !st) return st;
    run.touched.insert(*id);
    return {};
  });
}

Status recoverWith(const Service& svc, Context ctx, StoreRef& store, const RepoInfo& repo,
                   const storage::Repo& repo_row, std::string_view commit_in, RewriteRun& run) {
  std::string commit = TrimSpace(commit_in);
  auto facts = factsFor(svc, ctx, repo.RootPath, commit, run);
  if (!facts) return {};
  auto revision_id = lastRevisionID(facts->message);
  if (!revision_id) return {};
  auto s = store.get();
  if (!s) return Fail(s.error());
  auto change = (*s)->FindChangeByJJChangeID(repo_row.ID, *revision_id);
  if (!change) return Fail(change.error());
  if (!change->has_value()) {
    PendingCommitContext pending{repo.RootPath, repo.GitCommonDir, ""};
    RecordOptions opts;
    opts.known_branch = repo.BranchName.value_or("");
    // A rebase rewrites a run of commits: the parent's message is often among the facts read.
    CommitFacts with_parent = *facts;
    if (!with_parent.parents.empty())
      if (auto p = run.facts.find(with_parent.parents.front()); p != run.facts.end())
        with_parent.parent_message = p->second.message;
    auto r = recordCommit(svc, ctx, repo, with_parent, pending, opts, store, nullptr);
    if (!r) return Fail(r.error());
    if (auto st = store.get(); st)
      if (auto c = (*st)->FindChangeByJJChangeID(repo_row.ID, *revision_id); c && c->has_value())
        run.touched.insert((*c)->ID);
    return {};
  }
  const storage::Change& c = **change;
  if (run.deferred || TrimSpace(c.CurrentCommitID) == facts->commit) return {};
  // Another commit carries the id (a cherry-pick, a commit -C, a squash that kept the later
  // id): the change follows only when its own commit left its branch.
  auto on_branch = run.walks.onItsBranch(**s, c.ID, c.CurrentCommitID);
  if (!on_branch) return Fail(on_branch.error());
  if (*on_branch) return {};
  return moveChange(**s, c, facts->commit, &*facts, run);
}

// fn with the repository's stored row, under the repository identity lock; a repository the
// store has no row for has nothing to rewrite.
Status withRepoRow(StoreRef& store, const RepoInfo& repo, const std::function<Status(const storage::Repo&)>& fn) {
  return withRepoIdentityLock(repo.GitCommonDir, [&]() -> Status {
    auto s = store.get();
    if (!s) return Fail(s.error());
    auto row = (*s)->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
    if (!row) return Fail(row.error());
    if (!row->has_value()) return {};
    return fn(**row);
  });
}

Status rewriteOne(const Service& svc, Context ctx, StoreRef& store, const RepoInfo& repo,
                  std::string_view old_in, std::string_view new_in, RewriteRun& run) {
  std::string old_oid = TrimSpace(old_in), new_oid = TrimSpace(new_in);
  if (old_oid.empty() || new_oid.empty() || old_oid == new_oid) return {};
  if (looksLikeOption(new_oid)) return Fail(OptionRefused(new_oid));
  return withRepoRow(store, repo, [&](const storage::Repo& row) -> Status {
    auto s = store.get();
    if (!s) return Fail(s.error());
    if (run.deferred) return recoverWith(svc, ctx, store, repo, row, new_oid, run);
    auto change = (*s)->FindChangeByCommitID(row.ID, old_oid);
    if (!change) return Fail(change.error());
    if (!change->has_value()) return recoverWith(svc, ctx, store, repo, row, new_oid, run);

    // The old change follows only when the new commit is still that change (or carries no
    // id at all); a new commit with another id is its own change.
    auto facts = factsFor(svc, ctx, repo.RootPath, new_oid, run);
    std::optional<std::string> new_id = facts ? lastRevisionID(facts->message) : std::nullopt;
    if (new_id && *new_id != (*change)->JJChangeID)
      return recoverWith(svc, ctx, store, repo, row, new_oid, run);
    // An old commit still on its branch was copied, not replaced (an amend or a rebase on a
    // detached HEAD): the change stays with it.
    auto on_branch = run.walks.onItsBranch(**s, (*change)->ID, old_oid);
    if (!on_branch) return Fail(on_branch.error());
    if (*on_branch) return {};
    return moveChange(**s, **change, new_oid, facts ? &*facts : nullptr, run);
  });
}

}  // namespace

// ---- store writers ----

Result<int64_t> upsertChange(storage::Store& store, int64_t repo_id, const ChangeInfo& change) {
  int64_t now = base::timeutil::NowMillis();
  storage::Change c;
  c.RepoID = repo_id;
  c.JJChangeID = change.ChangeID;
  c.CurrentCommitID = change.CommitID;
  c.Description = change.Description.empty() ? "(no description set)" : change.Description;
  c.ParentChangeID = change.ParentChangeID;
  c.Status = "draft";
  c.FirstSeenAt = now;
  c.UpdatedAt = now;
  return store.UpsertChange(c);
}

Status writeRevision(storage::Store& store, int64_t change_id, const ChangeInfo& change,
                     std::string_view op_id) {
  auto files = filesJSON(change.Files);
  if (!files) return Fail(files.error());
  storage::ChangeRevision rev;
  rev.ChangeID = change_id;
  rev.JJCommitID = change.CommitID;
  rev.JJOperationID = std::string(op_id);
  rev.ChangedFiles = *files;
  rev.CreatedAt = base::timeutil::NowMillis();
  return store.WriteChangeRevision(rev);
}

Result<int64_t> upsertStackInfo(storage::Store& store, int64_t repo_id, const StackInfo& stack) {
  int64_t now = base::timeutil::NowMillis();
  storage::Stack s = stack;
  s.RepoID = repo_id;
  s.Name = firstNonEmpty({stack.Name, stack.BookmarkName});
  s.BaseRef = base::IsBlank(stack.BaseRef) ? "main" : stack.BaseRef;
  s.Status = base::IsBlank(stack.Status) ? "draft" : stack.Status;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return store.UpsertStack(s);
}

Status recordChangeForStack(storage::Store& store, int64_t repo_id, StackInfo* stack, const ChangeInfo& change,
                            std::string_view op_id) {
  auto change_id = upsertChange(store, repo_id, change);
  if (!change_id) return Fail(change_id.error());
  if (auto st = writeRevision(store, *change_id, change, op_id); !st) return st;
  if (!stack) return {};
  stack->HeadChangeID = change.ChangeID;
  stack->HeadCommitID = change.CommitID;
  auto stack_id = upsertStackInfo(store, repo_id, *stack);
  if (!stack_id) return Fail(stack_id.error());
  stack->ID = *stack_id;
  return store.AddChangeToStack(*stack_id, *change_id, base::timeutil::NowMillis());
}


// ---- recording ----

Result<CommitResult> RecordGitCommit(const Service& svc, Context ctx, const RepoInfo& repo,
                                     std::string_view commit_oid,
                                     const PendingCommitContext& pending, CommitResult* partial) {
  std::string commit = TrimSpace(commit_oid);
  if (commit.empty()) return Fail("commit oid required");
  auto facts = readCommitFacts(svc, ctx, repo.RootPath, commit);
  if (!facts) return Fail(Wrap("read commit message", facts.error()));
  StoreRef store;
  return recordCommit(svc, ctx, repo, *facts, pending, RecordOptions{}, store, partial);
}

namespace {

bool storeFileExists() {
  auto path = storage::DefaultDBPath();
  return path && base::files::Exists(*path);
}

// The repository a hook runs in, located without git where the work tree's files tell it. When
// it cannot be located, a repository opted out by configuration git still reads (the global
// one) is not an error.
Result<GitPaths> locateHookRepo(const Service& svc, Context ctx, const std::string& repo_root,
                                OptOut opt_out) {
  auto paths = locateRepo(svc, ctx, repo_root);
  if (!paths && opt_out == OptOut::Honoured && !ReadRepoSettings(svc, ctx, repo_root).enabled)
    return GitPaths{};
  return paths;
}

// A rebase's pick moves nothing (its rewrite does, once the rebase is done): when the store
// knows the ids of HEAD and of its first parent, nothing would be written, and one git call
// tells. A store that is not there yet is never created for that question.
bool pickAlreadyRecorded(const Service& svc, Context ctx, const GitPaths& paths, StoreRef& store) {
  if (!storeFileExists()) return false;
  std::optional<CommitFacts> head, parent;
  if (auto reader = GitObjectReader::Open(paths.WorktreeRoot)) {
    head = nativeFacts(*reader, "HEAD", false);
    if (head && !head->parents.empty()) {
      parent = nativeFacts(*reader, head->parents.front(), false);
      if (!parent) head.reset();
    }
  }
  if (!head) {
    RunOutput out = svc.runner().RunStdout(
        ctx, paths.WorktreeRoot, "git",
        {"log", "-2", "--first-parent", "--no-color", "--no-show-signature",
         "--format=%x01" + std::string(kFactsFormat), "HEAD", "--"});
    if (!out.ok()) return false;
    auto pieces = base::Split(out.text, "\x01");
    if (pieces.size() < 2 || !base::IsBlank(pieces[0])) return false;
    head = parseFacts(pieces[1]);
    if (!head) return false;
    if (!head->parents.empty()) {
      if (pieces.size() != 3) return false;
      parent = parseFacts(pieces[2]);
      if (!parent || parent->commit != head->parents.front()) return false;
    }
  }
  auto head_id = lastRevisionID(head->message);
  if (!head_id) return false;
  std::optional<std::string> parent_id;
  if (parent) parent_id = lastRevisionID(parent->message);
  auto s = store.get();
  if (!s) return false;
  auto row = (*s)->FindRepoByIdentity(paths.CommonDir, paths.WorktreeRoot);
  if (!row || !row->has_value()) return false;
  for (const auto* id : {&*head_id, parent_id ? &*parent_id : nullptr}) {
    if (!id) continue;
    auto change = (*s)->FindChangeByJJChangeID((*row)->ID, *id);
    if (!change || !change->has_value()) return false;
  }
  return true;
}

// Whether the store has a change of this revision id in the repository.
bool changeKnown(storage::Store* store, const RepoInfo& repo, const std::string& id) {
  if (!store) return false;
  auto row = store->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row || !row->has_value()) return false;
  auto change = store->FindChangeByJJChangeID((*row)->ID, id);
  return change && change->has_value();
}

// Adds commit to the rebase's note of the commits it made, as the post-commit script does for
// a pick; false where the note cannot take it (no regular file there to append to).
bool notePicked(const std::string& git_dir, const std::string& commit) {
  const std::string dir = base::path::Join({git_dir, "rebase-merge"});
  if (!base::files::IsDir(dir)) return false;
  const std::string path = base::path::Join({dir, std::string(kPickedCommitsFile)});
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  const std::string line = commit + "\n";
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

// The note of an amend filed completely, for the post-rewrite script, or none: a note of an
// earlier commit never stays to answer for this one. Post-rewrite takes HEAD from the files as
// well, and walks the stack where they do not name this commit.
void noteFiledAmend(const GitPaths& paths, const std::string& pair, const std::string& head) {
  const std::string path = base::path::Join({paths.GitDir, std::string(kFiledAmendFile)});
  if (pair.empty() || headFromFiles(paths).commit != head) {
    ::unlink(path.c_str());
    return;
  }
  // A hint, not a record: a lost or torn note only sends the rewrite to vorn, so it is written
  // in place without the sync an atomic write costs.
  const std::string line = pair + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  if (!written) ::unlink(path.c_str());
}

}  // namespace

Status RunPostCommitHook(const Service& svc, Context ctx, const std::string& repo_root,
                         OptOut opt_out) {
  LayoutReadOnce layout_once;
  auto paths = locateHookRepo(svc, ctx, repo_root, opt_out);
  if (!paths) return Fail(paths.error());
  if (paths->WorktreeRoot.empty()) return {};
  const std::string pending_path = base::path::Join({paths->GitDir, kPendingCommitFile});

  // One store for the whole run; when it cannot be opened the resolution goes on without the
  // stored overlay and the recording reports the failure.
  StoreRef store;
  if (rebaseStateOf(paths->GitDir).in_progress && pickAlreadyRecorded(svc, ctx, *paths, store)) {
    (void)base::files::Remove(pending_path);
    return {};
  }
  // The opt-out and the remotes in one read.
  RepoSettings settings = ReadRepoSettings(svc, ctx, paths->WorktreeRoot);
  if (opt_out == OptOut::Honoured && !settings.enabled) return {};
  storage::Store* overlay = nullptr;
  if (auto s = store.get(); s) overlay = *s;
  const RepoInfo repo = repoInfoAt(svc, ctx, *paths, overlay, &settings);

  // HEAD's message and files; its first parent's id from the store when it is recorded, else
  // from the parent's own facts (which may show it was missed). Git is asked before the lock
  // is taken: the lock is held for the store's work only.
  Result<CommitFacts> facts = readCommitFacts(svc, ctx, repo.RootPath, "HEAD");
  if (!facts) {
    auto head_commit = svc.runTrimmed(ctx, repo.RootPath, "git", {"rev-parse", "--verify", "HEAD"});
    if (!head_commit) return Fail(head_commit.error());
  }
  // prepare-commit-msg leaves a message git refuses as empty without a trailer; git commits it
  // only where the user allowed an empty message. Such a commit is no change to record.
  if (facts && !lastRevisionID(facts->message) && withoutText(facts->message)) {
    (void)base::files::Remove(pending_path);
    return {};
  }
  // A new change made at a stop of the rebase (an edit, an exec, a break) waits with the
  // rebase's own picks, which its rewrite records at the end: an abort, which removes the
  // rebase's folder, leaves the store as it was.
  if (RebaseState rebase = rebaseStateOf(paths->GitDir); facts && rebase.in_progress && rebase.merge_backend)
    if (auto id = lastRevisionID(facts->message); id && !changeKnown(overlay, repo, *id) &&
                                                    notePicked(paths->GitDir, facts->commit)) {
      (void)base::files::Remove(pending_path);
      return {};
    }
  std::optional<CommitFacts> parent;
  if (facts && !facts->parents.empty()) {
    const std::string& parent_commit = facts->parents.front();
    if (overlay)
      if (auto row = overlay->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath); row && row->has_value())
        if (auto at = overlay->FindChangeByCommitID((*row)->ID, parent_commit); at && at->has_value()) {
          facts->parent_id_known = true;
          facts->parent_id = (*at)->JJChangeID;
        }
    if (!facts->parent_id_known)
      if (auto p = readCommitFacts(svc, ctx, repo.RootPath, parent_commit); p) {
        facts->parent_message = p->message;
        parent = std::move(*p);
      }
  }

  Status locked = withRepoIdentityLock(repo.GitCommonDir, [&]() -> Status {
    PendingCommitContext pending;
    if (auto p = readPendingCommit(pending_path); p) {
      pending = std::move(*p);
      if (pending.WorktreeRoot.empty()) pending.WorktreeRoot = repo.RootPath;
    } else {
      pending = PendingCommitContext{repo.RootPath, repo.GitCommonDir, ""};
    }
    if (!facts) {
      (void)base::files::Remove(pending_path);
      return Fail(Wrap("read commit message", facts.error()));
    }

    RecordOptions opts;
    opts.known_branch = repo.BranchName.value_or("");
    // The parent first, so that it stands before HEAD in its stack.
    Status parent_recorded;
    if (parent && lastRevisionID(parent->message)) {
      RecordOptions as_parent = opts;
      as_parent.missed_parent = true;
      bool without_stack = false;
      as_parent.written_without_stack = &without_stack;
      auto r = recordCommit(svc, ctx, repo, *parent, pending, as_parent, store, nullptr);
      if (!r) parent_recorded = Fail(r.error());
      opts.resync_stack = without_stack;
    }
    std::string filed_amend;
    opts.filed_amend = &filed_amend;
    auto recorded = recordCommit(svc, ctx, repo, *facts, pending, opts, store, nullptr);
    (void)base::files::Remove(pending_path);
    noteFiledAmend(*paths, recorded && parent_recorded ? filed_amend : std::string(), facts->commit);
    if (!recorded) return Fail(recorded.error());
    return parent_recorded;
  });
  if (!locked && locked.error().Is("lock_timeout")) {
    std::string commit = facts ? facts->commit : std::string();
    return Fail(WrapText("commit " + shortOID(commit) + " not recorded: " + locked.error().message,
                         locked.error()));
  }
  return locked;
}

Result<CommitResult> commitResultFromDB(const Service& svc, Context ctx, const RepoInfo& repo,
                                        std::string_view commit_oid) {
  std::string commit = TrimSpace(commit_oid);
  auto facts = readCommitFacts(svc, ctx, repo.RootPath, commit);
  if (!facts) return Fail(facts.error());
  auto revision_id = lastRevisionID(facts->message);
  if (!revision_id) return Fail("commit has no VORN revision trailer");
  StoreRef store;
  auto s = store.get();
  if (!s) return Fail(s.error());
  auto row = (*s)->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row || !row->has_value()) return Fail("repo not initialized");
  auto change = (*s)->FindChangeByJJChangeID((*row)->ID, *revision_id);
  if (!change || !change->has_value()) return Fail("revision not recorded");
  const storage::Change& c = **change;
  CommitResult r;
  r.Repo = repo;
  r.Change = changeInfoFromRow(c);
  std::string branch = currentBranchForRecording(svc, ctx, repo, std::nullopt);
  if (!branch.empty())
    if (auto stack = (*s)->FindStackByBookmark((*row)->ID, branch); stack && stack->has_value())
      r.Stack = stackInfoFromRow(**stack);
  r.OperationID = facts->commit;
  return r;
}

// ---- rewrites ----

std::vector<CommitOIDMapping> ParsePostRewriteMappings(std::string_view input) {
  std::vector<CommitOIDMapping> out;
  for (const auto& line : base::Split(input, "\n")) {
    auto fields = base::Fields(TrimSpace(line));
    if (fields.size() == 2) out.push_back({fields[0], fields[1]});
  }
  return out;
}

namespace {

// A rewrite reported while a rebase still runs with its branch detached (an amend at an edit
// or exec stop) is not the rebase's own final report, which git gives with the branch back.
bool rewriteDeferred(const RepoInfo& repo) {
  RebaseState rebase = rebaseStateOf(repo.GitDir);
  return rebase.in_progress && rebase.merge_backend && !rebase.head_branch.empty() &&
         !repo.BranchName;
}

}  // namespace

Status RewriteGitCommitOIDs(const Service& svc, Context ctx, const RepoInfo& repo,
                            std::string_view old_oid, std::string_view new_oid) {
  StoreRef store;
  RewriteRun run(svc, ctx, repo);
  run.deferred = rewriteDeferred(repo);
  return rewriteOne(svc, ctx, store, repo, old_oid, new_oid, run);
}

Status recoverGitCommitByOID(const Service& svc, Context ctx, storage::Store& store,
                             const RepoInfo& repo, const storage::Repo& repo_row,
                             std::string_view commit_oid) {
  StoreRef lent(&store);
  RewriteRun run(svc, ctx, repo);
  run.deferred = rewriteDeferred(repo);
  return recoverWith(svc, ctx, lent, repo, repo_row, commit_oid, run);
}

namespace {

// Rewrites reported at a stop of the rebase (an amend at an edit or exec stop) wait in the
// rebase's own folder: the rebase's final report names only the commit HEAD held when it went
// on, so they are applied just before it, and an aborted rebase, whose folder git removes,
// leaves the store as it was.
// Two object ids a rewritten commit; far more than any rebase holds.
constexpr size_t kDeferredRewritesLimit = 64u << 20;

std::string deferredRewritesPath(const RepoInfo& repo) {
  return base::path::Join({repo.GitDir, "rebase-merge", "vorn-deferred-rewrites"});
}

void deferRewrites(const RepoInfo& repo, const std::vector<CommitOIDMapping>& mappings) {
  const std::string path = deferredRewritesPath(repo);
  // A pipe or link planted in place of the note counts as no note; the rename replaces it.
  std::string text = base::files::ReadRegularLimit(path, kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse)
                         .value_or("");
  for (const auto& m : mappings) text += TrimSpace(m.OldOID) + " " + TrimSpace(m.NewOID) + "\n";
  (void)base::files::WriteAtomic(path, text, 0644);
}

std::vector<CommitOIDMapping> withDeferredRewrites(const RepoInfo& repo, const std::vector<CommitOIDMapping>& mappings) {
  const std::string path = deferredRewritesPath(repo);
  auto text = base::files::ReadRegularLimit(path, kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse);
  if (!text) return mappings;
  std::vector<CommitOIDMapping> all = ParsePostRewriteMappings(*text);
  all.insert(all.end(), mappings.begin(), mappings.end());
  ::unlink(path.c_str());
  return all;
}

// The commits the rebase made in its own process, as the post-commit script noted them, in
// the order it made them; the note goes once it is read.
std::vector<std::string> takePickedCommits(const RepoInfo& repo) {
  const std::string path = base::path::Join({repo.GitDir, "rebase-merge", std::string(kPickedCommitsFile)});
  constexpr size_t kPickedLimit = 64 << 20;  // far beyond the ids of any rebase
  // A pipe, device or link in its place is no note: post-commit left such a pick to vorn.
  auto text = base::files::ReadRegularLimit(path, kPickedLimit, base::files::RegularFile::Links::kRefuse);
  if (!text) return {};
  ::unlink(path.c_str());
  std::vector<std::string> ids;
  for (const auto& line : base::SplitLines(*text)) {
    std::string id = TrimSpace(line);
    if (isFullObjectID(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// What post-commit would have recorded at each noted commit, in order, while the rebase ran:
// the commit's first parent when it carries an id the store lacks (the commit the rebase
// started from); then the commit itself, unless the rebase reports it in a pair, which moves
// or records it next. A noted commit the report leaves out (an edit stop's pick, which git
// reports as the commit HEAD held when the rebase went on) is recovered by its trailer as a
// pair's new commit is. A failure is kept and the rest go on.
Status recordPicked(const Service& svc, Context ctx, StoreRef& store, const RepoInfo& repo,
                    const std::vector<std::string>& picked, const std::vector<CommitOIDMapping>& mappings,
                    RewriteRun& run) {
  std::set<std::string> paired, seen(picked.begin(), picked.end());
  for (const auto& m : mappings) {
    paired.insert(TrimSpace(m.OldOID));
    paired.insert(TrimSpace(m.NewOID));
  }
  return withRepoRow(store, repo, [&](const storage::Repo& row) -> Status {
    const PendingCommitContext pending{repo.RootPath, repo.GitCommonDir, ""};
    RecordOptions as_parent;
    as_parent.known_branch = repo.BranchName.value_or("");
    as_parent.missed_parent = true;
    Status first;
    auto keep = [&](Status st) {
      if (!st && first) first = std::move(st);
    };
    for (const auto& commit : picked) {
      auto facts = factsFor(svc, ctx, repo.RootPath, commit, run);
      if (!facts) continue;
      if (!facts->parents.empty() && seen.insert(facts->parents.front()).second &&
          !paired.contains(facts->parents.front()))
        if (auto p = factsFor(svc, ctx, repo.RootPath, facts->parents.front(), run); p && lastRevisionID(p->message))
          if (auto r = recordCommit(svc, ctx, repo, *p, pending, as_parent, store, nullptr); !r)
            keep(Fail(r.error()));
      if (!paired.contains(commit)) keep(recoverWith(svc, ctx, store, repo, row, commit, run));
    }
    return first;
  });
}

Status postRewrite(const Service& svc, Context ctx, const std::string& repo_root,
                   const std::vector<CommitOIDMapping>& reported, OptOut opt_out) {
  auto paths = locateHookRepo(svc, ctx, repo_root, opt_out);
  if (!paths) return Fail(paths.error());
  if (paths->WorktreeRoot.empty()) return {};
  RepoSettings settings = ReadRepoSettings(svc, ctx, paths->WorktreeRoot);
  if (opt_out == OptOut::Honoured && !settings.enabled) return {};
  StoreRef store;
  storage::Store* overlay = nullptr;
  if (auto s = store.get(); s) overlay = *s;
  const RepoInfo repo = repoInfoAt(svc, ctx, *paths, overlay, &settings);
  // HEAD's commit as its files name it; unknown, the stack of the branch is walked.
  const std::string head_commit = headFromFiles(*paths).commit;
  RewriteRun run(svc, ctx, repo);
  run.deferred = rewriteDeferred(repo);
  if (run.deferred) deferRewrites(repo, reported);
  const std::vector<CommitOIDMapping> mappings =
      run.deferred || !rebaseStateOf(repo.GitDir).merge_backend ? reported : withDeferredRewrites(repo, reported);
  {
    std::vector<std::string> old_commits;
    for (const auto& m : mappings) old_commits.push_back(m.OldOID);
    run.walks.mayAskOnAnyBranch(std::move(old_commits));
  }
  if (RebaseState rebase = rebaseStateOf(repo.GitDir);
      rebase.branch_moves_after && isFullObjectID(rebase.orig_head))
    run.walks.expectBranchMove(rebase.orig_head, head_commit.empty() ? "HEAD" : head_commit);
  // The rebase's report comes with its branch back: the commits it noted instead of starting
  // vorn are recorded now. An aborted rebase took the note with its folder.
  const std::vector<std::string> picked =
      !run.deferred && rebaseStateOf(repo.GitDir).merge_backend ? takePickedCommits(repo) : std::vector<std::string>{};
  // Every new commit's message and files from one git call (a rebase rewrites many); any
  // surprise leaves each pair to read its own.
  std::vector<std::string> ids = picked;
  for (const auto& m : mappings) {
    std::string id = TrimSpace(m.NewOID);
    if (isFullObjectID(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (!ids.empty())
    if (auto batch = readCommitFactsBatch(svc, ctx, repo.RootPath, ids); batch)
      for (auto& f : *batch) run.facts[f.commit] = std::move(f);
  const Status picked_recorded =
      picked.empty() ? Status{} : recordPicked(svc, ctx, store, repo, picked, mappings, run);
  for (const auto& m : mappings)
    if (auto st = rewriteOne(svc, ctx, store, repo, m.OldOID, m.NewOID, run); !st) return st;
  if (run.deferred) return {};

  // The stacks follow their branches: the rewritten branch's, and those listing a change that
  // moved. An amend that post-commit already filed (the stack's head is HEAD, nothing moved
  // here) needs no walk.
  std::string branch = currentBranchForRecording(svc, ctx, repo, repo.BranchName.value_or(""));
  const bool rebasing = rebaseStateOf(repo.GitDir).in_progress;
  Status synced = withRepoIdentityLock(repo.GitCommonDir, [&]() -> Status {
    auto s = store.get();
    if (!s) return Fail(s.error());
    auto row = (*s)->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
    if (!row) return Fail(row.error());
    if (!row->has_value()) return {};
    const int64_t repo_id = (*row)->ID;
    std::set<std::string> bookmarks;
    if (!branch.empty()) {
      auto stack = (*s)->FindStackByBookmark(repo_id, branch);
      if (!stack) return Fail(stack.error());
      bool settled = !rebasing && run.touched.empty() && stack->has_value() &&
                     !head_commit.empty() && (*stack)->HeadCommitID == head_commit;
      if (!settled) bookmarks.insert(branch);
    }
    for (int64_t id : run.touched) {
      auto stacks = (*s)->ListStacksByChangeID(id);
      if (!stacks) return Fail(stacks.error());
      for (const auto& st : *stacks)
        if (!st.BookmarkName.empty()) bookmarks.insert(st.BookmarkName);
    }
    for (const auto& bookmark : bookmarks)
      if (auto st = withStoreRetry(ctx, store,
                                   [&](storage::Store& st) { return run.walks.sync(st, repo_id, bookmark, run.touched); });
          !st)
        return st;
    return {};
  });
  if (!synced) return synced;
  return picked_recorded;
}

}  // namespace

Status RunPostRewriteHook(const Service& svc, Context ctx, const std::string& repo_root,
                          const std::vector<CommitOIDMapping>& mappings, OptOut opt_out) {
  Status st = postRewrite(svc, ctx, repo_root, mappings, opt_out);
  if (!st && st.error().Is("lock_timeout"))
    return Fail(WrapText("rewritten commits not recorded: " + st.error().message, st.error()));
  return st;
}

// ---- change lookup ----

Result<ChangeInfo> gitChangeAtCommit(const Service& svc, Context ctx, const std::string& repo_root,
                                     std::string_view commit_ref) {
  std::string ref(commit_ref);
  if (looksLikeOption(ref))
    return Fail(WrapText("resolve commit " + ref + ": " + OptionRefused(ref).message,
                         OptionRefused(ref)));
  auto commit = svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", ref});
  if (!commit)
    return Fail(WrapText("resolve commit " + ref + ": " + commit.error().message, commit.error()));
  auto facts = readCommitFacts(svc, ctx, repo_root, *commit);
  if (!facts) return Fail(Wrap("read commit message", facts.error()));
  ChangeInfo change;
  change.CommitID = *commit;
  change.ChangeID = lastRevisionID(facts->message).value_or(*commit);
  change.ParentChangeID = parentChangeID(svc, ctx, repo_root, facts->parents);
  change.Description = firstLine(facts->message);
  change.Files = facts->files;
  return change;
}

Result<ChangeInfo> gitChangeByRevisionID(const Service& svc, Context ctx,
                                         const std::string& repo_root,
                                         std::string_view revision_id) {
  std::vector<std::string> args = {"log", "-1", "--no-color", "--no-show-signature", "--format=%H"};
  for (auto& a : revisionGrepArgs(revision_id)) args.push_back(std::move(a));
  auto out = svc.runTrimmed(ctx, repo_root, "git", args);
  if (!out) return Fail(out.error());
  for (const auto& line : splitLines(*out)) return gitChangeAtCommit(svc, ctx, repo_root, line);
  return Fail("unknown revision " + base::Quote(revision_id));
}

Result<ChangeInfo> gitChangeBySelector(const Service& svc, Context ctx,
                                       const std::string& repo_root, std::string_view selector) {
  std::string sel(selector);
  if (base::IsBlank(sel)) return Fail("revision selector is required");
  if (sel.size() >= 7)
    if (auto c = gitChangeAtCommit(svc, ctx, repo_root, sel)) return c;
  if (auto c = gitChangeByRevisionID(svc, ctx, repo_root, sel)) return c;
  return gitChangeAtCommit(svc, ctx, repo_root, sel);
}

Result<ChangeInfo> CurrentChange(const Service& svc, Context ctx, const std::string& repo_root,
                                 std::string_view rev) {
  std::string r = TrimSpace(rev);
  if (r.empty() || r == "@") {
    auto st = svc.GitWorkingStatus(ctx, repo_root);
    if (!st) return Fail(st.error());
    ChangeInfo change;
    change.ChangeID = "working";
    for (auto* list : {&st->Staged, &st->Unstaged, &st->Untracked})
      change.Files.insert(change.Files.end(), list->begin(), list->end());
    return change;
  }
  if (r == "@-") return gitChangeAtCommit(svc, ctx, repo_root, "HEAD");
  return gitChangeBySelector(svc, ctx, repo_root, r);
}

}  // namespace vorn::vcs
