#pragma once
// Which vector-store namespace holds a repository's code index, from its root, its GitHub
// owner/name and the organisation id; and the namespaces a review searches for it.
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::semantic {

// Cancellation of the git children and requests of this package.
using Context = std::stop_token;

inline constexpr int kNamespaceVersion = 2;

struct NamespaceCandidate {
  std::string Namespace;
  std::string Origin;
};

struct RepoIdentity {
  std::string RepoRoot;
  std::string RepoFullName;
  std::string OrgID;
  std::string Namespace;

  // Own namespace, the pre-remote one (with a full name), the cloud console's; no repeats.
  std::vector<NamespaceCandidate> Candidates() const;
};

// "vorn-<org slug or local>-<name>-v2".
std::string NamespaceForRepo(std::string_view orgID, std::string_view repoFullName,
                             std::string_view repoRoot);
// "repo-Owner-Name" for "Owner/Name", else "".
std::string ConsoleNamespaceForRepo(std::string_view repoFullName);
RepoIdentity ResolveRepoIdentity(Context ctx, std::string_view repoRoot, std::string_view orgID,
                                 std::string_view repoFullName);
// owner/name from the origin or upstream GitHub remote, else "".
std::string RepoFullNameForRoot(Context ctx, std::string_view repoRoot);
std::string repoFullNameFromRemoteURL(std::string_view url);

// Trimmed standard output of `git -C <root> <args>`; "" when git fails.
std::string gitOutputContext(Context ctx, std::string_view root, const std::vector<std::string>& args);

// Trim; runs outside A-Z a-z 0-9 become "-"; "-" trimmed from both ends; lower case.
std::string namespaceSlug(std::string_view text);

}  // namespace vorn::semantic
