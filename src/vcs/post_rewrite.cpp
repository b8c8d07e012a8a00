#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/commit_record.h"
#include "vcs/commit_record_internal.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/record_heal.h"
#include "vcs/repo_lookup.h"
#include "vcs/stack_sync.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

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
  RunOutput out = svc.runner().RunWithStdin(ctx, root, "git", input,
                                            {"diff-tree", "--stdin", "--no-color", "-r", "--name-only",
                                             "--always", "-z", "--format=%x01" + std::string(kFactsFormat)});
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

// One run of rewrite handling: the facts of the new commits, the walks of the stacks involved,
// and what changed, so the stacks can follow their branches at the end.
struct RewriteRun {
  RewriteRun(const Service& svc, Context ctx, const RepoInfo& repo)
      : walks(svc, ctx, repo), svc_(svc), ctx_(ctx), repo_(repo), reflogs_(repo.GitCommonDir) {}
  // Whether this clone made commit, as its reflogs tell: a pair's new commit the rewrite did
  // not make is none of this store's (a commit the rebase dropped is reported as rewritten into
  // the commit HEAD stood at, often a teammate's). The files are read once a run; git is asked
  // once only where they cannot tell.
  bool madeHere(const std::string& commit) {
    // A clone that keeps no reflog cannot tell; its own rewrites are followed as they come.
    if (reflogs_.noneKept()) return true;
    if (auto made = reflogs_.made(commit)) return *made;
    if (!from_git_) from_git_ = MadeHere::Read(svc_, ctx_, repo_);
    return from_git_->contains(commit);
  }
  std::map<std::string, CommitFacts> facts;  // by commit id
  StackWalks walks;
  // Inside a rebase that is still running (an amend at an edit stop): moves wait for the
  // rebase's own rewrite, only unknown ids are recorded.
  bool deferred = false;
  std::set<int64_t> touched;  // change rows moved or recorded

 private:
  const Service& svc_;
  Context ctx_;
  const RepoInfo& repo_;
  ReflogSearch reflogs_;
  std::optional<MadeHere> from_git_;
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
    if (!run.madeHere(facts->commit)) return {};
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
  if (run.deferred || TrimSpace(c.CurrentCommitID) == facts->commit || !run.madeHere(facts->commit))
    return {};
  // Another commit carries the id (a cherry-pick, a commit -C, a squash that kept the later
  // id): the change follows only when its own commit left its branch.
  auto on_branch = run.walks.onItsBranch(**s, c.ID, c.CurrentCommitID);
  if (!on_branch) return Fail(on_branch.error());
  if (*on_branch) return {};
  return moveChange(**s, c, facts->commit, &*facts, run);
}

// fn with the repository's stored row, under the repository identity lock; a repository the
// store has no row for has nothing to rewrite.
Status withRepoRow(StoreRef& store, const RepoInfo& repo,
                   const std::function<Status(const storage::Repo&)>& fn) {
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
    if (!run.madeHere(new_oid)) return {};
    // An old commit still on its branch was copied, not replaced (an amend or a rebase on a
    // detached HEAD): the change stays with it.
    auto on_branch = run.walks.onItsBranch(**s, (*change)->ID, old_oid);
    if (!on_branch) return Fail(on_branch.error());
    if (*on_branch) return {};
    return moveChange(**s, **change, new_oid, facts ? &*facts : nullptr, run);
  });
}

}  // namespace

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
  return rebase.in_progress && rebase.merge_backend && !rebase.head_branch.empty() && !repo.BranchName;
}

}  // namespace

Status RewriteGitCommitOIDs(const Service& svc, Context ctx, const RepoInfo& repo, std::string_view old_oid,
                            std::string_view new_oid) {
  StoreRef store;
  RewriteRun run(svc, ctx, repo);
  run.deferred = rewriteDeferred(repo);
  return rewriteOne(svc, ctx, store, repo, old_oid, new_oid, run);
}

Status recoverGitCommitByOID(const Service& svc, Context ctx, storage::Store& store, const RepoInfo& repo,
                             const storage::Repo& repo_row, std::string_view commit_oid) {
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

// Whether the rebase stands at an exec line: the last command of its done list.
bool atExecLine(const RepoInfo& repo) {
  auto done = base::files::ReadRegularLimit(base::path::Join({repo.GitDir, "rebase-merge", "done"}),
                                            kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse);
  if (!done) return false;
  std::string last;
  for (const auto& line : base::SplitLines(*done)) {
    std::string t = TrimSpace(line);
    if (!t.empty() && !t.starts_with("#")) last = std::move(t);
  }
  return last.starts_with("exec ") || last.starts_with("x ");
}

// The file in the rebase's folder that holds what git reports at the rebase's end, or a
// command yet to run that makes a commit git reports (every pick after an amend is rewritten).
bool gitReportsAtEnd(const RepoInfo& repo) {
  const std::string dir = base::path::Join({repo.GitDir, "rebase-merge"});
  for (const char* list : {"rewritten-list", "rewritten-pending"}) {
    auto text = base::files::ReadRegularLimit(base::path::Join({dir, list}), kDeferredRewritesLimit,
                                              base::files::RegularFile::Links::kRefuse);
    if (text && !base::IsBlank(*text)) return true;
  }
  auto todo = base::files::ReadRegularLimit(base::path::Join({dir, "git-rebase-todo"}),
                                            kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse);
  if (!todo) return true;  // the files do not tell: the rebase's end is left to say it
  for (const auto& line : base::SplitLines(*todo)) {
    auto fields = base::Fields(TrimSpace(line));
    if (fields.empty() || fields[0].starts_with("#")) continue;
    for (std::string_view command :
         {"pick", "p", "reword", "r", "edit", "e", "squash", "s", "fixup", "f", "merge", "m"})
      if (fields[0] == command) return true;
  }
  return false;
}

// The commit git's rebase started from, which its branch still names until the rebase ends.
std::string rebaseOrigHead(const RepoInfo& repo) {
  auto text = base::files::ReadRegularLimit(base::path::Join({repo.GitDir, "rebase-merge", "orig-head"}), 256,
                                            base::files::RegularFile::Links::kRefuse);
  return text ? TrimSpace(*text) : std::string();
}

// git's rewritten-list is git's own report of the rebase (its notes copy and the user's
// post-rewrite hook read it), so vorn's pairs wait in a file of vorn's beside it.
void deferRewrites(const RepoInfo& repo, const std::vector<CommitOIDMapping>& mappings) {
  const std::string path = deferredRewritesPath(repo);
  // A pipe or link planted in place of the note counts as no note; the rename replaces it.
  std::string text =
      base::files::ReadRegularLimit(path, kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse)
          .value_or("");
  for (const auto& m : mappings) text += TrimSpace(m.OldOID) + " " + TrimSpace(m.NewOID) + "\n";
  // Unkept (a full disk), the rewrites are lost to the rebase's end; the next push or
  // `doctor --fix` records the branch's commits from their trailers.
  (void)base::files::WriteAtomic(path, text, 0644);
}

std::vector<CommitOIDMapping> withDeferredRewrites(const RepoInfo& repo,
                                                   const std::vector<CommitOIDMapping>& mappings) {
  const std::string path = deferredRewritesPath(repo);
  auto text =
      base::files::ReadRegularLimit(path, kDeferredRewritesLimit, base::files::RegularFile::Links::kRefuse);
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
        if (auto p = factsFor(svc, ctx, repo.RootPath, facts->parents.front(), run);
            p && recordMissedHere(svc, ctx, repo, p->commit, p->message))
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
  // An exec line after which git reports nothing at the rebase's end (its picks were all
  // fast-forwarded, and none is left): the amend is followed now, with the branch taken where
  // git leaves it, at HEAD.
  std::string moves_from;
  if (run.deferred && atExecLine(repo) && !gitReportsAtEnd(repo) && isFullObjectID(head_commit)) {
    moves_from = rebaseOrigHead(repo);
    run.deferred = !isFullObjectID(moves_from);
  }
  if (run.deferred) deferRewrites(repo, reported);
  const std::vector<CommitOIDMapping> mappings = run.deferred || !rebaseStateOf(repo.GitDir).merge_backend
                                                     ? reported
                                                     : withDeferredRewrites(repo, reported);
  if (!moves_from.empty() && !run.deferred)
    run.walks.expectBranchMove(moves_from, head_commit, rebaseStateOf(repo.GitDir).head_branch);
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
  const std::vector<std::string> picked = !run.deferred && rebaseStateOf(repo.GitDir).merge_backend
                                              ? takePickedCommits(repo)
                                              : std::vector<std::string>{};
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
      bool settled = !rebasing && run.touched.empty() && stack->has_value() && !head_commit.empty() &&
                     (*stack)->HeadCommitID == head_commit;
      if (!settled) bookmarks.insert(branch);
    }
    for (int64_t id : run.touched) {
      auto stacks = (*s)->ListStacksByChangeID(id);
      if (!stacks) return Fail(stacks.error());
      for (const auto& st : *stacks)
        if (!st.BookmarkName.empty()) bookmarks.insert(st.BookmarkName);
    }
    for (const auto& bookmark : bookmarks)
      if (auto st = withStoreRetry(
              ctx, store,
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
  if (!st && (st.error().Is(ErrorKind::kLockTimeout) || st.error().Is(ErrorKind::kForeign) ||
              st.error().Is(ErrorKind::kForeignLog) || st.error().Is(ErrorKind::kCorrupt)))
    return Fail(WrapText("rewritten commits not recorded: " + st.error().message, st.error()));
  return st;
}

}  // namespace vorn::vcs
