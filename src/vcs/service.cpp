/*
 * Runs git and other programs as child processes, turns their results into text or errors, and
 * works out a repository's paths, remote, branches and working status. A call goes through
 * SpawnSpec and Spawn to platform::Run, and Collect shapes the outcome; RunStdout and RunWithStdin
 * first look for a matching child that Prefetch started, kept in one mutex-guarded list. Service
 * builds on the runner: it reads the repository's files where they answer and asks git for the
 * rest. StepOutput depends on the message layout Collect writes, so the two must change together.
 */
#include "vcs/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "vcs/exit_error.h"
#include "vcs/git_config.h"
#include "vcs/git_config_file.h"
#include "vcs/git_layout.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

std::string ArgsText(const std::vector<std::string>& args) { return base::Join(args, " "); }

// The child's command line and options: git by its path, the repository's GIT_* variables gone.
Result<std::pair<std::vector<std::string>, platform::RunOptions>> SpawnSpec(
    Context ctx, const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    std::optional<std::string> stdin_text, bool merge, bool inherit) {
  auto path = LookupExecutable(program);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(*path);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.cwd = dir;
  opts.stdin_data = std::move(stdin_text);
  opts.merge_stderr = merge;
  opts.inherit_stdio = inherit;
  opts.git_clean_env = true;
  opts.stop = ctx;
  return std::pair{std::move(argv), std::move(opts)};
}

Result<platform::RunResult> Spawn(Context ctx, const std::string& dir, const std::string& program,
                                  const std::vector<std::string>& args, std::optional<std::string> stdin_text,
                                  bool merge, bool inherit) {
  auto spec = SpawnSpec(ctx, dir, program, args, std::move(stdin_text), merge, inherit);
  if (!spec) return std::unexpected(spec.error());
  return platform::Run(spec->first, spec->second);
}

// On failure the captured text is kept beside the error. The message is the command, a colon and
// the cause, then a newline and the child's trimmed error output: "git status: exit status 128"
// with git's own words on the next line. StepOutput cuts at that newline and reads the wrapped
// cause.
RunOutput Collect(const std::string& program, const std::vector<std::string>& args,
                  Result<platform::RunResult> r, bool stdout_only) {
  RunOutput out;
  if (!r) {
    // The lookup error stands alone: the program was never started.
    if (r.error().kind == ErrorKind::kExecLookup) {
      out.error = r.error();
      return out;
    }
    // The newline stays even with no detail to follow, so both kinds of failure have the same
    // layout.
    out.error = WrapText(program + " " + ArgsText(args) + ": " + r.error().message + "\n", r.error());
    return out;
  }
  out.text = r->out;
  if (!r->ok()) {
    Error cause = ExitError(*r);
    // With merged streams the error text sits in r->out, otherwise in r->err.
    std::string detail = TrimSpace(stdout_only ? r->err : r->out);
    out.error = WrapText(program + " " + ArgsText(args) + ": " + cause.message + "\n" + detail, cause);
  }
  return out;
}

// The children started ahead, each until a call takes it or its holder goes.
struct Prefetched {
  const Prefetch* holder;
  std::string dir, program;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::future<Result<platform::RunResult>> result;
};
std::mutex prefetchMutex;
// A list, so the destructor can splice entries out without moving their futures; reached only with
// prefetchMutex held.
std::list<Prefetched>& prefetched() {
  static std::list<Prefetched> children;
  return children;
}

// A match needs exactly the same directory, program, arguments and input; nullopt tells the caller
// to start its own child. The entry is removed as it is taken, so one started child serves one
// call. The child runs under the context given to Prefetch::start, not the taker's.
std::optional<Result<platform::RunResult>> takePrefetched(const std::string& dir, const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::optional<std::string>& input) {
  std::future<Result<platform::RunResult>> result;
  {
    std::lock_guard lock(prefetchMutex);
    auto& children = prefetched();
    auto it = std::find_if(children.begin(), children.end(), [&](const Prefetched& p) {
      return p.dir == dir && p.program == program && p.args == args && p.input == input;
    });
    if (it == children.end()) return std::nullopt;
    result = std::move(it->result);
    children.erase(it);
  }
  // Waits outside the lock, so a slow child does not hold up other calls or the start of new
  // children.
  return result.get();
}

// stat follows symbolic links, so a link to a program qualifies. One execute bit for owner, group
// or others is enough, even if it is not the one that applies to this user.
bool QualifiesAsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

}  // namespace

// The timeout is tested first, so a timed-out child reads as killed whatever signal or code it
// carries. Signal 15 gives "signal: terminated", signal 11 gives "signal: 11", and a plain exit
// with 128 gives "exit status 128".
Error ExitError(const platform::RunResult& r) {
  if (r.timed_out) return Err("signal: killed");
  if (r.signal != 0) {
    const char* name = r.signal == 9 ? "killed" : r.signal == 15 ? "terminated" : nullptr;
    return Err(name ? std::string("signal: ") + name : "signal: " + std::to_string(r.signal));
  }
  return Err("exit status " + std::to_string(r.exit_code));
}

// A name with a slash is returned unchecked, so a bad path shows up only when the child is
// started. Other names are looked up through PATH, then in the fixed folders in the order listed,
// which helps a process that has a short PATH. Collect and RunStream test for kExecLookup and pass
// such an error on without the command text.
Result<std::string> LookupExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (auto found = platform::LookPath(name)) return *found;
  std::vector<std::string> dirs;
  if (auto home = base::files::UserHomeDir(); home && !home->empty())
    dirs.push_back(base::path::Join({*home, ".local/bin"}));
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string candidate = base::path::Join({d, name});
    if (QualifiesAsExecutable(candidate)) return candidate;
  }
  return Fail(name + " executable not found; install " + name + " or set PATH so " + base::Quote(name) +
                  " is available",
              ErrorKind::kExecLookup);
}

// Merges stderr into the text, so it never takes a prefetched child: those are started with the
// streams apart.
RunOutput ExecRunner::Run(Context ctx, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args) {
  return Collect(program, args, Spawn(ctx, dir, program, args, std::nullopt, true, false), false);
}

RunOutput ExecRunner::RunStdout(Context ctx, const std::string& dir, const std::string& program,
                                const std::vector<std::string>& args) {
  if (auto r = takePrefetched(dir, program, args, std::nullopt))
    return Collect(program, args, std::move(*r), true);
  return Collect(program, args, Spawn(ctx, dir, program, args, std::nullopt, false, false), true);
}

RunOutput ExecRunner::RunWithStdin(Context ctx, const std::string& dir, const std::string& program,
                                   const std::string& stdin_text, const std::vector<std::string>& args) {
  if (auto r = takePrefetched(dir, program, args, stdin_text))
    return Collect(program, args, std::move(*r), true);
  return Collect(program, args, Spawn(ctx, dir, program, args, stdin_text, false, false), true);
}

// The child uses this process's own streams, so nothing is captured and the error carries the exit
// status without detail.
Status ExecRunner::RunStream(Context ctx, const std::string& dir, const std::string& program,
                             const std::vector<std::string>& args) {
  auto r = Spawn(ctx, dir, program, args, std::nullopt, false, true);
  if (!r) {
    if (r.error().kind == ErrorKind::kExecLookup) return Fail(r.error());
    return Fail(WrapText(program + " " + ArgsText(args) + ": " + r.error().message, r.error()));
  }
  if (!r->ok()) {
    Error cause = ExitError(*r);
    return Fail(WrapText(program + " " + ArgsText(args) + ": " + cause.message, cause));
  }
  return {};
}

// The lock is held until the entry has its future, so no other call can find it with an empty one.
// The entry copies the input first, since the input is moved into the child's options further
// down.
void Prefetch::start(Context ctx, const std::string& dir, const std::string& program,
                     std::vector<std::string> args, std::optional<std::string> input) {
  std::lock_guard lock(prefetchMutex);
  auto& children = prefetched();
  auto& p = children.emplace_back(Prefetched{this, dir, program, args, input, {}});
  // The child starts here, at once; only the reading of its output waits for a thread.
  auto started = std::make_shared<Result<platform::Started>>([&]() -> Result<platform::Started> {
    auto spec = SpawnSpec(ctx, dir, program, args, std::move(input), false, false);
    if (!spec) return std::unexpected(spec.error());
    return platform::Start(spec->first, spec->second);
  }());
  // The child is shared because std::async gets a copy of finish, while the catch branch may still
  // call the original. A failed start is kept as an error and reported to whoever takes the entry.
  auto finish = [started]() -> Result<platform::RunResult> {
    if (!*started) return std::unexpected(started->error());
    return platform::Finish(std::move(**started));
  };
  try {
    p.result = std::async(std::launch::async, finish);
  } catch (const std::system_error&) {
    // No thread to spare: read it now.
    std::promise<Result<platform::RunResult>> now;
    now.set_value(finish());
    p.result = now.get_future();
  }
}

// Children nobody took are moved to a local list under the lock and let go after it is released,
// so waiting for them does not block other threads' calls. Without this, unused children would
// stay listed after their holder is gone.
Prefetch::~Prefetch() {
  std::list<Prefetched> mine;
  {
    std::lock_guard lock(prefetchMutex);
    auto& children = prefetched();
    for (auto it = children.begin(); it != children.end();)
      if (it->holder == this)
        mine.splice(mine.end(), children, it++);
      else
        ++it;
  }
  // A future of std::async waits for its child as it goes.
}

Service NewService() { return Service(std::make_shared<ExecRunner>()); }

// Trims blanks at both ends, so it suits names and values but not paths, which go through
// gitPathValue.
Result<std::string> Service::runTrimmed(Context ctx, const std::string& dir, const std::string& program,
                                        const std::vector<std::string>& args) const {
  RunOutput out = runner_->RunStdout(ctx, dir, program, args);
  if (!out.ok()) return Fail(std::move(*out.error));
  return TrimSpace(out.text);
}

// An error and an empty answer both come back as "", so use it only where the two mean the same.
std::string Service::gitValue(Context ctx, const std::string& dir,
                              const std::vector<std::string>& args) const {
  auto v = runTrimmed(ctx, dir, "git", args);
  return v ? *v : std::string();
}

// With root "/w", ".git" becomes "/w/.git"; an absolute path is only cleaned. Empty stays empty
// instead of turning into the root, which lets ResolveGitPaths notice a missing answer.
std::string NormalizeGitCommonDir(std::string_view worktree_root, std::string_view raw) {
  // Paths are bytes: only git's final newline goes, a blank at either end stays.
  std::string v = base::TrimSuffix(raw, "\n");
  if (v.empty()) return v;
  if (v[0] != '/') v = std::string(worktree_root) + "/" + v;
  return base::path::Clean(v);
}

std::string StripURLUserinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host_start = scheme + 3;
  size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  std::string_view authority = url.substr(host_start, host_end - host_start);
  // The last '@' counts, since a password may hold one itself. The search ends with the host part,
  // so an '@' in the path is left alone.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(host_end));
}

std::vector<std::string> splitLines(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (const auto& line : base::Split(TrimSpace(value), "\n")) {
    std::string t = TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    s += i;
    s += '\n';
  }
  return s;
}

// Renames a failed step but keeps its cause and detail: with what as "create branch", "git branch
// x: exit status 128" becomes "create branch: exit status 128", and git's words still follow on
// the next line.
Result<std::string> StepOutput(const std::string& what, RunOutput out) {
  if (out.ok()) return std::move(out.text);
  const Error& e = *out.error;
  if (!e.cause) return Fail(e);  // the program was not found: its own message
  const size_t nl = e.message.find('\n');
  const std::string detail = nl == std::string::npos ? "" : e.message.substr(nl + 1);
  return Fail(WrapText(what + ": " + e.cause->message + "\n" + detail, *e.cause));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!base::IsBlank(v)) return std::string(v);
  return {};
}

Result<std::string> Service::gitPathValue(Context ctx, const std::string& dir,
                                          const std::vector<std::string>& args) const {
  RunOutput out = runner_->RunStdout(ctx, dir, "git", args);
  if (!out.ok()) return Fail(std::move(*out.error));
  return base::TrimSuffix(out.text, "\n");
}

// Answers only for plain cases and returns nullopt where git might answer differently, so the
// caller must then ask git.
std::optional<GitPaths> gitPathsWithHooksFromFiles(const std::string& start_path) {
  auto paths = gitPathsFromLayout(start_path);
  if (!paths) return std::nullopt;
  auto entries = readGitConfigFiles(start_path, "^core\\.(hookspath|worktree|bare)$", false);
  if (!entries) return std::nullopt;
  std::optional<std::optional<std::string>> hooks_path;  // outer: set at all
  for (const auto& e : *entries) {
    if (e.key == "core.worktree") return std::nullopt;  // a work tree elsewhere: git's to tell
    // A value GitBool cannot read counts as true here, which leaves the decision to git.
    if (e.key == "core.bare" && GitBool(e.value).value_or(true)) return std::nullopt;
    if (e.key == "core.hookspath") hooks_path = e.value;  // the last one wins
  }
  std::string dir;
  if (!hooks_path) {
    dir = paths->CommonDir + "/hooks";
  } else {
    // As git reads a path setting: "~/" is the home folder; "~user/", "%(prefix)/", an empty
    // or valueless setting and ".." on the way are left to git.
    const std::optional<std::string>& v = *hooks_path;
    if (!v || v->empty() || v->starts_with("%(prefix)/") || v->find("..") != std::string::npos)
      return std::nullopt;
    if (v->starts_with("~")) {
      const char* home = std::getenv("HOME");
      if (!v->starts_with("~/") || !home || !*home) return std::nullopt;
      // Only the '~' is cut, so its slash joins the two: HOME "/h" and "~/x" give "/h/x".
      dir = std::string(home) + v->substr(1);
    } else {
      dir = v->front() == '/' ? *v : paths->WorktreeRoot + "/" + *v;
    }
  }
  // `--path-format=absolute` gives the path with every part that exists resolved.
  paths->HooksDir = base::path::Clean(base::files::ResolveExistingPrefix(dir));
  return paths;
}

Result<GitPaths> Service::ResolveGitPaths(Context ctx, const std::string& start_path) const {
  // The top of a plain work tree answers from its files, as git would from there.
  if (auto known = gitPathsWithHooksFromFiles(start_path)) return *known;
  // One git process answers all four questions; any surprise (a path holding a newline among
  // them) falls back to asking one by one, which also gives the precise error. Paths are bytes:
  // only git's newlines go.
  RunOutput batched = runner_->RunStdout(ctx, start_path, "git",
                                         {"rev-parse", "--path-format=absolute", "--show-toplevel",
                                          "--git-common-dir", "--git-dir", "--git-path", "hooks"});
  if (batched.ok()) {
    auto lines = base::Split(base::TrimSuffix(batched.text, "\n"), "\n");
    // The indexes below follow the order of the options in the command above; change both
    // together.
    if (lines.size() == 4 && !lines[0].empty()) {
      GitPaths p;
      p.WorktreeRoot = lines[0];
      p.CommonDir = NormalizeGitCommonDir(p.WorktreeRoot, lines[1]);
      p.GitDir = NormalizeGitCommonDir(p.WorktreeRoot, lines[2]);
      p.HooksDir = base::path::Clean(lines[3]);
      if (!p.CommonDir.empty() && !p.GitDir.empty()) return p;
    }
  }

  GitPaths p;
  // The root comes first because the later questions run in it and relative answers are joined to
  // it.
  auto root = gitPathValue(ctx, start_path, {"rev-parse", "--show-toplevel"});
  // git's own words after its exit status ("fatal: ..."), on the same line: an error is one line.
  if (!root)
    return Fail(
        WrapText("not a git repository: " + base::Join(splitLines(root.error().text()), ": "), root.error()));
  p.WorktreeRoot = *root;
  auto common =
      gitPathValue(ctx, p.WorktreeRoot, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return Fail(Wrap("read git common dir", common.error()));
  p.CommonDir = NormalizeGitCommonDir(p.WorktreeRoot, *common);
  auto gitdir = gitPathValue(ctx, p.WorktreeRoot, {"rev-parse", "--path-format=absolute", "--git-dir"});
  if (!gitdir) return Fail(Wrap("read git dir", gitdir.error()));
  p.GitDir = NormalizeGitCommonDir(p.WorktreeRoot, *gitdir);
  auto hooks =
      gitPathValue(ctx, p.WorktreeRoot, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"});
  if (!hooks) return Fail(Wrap("read git hooks dir", hooks.error()));
  p.HooksDir = base::path::Clean(*hooks);
  return p;
}

// Fields that get no answer are left as they were, so a reused info would keep old values. A git
// call that fails here is not reported; it only leaves its field unset. RootPath and the git
// directories are the caller's to fill in.
void Service::resolveGitInfo(Context ctx, const GitPaths& paths, RepoInfo& info,
                             const RepoSettings* settings) const {
  const std::string& root = paths.WorktreeRoot;
  RepoSettings read;
  if (!settings) {
    read = ReadRepoSettings(*this, ctx, root);
    settings = &read;
  }
  // The first remote `git remote` lists, by the name it prints (trimmed), and its URL.
  for (const auto& listed : settings->remotes) {
    std::string name = TrimSpace(listed);
    if (name.empty()) continue;
    info.DefaultRemote = name;
    auto it = settings->urls.find(name);
    std::string url = it == settings->urls.end() ? std::string() : TrimSpace(it->second);
    if (url.empty()) url = gitValue(ctx, root, {"remote", "get-url", name});
    if (!url.empty()) info.RemoteURL = StripURLUserinfo(url);
    break;
  }
  if (HeadFiles head = headFromFiles(paths); head.known) {
    info.BranchName = head.branch;
  } else if (std::string branch = gitValue(ctx, root, {"branch", "--show-current"}); !branch.empty()) {
    info.BranchName = branch;
  }
  // An answer with an empty branch still ends the search: the files have settled it, so git is not
  // started.
  if (OriginHead origin = originHeadFromFiles(paths.CommonDir); origin.answered) {
    if (!origin.default_branch.empty()) info.DefaultBranch = origin.default_branch;
    return;
  }
  std::string head = gitValue(ctx, root, {"symbolic-ref", "refs/remotes/origin/HEAD", "--short"});
  if (size_t slash = head.rfind('/'); slash != std::string::npos && slash + 1 < head.size())
    info.DefaultBranch = head.substr(slash + 1);
}

// Leaves Backend and AuthoringBase unset, unlike repoInfoAt, which sets the "git" default and can
// add the stored values.
Result<RepoInfo> Service::ResolveGitRepoWithoutStore(Context ctx) const {
  auto cwd = base::files::Getwd();
  if (!cwd) return Fail(cwd.error());
  auto paths = ResolveGitPaths(ctx, *cwd);
  if (!paths) return Fail(paths.error());
  RepoInfo info;
  resolveGitInfo(ctx, *paths, info);
  info.RootPath = paths->WorktreeRoot;
  info.GitCommonDir = paths->CommonDir;
  info.GitDir = paths->GitDir;
  return info;
}

vcs::GitWorkingStatus ParsePorcelainStatus(std::string_view output) {
  vcs::GitWorkingStatus st;
  std::string text(output);
  // Only the final newline goes: trimming the whole text would eat the blank first column of the
  // first line and turn " M a" into "M a".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (const auto& line : base::Split(text, "\n")) {
    if (base::IsBlank(line) || line.size() < 2) continue;
    char x = line[0], y = line[1];
    std::string path = TrimSpace(std::string_view(line).substr(2));
    // A rename reads "old -> new", and the new path is the one kept.
    if (size_t arrow = path.find(" -> "); arrow != std::string::npos)
      path = TrimSpace(std::string_view(path).substr(arrow + 4));
    if (x == '?' && y == '?') {
      st.Untracked.push_back(path);
      continue;
    }
    if (path.empty() && x != '?') continue;
    if (x != ' ' && x != '?') st.Staged.push_back(path);
    if (y != ' ' && y != '?') st.Unstaged.push_back(path);
  }
  return st;
}

Result<vcs::GitWorkingStatus> Service::GitWorkingStatus(Context ctx, const std::string& repo_root) const {
  if (base::IsBlank(repo_root)) return Fail("git repo root is required");
  // RunStdout keeps stderr apart, so a warning from git cannot be read as a status line.
  RunOutput out = runner_->RunStdout(ctx, repo_root, "git", {"status", "--porcelain"});
  if (!out.ok()) return Fail(Wrap("git status --porcelain", *out.error));
  return ParsePorcelainStatus(out.text);
}

}  // namespace vorn::vcs
