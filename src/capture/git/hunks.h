#pragma once
// What git says about a pushed commit range: how many commits, when the oldest and newest were
// committed, and the lines every commit added to every file. git runs from the search path in
// the repository root, with plain output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capture/event.h"

namespace vorn::vcs {
class Prefetch;
}

namespace vorn::capture::git {

struct HunkOptions {
  std::string RepoRoot;
  std::string Base;  // empty: "main"
  std::string Head;  // empty: "HEAD"
};

// Commits reachable from ref (empty: HEAD).
Result<int64_t> RevListCount(const std::string& repoRoot, const std::string& ref);
// Commits of <base>..<head>.
Result<int64_t> CommitCount(const HunkOptions& opts);
// Committer times (Unix ms) of the oldest and the newest commit of <base>..<head>; an empty
// range fails.
Result<std::pair<int64_t, int64_t>> CommitRange(const HunkOptions& opts);
// The added lines of every commit of <base>..<head>, commits oldest first, files in diff order.
Result<std::vector<CommitHunk>> CollectHunks(const HunkOptions& opts);

// What a capture takes of a pushed range beyond its two ends.
struct CaptureScope {
  // The repository's default branch (origin/HEAD's target), the first base an empty one stands
  // for; absent: the usual names alone.
  std::optional<std::string> DefaultBranch;
  // Only the commits no remote-tracking branch holds: what a push sends, read while git's
  // pre-push hook runs (before the push moves them). A range that sends none is empty, not
  // an error; one whose base holds what it sends is empty too, and LastCommits reads it.
  bool Unpublished = false;
};

// One commit of a range as its one read gives it, for the steps of a push after the capture.
struct RangeCommit {
  std::string ID;
  std::vector<std::string> Parents;
  std::string Message;  // as git keeps it
  // The paths `git diff-tree -r --name-only` lists: none for a root commit or a merge.
  std::vector<std::string> Files;
  std::string Patch;  // as `git log --cc --patch` prints it (merges combined, root commits whole)
};

// One range read once: the two ends resolved (from the ref files where they tell, else by one
// git call), then every commit with its time, parents, message, changed paths, patch and added
// lines by one more, whatever the number of commits (and one more for the added lines of its
// merges, when it has any). The functions above are this.
class Range {
 public:
  // Resolves both ends ("invalid base ref %q: ..." / "invalid head ref %q: ...").
  static Result<Range> Resolve(const HunkOptions& opts);

  // The range a capture takes: base..head, or, when that holds no commit, the head's last
  // commits: every commit reachable from the head when there are at most 100 (the range is the
  // head alone, root commit included), else <head>~100..<head> ("empty ref range %s" when that
  // holds none). An empty base is the first of DefaultBase's candidates; where none names a
  // commit, the head's last commits are the range. The names come from the ref files where they
  // tell, else from one cat-file for every name (none when both ends are object ids); a count
  // only for the fallback (from the object files where they tell), and one log of the range
  // taken. Failures to resolve or read base..head read "commit count: ...".
  static Result<Range> ForCapture(const std::string& repoRoot, const std::string& base,
                                  const std::string& head, const CaptureScope& scope = {});

  // Starts the first log ForCapture of the same ends reads, where the ends tell it without git,
  // so that it runs while the caller does other work; nothing otherwise.
  static void PrefetchCapture(vcs::Prefetch& prefetch, const std::string& repoRoot, const std::string& base,
                              const std::string& head, const CaptureScope& scope = {});

  // Starts the logs ForCaptures of the same ends reads for the ranges on one base, where the
  // files name every end; nothing otherwise.
  static void PrefetchCaptures(vcs::Prefetch& prefetch, const std::string& repoRoot,
                               const std::vector<std::pair<std::string, std::string>>& ends,
                               const CaptureScope& scope = {});

  // ForCapture of each of ends (base, head), in order: the names of all of them looked up at
  // once, and the ranges on one base read by one log of all their heads, each split from it in
  // the order git lists it alone.
  static std::vector<Result<Range>> ForCaptures(const std::string& repoRoot,
                                                const std::vector<std::pair<std::string, std::string>>& ends,
                                                const CaptureScope& scope = {});

  // The fallback of ForCapture alone, whatever base..head would hold: the head's last commits
  // (of them what no remote-tracking branch holds, when unpublished). A kept range whose base is
  // empty (everything up to its head) is captured again by it.
  static Result<Range> LastCommits(const std::string& repoRoot, const std::string& head,
                                   bool unpublished = false);

  // "<base>..<head>" with the names as given; the head alone for everything up to it.
  const std::string& Text() const { return text_; }
  // Both ends as commit ids (a git call only when the range names them by ref); the base is
  // empty for everything up to the head.
  Result<std::pair<std::string, std::string>> Ends() const;
  Result<int64_t> Count();
  Result<std::pair<int64_t, int64_t>> Times();
  Result<std::vector<CommitHunk>> Hunks();
  // The revision ids in the commits' messages, newest commit first, each once: what
  // RevisionIDsInGitRange gives for Text().
  Result<std::vector<std::string>> RevisionIDs();
  // The newest commits (every one by default), oldest first.
  Result<std::vector<RangeCommit>> Commits(size_t newest = SIZE_MAX);
  // From then on the range is only its commits among ids (what a push sends of it): its count,
  // times, hunks, revision ids and commits are theirs.
  Status Keep(const std::unordered_set<std::string>& ids);

  // The commits of ids, in the order given, as a range's read gives each (without their added
  // lines): one git call.
  static Result<std::vector<RangeCommit>> Listed(const std::string& repoRoot,
                                                 const std::vector<std::string>& ids);

 private:
  friend Result<int64_t> CommitCount(const HunkOptions& opts);
  static Range of(const std::string& root, std::string text, std::string spec, bool unpublished = false);
  static Result<Range> lastCommits(const std::string& root, const std::string& head,
                                   const std::string& headID, bool unpublished = false);
  Status load();
  std::string root_, text_, ids_;               // ids_: what git reads, "<base id>..<head id>"
  bool unpublished_ = false;                    // less what remote-tracking branches hold
  std::optional<std::string> listed_;           // the ids of Listed, one a line: read as given, no walk
  std::optional<std::string> walked_;           // the revisions of a walk of several ranges, one a line
  std::vector<std::vector<CommitHunk>> added_;  // such a walk's added lines, per commit
  bool loaded_ = false;
  std::optional<Error> error_;
  int64_t count_ = 0;
  std::vector<int64_t> times_;                      // oldest first
  std::vector<RangeCommit> commits_;                // their Patch empty: see patches_
  std::vector<std::pair<size_t, size_t>> patches_;  // each commit's patch in output_
  std::shared_ptr<const std::string> output_;       // git's output, shared by a walk's ranges
  std::vector<CommitHunk> hunks_;
};

// The first of vcs::NewRefBaseNames (the default branch, then "main", "master", "origin/main",
// "origin/master") that names a commit while HEAD does; "main" when none does. One git call at
// most.
std::string DefaultBase(const std::string& repoRoot, const std::optional<std::string>& defaultBranch = {});

// The hunks of one commit's diff as `git show --unified=0` prints it. Paths git quotes are
// unquoted; the tab git puts after a name holding a blank is not part of it.
std::vector<CommitHunk> parseDiff(std::string_view diff, const std::string& sha, int64_t commitTimeMS);
// A path in git's C quotes ("a\"b", "\303\251"); nullopt when text is not one.
std::optional<std::string> unquoteGitPath(std::string_view text);
// What `git log --raw` prints before a commit's patch, as `git diff-tree -r --name-only` would
// list it: each path once, a rename's both, a copy's new one, in git's order; and the patch
// after it. Merges and root commits list nothing.
std::vector<std::string> rawPaths(std::string_view raw);

}  // namespace vorn::capture::git
