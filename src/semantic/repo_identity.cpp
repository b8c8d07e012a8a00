/*
 * Derives the names under which a repository's index is stored and searched. ResolveRepoIdentity
 * trims its inputs, asks git for a missing full name and builds the namespace from the result;
 * Candidates later derives the alternative names from the same fields.
 */
#include "semantic/repo_identity.h"

#include "base/strings.h"
#include "cloud/client/client.h"
#include "semantic/chunker.h"
#include "semantic/git.h"

namespace vorn::semantic {
namespace {

using base::TrimSpace;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// "Acme/My__App" gives "acme-my-app". Text without an ASCII letter or digit gives "", which
// NamespaceForRepo treats as missing.
std::string namespaceSlug(std::string_view text) {
  std::string t = TrimSpace(text);
  std::string out;
  out.reserve(t.size());
  bool dash = false;
  for (char c : t) {
    if (IsAlnum(c)) {
      out += c;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  return base::ToLower(base::TrimRight(base::TrimLeft(out, "-"), "-"));
}

std::string NamespaceForRepo(std::string_view orgID, std::string_view repoFullName,
                             std::string_view repoRoot) {
  std::string org = namespaceSlug(orgID);
  std::string prefix = org.empty() ? "vorn-local" : "vorn-" + org;
  std::string name = namespaceSlug(repoFullName);
  // Without a full name, the hash of the root tells apart equally named folders in different
  // places. It takes the root as given, so another spelling of the same path can give another
  // namespace.
  if (name.empty()) {
    std::string base = namespaceSlug(base::path::Base(base::TrimRight(repoRoot, "/")));
    if (base.empty()) base = "repo";
    name = base + "-" + shortHash(repoRoot).substr(0, 12);
  }
  return prefix + "-" + name + "-v" + std::to_string(kNamespaceVersion);
}

// Letter case is kept, unlike in namespaceSlug: "/Acme/App/" gives "repo-Acme-App", while "App"
// gives "".
std::string ConsoleNamespaceForRepo(std::string_view repoFullName) {
  std::string t = base::TrimRight(base::TrimLeft(TrimSpace(repoFullName), "/"), "/");
  if (t.empty() || t.find('/') == std::string::npos) return "";
  return "repo-" + base::ReplaceAll(t, "/", "-");
}

RepoIdentity ResolveRepoIdentity(Context ctx, std::string_view repoRoot, std::string_view orgID,
                                 std::string_view repoFullName) {
  RepoIdentity id;
  id.RepoRoot = TrimSpace(repoRoot);
  id.RepoFullName = TrimSpace(repoFullName);
  // Must come before the namespace is built, which would otherwise be named after the root.
  if (id.RepoFullName.empty()) id.RepoFullName = RepoFullNameForRoot(ctx, id.RepoRoot);
  id.OrgID = TrimSpace(orgID);
  id.Namespace = NamespaceForRepo(id.OrgID, id.RepoFullName, id.RepoRoot);
  return id;
}

std::vector<NamespaceCandidate> RepoIdentity::Candidates() const {
  std::vector<NamespaceCandidate> out;
  auto add = [&](std::string_view ns, const char* origin) {
    std::string name = TrimSpace(ns);
    if (name.empty()) return;
    // On a repeat the first origin stays, so the order of the add calls below matters.
    for (const auto& c : out)
      if (c.Namespace == name) return;
    out.push_back({std::move(name), origin});
  };
  add(Namespace, "vorn code index");
  // The empty name forces the root-based form, which the index had if it was made before a full
  // name was known.
  if (!TrimSpace(RepoFullName).empty())
    add(NamespaceForRepo(OrgID, "", RepoRoot), "vorn code index (pre-remote name)");
  add(ConsoleNamespaceForRepo(RepoFullName), "VORN Cloud code index");
  return out;
}

std::string repoFullNameFromRemoteURL(std::string_view url) { return cloud::RepoFullNameFromRemoteURL(url); }

std::string RepoFullNameForRoot(Context ctx, std::string_view repoRoot) {
  if (base::IsBlank(repoRoot)) return "";
  // The first usable name wins, with origin ahead of upstream. get-url applies git's URL rewrites;
  // the config value is the URL as written, tried when the first gives no name.
  for (const char* remote : {"origin", "upstream"}) {
    std::string name =
        repoFullNameFromRemoteURL(gitOutputContext(ctx, repoRoot, {"remote", "get-url", remote}));
    if (!name.empty()) return name;
    name = repoFullNameFromRemoteURL(
        gitOutputContext(ctx, repoRoot, {"config", "--get", std::string("remote.") + remote + ".url"}));
    if (!name.empty()) return name;
  }
  return "";
}

// Callers cannot tell a failed git call from one that printed nothing.
std::string gitOutputContext(Context ctx, std::string_view root, const std::vector<std::string>& args) {
  auto out = runGit(ctx, root, args);
  if (!out || !out->ok()) return "";
  return TrimSpace(out->out);
}

}  // namespace vorn::semantic
