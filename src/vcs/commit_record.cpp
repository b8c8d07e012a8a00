/*
 * Turns a git commit that carries a revision trailer into store rows: a change, a revision of it
 * and, where one is resolved, the stack it heads. The commit's facts are read from the object
 * store directly where possible and from the git program otherwise. recordCommit then decides,
 * inside one retried transaction, whether the commit is new, recorded already or a copy to leave
 * alone, and may afterwards walk the stack back in line with its branch. One StoreRef serves both
 * writes, so they share its connection and its allowance for waiting on a busy database. The
 * lookups near the end answer from git or from the stored rows.
 */
#include "vcs/commit_record.h"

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
#include "vcs/commit_record_internal.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/repo_init.h"
#include "vcs/repo_lookup.h"
#include "vcs/revision.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

}  // namespace

Error OptionRefused(std::string_view ref) { return Err(base::Quote(ref) + " must not begin with \"-\""); }

std::optional<CommitFacts> parseFacts(std::string_view text) {
  size_t a = text.find('\0');
  // A missing separator carries npos on through b and c, so the single test on c covers all three.
  // For example "id NUL p1 p2 NUL msg NUL a.txt NUL b.txt NUL" gives two parents and two files.
  size_t b = a == std::string_view::npos ? a : text.find('\0', a + 1);
  size_t c = b == std::string_view::npos ? b : text.find('\0', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  CommitFacts f;
  f.commit = TrimSpace(text.substr(0, a));
  f.parents = base::Fields(text.substr(a + 1, b - a - 1));
  f.message = TrimSpace(text.substr(b + 1, c - b - 1));
  std::string_view names = text.substr(c + 1);
  // The NUL has to go before the newline is looked for: with "NUL newline a.txt" the other order
  // would leave the newline stuck to the first path.
  if (names.starts_with('\0')) names.remove_prefix(1);
  if (names.starts_with('\n')) names.remove_prefix(1);
  // The separator's length is spelled out because a view built from the literal alone would stop
  // at its NUL and be empty. The empty piece after the last name is dropped.
  for (auto& name : base::Split(names, std::string_view("\0", 1)))
    if (!name.empty()) f.files.push_back(std::move(name));
  return f;
}

// An empty result means only that this path cannot answer, not that the commit is absent; the
// callers then ask the git program.
std::optional<CommitFacts> nativeFacts(GitObjectReader& reader, std::string_view ref, bool files) {
  std::string id = ref == "HEAD" ? reader.head() : std::string(ref);
  // Branch names, abbreviated ids and 64-digit ids all stop here and go to git.
  if (id.size() != 40 || !isFullObjectID(id)) return std::nullopt;
  auto commit = reader.commit(id);
  if (!commit) return std::nullopt;
  CommitFacts f;
  f.commit = commit->id;
  f.parents = commit->parents;
  f.message = TrimSpace(commit->message);
  // Listing files needs more than the commit object, so callers that want only the message pass
  // false.
  if (files) {
    auto changed = reader.changedFiles(*commit);
    // A file list that cannot be read voids the whole result, since facts with an empty list would
    // look like a commit that changed nothing.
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
  // The ref stands before the "--" in the git call below, where a leading dash would make it an
  // option.
  if (looksLikeOption(ref)) return Fail(OptionRefused(ref));
  if (auto f = nativeFacts(root, ref, true)) return std::move(*f);
  // -r lists files inside directories instead of the directories, --always prints the header even
  // when no file differs, and -z keeps unusual path names unquoted.
  RunOutput out = svc.runner().RunStdout(ctx, root, "git",
                                         {"diff-tree", "--no-color", "-r", "--name-only", "--always", "-z",
                                          "--format=" + std::string(kFactsFormat), std::string(ref), "--"});
  if (!out.ok()) return Fail(std::move(*out.error));
  auto f = parseFacts(out.text);
  // git can succeed and still print something without the three separators; that is an error
  // rather than a commit without files.
  if (!f) return Fail("git diff-tree " + std::string(ref) + ": unexpected output");
  return std::move(*f);
}

// When a message holds several ids, as after a squash, the last one parsed names the change.
// Everything here that maps a commit to its change goes through this rule, so a commit and its
// parent are named alike.
std::optional<std::string> lastRevisionID(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (ids.empty()) return std::nullopt;
  return ids.back();
}

// Without a newline find gives npos and substr takes the whole message; a message that opens with
// a newline gives an empty line.
std::string firstLine(std::string_view message) { return TrimSpace(message.substr(0, message.find('\n'))); }

std::string shortOID(std::string_view oid) {
  return std::string(oid.substr(0, std::min<size_t>(7, oid.size())));
}

// Follows the first parent alone, so a merge is attached to the line it was made on. A root
// commit, a parent without a trailer and a git call that fails all give the same empty answer.
std::optional<std::string> parentChangeID(const Service& svc, Context ctx, const std::string& root,
                                          const std::vector<std::string>& parents) {
  if (parents.empty() || looksLikeOption(parents.front())) return std::nullopt;
  if (auto f = nativeFacts(root, parents.front(), false)) return lastRevisionID(f->message);
  auto msg = svc.runTrimmed(
      ctx, root, "git",
      {"log", "-1", "--no-color", "--no-show-signature", "--format=%B", parents.front(), "--"});
  if (!msg) return std::nullopt;
  return lastRevisionID(*msg);
}

void tuneForHook(storage::Store& store) { storage::TuneForHook(store.db()); }

// Runs fn until it succeeds, fails for good or the deadline passes. fn may therefore run several
// times and must reset whatever it captured at its start.
Status withStoreRetry(Context ctx, StoreRef& store, const std::function<Status(storage::Store&)>& fn) {
  // A store that does not open is not retried: the failure is remembered for the process.
  if (auto st = store.get(); !st) return Fail(st.error());
  const auto start = Clock::now();
  // The deadline is fixed once from what is left of the store's allowance, so retries do not
  // extend it.
  const auto deadline = start + store.busyLeft();
  auto last_attempt = start;
  Status done = withBusyRetry(
      ctx, "record commit metadata",
      [&]() -> Status {
        last_attempt = Clock::now();
        auto st = store.get();
        if (!st) return Fail(st.error());
        // The database's own wait is cut to the time left; otherwise one late attempt could block
        // well past the deadline.
        store.waitAtMost(deadline - Clock::now());
        Status attempt = fn(**st);
        if (!attempt) store.reset();
        return attempt;
      },
      deadline);
  // Only waiting is charged. If attempts start at 0 and 300 ms and the second succeeds at 350 ms,
  // 300 ms are spent; if it fails at 350 ms, all 350 are. A first attempt that succeeds costs next
  // to nothing.
  store.spend((done ? last_attempt : Clock::now()) - start);
  return done;
}

// fn reports failure through its Status, and that alone undoes its writes. A commit that fails is
// rolled back as well.
Status inTransaction(storage::Store& store, const std::function<Status()>& fn) {
  auto tx = storage::Tx::Begin(store.db(), true);
  if (!tx) return Fail(tx.error());
  Status done = fn();
  if (done) done = tx->Commit();
  if (!done) (void)tx->Rollback();  // the failure that ended the transaction is the one to report
  return done;
}

std::string currentBranchForRecording(const Service& svc, Context ctx, const RepoInfo& repo,
                                      const std::optional<std::string>& known) {
  std::string branch;
  // A known branch is taken as told, even an empty one, and saves the git query.
  if (known) {
    branch = localBranchName(*known);
  } else if (auto b = currentStagedCommitBranch(svc, ctx, repo.RootPath)) {
    branch = *b;
  }
  // A rebase detaches HEAD, so no branch is checked out while it runs and the rebase itself has to
  // name it. The result may still be empty.
  if (branch.empty()) branch = rebaseHeadBranch(svc, ctx, repo);
  return branch;
}

ChangeInfo changeInfoFromRow(const storage::Change& c) {
  // The row holds no file list, so Files stays empty in a result built from it.
  return ChangeInfo{c.JJChangeID, c.CurrentCommitID, c.Description, c.ParentChangeID, {}};
}

namespace {

// The recorded result of a commit whose change the store has already.
CommitResult storedResult(storage::Store& store, const RepoInfo& repo, int64_t repo_id,
                          const storage::Change& change, std::string_view commit, std::string_view branch) {
  CommitResult r;
  r.Repo = repo;
  r.Change = changeInfoFromRow(change);
  // The stack is an extra here: a failed lookup leaves it out instead of failing the result.
  if (!branch.empty())
    if (auto stack = store.FindStackByBookmark(repo_id, branch); stack && stack->has_value())
      r.Stack = stackInfoFromRow(**stack);
  // This is the commit asked about, which differs from the change's own commit id when the commit
  // is a copy.
  r.OperationID = std::string(commit);
  return r;
}

Result<std::string> filesJSON(const std::vector<std::string>& files) {
  // No files are stored as JSON null, not as an empty array.
  if (files.empty()) return std::string("null");
  return base::json::Encode(base::json::Json(files));
}

// What the store knows of a revision id before a commit carrying it is recorded.
struct KnownChange {
  // Filled before the change is looked up, so a change is never present without it; recordCommit
  // dereferences it on that ground.
  std::optional<storage::Repo> repo_row;
  std::optional<storage::Change> change;
  bool listed_by_branch_stack = false;  // the change is a member of the stack of the branch
  bool listed_by_a_stack = false;       // ... or of any stack
};

// A row that is not there is an answer, not an error: the function returns early with what it has
// found so far. Only a failing query fails.
Result<KnownChange> knownChange(storage::Store& store, const RepoInfo& repo, std::string_view revision_id,
                                std::string_view branch) {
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

}  // namespace

Result<CommitResult> recordCommit(const Service& svc, Context ctx, const RepoInfo& repo,
                                  const CommitFacts& facts, const PendingCommitContext& pending,
                                  const RecordOptions& opts, StoreRef& store, CommitResult* partial) {
  // The trailer is checked before the store is touched, and its absence has an error kind of its
  // own so that a caller can tell it from a real failure.
  auto revision_id = lastRevisionID(facts.message);
  if (!revision_id)
    return Fail("commit " + shortOID(facts.commit) + " has no VORN revision trailer", ErrorKind::kNoTrailer);

  std::string current_branch = currentBranchForRecording(svc, ctx, repo, opts.known_branch);
  std::string pending_branch = TrimSpace(pending.Branch);
  // The pending branch wins for choosing the stack, while current_branch is kept apart because the
  // resync and the amend report below hold only for the branch checked out.
  std::string branch = !pending_branch.empty() ? pending_branch : current_branch;
  // A stack in line with this commit has its head at the first parent. It is empty for a root
  // commit.
  std::string head_commit = facts.parents.empty() ? std::string() : facts.parents.front();
  // While a rebase runs, its picks move nothing: the rebase's own rewrite does once it is
  // done, and an aborted one leaves the store as it was.
  const bool rebasing = rebaseStateOf(repo.GitDir).in_progress;

  ChangeInfo change;
  change.ChangeID = *revision_id;
  change.CommitID = facts.commit;
  change.Description = firstLine(facts.message);
  // Taken from the facts where they tell, so git is asked last. A known but empty parent_id is
  // also an answer: no parent change. A missed parent waits until the transaction, where the store
  // can be searched first.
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
  // These carry the decisions of the transaction out to the code after it.
  bool recorded_before = false, stored_stack = false, at_commit = false;
  std::optional<std::string> previous_head, replaced;  // replaced: the commit an amend took the change from
  Status written = withStoreRetry(ctx, store, [&](storage::Store& st) {
    return inTransaction(st, [&]() -> Status {
      // A retry runs this body again, so each attempt starts from the untouched change and cleared
      // flags; leftovers of a rolled-back attempt would steer the steps below.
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
        // The git query comes last because it is the costly one. Say change X sits at commit A in
        // the stack of "topic". Cherry-picked to "main" as B, it is listed by a stack but not by
        // main's, so it stays at A. Amended on "topic" to B, it is listed by that branch's stack,
        // so the code goes on and A becomes the replaced commit.
        if (!stays && !known->listed_by_branch_stack)
          stays = known->listed_by_a_stack || commitOnAnyBranch(svc, ctx, repo.RootPath, c.CurrentCommitID);
        if (stays) {
          // A commit already recorded reports the stack of the checked-out branch, the one
          // settled() compares against; a copy reports that of the branch it was meant for.
          result =
              storedResult(st, repo, known->repo_row->ID, c, facts.commit, here ? current_branch : branch);
          recorded_before = true;
          at_commit = here;
          return {};
        }
        // May be blank when the row holds no commit id, hence the emptiness test before the amend
        // is reported.
        replaced = TrimSpace(c.CurrentCommitID);
      }
      if (opts.missed_parent && !facts.parent_message && !facts.parents.empty()) {
        std::optional<std::string> id;
        // A parent recorded earlier is found by its commit id without reading git; any failure of
        // this lookup just falls back to git.
        if (known->repo_row)
          if (auto at = st.FindChangeByCommitID(known->repo_row->ID, facts.parents.front());
              at && at->has_value())
            id = (*at)->JJChangeID;
        result.Change.ParentChangeID = id ? id : parentChangeID(svc, ctx, repo.RootPath, facts.parents);
      }

      // The repository row once per record: the stack and the change rows below use its id.
      auto repo_id = upsertRepo(st, repo);
      if (!repo_id) return Fail(repo_id.error());
      // During a rebase result.Stack stays empty, so only the change and its revision are written
      // and no stack head moves.
      if (!rebasing) {
        // A missed parent may advance a stored stack but does not create one. With the head at A
        // and a missed commit B on top of A, the head moves to B, and the next commit, whose
        // parent is B, then finds the stack in line.
        if (opts.missed_parent) {
          auto row = st.FindStackByBookmark(*repo_id, branch);
          if (!row) return Fail(row.error());
          // Without the emptiness test a root commit would match a stack that has no head yet.
          if (row->has_value() && (*row)->HeadCommitID == head_commit && !head_commit.empty())
            result.Stack = stackInfoFromRow(**row);
        } else {
          auto stack = resolveStagedCommitStackIn(svc, ctx, st, *repo_id, repo, branch, head_commit);
          if (!stack) return Fail(stack.error());
          // A zero ID marks a stack that is not stored yet and so cannot have missed any history.
          stored_stack = stack->ID != 0;
          // Must be read before recordChangeForStack, which overwrites the head with this commit.
          previous_head = stack->HeadCommitID;
          result.Stack = std::move(*stack);
        }
      }
      // The pointer leads into result itself, so the new head and the stack's ID are visible to
      // the caller.
      return recordChangeForStack(st, *repo_id, result.Stack ? &*result.Stack : nullptr, result.Change,
                                  result.OperationID);
    });
  });
  if (!written) {
    // The transaction was rolled back, so this tells what was being recorded, not what the store
    // holds.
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
  // Set only when rows were written; the early return above leaves it untouched.
  if (opts.written_without_stack) *opts.written_without_stack = !result.Stack;
  if (opts.missed_parent) return result;

  // A stack whose head was not this commit's parent (or the commit an amend replaced) has
  // missed history: commits made without the hooks, a reset, a pull, an amend that took a new
  // id, a repository made again at the same path, a parent filed without the stack. It
  // follows its branch again; only the branch the commit is on can say so.
  bool in_line = previous_head && (*previous_head == head_commit || *previous_head == replaced);
  // With the head at A, a commit B on A is in line through its parent. Amending B to C is in line
  // too, because the head B is the replaced commit. A head at D while the new commit's parent is A
  // matches neither, so the stack is walked again.
  bool missed = opts.resync_stack || (stored_stack && !in_line);
  if (missed && !rebasing && !branch.empty() && branch == current_branch) {
    StackWalks walks(svc, ctx, repo);
    // This is a second write after the first has committed, with the time the first one left over.
    // The repository id is fetched again because the earlier one was local to that transaction.
    Status synced = withStoreRetry(ctx, store, [&](storage::Store& st) -> Status {
      auto repo_id = upsertRepo(st, repo);
      if (!repo_id) return Fail(repo_id.error());
      return walks.sync(st, *repo_id, branch);
    });
    // The commit's own rows are kept even though an error is returned here.
    if (!synced) {
      if (partial) *partial = result;
      return Fail(synced.error());
    }
  }
  // The pair is the old id, a space and the new id. It is withheld after a resync and whenever the
  // branch's stack is not headed at this commit.
  if (opts.filed_amend && replaced && !replaced->empty() && !missed && settled())
    *opts.filed_amend = *replaced + " " + facts.commit;
  return result;
}

// ---- store writers ----

Result<int64_t> upsertChange(storage::Store& store, int64_t repo_id, const ChangeInfo& change) {
  int64_t now = base::timeutil::NowMillis();
  storage::Change c;
  c.RepoID = repo_id;
  c.JJChangeID = change.ChangeID;
  c.CurrentCommitID = change.CommitID;
  // An empty first line gets a placeholder, so the stored description is not blank.
  c.Description = change.Description.empty() ? "(no description set)" : change.Description;
  c.ParentChangeID = change.ParentChangeID;
  c.Status = "draft";
  c.FirstSeenAt = now;
  c.UpdatedAt = now;
  return store.UpsertChange(c);
}

Status writeRevision(storage::Store& store, int64_t change_id, const ChangeInfo& change,
                     std::string_view op_id) {
  // Encoded before the write, so a list that cannot be encoded leaves no revision row.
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
  // The defaults below go into a copy; the caller's stack keeps its blank fields.
  storage::Stack s = stack;
  s.RepoID = repo_id;
  // A stack without a name of its own goes by its bookmark.
  s.Name = firstNonEmpty({stack.Name, stack.BookmarkName});
  s.BaseRef = base::IsBlank(stack.BaseRef) ? "main" : stack.BaseRef;
  s.Status = base::IsBlank(stack.Status) ? "draft" : stack.Status;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return store.UpsertStack(s);
}

// Up to four writes with no transaction of their own, so the caller must supply one. The change
// comes first because its row id is needed by the revision and by the stack membership.
Status recordChangeForStack(storage::Store& store, int64_t repo_id, StackInfo* stack,
                            const ChangeInfo& change, std::string_view op_id) {
  auto change_id = upsertChange(store, repo_id, change);
  if (!change_id) return Fail(change_id.error());
  if (auto st = writeRevision(store, *change_id, change, op_id); !st) return st;
  // Without a stack the change and its revision are all there is to record.
  if (!stack) return {};
  // The head is set before the upsert so that it is saved with the row. If that write fails, the
  // caller's object is already ahead of the store.
  stack->HeadChangeID = change.ChangeID;
  stack->HeadCommitID = change.CommitID;
  auto stack_id = upsertStackInfo(store, repo_id, *stack);
  if (!stack_id) return Fail(stack_id.error());
  stack->ID = *stack_id;
  return store.AddChangeToStack(*stack_id, *change_id, base::timeutil::NowMillis());
}

// ---- recording ----

Result<CommitResult> RecordGitCommit(const Service& svc, Context ctx, const RepoInfo& repo,
                                     std::string_view commit_oid, const PendingCommitContext& pending,
                                     CommitResult* partial) {
  std::string commit = TrimSpace(commit_oid);
  // Refused here, so that a blank id does not reach git as an empty argument.
  if (commit.empty()) return Fail("commit oid required");
  auto facts = readCommitFacts(svc, ctx, repo.RootPath, commit);
  if (!facts) return Fail(Wrap("read commit message", facts.error()));
  StoreRef store;
  return recordCommit(svc, ctx, repo, *facts, pending, RecordOptions{}, store, partial);
}

Result<GitPaths> locateHookRepo(const Service& svc, Context ctx, const std::string& repo_root,
                                OptOut opt_out) {
  // The settings are read only after locating has failed, so a working repository pays nothing for
  // the opt-out. An empty GitPaths returned as success means the repository opted out, and the
  // caller must test for it before using any path.
  auto paths = locateRepo(svc, ctx, repo_root);
  if (!paths && opt_out == OptOut::Honoured && !ReadRepoSettings(svc, ctx, repo_root).enabled)
    return GitPaths{};
  return paths;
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
  // A failing query and a missing row are reported alike.
  if (!row || !row->has_value()) return Fail("repo not initialized");
  auto change = (*s)->FindChangeByJJChangeID((*row)->ID, *revision_id);
  if (!change || !change->has_value()) return Fail("revision not recorded");
  const storage::Change& c = **change;
  CommitResult r;
  r.Repo = repo;
  // The change is found by revision id, so its commit id can differ from the one asked for when
  // the change has moved on since.
  r.Change = changeInfoFromRow(c);
  std::string branch = currentBranchForRecording(svc, ctx, repo, std::nullopt);
  // Looked up by the branch checked out now, which need not be the one the commit was recorded on.
  if (!branch.empty())
    if (auto stack = (*s)->FindStackByBookmark((*row)->ID, branch); stack && stack->has_value())
      r.Stack = stackInfoFromRow(**stack);
  r.OperationID = facts->commit;
  return r;
}

// ---- change lookup ----

Result<ChangeInfo> gitChangeAtCommit(const Service& svc, Context ctx, const std::string& repo_root,
                                     std::string_view commit_ref) {
  std::string ref(commit_ref);
  // rev-parse gets the ref without a "--", so a leading dash has to be refused before the call.
  if (looksLikeOption(ref))
    return Fail(WrapText("resolve commit " + ref + ": " + OptionRefused(ref).message, OptionRefused(ref)));
  // Resolving first turns a branch name or an abbreviation into a full id, the form the direct
  // object read accepts.
  auto commit = svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", ref});
  if (!commit) return Fail(WrapText("resolve commit " + ref + ": " + commit.error().message, commit.error()));
  auto facts = readCommitFacts(svc, ctx, repo_root, *commit);
  if (!facts) return Fail(Wrap("read commit message", facts.error()));
  ChangeInfo change;
  change.CommitID = *commit;
  // A commit without a trailer goes by its own id, so lookups also work for history made without
  // revisions.
  change.ChangeID = lastRevisionID(facts->message).value_or(*commit);
  change.ParentChangeID = parentChangeID(svc, ctx, repo_root, facts->parents);
  change.Description = firstLine(facts->message);
  change.Files = facts->files;
  return change;
}

Result<ChangeInfo> gitChangeByRevisionID(const Service& svc, Context ctx, const std::string& repo_root,
                                         std::string_view revision_id) {
  std::vector<std::string> args = {"log", "-1", "--no-color", "--no-show-signature", "--format=%H"};
  for (auto& a : revisionGrepArgs(revision_id)) args.push_back(std::move(a));
  auto out = svc.runTrimmed(ctx, repo_root, "git", args);
  if (!out) return Fail(out.error());
  // The loop returns on its first pass; it takes the first line if there is one and falls through
  // to the error when nothing matched.
  for (const auto& line : splitLines(*out)) return gitChangeAtCommit(svc, ctx, repo_root, line);
  return Fail("unknown revision " + base::Quote(revision_id));
}

Result<ChangeInfo> gitChangeBySelector(const Service& svc, Context ctx, const std::string& repo_root,
                                       std::string_view selector) {
  std::string sel(selector);
  if (base::IsBlank(sel)) return Fail("revision selector is required");
  // Seven characters is the length shortOID gives, so such a selector is tried as a commit first.
  // "main" has four and is searched as a revision id before it is tried as a ref.
  if (sel.size() >= 7)
    if (auto c = gitChangeAtCommit(svc, ctx, repo_root, sel)) return c;
  if (auto c = gitChangeByRevisionID(svc, ctx, repo_root, sel)) return c;
  // For a long selector this repeats the first attempt, so the error returned is the one about
  // resolving the commit.
  return gitChangeAtCommit(svc, ctx, repo_root, sel);
}

Result<ChangeInfo> CurrentChange(const Service& svc, Context ctx, const std::string& repo_root,
                                 std::string_view rev) {
  std::string r = TrimSpace(rev);
  if (r.empty() || r == "@") {
    auto st = svc.GitWorkingStatus(ctx, repo_root);
    if (!st) return Fail(st.error());
    ChangeInfo change;
    // Uncommitted work has no commit, so this fixed word stands in for the id and CommitID stays
    // empty.
    change.ChangeID = "working";
    // The lists are joined without removing duplicates: a path found in both the staged and the
    // unstaged list appears twice.
    for (auto* list : {&st->Staged, &st->Unstaged, &st->Untracked})
      change.Files.insert(change.Files.end(), list->begin(), list->end());
    return change;
  }
  // "@" is the working tree, so the commit before it is HEAD.
  if (r == "@-") return gitChangeAtCommit(svc, ctx, repo_root, "HEAD");
  return gitChangeBySelector(svc, ctx, repo_root, r);
}

}  // namespace vorn::vcs
