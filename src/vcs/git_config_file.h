#pragma once
// git's configuration read from its files in this process: the hooks ask it on every commit, and
// a git child costs a good part of a commit. Every reader answers only where it reads exactly as
// git would; nullopt leaves the question to git.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcs/git_config.h"

namespace vorn::vcs {

// One file's entries in order, as git's parser sees them: "section.var" or
// "section.subsection.var" with section and variable in lower case; a key written without "="
// has no value. False on anything git would refuse.
bool parseGitConfigText(
    std::string_view text,
    const std::function<bool(const std::string& key, const std::optional<std::string>& value)>& entry);

// git's wildmatch with WM_PATHNAME (and WM_CASEFOLD); nullopt for a pattern it does not handle.
std::optional<bool> gitWildmatch(std::string_view pattern, std::string_view text, bool icase = false);

// What a read of the configuration depended on: the variables it looked at and the state of
// every path it looked at (present or not). It still holds while none of them changed.
class ConfigWitness {
 public:
  void env(const char* name);
  void path(const std::string& path);
  bool holds() const;
  // false: the read could not even tell which files count (no plain layout at the directory).
  bool complete = true;

 private:
  struct PathState {
    std::string path;
    bool present = false, linked = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const PathState&) const = default;
  };
  static PathState stateOf(const std::string& path);
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  std::vector<PathState> paths_;
};

// What `git config -z --show-scope --get-regexp <pattern>` run at the top of the work tree dir
// lists: the system, global, repository and worktree files with their includes, only the
// entries whose keys match. entries is nullopt where git must be asked: GIT_CONFIG_PARAMETERS,
// GIT_CONFIG_COUNT or GIT_CONFIG set, a layout other than the plain one, a repository git would
// not take as it is, a file that is not a regular file of a configuration's size or that does
// not parse, a condition it does not evaluate.
struct ConfigFilesRead {
  std::optional<std::vector<GitConfigEntry>> entries;
  ConfigWitness witness;
};
ConfigFilesRead readGitConfigFilesAt(const std::string& dir, std::string_view pattern);
// The same, keeping the entries whose keys keep accepts.
using ConfigKeyFilter = std::function<bool(std::string_view key)>;
ConfigFilesRead readGitConfigFilesAt(const std::string& dir, const ConfigKeyFilter& keep);

// The same entries, scopes left empty unless asked for.
std::optional<std::vector<GitConfigEntry>> readGitConfigFiles(const std::string& dir,
                                                              std::string_view pattern, bool scopes);

// The repository's own configuration file, as git reads it for the repository's format (no
// includes); nullopt when it cannot be read or parsed.
std::optional<std::vector<GitConfigEntry>> readRepoFormatConfig(const std::string& common_dir);

}  // namespace vorn::vcs
