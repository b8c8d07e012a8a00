/*
 * Picks the commit a new ref is compared against: a list of candidate names is built in order of
 * preference, each is resolved through the ref files, and the first with a commit wins.
 */
#include "vcs/new_ref_base.h"

#include <algorithm>

#include "base/strings.h"
#include "vcs/git_layout.h"

namespace vorn::vcs {

// A default branch of "main" gives main, origin/main, master, origin/master: the later duplicates
// are dropped and the earlier place is kept.
std::vector<std::string> NewRefBaseNames(const std::optional<std::string>& defaultBranch) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  // A name that reads as an option, or that spans lines, is never looked up.
  const std::string own = defaultBranch ? base::TrimSpace(*defaultBranch) : std::string();
  if (!own.empty() && !own.starts_with("-") && own.find('\n') == std::string::npos) {
    add(own);
    add("origin/" + own);
  }
  for (const char* name : {"main", "master", "origin/main", "origin/master"}) add(name);
  return names;
}

std::string NewRefBase::Branch() const { return base::TrimPrefix(Name, "origin/"); }

NewRefBase ChooseNewRefBase(const std::vector<std::string>& names, const std::vector<std::string>& ids) {
  // The shorter list bounds the scan, so a name without an id is never chosen.
  for (size_t i = 0; i < names.size() && i < ids.size(); ++i)
    if (!ids[i].empty()) return {names[i], ids[i]};
  return {};
}

std::optional<NewRefBase> NewRefBaseFromFiles(const GitPaths& paths,
                                              const std::optional<std::string>& defaultBranch) {
  const std::vector<std::string> names = NewRefBaseNames(defaultBranch);
  RefFiles refs(paths);
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto id = refs.resolve(name);
    // One undecided name voids the whole choice, as skipping it could prefer a later name wrongly;
    // an empty id is a definite miss and stays in step with names.
    if (!id) return std::nullopt;
    ids.push_back(std::move(*id));
  }
  return ChooseNewRefBase(names, ids);
}

}  // namespace vorn::vcs
