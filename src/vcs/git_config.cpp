#include "vcs/git_config.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <set>

#include "base/strings.h"

namespace vorn::vcs {

std::vector<GitConfigEntry> readGitConfig(const Service& svc, Context ctx, const std::string& dir,
                                          std::string_view pattern) {
  std::vector<GitConfigEntry> entries;
  if (base::IsBlank(dir)) return entries;
  RunOutput out =
      svc.runner().RunStdout(ctx, dir, "git", {"config", "-z", "--get-regexp", std::string(pattern)});
  if (!out.ok()) return entries;
  // Entries "key\nvalue\0", or "key\0" for a key without "=".
  for (auto& entry : base::Split(out.text, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    size_t nl = entry.find('\n');
    GitConfigEntry e;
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
  RepoSettings s;
  auto entries = readGitConfig(svc, ctx, root, "^(vorn\\.enabled|remote\\..*)$");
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

}  // namespace vorn::vcs
