#include "vcs/push_services.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "storage/db.h"
#include "vcs/commit_record.h"
#include "vcs/exit_error.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/record_heal.h"
#include "vcs/repo_init.h"
#include "vcs/rev_walk.h"
#include "vcs/revision.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"
#include "vcs/walk_order.h"
#include "version/version.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

// Closes the operation's store on every path.
struct StoreCloser {
  storage::Store& store;
  ~StoreCloser() { (void)store.Close(); }  // every write committed: a failed close loses nothing
};

std::string shortID(std::string_view sha) { return std::string(sha.substr(0, 7)); }

// Failure text "<what>: <cause>\n<trimmed output>", keeping the cause in the chain.
// git through the one runner, in repoRoot.
RunOutput runGit(Context ctx, std::string_view repoRoot, const std::vector<std::string>& args,
                 const std::optional<std::string>& input = std::nullopt) {
  const Service svc = NewService();
  const std::string dir(repoRoot);
  return input ? svc.runner().RunWithStdin(ctx, dir, "git", *input, args)
               : svc.runner().RunStdout(ctx, dir, "git", args);
}

std::string lastRevisionID(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  return ids.empty() ? std::string() : ids.back();
}

// Message and patch of every commit in one `git log`. Each commit's record starts with a
// header naming the expected id, so a patch can never be mistaken for the next record.
// Merges get git show's dense combined diff and root commits their full diff, as show does.
Result<std::vector<std::pair<std::string, std::string>>> messagesAndPatches(
    Context ctx, std::string_view repoRoot, const std::vector<std::string>& shas) {
  static constexpr std::string_view kMark = "\x01vorn-commit ";
  auto out = StepOutput("git log", runGit(ctx, repoRoot,
                                          {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature",
                                           "--no-walk=unsorted", "--stdin", "--root", "--cc", "--patch",
                                           "--format=%x00%x01vorn-commit %H%x00%B%x00"},
                                          joinLines(shas)));
  if (!out) return Fail(out.error());
  const std::string& text = *out;
  auto header = [&](size_t i) {
    std::string h(1, '\0');
    h += kMark;
    h += shas[i];
    h += '\0';
    return h;
  };

  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(shas.size());
  std::string current = header(0);
  if (!text.starts_with(current)) return Fail("git log: unexpected output");
  size_t pos = current.size();
  for (size_t i = 0; i < shas.size(); ++i) {
    size_t msg_end = text.find('\0', pos);
    if (msg_end == std::string::npos) return Fail("git log: unexpected output");
    std::string message = text.substr(pos, msg_end - pos);
    size_t body = msg_end + 1;
    size_t end = text.size();
    std::string next;
    if (i + 1 < shas.size()) {
      next = header(i + 1);
      end = text.find(next, body);
      if (end == std::string::npos) return Fail("git log: unexpected output");
    }
    // The format line's own newline, then a blank line before a non-empty diff.
    std::string_view rest(text.data() + body, end - body);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    result.emplace_back(std::move(message), std::string(rest));
    pos = end + next.size();
  }
  return result;
}

// Changed paths of every commit in one `git diff-tree --stdin -z`: each commit that lists
// paths is introduced by its id; root commits and merges list nothing and print nothing, as
// `git diff-tree -r <sha>` does for them. NUL-terminated names arrive unquoted.
Result<std::vector<std::vector<std::string>>> filesOfCommits(Context ctx, std::string_view repoRoot,
                                                             const std::vector<std::string>& shas) {
  auto out = StepOutput("git diff-tree", runGit(ctx, repoRoot,
                                                {"-c", "color.ui=never", "diff-tree", "--no-color", "--stdin",
                                                 "-r", "--name-only", "-z"},
                                                joinLines(shas)));
  if (!out) return Fail(out.error());
  auto files = parseDiffTreeStdin(*out, shas);
  if (!files) return Fail("git diff-tree: unexpected output");
  return std::move(*files);
}

Result<std::vector<PushedCommit>> describeAll(Context ctx, std::string_view repoRoot,
                                              const std::vector<std::string>& listed,
                                              const std::map<std::string, PushedCommit>* known) {
  std::vector<PushedCommit> commits;
  std::vector<std::string> shas;
  for (const auto& sha : listed)
    if (!known || !known->contains(sha)) shas.push_back(sha);
  if (shas.size() < listed.size()) {
    // The others are asked of git, then all are put back in the listed order.
    auto asked = describeAll(ctx, repoRoot, shas, nullptr);
    if (!asked) return Fail(asked.error());
    std::map<std::string, PushedCommit> byID;
    for (auto& c : *asked) byID.emplace(c.CommitID, std::move(c));
    for (const auto& sha : listed) {
      auto it = known->find(sha);
      commits.push_back(it != known->end() ? it->second : std::move(byID[sha]));
    }
    return commits;
  }
  if (shas.empty()) return commits;
  auto bodies = messagesAndPatches(ctx, repoRoot, shas);
  auto files = bodies ? filesOfCommits(ctx, repoRoot, shas)
                      : Result<std::vector<std::vector<std::string>>>(Fail(bodies.error()));
  if (!bodies || !files) {
    if (ctx.stop_requested()) return Fail(Cancelled());
    // Describing one by one names the commit and the step that failed.
    for (const auto& sha : shas) {
      auto one = describePushedCommit(ctx, repoRoot, sha);
      if (!one) return Fail(one.error());
      commits.push_back(std::move(*one));
    }
    return commits;
  }
  commits.reserve(shas.size());
  for (size_t i = 0; i < shas.size(); ++i)
    commits.push_back(
        DescribedCommit(shas[i], (*bodies)[i].first, std::move((*files)[i]), std::move((*bodies)[i].second)));
  return commits;
}

}  // namespace

PushedCommit DescribedCommit(std::string commitID, std::string_view message, std::vector<std::string> files,
                             std::string patch) {
  PushedCommit c;
  c.CommitID = std::move(commitID);
  c.Message = TrimSpace(message);
  c.RevisionID = lastRevisionID(c.Message);
  c.Files = std::move(files);
  if (patch.size() <= maxPushedCommitPatchBytes) c.Patch = std::move(patch);
  return c;
}

Result<std::string> gitCombined(Context ctx, std::string_view repoRoot,
                                const std::vector<std::string>& args) {
  return StepOutput("git " + base::Join(args, " "), runGit(ctx, repoRoot, args));
}

Result<PushedCommit> describePushedCommit(Context ctx, std::string_view repoRoot, std::string_view sha) {
  std::string id(sha);
  PushedCommit c;
  c.CommitID = id;
  auto message = gitCombined(
      ctx, repoRoot,
      {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature", "-1", "--format=%B", id});
  if (!message) return Fail(Wrap("read commit message " + shortID(id), message.error()));
  c.Message = TrimSpace(*message);
  c.RevisionID = lastRevisionID(c.Message);

  auto files = gitCombined(
      ctx, repoRoot, {"-c", "color.ui=never", "diff-tree", "--no-commit-id", "--name-only", "-r", "-z", id});
  if (!files) return Fail(Wrap("list commit files " + shortID(id), files.error()));
  for (auto& path : base::Split(*files, std::string_view("\0", 1)))
    if (!path.empty()) c.Files.push_back(std::move(path));

  auto patch = gitCombined(
      ctx, repoRoot,
      {"-c", "color.ui=never", "show", "--no-color", "--no-show-signature", "--format=", "--patch", id});
  if (!patch) return Fail(Wrap("read commit patch " + shortID(id), patch.error()));
  if (patch->size() <= maxPushedCommitPatchBytes) c.Patch = std::move(*patch);
  return c;
}

Result<std::vector<PushedCommit>> PushedCommitsInGitRange(Context ctx, std::string_view repoRoot,
                                                          std::string_view refRange,
                                                          const std::map<std::string, PushedCommit>* known) {
  std::string root = TrimSpace(repoRoot);
  std::string range = TrimSpace(refRange);
  if (root.empty()) return Fail("repo root required");
  if (range.empty()) return std::vector<PushedCommit>{};
  // A range that reads as an option never reaches git.
  if (range[0] == '-') return Fail("git rev-list " + range + ": ref range must not begin with \"-\"");

  std::vector<std::string> args = {"rev-list", "--reverse", range};
  if (range.find("..") == std::string::npos) {
    args.push_back("--not");
    args.push_back("--remotes");
  }
  auto listed = StepOutput("git rev-list " + range, runGit(ctx, root, args));
  if (!listed) return Fail(listed.error());
  std::vector<std::string> shas = splitLines(TrimSpace(*listed));
  if (shas.size() > maxPushedCommits)
    shas.erase(shas.begin(), shas.end() - static_cast<std::ptrdiff_t>(maxPushedCommits));
  return describeAll(ctx, root, shas, known);
}

namespace {

UnrecordedCommit trailerCommit(std::string commit, std::string id, std::vector<std::string> parents,
                               std::string message) {
  const bool merge = parents.size() > 1;
  return UnrecordedCommit{std::move(commit),  std::move(id), std::move(parents),
                          std::move(message), merge,         false};
}

// The newest commit on any ref carrying each id's trailer line, with its parents and message;
// ids without one are absent.
Result<std::map<std::string, UnrecordedCommit>> findTrailerCommits(
    const Service& svc, Context ctx, std::string_view repoRoot, const std::vector<std::string>& revisionIDs) {
  std::map<std::string, UnrecordedCommit> found;
  std::vector<std::string> lines;  // trailer lines still looked for, in id order
  std::vector<std::string> ids;
  for (const auto& raw : revisionIDs) {
    std::string id = TrimSpace(raw);
    std::string line = RevisionTrailerLine(id);
    if (line.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    lines.push_back(line);
  }
  // A few hundred patterns per walk keep the argument list well inside the system's limits.
  constexpr size_t kPerWalk = 256;
  for (size_t start = 0; start < ids.size(); start += kPerWalk) {
    size_t stop = std::min(ids.size(), start + kPerWalk);
    std::vector<std::string> args = {"-c",         "color.ui=never",          "log",
                                     "--no-color", "--no-show-signature",     "--all",
                                     "-z",         "--format=%H%x00%P%x00%B", "--fixed-strings"};
    for (size_t i = start; i < stop; ++i) {
      args.push_back("--grep");
      args.push_back(lines[i]);
    }
    RunOutput out = svc.runner().RunStdout(ctx, std::string(repoRoot), "git", args);
    if (!out.ok()) return Fail(std::move(*out.error));
    // Records "<id>\0<parents>\0<message>" separated by NUL, newest first in git's walk order.
    auto tokens = base::Split(out.text, std::string_view("\0", 1));
    for (size_t t = 0; t + 2 < tokens.size(); t += 3) {
      const std::string& message = tokens[t + 2];
      for (size_t i = start; i < stop; ++i) {
        if (found.contains(ids[i]) || message.find(lines[i]) == std::string::npos) continue;
        // The commit is recorded by its own (last) id, as a record of it would be.
        found.emplace(ids[i], trailerCommit(TrimSpace(tokens[t]), lastRevisionID(message),
                                            base::Fields(tokens[t + 1]), TrimSpace(message)));
      }
    }
  }
  return found;
}

}  // namespace

namespace {

// The walk read from the object files, where they tell it as git would: where no
// remote-tracking branch exists (a first push to a new remote) everything the tips reach, else
// git's own walk of the tips less what the remote-tracking branches reach.
std::optional<std::unordered_map<std::string, UnpublishedWalk::Commit>> walkFromFiles(
    const std::string& root, const std::vector<std::string>& tips) {
  auto paths = gitPathsFromLayout(root);
  if (!paths) return std::nullopt;
  auto remotes = remoteRefCommitsFromFiles(paths->CommonDir);
  if (!remotes) return std::nullopt;
  auto reader = GitObjectReader::Open(root);
  if (!reader) return std::nullopt;
  std::unordered_map<std::string, UnpublishedWalk::Commit> commits;
  if (!remotes->empty()) {
    // --stdin's tips come first, then what --remotes names, in its order.
    std::vector<WalkTip> walkTips;
    for (const auto& t : tips) walkTips.push_back({t, false});
    for (auto& r : *remotes) walkTips.push_back({std::move(r), true});
    auto walk = LimitedWalk(*reader, walkTips, false);
    if (!walk) return std::nullopt;
    for (auto& c : *walk) {
      if (!c.committer_time) return std::nullopt;  // a form %ct prints otherwise
      commits.emplace(std::move(c.id),
                      UnpublishedWalk::Commit{std::move(c.parents), *c.committer_time, std::move(c.message)});
    }
    return commits;
  }
  std::vector<std::string> todo = tips;
  while (!todo.empty()) {
    std::string id = std::move(todo.back());
    todo.pop_back();
    if (commits.contains(id)) continue;
    auto c = reader->commit(id);
    if (!c || !c->committer_time)
      return std::nullopt;  // a tip git may not have, or a form it prints otherwise
    for (const auto& p : c->parents)
      if (!commits.contains(p)) todo.push_back(p);
    commits.emplace(std::move(id), UnpublishedWalk::Commit{std::move(c->parents), *c->committer_time,
                                                           std::move(c->message)});
  }
  return commits;
}

}  // namespace

Result<UnpublishedWalk> UnpublishedWalk::Read(const Service& svc, Context ctx, const std::string& root,
                                              const std::vector<std::string>& tips) {
  std::string input;
  std::vector<std::string> starts;
  for (const auto& t : tips)
    if (isFullObjectID(TrimSpace(t)) && t.find_first_not_of('0') != std::string::npos) {
      input += TrimSpace(t) + "\n";
      starts.push_back(TrimSpace(t));
    }
  std::unordered_map<std::string, Commit> commits;
  if (input.empty()) return UnpublishedWalk(std::move(commits));
  if (auto read = walkFromFiles(root, starts)) return UnpublishedWalk(std::move(*read));
  // --stdin before --not: the tips read there are what the walk starts at.
  RunOutput out = svc.runner().RunWithStdin(
      ctx, root, "git", input,
      {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature", "-z",
       "--format=%H%x00%P%x00%ct%x00%B", "--ignore-missing", "--stdin", "--not", "--remotes", "--"});
  if (!out.ok()) return Fail(Wrap("walk what the push sends", *out.error));
  auto tokens = base::Split(out.text, std::string_view("\0", 1));
  for (size_t t = 0; t + 3 < tokens.size(); t += 4) {
    std::string id = TrimSpace(tokens[t]);
    if (!isFullObjectID(id)) return Fail("walk what the push sends: unexpected output");
    Commit c;
    c.Parents = base::Fields(tokens[t + 1]);
    c.Time = base::ParseInt(TrimSpace(tokens[t + 2])).value_or(0);
    c.Message = std::move(tokens[t + 3]);
    commits.try_emplace(std::move(id), std::move(c));
  }
  return UnpublishedWalk(std::move(commits));
}

std::set<std::string> UnpublishedWalk::Reachable(const std::vector<std::string>& starts,
                                                 const std::vector<std::string>& exclusions) const {
  auto reach = [&](const std::vector<std::string>& from, const std::set<std::string>& stop) {
    std::set<std::string> seen;
    std::vector<const std::string*> todo;
    for (const auto& s : from)
      if (commits_.contains(s) && !stop.contains(s) && seen.insert(s).second) todo.push_back(&*seen.find(s));
    while (!todo.empty()) {
      const std::string* at = todo.back();
      todo.pop_back();
      for (const auto& p : commits_.at(*at).Parents)
        if (commits_.contains(p) && !stop.contains(p))
          if (auto [it, fresh] = seen.insert(p); fresh) todo.push_back(&*it);
    }
    return seen;
  };
  const std::set<std::string> excluded = reach(exclusions, {});
  return reach(starts, excluded);
}

std::vector<std::string> UnpublishedWalk::Sent(const std::string& tip, const std::string& base) const {
  const bool new_ref = base.empty() || base.find_first_not_of('0') == std::string::npos;
  const std::set<std::string> sent =
      Reachable({tip}, new_ref ? std::vector<std::string>{} : std::vector{base});
  return WalkOrder(tip, [&](const std::string& id) -> const Commit* {
    return sent.contains(id) ? &commits_.at(id) : nullptr;
  });
}

std::vector<std::string> UnpublishedWalk::RevisionIDsOf(const std::vector<std::string>& commits) const {
  std::vector<std::string> ids;
  std::set<std::string> have;
  for (const auto& c : commits)
    if (const Commit* found = find(c))
      for (auto& id : ParseRevisionIDsFromMessage(found->Message))
        if (have.insert(id).second) ids.push_back(std::move(id));
  return ids;
}

Result<std::map<std::string, std::string>> findCommitsByRevisionIDs(
    const Service& svc, Context ctx, std::string_view repoRoot, const std::vector<std::string>& revisionIDs) {
  auto found = findTrailerCommits(svc, ctx, repoRoot, revisionIDs);
  if (!found) return Fail(found.error());
  std::map<std::string, std::string> commits;
  for (auto& [id, c] : *found) commits.emplace(id, std::move(c.CommitID));
  return commits;
}

Result<std::string> findCommitByRevisionID(const Service& svc, Context ctx, std::string_view repoRoot,
                                           std::string_view revisionID) {
  auto found = findCommitsByRevisionIDs(svc, ctx, repoRoot, {std::string(revisionID)});
  if (!found) return Fail(found.error());
  auto it = found->find(TrimSpace(revisionID));
  return it == found->end() ? std::string() : it->second;
}

Status HealPushedBranches(const Service& svc, Context ctx, const HealRepo& heal,
                          const std::vector<std::string>& branches, int& restored,
                          std::set<std::string>* seen) {
  restored = 0;
  std::vector<std::string> errors;
  auto gaps = FindUnrecordedCommits(svc, ctx, heal, branches);
  std::map<std::string, int> synced;
  // The stacks follow their branches: the pushed ones, and the checked-out one (a merge made
  // there is recorded only now); the heal's walk stands in for the walks it proved.
  StackWalks walks(svc, ctx, heal.repo);
  if (!gaps) {
    errors.push_back("check " + base::Join(branches, ", ") + ": " + gaps.error().message);
  } else {
    if (seen)
      for (const auto& g : *gaps) seen->insert(g.Seen.begin(), g.Seen.end());
    if (Status st = RecordUnrecordedCommits(svc, ctx, heal, *gaps, restored, &synced); !st)
      errors.push_back(st.error().message);
    for (const auto& g : *gaps)
      if (g.Walk) walks.seed(g.StackID, *g.Walk);
  }
  std::set<std::string> bookmarks;
  for (const auto& b : branches)
    if (!base::IsBlank(b)) bookmarks.insert(localBranchName(b));
  if (heal.repo.BranchName && !base::IsBlank(*heal.repo.BranchName))
    bookmarks.insert(localBranchName(*heal.repo.BranchName));
  // Those with records followed their branches already.
  for (const auto& [branch, n] : synced) bookmarks.erase(branch);
  for (const auto& bookmark : bookmarks)
    if (Status synced = walks.sync(heal.store, heal.repo_id, bookmark); !synced)
      errors.push_back("stack " + bookmark + ": " + synced.error().message);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

namespace {

// The ids still looked for: trimmed, once each, of a form vorn makes, not met already.
std::vector<std::string> wantedIDs(const std::vector<std::string>& revisionIDs,
                                   const std::set<std::string>& skip) {
  std::vector<std::string> wanted;
  for (const auto& raw : revisionIDs) {
    std::string id = TrimSpace(raw);
    if (id.empty() || skip.contains(id) || std::find(wanted.begin(), wanted.end(), id) != wanted.end())
      continue;
    if (couldBeRevisionID(id)) wanted.push_back(std::move(id));
  }
  return wanted;
}

// The commits found for the ids, recorded as the heal records them under the checked-out
// branch's stack; one error line per id without a commit.
Status recordFound(const Service& svc, Context ctx, const HealRepo& heal,
                   const std::vector<std::string>& wanted, std::map<std::string, UnrecordedCommit> found,
                   int& restored) {
  std::vector<std::string> errors;
  std::vector<UnrecordedCommit> commits;
  for (const auto& id : wanted) {
    auto it = found.find(id);
    if (it == found.end()) {
      errors.push_back("find revision " + id + ": no matching commit");
      continue;
    }
    if (couldBeRevisionID(it->second.RevisionID)) commits.push_back(std::move(it->second));
  }
  auto unheld = UnheldCommits(svc, ctx, heal, std::move(commits));
  if (!unheld) return Fail(unheld.error());
  BranchGap gap;
  gap.Branch = localBranchName(heal.repo.BranchName.value_or(""));
  gap.Commits = std::move(*unheld);
  if (Status st = RecordUnrecordedCommits(svc, ctx, heal, {gap}, restored); !st)
    errors.push_back(st.error().message);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

}  // namespace

Status RecoverRangeRevisions(const Service& svc, Context ctx, const HealRepo& heal, std::string_view refRange,
                             const std::vector<std::string>& revisionIDs, const std::set<std::string>& skip,
                             int& restored, const std::vector<RangeCommitRecord>* walked) {
  restored = 0;
  const std::vector<std::string> wanted = wantedIDs(revisionIDs, skip);
  if (wanted.empty()) return {};
  const std::string range = TrimSpace(refRange);
  if (range.empty() || looksLikeOption(range))
    return Fail("recover revisions: invalid range " + base::Quote(range));
  // What a remote-tracking branch holds the remote has: the push does not send it, so a
  // teammate's commit merged in stays history.
  std::vector<RangeCommitRecord> read;
  if (!walked) {
    RunOutput out =
        svc.runner().RunStdout(ctx, heal.repo.RootPath, "git",
                               {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature", "-z",
                                "--format=%H%x00%P%x00%B", range, "--not", "--remotes", "--"});
    if (!out.ok()) return Fail(Wrap("walk " + range, *out.error));
    auto tokens = base::Split(out.text, std::string_view("\0", 1));
    for (size_t t = 0; t + 2 < tokens.size(); t += 3)
      read.push_back({TrimSpace(tokens[t]), base::Fields(tokens[t + 1]), std::move(tokens[t + 2])});
    walked = &read;
  }
  // Newest first: an id's newest commit in the range is the one it is at.
  std::set<std::string> looked_for(wanted.begin(), wanted.end());
  std::map<std::string, UnrecordedCommit> found;
  for (const auto& c : *walked) {
    auto ids = ParseRevisionIDsFromMessage(c.Message);
    if (ids.empty() || !looked_for.contains(ids.back()) || found.contains(ids.back())) continue;
    found.emplace(ids.back(), trailerCommit(c.ID, ids.back(), c.Parents, TrimSpace(c.Message)));
  }
  // The other ids are of commits the push does not send (a capture's range reaches further).
  std::vector<std::string> sent;
  for (const auto& id : wanted)
    if (found.contains(id)) sent.push_back(id);
  return recordFound(svc, ctx, heal, sent, std::move(found), restored);
}

Status RecoverMissingRevisions(const Service& svc, Context ctx, const RepoInfo& repo,
                               const std::vector<std::string>& revisionIDs, int& restored,
                               const std::string& pushedBranch) {
  restored = 0;
  if (revisionIDs.empty()) return {};
  auto store = openStore();
  if (!store) return Fail(store.error());
  StoreCloser closer{*store};
  storage::TuneForHook(store->db());  // runs in the pre-push hook
  auto row = store->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return {};
  const MadeHere made = MadeHere::Read(svc, ctx, repo);
  auto tips = ReadRefTips(svc, ctx, repo);
  if (!tips) return Fail(tips.error());
  const HealRepo heal{repo, *store, (*row)->ID, made, &*tips};

  std::vector<std::string> errors;
  std::set<std::string> seen;
  if (!base::IsBlank(pushedBranch)) {
    int healed = 0;
    if (Status st = HealPushedBranches(svc, ctx, heal, {pushedBranch}, healed, &seen); !st)
      errors.push_back(st.error().message);
    restored += healed;
  }
  // The other ids wherever a ref has them: one walk finds them all.
  const std::vector<std::string> wanted = wantedIDs(revisionIDs, seen);
  if (!wanted.empty()) {
    auto found = findTrailerCommits(svc, ctx, repo.RootPath, wanted);
    if (!found) {
      for (const auto& id : wanted) errors.push_back("find revision " + id + ": " + found.error().message);
    } else {
      int recovered = 0;
      if (Status st = recordFound(svc, ctx, heal, wanted, std::move(*found), recovered); !st)
        errors.push_back(st.error().message);
      restored += recovered;
    }
  }
  if (base::IsBlank(pushedBranch) && repo.BranchName && !base::IsBlank(*repo.BranchName)) {
    // The checked-out branch's stack follows its branch (a merge made there is recorded only now).
    StackWalks walks(svc, ctx, repo);
    if (Status synced = walks.sync(*store, (*row)->ID, localBranchName(*repo.BranchName)); !synced)
      errors.push_back("stack " + *repo.BranchName + ": " + synced.error().message);
  }
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

Result<int> AttachSessionsFromHunkLinks(Context ctx, const RepoInfo& repo,
                                        const std::vector<capture::matcher::HunkLink>& links,
                                        storage::Store* shared) {
  AgentSessionsByCommit grouped = agentSessionsByCommit(links);
  if (grouped.order.empty()) return 0;
  int count = 0;
  auto attempt = [&]() -> Status {
    std::optional<storage::Store> own;
    if (!shared) {
      auto opened = openStore();
      if (!opened) return Fail(opened.error());
      own.emplace(std::move(*opened));
      storage::TuneForHook(own->db());  // runs in the pre-push hook
    }
    storage::Store* store = shared ? shared : &*own;
    // The store the caller shares stays open for it.
    struct Closer {
      std::optional<storage::Store>& own;
      ~Closer() {
        if (own) (void)own->Close();  // every write committed: a failed close loses nothing
      }
    } closer{own};
    auto repo_id = upsertRepo(*store, repo);
    if (!repo_id) return Fail(repo_id.error());
    count = 0;
    const int64_t now = base::timeutil::NowMillis();
    const std::string version = version::Current();
    for (const auto& commit : grouped.order) {
      auto change = store->FindChangeByCommitID(*repo_id, commit);
      if (!change) return Fail(change.error());
      if (!change->has_value()) continue;
      const auto& sessions = grouped.sessions[commit];
      std::vector<std::string> ids;
      for (size_t i = 0; i < sessions.size() && i < maxSessionsPerChange; ++i) {
        storage::Session row;
        row.ID = sessions[i].sessionID;
        row.CreatedAt = now;
        row.Command = sessions[i].tool;
        row.Cwd = repo.RootPath;
        row.VORNVersion = version;
        row.Source = sessions[i].tool;
        row.RepoRoot = repo.RootPath;
        if (auto ok = store->UpsertObservedSession(row); !ok) return ok;
        ids.push_back(sessions[i].sessionID);
      }
      if (auto ok = store->WriteChangeSessions((*change)->ID, ids, now); !ok) return ok;
      count += static_cast<int>(ids.size());
    }
    return {};
  };
  if (auto ok = withBusyRetry(ctx, "attach push sessions", attempt); !ok) return Fail(ok.error());
  return count;
}

AgentSessionsByCommit agentSessionsByCommit(const std::vector<capture::matcher::HunkLink>& links) {
  AgentSessionsByCommit out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& link : links) {
    if (link.Authorship != "agent" || (link.Tier != 1 && link.Tier != 2)) continue;
    std::string session = TrimSpace(link.SessionID);
    if (session.empty()) continue;
    size_t colon = link.HunkID.find(':');
    if (colon == std::string::npos) continue;
    std::string commit = TrimSpace(std::string_view(link.HunkID).substr(0, colon));
    if (commit.empty()) continue;
    if (!seen.emplace(commit, session).second) continue;
    auto [it, first] = out.sessions.try_emplace(commit);
    if (first) out.order.push_back(commit);
    it->second.push_back({session, TrimSpace(link.Tool)});
  }
  return out;
}

}  // namespace vorn::vcs
