#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "storage/db.h"
#include "vcs/commit_record.h"
#include "vcs/commit_record_internal.h"
#include "vcs/git_config.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/lock.h"
#include "vcs/prepare_commit_msg.h"
#include "vcs/record_heal.h"
#include "vcs/repo_lookup.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

// A message git counts as empty: blank lines and sign-offs alone.
bool withoutText(std::string_view message) {
  for (const auto& line : base::SplitLines(message))
    if (!base::IsBlank(line) && !line.starts_with("Signed-off-by: ")) return false;
  return true;
}

Result<PendingCommitContext> readPendingCommit(const std::string& path) {
  // Written by another program: a pipe there must not hold the commit up.
  auto text = base::files::ReadRegularLimit(path, 1u << 20);
  if (!text) return Fail(text.error());
  auto j = base::json::Parse(*text);
  if (!j) return Fail(Wrap("decode pending commit context", j.error()));
  if (!j->is_object()) return Fail(Wrap("decode pending commit context", Err("not an object")));
  PendingCommitContext p;
  auto root = base::json::GetString(*j, "worktree_root");
  auto common = base::json::GetString(*j, "git_common_dir");
  auto branch = base::json::GetString(*j, "branch");
  for (auto* r : {&root, &common, &branch})
    if (!*r) return Fail(Wrap("decode pending commit context", r->error()));
  p.WorktreeRoot = *root;
  p.GitCommonDir = *common;
  p.Branch = *branch;
  return p;
}

bool storeFileExists() {
  auto path = storage::DefaultDBPath();
  return path && base::files::Exists(*path);
}

// A rebase's pick moves nothing (its rewrite does, once the rebase is done): when the store
// knows the ids of HEAD and of its first parent, nothing would be written, and one git call
// tells. A store that is not there yet is never created for that question.
bool pickAlreadyRecorded(const Service& svc, Context ctx, const GitPaths& paths, StoreRef& store) {
  if (!storeFileExists()) return false;
  std::optional<CommitFacts> head, parent;
  if (auto reader = GitObjectReader::Open(paths.WorktreeRoot)) {
    head = nativeFacts(*reader, "HEAD", false);
    if (head && !head->parents.empty()) {
      parent = nativeFacts(*reader, head->parents.front(), false);
      if (!parent) head.reset();
    }
  }
  if (!head) {
    RunOutput out =
        svc.runner().RunStdout(ctx, paths.WorktreeRoot, "git",
                               {"log", "-2", "--first-parent", "--no-color", "--no-show-signature",
                                "--format=%x01" + std::string(kFactsFormat), "HEAD", "--"});
    if (!out.ok()) return false;
    auto pieces = base::Split(out.text, "\x01");
    if (pieces.size() < 2 || !base::IsBlank(pieces[0])) return false;
    head = parseFacts(pieces[1]);
    if (!head) return false;
    if (!head->parents.empty()) {
      if (pieces.size() != 3) return false;
      parent = parseFacts(pieces[2]);
      if (!parent || parent->commit != head->parents.front()) return false;
    }
  }
  auto head_id = lastRevisionID(head->message);
  if (!head_id) return false;
  std::optional<std::string> parent_id;
  if (parent) parent_id = lastRevisionID(parent->message);
  auto s = store.get();
  if (!s) return false;
  auto row = (*s)->FindRepoByIdentity(paths.CommonDir, paths.WorktreeRoot);
  if (!row || !row->has_value()) return false;
  for (const auto* id : {&*head_id, parent_id ? &*parent_id : nullptr}) {
    if (!id) continue;
    auto change = (*s)->FindChangeByJJChangeID((*row)->ID, *id);
    if (!change || !change->has_value()) return false;
  }
  return true;
}

// Whether the store has a change of this revision id in the repository.
bool changeKnown(storage::Store* store, const RepoInfo& repo, const std::string& id) {
  if (!store) return false;
  auto row = store->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath);
  if (!row || !row->has_value()) return false;
  auto change = store->FindChangeByJJChangeID((*row)->ID, id);
  return change && change->has_value();
}

// Adds commit to the rebase's note of the commits it made, as the post-commit script does for
// a pick; false where the note cannot take it (no regular file there to append to).
bool notePicked(const std::string& git_dir, const std::string& commit) {
  const std::string dir = base::path::Join({git_dir, "rebase-merge"});
  if (!base::files::IsDir(dir)) return false;
  const std::string path = base::path::Join({dir, std::string(kPickedCommitsFile)});
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  const std::string line = commit + "\n";
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

// The note of an amend filed completely, for the post-rewrite script, or none: a note of an
// earlier commit never stays to answer for this one. Post-rewrite takes HEAD from the files as
// well, and walks the stack where they do not name this commit.
void noteFiledAmend(const GitPaths& paths, const std::string& pair, const std::string& head) {
  const std::string path = base::path::Join({paths.GitDir, std::string(kFiledAmendFile)});
  if (pair.empty() || headFromFiles(paths).commit != head) {
    ::unlink(path.c_str());
    return;
  }
  // A hint, not a record: a lost or torn note only sends the rewrite to vorn, so it is written
  // in place without the sync an atomic write costs.
  const std::string line = pair + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  if (!written) ::unlink(path.c_str());
}

// The id the prepare-commit-msg script stamps the next given message with, so that commit starts
// vorn once. A hint like the others beside it: where it cannot be written, vorn stamps instead.
void leaveNextRevision(const std::string& git_dir) {
  auto id = GenerateRevisionID();
  if (!id) return;
  const std::string path = base::path::Join({git_dir, std::string(kNextRevisionFile)});
  const std::string line = *id + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) ::unlink(path.c_str());
}

// git hands a hook GIT_EDITOR=: where no editor ran for the commit.
bool editorRan() {
  const char* editor = std::getenv("GIT_EDITOR");
  return !editor || std::string_view(editor) != ":";
}

constexpr const char* kEditedMessages[] = {"COMMIT_EDITMSG", "MERGE_MSG"};

// Whether an editor showed this commit's message as prepare-commit-msg stamped it: git ran one,
// and prepare-commit-msg left its note beside the message (commit-msg empties it, and keeps it).
bool editorShowedStamp(const GitPaths& paths) {
  if (!editorRan()) return false;
  for (const char* message : kEditedMessages)
    if (base::files::Exists(base::path::Join({paths.GitDir, message + std::string(kPreparedNoteSuffix)})))
      return true;
  return false;
}

// prepare-commit-msg leaves a note beside a message an editor shows, and commit-msg empties it:
// one still there means commit-msg did not run (`git commit -n`, or a slot of someone else's), so
// a message the user left as it was went in as the trailer alone, where git would have cancelled
// it. The note goes, so this is said once. Empty where nothing is to be said.
std::string trailerAloneNotice(const GitPaths& paths, const CommitFacts& facts) {
  std::string notice;
  for (const char* message : kEditedMessages) {
    const std::string note = base::path::Join({paths.GitDir, message + std::string(kPreparedNoteSuffix)});
    auto text = base::files::ReadRegularLimit(note, 1u << 16);
    if (!text || text->empty()) continue;
    ::unlink(note.c_str());
    // The note: git's scissors line, the comment string git strips, the trailer, then what git
    // counted as the message before the editor (a template's text).
    auto lines = base::Split(*text, "\n");
    if (lines.size() < 4 || !notice.empty()) continue;
    size_t given_at = 0;
    for (int i = 0; i < 3; ++i) given_at = text->find('\n', given_at) + 1;
    const std::string given = text->substr(given_at);
    const std::string counted = countedMessageText(facts.message, lines[0], lines[1], lines[2]);
    if (!counted.empty() && (counted != given || given == kPreparedNoteAmendBody)) continue;
    const std::string undo = facts.parents.empty() ? "git update-ref -d HEAD" : "git reset --soft HEAD~1";
    notice = "commit " + shortOID(facts.commit) +
             "'s message is its revision trailer alone: the editor was closed without a message of yours "
             "and no commit-msg hook ran to cancel it (`git commit -n` skips that hook); `" +
             undo + "` undoes the commit and keeps its changes staged";
  }
  return notice;
}

}  // namespace

Status RunPostCommitHook(const Service& svc, Context ctx, const std::string& repo_root, OptOut opt_out,
                         std::string* notice) {
  LayoutReadOnce layout_once;
  auto paths = locateHookRepo(svc, ctx, repo_root, opt_out);
  if (!paths) return Fail(paths.error());
  if (paths->WorktreeRoot.empty()) return {};
  const std::string pending_path = base::path::Join({paths->GitDir, kPendingCommitFile});

  // One store for the whole run; when it cannot be opened the resolution goes on without the
  // stored overlay and the recording reports the failure.
  StoreRef store;
  if (rebaseStateOf(paths->GitDir).in_progress && pickAlreadyRecorded(svc, ctx, *paths, store)) {
    (void)base::files::Remove(pending_path);  // a note that will not go is its writer's to mend
    return {};
  }
  // The opt-out and the remotes in one read.
  RepoSettings settings = ReadRepoSettings(svc, ctx, paths->WorktreeRoot);
  if (opt_out == OptOut::Honoured && !settings.enabled) return {};
  leaveNextRevision(paths->GitDir);
  storage::Store* overlay = nullptr;
  if (auto s = store.get(); s) overlay = *s;
  const RepoInfo repo = repoInfoAt(svc, ctx, *paths, overlay, &settings);

  // HEAD's message and files; its first parent's id from the store when it is recorded, else
  // from the parent's own facts (which may show it was missed). Git is asked before the lock
  // is taken: the lock is held for the store's work only.
  Result<CommitFacts> facts = readCommitFacts(svc, ctx, repo.RootPath, "HEAD");
  if (!facts) {
    auto head_commit = svc.runTrimmed(ctx, repo.RootPath, "git", {"rev-parse", "--verify", "HEAD"});
    if (!head_commit) return Fail(head_commit.error());
  }
  // prepare-commit-msg leaves a message git refuses as empty without a trailer; git commits it
  // only where the user allowed an empty message. Such a commit is no change to record.
  if (facts && !lastRevisionID(facts->message) && withoutText(facts->message)) {
    (void)base::files::Remove(pending_path);  // a note that will not go is its writer's to mend
    return {};
  }
  // A new change made at a stop of the rebase (an edit, an exec, a break) waits with the
  // rebase's own picks, which its rewrite records at the end: an abort, which removes the
  // rebase's folder, leaves the store as it was.
  if (RebaseState rebase = rebaseStateOf(paths->GitDir); facts && rebase.in_progress && rebase.merge_backend)
    if (auto id = lastRevisionID(facts->message);
        id && !changeKnown(overlay, repo, *id) && notePicked(paths->GitDir, facts->commit)) {
      (void)base::files::Remove(pending_path);  // a note that will not go is its writer's to mend
      return {};
    }
  const bool stamp_shown = facts && editorShowedStamp(*paths);
  if (stamp_shown && notice) *notice = trailerAloneNotice(*paths, *facts);
  std::optional<CommitFacts> parent;
  if (facts && !facts->parents.empty()) {
    const std::string& parent_commit = facts->parents.front();
    if (overlay)
      if (auto row = overlay->FindRepoByIdentity(repo.GitCommonDir, repo.RootPath); row && row->has_value())
        if (auto at = overlay->FindChangeByCommitID((*row)->ID, parent_commit); at && at->has_value()) {
          facts->parent_id_known = true;
          facts->parent_id = (*at)->JJChangeID;
        }
    if (!facts->parent_id_known)
      if (auto p = readCommitFacts(svc, ctx, repo.RootPath, parent_commit); p) {
        facts->parent_message = p->message;
        parent = std::move(*p);
      }
  }
  // The parent's own hook missed it only when this clone made it (or nothing published holds
  // it): a teammate's tip under the user's first commit came with a clone, a fetch or a pull.
  if (parent && !recordMissedHere(svc, ctx, repo, parent->commit, parent->message)) parent.reset();

  Status locked = withRepoIdentityLock(repo.GitCommonDir, [&]() -> Status {
    PendingCommitContext pending;
    if (auto p = readPendingCommit(pending_path); p) {
      pending = std::move(*p);
      if (pending.WorktreeRoot.empty()) pending.WorktreeRoot = repo.RootPath;
    } else {
      pending = PendingCommitContext{repo.RootPath, repo.GitCommonDir, ""};
    }
    if (!facts) {
      (void)base::files::Remove(pending_path);  // a note that will not go is its writer's to mend
      return Fail(Wrap("read commit message", facts.error()));
    }

    RecordOptions opts;
    opts.known_branch = repo.BranchName.value_or("");
    // The parent first, so that it stands before HEAD in its stack.
    Status parent_recorded;
    if (parent) {
      RecordOptions as_parent = opts;
      as_parent.missed_parent = true;
      bool without_stack = false;
      as_parent.written_without_stack = &without_stack;
      auto r = recordCommit(svc, ctx, repo, *parent, pending, as_parent, store, nullptr);
      if (!r) parent_recorded = Fail(r.error());
      opts.resync_stack = without_stack;
    }
    std::string filed_amend;
    opts.filed_amend = &filed_amend;
    auto recorded = recordCommit(svc, ctx, repo, *facts, pending, opts, store, nullptr);
    (void)base::files::Remove(pending_path);  // a note that will not go is its writer's to mend
    noteFiledAmend(*paths, recorded && parent_recorded ? filed_amend : std::string(), facts->commit);
    if (!recorded && recorded.error().Is(ErrorKind::kNoTrailer) && stamp_shown)
      // prepare-commit-msg stamped the message the editor opened on: the editor wrote the file
      // without the trailer (a message tool, a buffer cleared and written again).
      return Fail(Err("commit " + shortOID(facts->commit) +
                          " has no VORN revision trailer: the editor wrote the message without it, so the "
                          "commit is not recorded; `git commit --amend --no-edit` adds it again",
                      ErrorKind::kNoTrailer));
    if (!recorded) return Fail(recorded.error());
    return parent_recorded;
  });
  // A held lock, or a store vorn refuses to write (not its own, a log that does not continue it,
  // damage): the commit stands unrecorded, said in one line.
  if (!locked && (locked.error().Is(ErrorKind::kLockTimeout) || locked.error().Is(ErrorKind::kForeign) ||
                  locked.error().Is(ErrorKind::kForeignLog) || locked.error().Is(ErrorKind::kCorrupt))) {
    std::string commit = facts ? facts->commit : std::string();
    return Fail(
        WrapText("commit " + shortOID(commit) + " not recorded: " + locked.error().message, locked.error()));
  }
  return locked;
}

}  // namespace vorn::vcs
