/*
 * Repairs stored stacks whose git refs have gone. A stack whose base ref no longer resolves is
 * detected, rebased onto the default branch under the repository lock, and then has its row, base
 * names and change list rewritten; a stack whose own branch is gone is only marked closed. Both
 * flows take the repository from the process's working directory and match it to a row in the
 * store, which each operation opens for itself. The base repair ends with a retried pass, run
 * after the lock is released, that resets an authoring base naming a missing ref. Results are
 * filled as the work goes on, so a failed call can still leave useful entries in them.
 */
#include "vcs/stack_repair.h"

#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "vcs/commit_record.h"
#include "vcs/lock.h"
#include "vcs/record_heal.h"
#include "vcs/repo_init.h"
#include "vcs/stack_naming.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;
using base::json::OJson;

// Closes the operation's store on every path.
struct StoreCloser {
  // Held by reference, so the closer is declared after the store it closes and is destroyed before
  // it.
  storage::Store& store;
  ~StoreCloser() { (void)store.Close(); }  // every write committed: a failed close loses nothing
};

Result<RepoInfo> resolveWorkingDirectory(const Service& svc, Context ctx) {
  auto wd = base::files::Getwd();
  if (!wd) return Fail(wd.error());
  return svc.ResolveVORNRepoAtPath(ctx, *wd);
}

// A stored name that would read as an option never reaches git.
Status refuseOption(std::string_view ref) {
  if (looksLikeOption(ref)) return Fail("ref " + base::Quote(ref) + " must not begin with \"-\"");
  return {};
}

// Lets listOrNull treat a list of action texts like a list of structs. It has to stay above the
// template: for a std::string, argument-dependent lookup searches std and not this namespace, so a
// later overload would not be found.
OJson ToJSON(const std::string& text) { return text; }

template <class T>
OJson listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  OJson arr = OJson::array();
  for (const auto& item : items) arr.push_back(ToJSON(item));
  return arr;
}

// Aborts the rebase that a failed `git rebase` left stopped, so the worktree is usable again.
std::optional<Error> abortStoppedRebase(const Service& svc, Context ctx, const RepoInfo& repo) {
  // An empty result means that nothing was stopped or that the abort worked; an error means the
  // abort itself failed.
  std::string git_dir = repo.GitDir;
  if (git_dir.empty())
    git_dir = svc.gitPathValue(ctx, repo.RootPath, {"rev-parse", "--absolute-git-dir"}).value_or("");
  if (!git_dir.empty() && !base::path::IsAbs(git_dir)) git_dir = base::path::Join({repo.RootPath, git_dir});
  // A rebase in progress keeps its state in one of these two directories, depending on git's
  // backend. One that refused to start leaves neither, and aborting it would only add a second
  // error. When the git directory can't be determined, the abort is tried anyway rather than risk
  // leaving a half-done rebase.
  bool stopped = git_dir.empty() || base::files::IsDir(base::path::Join({git_dir, "rebase-merge"})) ||
                 base::files::IsDir(base::path::Join({git_dir, "rebase-apply"}));
  if (!stopped) return std::nullopt;
  auto aborted = svc.runTrimmed(ctx, repo.RootPath, "git", {"rebase", "--abort"});
  if (!aborted) return aborted.error();
  return std::nullopt;
}

// The stale stacks of the working directory's repository, closed when repair is set.
Status staleStacks(const Service& svc, Context ctx, bool repair, StaleStackCleanupResult& result) {
  result = {};
  auto repo = resolveWorkingDirectory(svc, ctx);
  if (!repo) return Fail(repo.error());
  result.RepoRoot = repo->RootPath;

  auto store = openStore();
  if (!store) return Fail(store.error());
  StoreCloser closer{*store};
  auto row = store->FindRepoByIdentity(repo->GitCommonDir, repo->RootPath);
  if (!row) return Fail(row.error());
  // A repository without a row has no stacks: the call succeeds with only RepoRoot filled.
  if (!row->has_value()) return {};
  auto stacks = store->ListStacksByRepoID((*row)->ID);
  if (!stacks) return Fail(stacks.error());
  const int64_t now = base::timeutil::NowMillis();

  // Every branch read once, from the ref files or one git call, not one question per stack; git
  // is asked stack by stack only where neither could list them.
  auto tips = ReadRefTips(svc, ctx, *repo);
  auto exists = [&](const std::string& bookmark) {
    if (!tips) return refExists(svc, ctx, repo->RootPath, bookmark);
    // A local branch may be called "origin/topic": it is looked up as it is before the cleaned name.
    return tips->branches.contains(localBranchName(bookmark)) ||
           tips->branches.contains(cleanRefName(bookmark));
  };
  for (const auto& stack : *stacks) {
    if (IsTerminalStackStatus(stack.Status)) continue;
    std::string bookmark = TrimSpace(stack.BookmarkName);
    // A blank bookmark says nothing about a branch being gone, so such a stack is not reported and
    // hence not closed.
    if (bookmark.empty() || exists(bookmark)) continue;
    // Recorded before any write, so Status is the value the stack had before it was closed.
    result.Stale.push_back({stack.ID, stack.Name, bookmark, stack.Status});
  }
  if (!repair) return {};
  for (const auto& stale : result.Stale) {
    // The first failed write ends the loop. Stale then still lists every stack found, while
    // Actions names just those already closed.
    if (auto ok = store->MarkStackStatus(stale.StackID, "closed", now); !ok) return ok;
    result.Actions.push_back("closed stale stack " + stale.BookmarkName);
  }
  return {};
}

}  // namespace

OJson ToJSON(const MissingStackBaseRef& issue) {
  OJson j = OJson::object();
  j["stack_id"] = issue.StackID;
  j["name"] = issue.Name;
  j["bookmark_name"] = issue.BookmarkName;
  j["missing_base_ref"] = issue.MissingBaseRef;
  j["default_base_ref"] = issue.DefaultBaseRef;
  return j;
}

OJson ToJSON(const MissingStackBaseRefStatus& status) {
  OJson j = OJson::object();
  // listOrNull would write null for an empty list; the check leaves the key out instead.
  if (!status.Issues.empty()) j["issues"] = listOrNull(status.Issues);
  if (status.NeedsRebaseOntoDefault) j["needs_rebase_onto_default"] = true;
  if (!status.RepairCommand.empty()) j["repair_command"] = status.RepairCommand;
  return j;
}

OJson ToJSON(const MissingStackBaseRefFailure& failure) {
  OJson j = OJson::object();
  j["issue"] = ToJSON(failure.Issue);
  j["error"] = failure.Error;
  return j;
}

OJson ToJSON(const RebaseOntoDefaultResult& result) {
  OJson j = OJson::object();
  j["repo_root"] = result.RepoRoot;
  if (!result.Fixed.empty()) j["fixed"] = listOrNull(result.Fixed);
  if (!result.Failed.empty()) j["failed"] = listOrNull(result.Failed);
  if (!result.Actions.empty()) j["actions"] = listOrNull(result.Actions);
  return j;
}

OJson ToJSON(const StaleStack& stack) {
  OJson j = OJson::object();
  j["stack_id"] = stack.StackID;
  j["name"] = stack.Name;
  j["bookmark_name"] = stack.BookmarkName;
  j["status"] = stack.Status;
  return j;
}

OJson ToJSON(const StaleStackCleanupResult& result) {
  OJson j = OJson::object();
  j["repo_root"] = result.RepoRoot;
  j["stale"] = listOrNull(result.Stale);
  j["actions"] = listOrNull(result.Actions);
  return j;
}

bool stackBaseRefExists(const Service& svc, Context ctx, const std::string& repo_root,
                        std::string_view base_ref, std::string_view remote) {
  std::string base = TrimSpace(base_ref);
  if (base.empty()) return false;
  if (revExists(svc, ctx, repo_root, base)) return true;
  // A name that already carries "@" gets no second try: "topic" with a blank remote is tried as
  // "topic" and then "topic@origin", but "topic@origin" does not become "topic@origin@origin".
  if (base.find('@') != std::string::npos) return false;
  std::string name = TrimSpace(remote);
  if (name.empty()) name = "origin";
  return revExists(svc, ctx, repo_root, base + "@" + name);
}

// Only reads. A stack becomes an issue when its base is gone while its own branch still resolves.
Result<MissingStackBaseRefStatus> Service::DetectMissingStackBaseRefs(Context ctx) const {
  auto repo = resolveWorkingDirectory(*this, ctx);
  if (!repo) return Fail(repo.error());
  auto store = openStore();
  if (!store) return Fail(store.error());
  StoreCloser closer{*store};
  auto row = store->FindRepoByIdentity(repo->GitCommonDir, repo->RootPath);
  if (!row) return Fail(row.error());
  MissingStackBaseRefStatus status;
  if (!row->has_value()) return status;
  auto stacks = store->ListStacksByRepoID((*row)->ID);
  if (!stacks) return Fail(stacks.error());

  const std::string default_base = defaultBaseBranch(*repo);
  for (const auto& stack : *stacks) {
    if (IsTerminalStackStatus(stack.Status)) continue;
    std::string base = TrimSpace(stack.BaseRef);
    // A stack already based on the default branch is skipped even if that ref is missing, since
    // rebasing onto the same name would change nothing. The comparison is on the trimmed text, not
    // on the commits the names resolve to.
    if (base.empty() || base == default_base) continue;
    if (stackBaseRefExists(*this, ctx, repo->RootPath, base, stack.RemoteName.value_or(""))) continue;
    std::string bookmark = TrimSpace(stack.BookmarkName);
    // The repair has to check this branch out, so a stack that has lost its branch as well is no
    // case for a rebase; the stale stack listing deals with missing branches.
    if (bookmark.empty() || !RevisionExists(*this, ctx, repo->RootPath, bookmark)) continue;
    status.Issues.push_back({stack.ID, stack.Name, bookmark, base, default_base});
  }
  if (!status.Issues.empty()) {
    status.NeedsRebaseOntoDefault = true;
    status.RepairCommand = "vorn doctor";
  }
  return status;
}

Status Service::RepairMissingStackBaseRefs(Context ctx, RebaseOntoDefaultResult& result) const {
  result = {};
  auto status = DetectMissingStackBaseRefs(ctx);
  if (!status) return Fail(status.error());
  // The rebase path runs the final authoring base pass itself, so this branch returns its status
  // directly. Below, with no issue found, that pass is all that remains.
  if (!status->Issues.empty()) return RebaseMissingStackBaseRefs(ctx, status->Issues, result);

  auto repo = resolveWorkingDirectory(*this, ctx);
  if (!repo) return Fail(repo.error());
  // finishMissingStackBaseRepair resolves the repository from this field, so it must be set before
  // the call.
  result.RepoRoot = repo->RootPath;
  return withBusyRetry(ctx, "repair repo authoring base",
                       [&] { return finishMissingStackBaseRepair(*this, ctx, result); });
}

// A stack that can't be rebased goes into result.Failed and does not fail the call. Callers must
// look at Failed even when the status is good.
Status Service::RebaseMissingStackBaseRefs(Context ctx, const std::vector<MissingStackBaseRef>& issues,
                                           RebaseOntoDefaultResult& result) const {
  result = {};
  auto repo = resolveWorkingDirectory(*this, ctx);
  if (!repo) return Fail(repo.error());
  result.RepoRoot = repo->RootPath;

  // With no issues the lock is not taken, but the final pass below still runs.
  if (!issues.empty()) {
    auto locked = withRepoLock(repo->RootPath, [&]() -> Status {
      auto store = openStore();
      if (!store) return Fail(store.error());
      StoreCloser closer{*store};
      auto row = store->FindRepoByIdentity(repo->GitCommonDir, repo->RootPath);
      if (!row) return Fail(row.error());
      if (!row->has_value()) return Fail("repo not registered in vorn storage");
      // A copy from before the loop: its AuthoringBase stays the old name even after a rebase
      // below has changed the stored one.
      const storage::Repo repo_row = **row;

      const int64_t now = base::timeutil::NowMillis();
      std::set<std::string> missing;
      // Holds the bases of all issues, including those whose rebase fails later.
      for (const auto& issue : issues) missing.insert(TrimSpace(issue.MissingBaseRef));

      for (const auto& issue : issues) {
        auto done = rebaseStackOntoDefaultUnlocked(*this, ctx, *store, *repo, repo_row.ID, issue, now);
        if (!done) {
          result.Failed.push_back({issue, done.error().message});
          continue;
        }
        result.Fixed.push_back(issue);
        result.Actions.push_back("rebased stack " + firstNonEmpty({issue.BookmarkName, issue.Name}) +
                                 " onto " + issue.DefaultBaseRef + " and updated stored base ref from " +
                                 issue.MissingBaseRef);
      }

      std::string authoring = TrimSpace(repo_row.AuthoringBase.value_or(""));
      // With authoring base "feature-a", an issue missing "feature-a" and default "main", a
      // successful rebase has already stored "main". Writing it again is harmless, and the old
      // name in the copied row is what lets the change be reported in Actions.
      if (!authoring.empty() && missing.contains(authoring)) {
        std::string first_default = TrimSpace(issues.front().DefaultBaseRef);
        std::string repo_default = defaultBaseBranch(*repo);
        std::string next = firstNonEmpty({first_default, repo_default});
        if (next != authoring) {
          if (auto ok = store->SetRepoAuthoringBase(repo_row.ID, next, now); !ok) return ok;
          result.Actions.push_back("changed VORN authoring base from " + authoring + " to " + next);
        }
      }
      return {};
    });
    if (!locked) return locked;
  }

  return withBusyRetry(ctx, "repair repo authoring base",
                       [&] { return finishMissingStackBaseRepair(*this, ctx, result); });
}

// Git work comes first and store writes follow only after the rebase succeeds, so a failed
// checkout or rebase leaves the stored rows as they were. The worktree ends up on the stack's
// branch.
Status rebaseStackOntoDefaultUnlocked(const Service& svc, Context ctx, storage::Store& store,
                                      const RepoInfo& repo, int64_t repo_id, const MissingStackBaseRef& issue,
                                      int64_t now) {
  const std::string& root = repo.RootPath;
  std::string bookmark = TrimSpace(issue.BookmarkName);
  std::string issue_default = TrimSpace(issue.DefaultBaseRef);
  std::string repo_default = defaultBaseBranch(repo);
  std::string def = firstNonEmpty({issue_default, repo_default});
  if (bookmark.empty()) return Fail("missing bookmark for stack " + base::Quote(issue.Name));
  // Checked before the checkout, so a bad default leaves the worktree untouched.
  if (!revExists(svc, ctx, root, def))
    return Fail("default base ref " + base::Quote(def) + " does not exist");

  if (auto refused = refuseOption(bookmark); !refused)
    return Fail(Wrap("checkout stack branch " + bookmark, refused.error()));
  if (auto out = svc.runTrimmed(ctx, root, "git", {"checkout", bookmark}); !out)
    return Fail(Wrap("checkout stack branch " + bookmark, out.error()));

  std::string missing = TrimSpace(issue.MissingBaseRef);
  // The upstream decides which commits are replayed. Take B1 from the old base and S1 from the
  // stack above it: if the old base resolves again, only S1 moves; if not, everything the default
  // branch lacks is replayed, B1 and S1.
  std::string upstream = revExists(svc, ctx, root, missing) ? missing : def;
  if (auto out = svc.runTrimmed(ctx, root, "git", {"rebase", "--onto", def, upstream, bookmark}); !out) {
    Error failure = Wrap("rebase stack " + bookmark + " onto " + def, out.error());
    // The rebase error stays first in the message; a failed abort is added on a line of its own.
    if (auto abort_error = abortStoppedRebase(svc, ctx, repo))
      failure = WrapText(failure.message + "\nabort rebase: " + abort_error->message, failure);
    return Fail(failure);
  }

  // The upsert takes a whole row and the issue holds just a few fields, so the current row is
  // loaded and changed in place.
  auto found = store.FindStackByBookmark(repo_id, bookmark);
  if (!found) return Fail(found.error());
  if (!found->has_value()) return Fail("stack " + base::Quote(bookmark) + " not found in vorn storage");
  storage::Stack row = **found;
  row.BaseRef = def;
  // BaseRef and BaseCommitID must be stored before walks.sync below, which reads the stack again
  // and uses both to decide where its walk stops.
  row.BaseCommitID = stackBaseCommitID(svc, ctx, root, def);
  // If the head can't be read, the old values stay; the sync then sets them from the newest change
  // it lists, if there is one.
  if (auto head = CurrentChange(svc, ctx, root, bookmark)) {
    row.HeadChangeID = head->ChangeID;
    row.HeadCommitID = head->CommitID;
  }
  row.UpdatedAt = now;
  if (auto id = store.UpsertStack(row); !id) return Fail(id.error());
  // Takes the repository and no stack, so it isn't limited to this one. Later issues with the same
  // missing base still get their rebase, because the caller loops over its own list.
  if (auto ok = store.RenameStackBaseRef(repo_id, missing, def, now); !ok) return ok;
  // On its new base the stack lists exactly the changes of its rebased branch.
  StackWalks walks(svc, ctx, repo);
  // StackWalks keeps each stack's walk once made, so it is created after the rebase; an earlier
  // one could hand back the commits from before it.
  if (auto ok = walks.sync(store, repo_id, bookmark); !ok) return ok;

  // Read afresh, because an earlier issue in the same run may already have moved the authoring
  // base.
  auto again = store.FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!again) return Fail(again.error());
  if (again->has_value() && TrimSpace((*again)->AuthoringBase.value_or("")) == missing) {
    if (auto ok = store.SetRepoAuthoringBase(repo_id, def, now); !ok) return ok;
  }
  return {};
}

Status finishMissingStackBaseRepair(const Service& svc, Context ctx, RebaseOntoDefaultResult& result) {
  auto repo = svc.ResolveVORNRepoAtPath(ctx, result.RepoRoot);
  if (!repo) return Fail(repo.error());
  auto store = openStore();
  if (!store) return Fail(store.error());
  StoreCloser closer{*store};
  auto row = store->FindRepoByIdentity(repo->GitCommonDir, repo->RootPath);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return {};

  std::string previous = TrimSpace((*row)->AuthoringBase.value_or(""));
  std::string def = defaultBaseBranch(*repo);
  // The remote fallback counts here too: an authoring base found only as "<base>@<remote>" is
  // kept.
  if (previous.empty() || previous == def ||
      stackBaseRefExists(svc, ctx, repo->RootPath, previous, repoRemoteName(*repo)))
    return {};
  const int64_t now = base::timeutil::NowMillis();
  if (auto ok = store->SetRepoAuthoringBase((*row)->ID, def, now); !ok) return ok;
  // Only stored names change here; no branch is rebased.
  if (auto ok = store->RenameStackBaseRef((*row)->ID, previous, def, now); !ok) return ok;
  // Added after both writes, so an attempt that fails and is retried leaves no entry behind.
  result.Actions.push_back("updated repo authoring base from " + previous + " to " + def);
  return {};
}

Status Service::ListStaleStacks(Context ctx, StaleStackCleanupResult& result) const {
  return staleStacks(*this, ctx, false, result);
}

Status Service::CleanupStaleStacks(Context ctx, StaleStackCleanupResult& result) const {
  return staleStacks(*this, ctx, true, result);
}

}  // namespace vorn::vcs
