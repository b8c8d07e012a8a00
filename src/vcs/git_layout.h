#pragma once
// What a work tree's files already say about its repository, read without starting git: the
// git directories from the top's .git entry and commondir, HEAD, and origin's HEAD. Every
// reader answers only where the files are plain; anything else is left to git.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcs/service.h"

namespace vorn::vcs {

// The git dirs of the work tree whose top is root (an absolute path without symbolic links),
// as git itself reports them from there: <root>/.git as a folder, or the folder a .git file
// names, and its commondir. HooksDir stays empty (core.hooksPath is git's to tell). nullopt
// when root is not such a top or the layout is anything else.
std::optional<GitPaths> gitPathsFromLayout(const std::string& root);

// True when git, started in start_path, can find no repository: neither that folder (its real
// path) nor any above it holds a .git entry or a HEAD, which every repository git finds has.
// False where it might.
bool noRepositoryFrom(const std::string& start_path);

// While one lives on a thread, each root's layout is read once there: a hook's run asks for it
// from several readers, and git does not move a repository's folders under its own hooks.
class LayoutReadOnce {
 public:
  LayoutReadOnce();
  ~LayoutReadOnce();
  LayoutReadOnce(const LayoutReadOnce&) = delete;
  LayoutReadOnce& operator=(const LayoutReadOnce&) = delete;

 private:
  bool outer_;
};

// HEAD from the git dir's own files.
struct HeadFiles {
  bool known = false;                 // false: the files did not say; ask git
  std::optional<std::string> branch;  // what `git branch --show-current` prints
  std::string commit;                 // HEAD's commit; empty when it is not in the files
};
HeadFiles headFromFiles(const GitPaths& paths);

// What refs/remotes/origin/HEAD says of the default branch.
struct OriginHead {
  bool answered = false;       // false: ask `git symbolic-ref` as usual
  std::string default_branch;  // empty: no default branch
};
// The branch `symbolic-ref --short` would end in, from the fully resolved target. Shortening
// only strips a prefix, so the last component stays, unless the short form loses every slash
// (targets outside refs/remotes/<remote>/) or the remote-HEAD rule drops a trailing "/HEAD";
// those are left to git.
OriginHead originHeadFromTarget(std::string_view target);
// origin/HEAD from the common dir's files: no such file is no default branch (packed refs
// are never symbolic); a symbolic one names its target.
OriginHead originHeadFromFiles(const std::string& common_dir);

// What `git symbolic-ref refs/remotes/<remote>/HEAD` prints, from the common dir's files.
struct RemoteHead {
  bool answered = false;  // false: ask git (reftable, a name git would have to judge, a chain)
  std::string target;     // empty: git fails (no such ref, or a plain one)
};
RemoteHead remoteHeadFromFiles(const std::string& common_dir, std::string_view remote);

// Each file below <root>/<prefix> (a link is no folder), by its name from prefix on
// ("refs/heads/feat/a"); fn's false, or a folder that cannot be read, ends the walk with false.
// A missing folder holds no file.
bool eachFileUnder(const std::string& root, const std::string& prefix,
                   const std::function<bool(const std::string& name)>& fn, int depth = 0);

// The tips of the local and the remote-tracking branches, as `git for-each-ref refs/heads/
// refs/remotes/` lists them; symbolic refs (origin/HEAD) are left out, as their targets are
// listed themselves.
struct RefTips {
  std::map<std::string, std::string> branches;  // branch name (no "refs/heads/") -> its commit
  std::map<std::string, std::string> remotes;   // "<remote>/<branch>" -> its commit
  std::set<std::string> remote_commits;         // the commits remote-tracking branches point at
};
// From the loose ref files and packed-refs; nullopt for anything git would have to judge (a
// reftable, a link, a ref file that is no plain id, a name git refuses).
std::optional<RefTips> refTipsFromFiles(const std::string& common_dir);

// The commits `--remotes` hands git's revision walk, in its order: each ref under refs/remotes/
// by name (loose or packed), a symbolic one (origin/HEAD) as the commit its target names. nullopt
// for anything git would have to judge (as refTipsFromFiles, and a symbolic ref to another).
std::optional<std::vector<std::string>> remoteRefCommitsFromFiles(const std::string& common_dir);

// What `git rev-parse --verify <name>` names, from the repository's files alone, for a plain
// name: HEAD, a full object id, or a ref name git finds by its own lookup order (<name>,
// refs/<name>, refs/tags/<name>, refs/heads/<name>, refs/remotes/<name>,
// refs/remotes/<name>/HEAD), first match wins. An empty id: no ref of that name. nullopt: git
// must be asked (any other name, an abbreviated id, a pseudo-ref, a symbolic ref but HEAD, a
// file git would judge, a reftable). packed-refs is read once per instance.
class RefFiles {
 public:
  explicit RefFiles(GitPaths paths) : paths_(std::move(paths)) {}
  std::optional<std::string> resolve(std::string_view name);
  // The same for a full name under refs/heads/ or refs/remotes/ ("refs/heads/main"), which git
  // takes as written before its other rules.
  std::optional<std::string> resolveRef(std::string_view name);

 private:
  std::optional<std::string> full(const std::string& ref);
  GitPaths paths_;
  std::optional<std::optional<std::map<std::string, std::string>>> packed_;  // outer: read yet
};

}  // namespace vorn::vcs
