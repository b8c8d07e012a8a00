#pragma once
// Settings asked of git itself, several in one `git config -z --get-regexp` call: hooks run on
// every commit, and each git process costs a good part of a commit.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcs/service.h"

namespace vorn::vcs {

// One entry as `git config -z` prints it; a key written without "=" has no value.
struct GitConfigEntry {
  std::string key;  // section and variable in lower case, a subsection as written
  std::optional<std::string> value;
};

// Every entry whose key matches pattern, in git's order (last one wins). Nothing set (git exits
// with 1), an unreadable configuration and a missing git all give no entries.
std::vector<GitConfigEntry> readGitConfig(const Service& svc, Context ctx, const std::string& dir,
                                          std::string_view pattern);

// git's reading of a boolean value: words, empty, or an integer with an optional k/m/g unit;
// nullopt for a value git refuses.
std::optional<bool> GitBool(const std::optional<std::string>& value);

// The opt-out as `git config --bool --get vorn.enabled` reads it: only a last value of false
// switches off; unset or invalid means enabled.
bool enabledFromConfig(const std::vector<GitConfigEntry>& entries);

// What one configuration read tells the hooks about a repository.
struct RepoSettings {
  bool enabled = true;                     // vorn.enabled
  std::vector<std::string> remotes;        // as `git remote` lists them: sorted, each once
  std::map<std::string, std::string> urls;  // remote.<name>.url, the last value
};

// vorn.enabled and every remote.<name>.* in one git call.
RepoSettings ReadRepoSettings(const Service& svc, Context ctx, const std::string& root);

}  // namespace vorn::vcs
