/*
 * Turns raw review options into a normalized form, derives the profile name and scope list from
 * them, and holds small text helpers that other review code shares. normalizeOptions settles the
 * flags and the default scope; reviewProfile and activeScopeList read the options as given, so
 * they expect normalized ones. ValidateOptions normalizes a copy for itself.
 */
#include "codereview/policy/options.h"

#include <unordered_set>

#include "base/strings.h"
#include "base/url.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

const std::set<std::string, std::less<>>& supportedScopes() {
  static const std::set<std::string, std::less<>> scopes = {
      "architecture", "security",     "performance", "onboarding",
      "docs",         "dependencies", "testing",     "maintainability",
  };
  return scopes;
}

const std::vector<std::string>& baselineScopes() {
  static const std::vector<std::string> scopes = {"dependencies", "testing", "maintainability"};
  return scopes;
}

const std::vector<std::string>& patchFocusedScopes() {
  static const std::vector<std::string> scopes = {"security", "dependencies", "testing", "maintainability"};
  return scopes;
}

// Fields are trimmed before they are tested, so a scope of blanks counts as absent. Without a
// scope, prompt or Deep, the review becomes patch-focused.
Options normalizeOptions(Options opts) {
  opts.Prompt = TrimSpace(opts.Prompt);
  opts.Focus = TrimSpace(opts.Focus);
  opts.Scope = ToLower(TrimSpace(opts.Scope));
  if (opts.Scope.empty()) {
    opts.Scope = kDefaultScope;
    if (opts.Prompt.empty() && !opts.Deep) opts.PatchFocused = true;
  }
  // Comes last so that it also undoes the flag the default branch may just have set.
  if (opts.WholeRepo) opts.PatchFocused = false;
  return opts;
}

// Because a normalized copy is checked, " Security " passes, while the caller's options keep their
// raw text.
Status ValidateOptions(const Options& opts) {
  Options n = normalizeOptions(opts);
  if (!supportedScopes().contains(n.Scope)) return Fail("unsupported review scope " + base::Quote(n.Scope));
  return {};
}

// The order decides when several flags are set: WholeRepo wins over Deep, Deep over PatchFocused,
// and a prompt counts only without all three.
std::string reviewProfile(const Options& opts) {
  if (opts.WholeRepo) return "whole_repo";
  if (opts.Deep) return "deep_full_spectrum";
  if (opts.PatchFocused) return "patch_focused";
  if (!base::IsBlank(opts.Prompt)) return "prompt_directed";
  return "scope_focused";
}

// Keeps the first of equal entries, compared after trimming but with case. normalizedChangedFiles
// relies on that for paths, where "A.cpp" and "a.cpp" may be different files.
std::vector<std::string> dedupeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : scopes) {
    std::string t = TrimSpace(s);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The requested scope leads and is not repeated: "testing" gives testing, dependencies,
// maintainability.
std::vector<std::string> baselineFor(std::string_view scope) {
  std::vector<std::string> out = {std::string(scope)};
  for (const auto& s : baselineScopes())
    if (s != scope) out.push_back(s);
  return out;
}

std::vector<std::string> activeScopeList(const Options& opts) {
  if (opts.WholeRepo)
    return dedupeScopes({opts.Scope, "security", "dependencies", "testing", "maintainability"});
  if (opts.PatchFocused) return patchFocusedScopes();
  return baselineFor(opts.Scope);
}

// Trims the message and ends it with exactly one newline. Leading blanks are lost too; the
// indented shard lines of runShardedReview go to ProgressWriter directly.
void reviewProgress(const Options& opts, std::string_view message) {
  if (!opts.ProgressWriter) return;
  std::string line = TrimSpace(message);
  if (line.empty()) return;
  line += '\n';
  opts.ProgressWriter(line);
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (std::string t = TrimSpace(v); !t.empty()) return t;
  return "";
}

namespace {

bool hostIsOrUnder(std::string_view host, std::string_view domain) {
  // The byte before the suffix must be a dot: "docs.slsa.dev" is under "slsa.dev", "notslsa.dev"
  // is not. The size test keeps the index from wrapping.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}
bool hostUnder(std::string_view host, std::string_view domain) {
  return host != domain && hostIsOrUnder(host, domain);
}
bool contains(std::string_view host, std::string_view part) {
  return host.find(part) != std::string_view::npos;
}

}  // namespace

std::string publisherFromURLHost(std::string_view address) {
  std::string trimmed = TrimSpace(address);
  if (trimmed.empty()) return "";
  auto u = base::url::Parse(trimmed);
  if (!u || u->host.empty()) return "";
  std::string host = u->host;
  if (host.starts_with("www.")) host.erase(0, 4);
  host = ToLower(host);
  if (hostIsOrUnder(host, "owasp.org")) return "OWASP";
  if (host == "csrc.nist.gov" || hostUnder(host, "nist.gov")) return "NIST";
  if (contains(host, "openssf.org") || contains(host, "scorecard.dev")) return "OpenSSF";
  if (hostIsOrUnder(host, "slsa.dev")) return "SLSA";
  if (host == "go.dev" || hostUnder(host, "golang.org")) return "Go project";
  if (contains(host, "google")) return "Google";
  if (contains(host, "writethedocs.org")) return "Write the Docs";
  if (contains(host, "diataxis.fr")) return "Diátaxis";
  if (contains(host, "varnok.com")) return "Varnok";
  if (contains(host, "web.dev")) return "web.dev";
  return "";
}

// With limit 100, a last newline at 90 and a hunk starting at 70, the text is cut at 70; a hunk
// starting at 40 is passed over and the cut stays at 90. The mark is added after the cut, so the
// result can be up to 13 bytes over the limit.
std::string truncateAtHunkBoundary(std::string_view text, int limit) {
  std::string t = TrimSpace(text);
  if (limit <= 0 || t.size() <= static_cast<size_t>(limit)) return t;
  const size_t lim = static_cast<size_t>(limit);
  std::string_view head(t.data(), lim);
  size_t cut = head.rfind('\n');
  // Without a usable line break the cut falls at the limit itself, in the middle of a line.
  if (cut == std::string_view::npos || cut == 0) cut = lim;
  size_t hunk = std::string_view(t.data(), cut).rfind("\n@@");
  // Only a hunk start in the second half is used, so that one long last hunk does not cost most of
  // the text.
  if (hunk != std::string_view::npos && hunk > lim / 2) cut = hunk;
  return TrimSpace(std::string_view(t.data(), cut)) + "\n[truncated]\n";
}

std::vector<std::string> normalizedChangedFiles(const std::vector<std::string>& files) {
  return dedupeScopes(files);
}

std::string evidenceText(const std::vector<Evidence>& evidence) {
  std::string out;
  for (const auto& e : evidence) {
    if (!e.Label.empty()) out += e.Label + "\n";
    if (!e.Value.empty()) out += e.Value + "\n";
  }
  return out;
}

}  // namespace vorn::codereview
