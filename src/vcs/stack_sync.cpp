#include "vcs/stack_sync.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/timeutil.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/rev_walk.h"
#include "vcs/stack_naming.h"

namespace vorn::vcs {

using base::TrimSpace;

bool isFullObjectID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<StackWalkRevisions> stackWalkRevisions(const RepoInfo& repo, const storage::Stack& stack,
                                                     const std::vector<std::string>& member_commits,
                                                     std::string_view start) {
  std::string bookmark = localBranchName(stack.BookmarkName);
  if (bookmark.empty() || looksLikeOption(bookmark)) return std::nullopt;
  const std::string tip =
      start.empty() || looksLikeOption(start) ? "refs/heads/" + bookmark : std::string(start);

  // Exclusions may name refs or objects that are gone (a deleted base, a repository made
  // again at the same path): --ignore-missing drops those instead of failing the walk.
  std::vector<std::string> exclusions;
  std::string base = cleanRefName(stack.BaseRef);
  bool on_base = base.empty() || bookmark == base || bookmark == baseCheckoutRef(stack.BaseRef);
  if (!on_base && !looksLikeOption(base)) {
    std::string remote = firstNonEmpty({TrimSpace(stack.RemoteName.value_or("")), repoRemoteName(repo)});
    exclusions.push_back("refs/heads/" + base);
    if (!looksLikeOption(remote)) exclusions.push_back("refs/remotes/" + remote + "/" + base);
  }
  std::string base_commit = TrimSpace(stack.BaseCommitID);
  if (isFullObjectID(base_commit) &&
      std::find(member_commits.begin(), member_commits.end(), base_commit) == member_commits.end())
    exclusions.push_back(base_commit);
  std::vector<std::string> args = {"--first-parent", "--reverse", "--ignore-missing", tip, "--not"};
  args.insert(args.end(), exclusions.begin(), exclusions.end());
  return StackWalkRevisions{tip, std::move(args), std::move(exclusions), !on_base};
}

namespace {

// What `git rev-list --parents <revisions>` prints (oldest first, each line a commit and its
// parents), read from the files; no line at all (an empty optional inside) when the tip names
// nothing, where git's walk is empty and the tip does not verify. nullopt where git must be asked.
using WalkLines = std::vector<std::vector<std::string>>;
std::optional<std::optional<WalkLines>> stackWalkFromFiles(const RepoInfo& repo,
                                                           const StackWalkRevisions& revisions) {
  auto paths = gitPathsFromLayout(repo.RootPath);
  if (!paths) return std::nullopt;
  RefFiles refs(*paths);
  // --ignore-missing: a name that names nothing is left out.
  auto resolve = [&](const std::string& name) -> std::optional<std::string> {
    if (isFullObjectID(name)) return name;
    return refs.resolveRef(name);
  };
  auto tip = resolve(revisions.tip);
  if (!tip) return std::nullopt;
  if (tip->empty()) return std::optional<WalkLines>();
  std::vector<WalkTip> tips = {{*tip, false}};
  for (const auto& name : revisions.exclusions) {
    auto id = resolve(name);
    if (!id) return std::nullopt;
    if (!id->empty()) tips.push_back({std::move(*id), true});
  }
  auto reader = GitObjectReader::Open(repo.RootPath);
  if (!reader) return std::nullopt;
  // A history never changes under the same ids: a push that walks a stack early walks it once.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::vector<std::string>>, WalkLines> walked;
  std::vector<std::string> key;
  for (const auto& t : tips) key.push_back((t.excluded ? "^" : "") + t.id);
  std::lock_guard lock(mutex);
  if (auto it = walked.find({paths->CommonDir, key}); it != walked.end()) return std::optional(it->second);
  auto walk = LimitedWalk(*reader, tips, true);
  if (!walk) return std::nullopt;
  WalkLines lines;
  lines.reserve(walk->size());
  for (auto it = walk->rbegin(); it != walk->rend(); ++it) {
    std::vector<std::string> line = {std::move(it->id)};
    line.insert(line.end(), std::make_move_iterator(it->parents.begin()),
                std::make_move_iterator(it->parents.end()));
    lines.push_back(std::move(line));
  }
  return std::optional(
      walked.emplace(std::make_tuple(paths->CommonDir, std::move(key)), std::move(lines)).first->second);
}

// The walk of a topic branch whose first-parent line (oldest first, each line a commit and
// its parents) holds merges: the commits they brought that neither the base nor a branch
// without the tip holds join, each before the merge that brought it, so the order stays
// parents first. The default branch keeps its first-parent line: its merges bring work that
// other stacks list.
Result<std::vector<std::string>> withMergedCommits(const Service& svc, Context ctx, const RepoInfo& repo,
                                                   const StackWalkRevisions& revisions,
                                                   const std::vector<std::vector<std::string>>& line) {
  RunOutput others = svc.runner().RunStdout(
      ctx, repo.RootPath, "git",
      {"for-each-ref", "--format=%(objectname)", "--no-contains", revisions.tip, "refs/heads/"});
  if (!others.ok()) return Fail(std::move(*others.error));
  std::string input;
  for (const auto& id : splitLines(others.text))
    if (isFullObjectID(TrimSpace(id))) input += "^" + TrimSpace(id) + "\n";
  // --stdin before --not: the branch tips read there keep their own "^".
  std::vector<std::string> args = {"rev-list",    "--parents", "--ignore-missing",
                                   revisions.tip, "--stdin",   "--not"};
  args.insert(args.end(), revisions.exclusions.begin(), revisions.exclusions.end());
  RunOutput out = svc.runner().RunWithStdin(ctx, repo.RootPath, "git", input, args);
  if (!out.ok()) return Fail(std::move(*out.error));

  std::unordered_map<std::string, std::vector<std::string>> parents;
  auto add = [&](const std::vector<std::string>& fields) {
    if (!fields.empty()) parents.try_emplace(fields.front(), std::next(fields.begin()), fields.end());
  };
  for (const auto& fields : line) add(fields);
  for (const auto& l : splitLines(out.text)) add(base::Fields(l));

  // Depth first from the tip, first parents first, each commit after its parents.
  std::vector<std::string> order;
  order.reserve(parents.size());
  const auto tip = parents.find(line.back().front());
  std::unordered_set<std::string> seen = {tip->first};
  std::vector<std::pair<decltype(parents)::const_iterator, size_t>> todo = {{tip, 0}};
  while (!todo.empty()) {
    auto& [at, next] = todo.back();
    if (next < at->second.size()) {
      const std::string& parent = at->second[next++];
      if (auto p = parents.find(parent); p != parents.end() && seen.insert(parent).second)
        todo.emplace_back(p, 0);
      continue;
    }
    order.push_back(at->first);
    todo.pop_back();
  }
  return order;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> stackBranchCommits(
    const Service& svc, Context ctx, const RepoInfo& repo, const storage::Stack& stack,
    const std::vector<std::string>& member_commits, std::string_view start) {
  using Commits = std::optional<std::vector<std::string>>;
  auto revisions = stackWalkRevisions(repo, stack, member_commits, start);
  if (!revisions) return Commits();
  const std::string& tip = revisions->tip;
  std::vector<std::vector<std::string>> line;
  if (auto known = stackWalkFromFiles(repo, *revisions)) {
    if (!*known) return Commits();  // no branch at all
    line = std::move(**known);
  } else {
    std::vector<std::string> args = {"rev-list", "--parents"};
    args.insert(args.end(), revisions->args.begin(), revisions->args.end());
    RunOutput out = svc.runner().RunStdout(ctx, repo.RootPath, "git", args);
    if (!out.ok()) return Fail(std::move(*out.error));
    for (const auto& l : splitLines(out.text)) {
      auto fields = base::Fields(l);
      if (!fields.empty()) line.push_back(std::move(fields));
    }
    // Nothing above the base, or no branch at all: only the second leaves the stack alone.
    if (line.empty() && !svc.runTrimmed(ctx, repo.RootPath, "git", {"rev-parse", "--verify", "--quiet", tip}))
      return Commits();
  }
  std::vector<std::string> commits;
  bool merges = false;
  for (const auto& fields : line) {
    merges = merges || fields.size() > 2;
    commits.push_back(fields.front());
  }
  if (!merges || !revisions->topic) return Commits(std::move(commits));
  auto merged = withMergedCommits(svc, ctx, repo, *revisions, line);
  if (!merged) return Fail(merged.error());
  return Commits(std::move(*merged));
}

void PrefetchStackWalk(Prefetch& prefetch, Context ctx, const RepoInfo& repo, storage::Store& store,
                       int64_t repo_id, std::string_view bookmark) {
  auto found = store.FindStackByBookmark(repo_id, bookmark);
  if (!found || !found->has_value()) return;
  auto members = store.ListChangesByStackID((*found)->ID);
  if (!members) return;
  std::vector<std::string> member_commits;
  for (const auto& c : *members) member_commits.push_back(TrimSpace(c.CurrentCommitID));
  auto revisions = stackWalkRevisions(repo, **found, member_commits);
  if (!revisions || stackWalkFromFiles(repo, *revisions)) return;  // the files tell it: no git
  std::vector<std::string> args = {"rev-list", "--parents"};
  args.insert(args.end(), revisions->args.begin(), revisions->args.end());
  prefetch.start(ctx, repo.RootPath, "git", std::move(args));
}

Result<const StackWalks::Walk*> StackWalks::walkOf(storage::Store& store, const storage::Stack& stack) {
  if (auto it = walks_.find(stack.ID); it != walks_.end()) return &it->second;
  auto members = store.ListChangesByStackID(stack.ID);
  if (!members) return Fail(members.error());
  std::vector<std::string> member_commits;
  for (const auto& c : *members) member_commits.push_back(TrimSpace(c.CurrentCommitID));
  auto commits = stackBranchCommits(svc_, ctx_, repo_, stack, member_commits);
  if (!commits) return Fail(commits.error());
  // The walk of a branch ends at its tip: the branch git is about to move is walked again
  // from where it will be.
  if (move_ && *commits && !(*commits)->empty() && (*commits)->back() == move_->first) {
    commits = stackBranchCommits(svc_, ctx_, repo_, stack, member_commits, move_->second);
    if (!commits) return Fail(commits.error());
  }
  Walk w;
  w.commits = std::move(*commits);
  if (w.commits) w.set.insert(w.commits->begin(), w.commits->end());
  return &walks_.emplace(stack.ID, std::move(w)).first->second;
}

void StackWalks::seed(int64_t stack_id, std::vector<std::string> commits) {
  if (stack_id == 0 || move_) return;
  Walk w;
  w.set.insert(commits.begin(), commits.end());
  w.commits = std::move(commits);
  walks_.insert_or_assign(stack_id, std::move(w));
}

Result<const std::set<std::string>*> StackWalks::walk(storage::Store& store, const storage::Stack& stack) {
  auto w = walkOf(store, stack);
  if (!w) return Fail(w.error());
  return (*w)->commits ? &(*w)->set : nullptr;
}

Result<bool> StackWalks::onItsBranch(storage::Store& store, int64_t change_id, std::string_view commit) {
  auto stacks = store.ListStacksByChangeID(change_id);
  if (!stacks) return Fail(stacks.error());
  bool walked = false;
  for (const auto& stack : *stacks) {
    auto set = walk(store, stack);
    if (!set) return Fail(set.error());
    if (!*set) continue;
    walked = true;
    if ((*set)->contains(TrimSpace(commit))) return true;
  }
  if (walked) return false;
  return onAnyBranch(commit);
}

void StackWalks::mayAskOnAnyBranch(std::vector<std::string> commits) {
  for (auto& c : commits)
    if (isFullObjectID(TrimSpace(c))) asked_.insert(TrimSpace(c));
  answered_ = false;
  off_branches_.reset();
}

bool StackWalks::onAnyBranch(std::string_view commit) {
  const std::string c = TrimSpace(commit);
  if (asked_.contains(c)) {
    if (!answered_) {
      answered_ = true;
      off_branches_ =
          move_ && !moving_branch_.empty()
              ? commitsOffBranches(svc_, ctx_, repo_.RootPath, asked_, moving_branch_, move_->second)
              : commitsOffBranches(svc_, ctx_, repo_.RootPath, asked_);
    }
    if (off_branches_) return !off_branches_->contains(c);
  }
  if (move_ && !moving_branch_.empty()) {
    auto off = commitsOffBranches(svc_, ctx_, repo_.RootPath, {c}, moving_branch_, move_->second);
    return !off || !off->contains(c);
  }
  return commitOnAnyBranch(svc_, ctx_, repo_.RootPath, c);
}

// A stack whose branch is gone keeps no member whose commit was replaced: no branch of its own
// holds the new commit, and the old one is held by none.
Status dropMoved(storage::Store& store, const storage::Stack& stack, const std::set<int64_t>& moved) {
  if (moved.empty() || TrimSpace(stack.BookmarkName).empty()) return {};
  auto members = store.ListChangesByStackID(stack.ID);
  if (!members) return Fail(members.error());
  std::vector<int64_t> kept;
  const storage::Change* newest = nullptr;
  for (const auto& c : *members)
    if (!moved.contains(c.ID)) {
      kept.push_back(c.ID);
      newest = &c;
    }
  if (kept.size() == members->size()) return {};
  const int64_t now = base::timeutil::NowMillis();
  auto tx = storage::Tx::Begin(store.db(), true);
  if (!tx) return Fail(tx.error());
  if (auto st = store.SetStackChanges(stack.ID, kept, now); !st) return st;
  storage::Stack row = stack;
  row.HeadChangeID = newest ? std::optional<std::string>(newest->JJChangeID) : std::nullopt;
  row.HeadCommitID = newest ? std::optional<std::string>(newest->CurrentCommitID) : std::nullopt;
  row.UpdatedAt = now;
  if (auto id = store.UpsertStack(row); !id) return Fail(id.error());
  return tx->Commit();
}

Status StackWalks::sync(storage::Store& store, int64_t repo_id, std::string_view bookmark,
                        const std::set<int64_t>& moved) {
  auto found = store.FindStackByBookmark(repo_id, bookmark);
  if (!found) return Fail(found.error());
  if (!found->has_value()) return {};
  const storage::Stack& stack = **found;
  auto w = walkOf(store, stack);
  if (!w) return Fail(w.error());
  if (!(*w)->commits) return dropMoved(store, stack, moved);  // a branch git no longer has
  const std::vector<std::string>& commits = *(*w)->commits;

  auto at = store.ListChangesAtCommits(repo_id, commits);
  if (!at) return Fail(at.error());
  std::unordered_map<std::string, std::vector<const storage::Change*>> by_commit;
  for (const auto& c : *at) by_commit[c.CurrentCommitID].push_back(&c);
  std::vector<int64_t> ids;
  const storage::Change* newest = nullptr;
  for (const auto& commit : commits) {
    auto it = by_commit.find(commit);
    if (it == by_commit.end()) continue;
    for (const storage::Change* c : it->second) {
      ids.push_back(c->ID);
      newest = c;
    }
  }
  // The head is the newest change listed; a branch with none keeps the head it had.
  std::optional<std::string> head_change = stack.HeadChangeID, head_commit = stack.HeadCommitID;
  if (newest) {
    head_change = newest->JJChangeID;
    head_commit = newest->CurrentCommitID;
  }

  auto members = store.ListChangesByStackID(stack.ID);
  if (!members) return Fail(members.error());
  std::vector<int64_t> before;
  for (const auto& c : *members) before.push_back(c.ID);
  if (before == ids && stack.HeadChangeID == head_change && stack.HeadCommitID == head_commit) return {};

  const int64_t now = base::timeutil::NowMillis();
  auto tx = storage::Tx::Begin(store.db(), true);
  if (!tx) return Fail(tx.error());
  if (auto st = store.SetStackChanges(stack.ID, ids, now); !st) return st;
  storage::Stack row = stack;
  row.HeadChangeID = head_change;
  row.HeadCommitID = head_commit;
  row.UpdatedAt = now;
  if (auto id = store.UpsertStack(row); !id) return Fail(id.error());
  return tx->Commit();
}

std::optional<std::set<std::string>> commitsOffBranches(const Service& svc, Context ctx,
                                                        const std::string& repo_root,
                                                        const std::set<std::string>& commits,
                                                        std::string_view moving_branch,
                                                        std::string_view new_tip) {
  if (commits.empty()) return std::set<std::string>();
  // What the commits reach that no branch does: a commit is on a branch exactly when it is not
  // listed. A commit git does not know fails the walk.
  std::string input;
  for (const auto& c : commits) input += c + "\n";
  std::vector<std::string> args = {"rev-list", "--stdin", "--not"};
  if (!moving_branch.empty()) {
    if (!isFullObjectID(new_tip) || looksLikeOption(moving_branch)) return std::nullopt;
    // git matches --exclude against the short name where --branches follows.
    args.push_back("--exclude=" + std::string(moving_branch));
  }
  args.push_back("--branches");
  if (!moving_branch.empty()) args.push_back(std::string(new_tip));
  RunOutput out = svc.runner().RunWithStdin(ctx, repo_root, "git", input, args);
  if (!out.ok()) return std::nullopt;
  std::set<std::string> off;
  for (const auto& line : splitLines(out.text))
    if (commits.contains(TrimSpace(line))) off.insert(TrimSpace(line));
  return off;
}

bool commitOnAnyBranch(const Service& svc, Context ctx, const std::string& repo_root,
                       std::string_view commit) {
  std::string c = TrimSpace(commit);
  if (c.empty() || looksLikeOption(c)) return false;
  auto out =
      svc.runTrimmed(ctx, repo_root, "git",
                     {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", c, "refs/heads/"});
  return out && !out->empty();
}

}  // namespace vorn::vcs
