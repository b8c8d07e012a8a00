/*
 * Keeps the store's records of repositories, changes, stacks, sessions and their provenance in
 * SQLite, and totals token use per agent. Calls go through small helpers that prepare, bind and
 * step a statement on the shared connection, put a prefix on its error, and hand result rows to a
 * scan function that reads columns by position. The upserts for repositories, changes and stacks
 * write first and then look the row's id up by its natural key. SetStackChanges opens a
 * transaction when none is open; the other methods leave grouping several writes to the caller.
 * Two insert statements are prepared when the store is made and must be released before its
 * connection closes.
 */
#include "storage/writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "agentprovenance/agentprovenance.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorn::storage {
namespace {

// Prepared once by NewStore and kept in the store. The parameter numbers follow the column list,
// so whoever binds it must keep this order, and a new column needs its number at the same place in
// both lists.
constexpr std::string_view kInsertRequest =
    "INSERT INTO requests (id, session_id, created_at, provider, endpoint, method, model, request_body, "
    "request_headers) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertResponse =
    "INSERT INTO responses (id, request_id, created_at, completed_at, status_code, response_body, "
    "response_headers, is_streaming, duration_ms, provider_request_id, finish_reason, input_tokens, "
    "output_tokens, cache_read_tokens, cache_write_tokens, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

// ScanRepo reads these by position, starting at 0. Adding, removing or moving a column here means
// changing the indexes there too, since nothing checks that the two agree.
constexpr std::string_view kRepoColumns =
    "id, root_path, git_common_dir, backend, default_remote, default_branch, authoring_base_ref, remote_url, "
    "created_at, updated_at";
// Read by position in ScanChange. ListChangesByStackID spells the same list out with a table
// prefix, so a change here has to be made there as well.
constexpr std::string_view kChangeColumns =
    "id, repo_id, jj_change_id, current_commit_id, description, parent_change_id, status, first_seen_at, "
    "updated_at";
// Read by position in ScanStack, from id at 0 to updated_at at 13.
constexpr std::string_view kStackColumns =
    "id, repo_id, name, bookmark_name, base_ref, base_commit_id, head_change_id, head_commit_id, "
    "remote_name, "
    "remote_ref, github_pr_url, status, created_at, updated_at";

// Joins the three pieces without adding spaces, so head must end with one and tail must begin with
// one, as in "SELECT " and " FROM repos".
std::string Sql(std::string_view head, std::string_view columns, std::string_view tail) {
  std::string s(head);
  s += columns;
  s += tail;
  return s;
}

// Expects the order of kRepoColumns. The columns read with OptText keep NULL apart from empty
// text; those read with Text turn NULL into an empty string.
Repo ScanRepo(const Stmt& st) {
  Repo r;
  r.ID = st.Int(0);
  r.RootPath = st.Text(1);
  r.GitCommonDir = st.Text(2);
  r.Backend = st.Text(3);
  r.DefaultRemote = st.OptText(4);
  r.DefaultBranch = st.OptText(5);
  r.AuthoringBase = st.OptText(6);
  r.RemoteURL = st.OptText(7);
  r.CreatedAt = st.Int(8);
  r.UpdatedAt = st.Int(9);
  return r;
}

// Expects the order of kChangeColumns. ParentChangeID is the one field here that keeps NULL apart
// from empty text, so a change without a recorded parent stays distinguishable.
Change ScanChange(const Stmt& st) {
  Change c;
  c.ID = st.Int(0);
  c.RepoID = st.Int(1);
  c.JJChangeID = st.Text(2);
  c.CurrentCommitID = st.Text(3);
  c.Description = st.Text(4);
  c.ParentChangeID = st.OptText(5);
  c.Status = st.Text(6);
  c.FirstSeenAt = st.Int(7);
  c.UpdatedAt = st.Int(8);
  return c;
}

// Expects the order of kStackColumns. The head, remote and pull request columns may be NULL and
// stay optional; the name, bookmark, base and status come back as plain text.
Stack ScanStack(const Stmt& st) {
  Stack s;
  s.ID = st.Int(0);
  s.RepoID = st.Int(1);
  s.Name = st.Text(2);
  s.BookmarkName = st.Text(3);
  s.BaseRef = st.Text(4);
  s.BaseCommitID = st.Text(5);
  s.HeadChangeID = st.OptText(6);
  s.HeadCommitID = st.OptText(7);
  s.RemoteName = st.OptText(8);
  s.RemoteRef = st.OptText(9);
  s.GitHubPRURL = st.OptText(10);
  s.Status = st.Text(11);
  s.CreatedAt = st.Int(12);
  s.UpdatedAt = st.Int(13);
  return s;
}

// Fills the aggregate in field order, so the SELECT in ListInitializedRepos must yield root_path,
// created_at and updated_at in just that order.
InitializedRepo ScanInitializedRepo(const Stmt& st) { return {st.Text(0), st.Int(1), st.Int(2)}; }

// Runs a write; its error carries the prefix.
template <class... A>
Status Write(DB& db, std::string_view prefix, std::string_view sql, const A&... args) {
  // The count of changed rows is dropped here. An UPDATE or DELETE that matches no row therefore
  // counts as success, and callers cannot tell an unknown id from a real change.
  auto r = db.Run(sql, args...);
  if (!r) return Fail(Wrap(prefix, r.error()));
  return {};
}

// The first row of a query, scanned; none when the query yields no row.
template <class T, class Scan, class... A>
Result<std::optional<T>> QueryOne(DB& db, std::string_view prefix, std::string_view sql, Scan scan,
                                  const A&... args) {
  // Preparing, binding and stepping share one prefix. A missing row is no error: it comes back as
  // a success holding an empty optional, so callers test the result first and the optional second.
  auto st = db.Prepare(sql);
  if (!st) return Fail(Wrap(prefix, st.error()));
  if (auto b = st->BindAll(args...); !b) return Fail(Wrap(prefix, b.error()));
  auto row = st->Step();
  if (!row) return Fail(Wrap(prefix, row.error()));
  if (!*row) return std::optional<T>();
  // The scan has to run while the statement still stands on its row. It builds a value that owns
  // its strings, because the statement is given up when this function returns.
  return std::optional<T>(scan(*st));
}

// Every row of a query, with the three failure prefixes of a listing: the query, a row, the
// iteration. Column reads cannot fail here, so the scan prefix only documents the shape.
template <class T, class Scan, class... A>
Result<std::vector<T>> QueryAll(DB& db, std::string_view queryPrefix, std::string_view /*scanPrefix*/,
                                std::string_view iterPrefix, std::string_view sql, Scan scan,
                                const A&... args) {
  // Gathers the whole result in memory before returning. If a later step fails, the rows read so
  // far are discarded and the caller gets the error alone, so a returned list is complete.
  auto st = db.Prepare(sql);
  if (!st) return Fail(Wrap(queryPrefix, st.error()));
  if (auto b = st->BindAll(args...); !b) return Fail(Wrap(queryPrefix, b.error()));
  std::vector<T> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    // The first step runs the query itself; later ones iterate.
    if (!row) return Fail(Wrap(first ? queryPrefix : iterPrefix, row.error()));
    if (!*row) break;
    out.push_back(scan(*st));
  }
  return out;
}

// Adds no prefix to an error, unlike the helpers above; the caller wraps it with its own. An empty
// optional means that no row matched.
Result<std::optional<int64_t>> QueryID(DB& db, std::string_view sql, auto... args) {
  return db.QueryInt(sql, args...);
}

// ---- token usage read from stored response bodies ----

// a + b, held at the ends of the 64-bit range instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  // A sum of two numbers can overflow only when both have the same sign, so the sign of b alone
  // tells which end was passed. The maximum plus 1 stays at the maximum, and the minimum plus -1
  // stays at the minimum.
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Token counts taken from one response body. A count that was not found stays 0, so the callers
// treat a sum of 0 as no usage found.
struct Usage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  int64_t Sum() const {
    return SaturatingAdd(SaturatingAdd(input, output), SaturatingAdd(cache_read, cache_write));
  }
};

using Json = base::json::Json;

// A JSON number truncated toward zero, clamped to the 64-bit range.
int64_t NumberValue(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(v.get<double>());
  // NaN has no integer value and becomes 0. The bounds are the doubles for plus and minus 2 to the
  // power 63. The largest int64_t has no exact double, so values at or beyond the bounds are
  // answered first; casting a value outside the range would be undefined. Fractions were already
  // cut off, so 2.9 gives 2 and -2.9 gives -2.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The first of the keys that holds a number (even 0); 0 when none does.
int64_t FirstNumber(const Json& obj, std::initializer_list<const char*> keys) {
  // The order of the keys is their precedence. A key that is present but holds a string or null is
  // passed over, so a later spelling can still supply the count.
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_number()) return NumberValue(*it);
  }
  return 0;
}

// Folds the different spellings of the same count into one Usage. A value that is not an object,
// such as a null usage field, gives zeros rather than an error.
Usage usageFromValue(const Json& v) {
  Usage u;
  if (!v.is_object()) return u;
  u.input = FirstNumber(v, {"input_tokens", "prompt_tokens"});
  u.output = FirstNumber(v, {"output_tokens", "completion_tokens"});
  u.cache_read = FirstNumber(v, {"cache_read_tokens", "cache_read_input_tokens"});
  u.cache_write = FirstNumber(v, {"cache_write_tokens", "cache_creation_input_tokens"});
  // The nested details are consulted when the direct keys gave nothing or 0. With
  // prompt_tokens_details holding cached_tokens 40, cache_read becomes 40. A zero in the first
  // details object does not end the search, so a positive count in input_tokens_details still gets
  // used.
  if (u.cache_read == 0) {
    for (const char* details : {"prompt_tokens_details", "input_tokens_details"}) {
      auto d = v.find(details);
      if (d == v.end() || !d->is_object()) continue;
      auto c = d->find("cached_tokens");
      if (c != d->end() && c->is_number() && NumberValue(*c) > 0) {
        u.cache_read = NumberValue(*c);
        break;
      }
    }
  }
  return u;
}

// Text that does not parse, or whose top level is not an object, yields zeros. responseBodyUsage
// relies on this, because it tries lines that may be mere fragments of a larger document.
Usage responseJSONUsage(std::string_view text) {
  auto parsed = base::json::Parse(base::json::SanitizeUTF8(text));
  if (!parsed || !parsed->is_object()) return {};
  const Json& obj = *parsed;
  // Usage nested under a response object is preferred, but only when it adds up to more than 0. An
  // empty or null nested usage falls through to the top-level one.
  if (auto r = obj.find("response"); r != obj.end() && r->is_object()) {
    if (auto inner = r->find("usage"); inner != r->end()) {
      Usage u = usageFromValue(*inner);
      if (u.Sum() > 0) return u;
    }
  }
  auto top = obj.find("usage");
  return top == obj.end() ? Usage{} : usageFromValue(*top);
}

// A body of one JSON document or a stream of server-sent events: the last event line with
// any usage wins, else the whole body as one document.
Usage responseBodyUsage(std::string_view body) {
  // A later line with usage replaces the earlier one whole, with no adding up and no merging of
  // fields: two events with sums 12 and 30 leave 30, not 42.
  Usage kept;
  for (const auto& raw : base::Split(body, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.starts_with("data:")) line = base::TrimLeftSpace(std::string_view(line).substr(5));
    // The emptiness test must come before line[0] is read. Lines that do not open an object, such
    // as event names and the closing marker of a stream, are skipped without the cost of a parse.
    if (line.empty() || line == "[DONE]" || line[0] != '{') continue;
    Usage u = responseJSONUsage(line);
    if (u.Sum() >= 1) kept = u;
  }
  // A document spread over several lines usually gives nothing line by line, since its first line
  // may be a lone brace. Parsing the body as a whole covers that case.
  if (kept.Sum() > 0) return kept;
  return responseJSONUsage(body);
}

// The session filters of the ledger, one per supported agent; the word is bound.
std::string_view LedgerFilter(std::string_view agent) {
  // Cursor sessions are matched exactly by their source. For the other agents the word may appear
  // anywhere in the command or process name, whatever the case there, so "Codex exec" matches
  // codex. The bound word itself must be lower case. Since any other word also gets the second
  // filter, AgentLedgerSummary checks the agent first.
  if (agent == "cursor") return "COALESCE(source, '') = ?1";
  return "(LOWER(COALESCE(command, '')) LIKE '%' || ?1 || '%' OR "
         "LOWER(COALESCE(process_name, '')) LIKE '%' || ?1 || '%')";
}

}  // namespace

// ---- construction ----

Result<Store> NewStore(DB db) {
  // The connection moves into the store first, and the statements are then prepared on it.
  // Preparing fails when a table or column is absent, so the schema must be in place before this
  // call. On failure the half-built store is dropped together with the connection it took over.
  Store s(std::move(db));
  auto req = s.db_.Prepare(kInsertRequest);
  if (!req) return Fail(Wrap("prepare request insert", req.error()));
  s.insert_request_ = std::move(*req);
  auto resp = s.db_.Prepare(kInsertResponse);
  if (!resp) return Fail(Wrap("prepare response insert", resp.error()));
  s.insert_response_ = std::move(*resp);
  return s;
}

// The order matters: SQLite does not fully close a connection while statements on it are still
// unfinalised. Assigning empty statements gives up the two inserts first.
Status Store::Close() {
  // Finalising a statement reports only the error of its last run, never a close failure.
  insert_request_ = Stmt();
  insert_response_ = Stmt();
  return db_.Close();
}

// ---- repositories ----

Result<int64_t> Store::UpsertRepo(const Repo& repo) {
  // A repository without a common git directory is identified by its root path instead. With a
  // blank GitCommonDir and the root "/w/a", the value stored in git_common_dir is "/w/a".
  std::string identity = base::TrimSpace(repo.GitCommonDir);
  if (identity.empty()) identity = base::TrimSpace(repo.RootPath);

  // One row may match by git_common_dir and another by root_path. The CASE sorts the identity
  // match first even when the root match was updated more recently; within the same kind of match
  // the newest update wins, and then the highest id.
  auto found =
      QueryID(db_,
              "SELECT id FROM repos WHERE git_common_dir = ?1 OR root_path = ?2 "
              "ORDER BY CASE WHEN git_common_dir = ?1 THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1",
              identity, repo.RootPath);
  if (!found) return Fail(Wrap("lookup repo identity", found.error()));

  if (*found) {
    // root_path and created_at are left alone, so a second worktree of the same repository
    // resolves to the existing row without taking over its root. A backend of 'jj' sticks once
    // stored. A NULL authoring base keeps the stored one, while the remote and branch fields are
    // overwritten even with NULL.
    auto st = Write(db_, "update repo",
                    "UPDATE repos SET git_common_dir = ?1, "
                    "backend = CASE WHEN backend = 'jj' THEN backend ELSE ?2 END, "
                    "default_remote = ?3, default_branch = ?4, remote_url = ?5, "
                    "authoring_base_ref = COALESCE(?6, authoring_base_ref), updated_at = ?7 WHERE id = ?8",
                    identity, repo.Backend, repo.DefaultRemote, repo.DefaultBranch, repo.RemoteURL,
                    repo.AuthoringBase, repo.UpdatedAt, **found);
    if (!st) return Fail(st.error());
    return **found;
  }

  // Another process may have inserted the same root since the lookup: then update that row.
  auto ins = Write(db_, "upsert repo",
                   "INSERT INTO repos (root_path, git_common_dir, backend, default_remote, default_branch, "
                   "authoring_base_ref, remote_url, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                   "ON CONFLICT(root_path) DO UPDATE SET "
                   "git_common_dir = CASE WHEN excluded.git_common_dir <> '' THEN excluded.git_common_dir "
                   "ELSE repos.git_common_dir END, "
                   "backend = CASE WHEN repos.backend = 'jj' THEN repos.backend ELSE excluded.backend END, "
                   "default_remote = excluded.default_remote, default_branch = excluded.default_branch, "
                   "remote_url = excluded.remote_url, "
                   "authoring_base_ref = COALESCE(excluded.authoring_base_ref, repos.authoring_base_ref), "
                   "updated_at = excluded.updated_at",
                   repo.RootPath, identity, repo.Backend, repo.DefaultRemote, repo.DefaultBranch,
                   repo.AuthoringBase, repo.RemoteURL, repo.CreatedAt, repo.UpdatedAt);
  if (!ins) return Fail(ins.error());

  // The id is read back because the conflict branch updates a row instead of inserting one, and
  // SQLite's last insert rowid would then not refer to it. The identity is tried first, as in the
  // lookup above, and the root path answers when that gives no id.
  if (!identity.empty()) {
    auto byIdentity = QueryID(db_,
                              "SELECT id FROM repos WHERE git_common_dir = ?1 "
                              "ORDER BY updated_at DESC, id DESC LIMIT 1",
                              identity);
    if (byIdentity && *byIdentity) return **byIdentity;
  }
  auto byRoot = QueryID(db_, "SELECT id FROM repos WHERE root_path = ?1", repo.RootPath);
  if (!byRoot) return Fail(Wrap("lookup repo id", byRoot.error()));
  // An upsert that succeeded should have left a row for this root, so finding none is an error
  // here and not an empty result.
  if (!*byRoot) return Fail(Wrap("lookup repo id", Err("no rows in result set", ErrorKind::kNotFound)));
  return **byRoot;
}

Status Store::SetRepoAuthoringBase(int64_t repoID, std::string_view baseRef, int64_t updatedAt) {
  return Write(db_, "set repo authoring base",
               "UPDATE repos SET authoring_base_ref = ?1, updated_at = ?2 WHERE id = ?3", baseRef, updatedAt,
               repoID);
}

Result<std::optional<Repo>> Store::FindRepoByRoot(std::string_view rootPath) {
  return QueryOne<Repo>(db_, "find repo by root",
                        Sql("SELECT ", kRepoColumns, " FROM repos WHERE root_path = ?1"), ScanRepo, rootPath);
}

Result<std::optional<Repo>> Store::FindRepoByIdentity(std::string_view gitCommonDir,
                                                      std::string_view worktreeRoot) {
  const std::string commonDir = base::TrimSpace(gitCommonDir);
  const std::string root = base::TrimSpace(worktreeRoot);
  if (!commonDir.empty()) {
    auto r =
        QueryOne<Repo>(db_, "scan repo row",
                       Sql("SELECT ", kRepoColumns,
                           " FROM repos WHERE git_common_dir = ?1 ORDER BY updated_at DESC, id DESC LIMIT 1"),
                       ScanRepo, commonDir);
    // Returns on an error as well as on a match. Only a lookup that worked and found nothing goes
    // on to the root path.
    if (!r || *r) return r;
  }
  if (root.empty()) return std::optional<Repo>();
  return FindRepoByRoot(root);
}

Result<std::vector<Repo>> Store::ListRepos() {
  return QueryAll<Repo>(db_, "list repos", "scan repo", "list repos rows",
                        Sql("SELECT ", kRepoColumns, " FROM repos ORDER BY updated_at DESC, id DESC"),
                        ScanRepo);
}

// ---- initialised repositories ----

Status Store::RecordInitializedRepo(std::string_view rootPath, int64_t now) {
  // The parameter ?2 serves as both times on a first insert. Recorded at 100 and again at 250, the
  // row keeps created_at 100 and gets updated_at 250.
  return Write(db_, "record initialized repo",
               "INSERT INTO initialized_repos (root_path, created_at, updated_at) VALUES (?1, ?2, ?2) "
               "ON CONFLICT(root_path) DO UPDATE SET updated_at = excluded.updated_at",
               rootPath, now);
}

// The selected constant carries no meaning; whether a row came back is the answer.
Result<bool> Store::IsInitializedRepo(std::string_view rootPath) {
  auto r = db_.QueryInt("SELECT 1 FROM initialized_repos WHERE root_path = ?1", rootPath);
  if (!r) return Fail(Wrap("lookup initialized repo", r.error()));
  return r->has_value();
}

// Since root_path is the conflict key of the insert and therefore unique, sorting by it after the
// time gives a fixed order even for equal times.
Result<std::vector<InitializedRepo>> Store::ListInitializedRepos() {
  return QueryAll<InitializedRepo>(db_, "list initialized repos", "scan initialized repo",
                                   "list initialized repos rows",
                                   "SELECT root_path, created_at, updated_at FROM initialized_repos ORDER BY "
                                   "updated_at DESC, root_path ASC",
                                   ScanInitializedRepo);
}

// Removes the mark alone; this statement does not touch the row in repos. Forgetting a path that
// was not recorded succeeds as well.
Status Store::ForgetInitializedRepo(std::string_view rootPath) {
  return Write(db_, "forget initialized repo", "DELETE FROM initialized_repos WHERE root_path = ?1",
               rootPath);
}

// ---- changes ----

Result<int64_t> Store::UpsertChange(const Change& c) {
  // A change is identified by its repository and jj_change_id. On a conflict first_seen_at and the
  // row's id survive, so rows in other tables that refer to the id stay valid. The parent is
  // overwritten even with NULL, which is how a change loses its parent.
  auto st =
      Write(db_, "upsert change",
            "INSERT INTO changes (repo_id, jj_change_id, current_commit_id, description, parent_change_id, "
            "status, first_seen_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
            "ON CONFLICT(repo_id, jj_change_id) DO UPDATE SET "
            "current_commit_id = excluded.current_commit_id, description = excluded.description, "
            "parent_change_id = excluded.parent_change_id, status = excluded.status, "
            "updated_at = excluded.updated_at",
            c.RepoID, c.JJChangeID, c.CurrentCommitID, c.Description, c.ParentChangeID, c.Status,
            c.FirstSeenAt, c.UpdatedAt);
  if (!st) return Fail(st.error());
  // Looked up by the conflict key, which gives the right id whether the row was inserted or
  // updated.
  auto id =
      db_.QueryInt("SELECT id FROM changes WHERE repo_id = ?1 AND jj_change_id = ?2", c.RepoID, c.JJChangeID);
  if (!id) return Fail(Wrap("lookup change id", id.error()));
  if (!*id) return Fail(Wrap("lookup change id", Err("no rows in result set", ErrorKind::kNotFound)));
  return **id;
}

Result<std::optional<Change>> Store::FindChangeByJJChangeID(int64_t repoID, std::string_view jjChangeID) {
  return QueryOne<Change>(
      db_, "find change by jj change id",
      Sql("SELECT ", kChangeColumns, " FROM changes WHERE repo_id = ?1 AND jj_change_id = ?2"), ScanChange,
      repoID, jjChangeID);
}

// Several changes may have the same current commit. The most recently updated one is returned,
// with the higher id breaking a tie.
Result<std::optional<Change>> Store::FindChangeByCommitID(int64_t repoID, std::string_view commitID) {
  return QueryOne<Change>(db_, "scan change row",
                          Sql("SELECT ", kChangeColumns,
                              " FROM changes WHERE repo_id = ?1 AND current_commit_id = ?2 "
                              "ORDER BY updated_at DESC, id DESC LIMIT 1"),
                          ScanChange, repoID, commitID);
}

// Moves the commit in the changes row. The commit_id copies in stack_changes are not touched by
// this statement; AddChangeToStack and SetStackChanges refresh them from the changes row.
Status Store::UpdateChangeCommitID(int64_t changeID, std::string_view commitID, int64_t updatedAt) {
  return Write(db_, "update change commit id",
               "UPDATE changes SET current_commit_id = ?1, updated_at = ?2 WHERE id = ?3", commitID,
               updatedAt, changeID);
}

// A commit is recorded once. If it comes again, even with another change id or file list, the
// first record stays as it was and the call still succeeds.
Status Store::WriteChangeRevision(const ChangeRevision& rev) {
  return Write(db_, "insert change revision",
               "INSERT INTO change_revisions (change_id, jj_commit_id, jj_operation_id, changed_files_json, "
               "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(jj_commit_id) DO NOTHING",
               rev.ChangeID, rev.JJCommitID, rev.JJOperationID, rev.ChangedFiles, rev.CreatedAt);
}

// ---- stacks ----

Result<int64_t> Store::UpsertStack(const Stack& s) {
  // The bookmark name within a repository is the key, so the display name may change without
  // making a new stack. On a conflict created_at and the id are kept, while the head, remote and
  // pull request fields take the new values, NULL included.
  auto st =
      Write(db_, "upsert stack",
            "INSERT INTO stacks (repo_id, name, bookmark_name, base_ref, base_commit_id, head_change_id, "
            "head_commit_id, remote_name, remote_ref, github_pr_url, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
            "ON CONFLICT(repo_id, bookmark_name) DO UPDATE SET "
            "name = excluded.name, base_ref = excluded.base_ref, base_commit_id = excluded.base_commit_id, "
            "head_change_id = excluded.head_change_id, head_commit_id = excluded.head_commit_id, "
            "remote_name = excluded.remote_name, remote_ref = excluded.remote_ref, "
            "github_pr_url = excluded.github_pr_url, status = excluded.status, "
            "updated_at = excluded.updated_at",
            s.RepoID, s.Name, s.BookmarkName, s.BaseRef, s.BaseCommitID, s.HeadChangeID, s.HeadCommitID,
            s.RemoteName, s.RemoteRef, s.GitHubPRURL, s.Status, s.CreatedAt, s.UpdatedAt);
  if (!st) return Fail(st.error());
  // Read back by the same key as the conflict target, since an update yields no new rowid.
  auto id = db_.QueryInt("SELECT id FROM stacks WHERE repo_id = ?1 AND bookmark_name = ?2", s.RepoID,
                         s.BookmarkName);
  if (!id) return Fail(Wrap("lookup stack id", id.error()));
  if (!*id) return Fail(Wrap("lookup stack id", Err("no rows in result set", ErrorKind::kNotFound)));
  return **id;
}

// Applies to each stack of the repository whose base matches oldRef exactly. Having no such stack
// is a success.
Status Store::RenameStackBaseRef(int64_t repoID, std::string_view oldRef, std::string_view newRef,
                                 int64_t updatedAt) {
  return Write(db_, "rename stack base ref",
               "UPDATE stacks SET base_ref = ?1, updated_at = ?2 WHERE repo_id = ?3 AND base_ref = ?4",
               newRef, updatedAt, repoID, oldRef);
}

Status Store::MarkStackStatus(int64_t stackID, std::string_view status, int64_t updatedAt) {
  return Write(db_, "mark stack status", "UPDATE stacks SET status = ?1, updated_at = ?2 WHERE id = ?3",
               status, updatedAt, stackID);
}

Status Store::AddChangeToStack(int64_t stackID, int64_t changeID, int64_t createdAt) {
  // MAX over no rows is NULL, so the first change of a stack gets 0 + 1 = 1. With positions 1, 2
  // and 5 the next is 6: gaps are not filled.
  auto next =
      db_.QueryInt("SELECT COALESCE(MAX(position), 0) + 1 FROM stack_changes WHERE stack_id = ?1", stackID);
  if (!next) return Fail(Wrap("next stack change position", next.error()));
  // The position is used for a new member only. A change already in the stack keeps its place and
  // has its jj_change_id and commit refreshed. The ids come from the changes row, so an unknown
  // changeID selects nothing and inserts nothing, without an error.
  const int64_t position = next->value_or(1);
  // The WHERE clause also keeps SQLite from reading ON CONFLICT as a join constraint.
  return Write(
      db_, "add change to stack",
      "INSERT INTO stack_changes (stack_id, change_id, jj_change_id, commit_id, position, created_at) "
      "SELECT ?1, c.id, c.jj_change_id, c.current_commit_id, ?2, ?3 FROM changes c WHERE c.id = ?4 "
      "ON CONFLICT(stack_id, change_id) DO UPDATE SET "
      "jj_change_id = excluded.jj_change_id, commit_id = excluded.commit_id",
      stackID, position, createdAt, changeID);
}

// No LIMIT is needed: the repository and bookmark are the conflict target of UpsertStack, which
// SQLite accepts only with a unique index on them.
Result<std::optional<Stack>> Store::FindStackByBookmark(int64_t repoID, std::string_view bookmarkName) {
  return QueryOne<Stack>(
      db_, "scan stack",
      Sql("SELECT ", kStackColumns, " FROM stacks WHERE repo_id = ?1 AND bookmark_name = ?2"), ScanStack,
      repoID, bookmarkName);
}

Result<std::vector<Stack>> Store::ListStacksByRepoID(int64_t repoID) {
  return QueryAll<Stack>(
      db_, "list stacks by repo", "scan stack", "iterate stacks",
      Sql("SELECT ", kStackColumns, " FROM stacks WHERE repo_id = ?1 ORDER BY updated_at DESC, id DESC"),
      ScanStack, repoID);
}

// The columns carry the table prefix because both joined tables have an id and a jj_change_id. The
// order is that of the stack positions, lowest first, with the membership's id deciding between
// equal ones.
Result<std::vector<Change>> Store::ListChangesByStackID(int64_t stackID) {
  return QueryAll<Change>(
      db_, "list changes by stack", "scan change", "iterate changes",
      "SELECT c.id, c.repo_id, c.jj_change_id, c.current_commit_id, c.description, c.parent_change_id, "
      "c.status, "
      "c.first_seen_at, c.updated_at FROM stack_changes sc JOIN changes c ON c.id = sc.change_id "
      "WHERE sc.stack_id = ?1 ORDER BY sc.position ASC, sc.id ASC",
      ScanChange, stackID);
}

// The subquery, unlike a join, returns a stack once and leaves the unprefixed names in
// kStackColumns unambiguous.
Result<std::vector<Stack>> Store::ListStacksByChangeID(int64_t changeID) {
  return QueryAll<Stack>(
      db_, "list stacks by change", "scan stack", "iterate stacks",
      Sql("SELECT ", kStackColumns,
          " FROM stacks WHERE id IN (SELECT stack_id FROM stack_changes WHERE change_id = ?1) "
          "ORDER BY id"),
      ScanStack, changeID);
}

// The result has no set order and need not line up with commitIDs. A commit id given twice does
// not repeat its changes, and one that matches nothing is simply absent.
Result<std::vector<Change>> Store::ListChangesAtCommits(int64_t repoID,
                                                        const std::vector<std::string>& commitIDs) {
  if (commitIDs.empty()) return std::vector<Change>{};
  // The ids travel as one JSON array parameter, so a long branch needs no statement per commit.
  auto ids = base::json::Encode(base::json::Json(commitIDs));
  if (!ids) return Fail(Wrap("list changes at commits", ids.error()));
  return QueryAll<Change>(db_, "list changes at commits", "scan change", "iterate changes",
                          Sql("SELECT ", kChangeColumns,
                              " FROM changes WHERE repo_id = ?1 AND current_commit_id IN "
                              "(SELECT value FROM json_each(?2))"),
                          ScanChange, repoID, *ids);
}

// Works like ListChangesAtCommits, but matches the stable change id, so it still finds a change
// after its commit was replaced.
Result<std::vector<Change>> Store::ListChangesByJJChangeIDs(int64_t repoID,
                                                            const std::vector<std::string>& jjChangeIDs) {
  if (jjChangeIDs.empty()) return std::vector<Change>{};
  auto ids = base::json::Encode(base::json::Json(jjChangeIDs));
  if (!ids) return Fail(Wrap("list changes by jj change ids", ids.error()));
  return QueryAll<Change>(db_, "list changes by jj change ids", "scan change", "iterate changes",
                          Sql("SELECT ", kChangeColumns,
                              " FROM changes WHERE repo_id = ?1 AND jj_change_id IN "
                              "(SELECT value FROM json_each(?2))"),
                          ScanChange, repoID, *ids);
}

// Yields one pair of stack id and commit per membership, so a change that sits in two stacks
// appears twice. The commit is the change's current one, not the copy kept in stack_changes, which
// may be older.
Result<std::vector<std::pair<int64_t, std::string>>> Store::ListStackMembersAtCommits(
    int64_t repoID, const std::vector<std::string>& commitIDs) {
  using Member = std::pair<int64_t, std::string>;
  if (commitIDs.empty()) return std::vector<Member>{};
  auto ids = base::json::Encode(base::json::Json(commitIDs));
  if (!ids) return Fail(Wrap("list stack members at commits", ids.error()));
  return QueryAll<Member>(
      db_, "list stack members at commits", "scan member", "iterate members",
      "SELECT sc.stack_id, c.current_commit_id FROM changes c JOIN stack_changes sc ON sc.change_id = c.id "
      "WHERE c.repo_id = ?1 AND c.current_commit_id IN (SELECT value FROM json_each(?2))",
      [](const Stmt& st) {
        return Member{st.Int(0), st.Text(1)};
      },
      repoID, *ids);
}

// Answers which of the given commits the repository knows, as a change's current commit or as a
// stored revision. Given a, b and c, where a is current and b is only a revision, the result holds
// a and b. DISTINCT drops repeats in the input, and the order is not set.
Result<std::vector<std::string>> Store::ListRecordedCommits(int64_t repoID,
                                                            const std::vector<std::string>& commitIDs) {
  if (commitIDs.empty()) return std::vector<std::string>{};
  auto ids = base::json::Encode(base::json::Json(commitIDs));
  if (!ids) return Fail(Wrap("list recorded commits", ids.error()));
  return QueryAll<std::string>(
      db_, "list recorded commits", "scan commit", "iterate commits",
      // A change's current commit is read once for all values; a revision is looked up by its
      // commit, which is unique.
      "SELECT DISTINCT j.value FROM json_each(?2) j WHERE j.value IN (SELECT current_commit_id FROM "
      "changes WHERE repo_id = ?1) OR EXISTS (SELECT 1 FROM change_revisions r JOIN changes c ON "
      "c.id = r.change_id WHERE r.jj_commit_id = j.value AND c.repo_id = ?1)",
      [](const Stmt& st) { return st.Text(0); }, repoID, *ids);
}

Status Store::SetStackChanges(int64_t stackID, const std::vector<int64_t>& changeIDs, int64_t createdAt) {
  // SQLite does not nest BEGIN, so a transaction the caller already opened is joined and left for
  // the caller to finish. Otherwise tx stays filled, and an early return below rolls back through
  // its destructor, so a stack is not left half rewritten.
  std::optional<Tx> tx;
  if (!db_.InTransaction()) {
    auto begun = Tx::Begin(db_, true);
    if (!begun) return Fail(Wrap("set stack changes", begun.error()));
    tx.emplace(std::move(*begun));
  }
  auto ids = base::json::Encode(base::json::Json(changeIDs));
  if (!ids) return Fail(Wrap("set stack changes", ids.error()));
  // Members that are not in the new list go first. An empty list makes NOT IN true for each row,
  // so the stack is emptied and the loop below does nothing.
  if (auto st = Write(db_, "set stack changes",
                      "DELETE FROM stack_changes WHERE stack_id = ?1 AND change_id NOT IN "
                      "(SELECT value FROM json_each(?2))",
                      stackID, *ids);
      !st)
    return st;
  // Positions restart at 1 and follow the list, and existing members are moved as well. A repeated
  // id ends at its last place: 7, 9, 7 gives 9 position 2 and 7 position 3. An id without a
  // changes row uses up a number but inserts nothing.
  int64_t position = 0;
  for (int64_t changeID : changeIDs) {
    ++position;
    if (auto st = Write(
            db_, "set stack changes",
            "INSERT INTO stack_changes (stack_id, change_id, jj_change_id, commit_id, position, created_at) "
            "SELECT ?1, c.id, c.jj_change_id, c.current_commit_id, ?2, ?3 FROM changes c WHERE c.id = ?4 "
            "ON CONFLICT(stack_id, change_id) DO UPDATE SET position = excluded.position, "
            "jj_change_id = excluded.jj_change_id, commit_id = excluded.commit_id",
            stackID, position, createdAt, changeID);
        !st)
      return st;
  }
  // Commits only the transaction begun here; inside the caller's, the new order takes effect when
  // the caller commits.
  if (tx) return tx->Commit();
  return {};
}

// ---- sessions, links and provenance ----

Status Store::UpsertObservedSession(const Session& s) {
  // A later observation only fills what an earlier one left blank.
  return Write(
      db_, "upsert observed session",
      "INSERT INTO sessions (id, created_at, command, cwd, vorn_version, source, repo_root) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
      "command = CASE WHEN TRIM(COALESCE(sessions.command, '')) = '' THEN excluded.command "
      "ELSE sessions.command END, "
      "cwd = CASE WHEN TRIM(COALESCE(sessions.cwd, '')) = '' THEN excluded.cwd ELSE sessions.cwd END, "
      "vorn_version = CASE WHEN TRIM(COALESCE(sessions.vorn_version, '')) = '' THEN excluded.vorn_version "
      "ELSE sessions.vorn_version END, "
      "source = CASE WHEN TRIM(COALESCE(sessions.source, '')) = '' THEN excluded.source "
      "ELSE sessions.source END, "
      "repo_root = CASE WHEN TRIM(COALESCE(sessions.repo_root, '')) = '' THEN excluded.repo_root "
      "ELSE sessions.repo_root END",
      s.ID, s.CreatedAt, s.Command, s.Cwd, s.VORNVersion, s.Source, s.RepoRoot);
}

// Links the sessions one by one and records the provenance of each link. Repeating the call adds
// no second link, since existing ones are skipped. No transaction is opened, so outside a caller's
// transaction the sessions handled before a failure stay written.
Status Store::WriteChangeSessions(int64_t changeID, const std::vector<std::string>& sessionIDs,
                                  int64_t createdAt) {
  for (const auto& id : sessionIDs) {
    if (id.empty()) continue;
    auto st = Write(db_, "insert change session",
                    "INSERT INTO change_sessions (change_id, session_id, created_at) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(change_id, session_id) DO NOTHING",
                    changeID, id, createdAt);
    if (!st) return st;
    if (auto p = WriteChangeSessionProvenance(changeID, id, createdAt); !p) return p;
  }
  return {};
}

// Records which agents, providers and models stood behind a session at the time of the call.
// Requests stored later are not covered until it runs again, which is harmless: combinations
// already present are skipped.
Status Store::WriteChangeSessionProvenance(int64_t changeID, std::string_view sessionID, int64_t createdAt) {
  constexpr std::string_view kList = "list change session provenance sources";
  constexpr std::string_view kIter = "iterate change session provenance sources";
  // The LEFT JOIN gives a session without requests one row, with an empty provider and model, so
  // it still gets a provenance record. A session id that is not in the table gives no rows, and
  // the call succeeds without writing.
  auto rows = db_.Prepare(
      "SELECT s.id, s.command, s.source, s.process_name, COALESCE(r.provider, ''), COALESCE(r.model, '') "
      "FROM sessions s LEFT JOIN requests r ON r.session_id = s.id WHERE s.id = ?1 "
      "ORDER BY r.created_at ASC, r.id ASC");
  if (!rows) return Fail(Wrap(kList, rows.error()));
  if (auto b = rows->Bind(1, sessionID); !b) return Fail(Wrap(kList, b.error()));
  // Prepared once and run again per row. Many requests with the same resolved tool, provider and
  // model collapse into one record, and because the rows come oldest first, the earliest request
  // supplies its source and process name.
  auto insert = db_.Prepare(
      "INSERT INTO change_session_provenance (change_id, session_id, agent_tool, provider, model_id, source, "
      "process_name, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(change_id, session_id, agent_tool, provider, model_id) DO NOTHING");
  if (!insert) return Fail(Wrap("insert change session provenance", insert.error()));

  for (bool first = true;; first = false) {
    auto row = rows->Step();
    if (!row) return Fail(Wrap(first ? kList : kIter, row.error()));
    // The loop's only successful way out: the source rows are used up.
    if (!*row) return {};
    agentprovenance::Source src;
    src.SessionID = rows->Text(0);
    src.Command = rows->Text(1);
    src.Source = rows->OptText(2);
    src.ProcessName = rows->OptText(3);
    src.Provider = rows->Text(4);
    src.ModelID = rows->Text(5);
    src.CreatedAt = createdAt;
    const agentprovenance::Record rec = agentprovenance::Resolve(src);
    // SQLite refuses new bindings on a statement that has run and was not reset, so this has to
    // come before BindAll from the second row on.
    insert->Reset();
    auto st = insert->BindAll(changeID, rec.SessionID, rec.AgentTool, rec.Provider, rec.ModelID, rec.Source,
                              rec.ProcessName, rec.CreatedAt);
    if (st) st = insert->Run();
    if (!st) return Fail(Wrap("insert change session provenance", st.error()));
  }
}

// ---- doctor counts ----

Result<int64_t> Store::CountCursorSessions() {
  // Uses the same exact match on source as the cursor filter of the ledger, so both count the same
  // sessions. COUNT yields a row even for an empty table; the fallback of 0 merely satisfies the
  // optional.
  auto n = db_.QueryInt("SELECT COUNT(*) FROM sessions WHERE source = ?1", "cursor");
  if (!n) return Fail(Wrap("count cursor sessions", n.error()));
  return n->value_or(0);
}

Result<int64_t> Store::CountCursorMessages() {
  auto n = db_.QueryInt("SELECT COUNT(*) FROM cursor_messages");
  if (!n) return Fail(Wrap("count cursor messages", n.error()));
  return n->value_or(0);
}

// Fills out in three passes over the agent's sessions: the summary row, the recorded token counts,
// and the bodies of responses without counts. On an error out may hold the results of the passes
// already done, so callers should use it only after success.
Status Store::AgentLedgerSummary(std::string_view agent, storage::AgentLedgerSummary& out) {
  // The namespace is spelled out because inside this method the bare name means the method itself.
  // Clearing first keeps values of an earlier call from leaking into the totals.
  out = storage::AgentLedgerSummary{};
  out.Agent = std::string(agent);
  if (agent != "codex" && agent != "claude" && agent != "cursor")
    return Fail("unsupported agent " + base::Quote(agent));

  // The shared head of the three queries, naming the agent's sessions m. Its filter has ?1 as its
  // sole parameter, even where the word occurs twice, so a single Bind is enough for each query.
  const std::string matching =
      "WITH m AS (SELECT * FROM sessions WHERE " + std::string(LedgerFilter(agent)) + ") ";
  // One row of four separate answers: the most recent non-empty cwd, the number of sessions, the
  // number of distinct places, and the latest time seen. A place is the repo_root, or the cwd
  // where that is blank: two sessions under /r and one without a root in /t count as 2.
  const std::string summary =
      matching +
      "SELECT "
      "(SELECT cwd FROM m WHERE COALESCE(cwd, '') <> '' "
      " ORDER BY COALESCE(last_seen_at, ended_at, created_at) DESC LIMIT 1), "
      "(SELECT COUNT(DISTINCT id) FROM m), "
      "(SELECT COUNT(DISTINCT CASE WHEN COALESCE(repo_root, '') <> '' THEN repo_root ELSE cwd END) FROM m), "
      "(SELECT MAX(COALESCE(last_seen_at, ended_at, created_at)) FROM m)";
  const std::string prefix = "agent ledger summary " + std::string(agent);
  {
    auto st = db_.Prepare(summary);
    if (!st) return Fail(Wrap(prefix, st.error()));
    if (auto b = st->Bind(1, agent); !b) return Fail(Wrap(prefix, b.error()));
    auto row = st->Step();
    if (!row) return Fail(Wrap(prefix, row.error()));
    // With no matching session the row still comes, holding NULL and zero counts, so Filepath
    // becomes empty and LastSeenAt has no value.
    if (*row) {
      out.Filepath = st->Text(0);
      out.Calls = st->Int(1);
      out.Files = st->Int(2);
      out.LastSeenAt = st->OptInt(3);
    }
  }

  // The recorded counts, summed here: SQL's SUM fails the whole query on an overflow.
  {
    auto st =
        db_.Prepare(matching +
                    "SELECT COALESCE(p.input_tokens, 0), COALESCE(p.output_tokens, 0) "
                    "FROM m JOIN requests r ON r.session_id = m.id JOIN responses p ON p.request_id = r.id");
    if (!st) return Fail(Wrap(prefix, st.error()));
    if (auto b = st->Bind(1, agent); !b) return Fail(Wrap(prefix, b.error()));
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(Wrap(prefix, row.error()));
      if (!*row) break;
      // A missing count was read as 0, so a response with 10 input tokens and no output count adds
      // 10. Both additions saturate, so huge stored values stop at the limit instead of wrapping.
      out.Tokens = SaturatingAdd(out.Tokens, SaturatingAdd(st->Int(0), st->Int(1)));
    }
  }

  // agentLedgerMissingTokens: responses whose counts were never filled in.
  constexpr std::string_view kMissing = "agent ledger missing tokens";
  // Both counts must be NULL. A response with just one of them was already added above, and taking
  // its body too would count it twice.
  auto st = db_.Prepare(matching +
                        "SELECT p.response_body FROM m JOIN requests r ON r.session_id = m.id "
                        "JOIN responses p ON p.request_id = r.id "
                        "WHERE p.input_tokens IS NULL AND p.output_tokens IS NULL");
  if (!st) return Fail(Wrap(kMissing, st.error()));
  if (auto b = st->Bind(1, agent); !b) return Fail(Wrap(kMissing, b.error()));
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(first ? kMissing : "iterate missing token responses", row.error()));
    if (!*row) break;
    // The bodies are read and parsed one row at a time, so memory holds one body rather than the
    // whole set. A body in which no usage is found adds 0.
    const Usage u = responseBodyUsage(st->Bytes(0));
    out.Tokens = SaturatingAdd(out.Tokens, u.Sum());
  }
  return {};
}

}  // namespace vorn::storage
