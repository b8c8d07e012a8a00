#include "vcs/record_heal.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "vcs/commit_record.h"
#include "vcs/lock.h"
#include "vcs/revision.h"
#include "vcs/stack_naming.h"
#include "vcs/store.h"

namespace vorn::vcs {

using base::TrimSpace;

namespace {

struct WalkedCommit {
  std::string commit;
  std::string revision_id;  // empty: no trailer
  bool merge = false;
};

// The branch's commits with their trailer ids, oldest first, from one `git log`.
Result<std::vector<WalkedCommit>> walkWithTrailers(const Service& svc, Context ctx, const RepoInfo& repo,
                                                   const StackWalkRevisions& revisions) {
  std::vector<std::string> args = {"-c",
                                   "color.ui=never",
                                   "log",
                                   "--no-color",
                                   "--no-show-signature",
                                   "-z",
                                   "--format=%H%x00%P%x00%B",
                                   "--max-count=" + std::to_string(kRecordCheckLimit)};
  args.insert(args.end(), revisions.args.begin(), revisions.args.end());
  args.push_back("--");
  RunOutput out = svc.runner().RunStdout(ctx, repo.RootPath, "git", args);
  if (!out.ok()) return Fail(std::move(*out.error));
  std::vector<WalkedCommit> walked;
  auto tokens = base::Split(out.text, std::string_view("\0", 1));
  for (size_t t = 0; t + 2 < tokens.size(); t += 3) {
    WalkedCommit w;
    w.commit = TrimSpace(tokens[t]);
    if (!isFullObjectID(w.commit)) return Fail("git log: unexpected output");
    w.merge = base::Fields(tokens[t + 1]).size() > 1;
    auto ids = ParseRevisionIDsFromMessage(tokens[t + 2]);
    if (!ids.empty()) w.revision_id = ids.back();
    walked.push_back(std::move(w));
  }
  return walked;
}

}  // namespace

Result<std::vector<UnrecordedCommit>> UnrecordedBranchCommits(const Service& svc, Context ctx,
                                                              const RepoInfo& repo, storage::Store& store,
                                                              int64_t repo_id, std::string_view branch,
                                                              StackWalks& walks,
                                                              std::set<std::string>* seen) {
  std::vector<UnrecordedCommit> unrecorded;
  const std::string name = localBranchName(branch);
  if (name.empty() || looksLikeOption(name)) return unrecorded;
  // A rebase still running records its picks when it is done.
  if (rebaseStateOf(repo.GitDir).in_progress) return unrecorded;

  auto row = store.FindStackByBookmark(repo_id, name);
  if (!row) return Fail(row.error());
  storage::Stack stack;
  std::vector<std::string> member_commits;
  if (row->has_value()) {
    stack = **row;
    auto members = store.ListChangesByStackID(stack.ID);
    if (!members) return Fail(members.error());
    for (const auto& c : *members) member_commits.push_back(TrimSpace(c.CurrentCommitID));
  } else {
    stack.BookmarkName = name;
    stack.BaseRef = publicStackBaseRef(svc, ctx, repo, defaultStackBaseRef(repo));
  }
  auto revisions = stackWalkRevisions(repo, stack, member_commits);
  if (!revisions) return unrecorded;
  auto walked = walkWithTrailers(svc, ctx, repo, *revisions);
  if (!walked) return Fail(walked.error());
  if (walked->empty()) return unrecorded;
  // The whole walk (not cut at the limit) is the stack's walk: its sync need not walk again.
  // A topic branch's merges add to its stack's walk what this one leaves out.
  const bool merges = std::any_of(walked->begin(), walked->end(), [](const auto& w) { return w.merge; });
  if (stack.ID != 0 && walked->size() < kRecordCheckLimit && !(merges && revisions->topic)) {
    std::vector<std::string> commits;
    for (const auto& w : *walked) commits.push_back(w.commit);
    walks.seed(stack.ID, std::move(commits));
  }

  std::vector<std::string> carrying;
  for (const auto& w : *walked) {
    if (w.revision_id.empty()) continue;
    carrying.push_back(w.commit);
    if (seen) seen->insert(w.revision_id);
  }
  if (carrying.empty()) return unrecorded;
  auto at = store.ListChangesAtCommits(repo_id, carrying);
  if (!at) return Fail(at.error());
  std::set<std::pair<std::string, std::string>> held;  // (commit, revision id)
  for (const auto& c : *at) held.emplace(TrimSpace(c.CurrentCommitID), c.JJChangeID);

  for (const auto& w : *walked) {
    if (w.revision_id.empty() || held.contains({w.commit, w.revision_id})) continue;
    auto change = store.FindChangeByJJChangeID(repo_id, w.revision_id);
    if (!change) return Fail(change.error());
    if (change->has_value()) {
      // A copy of a change whose own commit is still on its branch is that change's, not a
      // commit the store lost.
      auto on_branch = walks.onItsBranch(store, (*change)->ID, (*change)->CurrentCommitID);
      if (!on_branch) return Fail(on_branch.error());
      if (*on_branch) continue;
    }
    unrecorded.push_back({w.commit, w.revision_id, w.merge});
  }
  return unrecorded;
}

Status RecordUnrecordedCommits(const Service& svc, Context ctx, const RepoInfo& repo, storage::Store& store,
                               int64_t repo_id, std::string_view branch,
                               const std::vector<UnrecordedCommit>& commits, StackWalks& walks,
                               int& restored) {
  restored = 0;
  if (commits.empty()) return {};
  const std::string name = localBranchName(branch);
  std::vector<std::string> errors;
  for (const auto& u : commits) {
    auto change = store.FindChangeByJJChangeID(repo_id, u.RevisionID);
    if (!change) return Fail(change.error());
    Status st;
    if (change->has_value() && TrimSpace((*change)->CurrentCommitID) == u.CommitID) continue;
    if (change->has_value()) {
      // The commit it was at was replaced by this one (a rewrite whose post-rewrite did not
      // run): it moves as post-rewrite moves it.
      st = RewriteGitCommitOIDs(svc, ctx, repo, (*change)->CurrentCommitID, u.CommitID);
    } else {
      PendingCommitContext pending{repo.RootPath, repo.GitCommonDir, name};
      auto recorded = RecordGitCommit(svc, ctx, repo, u.CommitID, pending);
      if (!recorded) st = Fail(recorded.error());
    }
    if (!st) {
      errors.push_back("record " + u.CommitID.substr(0, 7) + " (" + u.RevisionID +
                       "): " + st.error().message);
      continue;
    }
    ++restored;
  }
  Status synced =
      withBusyRetry(ctx, "sync stack " + name, [&]() -> Status { return walks.sync(store, repo_id, name); });
  if (!synced) errors.push_back("stack " + name + ": " + synced.error().message);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

}  // namespace vorn::vcs

namespace vorn::vcs {

namespace {

// Whether a remote-tracking branch holds commit; a failed question counts as held, so the
// check reports rather than hides.
bool published(const Service& svc, Context ctx, const RepoInfo& repo, const std::string& commit) {
  auto out = svc.runStdoutTrimmed(
      ctx, repo.RootPath, "git",
      {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", commit, "refs/remotes/"});
  return !out || !out->empty();
}

}  // namespace

std::vector<BranchRecordCheck> CheckRecordedBranches(const Service& svc, Context ctx, const RepoInfo& repo,
                                                     bool fix) {
  std::vector<BranchRecordCheck> checks;
  auto failed = [&](std::string branch, const Error& err) {
    BranchRecordCheck c;
    c.RepoRoot = repo.RootPath;
    c.Branch = std::move(branch);
    c.Error = err.message;
    checks.push_back(std::move(c));
    return checks;
  };
  auto store = openStore();
  if (!store) return failed("", store.error());
  struct Closer {
    storage::Store& s;
    ~Closer() { (void)s.Close(); }  // every write committed: a failed close loses nothing
  } closer{*store};
  auto row = store->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row) return failed("", row.error());
  if (!row->has_value()) return checks;
  const int64_t repo_id = (*row)->ID;

  std::vector<std::string> branches;
  auto add = [&](std::string_view b) {
    std::string name = localBranchName(b);
    if (!name.empty() && std::find(branches.begin(), branches.end(), name) == branches.end())
      branches.push_back(std::move(name));
  };
  if (repo.BranchName) add(*repo.BranchName);
  auto stacks = store->ListStacksByRepoID(repo_id);
  if (!stacks) return failed("", stacks.error());
  for (const auto& s : *stacks)
    if (!IsTerminalStackStatus(s.Status)) add(s.BookmarkName);

  for (const auto& branch : branches) {
    BranchRecordCheck c;
    c.RepoRoot = repo.RootPath;
    c.Branch = branch;
    StackWalks walks(svc, ctx, repo);
    auto gap = UnrecordedBranchCommits(svc, ctx, repo, *store, repo_id, branch, walks);
    if (gap && fix && !gap->empty()) {
      Status st = RecordUnrecordedCommits(svc, ctx, repo, *store, repo_id, branch, *gap, walks, c.Restored);
      if (!st) c.Error = st.error().message;
      StackWalks again(svc, ctx, repo);
      gap = UnrecordedBranchCommits(svc, ctx, repo, *store, repo_id, branch, again);
    }
    if (!gap) {
      c.Error = gap.error().message;
    } else {
      // No hook records a merge: the push that publishes it does. One no remote-tracking
      // branch holds yet is not missing.
      for (const auto& u : *gap) {
        if (u.Merge && !published(svc, ctx, repo, u.CommitID)) continue;
        ++c.Unrecorded;
      }
    }
    checks.push_back(std::move(c));
  }
  return checks;
}

}  // namespace vorn::vcs
