#include "codereview/scan/workspaces.h"

#include <re2/re2.h>

#include <span>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorn::codereview {

namespace {

constexpr size_t kMaxWorkspaceFileBytes = 256 * 1024;

std::optional<std::string> readAt(const std::string& root, const std::string& rel) {
  auto content = base::files::ReadFileWithin(root, rel, kMaxWorkspaceFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::string joinRel(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    start = slash + 1;
  }
  return out;
}

// A wildcard match in time linear in both lengths (a pattern comes from the repository under
// review): on a mismatch the last star takes one more element and the match goes on from there.
template <class Seq, class IsStar, class Same>
bool wildcardMatch(const Seq& pattern, const Seq& name, IsStar is_star, Same same) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, n = 0, star = kNone, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && is_star(pattern[p])) {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && same(pattern[p], name[n])) {
      p++;
      n++;
    } else if (star != kNone) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && is_star(pattern[p])) p++;
  return p == pattern.size();
}

// One path segment: * any run of characters, ? one.
bool segmentMatches(std::string_view pattern, std::string_view name) {
  return wildcardMatch(
      pattern, name, [](char c) { return c == '*'; }, [](char a, char b) { return a == '?' || a == b; });
}

// A path by its segments: ** any run of segments.
bool segmentsMatch(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& dir) {
  return wildcardMatch(
      pattern, dir, [](std::string_view seg) { return seg == "**"; },
      [](std::string_view pat, std::string_view seg) { return segmentMatches(pat, seg); });
}

// The member patterns a workspace root declares; a pattern with "!" in front excludes.
struct members {
  bool workspace = false;  // the directory is a workspace root of this kind
  bool listed = false;     // it names its members (else every directory below it is one)
  std::vector<std::string> patterns;
};

bool memberOf(const members& m, std::string_view dir) {
  if (!m.listed) return true;
  bool in = false;
  for (const auto& p : m.patterns) {
    if (p.starts_with('!')) {
      if (workspacePatternMatches(std::string_view(p).substr(1), dir)) return false;
    } else if (workspacePatternMatches(p, dir)) {
      in = true;
    }
  }
  return in;
}

std::string unquoted(std::string_view s) {
  std::string t = base::TrimSpace(s);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    t = t.substr(1, t.size() - 2);
  return t;
}

// pnpm-workspace.yaml's `packages:` list, in block or flow form.
members pnpmMembers(std::string_view yaml) {
  members m;
  m.workspace = true;
  bool in_list = false;
  for (const auto& raw : base::Split(yaml, "\n")) {
    std::string_view line = raw;
    if (size_t hash = line.find(" #"); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const bool top = !line.empty() && line.front() != ' ' && line.front() != '\t' && line.front() != '-';
    if (top) {
      in_list = false;
      if (!trimmed.starts_with("packages:")) continue;
      m.listed = true;
      std::string rest = base::TrimSpace(std::string_view(trimmed).substr(9));
      if (rest.starts_with('[')) {
        rest = rest.substr(1, rest.find(']') == std::string::npos ? std::string::npos : rest.find(']') - 1);
        for (const auto& item : base::Split(rest, ","))
          if (std::string p = unquoted(item); !p.empty()) m.patterns.push_back(std::move(p));
      } else {
        in_list = true;
      }
      continue;
    }
    if (in_list && trimmed.starts_with('-'))
      if (std::string p = unquoted(std::string_view(trimmed).substr(1)); !p.empty()) m.patterns.push_back(p);
  }
  return m;
}

// A JSON document's list of strings under `key`, or under `key`.packages (yarn's object form).
members jsonMembers(std::string_view text, std::string_view key, bool lerna) {
  members m;
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return m;
  const auto it = doc->find(std::string(key));
  const base::json::Json* list = nullptr;
  if (it != doc->end()) {
    if (it->is_array()) {
      list = &*it;
    } else if (it->is_object() && it->contains("packages")) {
      list = &(*it)["packages"];
    } else if (!lerna) {
      return m;
    }
  } else if (!lerna) {
    return m;
  }
  m.workspace = true;
  m.listed = true;
  if (!list) {
    m.patterns = {"packages/*"};  // lerna's own default
    return m;
  }
  if (!list->is_array()) {
    m.listed = false;
    return m;
  }
  for (const auto& p : *list)
    if (p.is_string()) m.patterns.push_back(p.get<std::string>());
  return m;
}

// Cargo.toml's [workspace] table: its `members` and `exclude` arrays.
members cargoMembers(std::string_view toml) {
  members m;
  static const RE2 header(R"re((?m)(^[ \t]*\[workspace\][ \t]*(?:#.*)?$))re");
  re2::StringPiece found;
  if (!RE2::PartialMatch(re2::StringPiece(toml.data(), toml.size()), header, &found)) return m;
  m.workspace = true;
  std::string_view table = toml.substr(static_cast<size_t>(found.data() - toml.data()) + found.size());
  // The table ends where the next one begins.
  static const RE2 next(R"re((?m)(^[ \t]*\[))re");
  if (re2::StringPiece at; RE2::PartialMatch(re2::StringPiece(table.data(), table.size()), next, &at))
    table = table.substr(0, static_cast<size_t>(at.data() - table.data()));
  auto array = [&](std::string_view key) -> std::optional<std::vector<std::string>> {
    const RE2 re("(?ms)^\\s*" + std::string(key) + "\\s*=\\s*\\[(.*?)\\]");
    std::string body;
    if (!RE2::PartialMatch(re2::StringPiece(table.data(), table.size()), re, &body)) return std::nullopt;
    std::vector<std::string> out;
    static const RE2 quoted(R"re(["']([^"']*)["'])re");
    re2::StringPiece b(body), item;
    while (RE2::FindAndConsume(&b, quoted, &item)) out.emplace_back(item.data(), item.size());
    return out;
  };
  if (auto listed = array("members")) {
    m.listed = true;
    m.patterns = std::move(*listed);
  }
  if (auto excluded = array("exclude"))
    for (auto& p : *excluded) m.patterns.push_back("!" + p);
  if (!m.listed && !m.patterns.empty()) {
    // Only exclusions: every other directory below is a member.
    m.listed = true;
    m.patterns.insert(m.patterns.begin(), "**");
  }
  return m;
}

// The JavaScript workspace rooted at dir, if one is: pnpm's file, a package.json `workspaces`
// field, or lerna's file.
members jsWorkspaceAt(const std::string& root, const std::string& dir) {
  if (auto yaml = readAt(root, joinRel(dir, "pnpm-workspace.yaml"))) return pnpmMembers(*yaml);
  if (auto pkg = readAt(root, joinRel(dir, "package.json")))
    if (members m = jsonMembers(*pkg, "workspaces", false); m.workspace) return m;
  if (auto lerna = readAt(root, joinRel(dir, "lerna.json"))) return jsonMembers(*lerna, "packages", true);
  return {};
}

}  // namespace

bool workspacePatternMatches(std::string_view pattern, std::string_view dir) {
  std::string p = base::TrimSpace(pattern);
  if (p.ends_with("/package.json")) p.resize(p.size() - std::string_view("/package.json").size());
  return segmentsMatch(segments(p), segments(dir));
}

std::optional<std::string> workspaceLockfile(const std::string& repo_root, std::string_view manifest) {
  const std::string name = base::path::Base(manifest);
  const bool cargo = name == "Cargo.toml";
  if (!cargo && name != "package.json") return std::nullopt;
  std::string dir = base::path::Dir(manifest);
  if (dir == ".") return std::nullopt;  // the root itself has no workspace above it
  const std::vector<std::string_view> parts = segments(dir);
  // From the nearest directory above the manifest's up to the repository root.
  for (size_t depth = parts.size(); depth-- > 0;) {
    std::string ancestor;
    for (size_t i = 0; i < depth; i++) ancestor = joinRel(ancestor, parts[i]);
    std::string member;
    for (size_t i = depth; i < parts.size(); i++) member = joinRel(member, parts[i]);
    members m;
    if (cargo) {
      if (auto toml = readAt(repo_root, joinRel(ancestor, "Cargo.toml"))) m = cargoMembers(*toml);
    } else {
      m = jsWorkspaceAt(repo_root, ancestor);
    }
    if (!m.workspace || !memberOf(m, member)) continue;
    static constexpr std::string_view kJSLocks[] = {"pnpm-lock.yaml", "yarn.lock", "package-lock.json",
                                                    "bun.lock", "bun.lockb"};
    static constexpr std::string_view kCargoLocks[] = {"Cargo.lock"};
    const auto locks =
        cargo ? std::span<const std::string_view>(kCargoLocks) : std::span<const std::string_view>(kJSLocks);
    for (std::string_view lock : locks) {
      const std::string rel = joinRel(ancestor, lock);
      if (base::files::ReadFileWithin(repo_root, rel, 1)) return rel;
    }
    // The workspace that holds the manifest decides; one further up installs it no more.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn::codereview
