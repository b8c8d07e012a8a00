/*
 * Rates a path by matching its name against patterns: FileImpact tries the policy's risk paths
 * first, then four built-in groups, and the first match decides. rankFilesByImpact runs it over a
 * list and sorts by the result. No file is opened and nothing is remembered between calls, so a
 * path gets its score from the policy and its own text.
 */
#include "codereview/scan/impact.h"

#include <algorithm>

#include "base/strings.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

// Cuts the detail to 240 bytes; the title is passed through whole.
ChangeImpact impact(int score, std::string title, const std::string& detail) {
  return {score, std::move(title), impactTrimSentence(detail, 240)};
}

}  // namespace

bool impactContainsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool IsLockfilePath(std::string_view file) {
  static const char* const names[] = {"go.sum",      "package-lock.json", "pnpm-lock.yaml",
                                      "yarn.lock",   "bun.lockb",         "cargo.lock",
                                      "poetry.lock", "gemfile.lock",      "composer.lock"};
  // The table is in lower case, so the name is folded before the comparison: "sub/Cargo.lock"
  // becomes "cargo.lock" and matches.
  std::string base = ToLower(base::path::Base(TrimSpace(file)));
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return base == n; });
}

// The text before the first '.' or ';' of the policy message becomes the title: "token use; see
// notes" gives "Verify token use". A message with neither mark, or one that starts with it, falls
// back to the file name.
std::string impactRiskPathTitle(std::string_view message, std::string_view base) {
  std::string m = TrimSpace(message);
  size_t cut = m.find_first_of(".;");
  if (cut != std::string::npos && cut > 0) return "Verify " + TrimSpace(std::string_view(m).substr(0, cut));
  return "Verify change in " + std::string(base);
}

// The limit is in bytes, and 0 or less means no limit. A longer text ends at its last full
// sentence, else at its last semicolon, else at the limit.
std::string impactTrimSentence(std::string_view value, int limit) {
  std::string t = TrimSpace(base::ReplaceAll(value, "\n", " "));
  if (limit <= 0 || t.size() <= static_cast<size_t>(limit)) return t;
  std::string_view head = std::string_view(t).substr(0, static_cast<size_t>(limit));
  // The floor of 80 keeps a short opening such as "Risky." from becoming the whole detail.
  if (size_t end = head.find_last_of(".!?"); end != std::string_view::npos && end >= 80)
    return TrimSpace(head.substr(0, end + 1));
  if (size_t semi = head.rfind(';'); semi != std::string_view::npos && semi >= 80)
    return TrimSpace(head.substr(0, semi)) + ".";
  return base::TrimRight(head, " \t.,;:") + ".";
}

// The order of the tests decides, not the size of the score: "db/migrations/auth.sql" matches the
// auth group first and gets 650, though the schema group would give 670.
ChangeImpact FileImpact(std::string_view file_in, const ReviewPolicy& policy) {
  std::string file = TrimSpace(file_in);
  if (file.empty()) return {};
  size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string hay = ToLower(file + " " + base);
  // Policy entries are tried in their own order, so put a narrow glob before a broad one.
  for (const auto& rp : policy.RiskPaths) {
    if (!MatchRiskPathGlob(rp.Glob, file)) continue;
    return impact(700, impactRiskPathTitle(rp.Message, base),
                  TrimSpace(rp.Message) + " (matched `" + rp.Glob + "` in " + file + ").");
  }
  // Needles match anywhere in the lower-cased path, so they must be lower case; "src/author.cpp"
  // matches "auth".
  if (impactContainsAny(hay, {"auth", "token", "secret", "credential"}))
    return impact(650, "Verify auth handling in " + base,
                  "Path or filename matches generic pattern " + base::Quote("auth|token|secret|credential") +
                      " in " + file + "; auth changes can leak, drop, or misuse credentials.");
  if (impactContainsAny(hay, {"migration", "schema"}))
    return impact(670, "Verify schema change in " + base,
                  "Path matches generic pattern " + base::Quote("migration|schema") + " in " + file +
                      "; schema changes can break persistence or migrations.");
  if (impactContainsAny(hay, {"dockerfile", ".github/workflows", "deploy"}))
    return impact(660, "Verify deployment change in " + base,
                  "Path matches generic pattern " + base::Quote("Dockerfile|.github/workflows|deploy") +
                      " in " + file + "; deployment changes can alter runtime or CI behavior.");
  if (IsLockfilePath(file))
    return impact(640, "Verify lockfile change in " + base,
                  "Filename matches generic pattern " + base::Quote("lockfiles") + " in " + file +
                      "; dependency lockfile changes can alter build or runtime versions.");
  return {};
}

std::vector<std::string> rankFilesByImpact(const std::vector<std::string>& files,
                                           const ReviewPolicy& policy) {
  // Score and test flag are computed once per file, so the sort does not repeat the pattern
  // matching for each comparison.
  struct Ranked {
    int score;
    bool test;
    const std::string* path;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(files.size());
  for (const auto& f : files) ranked.push_back({FileImpact(f, policy).Score, isTestFile(f), &f});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.test != b.test) return !a.test;
    return *a.path < *b.path;
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(*r.path);
  return out;
}

}  // namespace vorn::codereview
