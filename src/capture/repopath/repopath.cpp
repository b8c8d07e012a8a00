#include "capture/repopath/repopath.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"

namespace vorn::capture::repopath {
namespace {

std::mutex rootsMu;
std::map<std::string, std::vector<std::string>> rootsCache;

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> discoverRoots(const std::string& root) {
  std::vector<std::string> roots{root};
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  };
  platform::RunOptions opts;
  opts.cwd = root;
  opts.git_clean_env = true;
  auto r = platform::Run({"git", "worktree", "list", "--porcelain"}, opts);
  if (r && r->ok()) {
    for (const auto& raw : base::SplitLines(r->out)) {
      // A worktree's path is bytes: a blank at its end belongs to it.
      std::string_view line = raw;
      if (!line.starts_with("worktree ")) continue;
      std::string p(line.substr(9));
      if (!p.empty()) add(base::path::Abs(p));
    }
  }
  size_t listed = roots.size();
  for (size_t i = 0; i < listed; i++)
    if (auto real = realPath(roots[i])) add(*real);
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return roots;
}

}  // namespace

std::vector<std::string> CheckoutRoots(std::string_view repoRoot) {
  std::string key = base::path::Abs(repoRoot);
  std::lock_guard lock(rootsMu);
  auto it = rootsCache.find(key);
  if (it == rootsCache.end()) it = rootsCache.emplace(key, discoverRoots(key)).first;
  return it->second;
}

std::string Rel(std::string_view path, std::string_view repoRoot) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return p;
  if (!repoRoot.empty()) {
    std::string abs = base::path::Abs(p);
    std::vector<std::string> candidates{abs};
    std::string resolved = base::files::ResolveExistingPrefix(abs);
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

std::string Mapper::Rel(std::string_view path) {
  std::string key(path);
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  std::string rel = repopath::Rel(path, root_);
  if (kept_.size() < kMaxKept) kept_.emplace(std::move(key), rel);
  return rel;
}

}  // namespace vorn::capture::repopath
