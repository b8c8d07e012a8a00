#pragma once
// What a ref new to the remote is based on: the repository's own default branch first, then the
// usual names, the first that names a commit; none when no name does, and the push's own commits
// stand alone.
#include <optional>
#include <string>
#include <vector>

#include "vcs/service.h"

namespace vorn::vcs {

// The names tried, in order, each once: the default branch (origin/HEAD's target, as RepoInfo
// has it) and origin's branch of that name, then main, master, origin/main, origin/master.
std::vector<std::string> NewRefBaseNames(const std::optional<std::string>& defaultBranch);

struct NewRefBase {
  std::string Name;    // as tried ("develop", "origin/main"); empty: no name named a commit
  std::string Commit;  // its commit id
  // The branch on the remote it stands for: Name without a leading "origin/".
  std::string Branch() const;
};
// The first of names whose commit id (ids[i] for names[i], empty where the name names no commit)
// is known; none otherwise.
NewRefBase ChooseNewRefBase(const std::vector<std::string>& names, const std::vector<std::string>& ids);

// The choice from the repository's ref files alone; nullopt where they do not tell (git would
// have to be asked).
std::optional<NewRefBase> NewRefBaseFromFiles(const GitPaths& paths,
                                              const std::optional<std::string>& defaultBranch);

}  // namespace vorn::vcs
