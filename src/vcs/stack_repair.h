#pragma once
// Stack repair: open stacks whose base branch is gone are rebased onto the default branch,
// open stacks whose own branch is gone are closed. The operations are methods of Service
// (service.h) acting on the repository of the working directory; these are their results,
// with the JSON forms the doctor writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "storage/writer.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct MissingStackBaseRef {
  int64_t StackID = 0;
  std::string Name;
  std::string BookmarkName;    // trimmed
  std::string MissingBaseRef;  // trimmed stored base ref that no longer resolves
  std::string DefaultBaseRef;  // the repository's default branch
};

struct MissingStackBaseRefStatus {
  std::vector<MissingStackBaseRef> Issues;
  bool NeedsRebaseOntoDefault = false;
  std::string RepairCommand;  // "vorn doctor" when there are issues
};

struct MissingStackBaseRefFailure {
  MissingStackBaseRef Issue;
  std::string Error;
};

struct RebaseOntoDefaultResult {
  std::string RepoRoot;
  std::vector<MissingStackBaseRef> Fixed;
  std::vector<MissingStackBaseRefFailure> Failed;
  std::vector<std::string> Actions;
};

struct StaleStack {
  int64_t StackID = 0;
  std::string Name;
  std::string BookmarkName;  // trimmed
  std::string Status;        // as stored
};

struct StaleStackCleanupResult {
  std::string RepoRoot;
  std::vector<StaleStack> Stale;
  std::vector<std::string> Actions;
};

// All keys always.
base::json::OJson ToJSON(const MissingStackBaseRef& issue);
// Every key left out when empty: a healthy repository gives {}.
base::json::OJson ToJSON(const MissingStackBaseRefStatus& status);
base::json::OJson ToJSON(const MissingStackBaseRefFailure& failure);
// "repo_root" always; "fixed", "failed", "actions" left out when empty.
base::json::OJson ToJSON(const RebaseOntoDefaultResult& result);
base::json::OJson ToJSON(const StaleStack& stack);
// Every key always; an empty list is null.
base::json::OJson ToJSON(const StaleStackCleanupResult& result);

// The base ref resolves as a revision, or (holding no "@") as "<base>@<remote>", the remote
// being "origin" when blank.
bool stackBaseRefExists(const Service& svc, Context ctx, const std::string& repo_root,
                        std::string_view base_ref, std::string_view remote);

// One issue's rebase, with the worktree lock held: checkout, rebase --onto (aborted when it
// stops), then the stack row, the renamed base refs and the authoring base.
Status rebaseStackOntoDefaultUnlocked(const Service& svc, Context ctx, storage::Store& store,
                                      const RepoInfo& repo, int64_t repo_id, const MissingStackBaseRef& issue,
                                      int64_t now);

// One attempt: an authoring base that names a missing ref is reset to the default base.
Status finishMissingStackBaseRepair(const Service& svc, Context ctx, RebaseOntoDefaultResult& result);

}  // namespace vorn::vcs
