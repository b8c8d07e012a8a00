/*
 * Makes a git work tree ready for use: it settles the user's identity, has git ignore .vorn/ and
 * records the repository in the store. InitAtPath carries out these steps in order;
 * InitWithOptions starts it from the working directory, and EnsureReadyRepo runs it only where the
 * store does not yet count the repository as initialised. The remaining functions answer smaller
 * questions about a path or a revision, or shape a result as JSON.
 */
#include "vcs/repo_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "vcs/repo_info_json.h"
#include "vcs/repo_lookup.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"
#include "vornconfig/config.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

// Loops because write may take fewer bytes than asked; done marks where the next attempt resumes,
// and an interrupted call is simply repeated. A failure midway leaves the bytes already appended
// in the file.
Status AppendFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(base::files::PathError("write", path, e));
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(base::files::PathError("close", path, errno));
  return {};
}

}  // namespace

// A blank DefaultBranch counts as none; any other is returned as it stands, untrimmed.
std::string defaultBaseBranch(const RepoInfo& repo) {
  if (repo.DefaultBranch && !base::IsBlank(*repo.DefaultBranch)) return *repo.DefaultBranch;
  return "main";
}

// The plain lookup runs in dir, so a repository's own setting wins over the global one, which is
// asked only when the first fails or is empty. An empty result covers both an unset name and a
// failed call.
std::string gitConfigValue(const Service& svc, Context ctx, const std::string& dir, const std::string& name) {
  if (auto v = svc.runTrimmed(ctx, dir, "git", {"config", name}); v && !v->empty()) return *v;
  if (auto v = svc.runTrimmed(ctx, dir, "git", {"config", "--global", name}); v && !v->empty()) return *v;
  return {};
}

std::string promptFocus(std::string_view text) {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // NO_COLOR counts only when it is not empty, and TERM=dumb matches in any letter case.
  if ((no_color && *no_color) || (term && base::EqualFold(term, "dumb")) || text.empty())
    return std::string(text);
  return "\x1b[1m\x1b[36m" + std::string(text) + "\x1b[0m";
}

// Asks until there is an answer. With current "Ann", a bare Enter returns "Ann"; with no current,
// it prompts again, and at end of input it fails instead of looping forever.
Result<std::string> promptRequiredValue(std::istream& in, std::ostream& out, std::string_view label,
                                        std::string_view current) {
  for (;;) {
    if (!current.empty())
      out << label << " [" << current << "]: ";
    else
      out << label << ": ";
    out.flush();
    std::string line;
    bool eof = false;
    if (!std::getline(in, line)) {
      if (in.bad()) return Fail("read " + std::string(label) + ": input error");
      // Not yet a failure: line is empty here, so current can still serve as the answer.
      eof = true;
    } else if (in.eof()) {
      eof = true;  // a last line without newline
    }
    std::string answer = TrimSpace(line);
    if (answer.empty()) answer = TrimSpace(current);
    if (!answer.empty()) return answer;
    if (eof) return Fail(base::ToLower(label) + " is required");
  }
}

// Without Interactive, an identity that lacks a name or email is returned as found, with applied
// false and nothing saved. Otherwise applied tells whether the config was rewritten.
Result<IdentityChoice> ensureIdentity(const Service& svc, Context ctx, const std::string& repo_root,
                                      const InitOptions& opts) {
  auto cfg = vornconfig::Load();
  if (!cfg) return Fail(cfg.error());
  std::string git_name = gitConfigValue(svc, ctx, repo_root, "user.name");
  std::string git_email = gitConfigValue(svc, ctx, repo_root, "user.email");
  std::string opt_name = TrimSpace(opts.Name), opt_email = TrimSpace(opts.Email);
  // Options come before the saved config, and that before git's settings. Each is trimmed first,
  // so a blank value gives way to the next source.
  std::string name = firstNonEmpty({opt_name, TrimSpace(cfg->User.Name), TrimSpace(git_name)});
  std::string email = firstNonEmpty({opt_email, TrimSpace(cfg->User.Email), TrimSpace(git_email)});

  if (opts.Interactive) {
    std::istream& in = opts.In ? *opts.In : std::cin;
    std::ostream& out = opts.Out ? *opts.Out : std::cout;
    if (opt_name.empty() || opt_email.empty()) {
      out << "Your config is stored in " << vornconfig::DisplayPath() << "\n";
      out << "and by initializing with vorn you share your email with vorn.\n\n";
    }
    // Only what the options did not give is asked for; the name found in the config or git becomes
    // the default offered.
    if (opt_name.empty()) {
      auto v = promptRequiredValue(in, out, promptFocus("vorn name"), name);
      if (!v) return Fail(v.error());
      name = *v;
    }
    if (opt_email.empty()) {
      auto v = promptRequiredValue(in, out, promptFocus("vorn email"), email);
      if (!v) return Fail(v.error());
      email = *v;
    }
  }

  if (name.empty() || email.empty()) return IdentityChoice{name, email, false};
  // Compared with the untrimmed config values, so a stored " Ann " is rewritten as "Ann".
  bool changed = cfg->User.Name != name || cfg->User.Email != email;
  if (changed) {
    // Starts from a copy of the loaded config so that saving keeps its other settings.
    vornconfig::Config next = *cfg;
    next.User.Name = name;
    next.User.Email = email;
    if (auto st = vornconfig::Save(next); !st) return Fail(st.error());
  }
  return IdentityChoice{name, email, changed};
}

// Can be run again at no cost: an existing .vorn/ line ends it before any write. Git is asked for
// the path because in a linked worktree .git is a file and info/exclude lies in the common
// directory. An empty answer counts as success with nothing written.
Status ensureVORNInternalIgnored(const Service& svc, Context ctx, const std::string& repo_root) {
  std::string path = svc.gitValue(ctx, repo_root, {"rev-parse", "--git-path", "info/exclude"});
  if (path.empty()) return {};
  // Git may answer relative to the directory it ran in, such as .git/info/exclude.
  if (!base::path::IsAbs(path)) path = repo_root + "/" + path;
  auto content = base::files::ReadFileIfExists(path);
  if (!content) return Fail(content.error());
  std::string text = content->value_or("");
  for (const auto& line : base::Split(text, "\n"))
    if (TrimSpace(line) == ".vorn/") return {};
  if (auto st = base::files::MkdirAll(base::path::Dir(path), 0755); !st) return st;
  // Without the leading newline, a file ending in an unterminated "*.log" would end in
  // "*.log.vorn/", spoiling both patterns.
  std::string add = (!text.empty() && text.back() != '\n') ? "\n.vorn/\n" : ".vorn/\n";
  return AppendFile(path, add);
}

// The steps are not undone on failure: a store that cannot be opened leaves the saved identity and
// the exclude line in place, and a later run picks up from them.
Result<InitResult> InitAtPath(const Service& svc, Context ctx, const std::string& start_path,
                              const InitOptions& opts) {
  auto first = svc.ResolveVORNRepoAtPath(ctx, start_path);
  if (!first) return Fail(first.error());
  // Asked before this run records anything, because Initialized below must tell whether the
  // repository was new to the store.
  auto before = isRepoInitializedByIdentity(first->GitCommonDir, first->RootPath);
  if (!before) return Fail(before.error());
  auto identity = ensureIdentity(svc, ctx, first->RootPath, opts);
  if (!identity) return Fail(identity.error());
  if (auto st = ensureVORNInternalIgnored(svc, ctx, first->RootPath); !st) return Fail(st.error());
  // Resolved again from the root once the config and exclude steps are done; this second result is
  // the one stored and returned.
  auto repo = svc.ResolveVORNRepoAtPath(ctx, first->RootPath);
  if (!repo) return Fail(repo.error());

  auto store = openStore();
  if (!store) return Fail(store.error());
  auto repo_id = upsertRepo(*store, *repo);
  if (!repo_id) {
    (void)store->Close();  // every write committed: a failed close loses nothing
    return Fail(repo_id.error());
  }
  if (auto st = store->RecordInitializedRepo(repo->RootPath, base::timeutil::NowMillis()); !st) {
    (void)store->Close();  // every write committed: a failed close loses nothing
    return Fail(st.error());
  }
  if (auto st = store->Close(); !st) return Fail(st.error());

  InitResult result;
  result.Repo = std::move(*repo);
  result.Initialized = !*before;
  result.IdentityName = identity->name;
  result.IdentityEmail = identity->email;
  result.IdentityApplied = identity->applied;
  return result;
}

Result<InitResult> InitWithOptions(const Service& svc, Context ctx, const InitOptions& opts) {
  auto cwd = base::files::Getwd();
  if (!cwd) return Fail(cwd.error());
  return InitAtPath(svc, ctx, *cwd, opts);
}

Result<RepoRootLookup> repoRootFromPath(const Service& svc, Context ctx, const std::string& start_path) {
  // Only whether git finds a work tree matters here; the remote and branch facts of a full
  // resolution would be thrown away.
  auto paths = svc.ResolveGitPaths(ctx, start_path);
  // Every failure to resolve becomes an empty lookup, so callers see "not found" and not an error.
  if (!paths) return RepoRootLookup{};
  return RepoRootLookup{paths->WorktreeRoot, true};
}

// Outside a work tree this succeeds with a default result. Prepared is set only when this call ran
// the initialisation itself.
Result<EnsureReadyResult> EnsureReadyRepo(const Service& svc, Context ctx, const std::string& start_path) {
  auto paths = svc.ResolveGitPaths(ctx, start_path);
  if (!paths) return EnsureReadyResult{};

  // One store for the overlay and the initialised test.
  auto store = openStore();
  if (!store) return Fail(store.error());
  auto repo = resolveVORNRepoWithStore(svc, ctx, paths->WorktreeRoot, &*store, &*paths);
  if (!repo) {
    (void)store->Close();  // every write committed: a failed close loses nothing
    return Fail(repo.error());
  }
  auto initialized = isRepoInitializedIn(*store, repo->GitCommonDir, repo->RootPath);
  (void)store->Close();  // every write committed: a failed close loses nothing
  if (!initialized) return Fail(initialized.error());

  EnsureReadyResult result;
  if (*initialized) {
    result.Repo = std::move(*repo);
    return result;
  }
  // InitAtPath opens its own store, which is why the one used for the test is closed by now.
  auto init = InitAtPath(svc, ctx, paths->WorktreeRoot, InitOptions{});
  if (!init) return Fail(init.error());
  // Fills just the InitResult part of the larger result.
  static_cast<InitResult&>(result) = std::move(*init);
  result.Prepared = true;
  return result;
}

// Tries the name as a local branch first, then as any revision that leads to a commit. For
// "origin/main" that means refs/heads/main, then origin/main as written.
bool RevisionExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view rev) {
  std::string r = TrimSpace(rev);
  if (r.empty()) return false;
  std::string branch = TrimSpace(r);
  if (branch.starts_with("refs/heads/")) branch.erase(0, 11);
  if (branch.starts_with("origin/")) branch.erase(0, 7);
  if (svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", "refs/heads/" + branch})) return true;
  // Needed only from here on, since the branch lookup puts refs/heads/ in front of the name.
  if (r.front() == '-') return false;  // would read as an option
  // The ^{commit} suffix makes git look the object up and peel a tag to its commit; a bare
  // full-length hash would pass --verify even if no such object existed.
  return svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", r + "^{commit}"}).has_value();
}

Result<RepairResult> RepairWorkflow(const Service& svc, Context ctx) {
  auto cwd = base::files::Getwd();
  if (!cwd) return Fail(cwd.error());
  auto repo = svc.ResolveVORNRepoAtPath(ctx, *cwd);
  if (!repo) return Fail(repo.error());
  RepairResult result;
  result.Repo = std::move(*repo);
  return result;
}

// The actions key is present in either case, null when unset, while warnings appears only when
// there are some.
base::json::OJson ToJSON(const RepairResult& result) {
  base::json::OJson j = base::json::OJson::object();
  j["repo"] = ToJSON(result.Repo);
  if (result.Actions)
    j["actions"] = *result.Actions;
  else
    j["actions"] = nullptr;
  if (!result.Warnings.empty()) j["warnings"] = result.Warnings;
  return j;
}

}  // namespace vorn::vcs
