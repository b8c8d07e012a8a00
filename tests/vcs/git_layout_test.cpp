// What the work tree's files say about a repository must be what git says, in every layout
// the readers answer for; anything else is left to git. The same for the settings read.
#include "vcs/git_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/git_config.h"
#include "vcs/repo_lookup.h"
#include "vcs/service.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

// git's answer for one path question at dir, without only its final newline (paths are bytes).
std::string GitPath(const std::string& dir, const std::string& question, const std::string& arg = "") {
  platform::RunOptions opts;
  opts.cwd = dir;
  opts.git_clean_env = true;
  std::vector<std::string> argv = {"git", "rev-parse", "--path-format=absolute", question};
  if (!arg.empty()) argv.push_back(arg);
  auto r = platform::Run(argv, opts);
  if (!r || !r->ok()) return "<git failed>";
  return base::TrimSuffix(r->out, "\n");
}

void ExpectPathsAsGitSays(const std::string& root) {
  auto layout = gitPathsFromLayout(root);
  ASSERT_TRUE(layout) << root;
  EXPECT_EQ(layout->WorktreeRoot, GitPath(root, "--show-toplevel"));
  EXPECT_EQ(layout->GitDir, GitPath(root, "--git-dir"));
  EXPECT_EQ(layout->CommonDir, GitPath(root, "--git-common-dir"));
}

void ExpectHeadAsGitSays(const GitRepo& repo, bool known = true) {
  auto paths = gitPathsFromLayout(repo.Dir());
  ASSERT_TRUE(paths);
  HeadFiles head = headFromFiles(*paths);
  ASSERT_EQ(head.known, known);
  if (!known) return;
  auto branch = repo.TryGit({"branch", "--show-current"});  // fails outside refs/heads
  EXPECT_EQ(head.branch.value_or(""), branch.ok() ? base::TrimSpace(branch.out) : "");
  auto commit = repo.TryGit({"rev-parse", "-q", "--verify", "HEAD"});
  EXPECT_EQ(head.commit, commit.ok() ? base::TrimSpace(commit.out) : "");
}

class LayoutTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

TEST_F(LayoutTest, GitDirsAsGitReportsThem) {
  repo.Commit("first");
  ExpectPathsAsGitSays(repo.Dir());

  // A linked worktree: a .git file naming <common>/worktrees/<name>, with its commondir.
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  ExpectPathsAsGitSays(wt.Dir());

  // A git dir kept elsewhere, named absolutely and relatively, also through a link.
  GitRepo separate(home.Root() + "/separate");
  separate.Commit("first");
  fs::rename(separate.Path(".git"), home.Root() + "/store.git");
  ASSERT_TRUE(
      base::files::WriteAtomic(separate.Path(".git"), "gitdir: " + home.Root() + "/store.git\n", 0644));
  ExpectPathsAsGitSays(separate.Dir());
  ASSERT_TRUE(base::files::WriteAtomic(separate.Path(".git"), "gitdir: ../store.git\r\n", 0644));
  ExpectPathsAsGitSays(separate.Dir());
  fs::create_directory_symlink(home.Root() + "/store.git", home.Root() + "/store-link");
  ASSERT_TRUE(base::files::WriteAtomic(separate.Path(".git"), "gitdir: ../store-link\n", 0644));
  ExpectPathsAsGitSays(separate.Dir());

  // Paths are bytes: blanks and newlines at the end belong to the path.
  for (const std::string end : {" ", "\n"}) {
    GitRepo odd(home.Root() + "/odd" + end);
    odd.Commit("first");
    ExpectPathsAsGitSays(odd.Dir());
    ExpectPathsAsGitSays(odd.Worktree(home.Root() + "/odd wt" + end, "topic").Dir());
  }
}

// "No repository from here" is said only where git finds none: never in or below a work tree,
// a bare repository or a git dir, through a link, or where the folder is missing.
TEST_F(LayoutTest, NoRepositoryOnlyWhereGitFindsNone) {
  repo.Commit("first");
  if (GitPath(home.Root(), "--show-toplevel") != "<git failed>")
    GTEST_SKIP() << "the temporary folder lies inside a repository";
  fs::create_directories(repo.Path("sub/deeper"));
  fs::create_directories(home.Root() + "/plain/folder");
  fs::create_directory_symlink(repo.Path("sub"), home.Root() + "/plain/to-sub");
  const std::string bare = repo.BareRemote(home.Root() + "/bare.git");
  struct Case {
    std::string start;
    bool none;
  } cases[] = {
      {home.Root() + "/plain/folder", true},
      {home.Root() + "/plain", true},
      {repo.Dir(), false},
      {repo.Path("sub/deeper"), false},
      {repo.Path(".git/refs"), false},
      {bare, false},
      {bare + "/objects/info", false},
      {home.Root() + "/plain/to-sub", false},
      {home.Root() + "/missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noRepositoryFrom(c.start), c.none) << c.start;
    if (c.none) {
      EXPECT_EQ(GitPath(c.start, "--git-dir"), "<git failed>") << c.start;
    }
  }
}

TEST_F(LayoutTest, AnythingElseIsLeftToGit) {
  repo.Commit("first");
  fs::create_directories(repo.Path("sub"));
  fs::create_directory_symlink(repo.Dir(), home.Root() + "/link");
  fs::create_directories(home.Root() + "/empty/.git");
  GitRepo linked(home.Root() + "/linked");
  fs::rename(linked.Path(".git"), home.Root() + "/elsewhere.git");
  fs::create_directory_symlink(home.Root() + "/elsewhere.git", linked.Path(".git"));
  for (const std::string& start : {repo.Path("sub"), home.Root() + "/link", home.Root() + "/empty",
                                   linked.Dir(), std::string("repo"), std::string()}) {
    EXPECT_FALSE(gitPathsFromLayout(start)) << start;
  }
  // Resolution still gives git's answer there.
  Service svc = NewService();
  for (const std::string& start : {repo.Path("sub"), home.Root() + "/link", linked.Dir()}) {
    auto paths = locateRepo(svc, {}, start);
    ASSERT_TRUE(paths) << start;
    EXPECT_EQ(paths->WorktreeRoot, GitPath(start, "--show-toplevel"));
    EXPECT_EQ(paths->CommonDir, GitPath(start, "--git-common-dir"));
  }
}

TEST_F(LayoutTest, HeadAsGitSaysOrUnknown) {
  ExpectHeadAsGitSays(repo);  // unborn
  repo.Commit("first");
  ExpectHeadAsGitSays(repo);
  repo.Git("pack-refs", "--all");
  ExpectHeadAsGitSays(repo);  // the branch only in packed-refs
  repo.Git("checkout", "-q", "--detach");
  ExpectHeadAsGitSays(repo);
  repo.Git("checkout", "-q", "main");
  repo.Git("symbolic-ref", "HEAD", "refs/tags/v1");
  ExpectHeadAsGitSays(repo);  // outside refs/heads: no branch
  // A branch that is itself symbolic is git's to follow.
  repo.Git("symbolic-ref", "refs/heads/alias", "refs/heads/main");
  repo.Git("symbolic-ref", "HEAD", "refs/heads/alias");
  ExpectHeadAsGitSays(repo, false);
  repo.Git("symbolic-ref", "HEAD", "refs/heads/main");
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  ExpectHeadAsGitSays(wt);

  // HEAD as a link to its branch (core.preferSymlinkRefs), the branch loose or packed.
  repo.Git("config", "core.preferSymlinkRefs", "true");
  repo.Git("checkout", "-q", "-b", "linked");
  ASSERT_TRUE(fs::is_symlink(repo.Path(".git/HEAD")));
  ExpectHeadAsGitSays(repo);
  repo.Git("pack-refs", "--all");
  ExpectHeadAsGitSays(repo);
  // A link that names a file rather than a ref is no HEAD to git.
  const std::string head = repo.Path(".git/HEAD");
  fs::remove(head);
  fs::create_symlink(repo.Path(".git/ORIG_HEAD"), head);
  EXPECT_FALSE(gitPathsFromLayout(repo.Dir()));
}

// Within a hook's run the layout is read once for each root; before and after, every call reads.
TEST_F(LayoutTest, LayoutReadOnceKeepsEachRootsLayoutForItsScope) {
  repo.Commit("first");
  const std::string head = repo.Path(".git/HEAD");
  const std::string moved = repo.Path(".git/HEAD.away");
  {
    LayoutReadOnce once;
    ASSERT_TRUE(gitPathsFromLayout(repo.Dir()));
    EXPECT_FALSE(gitPathsFromLayout(repo.Path("nosuch")));
    fs::rename(head, moved);  // no repository any more for a fresh read
    {
      LayoutReadOnce inner;  // the outer scope goes on
      EXPECT_TRUE(gitPathsFromLayout(repo.Dir()));
    }
    EXPECT_TRUE(gitPathsFromLayout(repo.Dir()));
    EXPECT_FALSE(gitPathsFromLayout(repo.Path("nosuch")));
  }
  EXPECT_FALSE(gitPathsFromLayout(repo.Dir()));
  fs::rename(moved, head);
  EXPECT_TRUE(gitPathsFromLayout(repo.Dir()));
}

// HEAD may name any branch git's own format check takes, and names it as git does; a name git
// refuses is left to git.
TEST_F(LayoutTest, HeadBranchNamesAsGitsFormatCheckTakesThem) {
  repo.Commit("first");
  const std::string head = repo.Path(".git/HEAD");
  int taken = 0;
  for (const std::string name :
       {"feat+x", "fix#12", "feat/\xc3\xbc", "a@b",    "x{y}",    "v1.2", "a,b=c", "it's",
        "-dash",  "@",      "a b",           "a~b",    "a^b",     "a:b",  "a?b",   "a*b",
        "a[b",    "a\\b",   "a..b",          "a@{b",   "a//b",    "end/", "end.",  ".hidden",
        "x/.y",   "x.lock", "x.lock/y",      "tab\tx", "del\x7f", "nl\rx"}) {
    SCOPED_TRACE(name);
    const std::string ref = "refs/heads/" + name;
    const bool git_takes = repo.TryGit({"check-ref-format", ref}).ok();
    ASSERT_TRUE(base::files::WriteAtomic(head, "ref: " + ref + "\n", 0644));
    if (!git_takes) {
      EXPECT_FALSE(gitPathsFromLayout(repo.Dir()));
      continue;
    }
    ++taken;
    ExpectHeadAsGitSays(repo);  // unborn
    repo.Git("update-ref", ref, "main");
    ExpectHeadAsGitSays(repo);
    repo.Git("pack-refs", "--all");
    ExpectHeadAsGitSays(repo);
  }
  EXPECT_EQ(taken, 10);  // the first ten
}

// One configuration read answers what `git remote` and `git config --get` would.
TEST_F(LayoutTest, SettingsAsGitRemoteAndConfigSayThem) {
  repo.Commit("first");
  Service svc = NewService();
  auto expect_git = [&](const std::string& what) {
    SCOPED_TRACE(what);
    RepoSettings s = ReadRepoSettings(svc, {}, repo.Dir());
    std::vector<std::string> listed = base::SplitLines(repo.Git("remote"));
    EXPECT_EQ(s.remotes, listed);
    for (const auto& name : listed) {
      auto url = repo.TryGit({"config", "--get", "remote." + name + ".url"});
      EXPECT_EQ(s.urls.count(name) ? s.urls.at(name) : "", url.ok() ? base::TrimSuffix(url.out, "\n") : "")
          << name;
    }
    auto paths = gitPathsFromLayout(repo.Dir());
    ASSERT_TRUE(paths);
    RepoInfo info = repoInfoAt(svc, {}, *paths, nullptr);
    EXPECT_EQ(info.DefaultRemote.value_or(""), listed.empty() ? "" : listed.front());
  };
  expect_git("none");
  repo.Git("remote", "add", "zeta", "https://example.com/z.git");
  repo.Git("remote", "add", "Alpha", "https://example.com/A.git");
  repo.Git("remote", "add", "beta.two", "https://example.com/b.git");
  expect_git("sorted as git sorts, dotted names");
  repo.Git("config", "--add", "remote.zeta.url", "https://example.com/z2.git");
  repo.Git("config", "remote.fetchonly.fetch", "+refs/heads/*:refs/remotes/fetchonly/*");
  repo.Git("config", "remote.pushDefault", "zeta");
  expect_git("last url wins, a remote without url, remote.pushDefault");
  ASSERT_TRUE(base::files::WriteAtomic(home.GitConfig(),
                                       "[remote \"0global\"]\n\turl = https://example.com/g.git\n", 0644));
  expect_git("a remote of the global configuration");
}

// Runs git and counts how often.
class CountingRunner : public Runner {
 public:
  RunOutput Run(Context ctx, const std::string& dir, const std::string& program,
                const std::vector<std::string>& args) override {
    ++calls;
    return real.Run(ctx, dir, program, args);
  }
  RunOutput RunStdout(Context ctx, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args) override {
    ++calls;
    return real.RunStdout(ctx, dir, program, args);
  }
  Status RunStream(Context ctx, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args) override {
    ++calls;
    return real.RunStream(ctx, dir, program, args);
  }
  RunOutput RunWithStdin(Context ctx, const std::string& dir, const std::string& program,
                         const std::string& in, const std::vector<std::string>& args) override {
    ++calls;
    return real.RunWithStdin(ctx, dir, program, in, args);
  }
  int calls = 0;
  ExecRunner real;
};

// The hooks ask the configuration several times a run: it is read once, and again only when a
// file it came from (an include too) or a variable it depends on changed.
TEST_F(LayoutTest, SettingsReadOnceUntilTheirFilesChange) {
  repo.Commit("first");
  auto runner = std::make_shared<CountingRunner>();
  Service svc(runner);
  // Settings on git's command line: only git can answer.
  home.Set("GIT_CONFIG_PARAMETERS", "'core.x'='1'");
  EXPECT_TRUE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  EXPECT_TRUE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  (void)ReadPushSettings(svc, {}, repo.Dir());
  (void)readGitConfig(svc, {}, repo.Dir(), kEncodingKeys);
  (void)readGitConfig(svc, {}, repo.Dir(), kMessageSettingsKeys);
  EXPECT_EQ(runner->calls, 1);
  repo.Git("config", "vorn.enabled", "false");
  EXPECT_FALSE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  EXPECT_EQ(runner->calls, 2);

  // Read in this process once the variable is gone; an included file that changes is read again.
  home.Unset("GIT_CONFIG_PARAMETERS");
  const std::string inc = home.Root() + "/inc.cfg";
  ASSERT_TRUE(base::files::WriteAtomic(inc, "[vorn]\n\tenabled = true\n", 0644));
  repo.Git("config", "include.path", inc);
  EXPECT_TRUE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  ASSERT_TRUE(base::files::WriteAtomic(inc, "[vorn]\n\tenabled = false\n", 0644));
  EXPECT_FALSE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  ASSERT_TRUE(base::files::WriteAtomic(inc, "[vorn]\n\tenabled = yes\n", 0644));
  EXPECT_TRUE(ReadRepoSettings(svc, {}, repo.Dir()).enabled);
  EXPECT_EQ(runner->calls, 2);
}

// The pushed remote's URL from the push's one read is what `git remote get-url` prints, and is
// given in the common cases; where the read cannot tell, git is asked.
TEST_F(LayoutTest, RemoteURLAsGitRemoteGetURLSaysIt) {
  repo.Commit("first");
  Service svc = NewService();
  const std::string config = repo.Path(".git/config");
  auto append = [](const std::string& path, const std::string& text) {
    std::string old = base::files::ReadFile(path).value_or("");
    ASSERT_TRUE(base::files::WriteAtomic(path, old + text, 0644));
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string remote;
    bool answered;
  };
  const std::vector<Step> steps = {
      {"a plain url", [&] { repo.Git("remote", "add", "origin", "https://example.com/o.git"); }, "origin",
       true},
      {"rewritten",
       [&] { repo.Git("config", "url.https://mirror.example/.insteadOf", "https://example.com/"); }, "origin",
       true},
      {"the longest prefix wins",
       [&] { repo.Git("config", "--add", "url.ssh://short/.insteadOf", "https://"); }, "origin", true},
      {"of equal prefixes the first base",
       [&] {
         append(
             config,
             "[url \"ssh://b/\"]\n\tinsteadOf = zzz\n[url \"ssh://a/\"]\n\tinsteadOf = https://example.com/\n"
             "[url \"ssh://b/\"]\n\tinsteadOf = https://example.com/\n");
       },
       "origin", true},
      {"the first of several urls, pushInsteadOf not taken",
       [&] {
         repo.Git("remote", "add", "two", "gh:org/one");
         repo.Git("config", "--add", "remote.two.url", "gh:org/two");
         repo.Git("config", "url.https://git.example.org/.insteadOf", "gh:");
         repo.Git("config", "url.ssh://push.example/.pushInsteadOf", "gh:");
       },
       "two", true},
      {"a dotted name, blanks kept by quotes",
       [&] { append(config, "[remote \"beta.two\"]\n\turl = \" https://example.org/b \"\n"); }, "beta.two",
       true},
      {"a remote of the global configuration only (git knows none)",
       [&] {
         ASSERT_TRUE(base::files::WriteAtomic(home.GitConfig(),
                                              "[remote \"glob\"]\n\turl = https://g.example/x\n", 0644));
       },
       "glob", false},
      {"the same with an entry of the repository's own",
       [&] { repo.Git("config", "remote.glob.fetch", "+refs/heads/*:refs/remotes/glob/*"); }, "glob", true},
      {"no such remote", [] {}, "nothing", false},
      {"an empty url", [&] { append(config, "[remote \"blank\"]\n\turl = \n"); }, "blank", false},
      {"a name git warns about", [&] { append(config, "[remote \"/slash\"]\n\turl = x\n"); }, "origin",
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    PushSettings settings = ReadPushSettings(svc, {}, repo.Dir());
    auto url = RemoteURLFromSettings(settings, step.remote);
    EXPECT_EQ(url.has_value(), step.answered);
    auto git = repo.TryGit({"remote", "get-url", step.remote});
    if (url) {
      ASSERT_TRUE(git.ok()) << git.err;
      EXPECT_EQ(*url, base::TrimSpace(git.out));
    }
  }
  // A prefix without a value makes git refuse the configuration: asked of git.
  ASSERT_TRUE(base::files::WriteAtomic(home.GitConfig(), "", 0644));
  append(config, "[url \"ssh://x/\"]\n\tinsteadOf\n");
  EXPECT_FALSE(RemoteURLFromSettings(ReadPushSettings(svc, {}, repo.Dir()), "two"));
}

// The identity from the same read is what `git config user.name` / `user.email` print.
TEST_F(LayoutTest, IdentityAsGitConfigSaysIt) {
  Service svc = NewService();
  auto expect_git = [&](const std::string& what) {
    SCOPED_TRACE(what);
    GitIdentity who = ReadPushSettings(svc, {}, repo.Dir()).identity;
    for (const auto& [key, value] : {std::pair{"user.name", who.name}, std::pair{"user.email", who.email}}) {
      auto git = repo.TryGit({"config", key});
      EXPECT_EQ(value.has_value(), git.ok()) << key;
      if (git.ok() && value) {
        EXPECT_EQ(*value, base::TrimSpace(git.out)) << key;
      }
    }
  };
  expect_git("unset");
  ASSERT_TRUE(base::files::WriteAtomic(home.GitConfig(),
                                       "[user]\n\tname = Global Name\n\temail = g@example.com\n", 0644));
  expect_git("global");
  repo.Git("config", "user.name", "  Ada Dev ");
  repo.Git("config", "--add", "user.email", "first@example.com");
  repo.Git("config", "--add", "user.email", "last@example.com");
  expect_git("local over global, the last value, blanks");
  std::string old = base::files::ReadFile(repo.Path(".git/config")).value_or("");
  ASSERT_TRUE(base::files::WriteAtomic(repo.Path(".git/config"), old + "[user]\n\tname\n", 0644));
  expect_git("a name without a value");
}

// The pushed remote's HEAD from the ref files is what `git symbolic-ref` prints.
TEST_F(LayoutTest, RemoteHeadAsGitSymbolicRefSaysIt) {
  repo.Commit("first");
  auto paths = gitPathsFromLayout(repo.Dir());
  ASSERT_TRUE(paths);
  auto expect_git = [&](const std::string& remote, bool answered) {
    SCOPED_TRACE(remote);
    RemoteHead head = remoteHeadFromFiles(paths->CommonDir, remote);
    ASSERT_EQ(head.answered, answered);
    if (!answered) return;
    auto git = repo.TryGit({"symbolic-ref", "refs/remotes/" + remote + "/HEAD"});
    EXPECT_EQ(head.target, git.ok() ? base::TrimSpace(git.out) : "");
  };
  expect_git("origin", true);  // no such ref
  repo.Git("update-ref", "refs/remotes/origin/main", "HEAD");
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main");
  expect_git("origin", true);
  repo.Git("symbolic-ref", "refs/remotes/team/up/HEAD", "refs/remotes/team/up/gone");
  expect_git("team/up", true);  // a target that is not there
  repo.Git("update-ref", "refs/remotes/plain/HEAD", "HEAD");
  expect_git("plain", true);  // not a symbolic ref: git fails
  repo.Git("pack-refs", "--all");
  expect_git("origin", true);
  expect_git("plain", true);
  repo.Git("symbolic-ref", "refs/remotes/origin/alias", "refs/remotes/origin/main");
  repo.Git("symbolic-ref", "refs/remotes/chain/HEAD", "refs/remotes/origin/alias");
  expect_git("chain", false);  // git follows the chain
  repo.Git("-c", "core.preferSymlinkRefs=true", "symbolic-ref", "refs/remotes/linked/HEAD",
           "refs/remotes/origin/main");
  ASSERT_TRUE(fs::is_symlink(repo.Path(".git/refs/remotes/linked/HEAD")));
  expect_git("linked", true);
  for (const std::string odd : {"", "../origin", ".hidden", "a..b", "x.lock", "sp ace"})
    expect_git(odd, false);
}

// The top of a work tree located from its files, hooks folder included, is what git's own
// answer there is, whatever core.hooksPath says; the shapes git must judge are left to it.
TEST_F(LayoutTest, TopAndHooksAsRevParseSaysThem) {
  repo.Commit("first");
  auto expect_git = [&](const std::string& at, bool answered, const std::string& when) {
    SCOPED_TRACE(when);
    auto native = gitPathsWithHooksFromFiles(at);
    ASSERT_EQ(native.has_value(), answered);
    if (!answered) return;
    EXPECT_EQ(native->WorktreeRoot, GitPath(at, "--show-toplevel"));
    EXPECT_EQ(native->CommonDir, GitPath(at, "--git-common-dir"));
    EXPECT_EQ(native->GitDir, GitPath(at, "--git-dir"));
    EXPECT_EQ(native->HooksDir, base::path::Clean(GitPath(at, "--git-path", "hooks")));
  };
  expect_git(repo.Dir(), true, "the repository's own hooks");
  fs::remove_all(repo.Path(".git/hooks"));
  expect_git(repo.Dir(), true, "no hooks folder");
  fs::create_directories(home.Root() + "/shared-hooks");
  fs::create_directory_symlink(home.Root() + "/shared-hooks", repo.Path(".git/hooks"));
  expect_git(repo.Dir(), true, "a hooks folder that is a link");
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  expect_git(wt.Dir(), true, "a linked worktree");
  for (const std::string& setting :
       {home.Root() + "/abs-hooks", std::string(".husky/_"), std::string("~/hooks"),
        home.Root() + "/link/hooks", std::string("missing/deeper")}) {
    repo.Git("config", "core.hooksPath", setting);
    expect_git(repo.Dir(), true, "core.hooksPath " + setting);
    expect_git(wt.Dir(), true, "core.hooksPath " + setting + " from the linked worktree");
  }
  repo.Git("config", "--add", "core.hooksPath", ".githooks");
  expect_git(repo.Dir(), true, "the last of two settings");

  // Left to git: a folder below the top, settings on git's command line, a work tree set
  // elsewhere, a path git expands itself.
  fs::create_directories(repo.Path("sub"));
  expect_git(repo.Path("sub"), false, "below the top");
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hookspath'='/elsewhere'", 1);
  expect_git(repo.Dir(), false, "git -c");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  repo.Git("config", "--unset-all", "core.hooksPath");
  repo.Git("config", "core.hooksPath", "../outside");
  expect_git(repo.Dir(), false, "a path that climbs");
  repo.Git("config", "core.hooksPath", "~other/hooks");
  expect_git(repo.Dir(), false, "another user's home");
  repo.Git("config", "--unset-all", "core.hooksPath");
  repo.Git("config", "core.worktree", repo.Dir());
  expect_git(repo.Dir(), false, "core.worktree");
}

// Short names from the ref files name what `git rev-parse --verify` names, in git's order of
// lookup (a tag before a branch, a branch before a remote-tracking one), loose or packed; what
// git would read another way is left to it.
TEST_F(LayoutTest, ShortNamesAsRevParseNamesThem) {
  const std::string first = repo.Commit("first");
  const std::string second = repo.Commit("second");
  auto expect_git = [&](const GitRepo& at, const std::string& name, bool answered, const std::string& when) {
    SCOPED_TRACE(name + ", " + when);
    auto paths = gitPathsFromLayout(at.Dir());
    ASSERT_TRUE(paths);
    auto id = RefFiles(*paths).resolve(name);
    ASSERT_EQ(id.has_value(), answered) << id.value_or("");
    if (!answered) return;
    auto git = at.TryGit({"rev-parse", "-q", "--verify", name});
    EXPECT_EQ(*id, git.ok() ? base::TrimSpace(git.out) : "");
  };
  auto expect_all = [&](const std::string& when) {
    for (const std::string name : {"main", "master", "origin/main", "origin/master", "HEAD", "feat/x"})
      expect_git(repo, name, true, when);
    expect_git(repo, first, true, when);
  };
  expect_all("loose branches");
  repo.Git("update-ref", "refs/remotes/origin/main", first);
  repo.Git("branch", "feat/x", first);
  expect_all("a remote-tracking branch");
  repo.Git("pack-refs", "--all");
  expect_all("packed");
  repo.Git("update-ref", "refs/heads/main", second);  // loose over its packed line
  expect_all("loose over packed");
  repo.Git("tag", "main", first);
  expect_all("a tag named like the branch");
  repo.Git("tag", "-d", "main");
  repo.Git("branch", "origin/main", second);
  expect_all("a branch named like the remote-tracking one");
  repo.Git("update-ref", "refs/master", first);
  expect_all("refs/<name>");
  repo.Git("checkout", "-q", "--detach", first);
  expect_all("detached");
  repo.Git("checkout", "-q", "main");
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  expect_git(wt, "HEAD", true, "a linked worktree");
  expect_git(wt, "main", true, "a linked worktree");

  // Left to git: other syntax, abbreviated ids, pseudo-refs, a file of the name in the git dir,
  // a symbolic ref on the way.
  const std::vector<std::string> others = {
      "main~1",    "main^{commit}",   "@",          "@{u}", first.substr(0, 7),
      "ORIG_HEAD", "refs/heads/main", "bisect/bad", "",     "a..b",
      "sp ace"};
  for (const auto& name : others) expect_git(repo, name, false, "other names");
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main");
  expect_git(repo, "origin", false, "through origin/HEAD");
  ASSERT_TRUE(base::files::WriteAtomic(repo.Path(".git/master"), second + "\n", 0644));
  expect_git(repo, "master", false, "a file of the name in the git dir");
}

}  // namespace
