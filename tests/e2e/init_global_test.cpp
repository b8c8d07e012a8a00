// `vorn init --global` end to end: the machine-wide scripts behind the test's own global git
// configuration, and repositories whose own hooks must keep working exactly as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

using test::ReadAll;

// Every hook git runs: the machine-wide scripts.
const std::vector<std::string> kAllHooks = hooks::GlobalHookNames();

void WriteExec(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0755);
}

std::string GlobalHooksPath() {
  auto r = platform::Run({"git", "config", "--global", "--get", "core.hooksPath"});
  return r && r->ok() ? base::TrimSpace(r->out) : "";
}

class InitGlobalE2E : public ::testing::Test {
 protected:
  test::VornResult Vorn(const std::vector<std::string>& args) {
    test::RunVornOptions opts;
    opts.cwd = home.Root();
    return test::RunVorn(args, opts);
  }
  std::string hooksDir() const { return home.VornHome() + "/hooks"; }

  // Runs git in dir and fails the test when git fails.
  void Git(const std::string& dir, const std::vector<std::string>& args) {
    platform::RunOptions opts;
    opts.cwd = dir;
    opts.git_clean_env = true;
    opts.timeout = std::chrono::seconds(60);
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::Run(argv, opts);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->ok()) << base::Join(args, " ") << "\n" << r->out << r->err;
  }

  test::TempHome home;
};

TEST_F(InitGlobalE2E, WritesTheScriptsAndTheSettingThenReportsItAlreadyPointed) {
  auto r = Vorn({"init", "--global", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(GlobalHooksPath(), hooksDir());
  for (const auto& name : kAllHooks) {
    const std::string script = ReadAll(hooksDir() + "/" + name);
    EXPECT_NE(script.find("# vorn global lifecycle hooks\n"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat((hooksDir() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  EXPECT_NE(ReadAll(hooksDir() + "/post-commit").find("vorn_bin='" + test::EmbeddedVornPath() + "'\n"),
            std::string::npos);

  auto loud = Vorn({"init", "--global"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_EQ(
      loud.out,
      "$ vorn init --global\n\n"
      "Global hooks  ok: " +
          hooksDir() +
          "\n"
          "Git config    core.hooksPath already pointed at VORN\n"
          "Scope         every git repo on this machine; 27 hooks installed, repo hooks still run\n"
          "Hook tools    `lefthook install` and `pre-commit install` refuse while core.hooksPath is set: run "
          "them as `GIT_CONFIG_GLOBAL=/dev/null lefthook install` (or `... pre-commit install`), and these "
          "hooks run theirs after vorn's part\n"
          "\n"
          "Opt out       git config vorn.enabled false          (one repo)\n"
          "Undo          run these three lines (docs/hooks.md explains them):\n"
          "    git config --global --unset core.hooksPath\n"
          "    rm -r '" +
          hooksDir() +
          "'\n"
          "    git config --global vorn.enabled false   # every repository that took part opts out\n");
}

// The undo as `init --global` prints it, run as printed: the doctor is green, from any folder and
// inside a repository that took part through the machine-wide hooks, and writes nothing there.
TEST_F(InitGlobalE2E, TheUndoAsPrintedLeavesTheDoctorGreenAndWritingNothing) {
  auto loud = Vorn({"init", "--global"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  std::string undo;
  bool below = false;
  for (const auto& line : base::SplitLines(loud.out)) {
    if (line.starts_with("Undo "))
      below = true;
    else if (below && line.starts_with("    "))
      undo += line.substr(4) + "\n";
  }
  ASSERT_EQ(base::SplitLines(undo).size(), 3u) << loud.out;

  // A repository that took part: its commits were stamped and recorded through the global hooks.
  test::GitRepo repo(home.Root() + "/took-part");
  test::RunVornOptions in_repo;
  in_repo.cwd = repo.Dir();
  ASSERT_EQ(test::RunVorn({"doctor"}, in_repo).status, 0);
  repo.Write("a.txt", "a\n");
  repo.Commit("stamped");
  ASSERT_NE(repo.Git("log", "-1", "--format=%B").find("\nVORN: "), std::string::npos);

  auto ran = platform::Run({"sh", "-e", "-c", undo}, {.cwd = home.Root()});
  ASSERT_TRUE(ran && ran->ok()) << undo << (ran ? ran->err : ran.error().message);
  EXPECT_EQ(GlobalHooksPath(), "");
  EXPECT_FALSE(fs::exists(hooksDir()));

  const std::string before = repo.Git("status", "--porcelain", "--ignored");
  for (const std::string& dir : {home.Root(), repo.Dir()}) {
    SCOPED_TRACE(dir);
    test::RunVornOptions at;
    at.cwd = dir;
    auto doctor = test::RunVorn({"doctor"}, at);
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("Verdict"), std::string::npos) << doctor.out;
  }
  for (const char* name : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push", "commit-msg"})
    EXPECT_FALSE(fs::exists(repo.Path(".git/hooks/" + std::string(name)))) << name;
  EXPECT_EQ(repo.Git("status", "--porcelain", "--ignored"), before);
  repo.Write("b.txt", "b\n");
  repo.Commit("after the undo");
  EXPECT_EQ(repo.Git("log", "-1", "--format=%B"), "after the undo");
}

TEST_F(InitGlobalE2E, ForeignGlobalHooksPathMakesItFail) {
  const std::string husky = home.Root() + "/team-hooks";
  fs::create_directories(husky);
  Git(home.Root(), {"config", "--global", "core.hooksPath", husky});
  auto r = Vorn({"init", "--global", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "git config --global core.hooksPath is already set to " + husky +
                ", which is not managed by VORN; VORN chains to each repository's own hooks but will not "
                "take over another global hooks directory. Move those hooks into " +
                hooksDir() +
                " (they will be chained from there) or unset the config with `git config --global --unset "
                "core.hooksPath`, then re-run `vorn init --global`\n");
  EXPECT_EQ(GlobalHooksPath(), husky);
}

TEST_F(InitGlobalE2E, RepositoryHooksStillDecideAndCommitsAreStamped) {
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  test::GitRepo repo(home.Root() + "/repo");
  // Initialised once so the post-commit adapter records into the store.
  test::RunVornOptions in_repo;
  in_repo.cwd = repo.Dir();
  ASSERT_EQ(test::RunVorn({"init", "--yes", "--name", "Ada", "--email", "ada@example.com"}, in_repo).status,
            0);
  // Behind the machine-wide directory the per-repository installer writes nothing.
  EXPECT_FALSE(fs::exists(repo.Path(".git/hooks/post-commit")));

  repo.Write("a.txt", "a\n");
  repo.Commit("stamped");
  EXPECT_NE(repo.Git("log", "-1", "--format=%B").find("\nVORN: "), std::string::npos);

  // The repository's own failing pre-commit still blocks its commit.
  WriteExec(repo.Path(".git/hooks/pre-commit"), "#!/bin/sh\necho 'lint failed' >&2\nexit 1\n");
  repo.Write("b.txt", "b\n");
  repo.TryGit({"add", "-A"});
  auto blocked = repo.TryGit({"commit", "-q", "-m", "blocked"});
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_NE(blocked.err.find("lint failed"), std::string::npos) << blocked.err;

  // A repository with its own core.hooksPath (husky, lefthook) runs its hooks from there.
  fs::remove(repo.Path(".git/hooks/pre-commit"));
  repo.Git("config", "core.hooksPath", ".husky");
  const std::string log = home.Root() + "/husky.log";
  WriteExec(repo.Path(".husky/pre-commit"), "#!/bin/sh\necho husky-pre-commit >> '" + log + "'\n");
  repo.Commit("through husky");
  EXPECT_EQ(ReadAll(log), "husky-pre-commit\n");
}

TEST_F(InitGlobalE2E, ExecutableInTheTempFolderIsFoundOnTheSearchPath) {
  const std::string copy = home.Tmp() + "/vorn";
  fs::copy_file(test::VornBinary(), copy);
  ::chmod(copy.c_str(), 0755);
  auto r = platform::Run({copy, "init", "--global", "--yes"}, {.cwd = home.Root()});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
  EXPECT_NE(ReadAll(hooksDir() + "/post-commit").find("vorn_bin='vorn'\n"), std::string::npos);
  Git(home.Root(), {"config", "--global", "--unset", "core.hooksPath"});

  test::GitRepo repo(home.Root() + "/repo");
  auto local = platform::Run({copy, "init", "--yes"}, {.cwd = repo.Dir()});
  ASSERT_TRUE(local && local->ok()) << (local ? local->err : local.error().message);
  EXPECT_NE(ReadAll(repo.Path(".git/hooks/post-commit")).find("vorn_bin='vorn'\n"), std::string::npos);
}

// Without a complete temp copy of git's input the machine-wide scripts skip their own work,
// and the repository's own hook still reads every line git wrote.
TEST_F(InitGlobalE2E, RepositoryHooksStillSeeGitsInputWithoutATempCopy) {
  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  test::GitRepo repo(home.Root() + "/repo");
  const std::string remote = repo.BareRemote();
  WriteExec(repo.Path(".git/hooks/pre-push"),
            "#!/bin/sh\n"
            "while read local_ref local_sha remote_ref remote_sha; do\n"
            "  if [ \"$remote_ref\" = refs/heads/main ]; then echo 'never push main' >&2; exit 1; fi\n"
            "done\n");
  const std::string rewrites = home.Root() + "/rewrites.log";
  WriteExec(repo.Path(".git/hooks/post-rewrite"), "#!/bin/sh\ncat >> '" + rewrites + "'\n");
  repo.Write("a.txt", "a\n");
  repo.Commit("first");

  struct Case {
    std::string name;
    std::vector<std::string> prefix;  // runs git under this
    bool rewrites;                    // the case leaves git able to write a commit
  };
  const std::vector<Case> cases = {
      {"no temp folder", {"env", "TMPDIR=/nonexistent"}, true},
      // No file may grow: the copy is cut short as on a full disk.
      {"copy cut short", {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto git = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = c.prefix;
      argv.push_back("git");
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = platform::Run(argv,
                             {.cwd = repo.Dir(), .timeout = std::chrono::seconds(60), .git_clean_env = true});
      EXPECT_TRUE(r) << r.error().message;
      return r ? *r : platform::RunResult{};
    };
    auto push = git({"push", "origin", "main"});
    EXPECT_NE(push.exit_code, 0);
    EXPECT_NE(push.err.find("never push main"), std::string::npos) << push.err;
    EXPECT_FALSE(test::RunGit(remote, {"for-each-ref", "refs/heads/main"}).size());
    if (!c.rewrites) continue;
    const std::string old = repo.Head();
    ASSERT_EQ(git({"commit", "-q", "--amend", "-m", "first, amended"}).exit_code, 0);
    EXPECT_EQ(ReadAll(rewrites), old + " " + repo.Head() + "\n");
  }
  // With a temp copy the guard still decides, and other branches go through.
  EXPECT_NE(repo.TryGit({"push", "origin", "main"}).exit_code, 0);
  EXPECT_EQ(repo.TryGit({"push", "-q", "origin", "main:side"}).exit_code, 0);
}

// Hooks of the repository and its bare remote that log their name, arguments and a hash of
// their standard input.
void InstallLoggingHooks(const std::string& hooksDir, const std::string& log) {
  for (const auto& name : kAllHooks) {
    WriteExec(hooksDir + "/" + name, "#!/bin/sh\nprintf '%s [%s] %s\\n' " + name +
                                         " \"$*\" \"$(sha256sum | cut -c1-16)\" >> '" + log + "'\nexit 0\n");
  }
}

// Git rewrites an unchanged index ("post-index-change 0 0") only when a file's time stamp
// happens to fall in the same clock tick as the index's, so those lines depend on timing.
std::string WithoutIndexRefreshes(const std::string& log) {
  std::string out;
  for (const auto& line : base::SplitLines(log))
    if (!line.starts_with("post-index-change [0 0] ")) out += line + "\n";
  return out;
}

// Commit, amend, branch, rebase, merge, patches, auto gc and a push to a bare remote, in a
// fresh directory at the same path each time, with fixed dates so every id repeats. Returns
// the local and the remote log.
std::pair<std::string, std::string> RunWorkload(InitGlobalE2E& t, const std::string& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string dir = root + "/repo";
  const std::string remote = root + "/remote.git";
  const std::string localLog = root + "/local.log", remoteLog = root + "/remote.log";
  test::GitRepo repo(dir);
  // Opted out, so the trailer (a new random id per run) never changes a commit id; the
  // adapters still run and the chain is what is compared.
  repo.Git("config", "vorn.enabled", "false");
  test::RunGit(root, {"init", "-q", "--bare", remote});
  repo.Git("remote", "add", "origin", remote);
  InstallLoggingHooks(dir + "/.git/hooks", localLog);
  InstallLoggingHooks(remote + "/hooks", remoteLog);

  auto git = [&](const std::vector<std::string>& args) {
    auto r = repo.TryGit(args);
    EXPECT_EQ(r.exit_code, 0) << base::Join(args, " ") << "\n" << r.out << r.err;
  };
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  repo.Write("a.txt", "one\ntwo\n");
  git({"add", "-A"});
  git({"commit", "-q", "--amend", "-m", "first, amended"});
  git({"checkout", "-q", "-b", "feature"});
  repo.Write("f.txt", "feature\n");
  repo.Commit("feature work");
  git({"checkout", "-q", "main"});
  repo.Write("m.txt", "main\n");
  repo.Commit("main work");
  git({"checkout", "-q", "feature"});
  git({"rebase", "-q", "main"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  // A patch applied with am.
  git({"checkout", "-q", "-b", "side"});
  repo.Write("s.txt", "side\n");
  repo.Commit("side patch");
  git({"format-patch", "-q", "-1", "side", "-o", root + "/patches"});
  git({"checkout", "-q", "main"});
  std::string patch;
  for (const auto& e : fs::directory_iterator(root + "/patches")) patch = e.path();
  git({"am", "-q", patch});
  // Two packs over the limit make auto gc run.
  git({"repack", "-q"});
  repo.Write("g.txt", "gc\n");
  repo.Commit("for gc");
  git({"repack", "-q"});
  git({"-c", "gc.autoPackLimit=1", "-c", "gc.autoDetach=false", "gc", "--auto", "-q"});
  git({"push", "-q", "origin", "main", "feature"});
  git({"push", "-q", "origin", ":feature"});
  return {WithoutIndexRefreshes(ReadAll(localLog)), WithoutIndexRefreshes(ReadAll(remoteLog))};
}

TEST_F(InitGlobalE2E, SameWorkloadLogsTheSameLinesWithAndWithoutMachineWideHooks) {
  home.Set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z");
  home.Set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z");
  const std::string root = home.Root() + "/work";
  auto [plainLocal, plainRemote] = RunWorkload(*this, root);
  ASSERT_FALSE(HasFailure());
  // The workload reached every hook it can reach.
  for (const char* name :
       {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite", "post-checkout",
        "pre-rebase", "pre-merge-commit", "post-merge", "applypatch-msg", "pre-applypatch", "post-applypatch",
        "pre-auto-gc", "post-index-change", "reference-transaction", "pre-push"}) {
    EXPECT_NE(plainLocal.find(std::string(name) + " ["), std::string::npos) << name;
  }
  for (const char* name : {"pre-receive", "update", "post-receive", "post-update", "reference-transaction"}) {
    EXPECT_NE(plainRemote.find(std::string(name) + " ["), std::string::npos) << name;
  }

  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  auto [globalLocal, globalRemote] = RunWorkload(*this, root);
  EXPECT_EQ(globalLocal, plainLocal);
  EXPECT_EQ(globalRemote, plainRemote);
}

}  // namespace

namespace {

// A repository's own hook that is not executable: git skips it with its hint, and so do the
// machine-wide scripts, word for word, in a hook that does vorn's work and in one that only
// chains; with advice.ignoredHook false neither says a word. A push to the refs of
// receive.procReceiveRefs without a proc-receive hook is refused in git's words too.
TEST_F(InitGlobalE2E, ARepositoryHookGitSkipsIsSkippedInGitsWords) {
  test::GitRepo repo(home.Root() + "/repo");
  const std::string remote = repo.BareRemote();
  repo.Commit("first");
  for (const std::string name : {"pre-commit", "post-commit"}) {
    WriteExec(repo.Path(".git/hooks/" + name), "#!/bin/sh\necho " + name + " ran\n");
    ::chmod(repo.Path(".git/hooks/" + name).c_str(), 0644);
  }
  Git(remote, {"config", "receive.procReceiveRefs", "refs/for"});
  auto run = [&](std::vector<std::string> args) {
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    opts.merge_stderr = true;
    opts.git_clean_env = true;
    args.insert(args.begin(), "git");
    auto r = platform::Run(args, opts);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : platform::RunResult{};
  };
  auto said = [&](const std::vector<std::string>& args, std::string_view prefix) {
    std::vector<std::string> lines;
    for (const auto& l : base::SplitLines(run(args).out))
      if (l.starts_with(prefix) || l.starts_with(" ! ")) lines.push_back(l);
    return lines;
  };
  const std::vector<std::string> commit = {"commit", "-q", "--allow-empty", "-m", "x"};
  std::vector<std::string> quiet = {"-c", "advice.ignoredHook=false"};
  quiet.insert(quiet.end(), commit.begin(), commit.end());
  const std::vector<std::string> push = {"push", "origin", "HEAD:refs/for/main"};

  const auto gitHints = said(commit, "hint:");
  ASSERT_EQ(gitHints.size(), 4u) << base::Join(gitHints, "\n");
  EXPECT_EQ(gitHints[0],
            "hint: The '.git/hooks/pre-commit' hook was ignored because it's not set as executable.");
  ASSERT_EQ(said(quiet, "hint:").size(), 0u);
  const auto gitRefusal = said(push, "remote: error:");
  ASSERT_EQ(gitRefusal.size(), 2u) << base::Join(gitRefusal, "\n");

  ASSERT_EQ(Vorn({"init", "--global", "--yes"}).status, 0);
  EXPECT_EQ(said(commit, "hint:"), gitHints);
  EXPECT_EQ(said(quiet, "hint:").size(), 0u);
  const auto refusal = said(push, "remote: error:");
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(refusal.front(), gitRefusal.front());
  EXPECT_EQ(refusal.back(), gitRefusal.back());
  EXPECT_FALSE(run(push).ok());
  // Made executable, the hooks run and say nothing more.
  for (const std::string name : {"pre-commit", "post-commit"})
    ::chmod(repo.Path(".git/hooks/" + name).c_str(), 0755);
  auto ran = run(commit);
  EXPECT_NE(ran.out.find("pre-commit ran"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("post-commit ran"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("hint:"), std::string::npos) << ran.out;
}

}  // namespace
