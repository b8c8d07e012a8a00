#pragma once
// Settings as `git config -z --get-regexp` lists them, several in one read: from git's files in
// this process where they tell all, else from one git call. Hooks run on every commit, and each
// git process costs a good part of a commit.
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
  std::string scope;  // with scopes read: "system", "global", "local", "worktree" or "command"
};

// Every entry whose key matches pattern, in git's order (last one wins). Nothing set (git exits
// with 1), an unreadable configuration and a missing git all give no entries. The patterns the
// hooks use (those below) are answered from one read per process, taken again only when a file
// it came from changed.
std::vector<GitConfigEntry> readGitConfig(const Service& svc, Context ctx, const std::string& dir,
                                          std::string_view pattern, bool scopes = false);
// The same, nullopt where git cannot read its configuration (or could not be run).
std::optional<std::vector<GitConfigEntry>> readGitConfigChecked(const Service& svc, Context ctx,
                                                                const std::string& dir,
                                                                std::string_view pattern,
                                                                bool scopes = false);

inline constexpr std::string_view kRepoSettingsKeys = "^(vorn\\.enabled|remote\\..*)$";
inline constexpr std::string_view kPushSettingsKeys =
    "^(vorn\\.enabled|remote\\..*|url\\..*|user\\.(name|email))$";
inline constexpr std::string_view kEncodingKeys = "^i18n\\.(logoutputencoding|commitencoding)$";
// What prepare-commit-msg reads: the opt-out, git's comment string, its cleanup mode, the
// aliases that may stand for `commit` on git's command line, and git's trailer settings.
inline constexpr std::string_view kMessageSettingsKeys =
    "^(vorn\\.enabled|core\\.commentchar|core\\.commentstring|commit\\.cleanup|alias\\..*|trailer\\..*)$";
// Every key of the patterns above: what one read for the hooks keeps.
inline constexpr std::string_view kHookKeys =
    "^(vorn\\.enabled|remote\\..*|url\\..*|user\\.(name|email)|core\\.comment(char|string)|commit\\.cleanup|"
    "alias\\..*|trailer\\..*|i18n\\.(logoutputencoding|commitencoding))$";

// Whether a key matches one of the patterns above, answered as RE2's PartialMatch would without
// compiling it; nullptr for any other pattern.
using ConfigKeyMatch = bool (*)(std::string_view key);
ConfigKeyMatch hookKeyMatch(std::string_view pattern);

// git's reading of a boolean value: words, empty, or an integer with an optional k/m/g unit;
// nullopt for a value git refuses.
std::optional<bool> GitBool(const std::optional<std::string>& value);

// The opt-out as `git config --bool --get vorn.enabled` reads it: only a last value of false
// switches off; unset, or any value git cannot read as a boolean, means enabled.
bool enabledFromConfig(const std::vector<GitConfigEntry>& entries);

// What one configuration read tells the hooks about a repository.
struct RepoSettings {
  bool enabled = true;                      // vorn.enabled
  std::vector<std::string> remotes;         // as `git remote` lists them: sorted, each once
  std::map<std::string, std::string> urls;  // remote.<name>.url, the last value
};

// vorn.enabled and every remote.<name>.* in one git call.
RepoSettings ReadRepoSettings(const Service& svc, Context ctx, const std::string& root);
RepoSettings repoSettingsFrom(const std::vector<GitConfigEntry>& entries);

// user.name and user.email as `git config <key>` prints them: the last value, trimmed; absent
// when unset (a key written without "=" is the empty value).
struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// What a push asks of the configuration, all in one git call: the repository's settings, the
// identity, and every remote.* and url.* entry with its scope for the remote's URL.
struct PushSettings {
  RepoSettings repo;
  GitIdentity identity;
  std::vector<GitConfigEntry> entries;
};
PushSettings ReadPushSettings(const Service& svc, Context ctx, const std::string& root);

// What `git remote get-url <remote>` prints, from the push's read: the remote's first url with
// the longest matching url.<base>.insteadOf prefix replaced by its base. nullopt where git's own
// reading could differ: a remote without a url or without an entry in the repository's own
// configuration (git knows no such remote), an empty url or prefix, an entry without a value (git
// refuses those), a remote name git warns about. git's refusals of values it cannot parse (a bad
// boolean, a bad refspec) stop `git push` before its hooks run, so they are not looked at again.
std::optional<std::string> RemoteURLFromSettings(const PushSettings& settings, std::string_view remote);

}  // namespace vorn::vcs
