#include "vcs/record_heal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/sqlite.h"
#include "vcs/commit_record.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/push_services.h"
#include "vcs/revision.h"
#include "vcs/stack_naming.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::vcs {

using base::TrimSpace;

bool couldBeRevisionID(std::string_view id) {
  if (id.size() != 22) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  // 128 bits fill 21 characters and the two high bits of the last: its four low bits are zero.
  return std::string_view("AQgw").find(id.back()) != std::string_view::npos;
}

namespace {

bool wordIs(std::string_view action, std::string_view word) {
  return action == word ||
         (action.starts_with(word) && action.size() > word.size() && action[word.size()] == ' ');
}

// The action of a reflog message ("commit (amend)", "rebase -i (pick)", "pull --rebase (finish)")
// and what follows its ": ".
std::pair<std::string_view, std::string_view> reflogAction(std::string_view message) {
  size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return {message, {}};
  return {message.substr(0, colon), message.substr(colon + 2)};
}

// The sequencer's step of an action ("pick" of "rebase (pick)"); empty for none.
std::string_view sequencerStep(std::string_view action) {
  if (!action.ends_with(')')) return {};
  size_t open = action.rfind('(');
  if (open == std::string_view::npos) return {};
  return action.substr(open + 1, action.size() - open - 2);
}

}  // namespace

bool reflogEntryMakesCommit(std::string_view message) {
  auto [action, detail] = reflogAction(message);
  // commit, commit (initial), commit (amend), commit (merge), commit (cherry-pick)
  if (wordIs(action, "commit")) return true;
  if (wordIs(action, "cherry-pick") || wordIs(action, "revert") || wordIs(action, "am")) return true;
  if (std::string_view step = sequencerStep(action); !step.empty())
    return step == "pick" || step == "reword" || step == "edit" || step == "squash" || step == "fixup" ||
           step == "continue";
  // A merge makes a commit unless it only moved the branch; git writes that word untranslated.
  if (wordIs(action, "merge") || wordIs(action, "pull")) return !detail.starts_with("Fast-forward");
  return false;
}

std::string MadeHere::branchOf(std::string_view commit) const {
  auto it = made_.find(std::string(commit));
  return it == made_.end() ? std::string() : it->second;
}

void MadeHere::addLog(std::string_view text, std::string_view branch) {
  std::vector<std::string> picks;  // made on a detached HEAD since its rebase started
  for (const auto& line : base::Split(text, "\n")) {
    // "<old> <new> <name> <<email>> <time> <zone>\t<message>"
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) continue;
    std::string commit = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!isFullObjectID(commit) || commit.find_first_not_of('0') == std::string::npos) continue;
    size_t tab = line.find('\t', sp2);
    std::string_view message =
        tab == std::string::npos ? std::string_view() : std::string_view(line).substr(tab + 1);
    if (!branch.empty()) {
      // A branch's own log names the branch: it wins over what a HEAD's log could tell.
      if (reflogEntryMakesCommit(message)) made_[commit] = std::string(branch);
      continue;
    }
    auto [action, detail] = reflogAction(message);
    std::string_view step = sequencerStep(action);
    if (reflogEntryMakesCommit(message)) {
      made_.try_emplace(commit, "");
      if (!step.empty()) picks.push_back(commit);
    } else if (step == "finish" || step == "abort") {
      constexpr std::string_view kReturning = "returning to refs/heads/";
      if (detail.starts_with(kReturning))
        for (const auto& p : picks)
          if (auto it = made_.find(p); it != made_.end() && it->second.empty())
            it->second = std::string(detail.substr(kReturning.size()));
      picks.clear();
    } else if (step == "start") {
      picks.clear();
    }
  }
}

namespace {

// What one reflog read may hold; a longer log is left to git.
constexpr size_t kMaxReflogBytes = size_t{64} << 20;

// A reflog file's text: nullopt for no such file, false in ok for anything git would judge (a
// link, a file that is not regular, one too long).
std::optional<std::string> reflogText(const std::string& path, bool& ok) {
  auto text =
      base::files::ReadRegularLimit(path, kMaxReflogBytes + 1, base::files::RegularFile::Links::kRefuse);
  if (!text) {
    if (!text.error().Is(ErrorKind::kNotFound)) ok = false;
    return std::nullopt;
  }
  if (text->size() > kMaxReflogBytes) {
    ok = false;
    return std::nullopt;
  }
  return std::move(*text);
}

// The logs of the local branches, into logs (branch, text).
bool branchLogs(const std::string& common, std::vector<std::pair<std::string, std::string>>& logs) {
  return eachFileUnder(common + "/logs", "refs/heads", [&](const std::string& name) {
    bool ok = true;
    auto text = reflogText(common + "/logs/" + name, ok);
    if (text) logs.emplace_back(name.substr(std::string_view("refs/heads/").size()), std::move(*text));
    return ok;
  });
}

// The logs of every worktree's HEAD; empty where the refs are not plain files.
std::vector<std::string> headLogPaths(const std::string& common) {
  if (common.empty() || base::files::Exists(common + "/reftable")) return {};
  std::vector<std::string> heads = {common + "/logs/HEAD"};
  if (auto worktrees = base::files::ReadDir(common + "/worktrees"))
    for (const auto& e : *worktrees)
      if (e.is_dir) heads.push_back(common + "/worktrees/" + e.name + "/logs/HEAD");
  return heads;
}

bool readReflogFiles(const std::string& common, MadeHere& made) {
  const std::vector<std::string> heads = headLogPaths(common);
  if (heads.empty()) return false;
  std::vector<std::string> head_logs;
  for (const auto& path : heads) {
    bool ok = true;
    auto text = reflogText(path, ok);
    if (!ok) return false;
    if (text) head_logs.push_back(std::move(*text));
  }
  std::vector<std::pair<std::string, std::string>> logs;
  if (!branchLogs(common, logs)) return false;
  // The HEADs first: a branch's own log then names the branch of what was made on it.
  for (const auto& text : head_logs) made.addLog(text, "");
  for (const auto& [branch, text] : logs) made.addLog(text, branch);
  return true;
}

}  // namespace

bool MadeHere::LogMade(std::string_view text, std::string_view commit) {
  if (commit.empty()) return false;
  for (size_t from = text.size(); from > 0;) {
    size_t at = text.rfind(commit, from - 1);
    if (at == std::string_view::npos) return false;
    from = at;
    // "<old> <new> …\t<message>": only the new commit of an entry counts.
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t sp1 = text.find(' ', start);
    if (sp1 == std::string_view::npos || sp1 + 1 != at) continue;
    if (at + commit.size() >= text.size() || text[at + commit.size()] != ' ') continue;
    size_t eol = text.find('\n', at);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos && reflogEntryMakesCommit(line.substr(tab + 1))) return true;
  }
  return false;
}

std::optional<bool> MadeHere::HoldsFromFiles(const std::string& common, std::string_view commit) {
  return ReflogSearch(common).made(commit);
}

bool ReflogSearch::load(bool branches) {
  if (unreadable_) return false;
  if (!branches) {
    if (heads_) return true;
    const std::vector<std::string> heads = headLogPaths(common_);
    unreadable_ = heads.empty();
    std::vector<std::string> texts;
    for (size_t i = 0; i < heads.size() && !unreadable_; ++i) {
      bool ok = true;
      auto text = reflogText(heads[i], ok);
      unreadable_ = !ok;
      if (text) texts.push_back(std::move(*text));
    }
    if (!unreadable_) heads_ = std::move(texts);
    return !unreadable_;
  }
  if (branches_) return true;
  branches_.emplace();
  const bool ok = eachFileUnder(common_ + "/logs", "refs/heads", [&](const std::string& name) {
    bool read = true;
    auto text = reflogText(common_ + "/logs/" + name, read);
    if (text) branches_->push_back(std::move(*text));
    return read;
  });
  if (!ok) unreadable_ = true;
  return ok;
}

std::optional<bool> ReflogSearch::made(std::string_view commit) {
  if (!load(false)) return std::nullopt;
  for (const auto& text : *heads_)
    if (MadeHere::LogMade(text, commit)) return true;
  if (!load(true)) return std::nullopt;
  for (const auto& text : *branches_)
    if (MadeHere::LogMade(text, commit)) return true;
  return false;
}

namespace {

// The newest entry of a reflog's text: its new commit, its time (Unix seconds) and whether it
// made that commit; nullopt for a log without a well-formed last entry.
struct LastEntry {
  std::string commit;
  int64_t time = 0;
  bool made = false;
};
std::optional<LastEntry> lastEntryOf(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const size_t eol = text.rfind('\n');
  const std::string_view line = text.substr(eol == std::string_view::npos ? 0 : eol + 1);
  // "<old> <new> <name> <<email>> <time> <zone>\t<message>"
  const size_t tab = line.find('\t');
  const std::string_view head = line.substr(0, tab);
  const size_t sp1 = head.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = head.find(' ', sp1 + 1);
  const size_t zone = head.rfind(' ');
  if (sp2 == std::string_view::npos || zone == std::string_view::npos || zone <= sp2) return std::nullopt;
  const size_t when = head.rfind(' ', zone - 1);
  if (when == std::string_view::npos || when < sp2) return std::nullopt;
  LastEntry e;
  e.commit = std::string(head.substr(sp1 + 1, sp2 - sp1 - 1));
  auto t = base::ParseInt(head.substr(when + 1, zone - when - 1));
  if (!isFullObjectID(e.commit) || !t) return std::nullopt;
  e.time = *t;
  e.made = tab != std::string_view::npos && reflogEntryMakesCommit(line.substr(tab + 1));
  return e;
}

}  // namespace

std::optional<std::set<std::string>> CommitsJustMade(const std::string& common, int64_t now_ms,
                                                     std::chrono::milliseconds window) {
  const std::vector<std::string> heads = headLogPaths(common);
  if (heads.empty()) return std::nullopt;
  std::set<std::string> out;
  if (window.count() <= 0) return out;
  for (const auto& path : heads) {
    bool ok = true;
    auto text = reflogText(path, ok);
    if (!ok) return std::nullopt;
    if (!text) continue;
    auto last = lastEntryOf(*text);
    if (!last || !last->made) continue;
    // A reflog's time is the committer's: a commit dated ahead of the clock is not recent.
    const int64_t age_ms = now_ms - last->time * 1000;
    if (age_ms >= -999 && age_ms <= window.count()) out.insert(last->commit);
  }
  return out;
}

std::optional<MadeHere> MadeHere::FromFiles(const std::string& common) {
  MadeHere made;
  if (!readReflogFiles(common, made)) return std::nullopt;
  return made;
}

MadeHere MadeHere::Read(const Service& svc, Context ctx, const RepoInfo& repo) {
  MadeHere made;
  if (readReflogFiles(repo.GitCommonDir, made)) return made;
  made = MadeHere();
  // git's own reading, newest first: "<commit>\0<log>@{n}\0<message>" per entry.
  RunOutput out = svc.runner().RunStdout(
      ctx, repo.RootPath, "git",
      {"log", "--walk-reflogs", "--no-color", "-z", "--format=%H%x00%gD%x00%gs", "--branches", "HEAD", "--"});
  if (!out.ok()) return made;
  auto tokens = base::Split(out.text, std::string_view("\0", 1));
  std::vector<std::pair<std::string, std::string>> branch_entries;
  for (size_t t = 0; t + 2 < tokens.size(); t += 3) {
    std::string commit = TrimSpace(tokens[t]);
    std::string selector = tokens[t + 1];
    if (!isFullObjectID(commit) || !reflogEntryMakesCommit(tokens[t + 2])) continue;
    size_t at = selector.rfind("@{");
    std::string log = at == std::string::npos ? selector : selector.substr(0, at);
    if (log == "HEAD")
      made.made_.try_emplace(commit, "");
    else
      branch_entries.emplace_back(commit, localBranchName(log));
  }
  for (auto& [commit, branch] : branch_entries) made.made_[commit] = std::move(branch);
  return made;
}

Result<RefTips> ReadRefTips(const Service& svc, Context ctx, const RepoInfo& repo) {
  if (auto tips = refTipsFromFiles(repo.GitCommonDir)) return std::move(*tips);
  RunOutput out = svc.runner().RunStdout(
      ctx, repo.RootPath, "git",
      {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/remotes/"});
  if (!out.ok()) return Fail(std::move(*out.error));
  RefTips tips;
  for (const auto& line : splitLines(out.text)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string id = line.substr(0, sp), name = line.substr(sp + 1);
    if (!isFullObjectID(id)) continue;
    if (name.starts_with("refs/heads/")) {
      tips.branches[name.substr(11)] = id;
    } else if (!name.ends_with("/HEAD")) {
      tips.remotes[name.substr(13)] = id;
      tips.remote_commits.insert(id);
    }
  }
  return tips;
}

bool recordMissedHere(const Service& svc, Context ctx, const RepoInfo& repo, std::string_view commit,
                      std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (ids.empty() || !couldBeRevisionID(ids.back())) return false;
  const std::string c = TrimSpace(commit);
  if (const std::optional<bool> made_here = MadeHere::HoldsFromFiles(repo.GitCommonDir, c)) return *made_here;
  return MadeHere::Read(svc, ctx, repo).contains(c);
}

namespace {

struct Walked {
  std::vector<std::string> parents;
  std::string message;  // trimmed
};

// One log over the unpublished commits of some branches: each "<id>\0<parents>\0<message>".
struct WalkResult {
  std::unordered_map<std::string, Walked> commits;
  bool cut = false;  // the limit stopped it
};

// "<id>\0<parents>\0<message>" records of a log, by id.
std::unordered_map<std::string, Walked> parseRecords(std::string_view text) {
  std::unordered_map<std::string, Walked> out;
  auto tokens = base::Split(text, std::string_view("\0", 1));
  for (size_t t = 0; t + 2 < tokens.size(); t += 3) {
    std::string commit = TrimSpace(tokens[t]);
    if (isFullObjectID(commit))
      out.try_emplace(std::move(commit), Walked{base::Fields(tokens[t + 1]), TrimSpace(tokens[t + 2])});
  }
  return out;
}

Result<WalkResult> walkUnpublished(const Service& svc, Context ctx, const RepoInfo& repo,
                                   const std::vector<std::string>& tips,
                                   const std::vector<std::string>& exclusions, size_t limit) {
  WalkResult w;
  if (tips.empty()) return w;
  std::vector<std::string> args = {"-c",
                                   "color.ui=never",
                                   "log",
                                   "--no-color",
                                   "--no-show-signature",
                                   "-z",
                                   "--format=%H%x00%P%x00%B",
                                   "--ignore-missing"};
  if (limit > 0) args.push_back("--max-count=" + std::to_string(limit));
  // --stdin before --not: the tips read there are what the walk starts at.
  args.push_back("--stdin");
  args.push_back("--not");
  args.push_back("--remotes");
  std::string input;
  for (const auto& t : tips) input += t + "\n";
  for (const auto& e : exclusions) input += "^" + e + "\n";
  args.push_back("--");
  RunOutput out = svc.runner().RunWithStdin(ctx, repo.RootPath, "git", input, args);
  if (!out.ok()) return Fail(std::move(*out.error));
  w.commits = parseRecords(out.text);
  w.cut = limit > 0 && w.commits.size() >= limit;
  return w;
}

// walkUnpublished's answer from the push's walk of its tips, without git: where each start is
// in that walk or published, and each exclusion (a local branch or a commit) is in it,
// published or gone. Anything else may reach into the walk from outside it: git is asked.
std::optional<WalkResult> fromPushWalk(const UnpublishedWalk& walk, const RefTips& tips,
                                       const std::string& root, const std::vector<std::string>& starts,
                                       const std::vector<std::string>& exclusions) {
  // An exclusion below the commits the walk borders on (which a remote-tracking branch holds)
  // is held too and leaves out nothing more; a few hundred commits are looked at, from the
  // object files, and then git is asked.
  std::optional<std::set<std::string>> below;
  auto published = [&](const std::string& commit) {
    if (tips.remote_commits.contains(commit)) return true;
    if (!below) {
      below.emplace();
      auto reader = GitObjectReader::Open(root);
      if (!reader) return false;
      std::vector<std::string> todo;
      for (const auto& [id, c] : walk.commits())
        for (const auto& p : c.Parents)
          if (!walk.find(p) && below->insert(p).second) todo.push_back(p);
      constexpr size_t kLooked = 512;
      while (!todo.empty() && below->size() < kLooked) {
        auto c = reader->commit(todo.back());
        todo.pop_back();
        if (!c) break;
        for (const auto& p : c->parents)
          if (below->insert(p).second) todo.push_back(p);
      }
    }
    return below->contains(commit);
  };
  std::vector<std::string> from, without;
  for (const auto& s : starts) {
    if (walk.find(s))
      from.push_back(s);
    else if (!tips.remote_commits.contains(s))
      return std::nullopt;
  }
  for (const auto& e : exclusions) {
    std::string commit = e;
    if (e.starts_with("refs/heads/")) {
      auto it = tips.branches.find(e.substr(std::string_view("refs/heads/").size()));
      if (it == tips.branches.end()) continue;  // gone: --ignore-missing
      commit = it->second;
    }
    if (walk.find(commit))
      without.push_back(commit);
    else if (!published(commit))
      return std::nullopt;
  }
  WalkResult w;
  for (const auto& c : walk.Reachable(from, without)) {
    const auto* found = walk.find(c);
    w.commits.try_emplace(c, Walked{found->Parents, TrimSpace(found->Message)});
  }
  return w;
}

// What one branch's heal walks: its tip, and what its stack's walk leaves out.
struct Plan {
  std::string name;
  storage::Stack stack;
  std::string tip;   // the commit the walk starts at
  std::string base;  // a topic's base branch; empty for a branch that is its own base
  std::string base_commit;
  size_t group = 0;
};

std::optional<std::string> lastIDOf(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (ids.empty()) return std::nullopt;
  return ids.back();
}

std::string subjectOf(std::string_view message) { return TrimSpace(message.substr(0, message.find('\n'))); }

std::optional<std::string> revisionOf(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (ids.empty() || !couldBeRevisionID(ids.back())) return std::nullopt;
  return ids.back();
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> parseDiffTreeStdin(
    std::string_view out, const std::vector<std::string>& shas) {
  std::vector<std::vector<std::string>> files(shas.size());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < shas.size(); ++i) index.emplace(shas[i], i);
  std::optional<size_t> current;
  for (auto& token : base::Split(out, std::string_view("\0", 1))) {
    if (token.empty()) continue;
    // Ids come in input order, so only a later commit's id can start a new list.
    if (auto it = index.find(token); it != index.end() && (!current || it->second > *current)) {
      current = it->second;
      continue;
    }
    if (!current) return std::nullopt;
    files[*current].push_back(std::move(token));
  }
  return files;
}

namespace {

Result<std::vector<std::vector<std::string>>> filesByDiffTree(const Service& svc, Context ctx,
                                                              const std::string& root,
                                                              const std::vector<std::string>& shas) {
  RunOutput out = svc.runner().RunWithStdin(
      ctx, root, "git", joinLines(shas),
      {"-c", "color.ui=never", "diff-tree", "--no-color", "--stdin", "-r", "--name-only", "-z"});
  if (!out.ok()) return Fail(std::move(*out.error));
  auto files = parseDiffTreeStdin(out.text, shas);
  if (!files) return Fail("git diff-tree: unexpected output");
  return std::move(*files);
}

// The "<id>\0<parents>\0<message>" records of the given commits, from one git call.
Result<std::unordered_map<std::string, Walked>> commitRecords(const Service& svc, Context ctx,
                                                              const std::string& root,
                                                              const std::vector<std::string>& shas) {
  if (shas.empty()) return std::unordered_map<std::string, Walked>{};
  RunOutput out = svc.runner().RunWithStdin(
      ctx, root, "git", joinLines(shas),
      {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature", "-z", "--no-walk=unsorted",
       "--ignore-missing", "--stdin", "--format=%H%x00%P%x00%B", "--"});
  if (!out.ok()) return Fail(std::move(*out.error));
  return parseRecords(out.text);
}

// Of commits, those a local branch still holds, from one walk that stops at every branch.
Result<std::set<std::string>> onSomeBranch(const Service& svc, Context ctx, const std::string& root,
                                           const std::vector<std::string>& commits) {
  RunOutput out =
      svc.runner().RunWithStdin(ctx, root, "git", joinLines(commits),
                                {"rev-list", "--ignore-missing", "--stdin", "--not", "--branches"});
  if (!out.ok()) return Fail(std::move(*out.error));
  std::unordered_set<std::string> off;
  for (const auto& line : splitLines(out.text)) off.insert(TrimSpace(line));
  std::set<std::string> on;
  for (const auto& c : commits)
    if (!off.contains(c)) on.insert(c);
  return on;
}

}  // namespace

Result<std::vector<BranchGap>> FindUnrecordedCommits(const Service& svc, Context ctx, const HealRepo& heal,
                                                     const std::vector<std::string>& branches, size_t limit) {
  std::vector<BranchGap> gaps;
  const RepoInfo& repo = heal.repo;
  storage::Store& store = heal.store;
  std::vector<std::string> names;
  for (const auto& b : branches) {
    std::string name = localBranchName(b);
    if (name.empty() || looksLikeOption(name) || std::find(names.begin(), names.end(), name) != names.end())
      continue;
    names.push_back(std::move(name));
  }
  for (const auto& n : names) gaps.push_back({n, {}, false});
  // A rebase still running records its picks when it is done.
  if (names.empty() || rebaseStateOf(repo.GitDir).in_progress) return gaps;
  auto gapOf = [&](std::string_view name) -> std::optional<size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
  };

  std::optional<RefTips> read_tips;
  const RefTips* tips = heal.tips;
  if (!tips) {
    auto t = ReadRefTips(svc, ctx, repo);
    if (!t) return Fail(t.error());
    read_tips = std::move(*t);
    tips = &*read_tips;
  }
  auto stacks = store.ListStacksByRepoID(heal.repo_id);
  if (!stacks) return Fail(stacks.error());
  std::unordered_map<std::string, const storage::Stack*> by_bookmark;
  for (const auto& s : *stacks) by_bookmark.try_emplace(s.BookmarkName, &s);

  // The walks: a branch at a published tip, or gone, has nothing unpublished to walk.
  std::vector<Plan> plans;
  std::string default_base;
  for (const auto& name : names) {
    auto tip = tips->branches.find(name);
    if (tip == tips->branches.end() || tips->remote_commits.contains(tip->second)) continue;
    Plan p;
    p.name = name;
    p.tip = tip->second;
    if (auto it = by_bookmark.find(name); it != by_bookmark.end()) {
      p.stack = *it->second;
    } else {
      if (default_base.empty()) default_base = publicStackBaseRef(svc, ctx, repo, defaultStackBaseRef(repo));
      p.stack.BookmarkName = name;
      p.stack.BaseRef = default_base;
    }
    const std::string base = cleanRefName(p.stack.BaseRef);
    const bool on_base = base.empty() || name == base || name == baseCheckoutRef(p.stack.BaseRef);
    if (!on_base && !looksLikeOption(base)) p.base = base;
    if (isFullObjectID(TrimSpace(p.stack.BaseCommitID))) p.base_commit = TrimSpace(p.stack.BaseCommitID);
    plans.push_back(std::move(p));
  }

  // A stack's base commit bounds its walk (the fork point, however far the default branch has
  // moved since) unless it is one of the stack's own members (a root commit recorded on the base
  // branch itself).
  {
    std::vector<std::string> bases;
    for (const auto& p : plans)
      if (!p.base_commit.empty()) bases.push_back(p.base_commit);
    auto members = store.ListStackMembersAtCommits(heal.repo_id, bases);
    if (!members) return Fail(members.error());
    std::set<std::pair<int64_t, std::string>> member(members->begin(), members->end());
    for (auto& p : plans)
      if (p.stack.ID != 0 && member.contains({p.stack.ID, p.base_commit})) p.base_commit.clear();
  }

  // One walk per base: the branches on one base leave out the same commits (the base branch and
  // the fork points on it), so they share the walk.
  std::vector<std::string> group_bases;
  for (auto& p : plans) {
    auto it = std::find(group_bases.begin(), group_bases.end(), p.base);
    p.group = static_cast<size_t>(it - group_bases.begin());
    if (it == group_bases.end()) group_bases.push_back(p.base);
  }
  std::vector<WalkResult> walks(group_bases.size());
  bool cut = false;
  for (size_t g = 0; g < group_bases.size(); ++g) {
    std::vector<std::string> starts, exclusions;
    if (!group_bases[g].empty()) exclusions.push_back("refs/heads/" + group_bases[g]);
    for (const auto& p : plans) {
      if (p.group != g) continue;
      starts.push_back(p.tip);
      if (!p.base_commit.empty()) exclusions.push_back(p.base_commit);
    }
    std::optional<WalkResult> known;
    if (limit == 0 && heal.unpublished)
      known = fromPushWalk(*heal.unpublished, *tips, repo.RootPath, starts, exclusions);
    if (!known) {
      auto w = walkUnpublished(svc, ctx, repo, starts, exclusions, limit);
      if (!w) return Fail(w.error());
      known = std::move(*w);
    }
    cut = cut || known->cut;
    walks[g] = std::move(*known);
  }

  std::vector<std::pair<size_t, UnrecordedCommit>> lines, published;
  std::unordered_set<std::string> walked;
  for (const auto& w : walks)
    for (const auto& [c, f] : w.commits) walked.insert(c);
  auto candidate = [](const std::string& commit, const std::string& id, const Walked& f, bool pub) {
    return UnrecordedCommit{commit, id, f.parents, f.message, f.parents.size() > 1, pub};
  };
  // Each branch's first-parent line through its walk, oldest first. Where the line is the
  // stack's whole walk (it ends at the root, or at a commit the stack's walk leaves out too: its
  // base or its fork point), the stack's sync need not walk it again; the other ends git judges
  // below, one call per base.
  std::vector<std::pair<size_t, std::string>> open_ends;  // (plan, the commit below its line)
  for (size_t pi = 0; pi < plans.size(); ++pi) {
    const Plan& p = plans[pi];
    const auto& w = walks[p.group].commits;
    const size_t gi = *gapOf(p.name);
    std::vector<std::string> line;
    bool ended = false, merges = false;
    for (std::string at = p.tip;;) {
      auto it = w.find(at);
      if (it == w.end()) break;
      line.push_back(at);
      merges = merges || it->second.parents.size() > 1;
      if (it->second.parents.empty()) {
        ended = true;
        break;
      }
      at = it->second.parents.front();
    }
    // Cut short, the line may go on below what was walked.
    gaps[gi].AtLeast = cut && !ended && !line.empty();
    for (auto c = line.rbegin(); c != line.rend(); ++c) {
      const Walked& f = w.at(*c);
      if (auto id = revisionOf(f.message)) {
        gaps[gi].Seen.insert(*id);
        // What no remote holds any more (a teammate's branch deleted, squash-merged or
        // force-pushed since it was fetched) is still theirs: only the reflog says what is ours.
        if (heal.made_here.contains(*c)) lines.emplace_back(gi, candidate(*c, *id, f, false));
      }
    }
    // A topic's merges add to its stack's walk what they brought.
    if (cut || (merges && !p.base.empty())) continue;
    gaps[gi].StackID = p.stack.ID;
    gaps[gi].Walk.emplace(line.rbegin(), line.rend());
    if (ended) continue;
    const std::string below = line.empty() ? p.tip : w.at(line.back()).parents.front();
    const std::string remote =
        firstNonEmpty({TrimSpace(p.stack.RemoteName.value_or("")), repoRemoteName(repo)});
    auto at = [](const std::map<std::string, std::string>& refs, const std::string& name) {
      auto it = refs.find(name);
      return it == refs.end() ? std::string() : it->second;
    };
    if (below == p.base_commit || (!p.base.empty() && (below == at(tips->branches, p.base) ||
                                                       below == at(tips->remotes, remote + "/" + p.base))))
      continue;
    // Another remote-tracking branch's tip (the branch pushed before): the stack's walk goes on.
    if (tips->remote_commits.contains(below)) {
      gaps[gi].Walk.reset();
      gaps[gi].StackID = 0;
      continue;
    }
    open_ends.emplace_back(pi, below);
  }
  for (size_t g = 0; g < group_bases.size(); ++g) {
    std::vector<std::string> input, args = {"rev-list", "--ignore-missing", "--stdin", "--not"};
    std::set<std::string> remotes, fork_points;
    for (const auto& [pi, below] : open_ends) {
      const Plan& p = plans[pi];
      if (p.group != g) continue;
      input.push_back(below);
      if (!p.base_commit.empty()) fork_points.insert(p.base_commit);
      const std::string remote =
          firstNonEmpty({TrimSpace(p.stack.RemoteName.value_or("")), repoRemoteName(repo)});
      if (!p.base.empty() && !looksLikeOption(remote))
        remotes.insert("refs/remotes/" + remote + "/" + p.base);
    }
    if (input.empty()) continue;
    if (!group_bases[g].empty()) args.push_back("refs/heads/" + group_bases[g]);
    args.insert(args.end(), fork_points.begin(), fork_points.end());
    args.insert(args.end(), remotes.begin(), remotes.end());
    RunOutput out = svc.runner().RunWithStdin(ctx, repo.RootPath, "git", joinLines(input), args);
    std::unordered_set<std::string> walked_on;
    if (out.ok())
      for (const auto& l : splitLines(out.text)) walked_on.insert(TrimSpace(l));
    // What git lists lies above every exclusion: the stack's walk would go on there.
    for (const auto& [pi, below] : open_ends)
      if (plans[pi].group == g && (!out.ok() || walked_on.contains(below))) {
        BranchGap& gap = gaps[*gapOf(plans[pi].name)];
        gap.Walk.reset();
        gap.StackID = 0;
      }
  }

  // What a remote-tracking branch holds is this store's only where the reflog shows it was made
  // here, on a branch checked, and the store never had it. The history from before vorn came
  // carries no trailer: the commits are read in this process, so it costs git nothing.
  {
    std::vector<std::string> made;
    for (const auto& [commit, branch] : heal.made_here.commits())
      if (!branch.empty() && !walked.contains(commit) && gapOf(branch)) made.push_back(commit);
    auto recorded = store.ListRecordedCommits(heal.repo_id, made);
    if (!recorded) return Fail(recorded.error());
    std::unordered_set<std::string> seen(recorded->begin(), recorded->end());
    std::erase_if(made, [&](const std::string& c) { return seen.contains(c); });
    std::unordered_map<std::string, Walked> records;
    std::vector<std::string> unread;
    if (!made.empty()) {
      auto reader = GitObjectReader::Open(repo.RootPath);
      for (const auto& commit : made)
        if (auto c = reader ? reader->commit(commit) : std::nullopt)
          records.try_emplace(commit, Walked{c->parents, TrimSpace(c->message)});
        else
          unread.push_back(commit);
    }
    if (!unread.empty()) {
      auto read = commitRecords(svc, ctx, repo.RootPath, unread);
      if (!read) return Fail(read.error());
      records.merge(*read);
    }
    std::erase_if(made, [&](const std::string& c) {
      auto r = records.find(c);
      return r == records.end() || !revisionOf(r->second.message);
    });
    // Amended or rebased away (the reflog keeps those too): on no branch any more.
    std::set<std::string> on;
    if (!made.empty()) {
      auto held = onSomeBranch(svc, ctx, repo.RootPath, made);
      if (!held) return Fail(held.error());
      on = std::move(*held);
    }
    // In id order, so that the records are the same from run to run: the stack's sync puts
    // them in their branch's order.
    for (const auto& commit : on)
      if (auto r = records.find(commit); r != records.end())
        if (auto id = revisionOf(r->second.message)) {
          const size_t gi = *gapOf(heal.made_here.branchOf(commit));
          gaps[gi].Seen.insert(*id);
          published.emplace_back(gi, candidate(commit, *id, r->second, true));
        }
  }

  std::vector<size_t> owner;
  std::vector<UnrecordedCommit> all;
  for (auto* list : {&published, &lines})
    for (auto& [gi, u] : *list) {
      owner.push_back(gi);
      all.push_back(std::move(u));
    }
  // UnheldCommits keeps the order, so each commit goes back to its branches by its id (a commit
  // on two branches' lines counts for each).
  std::unordered_map<std::string, std::vector<size_t>> owners;
  for (size_t i = 0; i < all.size(); ++i) owners[all[i].CommitID].push_back(owner[i]);
  auto unheld = UnheldCommits(svc, ctx, heal, std::move(all));
  if (!unheld) return Fail(unheld.error());
  std::unordered_map<std::string, size_t> next;
  for (auto& u : *unheld) {
    auto& list = owners[u.CommitID];
    size_t& k = next[u.CommitID];
    const size_t gi = list[std::min(k, list.size() - 1)];
    ++k;
    gaps[gi].Commits.push_back(std::move(u));
  }
  return gaps;
}

Result<std::vector<UnrecordedCommit>> UnheldCommits(const Service& svc, Context ctx, const HealRepo& heal,
                                                    std::vector<UnrecordedCommit> commits) {
  if (commits.empty()) return commits;
  storage::Store& store = heal.store;
  std::vector<std::string> shas, ids;
  for (const auto& c : commits) shas.push_back(c.CommitID);
  auto at = store.ListChangesAtCommits(heal.repo_id, shas);
  if (!at) return Fail(at.error());
  std::set<std::pair<std::string, std::string>> held;  // (commit, revision id)
  for (const auto& c : *at) held.emplace(TrimSpace(c.CurrentCommitID), c.JJChangeID);
  std::erase_if(commits, [&](const UnrecordedCommit& c) {
    return held.contains({c.CommitID, c.RevisionID});
  });
  for (const auto& c : commits) ids.push_back(c.RevisionID);
  auto elsewhere = store.ListChangesByJJChangeIDs(heal.repo_id, ids);
  if (!elsewhere) return Fail(elsewhere.error());
  std::unordered_map<std::string, const storage::Change*> by_id;
  for (const auto& c : *elsewhere) by_id.emplace(c.JJChangeID, &c);

  StackWalks copies(svc, ctx, heal.repo);
  std::vector<UnrecordedCommit> out;
  for (auto& c : commits) {
    if (auto it = by_id.find(c.RevisionID); it != by_id.end()) {
      // A copy of a change whose own commit is still on its branch is that change's, not a
      // commit the store lost.
      auto on_branch = copies.onItsBranch(store, it->second->ID, it->second->CurrentCommitID);
      if (!on_branch) return Fail(on_branch.error());
      if (*on_branch) continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Status RecordUnrecordedCommits(const Service& svc, Context ctx, const HealRepo& heal,
                               const std::vector<BranchGap>& gaps, int& restored,
                               std::map<std::string, int>* per_branch) {
  restored = 0;
  if (per_branch) per_branch->clear();
  const RepoInfo& repo = heal.repo;
  storage::Store& store = heal.store;
  struct Item {
    const UnrecordedCommit* u;
    const std::string* branch;
    std::vector<std::string> files;
    std::optional<std::string> parent_id;
  };
  std::vector<Item> items;
  std::unordered_set<std::string> taken;
  for (const auto& g : gaps)
    for (const auto& u : g.Commits)
      if (taken.insert(u.CommitID).second) items.push_back({&u, &g.Branch, {}, std::nullopt});
  if (items.empty()) return {};

  // Files and parents' ids without a git child per commit: the object database read in this
  // process, else one git call for all that it could not read.
  std::unordered_map<std::string, const std::string*> messages;
  for (const auto& i : items) messages.emplace(i.u->CommitID, &i.u->Message);
  auto reader = GitObjectReader::Open(repo.RootPath);
  std::vector<std::string> need_files, need_parents;
  std::vector<size_t> need_files_at;
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<std::vector<std::string>> files;
    if (reader)
      if (auto c = reader->commit(items[i].u->CommitID)) files = reader->changedFiles(*c);
    if (files) {
      items[i].files = std::move(*files);
    } else {
      need_files.push_back(items[i].u->CommitID);
      need_files_at.push_back(i);
    }
    if (items[i].u->Parents.empty()) continue;
    const std::string& parent = items[i].u->Parents.front();
    if (auto m = messages.find(parent); m != messages.end()) {
      items[i].parent_id = lastIDOf(*m->second);
    } else if (auto c = reader ? reader->commit(parent) : std::nullopt) {
      items[i].parent_id = lastIDOf(c->message);
    } else {
      need_parents.push_back(parent);
    }
  }
  if (!need_files.empty()) {
    auto files = filesByDiffTree(svc, ctx, repo.RootPath, need_files);
    if (!files) return Fail(Wrap("list commit files", files.error()));
    for (size_t k = 0; k < need_files_at.size(); ++k) items[need_files_at[k]].files = std::move((*files)[k]);
  }
  if (!need_parents.empty()) {
    auto records = commitRecords(svc, ctx, repo.RootPath, need_parents);
    if (!records) return Fail(Wrap("read parent messages", records.error()));
    for (auto& i : items)
      if (!i.u->Parents.empty() && !i.parent_id)
        if (auto r = records->find(i.u->Parents.front()); r != records->end())
          i.parent_id = lastIDOf(r->second.message);
  }

  std::vector<std::string> ids;
  std::unordered_map<std::string, int> id_uses;
  for (const auto& i : items)
    if (id_uses[i.u->RevisionID]++ == 0) ids.push_back(i.u->RevisionID);
  // A change that left its commit moves as post-rewrite moves it, under the lock post-rewrite
  // takes; only new changes are recorded without it, as the push always did.
  bool moves = false;
  {
    auto known = store.ListChangesByJJChangeIDs(heal.repo_id, ids);
    if (!known) return Fail(known.error());
    moves = !known->empty();
  }

  int recorded = 0;
  std::set<int64_t> moved;
  std::set<std::string> bookmarks;
  std::map<std::string, int> counts;
  std::map<std::string, int64_t> created;  // the stacks the records made, by branch
  auto attempt = [&]() -> Status {
    recorded = 0;
    moved.clear();
    bookmarks.clear();
    counts.clear();
    created.clear();
    auto tx = storage::Tx::Begin(store.db(), true);
    if (!tx) return Fail(tx.error());
    Status done = [&]() -> Status {
      auto known = store.ListChangesByJJChangeIDs(heal.repo_id, ids);
      if (!known) return Fail(known.error());
      std::unordered_map<std::string, storage::Change> by_id;
      for (auto& c : *known) by_id.emplace(c.JJChangeID, std::move(c));
      const int64_t now = base::timeutil::NowMillis();
      std::map<std::string, StackInfo> branch_stacks;
      for (const auto& item : items) {
        const UnrecordedCommit& u = *item.u;
        ChangeInfo change{u.RevisionID, u.CommitID, subjectOf(u.Message), item.parent_id, item.files};
        if (auto it = by_id.find(u.RevisionID); it != by_id.end()) {
          if (TrimSpace(it->second.CurrentCommitID) == u.CommitID) continue;
          if (auto st = store.UpdateChangeCommitID(it->second.ID, u.CommitID, now); !st) return st;
          if (auto st = writeRevision(store, it->second.ID, change, u.CommitID); !st) return st;
          it->second.CurrentCommitID = u.CommitID;
          moved.insert(it->second.ID);
        } else {
          auto stack = branch_stacks.find(*item.branch);
          if (stack == branch_stacks.end()) {
            auto s = resolveStagedCommitStackIn(svc, ctx, store, heal.repo_id, repo, *item.branch,
                                                u.Parents.empty() ? std::string() : u.Parents.front());
            if (!s) return Fail(s.error());
            stack = branch_stacks.emplace(*item.branch, std::move(*s)).first;
          }
          const bool made = stack->second.ID == 0;
          if (auto st = recordChangeForStack(store, heal.repo_id, &stack->second, change, u.CommitID); !st)
            return st;
          if (made) created[*item.branch] = stack->second.ID;
          // A later commit of the same id (a copy among them) finds this change.
          if (id_uses[u.RevisionID] > 1) {
            auto row = store.FindChangeByJJChangeID(heal.repo_id, u.RevisionID);
            if (!row) return Fail(row.error());
            if (row->has_value()) by_id.emplace(u.RevisionID, **row);
          }
        }
        ++recorded;
        ++counts[*item.branch];
        bookmarks.insert(*item.branch);
      }
      return {};
    }();
    if (done) done = tx->Commit();
    if (!done) (void)tx->Rollback();  // the failure that ended the transaction is the one to report
    return done;
  };
  Status written =
      moves ? withRepoIdentityLock(repo.GitCommonDir,
                                   [&] { return withBusyRetry(ctx, "record commit metadata", attempt); })
            : withBusyRetry(ctx, "record commit metadata", attempt);
  if (!written)
    return Fail(WrapText("record " + std::to_string(items.size()) + " commit" +
                             (items.size() == 1 ? "" : "s") + ": " + written.error().message,
                         written.error()));
  restored = recorded;
  if (per_branch) *per_branch = counts;

  // The stacks follow their branches: those a commit was recorded in, and those listing a
  // change that moved.
  for (int64_t change_id : moved)
    if (auto listing = store.ListStacksByChangeID(change_id))
      for (const auto& s : *listing)
        if (!s.BookmarkName.empty()) bookmarks.insert(s.BookmarkName);
  std::vector<std::string> errors;
  StackWalks walks(svc, ctx, repo);
  for (const auto& g : gaps) {
    auto made = created.find(g.Branch);
    if (g.Walk) walks.seed(g.StackID != 0 ? g.StackID : made != created.end() ? made->second : 0, *g.Walk);
  }
  for (const auto& bookmark : bookmarks)
    if (Status synced =
            withBusyRetry(ctx, "sync stack " + bookmark,
                          [&]() -> Status { return walks.sync(store, heal.repo_id, bookmark, moved); });
        !synced)
      errors.push_back("stack " + bookmark + ": " + synced.error().message);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

std::vector<BranchRecordCheck> CheckRecordedBranches(const Service& svc, Context ctx, const RepoInfo& repo,
                                                     storage::Store& store, bool fix) {
  std::vector<BranchRecordCheck> checks;
  auto failed = [&](const std::vector<std::string>& branches, const Error& err) {
    for (const auto& b : branches.empty() ? std::vector<std::string>{""} : branches) {
      BranchRecordCheck c;
      c.RepoRoot = repo.RootPath;
      c.Branch = b;
      c.Error = err.message;
      checks.push_back(std::move(c));
    }
    return checks;
  };
  auto row = store.FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row) return failed({}, row.error());
  if (!row->has_value()) return checks;
  const int64_t repo_id = (*row)->ID;

  std::vector<std::string> branches;
  auto add = [&](std::string_view b) {
    std::string name = localBranchName(b);
    if (!name.empty() && std::find(branches.begin(), branches.end(), name) == branches.end())
      branches.push_back(std::move(name));
  };
  if (repo.BranchName) add(*repo.BranchName);
  auto stacks = store.ListStacksByRepoID(repo_id);
  if (!stacks) return failed({}, stacks.error());
  for (const auto& s : *stacks)
    if (!IsTerminalStackStatus(s.Status)) add(s.BookmarkName);
  if (branches.empty()) return checks;

  auto tips = ReadRefTips(svc, ctx, repo);
  if (!tips) return failed(branches, tips.error());
  const MadeHere made = MadeHere::Read(svc, ctx, repo);
  const HealRepo heal{repo, store, repo_id, made, &*tips};
  auto gaps = FindUnrecordedCommits(svc, ctx, heal, branches, fix ? 0 : kRecordCheckLimit);
  if (!gaps) return failed(branches, gaps.error());

  std::map<std::string, int> restored;
  std::string fix_error;
  bool recorded_any = false;
  if (fix) {
    int total = 0;
    if (Status st = RecordUnrecordedCommits(svc, ctx, heal, *gaps, total, &restored); !st)
      fix_error = st.error().message;
    recorded_any = total > 0;
  }
  for (const auto& g : *gaps) {
    BranchRecordCheck c;
    c.RepoRoot = repo.RootPath;
    c.Branch = g.Branch;
    c.AtLeast = g.AtLeast;
    // No hook records a merge: the push that publishes it does.
    for (const auto& u : g.Commits)
      if (u.Published || !u.Merge) {
        ++c.Unrecorded;
        c.Commits.push_back(u.CommitID);
      }
    if (fix) {
      c.Restored = restored[g.Branch];
      c.Error = fix_error;
      // Recorded in one transaction: all of it, or none when the records failed.
      if (fix_error.empty() || recorded_any) {
        c.Unrecorded = 0;
        c.Commits.clear();
      }
      c.AtLeast = false;
    }
    checks.push_back(std::move(c));
  }
  return checks;
}

}  // namespace vorn::vcs
