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
#include "vcs/lock.h"
#include "vcs/record_heal.h"
#include "vcs/repo_init.h"
#include "vcs/revision.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"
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

// git from the search path in repoRoot, never through the runner: the push path must not
// depend on the runner's fallback folders.
Result<platform::RunResult> startGit(Context ctx, std::string_view repoRoot,
                                     const std::vector<std::string>& args, std::optional<std::string> input,
                                     bool merge) {
  std::vector<std::string> argv = {"git", "-C", std::string(repoRoot)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.merge_stderr = merge;
  opts.git_clean_env = true;
  opts.stdin_data = std::move(input);
  opts.stop = ctx;
  return platform::Run(argv, opts);
}

// Failure text "<what>: <cause>\n<trimmed output>", keeping the cause in the chain.
Result<std::string> outputOrError(const std::string& what, Result<platform::RunResult> r) {
  if (!r) return Fail(WrapText(what + ": " + r.error().message + "\n", r.error()));
  if (!r->ok()) {
    Error cause = ExitError(*r);
    std::string detail = TrimSpace(r->err.empty() ? r->out : r->err);
    return Fail(WrapText(what + ": " + cause.message + "\n" + detail, cause));
  }
  return std::move(r->out);
}

std::string lastRevisionID(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  return ids.empty() ? std::string() : ids.back();
}

std::string joinedLines(const std::vector<std::string>& shas) {
  std::string input;
  for (const auto& sha : shas) {
    input += sha;
    input += '\n';
  }
  return input;
}

// Message and patch of every commit in one `git log`. Each commit's record starts with a
// header naming the expected id, so a patch can never be mistaken for the next record.
// Merges get git show's dense combined diff and root commits their full diff, as show does.
Result<std::vector<std::pair<std::string, std::string>>> messagesAndPatches(
    Context ctx, std::string_view repoRoot, const std::vector<std::string>& shas) {
  static constexpr std::string_view kMark = "\x01vorn-commit ";
  auto out = outputOrError(
      "git log",
      startGit(ctx, repoRoot,
               {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature", "--no-walk=unsorted",
                "--stdin", "--root", "--cc", "--patch", "--format=%x00%x01vorn-commit %H%x00%B%x00"},
               joinedLines(shas), false));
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
  auto out = outputOrError("git diff-tree", startGit(ctx, repoRoot,
                                                     {"-c", "color.ui=never", "diff-tree", "--no-color",
                                                      "--stdin", "-r", "--name-only", "-z"},
                                                     joinedLines(shas), false));
  if (!out) return Fail(out.error());
  std::vector<std::vector<std::string>> files(shas.size());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < shas.size(); ++i) index.emplace(shas[i], i);
  std::optional<size_t> current;
  for (auto& token : base::Split(*out, std::string_view("\0", 1))) {
    if (token.empty()) continue;
    // Ids come in input order, so only a later commit's id can start a new list.
    if (auto it = index.find(token); it != index.end() && (!current || it->second > *current)) {
      current = it->second;
      continue;
    }
    if (!current) return Fail("git diff-tree: unexpected output");
    files[*current].push_back(std::move(token));
  }
  return files;
}

Result<std::vector<PushedCommit>> describeAll(Context ctx, std::string_view repoRoot,
                                              const std::vector<std::string>& shas) {
  std::vector<PushedCommit> commits;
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
  for (size_t i = 0; i < shas.size(); ++i) {
    PushedCommit c;
    c.CommitID = shas[i];
    c.Message = TrimSpace((*bodies)[i].first);
    c.RevisionID = lastRevisionID(c.Message);
    c.Files = std::move((*files)[i]);
    if ((*bodies)[i].second.size() <= maxPushedCommitPatchBytes) c.Patch = std::move((*bodies)[i].second);
    commits.push_back(std::move(c));
  }
  return commits;
}

}  // namespace

Result<std::string> gitCombined(Context ctx, std::string_view repoRoot,
                                const std::vector<std::string>& args) {
  return outputOrError("git " + base::Join(args, " "), startGit(ctx, repoRoot, args, std::nullopt, false));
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
                                                          std::string_view refRange) {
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
  auto listed = startGit(ctx, root, args, std::nullopt, false);
  if (!listed)
    return Fail(WrapText("git rev-list " + range + ": " + listed.error().message + "\n", listed.error()));
  if (!listed->ok()) {
    Error cause = ExitError(*listed);
    return Fail(
        WrapText("git rev-list " + range + ": " + cause.message + "\n" + TrimSpace(listed->err), cause));
  }
  std::vector<std::string> shas = splitLines(TrimSpace(listed->out));
  if (shas.size() > maxPushedCommits)
    shas.erase(shas.begin(), shas.end() - static_cast<std::ptrdiff_t>(maxPushedCommits));
  return describeAll(ctx, root, shas);
}

Result<std::map<std::string, std::string>> findCommitsByRevisionIDs(
    const Service& svc, Context ctx, std::string_view repoRoot, const std::vector<std::string>& revisionIDs) {
  std::map<std::string, std::string> found;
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
    std::vector<std::string> args = {"-c",         "color.ui=never",      "log",
                                     "--no-color", "--no-show-signature", "--all",
                                     "-z",         "--format=%H%x00%B",   "--fixed-strings"};
    for (size_t i = start; i < stop; ++i) {
      args.push_back("--grep");
      args.push_back(lines[i]);
    }
    RunOutput out = svc.runner().RunStdout(ctx, std::string(repoRoot), "git", args);
    if (!out.ok()) return Fail(std::move(*out.error));
    // Records "<id>\0<message>" separated by NUL, newest first in git's walk order.
    auto tokens = base::Split(out.text, std::string_view("\0", 1));
    for (size_t t = 0; t + 1 < tokens.size(); t += 2) {
      std::string commit = TrimSpace(tokens[t]);
      const std::string& message = tokens[t + 1];
      for (size_t i = start; i < stop; ++i) {
        if (found.contains(ids[i])) continue;
        if (message.find(lines[i]) != std::string::npos) found.emplace(ids[i], commit);
      }
    }
  }
  return found;
}

Result<std::string> findCommitByRevisionID(const Service& svc, Context ctx, std::string_view repoRoot,
                                           std::string_view revisionID) {
  auto found = findCommitsByRevisionIDs(svc, ctx, repoRoot, {std::string(revisionID)});
  if (!found) return Fail(found.error());
  auto it = found->find(TrimSpace(revisionID));
  return it == found->end() ? std::string() : it->second;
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
  const int64_t repo_id = (*row)->ID;

  StackWalks walks(svc, ctx, repo);
  std::set<int64_t> touched;  // changes moved or recorded
  std::vector<std::string> errors;
  // The pushed branch back to its base, not only the pushed range: commits pushed earlier
  // while vorn could not record them, and changes a rewrite left behind, are caught up. Its
  // walk also answers for the range's ids it met.
  std::set<std::string> on_branch;
  if (const std::string branch = TrimSpace(pushedBranch); !branch.empty()) {
    auto gap = UnrecordedBranchCommits(svc, ctx, repo, *store, repo_id, branch, walks, &on_branch);
    int healed = 0;
    if (!gap) {
      on_branch.clear();
      errors.push_back("check " + branch + ": " + gap.error().message);
    } else if (auto st =
                   RecordUnrecordedCommits(svc, ctx, repo, *store, repo_id, branch, *gap, walks, healed);
               !st) {
      errors.push_back(st.error().message);
    }
    restored += healed;
  }
  std::vector<std::string> rest;
  for (const auto& raw : revisionIDs)
    if (std::string id = TrimSpace(raw); !id.empty() && !on_branch.contains(id))
      rest.push_back(std::move(id));

  // One walk finds the commits of every other id; its failure is every id's lookup error.
  auto commits = rest.empty() ? Result<std::map<std::string, std::string>>{}
                              : findCommitsByRevisionIDs(svc, ctx, repo.RootPath, rest);
  for (const auto& id : rest) {
    auto change = store->FindChangeByJJChangeID(repo_id, id);
    if (!change) return Fail(change.error());
    if (!commits) {
      errors.push_back("find revision " + id + ": " + commits.error().message);
      continue;
    }
    auto found = commits->find(id);
    if (found == commits->end() || found->second.empty()) {
      errors.push_back("find revision " + id + ": no matching commit");
      continue;
    }
    const std::string& commit = found->second;
    if (change->has_value()) {
      if (TrimSpace((*change)->CurrentCommitID) == TrimSpace(commit)) continue;
      // A copy (cherry-pick, commit -C) carries the id too: the change follows only when its
      // own commit left its branch.
      auto on_branch = walks.onItsBranch(*store, (*change)->ID, (*change)->CurrentCommitID);
      if (!on_branch) {
        errors.push_back("recover revision " + id + " commit oid: " + on_branch.error().message);
        continue;
      }
      if (*on_branch) continue;
      auto moved = store->UpdateChangeCommitID((*change)->ID, commit, base::timeutil::NowMillis());
      if (moved) {
        ++restored;
        touched.insert((*change)->ID);
      } else {
        errors.push_back("recover revision " + id + " commit oid: " + moved.error().message);
      }
      continue;
    }
    PendingCommitContext pending;
    pending.WorktreeRoot = repo.RootPath;
    pending.GitCommonDir = repo.GitCommonDir;
    auto recorded = RecordGitCommit(svc, ctx, repo, commit, pending);
    if (!recorded) {
      errors.push_back("recover revision " + id + ": " + recorded.error().message);
      continue;
    }
    ++restored;
    if (auto row = store->FindChangeByJJChangeID(repo_id, id); row && row->has_value())
      touched.insert((*row)->ID);
  }

  // The stacks follow their branches: the checked-out one (a merge made there is recorded
  // only now) and those listing a change that moved or was recorded.
  std::set<std::string> bookmarks;
  if (repo.BranchName && !base::IsBlank(*repo.BranchName)) bookmarks.insert(*repo.BranchName);
  if (!base::IsBlank(pushedBranch)) bookmarks.insert(pushedBranch);
  for (int64_t change_id : touched)
    if (auto stacks = store->ListStacksByChangeID(change_id); stacks)
      for (const auto& s : *stacks)
        if (!s.BookmarkName.empty()) bookmarks.insert(s.BookmarkName);
  for (const auto& bookmark : bookmarks)
    if (auto synced = walks.sync(*store, repo_id, bookmark); !synced)
      errors.push_back("stack " + bookmark + ": " + synced.error().message);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

Result<int> AttachSessionsFromHunkLinks(Context ctx, const RepoInfo& repo,
                                        const std::vector<capture::matcher::HunkLink>& links) {
  AgentSessionsByCommit grouped = agentSessionsByCommit(links);
  if (grouped.order.empty()) return 0;
  int count = 0;
  auto attempt = [&]() -> Status {
    auto store = openStore();
    if (!store) return Fail(store.error());
    StoreCloser closer{*store};
    storage::TuneForHook(store->db());  // runs in the pre-push hook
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
