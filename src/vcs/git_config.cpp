#include "vcs/git_config.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <set>

#include "base/strings.h"
#include "vcs/git_config_file.h"

namespace vorn::vcs {

std::vector<GitConfigEntry> readGitConfig(const Service& svc, Context ctx, const std::string& dir,
                                          std::string_view pattern, bool scopes) {
  std::vector<GitConfigEntry> entries;
  if (base::IsBlank(dir)) return entries;
  if (auto read = readGitConfigFiles(dir, pattern, scopes)) return std::move(*read);
  std::vector<std::string> args = {"config", "-z"};
  if (scopes) args.emplace_back("--show-scope");
  args.emplace_back("--get-regexp");
  args.emplace_back(pattern);
  RunOutput out = svc.runner().RunStdout(ctx, dir, "git", args);
  if (!out.ok()) return entries;
  // Entries "key\nvalue\0", or "key\0" for a key without "="; each after "scope\0" with scopes.
  auto tokens = base::Split(out.text, std::string_view("\0", 1));
  for (size_t i = 0; i < tokens.size(); ++i) {
    GitConfigEntry e;
    if (scopes) {
      if (i + 1 >= tokens.size()) break;
      e.scope = std::move(tokens[i++]);
    }
    const std::string& entry = tokens[i];
    if (entry.empty()) continue;
    size_t nl = entry.find('\n');
    e.key = entry.substr(0, nl);
    if (nl != std::string::npos) e.value = entry.substr(nl + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<bool> GitBool(const std::optional<std::string>& value) {
  if (!value) return true;  // a bare "key" line
  std::string v = base::ToLower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "no" || v == "off" || v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  intmax_t n = std::strtoimax(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str()) return std::nullopt;
  std::string_view unit(end);
  intmax_t factor = unit.empty() ? 1 : unit == "k" ? 1024 : unit == "m" ? 1024 * 1024
                  : unit == "g" ? 1024 * 1024 * 1024 : 0;
  intmax_t scaled = 0;
  if (factor == 0 || __builtin_mul_overflow(n, factor, &scaled) || scaled > INT_MAX ||
      scaled < INT_MIN)
    return std::nullopt;
  return scaled != 0;
}

bool enabledFromConfig(const std::vector<GitConfigEntry>& entries) {
  std::optional<bool> enabled = true;
  for (const auto& e : entries)
    if (e.key == "vorn.enabled") enabled = GitBool(e.value);
  // git refuses a value it cannot read as a boolean: that means enabled.
  return enabled.value_or(true);
}

RepoSettings ReadRepoSettings(const Service& svc, Context ctx, const std::string& root) {
  return repoSettingsFrom(readGitConfig(svc, ctx, root, "^(vorn\\.enabled|remote\\..*)$"));
}

RepoSettings repoSettingsFrom(const std::vector<GitConfigEntry>& entries) {
  RepoSettings s;
  s.enabled = enabledFromConfig(entries);
  // Any remote.<name>.<variable> makes <name> a remote, as for `git remote`; the name is what
  // lies between the first and the last dot. A name beginning with "/" is refused by git.
  std::set<std::string> names;
  for (const auto& e : entries) {
    std::string_view key = e.key;
    if (!key.starts_with("remote.")) continue;
    key.remove_prefix(7);
    size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;  // remote.pushDefault
    std::string name(key.substr(0, dot));
    if (name.empty() || name.front() == '/') continue;
    names.insert(name);
    if (key.substr(dot + 1) == "url") s.urls[name] = e.value.value_or("");
  }
  s.remotes.assign(names.begin(), names.end());
  return s;
}

PushSettings ReadPushSettings(const Service& svc, Context ctx, const std::string& root) {
  PushSettings s;
  s.entries = readGitConfig(svc, ctx, root, "^(vorn\\.enabled|remote\\..*|url\\..*|user\\.(name|email))$", true);
  s.repo = repoSettingsFrom(s.entries);
  for (const auto& e : s.entries) {
    if (e.key == "user.name") s.identity.name = base::TrimSpace(e.value.value_or(""));
    if (e.key == "user.email") s.identity.email = base::TrimSpace(e.value.value_or(""));
  }
  return s;
}

std::optional<std::string> RemoteURLFromSettings(const PushSettings& settings, std::string_view remote) {
  // url.<base>.insteadOf prefixes by base, bases in order of first appearance, as git keeps them.
  std::vector<std::pair<std::string, std::vector<std::string>>> rewrites;
  std::optional<std::string> url;
  bool inRepo = false;
  for (const auto& e : settings.entries) {
    std::string_view key = e.key;
    if (key.starts_with("url.")) {
      key.remove_prefix(4);
      size_t dot = key.rfind('.');
      if (dot == std::string_view::npos) continue;
      std::string_view variable = key.substr(dot + 1);
      if (variable != "insteadof" && variable != "pushinsteadof") continue;
      if (!e.value) return std::nullopt;
      if (variable == "pushinsteadof") continue;
      if (e.value->empty()) return std::nullopt;
      std::string base(key.substr(0, dot));
      auto it = std::find_if(rewrites.begin(), rewrites.end(), [&](const auto& r) { return r.first == base; });
      if (it == rewrites.end()) it = rewrites.insert(rewrites.end(), {base, {}});
      it->second.push_back(*e.value);
      continue;
    }
    if (!key.starts_with("remote.")) continue;
    if (!e.value) return std::nullopt;
    key.remove_prefix(7);
    size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;  // remote.pushDefault
    std::string_view name = key.substr(0, dot);
    if (name.starts_with("/")) return std::nullopt;  // git warns on every read
    if (name != remote) continue;
    if (e.scope == "local" || e.scope == "worktree") inRepo = true;
    if (key.substr(dot + 1) == "url") {
      if (e.value->empty()) return std::nullopt;
      if (!url) url = *e.value;
    }
  }
  if (!url || !inRepo) return std::nullopt;
  // The longest prefix wins; of equal ones, the first.
  const std::string* base = nullptr;
  size_t longest = 0;
  for (const auto& [b, prefixes] : rewrites)
    for (const auto& prefix : prefixes)
      if (url->starts_with(prefix) && (!base || prefix.size() > longest)) {
        base = &b;
        longest = prefix.size();
      }
  if (base) *url = *base + url->substr(longest);
  return base::TrimSpace(*url);
}

}  // namespace vorn::vcs
