/*
 * Answers questions about git configuration: which keys match a pattern, whether vorn is enabled,
 * which remotes exist and what URL a remote resolves to. A read first tries the configuration
 * files themselves and starts git only when that gives no entries. The patterns the hooks use
 * share one combined read, kept in the process per directory and filtered for each caller. The
 * settings functions then work purely on the entry list, where order matters because later lines
 * can override earlier ones and the scope tells where a line came from.
 */
#include "vcs/git_config.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <memory>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "vcs/git_config_file.h"
#include "vcs/pattern_text.h"

namespace vorn::vcs {

namespace {

// The patterns one read for the hooks answers; kHookKeys holds every key of them.
constexpr std::string_view kHookPatterns[] = {kRepoSettingsKeys, kPushSettingsKeys, kEncodingKeys,
                                              kMessageSettingsKeys};

// A key of a pattern "^(a\\.b|c\\..*|...)$": one of the exact keys, or a prefix followed by what ".*"
// matches.
bool keyIn(std::string_view key, std::initializer_list<std::string_view> exact,
           std::initializer_list<std::string_view> prefixes) {
  for (auto e : exact)
    if (key == e) return true;
  for (auto p : prefixes)
    if (key.starts_with(p) && matchesDotStar(key.substr(p.size()))) return true;
  return false;
}

// Keys are compared in the form git prints them, with section and variable name in lower case, so
// the literals here must be lower case too.
bool repoSettingsKey(std::string_view key) { return keyIn(key, {"vorn.enabled"}, {"remote."}); }
bool pushSettingsKey(std::string_view key) {
  return keyIn(key, {"vorn.enabled", "user.name", "user.email"}, {"remote.", "url."});
}
bool encodingKey(std::string_view key) {
  return keyIn(key, {"i18n.logoutputencoding", "i18n.commitencoding"}, {});
}
bool messageSettingsKey(std::string_view key) {
  return keyIn(key, {"vorn.enabled", "core.commentchar", "core.commentstring", "commit.cleanup"},
               {"alias.", "trailer."});
}
// repoSettingsKey is not named because pushSettingsKey already accepts its exact key and its
// prefix. A key added to the repo settings alone would be missing from the shared read.
bool hookKey(std::string_view key) {
  return pushSettingsKey(key) || encodingKey(key) || messageSettingsKey(key);
}

// Entries "key\nvalue\0", or "key\0" for a key without "="; each after "scope\0". nullopt
// when git could not read its configuration (exit status 1 is nothing set) or did not run.
std::optional<std::vector<GitConfigEntry>> configFromGit(const Service& svc, Context ctx,
                                                         const std::string& dir, std::string_view pattern,
                                                         bool& ran) {
  RunOutput out = svc.runner().RunStdout(
      ctx, dir, "git", {"config", "-z", "--show-scope", "--get-regexp", std::string(pattern)});
  std::vector<GitConfigEntry> entries;
  // ran separates a git that started and exited with some status from one that gave no exit status
  // at all; hookConfig keeps a result only in the first case.
  ran = out.ok() || (out.error->cause && out.error->cause->message.starts_with("exit status "));
  if (!out.ok()) {
    if (ran && out.error->cause->message == "exit status 1") return entries;
    return std::nullopt;
  }
  auto tokens = base::Split(out.text, std::string_view("\0", 1));
  // Each entry takes two tokens, so i advances once in the body and once in the loop.
  // "local\0a.b\nx\0" splits into "local", "a.b\nx" and a final empty token, which the bound i + 1
  // leaves out.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    GitConfigEntry e;
    e.scope = std::move(tokens[i++]);
    const std::string& entry = tokens[i];
    if (entry.empty()) continue;
    // Only the first newline separates key from value, so a value may hold newlines itself.
    // Without any newline the value stays unset, which GitBool reads as true, unlike an empty
    // value, which it reads as false.
    size_t nl = entry.find('\n');
    e.key = entry.substr(0, nl);
    if (nl != std::string::npos) e.value = entry.substr(nl + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

// The hooks' keys at one directory, kept for the process while nothing they came from changed.
struct HookConfig {
  std::string dir;
  ConfigWitness witness;
  // nullopt is kept as well: git ran and could not read the configuration, and asking again before
  // a file changes would give the same answer.
  std::optional<std::vector<GitConfigEntry>> entries;
};

std::optional<std::vector<GitConfigEntry>> hookConfig(const Service& svc, Context ctx,
                                                      const std::string& dir) {
  static std::mutex mu;
  static std::vector<HookConfig> kept;
  // Held through the file read and any git call, so threads asking at the same time wait for one
  // read instead of each doing their own.
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& c : kept)
    if (c.dir == dir && c.witness.holds()) return c.entries;
  ConfigFilesRead read = readGitConfigFilesAt(dir, ConfigKeyFilter(hookKey));
  bool ran = true;
  if (!read.entries) read.entries = configFromGit(svc, ctx, dir, kHookKeys, ran);
  if (ran && read.witness.complete) {
    // An entry for this directory that is still here has a witness that no longer holds, so it is
    // replaced. At most eight directories are kept, and the one stored longest ago goes first.
    std::erase_if(kept, [&](const HookConfig& c) { return c.dir == dir; });
    if (kept.size() >= 8) kept.erase(kept.begin());
    kept.push_back({dir, std::move(read.witness), read.entries});
  }
  return std::move(read.entries);
}

}  // namespace

ConfigKeyMatch hookKeyMatch(std::string_view pattern) {
  if (pattern == kRepoSettingsKeys) return repoSettingsKey;
  if (pattern == kPushSettingsKeys) return pushSettingsKey;
  if (pattern == kEncodingKeys) return encodingKey;
  if (pattern == kMessageSettingsKeys) return messageSettingsKey;
  if (pattern == kHookKeys) return hookKey;
  return nullptr;
}

// nullopt means a blank directory or a failed read, while an empty vector means that nothing
// matching is set. Callers that must tell these apart use this function and not readGitConfig.
std::optional<std::vector<GitConfigEntry>> readGitConfigChecked(const Service& svc, Context ctx,
                                                                const std::string& dir,
                                                                std::string_view pattern, bool scopes) {
  if (base::IsBlank(dir)) return std::nullopt;
  std::optional<std::vector<GitConfigEntry>> entries;
  const bool hook_pattern =
      std::find(std::begin(kHookPatterns), std::end(kHookPatterns), pattern) != std::end(kHookPatterns);
  if (hook_pattern) {
    auto all = hookConfig(svc, ctx, dir);
    if (!all) return std::nullopt;
    // Never null here, since each pattern in kHookPatterns has its branch in hookKeyMatch; a
    // pattern added to that list needs one there too.
    const ConfigKeyMatch match = hookKeyMatch(pattern);
    entries.emplace();
    for (const auto& e : *all)
      if (match(e.key)) entries->push_back(e);
  } else if (auto read = readGitConfigFiles(dir, pattern, true)) {
    entries = std::move(read);
  } else {
    bool ran = false;
    entries = configFromGit(svc, ctx, dir, pattern, ran);
    if (!entries) return std::nullopt;
  }
  // Clears the scopes of this call's copy only; the kept entries retain theirs for callers that
  // ask for them.
  if (!scopes)
    for (auto& e : *entries) e.scope.clear();
  return entries;
}

std::vector<GitConfigEntry> readGitConfig(const Service& svc, Context ctx, const std::string& dir,
                                          std::string_view pattern, bool scopes) {
  return readGitConfigChecked(svc, ctx, dir, pattern, scopes).value_or(std::vector<GitConfigEntry>{});
}

std::optional<bool> GitBool(const std::optional<std::string>& value) {
  if (!value) return true;  // a bare "key" line
  std::string v = base::ToLower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "no" || v == "off" || v.empty()) return false;
  // strtoimax sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  intmax_t n = std::strtoimax(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str()) return std::nullopt;
  std::string_view unit(end);
  // The value is in lower case by now, so "K" counts as "k". "1k" gives 1024 and is true, "1kb"
  // has no known unit, and "2g" gives 2147483648, above INT_MAX; the last two return nullopt.
  intmax_t factor = unit.empty()  ? 1
                    : unit == "k" ? 1024
                    : unit == "m" ? 1024 * 1024
                    : unit == "g" ? 1024 * 1024 * 1024
                                  : 0;
  intmax_t scaled = 0;
  if (factor == 0 || __builtin_mul_overflow(n, factor, &scaled) || scaled > INT_MAX || scaled < INT_MIN)
    return std::nullopt;
  return scaled != 0;
}

// Without the key the answer is enabled, and otherwise the last value decides. An unreadable value
// anywhere overrides that: "false", "maybe", "false" gives true.
bool enabledFromConfig(const std::vector<GitConfigEntry>& entries) {
  bool enabled = true;
  for (const auto& e : entries) {
    if (e.key != "vorn.enabled") continue;
    // git reads every value as a boolean before it prints the last, and fails on any it cannot:
    // that means enabled.
    auto b = GitBool(e.value);
    if (!b) return true;
    enabled = *b;
  }
  return enabled;
}

// A failed read looks like an empty configuration here: enabled, with no remotes.
RepoSettings ReadRepoSettings(const Service& svc, Context ctx, const std::string& root) {
  return repoSettingsFrom(readGitConfig(svc, ctx, root, kRepoSettingsKeys));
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
    // Searching from the end keeps dots inside the name: "remote.a.b.url" belongs to the remote
    // "a.b".
    size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;  // remote.pushDefault
    std::string name(key.substr(0, dot));
    if (name.empty() || name.front() == '/') continue;
    names.insert(name);
    // A remote without a url line is listed in remotes but has no entry in urls. A later url line
    // replaces an earlier one.
    if (key.substr(dot + 1) == "url") s.urls[name] = e.value.value_or("");
  }
  s.remotes.assign(names.begin(), names.end());
  return s;
}

PushSettings ReadPushSettings(const Service& svc, Context ctx, const std::string& root) {
  PushSettings s;
  // Scopes are requested because RemoteURLFromSettings needs them; with cleared scopes it would
  // return nullopt for every remote.
  s.entries = readGitConfig(svc, ctx, root, kPushSettingsKeys, true);
  s.repo = repoSettingsFrom(s.entries);
  for (const auto& e : s.entries) {
    if (e.key == "user.name") s.identity.name = base::TrimSpace(e.value.value_or(""));
    if (e.key == "user.email") s.identity.email = base::TrimSpace(e.value.value_or(""));
  }
  return s;
}

// Returns nullopt whenever the entries do not settle the URL, including for a valueless line of a
// remote other than the one asked for.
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
      auto it =
          std::find_if(rewrites.begin(), rewrites.end(), [&](const auto& r) { return r.first == base; });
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
    // Any variable of the remote set in the repository counts, not just its url, so the url itself
    // may come from another scope.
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
        // Points into rewrites, which no longer grows at this stage, so the pointer stays valid.
        base = &b;
        longest = prefix.size();
      }
  // With prefix "ex:" and base "/srv/git/", "ex:team/app" becomes "/srv/git/team/app". The result
  // is not matched against the prefixes again.
  if (base) *url = *base + url->substr(longest);
  return base::TrimSpace(*url);
}

}  // namespace vorn::vcs
