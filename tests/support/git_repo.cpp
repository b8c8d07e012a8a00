/*
 * Drives the git program for tests through one function, GitIn, which sets the folder, the clean
 * environment and a time-out. RunGit judges the outcome: it turns a failed run into a gtest
 * failure and trims the output, and GitRepo's Git methods go through it, while TryGit hands back
 * the raw result. A GitRepo holds just a folder path, so copies share the repository on disk and
 * destroying one removes nothing.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vorn::test {
namespace fs = std::filesystem;

namespace {

// For " ab\n" b is 1 and e is 2, so substr(1, 2) gives "ab". A blank string returns early, before
// npos could enter that sum.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out = "git";
  for (const auto& a : args) out += " " + a;
  return out;
}

platform::RunResult GitIn(const std::string& dir, const std::vector<std::string>& args,
                          platform::RunOptions opts) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // opts is a copy, so these two settings override the caller's while its other options still
  // apply.
  opts.cwd = dir;
  opts.git_clean_env = true;
  // A zero time-out counts as not chosen; the limit keeps a git that waits for something from
  // blocking the test run.
  if (opts.timeout.count() == 0) opts.timeout = std::chrono::seconds(120);
  auto r = platform::Run(argv, opts);
  // Git could not be run at all: the reason goes into err, where RunGit's failure message prints
  // it.
  if (!r) {
    platform::RunResult failed;
    failed.err = r.error().text();
    return failed;
  }
  return *r;
}

}  // namespace

std::string RunGit(const std::string& dir, const std::vector<std::string>& args) {
  auto r = GitIn(dir, args, {});
  if (!r.ok()) {
    ADD_FAILURE() << Joined(args) << " in " << dir << " failed (exit " << r.exit_code << ")\n"
                  << r.err << r.out;
    // ADD_FAILURE does not stop the test, so the caller goes on with an empty string.
    return {};
  }
  return Trim(r.out);
}

GitRepo::GitRepo(std::string dir, const std::string& branch) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) ADD_FAILURE() << "create " << dir_ << ": " << ec.message();
  // The branch is named outright, so the result does not depend on git's configured default.
  Git("init", "-q", "-b", branch);
}

GitRepo GitRepo::Open(std::string dir) { return GitRepo(std::move(dir), NoInit{}); }

void GitRepo::Write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(dir_) / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) ADD_FAILURE() << "write " << p.string();
}

std::string GitRepo::Commit(const std::string& message) const {
  Git("add", "-A");
  Git("commit", "-q", "--allow-empty", "-m", message);
  return Head();
}

std::string GitRepo::Git(const std::vector<std::string>& args) const { return RunGit(dir_, args); }

platform::RunResult GitRepo::TryGit(const std::vector<std::string>& args,
                                    const platform::RunOptions& extra) const {
  return GitIn(dir_, args, extra);
}

GitRepo GitRepo::Worktree(const std::string& path, const std::string& branch) const {
  // A missing branch is an expected answer here, hence TryGit. The full refs/heads/ name keeps a
  // tag of the same name from passing for the branch.
  auto exists = TryGit({"rev-parse", "--verify", "-q", "refs/heads/" + branch});
  if (exists.ok())
    Git("worktree", "add", "-q", path, branch);
  else
    Git("worktree", "add", "-q", "-b", branch, path);
  std::error_code ec;
  // Symbolic links in the path are resolved, so Dir() is the real location; if that fails, the
  // path stays as given.
  auto real = fs::canonical(path, ec);
  return Open(ec ? path : real.string());
}

std::string GitRepo::BareRemote(std::string path) const {
  if (path.empty()) path = dir_ + ".remote.git";
  std::error_code ec;
  fs::create_directories(path, ec);
  RunGit(path, {"init", "-q", "--bare", "-b", "main"});
  // Git refuses a second remote named origin, so calling this twice on one repository fails the
  // test.
  Git("remote", "add", "origin", path);
  return path;
}

}  // namespace vorn::test
