#include "capture/repopath/repopath.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "vcs/git_layout.h"

namespace vorn::capture::repopath {
namespace {

std::mutex rootsMu;
std::map<std::string, std::vector<std::string>> rootsCache;

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// What `git worktree list` names, from the repository's files: the main worktree (its common dir
// without the "/.git" git strips), then each linked one whose worktrees/<id>/gitdir names it, by
// path. nullopt where the files do not tell (a bare repository, a git dir kept elsewhere, a
// relative gitdir): git is asked then.
std::optional<std::vector<std::string>> worktreesFromFiles(const std::string& root) {
  auto real = realPath(root);
  if (!real) return std::nullopt;
  auto paths = vcs::gitPathsFromLayout(*real);
  if (!paths) return std::nullopt;
  auto common = realPath(paths->CommonDir);
  if (!common || !common->ends_with("/.git")) return std::nullopt;
  std::vector<std::string> linked;
  auto entries = base::files::ReadDir(*common + "/worktrees");
  if (!entries && entries.error().kind != ErrorKind::kNotFound) return std::nullopt;
  if (entries)
    for (const auto& e : *entries) {
      // As git reads it: the whole file, blanks trimmed from its end, then "/.git" dropped; a
      // file that is missing or empty is no worktree of the list.
      auto text = base::files::ReadRegularLimit(*common + "/worktrees/" + e.name + "/gitdir", PATH_MAX + 1);
      if (!text) {
        if (text.error().kind == ErrorKind::kNotFound) continue;
        return std::nullopt;
      }
      std::string p = std::move(*text);
      while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
      if (p.empty()) continue;
      if (p.size() > PATH_MAX || !p.starts_with("/")) return std::nullopt;
      if (p.ends_with("/.git")) p.resize(p.size() - 5);
      linked.push_back(std::move(p));
    }
  std::sort(linked.begin(), linked.end());
  std::vector<std::string> all{common->substr(0, common->size() - 5)};
  all.insert(all.end(), linked.begin(), linked.end());
  return all;
}

std::vector<std::string> worktreesFromGit(const std::string& root) {
  std::vector<std::string> listed;
  platform::RunOptions opts;
  opts.cwd = root;
  opts.git_clean_env = true;
  auto r = platform::Run({"git", "worktree", "list", "--porcelain"}, opts);
  if (r && r->ok()) {
    for (const auto& raw : base::SplitLines(r->out)) {
      // A worktree's path is bytes: a blank at its end belongs to it.
      std::string_view line = raw;
      if (line.starts_with("worktree ")) listed.emplace_back(line.substr(9));
    }
  }
  return listed;
}

std::vector<std::string> discoverRoots(const std::string& root) {
  std::vector<std::string> roots{root};
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  };
  for (const auto& p : Worktrees(root))
    if (!p.empty()) add(base::path::Abs(p));
  size_t listed = roots.size();
  for (size_t i = 0; i < listed; i++)
    if (auto real = realPath(roots[i])) add(*real);
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return roots;
}

}  // namespace

std::vector<std::string> Worktrees(const std::string& repoRoot) {
  if (auto listed = worktreesFromFiles(repoRoot)) return std::move(*listed);
  if (vcs::noRepositoryFrom(repoRoot)) return {};  // git would list none
  return worktreesFromGit(repoRoot);
}

std::vector<std::string> CheckoutRoots(std::string_view repoRoot) {
  std::string key = base::path::Abs(repoRoot);
  std::lock_guard lock(rootsMu);
  auto it = rootsCache.find(key);
  if (it == rootsCache.end()) it = rootsCache.emplace(key, discoverRoots(key)).first;
  return it->second;
}

namespace {

// Rel with the resolution of an absolute path's existing part given.
template <class Resolve>
std::string relWith(std::string_view path, std::string_view repoRoot, Resolve&& resolve) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return p;
  if (!repoRoot.empty()) {
    std::string abs = base::path::Abs(p);
    std::vector<std::string> candidates{abs};
    std::string resolved = resolve(abs);
    if (resolved != abs) candidates.push_back(resolved);
    for (const auto& root : CheckoutRoots(repoRoot)) {
      for (const auto& cand : candidates) {
        auto rel = base::path::Rel(root, cand);
        if (rel && *rel != ".." && !rel->starts_with("../")) return *rel;
        std::string prefix = root + "/";
        if (p.starts_with(prefix)) return p.substr(prefix.size());
      }
    }
  }
  return base::TrimPrefix(p, "./");
}

}  // namespace

std::string Rel(std::string_view path, std::string_view repoRoot) {
  return relWith(path, repoRoot,
                 [](const std::string& abs) { return base::files::ResolveExistingPrefix(abs); });
}

// ResolveExistingPrefix, from the folder's kept answer: a file in a folder that does not exist
// does not either, and one in a folder that does is its only part left to look at.
std::string Mapper::resolve(const std::string& abs) {
  if (abs == "/") return base::files::ResolveExistingPrefix(abs);
  const std::string dir = base::path::Dir(abs);
  auto it = folders_.find(dir);
  if (it == folders_.end()) {
    Folder f;
    if (auto real = realPath(dir)) {
      f.real = base::path::Clean(*real);
      f.exists = true;
    } else {
      f.real = base::files::ResolveExistingPrefix(dir);
    }
    if (folders_.size() >= kMaxKept)
      return f.exists ? base::files::ResolveExistingPrefix(abs)
                      : base::path::Join({f.real, base::path::Base(abs)});
    it = folders_.emplace(dir, std::move(f)).first;
  }
  if (it->second.exists)
    if (auto real = realPath(abs)) return base::path::Clean(*real);
  return base::path::Join({it->second.real, base::path::Base(abs)});
}

std::string Mapper::Rel(std::string_view path) {
  std::string key(path);
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  std::string rel = relWith(path, root_, [this](const std::string& abs) { return resolve(abs); });
  if (kept_.size() < kMaxKept) kept_.emplace(std::move(key), rel);
  return rel;
}

}  // namespace vorn::capture::repopath
