/*
 * Checks the names under which a repository's code index is stored and looked up. A remote URL
 * yields an owner and name, NamespaceForRepo combines these with the organisation, and Candidates
 * lists the namespaces to try, the identity's own one first. ResolveRepoIdentity ties the steps
 * together for a folder on disk. Stored indexes are found again by these exact strings, so a
 * change to an expected value means that existing ones are no longer matched.
 */
#include "semantic/repo_identity.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::semantic {
namespace {

// Each part is lowercased, and a run of other characters becomes one hyphen, with none left at the
// ends: "  --Team__42--  " gives team-42. An organisation with nothing left, such as "!!!",
// becomes local. The hash covers the root as written, so a trailing slash changes it while the
// base name stays app.
TEST(NamespaceForRepo, SlugsPrefixAndFallbackName) {
  struct Case {
    const char* org;
    const char* full;
    const char* root;
    const char* want;
  } cases[] = {
      {"Acme Corp", "Owner/My.Repo", "/work/app", "vorn-acme-corp-owner-my-repo-v2"},
      {"", "Owner/Repo", "/work/app", "vorn-local-owner-repo-v2"},
      {"!!!", "Owner/Repo", "/work/app", "vorn-local-owner-repo-v2"},
      {"  --Team__42--  ", "o/r", "", "vorn-team-42-o-r-v2"},
      // No full name: the root's base name and a hash of the root exactly as given.
      {"", "", "/work/app", "vorn-local-app-70467eff2e0a-v2"},
      {"", "", "/work/app/", "vorn-local-app-66f3a06c81ba-v2"},
      {"", " ", "/work/app", "vorn-local-app-70467eff2e0a-v2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamespaceForRepo(c.org, c.full, c.root), c.want) << c.org << "|" << c.full << "|" << c.root;
  }
  // A root whose base name has no letters or digits is called "repo".
  EXPECT_TRUE(NamespaceForRepo("", "", "/srv/...").starts_with("vorn-local-repo-"));
}

// Unlike the slugs above, this form keeps upper case. Outer spaces and slashes are trimmed first,
// and a name without an owner gives an empty string.
TEST(ConsoleNamespace, NeedsOwnerAndName) {
  EXPECT_EQ(ConsoleNamespaceForRepo("Owner/Repo"), "repo-Owner-Repo");
  EXPECT_EQ(ConsoleNamespaceForRepo(" /Owner/Repo/ "), "repo-Owner-Repo");
  EXPECT_EQ(ConsoleNamespaceForRepo("Repo"), "");
  EXPECT_EQ(ConsoleNamespaceForRepo(" / "), "");
}

TEST(Candidates, WithAndWithoutRemoteName) {
  RepoIdentity withRemote{"/work/app", "Owner/Repo", "acme",
                          NamespaceForRepo("acme", "Owner/Repo", "/work/app")};
  auto c = withRemote.Candidates();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Namespace, "vorn-acme-owner-repo-v2");
  EXPECT_EQ(c[0].Origin, "vorn code index");
  EXPECT_EQ(c[1].Namespace, "vorn-acme-app-70467eff2e0a-v2");
  EXPECT_EQ(c[1].Origin, "vorn code index (pre-remote name)");
  EXPECT_EQ(c[2].Namespace, "repo-Owner-Repo");
  EXPECT_EQ(c[2].Origin, "VORN Cloud code index");

  // Without a remote name the main namespace already is the one built from the folder, and no
  // console name can be formed, so a single candidate remains.
  RepoIdentity local{"/work/app", "", "", NamespaceForRepo("", "", "/work/app")};
  auto l = local.Candidates();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Namespace, "vorn-local-app-70467eff2e0a-v2");

  // An override that equals a later candidate is listed once.
  RepoIdentity same{"/work/app", "Owner/Repo", "", " repo-Owner-Repo "};
  auto s = same.Candidates();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Namespace, "repo-Owner-Repo");
  EXPECT_EQ(s[1].Origin, "vorn code index (pre-remote name)");
}

// The host must match as a whole, so notgithub.com is refused. Path parts after owner and name are
// ignored, and a .git ending is dropped.
TEST(RemoteURL, GitHubFormsGiveOwnerAndName) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", "Owner/Repo"},
      {"git@github.com:Owner/Repo", "Owner/Repo"},
      {"https://github.com/Owner/Repo.git", "Owner/Repo"},
      {"https://github.com/Owner/Repo", "Owner/Repo"},
      {"ssh://git@github.com/Owner/Repo.git", "Owner/Repo"},
      {" https://github.com/Owner/Repo/tree/main ", "Owner/Repo"},
      {"https://gitlab.com/Owner/Repo.git", ""},
      {"git@gitlab.com:Owner/Repo.git", ""},
      {"https://notgithub.com/Owner/Repo", ""},
      {"https://github.com/Owner", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repoFullNameFromRemoteURL(c.url), c.want) << c.url;
}

TEST(RepoFullNameForRoot, OriginThenUpstream) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/app");
  EXPECT_EQ(RepoFullNameForRoot({}, repo.Dir()), "");
  repo.Git("remote", "add", "upstream", "https://github.com/Up/Stream.git");
  EXPECT_EQ(RepoFullNameForRoot({}, repo.Dir()), "Up/Stream");
  // An origin elsewhere gives no name, so upstream still answers.
  repo.Git("remote", "add", "origin", "git@gitlab.com:Mine/Fork.git");
  EXPECT_EQ(RepoFullNameForRoot({}, repo.Dir()), "Up/Stream");
  // The remote already exists, so its URL is changed; git refuses to add the same name twice.
  repo.Git("remote", "set-url", "origin", "git@github.com:Mine/Fork.git");
  EXPECT_EQ(RepoFullNameForRoot({}, repo.Dir()), "Mine/Fork");
  EXPECT_EQ(RepoFullNameForRoot({}, "  "), "");
  // A folder that does not exist gives an empty name, just like a repository without remotes.
  EXPECT_EQ(RepoFullNameForRoot({}, home.Root() + "/missing"), "");

  // The empty last argument makes the name come from the remotes. Root and organisation are
  // trimmed before use, otherwise git would be run in a folder that does not exist.
  auto id = ResolveRepoIdentity({}, " " + repo.Dir() + " ", " acme ", "");
  EXPECT_EQ(id.RepoRoot, repo.Dir());
  EXPECT_EQ(id.RepoFullName, "Mine/Fork");
  EXPECT_EQ(id.OrgID, "acme");
  EXPECT_EQ(id.Namespace, "vorn-acme-mine-fork-v2");
  // A given name wins over the remotes.
  EXPECT_EQ(ResolveRepoIdentity({}, repo.Dir(), "", "Given/Name").RepoFullName, "Given/Name");
}

}  // namespace
}  // namespace vorn::semantic
