#include "vcs/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "support/fake_bin.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/repo_info_json.h"
#include "vcs/repo_lookup.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

// Runs the body with the working directory set to dir.
template <class F>
auto InDir(const std::string& dir, F&& body) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto result = body();
  std::filesystem::current_path(old);
  return result;
}

class ResolveTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::string dir = home.Root() + "/repo";
  GitRepo repo{dir};
  Service svc = NewService();
};

TEST_F(ResolveTest, PlainRepositoryWithoutRemotes) {
  repo.Write("sub/a.txt", "a");
  repo.Commit("first");
  auto info = svc.ResolveVORNRepoAtPath({}, dir + "/sub");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->RootPath, dir);
  EXPECT_EQ(info->GitCommonDir, dir + "/.git");
  EXPECT_EQ(info->GitDir, dir + "/.git");
  EXPECT_EQ(info->Backend, "git");
  EXPECT_EQ(info->BranchName, "main");
  EXPECT_FALSE(info->DefaultRemote);
  EXPECT_FALSE(info->RemoteURL);
  EXPECT_FALSE(info->DefaultBranch);
  EXPECT_FALSE(info->AuthoringBase);

  auto no_dir = svc.ResolveGitRepoAtPath({}, dir + "/sub");
  ASSERT_TRUE(no_dir);
  EXPECT_EQ(no_dir->RootPath, dir);
  EXPECT_EQ(no_dir->GitDir, "");
  auto cwd = InDir(dir + "/sub", [&] { return svc.ResolveGitRepoWithoutStore({}); });
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->RootPath, dir);
  EXPECT_EQ(cwd->GitDir, dir + "/.git") << "the review finds its index from it";

  auto j = ToJSON(*info);
  EXPECT_EQ(j.begin().key(), "RootPath");
  EXPECT_TRUE(j["DefaultRemote"].is_null());
}

TEST_F(ResolveTest, RemoteFactsAndCredentialFreeURL) {
  repo.Commit("first");
  repo.Git("remote", "add", "upstream", "https://alice:s3cret@example.com/org/repo.git");
  repo.Git("remote", "add", "origin", "git@example.com:org/repo.git");
  repo.Git("update-ref", "refs/remotes/origin/trunk", "HEAD");
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk");
  auto info = svc.ResolveGitRepoAtPath({}, dir);
  ASSERT_TRUE(info) << info.error().text();
  // `git remote` lists names sorted; the first one is the default remote.
  EXPECT_EQ(info->DefaultRemote, "origin");
  EXPECT_EQ(info->RemoteURL, "git@example.com:org/repo.git");
  EXPECT_EQ(info->DefaultBranch, "trunk");

  repo.Git("remote", "remove", "origin");
  info = svc.ResolveGitRepoAtPath({}, dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->DefaultRemote, "upstream");
  EXPECT_EQ(info->RemoteURL, "https://example.com/org/repo.git");
  EXPECT_FALSE(info->DefaultBranch);
}

TEST(StripURLUserinfo, Forms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u:p@h.example/o/r.git", "https://h.example/o/r.git"},
      {"https://tok@h.example", "https://h.example"},
      {"ssh://git@h.example:22/o/r", "ssh://h.example:22/o/r"},
      {"https://h.example/o/r@x", "https://h.example/o/r@x"},
      {"git@h.example:o/r.git", "git@h.example:o/r.git"},
      {"/srv/repo.git", "/srv/repo.git"},
  };
  for (auto& c : cases) EXPECT_EQ(StripURLUserinfo(c.in), c.want) << c.in;
}

TEST_F(ResolveTest, LinkedWorktree) {
  repo.Commit("first");
  GitRepo wt = repo.Worktree(home.Root() + "/wt", "feature");
  auto info = svc.ResolveVORNRepoAtPath({}, wt.Dir());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->RootPath, wt.Dir());
  EXPECT_EQ(info->GitCommonDir, dir + "/.git");
  EXPECT_EQ(info->GitDir, dir + "/.git/worktrees/wt");
  EXPECT_EQ(info->BranchName, "feature");
  auto paths = svc.ResolveGitPaths({}, wt.Dir());
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->HooksDir, dir + "/.git/hooks");
}

TEST_F(ResolveTest, DetachedHeadHasNoBranch) {
  repo.Commit("first");
  repo.Git("checkout", "-q", "--detach");
  auto info = svc.ResolveGitRepoAtPath({}, dir);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->BranchName);
}

TEST_F(ResolveTest, NotARepository) {
  std::string outside = home.Root() + "/plain";
  std::filesystem::create_directories(outside);
  home.Set("GIT_CEILING_DIRECTORIES", home.Root());
  auto info = svc.ResolveVORNRepoAtPath({}, outside);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with(
      "not a git repository: git rev-parse --show-toplevel: exit status 128: fatal: not a git repository"))
      << info.error().text();
  EXPECT_EQ(info.error().text().find('\n'), std::string::npos) << "one line";
}

TEST_F(ResolveTest, StoreOverlaySetsBackendAndAuthoringBase) {
  repo.Commit("first");
  {
    auto db = storage::Open();
    ASSERT_TRUE(db) << db.error().text();
    auto store = storage::NewStore(std::move(*db));
    ASSERT_TRUE(store);
    storage::Repo row;
    row.RootPath = dir;
    row.GitCommonDir = dir + "/.git";
    row.Backend = "jj";
    row.AuthoringBase = "origin/main";
    ASSERT_TRUE(store->UpsertRepo(row));
    ASSERT_TRUE(store->Close());
  }
  auto info = svc.ResolveVORNRepoAtPath({}, dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Backend, "jj");
  EXPECT_EQ(info->AuthoringBase, "origin/main");
  auto plain = InDir(dir, [&] { return svc.ResolveGitRepoWithoutStore({}); });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Backend, "git");
  EXPECT_FALSE(plain->AuthoringBase);
}

TEST_F(ResolveTest, StoreFailureIsSilent) {
  repo.Commit("first");
  // A home folder under a regular file cannot be created, so the store cannot open.
  ASSERT_TRUE(base::files::WriteAtomic(home.Root() + "/blocker", "x", 0644));
  home.Set("VORN_HOME", home.Root() + "/blocker/vorn");
  auto info = svc.ResolveVORNRepoAtPath({}, dir);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Backend, "git");
}

// At the top of a work tree resolution reads the repository's files and starts no git; below it,
// one rev-parse answers all path questions. Either way a hook's repository-scoping variables count
// for nothing.
TEST_F(ResolveTest, OneRevParseAndCleanEnvironment) {
  repo.Commit("first");
  repo.BareRemote();
  std::filesystem::create_directories(dir + "/sub");
  test::FakeBin bin;
  auto real_git = platform::LookPath("git", "/usr/bin:/bin:/usr/local/bin");
  ASSERT_TRUE(real_git);
  bin.Add("git", "exec " + *real_git + " \"$@\"");
  home.Set("GIT_DIR", home.Root() + "/elsewhere");
  home.Set("GIT_WORK_TREE", home.Root());
  auto revParses = [&] {
    int n = 0;
    for (const auto& call : bin.Calls("git"))
      if (!call.empty() && call[0] == "rev-parse") ++n;
    return n;
  };
  auto top = svc.ResolveVORNRepoAtPath({}, dir);
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(top->RootPath, dir);
  EXPECT_EQ(revParses(), 0) << bin.Log("git");
  auto below = svc.ResolveVORNRepoAtPath({}, dir + "/sub");
  ASSERT_TRUE(below) << below.error().text();
  EXPECT_EQ(below->RootPath, dir);
  EXPECT_EQ(below->GitCommonDir, top->GitCommonDir);
  EXPECT_EQ(revParses(), 1) << bin.Log("git");
  EXPECT_LE(bin.Calls("git").size(), 5u) << bin.Log("git");
}

TEST(ExecRunner, ErrorFormsAndLookup) {
  test::TempHome home;
  ExecRunner r;
  auto out = r.Run({}, home.Root(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.text, "out\nerr\n");
  EXPECT_EQ(out.error->text(), "sh -c echo out; echo err >&2; exit 3: exit status 3\nout\nerr");

  auto so = r.RunStdout({}, home.Root(), "sh", {"-c", "echo out; echo err >&2; exit 1"});
  ASSERT_FALSE(so.ok());
  EXPECT_EQ(so.text, "out\n");
  EXPECT_EQ(so.error->text(), "sh -c echo out; echo err >&2; exit 1: exit status 1\nerr");

  auto stream = r.RunStream({}, home.Root(), "sh", {"-c", "exit 2"});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text(), "sh -c exit 2: exit status 2");

  auto in = r.RunWithStdin({}, home.Root(), "cat", "fed", {});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.text, "fed");

  auto missing = r.Run({}, home.Root(), "vorn-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->text(),
            "vorn-no-such-program executable not found; install vorn-no-such-program or set "
            "PATH so \"vorn-no-such-program\" is available");

  // Off the search path, the listed folders are tried.
  home.Set("PATH", home.Root());
  auto sh = LookupExecutable("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  ASSERT_TRUE(base::files::MkdirAll(home.Home() + "/.local/bin"));
  ASSERT_TRUE(base::files::WriteAtomic(home.Home() + "/.local/bin/vorn-tool", "#!/bin/sh\n", 0755));
  EXPECT_EQ(LookupExecutable("vorn-tool").value_or(""), home.Home() + "/.local/bin/vorn-tool");
  EXPECT_EQ(LookupExecutable("./rel/x").value_or(""), "./rel/x");
}

TEST(ParsePorcelainStatus, Lines) {
  auto st = ParsePorcelainStatus(
      " M only-worktree.txt\nM  staged.txt\nMM both.txt\nR  old.txt -> new.txt\n?? new file.txt\n"
      "A  \"q u.txt\"\n\n");
  EXPECT_EQ(st.Staged, (std::vector<std::string>{"staged.txt", "both.txt", "new.txt", "\"q u.txt\""}));
  EXPECT_EQ(st.Unstaged, (std::vector<std::string>{"only-worktree.txt", "both.txt"}));
  EXPECT_EQ(st.Untracked, (std::vector<std::string>{"new file.txt"}));
}

TEST_F(ResolveTest, WorkingStatusFromGit) {
  repo.Write("a.txt", "a");
  repo.Write("b.txt", "b");
  repo.Commit("first");
  repo.Write("a.txt", "changed");
  repo.Git("mv", "b.txt", "c.txt");
  repo.Write("u.txt", "u");
  auto st = svc.GitWorkingStatus({}, dir);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Unstaged, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(st->Staged, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(st->Untracked, std::vector<std::string>{"u.txt"});
  auto blank = svc.GitWorkingStatus({}, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "git repo root is required");
}

TEST(Helpers, SplitLinesFirstNonEmptyNormalize) {
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitLines("  a \n\n b\n  \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(NormalizeGitCommonDir("/r/wt", "../main/.git/\n"), "/r/main/.git");
  EXPECT_EQ(NormalizeGitCommonDir("/r", "/abs//x/./y/"), "/abs/x/y");
  EXPECT_EQ(NormalizeGitCommonDir("/r", "\n"), "");
  // Paths are bytes: blanks and all but git's final newline stay.
  EXPECT_EQ(NormalizeGitCommonDir("/r", "/x/repo /.git\n"), "/x/repo /.git");
  EXPECT_EQ(NormalizeGitCommonDir("/r", "/x/bare \n\n"), "/x/bare \n");
}

// Resolution reads origin/HEAD from the files; its branch must be the one `symbolic-ref
// --short` names (its last component), whatever the ref holds.
TEST_F(ResolveTest, OriginHeadFromFilesMatchesSymbolicRef) {
  repo.Commit("first");
  repo.Git("remote", "add", "origin", "https://example.com/org/repo.git");
  repo.Git("update-ref", "refs/remotes/origin/trunk", "HEAD");
  repo.Git("update-ref", "refs/remotes/origin/feat/x", "HEAD");
  repo.Git("update-ref", "refs/remotes/origin/packed", "HEAD");
  struct {
    const char* name;
    std::vector<std::string> setup;  // git arguments; empty leaves origin/HEAD missing
    std::optional<std::string> want;
  } cases[] = {
      {"missing", {}, std::nullopt},
      {"symref", {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"}, "trunk"},
      {"nested", {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/feat/x"}, "x"},
      {"dangling", {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"}, "gone"},
      {"local branch", {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/heads/main"}, std::nullopt},
      {"plain ref", {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", "HEAD"}, std::nullopt},
      {"packed target", {"pack-refs", "--all"}, std::nullopt},
      {"symref to a symref",
       {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/alias"},
       "trunk"},
  };
  repo.Git("symbolic-ref", "refs/remotes/origin/alias", "refs/remotes/origin/trunk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.Git("update-ref", "--no-deref", "-d", "refs/remotes/origin/HEAD");
    if (!c.setup.empty()) repo.Git(c.setup);
    std::optional<std::string> git;
    auto short_name = repo.TryGit({"symbolic-ref", "refs/remotes/origin/HEAD", "--short"});
    std::string head = base::TrimSpace(short_name.out);
    size_t slash = head.rfind('/');
    if (short_name.ok() && slash != std::string::npos && slash + 1 < head.size())
      git = head.substr(slash + 1);
    if (std::string_view(c.name) != "packed target") {
      EXPECT_EQ(git, c.want);
    }
    for (const std::string& start : {dir, dir + "/sub"}) {
      std::filesystem::create_directories(dir + "/sub");
      auto resolved = resolveVORNRepoWithStore(svc, {}, start, nullptr);
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(resolved->DefaultBranch, git) << start;
      EXPECT_EQ(resolved->BranchName, "main");
    }
  }
}

// A child started ahead gives its output to the first call of the same command, which starts
// none; any other command, or a second call, runs its own. One nobody took is waited for.
TEST(PrefetchTest, TheFirstCallOfTheSameCommandTakesTheChild) {
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  repo.Commit("one");
  const std::string head = repo.Head();
  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  test::FakeBin bin;
  bin.Add("git", "exec '" + *git + "' \"$@\"");
  ExecRunner runner;
  {
    Prefetch prefetch;
    prefetch.start({}, repo.Dir(), "git", {"rev-parse", "HEAD"});
    prefetch.start({}, repo.Dir(), "git", {"cat-file", "--batch-check"}, head + "\n");
    prefetch.start({}, repo.Dir(), "git", {"rev-parse", "--git-dir"});  // never taken
    EXPECT_EQ(runner.RunStdout({}, repo.Dir(), "git", {"rev-parse", "HEAD"}).text, head + "\n");
    // Other input: a child of its own.
    EXPECT_TRUE(runner.RunWithStdin({}, repo.Dir(), "git", "HEAD\n", {"cat-file", "--batch-check"})
                    .text.starts_with(head + " commit "));
    EXPECT_TRUE(runner.RunWithStdin({}, repo.Dir(), "git", head + "\n", {"cat-file", "--batch-check"})
                    .text.starts_with(head + " commit "));
    EXPECT_TRUE(runner.RunStdout({}, repo.Dir(), "git", {"rev-parse", "HEAD"}).ok());  // taken once
  }
  EXPECT_EQ(bin.Calls("git").size(), 3u + 2u) << bin.Log("git");
}

}  // namespace
