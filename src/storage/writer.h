#pragma once
// The Store: repositories, initialised roots, changes and their recorded commits, stacks and
// their members, agent session links with provenance, and the per-agent ledger counts.
// A Store owns one database handle from NewStore to Close; callers open one per operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"

namespace vorn::storage {

// Row records. Times are Unix milliseconds; an optional text is NULL in its column when absent.
// The ID of a record passed in for writing is ignored: the write returns the row id.

struct Repo {
  int64_t ID = 0;
  std::string RootPath;
  std::string GitCommonDir;  // empty when the column is NULL
  std::string Backend;
  std::optional<std::string> DefaultRemote;
  std::optional<std::string> DefaultBranch;
  std::optional<std::string> AuthoringBase;  // column authoring_base_ref
  std::optional<std::string> RemoteURL;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct InitializedRepo {
  std::string RootPath;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct Change {
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string JJChangeID;  // the revision id of the commit trailer
  std::string CurrentCommitID;
  std::string Description;
  std::optional<std::string> ParentChangeID;
  std::string Status;
  int64_t FirstSeenAt = 0;
  int64_t UpdatedAt = 0;
};

struct ChangeRevision {
  int64_t ID = 0;
  int64_t ChangeID = 0;
  std::string JJCommitID;
  std::string JJOperationID;
  std::string ChangedFiles;  // JSON array text
  int64_t CreatedAt = 0;
};

struct Stack {
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string Name;
  std::string BookmarkName;
  std::string BaseRef;
  std::string BaseCommitID;
  std::optional<std::string> HeadChangeID;
  std::optional<std::string> HeadCommitID;
  std::optional<std::string> RemoteName;
  std::optional<std::string> RemoteRef;
  std::optional<std::string> GitHubPRURL;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One row of sessions. UpsertObservedSession writes only ID, CreatedAt, Command, Cwd,
// VORNVersion, Source and RepoRoot.
struct Session {
  std::string ID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> EndedAt;
  std::string Command;
  std::string Cwd;
  std::optional<int64_t> ClientPID;
  std::optional<int64_t> ExitCode;
  std::string VORNVersion;
  std::optional<std::string> Source;
  std::optional<std::string> ProcessName;
  std::optional<int64_t> ParentPID;
  std::optional<int64_t> LastSeenAt;
  std::optional<std::string> EndReason;
  std::optional<std::string> RepoRoot;
  std::string ModelsJSON = "[]";
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CacheReadTokens;
  std::optional<int64_t> CacheWriteTokens;
};

struct AgentLedgerSummary {
  std::string Agent;
  std::string Filepath;  // cwd of the agent's most recently active session
  int64_t Calls = 0;     // distinct sessions
  int64_t Tokens = 0;
  int64_t Files = 0;  // distinct repository roots (else working directories)
  std::optional<int64_t> LastSeenAt;
};

class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // Releases the prepared statements, then the database handle; the first failure is returned.
  Status Close();

  // ---- repositories ----
  // One row per repository identity: the git common dir (else the trimmed root path).
  Result<int64_t> UpsertRepo(const Repo& repo);
  Status SetRepoAuthoringBase(int64_t repoID, std::string_view baseRef, int64_t updatedAt);
  Result<std::optional<Repo>> FindRepoByRoot(std::string_view rootPath);
  // The most recently updated row with that common dir, else the row with that root.
  Result<std::optional<Repo>> FindRepoByIdentity(std::string_view gitCommonDir,
                                                 std::string_view worktreeRoot);
  Result<std::vector<Repo>> ListRepos();

  // ---- initialised repositories ----
  Status RecordInitializedRepo(std::string_view rootPath, int64_t now);
  Result<bool> IsInitializedRepo(std::string_view rootPath);
  Result<std::vector<InitializedRepo>> ListInitializedRepos();
  // The registration goes; the repository's records stay.
  Status ForgetInitializedRepo(std::string_view rootPath);

  // ---- changes ----
  Result<int64_t> UpsertChange(const Change& change);
  Result<std::optional<Change>> FindChangeByJJChangeID(int64_t repoID, std::string_view jjChangeID);
  // The most recently updated change at that commit.
  Result<std::optional<Change>> FindChangeByCommitID(int64_t repoID, std::string_view commitID);
  Status UpdateChangeCommitID(int64_t changeID, std::string_view commitID, int64_t updatedAt);
  // A commit id already recorded, under any change, is left alone and is no error.
  Status WriteChangeRevision(const ChangeRevision& rev);

  // ---- stacks ----
  Result<int64_t> UpsertStack(const Stack& stack);
  Status RenameStackBaseRef(int64_t repoID, std::string_view oldRef, std::string_view newRef,
                            int64_t updatedAt);
  Status MarkStackStatus(int64_t stackID, std::string_view status, int64_t updatedAt);
  // Appends at the next position; a member already present keeps its position. An unknown
  // change id adds nothing and is no error.
  Status AddChangeToStack(int64_t stackID, int64_t changeID, int64_t createdAt);
  Result<std::optional<Stack>> FindStackByBookmark(int64_t repoID, std::string_view bookmarkName);
  Result<std::vector<Stack>> ListStacksByRepoID(int64_t repoID);
  Result<std::vector<Change>> ListChangesByStackID(int64_t stackID);
  // The stacks that list the change, by id.
  Result<std::vector<Stack>> ListStacksByChangeID(int64_t changeID);
  // The repository's changes whose current commit is one of commitIDs, in no fixed order.
  Result<std::vector<Change>> ListChangesAtCommits(int64_t repoID, const std::vector<std::string>& commitIDs);
  // The repository's changes with one of the revision ids, in no fixed order.
  Result<std::vector<Change>> ListChangesByJJChangeIDs(int64_t repoID,
                                                       const std::vector<std::string>& jjChangeIDs);
  // (stack id, commit) of each stack member whose change is at one of commitIDs.
  Result<std::vector<std::pair<int64_t, std::string>>> ListStackMembersAtCommits(
      int64_t repoID, const std::vector<std::string>& commitIDs);
  // Of commitIDs, those a change of the repository is at or was recorded at (a revision row).
  Result<std::vector<std::string>> ListRecordedCommits(int64_t repoID,
                                                       const std::vector<std::string>& commitIDs);
  // Makes changeIDs the stack's members, at positions 1..n in that order; members not listed
  // leave the stack (their change rows stay). One transaction when none is open.
  Status SetStackChanges(int64_t stackID, const std::vector<int64_t>& changeIDs, int64_t createdAt);

  // ---- sessions, links and provenance ----
  // Inserts the session; an existing row only has its blank columns filled in.
  Status UpsertObservedSession(const Session& session);
  // Links each non-empty session id to the change and writes its provenance; the first
  // failure ends the call, links written before it stay.
  Status WriteChangeSessions(int64_t changeID, const std::vector<std::string>& sessionIDs, int64_t createdAt);
  // One provenance row per distinct (tool, provider, model) of the session's requests.
  Status WriteChangeSessionProvenance(int64_t changeID, std::string_view sessionID, int64_t createdAt);

  // ---- doctor counts ----
  Result<int64_t> CountCursorSessions();
  Result<int64_t> CountCursorMessages();
  // agent is "codex", "claude" or "cursor". Fills out as it goes: on a failure the fields
  // read so far stay in out.
  Status AgentLedgerSummary(std::string_view agent, storage::AgentLedgerSummary& out);

  DB& db() { return db_; }

 private:
  friend Result<Store> NewStore(DB db);
  explicit Store(DB db) : db_(std::move(db)) {}

  // Declared first so the statements are finalised before the handle closes.
  DB db_;
  Stmt insert_request_;
  Stmt insert_response_;
};

// Takes ownership of a handle from Open() and prepares the store's statements. On a failure
// the handle is closed.
Result<Store> NewStore(DB db);

}  // namespace vorn::storage
