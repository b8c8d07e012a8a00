/*
 * Gathers what a git push carried into one PushResult and queues it for publication.
 * EnqueueAdoptedPublication calls buildAdoptPushResult, which prefers values the caller has
 * already read and asks git for the rest through small helpers that share gitOutput. A missing
 * root, an unresolved head or an unreadable commit range fails the whole build, while an unknown
 * branch, remote URL or default branch does not. The environment switches and the worker test are
 * questions for callers; the queueing here does not ask them.
 */
#include "hooks/adopt.h"

#include <cstdlib>

#include "base/strings.h"
#include "vcs/git_layout.h"
#include "vcs/service.h"

namespace vorn::hooks {
namespace {

using base::TrimSpace;

// Any non-empty value counts as set, so "0" and "false" switch the setting on too.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The trimmed standard output, or "<what>: <exit status>" (unwrapped: the bare exit error). A
// warning git prints on standard error is never read as the value.
Result<std::string> gitOutput(Context ctx, const std::string& root, const std::vector<std::string>& args,
                              const std::string& what) {
  vcs::RunOutput out = vcs::NewService().runner().RunStdout(ctx, root, "git", args);
  if (!out.ok()) {
    // The runner's text names the command line and git's standard error; the bare cause stays.
    const Error bare = out.error->cause ? *out.error->cause : *out.error;
    return Fail(what.empty() ? bare : Wrap(what, bare));
  }
  return TrimSpace(out.text);
}

// Git would read a value such as "--all" as an option and not as a name, so it is refused before
// git runs.
Status refuseOption(const std::string& what, const std::string& value) {
  if (value.starts_with("-")) return Fail(what + ": " + base::Quote(value) + " must not begin with \"-\"");
  return {};
}

}  // namespace

bool adoptedPublicationSuppressed() { return envSet("VORN_SUPPRESS_ADOPTED_PUBLICATION"); }
bool backgroundWorkersDisabled() { return envSet("VORN_DISABLE_BACKGROUND_WORKERS"); }

// A fresh upload answers at once, without reading the queue. Otherwise failed uploads count like
// waiting ones: 0 pending and 2 failed gives true. A status that cannot be read gives false.
bool shouldStartOutboxWorker(bool queued) {
  if (queued) return true;
  auto status = publication::QueuedUploadStatus();
  return status && (status->Pending > 0 || status->Failed > 0);
}

Result<std::string> gitRevParse(Context ctx, const std::string& root, const std::string& ref) {
  const std::string what = "git rev-parse " + ref;
  if (auto st = refuseOption(what, ref); !st) return Fail(st.error());
  // With --verify git accepts exactly one object name and fails otherwise, so the output is a
  // single id.
  return gitOutput(ctx, root, {"rev-parse", "--verify", ref}, what);
}

// On a detached HEAD git prints nothing and still succeeds, so the result is then an empty string
// and not an error.
Result<std::string> gitCurrentBranch(Context ctx, const std::string& root) {
  return gitOutput(ctx, root, {"branch", "--show-current"}, "git branch --show-current");
}

Result<std::string> gitRemoteURL(Context ctx, const std::string& root, const std::string& remote) {
  const std::string name = remote.empty() ? "origin" : remote;
  if (auto st = refuseOption("git remote get-url", name); !st) return Fail(st.error());
  return gitOutput(ctx, root, {"remote", "get-url", name}, "");
}

Result<std::string> gitSymbolicRef(Context ctx, const std::string& root, const std::string& ref) {
  if (auto st = refuseOption("git symbolic-ref", ref); !st) return Fail(st.error());
  return gitOutput(ctx, root, {"symbolic-ref", ref}, "");
}

// Git exits with an error for a key that is not set, so a missing setting arrives as a failure and
// not as "".
Result<std::string> gitConfigValue(Context ctx, const std::string& root, const std::string& key) {
  return gitOutput(ctx, root, {"config", key}, "git config " + key);
}

// Both settings are required: if either is missing, its error is returned and no half-filled
// attestation is made.
Result<storage::CaptureAttestation> gitCaptureAttestation(Context ctx, const std::string& root) {
  auto name = gitConfigValue(ctx, root, "user.name");
  if (!name) return Fail(name.error());
  auto email = gitConfigValue(ctx, root, "user.email");
  if (!email) return Fail(email.error());
  return storage::CaptureAttestation{std::move(*name), std::move(*email)};
}

// 11 is the length of "refs/heads/", so "refs/heads/feature/x" gives "feature/x". Another ref,
// such as "refs/tags/v1", stays whole, and "HEAD" gives "" so that the caller looks for the branch
// itself.
std::string branchNameFromRef(std::string_view localRef) {
  std::string ref = TrimSpace(localRef);
  if (ref.starts_with("refs/heads/")) ref = ref.substr(11);
  if (ref == "HEAD") return {};
  return ref;
}

Result<vcs::PushResult> buildAdoptPushResult(Context ctx, const AdoptPushOptions& options) {
  const std::string root = TrimSpace(options.RepoRoot);
  if (root.empty()) return Fail("repo root required");
  std::string head = TrimSpace(options.HeadSHA);
  if (head.empty()) {
    auto resolved = gitRevParse(ctx, root, "HEAD");
    if (!resolved) return Fail(resolved.error());
    head = *resolved;
  }
  const std::string remote = TrimSpace(options.Remote);
  std::string branch = branchNameFromRef(options.LocalRef);
  // A failed lookup and a detached HEAD both leave the branch empty, and BranchName then stays
  // unset.
  if (branch.empty()) branch = gitCurrentBranch(ctx, root).value_or("");

  vcs::RepoInfo repo;
  repo.RootPath = root;
  repo.Backend = "git";
  auto resolved = options.Resolved ? Result<vcs::RepoInfo>(*options.Resolved)
                                   : vcs::NewService().ResolveVORNRepoAtPath(ctx, root);
  if (resolved) {
    repo = std::move(*resolved);
    // The resolver's branch is dropped, since the pushed ref may name another one; the branch
    // found above is set further down.
    repo.BranchName.reset();
  }
  if (!remote.empty()) repo.DefaultRemote = remote;
  // The URL and the remote's HEAD from what the push has read already where that says what git
  // would; git otherwise.
  const std::string name = remote.empty() ? "origin" : remote;
  std::optional<std::string> url;
  // A name beginning with "-" skips the settings and goes to gitRemoteURL, which refuses it, so
  // the URL stays unset.
  if (options.Settings && !name.starts_with("-")) url = vcs::RemoteURLFromSettings(*options.Settings, name);
  if (!url)
    if (auto asked = gitRemoteURL(ctx, root, remote)) url = std::move(*asked);
  // A remote URL can carry a user name and password before the host; they are removed before it
  // enters the record.
  if (url && !url->empty()) repo.RemoteURL = vcs::StripURLUserinfo(*url);
  const std::string prefix = "refs/remotes/" + remote + "/";
  vcs::RemoteHead files;
  if (options.Resolved) files = vcs::remoteHeadFromFiles(options.Resolved->GitCommonDir, remote);
  std::optional<std::string> target;
  // Answered with an empty target means the files show no HEAD for the remote: git is not asked
  // again and the default branch is left alone.
  if (files.answered) {
    if (!files.target.empty()) target = files.target;
  } else if (auto asked = gitSymbolicRef(ctx, root, prefix + "HEAD")) {
    target = std::move(*asked);
  }
  if (target) {
    // For the remote origin, "refs/remotes/origin/main" leaves "main".
    std::string rest = base::TrimPrefix(*target, prefix);
    if (!rest.empty()) repo.DefaultBranch = rest;
  }
  if (!branch.empty()) repo.BranchName = branch;

  vcs::PushResult push;
  push.Repo = std::move(repo);
  push.HeadCommitID = head;
  if (!remote.empty()) push.RemoteName = remote;
  // A list the caller gives is used even when it is empty; git reads the range only when there is
  // none.
  if (options.Commits) {
    push.Commits = *options.Commits;
  } else {
    auto commits = vcs::PushedCommitsInGitRange(ctx, root, options.RefRange, options.Known);
    if (!commits) return Fail(commits.error());
    push.Commits = std::move(*commits);
  }
  return push;
}

Result<publication::QueuedArtifact> EnqueueAdoptedPublication(Context ctx, const AdoptPushOptions& options) {
  auto push = buildAdoptPushResult(ctx, options);
  if (!push) return Fail(push.error());
  // Without a head commit nothing is queued, and the caller gets an empty artifact as a success.
  if (push->HeadCommitID.empty()) return publication::QueuedArtifact{};
  std::optional<publication::Acceptor> acceptor;
  // With settings, a missing name or email becomes ""; without them no acceptor is passed at all.
  if (options.Settings) {
    const auto& who = options.Settings->identity;
    acceptor = publication::Acceptor{who.name.value_or(""), who.email.value_or("")};
  }
  return publication::EnqueuePush(ctx, *push, acceptor, options.DB);
}

}  // namespace vorn::hooks
