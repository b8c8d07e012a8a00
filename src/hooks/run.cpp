#include "hooks/run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "background/background.h"
#include "base/files.h"
#include "base/strings.h"
#include "capture/git/hunks.h"
#include "capture/orchestrator/kept.h"
#include "capture/pause.h"
#include "hooks/adopt.h"
#include "storage/db.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/push_services.h"
#include "vcs/repo_lookup.h"
#include "vcs/revision.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::hooks {
namespace {

using base::TrimSpace;

// What a push captures when it names no tool.
std::vector<std::string> allTools() { return {"claude", "codex", "cursor"}; }

// The push's one handle on vorn.db: opened at the first step that needs it (through the busy
// retry, tuned for a hook) and closed when the push ends; the store's rows and the capture stage
// are views over it. Opened once: a step whose open failed opens on its own, as alone it would.
class PushStore {
 public:
  explicit PushStore(Context ctx, storage::DB* opened = nullptr) : ctx_(ctx), opened_(opened) {}
  PushStore(const PushStore&) = delete;
  PushStore& operator=(const PushStore&) = delete;
  ~PushStore() {
    store_.reset();
    stage_.reset();
    if (db_) (void)db_->Close();  // every write committed: a failed close loses nothing
  }
  storage::Store* store() { return open() ? &*store_ : nullptr; }
  storage::CaptureStage* stage() { return open() ? &*stage_ : nullptr; }
  storage::DB* db() { return open() ? &*db_ : nullptr; }

 private:
  bool open() {
    if (tried_) return db_.has_value();
    tried_ = true;
    std::optional<storage::DB> db;
    if (opened_) db.emplace(opened_->Borrow());  // tuned for a hook by its owner
    auto opened = db ? Status() : vcs::withBusyRetry(ctx_, "open store", [&]() -> Status {
      auto o = storage::Open();
      if (!o) return Fail(o.error());
      db.emplace(std::move(*o));
      return {};
    });
    if (!opened) return false;
    if (!opened_) storage::TuneForHook(*db);  // runs in the pre-push hook
    auto store = storage::NewStore(db->Borrow());
    if (!store) return false;
    db_.emplace(std::move(*db));
    store_.emplace(std::move(*store));
    stage_.emplace(db_->Borrow());
    return true;
  }

  Context ctx_;
  storage::DB* opened_;  // the caller's, borrowed
  bool tried_ = false;
  std::optional<storage::DB> db_;  // declared first: the views go before it
  std::optional<storage::Store> store_;
  std::optional<storage::CaptureStage> stage_;
};

// The repository as resolution sees it, looked up once per push: where it is (as the caller
// found it, else located here) and the push's configuration read, else as resolution asks.
class RepoOnce {
 public:
  RepoOnce(Context ctx, std::string root, PushStore* store = nullptr,
           const std::optional<vcs::GitPaths>* located = nullptr, const vcs::PushSettings* settings = nullptr)
      : ctx_(ctx), root_(std::move(root)), store_(store), located_(located), settings_(settings) {}
  const Result<vcs::RepoInfo>& get() {
    if (!repo_) repo_ = resolve();
    return *repo_;
  }
  PushStore* pushStore() const { return store_; }

 private:
  Result<vcs::RepoInfo> resolve() const {
    const vcs::Service svc = vcs::NewService();
    if (!settings_) return svc.ResolveVORNRepoAtPath(ctx_, root_);
    const vcs::GitPaths* known = located_ && *located_ ? &**located_ : nullptr;
    if (storage::Store* shared = store_ ? store_->store() : nullptr)
      return vcs::resolveVORNRepoWithStore(svc, ctx_, root_, shared, known, &settings_->repo);
    auto store = vcs::openStore();
    auto info =
        vcs::resolveVORNRepoWithStore(svc, ctx_, root_, store ? &*store : nullptr, known, &settings_->repo);
    if (store) (void)store->Close();  // only read: a failed close loses nothing
    return info;
  }

  Context ctx_;
  std::string root_;
  PushStore* store_;
  const std::optional<vcs::GitPaths>* located_;
  const vcs::PushSettings* settings_;
  std::optional<Result<vcs::RepoInfo>> repo_;
};

Result<int> attachWith(Context ctx, RepoOnce& repo, const std::vector<capture::matcher::HunkLink>& links) {
  if (links.empty()) return 0;
  const auto& resolved = repo.get();
  if (!resolved) return Fail(resolved.error());
  PushStore* shared = repo.pushStore();
  return vcs::AttachSessionsFromHunkLinks(ctx, *resolved, links, shared ? shared->store() : nullptr);
}

std::string append(const std::string& text, const std::string& more) {
  return text.empty() ? more : text + "\n" + more;
}

// Each kept range captured, linked and marked as a push of it would be; one whose capture
// stages is dropped, one still busy stays, and one that no longer resolves is dropped with its
// error in the outcome.
void captureKeptRanges(Context ctx, const std::string& root, const capture::orchestrator::RunOptions& base,
                       RepoOnce& repo, const vcs::PushSettings& settings, PushOutcome& out) {
  for (const auto& kept : capture::orchestrator::KeptRanges(root)) {
    capture::orchestrator::RunOptions run = base;
    if (PushStore* shared = repo.pushStore()) run.DB = shared->stage();
    run.Base = kept.Base;
    run.Head = kept.Head;
    // Without a base the range was the head's history, not the default base's range to it.
    run.HeadHistory = kept.Base.empty();
    if (!kept.Tools.empty()) run.Tools = kept.Tools;
    run.KeepUnstaged = false;
    PushOutcome earlier;
    const std::string label =
        "kept range " + (kept.Base.empty() ? kept.Head : kept.Base + ".." + kept.Head) + ": ";
    auto st = runCapture(run, earlier.Capture);
    if (!st && !earlier.Capture.RefRange.empty()) {
      out.CaptureError = append(out.CaptureError, label + st.error().message);
      continue;  // staging failed again: still kept
    }
    capture::orchestrator::DropKeptRange(kept);
    if (!st) {
      out.CaptureError = append(out.CaptureError, label + st.error().message);
      continue;
    }
    const auto ids = earlier.Capture.RevisionIDs.value_or(std::vector<std::string>{});
    if (auto attached = attachWith(ctx, repo, earlier.Capture.HunkLinks))
      out.AttachedSessions += *attached;
    else
      out.AttachError = append(out.AttachError, label + attached.error().message);
    PushStore* shared = repo.pushStore();
    if (auto marked = markCaptureShareable(ctx, root, earlier, ids, attestationOf(settings.identity),
                                           shared ? shared->stage() : nullptr);
        !marked)
      out.ShareableError = append(out.ShareableError, label + marked.error().message);
    out.ShareableExtract += earlier.ShareableExtract;
    out.ShareableSession += earlier.ShareableSession;
  }
}

// The push's recovery of what the store lacks: one store and one read of the repository's refs
// and reflogs for all its ranges. The pushed branches are caught up together, at the first range
// that brings anything new; each range then records what it sends that the store lacks.
class PushRecovery {
 public:
  PushRecovery(Context ctx, RepoOnce& repo, std::vector<std::string> branches,
               const vcs::UnpublishedWalk* unpublished = nullptr)
      : ctx_(ctx), repo_(repo), branches_(std::move(branches)), unpublished_(unpublished) {}
  PushRecovery(const PushRecovery&) = delete;
  PushRecovery& operator=(const PushRecovery&) = delete;
  ~PushRecovery() {
    if (own_) (void)own_->Close();  // every write committed: a failed close loses nothing
  }

  // The failures of the range's recovery, one per line; empty when there were none.
  std::string recover(const std::string& range, const std::vector<std::string>& ids,
                      const std::vector<vcs::RangeCommitRecord>* walked = nullptr) {
    if (!ready()) return error_;
    if (!heal_) return "";  // a repository the store has no row for: nothing to recover
    std::vector<std::string> errors;
    int restored = 0;
    if (!healed_) {
      healed_ = true;
      if (!branches_.empty())
        if (auto st = vcs::HealPushedBranches(svc_, ctx_, *heal_, branches_, restored, &seen_); !st)
          errors.push_back(st.error().message);
    }
    if (auto st = vcs::RecoverRangeRevisions(svc_, ctx_, *heal_, range, ids, seen_, restored, walked); !st)
      errors.push_back(st.error().message);
    return base::Join(errors, "\n");
  }

 private:
  bool ready() {
    if (opened_) return error_.empty();
    opened_ = true;
    const auto& resolved = repo_.get();
    if (!resolved) {
      error_ = resolved.error().message;
      return false;
    }
    store_ = repo_.pushStore() ? repo_.pushStore()->store() : nullptr;
    if (!store_) {
      auto store = vcs::openStore();
      if (!store) {
        error_ = store.error().message;
        return false;
      }
      own_.emplace(std::move(*store));
      storage::TuneForHook(own_->db());  // runs in the pre-push hook
      store_ = &*own_;
    }
    auto row = store_->FindRepoByIdentity(resolved->GitCommonDir, resolved->RootPath);
    if (!row) {
      error_ = row.error().message;
      return false;
    }
    if (!row->has_value()) return true;
    auto tips = vcs::ReadRefTips(svc_, ctx_, *resolved);
    if (!tips) {
      error_ = tips.error().message;
      return false;
    }
    tips_ = std::move(*tips);
    made_ = vcs::MadeHere::Read(svc_, ctx_, *resolved);
    heal_.emplace(vcs::HealRepo{*resolved, *store_, (*row)->ID, made_, &tips_, unpublished_});
    return true;
  }

  const vcs::Service svc_ = vcs::NewService();
  Context ctx_;
  RepoOnce& repo_;
  std::vector<std::string> branches_;
  const vcs::UnpublishedWalk* unpublished_;
  bool opened_ = false, healed_ = false;
  std::string error_;
  std::optional<storage::Store> own_;  // where the push's store could not be opened
  storage::Store* store_ = nullptr;
  vcs::RefTips tips_;
  vcs::MadeHere made_;
  std::optional<vcs::HealRepo> heal_;
  std::set<std::string> seen_;
};

// The capture keeps as many commits as the artifact describes.
static_assert(capture::orchestrator::kKeptCommits == vcs::maxPushedCommits);

vcs::PushedCommit describedCommit(const capture::git::RangeCommit& c) {
  return vcs::DescribedCommit(c.ID, c.Message, c.Files, c.Patch);
}

// The commits a range's artifact describes, where the capture read that very range: base..head
// as given, its newest commits. A new ref sends those no remote-tracking branch holds, which git
// tells, unless there is no remote-tracking branch at all: then it sends the head's whole
// history, which the capture read when it read the head alone.
std::optional<std::vector<vcs::PushedCommit>> describedCommits(
    const capture::orchestrator::RunResult& capture, const std::string& range, bool no_remote_branches) {
  if (capture.RefRange != range || capture.Commits.empty() ||
      (range.find("..") == std::string::npos && !no_remote_branches))
    return std::nullopt;
  std::vector<vcs::PushedCommit> commits;
  commits.reserve(capture.Commits.size());
  for (const auto& c : capture.Commits) commits.push_back(describedCommit(c));
  return commits;
}

// What one ref of the push sends, split from the push's one walk of what no remote-tracking
// branch holds.
struct SentCommits {
  bool new_ref = false;
  std::vector<std::string> revisions;          // their trailer ids, newest commit first
  std::vector<vcs::RangeCommitRecord> walked;  // newest first, as git's walk of them gives them
};
SentCommits sentBy(const vcs::UnpublishedWalk& walk, const PushRange& ref) {
  const std::string range = TrimSpace(ref.RefRange);
  const size_t dots = range.find("..");
  const std::string base = dots == std::string::npos ? "" : range.substr(0, dots);
  SentCommits sent;
  sent.new_ref = base.empty();
  const std::vector<std::string> shas = walk.Sent(TrimSpace(ref.HeadSHA), base);
  sent.revisions = walk.RevisionIDsOf(shas);
  sent.walked.reserve(shas.size());
  for (const auto& sha : shas) {
    const auto* c = walk.find(sha);
    sent.walked.push_back({sha, c->Parents, c->Message});
  }
  return sent;
}

// A new ref's artifact: the newest kKeptCommits of what it sends, oldest first, from the
// capture's read and one more read of those it did not read (a branch made on commits of
// another branch that was not pushed yet); nullopt where that read failed.
std::optional<std::vector<vcs::PushedCommit>> describedSent(const std::string& root, const SentCommits& sent,
                                                            const capture::orchestrator::RunResult& capture) {
  if (!sent.new_ref) return std::nullopt;
  if (sent.walked.empty()) return std::vector<vcs::PushedCommit>{};  // it sends nothing new
  if (capture.Commits.empty()) return std::nullopt;
  const size_t keep = std::min(sent.walked.size(), capture::orchestrator::kKeptCommits);
  std::map<std::string, const capture::git::RangeCommit*> read;
  for (const auto& c : capture.Commits) read.emplace(c.ID, &c);
  std::vector<std::string> unread;
  for (size_t i = keep; i-- > 0;)
    if (!read.contains(sent.walked[i].ID)) unread.push_back(sent.walked[i].ID);
  std::vector<capture::git::RangeCommit> more;
  if (!unread.empty()) {
    auto listedCommits = capture::git::Range::Listed(root, unread);
    if (!listedCommits || listedCommits->size() != unread.size()) return std::nullopt;
    more = std::move(*listedCommits);
    for (const auto& c : more) read.emplace(c.ID, &c);
  }
  std::vector<vcs::PushedCommit> described;
  described.reserve(keep);
  for (size_t i = keep; i-- > 0;) {
    auto it = read.find(sent.walked[i].ID);
    if (it == read.end()) return std::nullopt;
    described.push_back(describedCommit(*it->second));
  }
  return described;
}

// No remote-tracking branch, as the ref files tell (false where they do not).
bool noRemoteBranches(RepoOnce& repo) {
  const auto& resolved = repo.get();
  if (!resolved) return false;
  auto tips = vcs::refTipsFromFiles(resolved->GitCommonDir);
  return tips && tips->remotes.empty();
}

void prefetchStackWalk(Context ctx, RepoOnce& repo, vcs::Prefetch& prefetch, const std::string& remote,
                       const std::string& branch, const std::string& remoteSHA) {
  const auto& resolved = repo.get();
  storage::Store* store = repo.pushStore() ? repo.pushStore()->store() : nullptr;
  if (!resolved || !store || branch.empty()) return;
  auto tips = vcs::refTipsFromFiles(resolved->GitCommonDir);
  if (!tips) return;
  auto tracking = tips->remotes.find(remote + "/" + branch);
  if (tracking == tips->remotes.end() || tracking->second != remoteSHA) return;
  auto row = store->FindRepoByIdentity(resolved->GitCommonDir, resolved->RootPath);
  if (!row || !row->has_value()) return;
  vcs::PrefetchStackWalk(prefetch, ctx, *resolved, *store, (*row)->ID, vcs::localBranchName(branch));
}

bool zeroID(const std::string& sha) { return sha.find_first_not_of('0') == std::string::npos; }

// A remote commit this repository does not have (a teammate pushed first and it was not
// fetched) is no base git can walk from: the range becomes what no remote-tracking branch
// holds, from the one published commit it stands on, or the local commit alone (as for a new
// ref) when it stands on none or several.
void unknownBasesToPublished(Context ctx, const std::string& root, std::vector<PushedRef>& refs) {
  std::vector<PushedRef*> asked;
  for (auto& r : refs)
    if (!zeroID(r.LocalSHA) && !zeroID(r.RemoteSHA) && !r.RemoteRef.starts_with("refs/tags/"))
      asked.push_back(&r);
  if (asked.empty()) return;
  auto reader = vcs::GitObjectReader::Open(root);
  std::erase_if(asked, [&](PushedRef* r) { return reader && reader->commit(r->RemoteSHA).has_value(); });
  if (asked.empty()) return;
  const vcs::Service svc = vcs::NewService();
  std::string input;
  for (const auto* r : asked) input += r->RemoteSHA + "\n";
  vcs::RunOutput known = svc.runner().RunWithStdin(ctx, root, "git", input, {"cat-file", "--batch-check"});
  if (!known.ok()) return;  // git cannot tell: the range stays as git gave it
  std::set<std::string> missing;
  for (const auto& line : base::Split(known.text, "\n"))
    if (auto f = base::Fields(line); f.size() == 2 && f[1] == "missing") missing.insert(f[0]);
  for (auto* r : asked) {
    if (!missing.contains(r->RemoteSHA)) continue;
    std::string base(r->RemoteSHA.size(), '0');
    if (!vcs::looksLikeOption(r->LocalSHA)) {
      vcs::RunOutput edge = svc.runner().RunStdout(
          ctx, root, "git", {"rev-list", "--boundary", r->LocalSHA, "--not", "--remotes", "--"});
      std::vector<std::string> boundary;
      if (edge.ok())
        for (const auto& line : vcs::splitLines(edge.text))
          if (line.starts_with("-")) boundary.push_back(TrimSpace(std::string_view(line).substr(1)));
      if (boundary.size() == 1) base = boundary.front();
    }
    r->RemoteSHA = base;
  }
}

void startWorkers(bool outbox) {
  // A worker that does not start leaves its work queued for the next push or doctor run.
  (void)background::StartDetachedVORN({"capture", "sync", "--quiet"});
  if (outbox) (void)background::StartDetachedVORN({"__vorn-upload-outbox", "--quiet"});
}

}  // namespace

std::function<Status(const capture::orchestrator::RunOptions&, capture::orchestrator::RunResult&)>
    runCapture = capture::orchestrator::Run;
std::function<std::vector<Status>(const capture::orchestrator::RunOptions&,
                                  const std::vector<capture::orchestrator::RangeEnds>&,
                                  std::vector<capture::orchestrator::RunResult>&)>
    runCaptureRanges = capture::orchestrator::RunRanges;
std::function<Result<std::vector<std::string>>(Context, const std::string&, const std::string&)>
    revisionIDsInGitRange = [](Context ctx, const std::string& root, const std::string& range) {
      return vcs::RevisionIDsInGitRange(ctx, root, range);
    };
std::function<Status(Context, const std::string&, PushOutcome&, const std::vector<std::string>&,
                     const storage::CaptureAttestation&, storage::CaptureStage*)>
    markCaptureShareable =
        [](Context ctx, const std::string& root, PushOutcome& outcome, const std::vector<std::string>& ids,
           const storage::CaptureAttestation& acceptor,
           storage::CaptureStage* stage) { return markShareable(ctx, root, outcome, ids, acceptor, stage); };

std::pair<std::string, std::string> parseRefRange(const std::string& range_in, const std::string& base,
                                                  const std::string& head) {
  const std::string range = TrimSpace(range_in);
  if (!base.empty() || !head.empty()) return {base, head.empty() ? "HEAD" : head};
  if (range.empty()) return {"", "HEAD"};
  size_t dots = range.find("..");
  if (dots == std::string::npos) return {"", range};
  return {TrimSpace(range.substr(0, dots)), TrimSpace(range.substr(dots + 2))};
}

Result<int> attachPushSessions(Context ctx, const std::string& root,
                               const std::vector<capture::matcher::HunkLink>& links) {
  RepoOnce repo(ctx, root);
  return attachWith(ctx, repo, links);
}

storage::CaptureAttestation attestationOf(const vcs::GitIdentity& identity) {
  if (!identity.name || !identity.email) return {};
  return {*identity.name, *identity.email};
}

Status markShareable(Context ctx, const std::string& root, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs) {
  storage::CaptureAttestation acceptor;
  if (auto who = gitCaptureAttestation(ctx, root)) acceptor = *who;
  return markShareable(ctx, root, outcome, revisionIDs, acceptor);
}

Status markShareable(Context ctx, const std::string&, PushOutcome& outcome,
                     const std::vector<std::string>& revisionIDs, const storage::CaptureAttestation& acceptor,
                     storage::CaptureStage* shared) {
  std::optional<storage::CaptureStage> own;
  if (!shared) {
    auto opened = storage::OpenCaptureStager();
    if (!opened) return Fail(opened.error());
    own.emplace(std::move(*opened));
    storage::TuneForHook(own->db());
  }
  storage::CaptureStage* stage = shared ? shared : &*own;
  std::vector<std::string> errors;
  auto add = [&](Result<int64_t> marked, int64_t& into) {
    if (marked)
      into += *marked;
    else
      errors.push_back(marked.error().message);
  };
  const auto& r = outcome.Capture;
  // Each mark is one UPDATE, safe to run again while the database is busy.
  auto retried = [&](const char* label, const std::function<Result<int64_t>()>& mark) -> Result<int64_t> {
    int64_t n = 0;
    auto st = vcs::withBusyRetry(ctx, label, [&]() -> Status {
      auto m = mark();
      if (!m) return Fail(m.error());
      n = *m;
      return {};
    });
    if (!st) return Fail(st.error());
    return n;
  };
  add(retried("mark extracts",
              [&] { return stage->MarkExtractsShareableByID(r.StagedExtractIDs, acceptor); }),
      outcome.ShareableExtract);
  add(retried("mark sessions",
              [&] { return stage->MarkSessionsShareableByID(r.StagedSessionIDs, acceptor); }),
      outcome.ShareableSession);
  add(retried("mark sessions",
              [&] { return stage->MarkSessionsShareableForSourcesOf(r.StagedSessionIDs, acceptor); }),
      outcome.ShareableSession);
  add(retried("mark extracts", [&] { return stage->MarkExtractShareable(revisionIDs, acceptor); }),
      outcome.ShareableExtract);
  add(retried("mark sessions", [&] { return stage->MarkSessionShareable(revisionIDs, acceptor); }),
      outcome.ShareableSession);
  if (!errors.empty()) return Fail(base::Join(errors, "\n"));
  return {};
}

std::vector<std::string> CaptureKeptRanges(Context ctx, const std::string& homeDir) {
  std::string home = homeDir;
  if (home.empty()) home = base::files::UserHomeDir().value_or("");
  if (capture::IsPaused(home)) return {};
  std::vector<std::string> problems;
  for (const auto& root : capture::orchestrator::KeptRepoRoots()) {
    const vcs::PushSettings settings = vcs::ReadPushSettings(vcs::NewService(), ctx, root);
    if (!settings.repo.enabled) continue;  // kept, as its pushes leave it
    capture::orchestrator::RunOptions run;
    run.RepoRoot = root;
    run.HomeDir = homeDir;
    run.Tools = allTools();
    PushStore store(ctx);
    RepoOnce repo(ctx, root, &store, nullptr, &settings);
    PushOutcome out;
    captureKeptRanges(ctx, root, run, repo, settings, out);
    for (const std::string* text : {&out.CaptureError, &out.AttachError, &out.ShareableError})
      for (const auto& line : base::Split(*text, "\n"))
        if (!line.empty()) problems.push_back(root + ": " + line);
  }
  return problems;
}

std::vector<PushedRef> parsePushedRefs(std::string_view text) {
  std::vector<PushedRef> refs;
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    if (f.size() != 4) continue;
    refs.push_back({f[0], f[1], f[2], f[3]});
  }
  return refs;
}

std::vector<PushRange> pushRanges(const std::vector<PushedRef>& refs) {
  auto zeros = [](const std::string& sha) { return sha.find_first_not_of('0') == std::string::npos; };
  std::vector<PushRange> ranges;
  for (const auto& r : refs) {
    if (zeros(r.LocalSHA) || r.RemoteRef.starts_with("refs/tags/")) continue;
    std::string range = zeros(r.RemoteSHA) ? r.LocalSHA : r.RemoteSHA + ".." + r.LocalSHA;
    if (std::any_of(ranges.begin(), ranges.end(), [&](const PushRange& p) { return p.RefRange == range; }))
      continue;
    ranges.push_back({std::move(range), r.LocalRef, r.LocalSHA});
  }
  return ranges;
}

namespace {

// The push's repository root, absolute; empty, with the reason in the gate's texts, where the
// working directory cannot be read.
std::string pushRoot(const PushOptions& options, PushOutcome& gate) {
  std::string root = options.RepoRoot;
  if (root.empty()) {
    auto wd = base::files::Getwd();
    if (!wd) {
      gate.SkipReason = gate.CaptureError = "resolve working directory: " + wd.error().message;
      return {};
    }
    root = *wd;
  }
  if (!base::path::IsAbs(root)) {
    auto wd = base::files::Getwd();
    if (!wd) {
      gate.SkipReason = gate.CaptureError =
          "resolve repo path " + base::Quote(root) + ": " + wd.error().message;
      return {};
    }
    root = base::path::Join({*wd, root});
  }
  return base::path::Clean(root);
}

// The ranges the options name: the pushed refs' (none for deletions and tags alone), else the
// one range RefRange, Base and Head name.
std::vector<PushRange> rangesOf(const PushOptions& options) {
  return options.Refs ? pushRanges(*options.Refs)
                      : std::vector<PushRange>{{options.RefRange, options.LocalRef, options.HeadSHA}};
}

// A range's two ends: Base and Head apply to the one range the options name.
std::pair<std::string, std::string> endsOf(const PushOptions& options, const PushRange& range) {
  const bool named = !options.Refs;
  return parseRefRange(range.RefRange, named ? options.Base : "", named ? options.Head : "");
}

// How the capture reads a push's ranges: a new ref's from the repository's own default branch,
// and, for refs git hands the pre-push hook, only as far as what the push sends.
capture::git::CaptureScope scopeOf(const PushOptions& options, std::optional<std::string> defaultBranch) {
  return {std::move(defaultBranch), options.Refs.has_value()};
}

// origin/HEAD's branch as the repository's files tell it, without git; nullopt where only git
// can tell (the push's resolution then asks it).
std::optional<std::optional<std::string>> defaultBranchFromFiles(const PushOptions& options,
                                                                 const std::string& root) {
  std::optional<vcs::GitPaths> paths = options.Located;
  if (!paths) paths = vcs::gitPathsFromLayout(root);
  if (!paths) return std::nullopt;
  vcs::OriginHead origin = vcs::originHeadFromFiles(paths->CommonDir);
  if (!origin.answered) return std::nullopt;
  if (origin.default_branch.empty()) return std::optional<std::string>();
  return std::optional<std::string>(origin.default_branch);
}

// One ref of the push, through every step.
struct RefPush {
  PushRange range;
  std::pair<std::string, std::string> ends;  // base (empty for a new ref) and head
  std::optional<SentCommits> sent;           // what it sends, from the push's walk
  std::optional<std::string> recovered;      // its recovery, when run before its capture
  Status captured;
  PushOutcome out;
};

// What the steps of one push share.
struct PushRun {
  Context ctx;
  const PushOptions& options;
  std::string root;
  const vcs::PushSettings& settings;
  PushStore& store;
  RepoOnce& repo;
  std::optional<bool> no_remotes;  // no remote-tracking branch, read once when asked
};

// The push stopped before its refs, paused or with no root to work in; nullopt when it goes on,
// with root set.
std::optional<PushOutcome> gateOf(const PushOptions& options, std::string& root) {
  PushOutcome gate;
  std::string home = options.HomeDir;
  if (home.empty()) home = base::files::UserHomeDir().value_or("");
  if (capture::IsPaused(home)) {
    gate.SkipReason = "capture is paused (VORN_CAPTURE_PAUSED or ~/.vorn/pause-capture)";
    return gate;
  }
  root = pushRoot(options, gate);
  if (root.empty()) return gate;
  return std::nullopt;
}

// The refs of the push with their ends; none for a push of deletions and tags alone.
std::vector<RefPush> refsOf(Context ctx, const PushOptions& options, const std::string& root) {
  std::vector<PushRange> ranges;
  if (options.Refs) {
    std::vector<PushedRef> refs = *options.Refs;
    unknownBasesToPublished(ctx, root, refs);
    ranges = pushRanges(refs);
  } else {
    ranges = rangesOf(options);
  }
  std::vector<RefPush> out(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    out[i].ends = endsOf(options, ranges[i]);
    out[i].range = std::move(ranges[i]);
  }
  return out;
}

// The ranges' logs run while the push's walk does (a lone range's started by the caller, where
// it could); a branch pushed over the commit its remote-tracking branch is at has its stack's
// walk started too, as that walk goes on below what the push sends.
void prefetchRefs(PushRun& push, vcs::Prefetch& prefetch, const capture::git::CaptureScope& scope,
                  const std::vector<RefPush>& refs) {
  if (refs.size() == 1 && !push.options.Prefetched)
    capture::git::Range::PrefetchCapture(prefetch, push.root, refs[0].ends.first, refs[0].ends.second, scope);
  else if (refs.size() > 1) {
    std::vector<std::pair<std::string, std::string>> ends;
    for (const auto& r : refs) ends.push_back(r.ends);
    capture::git::Range::PrefetchCaptures(prefetch, push.root, ends, scope);
  }
  if (refs.size() == 1 && refs[0].ends.first.size() == 40 &&
      refs[0].range.LocalRef.starts_with("refs/heads/"))
    prefetchStackWalk(push.ctx, push.repo, prefetch, push.options.Remote,
                      branchNameFromRef(refs[0].range.LocalRef), refs[0].ends.first);
}

// What each ref sends, from one walk for all of them: its rows, its revision ids, its recovery
// and a new ref's artifact. Where git cannot walk, each range goes as it would alone.
std::optional<vcs::UnpublishedWalk> walkSent(PushRun& push, std::vector<RefPush>& refs) {
  if (!push.options.Refs) return std::nullopt;
  std::vector<std::string> tips;
  for (const auto& r : refs) tips.push_back(TrimSpace(r.range.HeadSHA));
  auto read = vcs::UnpublishedWalk::Read(vcs::NewService(), push.ctx, push.root, tips);
  if (!read) return std::nullopt;
  for (auto& r : refs) r.sent = sentBy(*read, r.range);
  return std::move(*read);
}

// The capture of every ref's range, one run for all of them.
void captureRefs(PushRun& push, capture::orchestrator::RunOptions run, std::vector<RefPush>& refs) {
  auto sentCommits = [](const RefPush& r) -> std::optional<std::vector<std::string>> {
    if (!r.sent) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& c : r.sent->walked) ids.push_back(c.ID);
    return ids;
  };
  run.DB = push.store.stage();
  if (refs.size() == 1) {
    run.Base = refs[0].ends.first;
    run.Head = refs[0].ends.second;
    if (refs[0].sent) run.Sent = refs[0].sent->revisions;
    run.SentCommits = sentCommits(refs[0]);
    refs[0].captured = runCapture(run, refs[0].out.Capture);
    return;
  }
  std::vector<capture::orchestrator::RangeEnds> asked;
  for (const auto& r : refs)
    asked.push_back({r.ends.first, r.ends.second, false,
                     r.sent ? std::optional(r.sent->revisions) : std::nullopt, sentCommits(r)});
  std::vector<capture::orchestrator::RunResult> results;
  std::vector<Status> captured = runCaptureRanges(run, asked, results);
  captured.resize(refs.size());
  results.resize(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    refs[i].captured = std::move(captured[i]);
    refs[i].out.Capture = std::move(results[i]);
  }
}

// The range a ref's later steps name: git's, else the capture's, else base..head.
std::string effectiveRange(const RefPush& ref) {
  std::string range = TrimSpace(ref.range.RefRange);
  if (range.empty()) range = TrimSpace(ref.out.Capture.RefRange);
  const auto& [base, head] = ref.ends;
  if (range.empty() && !base.empty() && !head.empty()) range = base + ".." + head;
  return range;
}

// The ref's revision ids: those the push's walk met, else the capture's of this very range, else
// git's; and the commits a new ref's artifact describes, when the walk tells them.
std::optional<std::vector<vcs::PushedCommit>> revisionsOf(PushRun& push, RefPush& ref,
                                                          const std::string& range) {
  PushOutcome& out = ref.out;
  if (ref.sent) {
    out.RevisionIDs = ref.sent->revisions;
    return describedSent(push.root, *ref.sent, out.Capture);
  }
  if (out.Capture.RevisionIDs && range == out.Capture.RefRange) {
    out.RevisionIDs = *out.Capture.RevisionIDs;  // the capture read the messages of this range
  } else if (auto ids = revisionIDsInGitRange(push.ctx, push.root, range)) {
    out.RevisionIDs = std::move(*ids);
  } else {
    out.RecoveryError = "scan VORN revision trailers: " + ids.error().message;
  }
  return std::nullopt;
}

// The ref's artifact queued; whether it was.
bool publishRef(PushRun& push, RefPush& ref, const std::string& range,
                std::optional<std::vector<vcs::PushedCommit>> described) {
  PushOutcome& out = ref.out;
  std::string headSHA = TrimSpace(ref.range.HeadSHA);
  const std::string& head = ref.ends.second;
  if (headSHA.empty() && !head.empty()) headSHA = gitRevParse(push.ctx, push.root, head).value_or("");
  AdoptPushOptions adopt{push.root, push.options.Remote, ref.range.LocalRef, headSHA, range, std::nullopt};
  if (const auto& resolved = push.repo.get()) adopt.Resolved = *resolved;
  adopt.Settings = &push.settings;
  adopt.DB = push.store.db();
  if (!described) {
    if (!push.no_remotes) push.no_remotes = noRemoteBranches(push.repo);
    described = describedCommits(out.Capture, range, *push.no_remotes);
  }
  adopt.Commits = std::move(described);
  std::map<std::string, vcs::PushedCommit> known;
  if (!adopt.Commits) {
    for (const auto& c : out.Capture.Commits) known.emplace(c.ID, describedCommit(c));
    adopt.Known = &known;
  }
  auto enqueued = EnqueueAdoptedPublication(push.ctx, adopt);
  if (!enqueued) {
    out.PublicationError = enqueued.error().message;
    return false;
  }
  out.Publication = std::move(*enqueued);
  return out.Publication.Queued;
}

// A ref's steps after the capture: its revision ids and recovery, its session links, its rows
// marked, the upload failures (once, with the first), and its artifact; whether one was queued.
bool finishRef(PushRun& push, PushRecovery& recovery, RefPush& ref, bool first, bool publish) {
  PushOutcome& out = ref.out;
  if (!ref.captured) {
    out.CaptureError = append(out.CaptureError, ref.captured.error().message);
    if (out.Capture.Kept) out.CaptureError += " (the range is kept; the next push captures it)";
  } else {
    out.Captured = true;
  }
  const std::string range = effectiveRange(ref);
  auto described = revisionsOf(push, ref, range);

  // A range that brings nothing new (a branch at commits pushed already) checks nothing.
  // What the store lacks of the pushed branches is recorded, not only the range's ids.
  if (ref.recovered)
    out.RecoveryError = std::move(*ref.recovered);
  else if (!out.RevisionIDs.empty())
    out.RecoveryError = recovery.recover(range, out.RevisionIDs, ref.sent ? &ref.sent->walked : nullptr);

  if (auto attached = attachWith(push.ctx, push.repo, out.Capture.HunkLinks))
    out.AttachedSessions = *attached;
  else
    out.AttachError = attached.error().message;

  if (auto st = markCaptureShareable(push.ctx, push.root, out, out.RevisionIDs,
                                     attestationOf(push.settings.identity), push.store.stage());
      !st)
    out.ShareableError = st.error().message;

  if (first) {
    storage::CaptureUploadFailures failures;
    storage::CaptureStage* stage = push.store.stage();
    if (stage ? bool(stage->UploadFailures(failures)) : bool(storage::CaptureUploadFailureCounts(failures)))
      out.UploadFailures = failures;
  }
  return publish && publishRef(push, ref, range, std::move(described));
}

}  // namespace

void PrefetchPush(Context ctx, const PushOptions& options, vcs::Prefetch& prefetch) {
  // Nothing for a push that captures nothing: paused, opted out, or of no range or many.
  std::string home = options.HomeDir;
  if (home.empty()) home = base::files::UserHomeDir().value_or("");
  if (capture::IsPaused(home)) return;
  PushOutcome gate;
  const std::string root = pushRoot(options, gate);
  if (root.empty() || !vcs::ReadPushSettings(vcs::NewService(), ctx, root).repo.enabled) return;
  const std::vector<PushRange> ranges = rangesOf(options);
  if (ranges.size() != 1) return;
  // The base a new ref stands on comes from the default branch the files name; where only git
  // can name it, the push starts its log itself.
  auto defaultBranch = defaultBranchFromFiles(options, root);
  if (!defaultBranch) return;
  const auto [base, head] = endsOf(options, ranges[0]);
  capture::git::Range::PrefetchCapture(prefetch, root, base, head, scopeOf(options, *defaultBranch));
}

PushOutcome RunPush(Context ctx, const PushOptions& options) {
  PushOptions one = options;
  one.Refs.reset();
  auto outcomes = RunPushRefs(ctx, one);
  return outcomes.empty() ? PushOutcome{} : std::move(outcomes.front());
}

std::vector<PushOutcome> RunPushRefs(Context ctx, const PushOptions& options) {
  // git waits for the hook: no wait on a busy database, and no retry, goes past this.
  const auto busyDeadline = std::chrono::steady_clock::now() + kPushBusyWait;
  // The deadline is this push's; a caller that runs on (a test) gets its own waits back.
  struct RestoreBusyWaits {
    std::optional<std::chrono::steady_clock::time_point> before = storage::BusyDeadline();
    ~RestoreBusyWaits() {
      storage::LimitBusyWaits(before.value_or(std::chrono::steady_clock::time_point::max()));
    }
  } restore;
  storage::LimitBusyWaits(busyDeadline);
  std::string root;
  if (auto gate = gateOf(options, root)) return {std::move(*gate)};
  // One configuration read serves the opt-out, the repository's remotes, the push's remote URL
  // and the identity of the shareable marks and of the queued artifacts.
  const vcs::PushSettings settings = vcs::ReadPushSettings(vcs::NewService(), ctx, root);
  if (!settings.repo.enabled) {
    PushOutcome gate;
    gate.SkipReason = "this repository opted out (git config vorn.enabled false)";
    gate.OptedOut = true;
    return {std::move(gate)};
  }

  std::vector<RefPush> refs = refsOf(ctx, options, root);
  if (refs.empty()) return {};
  PushStore store(ctx, options.Opened);
  RepoOnce repo(ctx, root, &store, &options.Located, &settings);
  PushRun push{ctx, options, root, settings, store, repo, std::nullopt};

  // A new ref stands on the repository's own default branch, as the files or, failing them, the
  // push's resolution name it.
  std::optional<std::string> defaultBranch;
  if (auto files = defaultBranchFromFiles(options, root))
    defaultBranch = *files;
  else if (const auto& resolved = repo.get())
    defaultBranch = resolved->DefaultBranch;
  const capture::git::CaptureScope scope = scopeOf(options, defaultBranch);
  vcs::Prefetch own;
  prefetchRefs(push, options.Prefetched ? *options.Prefetched : own, scope, refs);

  capture::orchestrator::RunOptions run;
  run.RepoRoot = root;
  run.HomeDir = options.HomeDir;
  run.Tools = options.Tools.empty() ? allTools() : options.Tools;
  run.BusyDeadline = busyDeadline;
  run.KeepUnstaged = true;
  run.Scope = scope;
  // Ranges earlier pushes could not stage come first, so that nothing is captured out of order.
  captureKeptRanges(ctx, root, run, repo, settings, refs.front().out);

  std::optional<vcs::UnpublishedWalk> walk = walkSent(push, refs);
  std::vector<std::string> pushed_branches;
  for (const auto& r : refs)
    if (TrimSpace(r.range.LocalRef).starts_with("refs/heads/"))
      pushed_branches.push_back(branchNameFromRef(r.range.LocalRef));
  PushRecovery recovery(ctx, repo, std::move(pushed_branches), walk ? &*walk : nullptr);
  // A range whose ids the walk gave is recovered before its capture, which waits on the range's
  // log meanwhile; the others after, from what their capture read.
  for (auto& r : refs)
    if (r.sent && !r.sent->revisions.empty())
      r.recovered = recovery.recover(TrimSpace(r.range.RefRange), r.sent->revisions, &r.sent->walked);
  captureRefs(push, run, refs);

  bool queued = false;
  const bool publish = !adoptedPublicationSuppressed();
  for (size_t i = 0; i < refs.size(); ++i)
    queued = finishRef(push, recovery, refs[i], i == 0, publish) || queued;
  if (!backgroundWorkersDisabled()) startWorkers(publish && shouldStartOutboxWorker(queued));
  std::vector<PushOutcome> outs;
  for (auto& r : refs) outs.push_back(std::move(r.out));
  return outs;
}

}  // namespace vorn::hooks
