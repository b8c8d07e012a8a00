// The Store over a real vorn.db in a temp home, checked through SQL on a second connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/writer.h"
#include "storage_test_util.h"
#include "support/temp_home.h"

namespace vorn::storage {
namespace {

using namespace testutil;

// Test base that drives the Store on one connection and reads or seeds rows on another, raw_.
// Because the two connections are separate, a check on raw_ sees a Store write only once it has
// been committed. The Add helpers write minimal rows and report a failure themselves, so the tests
// can use the returned ids directly.
class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp at once, and gtest then skips the test body but still runs
  // TearDown. The members set up so far may therefore be only part of the three.
  void SetUp() override {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    // The connection moves into the Store here, so the local db must not be used afterwards. This
    // is also why raw_ has to be opened separately below.
    auto s = NewStore(std::move(*db));
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
    auto path = DefaultDBPath();
    ASSERT_TRUE(path);
    // Opened after Open and NewStore have succeeded, so the tables already exist when the first
    // raw_ statement is prepared.
    raw_ = Raw(*path);
  }
  void TearDown() override {
    // Empty when SetUp stopped early, in which case there is nothing to close. Otherwise the
    // result of Close is checked, so a failed close fails the test instead of being lost in a
    // destructor.
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }

  // Dereferences the optional without a check. That holds in test bodies, which run only after
  // SetUp has filled it.
  Store& store() { return *store_; }

  // Sets both timestamps to the same value. Returns 0 if the upsert fails: the failure is recorded
  // with EXPECT, since ASSERT cannot be used in a function that returns a value.
  int64_t AddRepo(const std::string& root, const std::string& commonDir, int64_t at = 100) {
    Repo r;
    r.RootPath = root;
    r.GitCommonDir = commonDir;
    r.Backend = "git";
    r.CreatedAt = at;
    r.UpdatedAt = at;
    auto id = store().UpsertRepo(r);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  // The repository must already have a row, because changes carry a foreign key to it. First seen
  // and updated times start equal, so a test that wants them to differ must upsert or update
  // again.
  int64_t AddChange(int64_t repo, const std::string& jj, const std::string& commit, int64_t at = 100) {
    Change c;
    c.RepoID = repo;
    c.JJChangeID = jj;
    c.CurrentCommitID = commit;
    c.Description = "change " + jj;
    c.Status = "open";
    c.FirstSeenAt = at;
    c.UpdatedAt = at;
    auto id = store().UpsertChange(c);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  // Uses the bookmark as the display name too and always sets the base ref to "main", which tests
  // that rename base refs rely on. Head, remote and pull request fields are left absent.
  int64_t AddStack(int64_t repo, const std::string& bookmark, int64_t at = 100) {
    Stack s;
    s.RepoID = repo;
    s.Name = bookmark;
    s.BookmarkName = bookmark;
    s.BaseRef = "main";
    s.BaseCommitID = "base";
    s.Status = "open";
    s.CreatedAt = at;
    s.UpdatedAt = at;
    auto id = store().UpsertStack(s);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  // An ASSERT that fails in here leaves only this helper, and the calling test carries on. An
  // absent source or root is passed on as absent, not as an empty text.
  void AddSession(const std::string& id, const std::string& command, std::optional<std::string> source = {},
                  std::optional<std::string> root = {}, const std::string& cwd = "/work/r",
                  int64_t at = 100) {
    Session s;
    s.ID = id;
    s.CreatedAt = at;
    s.Command = command;
    s.Cwd = cwd;
    s.VORNVersion = "test";
    s.Source = std::move(source);
    s.RepoRoot = std::move(root);
    auto st = store().UpsertObservedSession(s);
    ASSERT_TRUE(st) << st.error().message;
  }

  // A request with a response; NULL token counts when tokens is absent.
  void AddExchange(const std::string& session, const std::string& req, int64_t at,
                   const std::string& provider, std::optional<std::string> model,
                   const std::string& body = "{}", std::optional<std::pair<int, int>> tokens = std::nullopt,
                   int cacheRead = 0) {
    // Inserted by plain SQL on raw_, not through the Store, so tests choose the exact column
    // values. A missing model is bound as NULL. The session row must be added first.
    auto r = raw_.Run(
        "INSERT INTO requests (id, session_id, created_at, provider, endpoint, method, model, request_body, "
        "request_headers) VALUES (?1, ?2, ?3, ?4, '/v1/messages', 'POST', ?5, X'', '{}')",
        req, session, at, provider, model);
    ASSERT_TRUE(r) << r.error().message;
    // Both stay empty when no tokens are given and are then bound as NULL. The ledger tests depend
    // on this, since a response body is read only when both counts are NULL.
    std::optional<int64_t> in, out;
    if (tokens) {
      in = tokens->first;
      out = tokens->second;
    }
    // The id is derived from the request, so "r1" gets the response "resp-r1". ?3 is used twice,
    // which makes creation and completion the same moment. The cache count is stored as 0, not
    // NULL, even when the other two counts are absent.
    auto p = raw_.Run(
        "INSERT INTO responses (id, request_id, created_at, completed_at, status_code, response_body, "
        "response_headers, is_streaming, duration_ms, input_tokens, output_tokens, cache_read_tokens) "
        "VALUES (?1, ?2, ?3, ?3, 200, ?4, '{}', 0, 1, ?5, ?6, ?7)",
        "resp-" + req, req, at, Blob{body}, in, out, static_cast<int64_t>(cacheRead));
    ASSERT_TRUE(p) << p.error().message;
  }

  // The summary is filled through an out parameter. If the call fails, the failure is recorded and
  // whatever is in out is still returned, so later checks in the same test may fail as well.
  storage::AgentLedgerSummary Ledger(const std::string& agent) {
    storage::AgentLedgerSummary out;
    auto st = store().AgentLedgerSummary(agent, out);
    EXPECT_TRUE(st) << st.error().message;
    return out;
  }

  // Members are destroyed in reverse order, so being first keeps the temp home in place until raw_
  // and the Store have let go of the database file. Keep it above them.
  test::TempHome home_;
  std::optional<Store> store_;
  DB raw_;
};

// ---- repositories ----

TEST_F(StoreTest, WorktreesOfOneRepositoryShareOneRow) {
  int64_t first = AddRepo("/src/app", "/src/app/.git", 100);
  // The common dir differs from the first only by surrounding white space, so it matches once
  // trimmed. The row keeps the first root path and creation time 100, and only the update time
  // moves, to 200.
  int64_t second = AddRepo("/src/app-wt", "  /src/app/.git \n", 200);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Rows(raw_, "SELECT id, root_path, git_common_dir, created_at, updated_at FROM repos"),
            std::vector<std::string>{std::to_string(first) + "|/src/app|/src/app/.git|100|200"});

  // A blank common dir makes the trimmed root the identity.
  int64_t other = AddRepo(" /src/other ", "   ");
  EXPECT_NE(other, first);
  // Blank after trimming, the common dir is replaced by the root " /src/other ", itself stored
  // without its spaces.
  EXPECT_EQ(One(raw_, "SELECT git_common_dir FROM repos WHERE id = " + std::to_string(other)), "/src/other");
}

TEST_F(StoreTest, UpsertRepoKeepsJJBackendAndAbsentAuthoringBase) {
  Repo r;
  r.RootPath = "/src/app";
  r.GitCommonDir = "/src/app/.git";
  r.Backend = "git";
  r.DefaultRemote = "origin";
  r.DefaultBranch = "main";
  r.AuthoringBase = "origin/main";
  r.RemoteURL = "https://example.invalid/app.git";
  r.CreatedAt = r.UpdatedAt = 100;
  auto id = store().UpsertRepo(r);
  ASSERT_TRUE(id) << id.error().message;
  // Set behind the Store's back, so that the next upsert, which still says "git", can show that a
  // stored "jj" is not overwritten.
  ASSERT_TRUE(raw_.Run("UPDATE repos SET backend = 'jj' WHERE id = ?1", *id));

  // A later upsert without the optional values clears them, except the authoring base.
  Repo later;
  later.RootPath = "/src/app";
  later.GitCommonDir = "/src/app/.git";
  later.Backend = "git";
  later.CreatedAt = later.UpdatedAt = 300;
  ASSERT_EQ(store().UpsertRepo(later).value_or(0), *id);
  // The default remote, default branch and remote URL were absent in the second upsert and are now
  // NULL. The authoring base was absent too but survives, and created_at stays 100 although 300
  // was passed.
  EXPECT_EQ(One(raw_,
                "SELECT backend, default_remote, default_branch, authoring_base_ref, remote_url, created_at, "
                "updated_at FROM repos"),
            "jj|NULL|NULL|origin/main|NULL|100|300");

  // An empty base is stored as an empty text, not as NULL.
  ASSERT_TRUE(store().SetRepoAuthoringBase(*id, "", 400));
  // quote() renders an empty text as '' and a NULL as NULL, so the two cannot be confused in the
  // joined output.
  EXPECT_EQ(One(raw_, "SELECT quote(authoring_base_ref), updated_at FROM repos"), "''|400");
  // An optional that holds an empty text counts as a given value, unlike the absent one in the
  // previous upsert, and must be stored as a text.
  later.AuthoringBase = "";
  later.UpdatedAt = 500;
  ASSERT_TRUE(store().UpsertRepo(later));
  EXPECT_EQ(One(raw_, "SELECT quote(authoring_base_ref) FROM repos"), "''");

  auto found = store().FindRepoByRoot("/src/app");
  // The outer test asks whether the lookup ran, the inner one whether it found a row. A miss is a
  // success holding an empty optional, so both are needed before the double dereference below.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Backend, "jj");
  EXPECT_EQ((*found)->AuthoringBase, std::optional<std::string>(""));
  EXPECT_FALSE((*found)->DefaultRemote.has_value());
  EXPECT_EQ((*found)->GitCommonDir, "/src/app/.git");
}

TEST_F(StoreTest, UpsertRepoPrefersCommonDirMatchOverRootMatch) {
  // Two rows of the same repository inserted by racing processes, and a stale row at the root.
  ASSERT_TRUE(
      raw_.Exec("INSERT INTO repos (id, root_path, backend, created_at, updated_at, git_common_dir) VALUES "
                "(1, '/a', 'git', 1, 900, '/elsewhere/.git'),"
                "(2, '/b', 'git', 1, 100, '/repo/.git'),"
                "(3, '/c', 'git', 1, 200, '/repo/.git')"));
  Repo r;
  r.RootPath = "/a";
  r.GitCommonDir = "/repo/.git";
  r.Backend = "git";
  r.CreatedAt = r.UpdatedAt = 1000;
  // Row 1 matches by root and has the latest update time, 900, but a common dir match wins over
  // it. Of rows 2 and 3, which share the common dir, row 3 is newer with 200 against 100.
  EXPECT_EQ(store().UpsertRepo(r).value_or(0), 3);
  // The upsert chose an existing row, so nothing was added, and the duplicates left by the race
  // were not merged either.
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM repos"), "3");
}

TEST_F(StoreTest, FindRepoByIdentity) {
  ASSERT_TRUE(
      raw_.Exec("INSERT INTO repos (id, root_path, backend, created_at, updated_at, git_common_dir) VALUES "
                "(1, '/b', 'git', 1, 100, '/repo/.git'),"
                "(2, '/c', 'git', 1, 200, '/repo/.git'),"
                "(3, '/d', 'git', 1, 300, '/d/.git')"));
  // An empty want means that no row may be found. Arguments are the raw texts handed to the
  // lookup, blanks included.
  struct Case {
    std::string commonDir, root;
    std::optional<int64_t> want;
  } cases[] = {
      {"/repo/.git", "/d", 2},      // common dir first, most recently updated of two
      {" /repo/.git\t", "", 2},     // arguments are trimmed
      {"/nowhere/.git", "/d", 3},   // no common dir row: by root
      {"", " /b ", 1},              // no common dir: by trimmed root
      {"/nowhere/.git", "/x", {}},  // nothing matches
      {"  ", "  ", {}},             // both blank
  };
  for (const auto& c : cases) {
    auto r = store().FindRepoByIdentity(c.commonDir, c.root);
    ASSERT_TRUE(r) << r.error().message;
    // Turns the found row into an optional id so that hits and misses go through one comparison. A
    // miss where a row was wanted, or the reverse, then fails like a wrong id does.
    EXPECT_EQ(r->has_value() ? std::optional<int64_t>((*r)->ID) : std::nullopt, c.want)
        << c.commonDir << " / " << c.root;
  }
}

TEST_F(StoreTest, ListReposNewestFirst) {
  AddRepo("/one", "/one/.git", 100);
  AddRepo("/two", "/two/.git", 300);
  // Inserted last but with the middle time, so neither insertion order nor its reverse gives the
  // expected list.
  AddRepo("/three", "/three/.git", 200);
  auto repos = store().ListRepos();
  ASSERT_TRUE(repos);
  std::vector<std::string> roots;
  for (const auto& r : *repos) roots.push_back(r.RootPath);
  EXPECT_EQ(roots, (std::vector<std::string>{"/two", "/three", "/one"}));
}

TEST_F(StoreTest, InitializedRepos) {
  ASSERT_TRUE(store().RecordInitializedRepo("/b", 100));
  ASSERT_TRUE(store().RecordInitializedRepo("/a", 100));
  ASSERT_TRUE(store().RecordInitializedRepo("/c", 50));
  ASSERT_TRUE(store().RecordInitializedRepo("/c", 100));  // only updated_at moves
  EXPECT_EQ(One(raw_, "SELECT created_at, updated_at FROM initialized_repos WHERE root_path = '/c'"),
            "50|100");
  // The fallback in value_or is the opposite of the wanted answer here and in the next line, so a
  // failed call cannot pass as a correct one. Paths are compared exactly, and a trailing slash
  // makes another path.
  EXPECT_EQ(store().IsInitializedRepo("/a").value_or(false), true);
  EXPECT_EQ(store().IsInitializedRepo("/a/").value_or(true), false);
  auto list = store().ListInitializedRepos();
  ASSERT_TRUE(list);
  std::vector<std::string> roots;
  for (const auto& r : *list) roots.push_back(r.RootPath);
  // All three rows have updated_at 100, /c through its second call, so the path alone decides the
  // order. /b was recorded before /a to make sure insertion order does not.
  EXPECT_EQ(roots, (std::vector<std::string>{"/a", "/b", "/c"}));  // ties by root
}

// ---- changes ----

TEST_F(StoreTest, UpsertChangeKeepsFirstSeen) {
  int64_t repo = AddRepo("/r", "/r/.git");
  Change c;
  c.RepoID = repo;
  c.JJChangeID = "rev1";
  c.CurrentCommitID = "c1";
  c.Description = "first";
  c.ParentChangeID = "rev0";
  c.Status = "open";
  c.FirstSeenAt = 100;
  c.UpdatedAt = 100;
  auto id = store().UpsertChange(c);
  ASSERT_TRUE(id);
  c.CurrentCommitID = "c2";
  c.Description = "amended";
  // An absent parent on a later upsert clears the stored "rev0" to NULL instead of keeping it.
  c.ParentChangeID.reset();
  // Must be ignored, since the row already exists: first_seen_at stays 100 while the commit,
  // description and updated_at take the new values.
  c.FirstSeenAt = 999;
  c.UpdatedAt = 200;
  ASSERT_EQ(store().UpsertChange(c).value_or(0), *id);
  EXPECT_EQ(
      Rows(raw_,
           "SELECT current_commit_id, description, parent_change_id, first_seen_at, updated_at FROM changes"),
      std::vector<std::string>{"c2|amended|NULL|100|200"});

  // Moves the commit and updated_at only. The row is still found by its JJChangeID afterwards,
  // with the parent still empty.
  ASSERT_TRUE(store().UpdateChangeCommitID(*id, "c3", 300));
  auto found = store().FindChangeByJJChangeID(repo, "rev1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->CurrentCommitID, "c3");
  EXPECT_EQ((*found)->UpdatedAt, 300);
  EXPECT_FALSE((*found)->ParentChangeID.has_value());
}

TEST_F(StoreTest, FindChangeByCommitIDPicksNewest) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t other = AddRepo("/o", "/o/.git");
  AddChange(repo, "old", "same", 100);
  // Added between an older and a middle one, so the right answer can come only from comparing
  // times, not from the first or last row.
  int64_t newest = AddChange(repo, "new", "same", 300);
  AddChange(repo, "mid", "same", 200);
  // Newer than all the others but in another repository. It would win with 900 if the lookup did
  // not filter by repository.
  AddChange(other, "elsewhere", "same", 900);
  auto c = store().FindChangeByCommitID(repo, "same");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->ID, newest);
  EXPECT_EQ((*c)->JJChangeID, "new");
  auto none = store().FindChangeByCommitID(repo, "missing");
  // Finding nothing is a success with an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, ChangeRevisionIsWrittenOncePerCommit) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t a = AddChange(repo, "a", "c1");
  int64_t b = AddChange(repo, "b", "c2");
  ChangeRevision rev{0, a, "c1", "op1", R"(["x.go"])", 100};
  ASSERT_TRUE(store().WriteChangeRevision(rev));
  // Same change and commit with a new operation id. The call succeeds but the stored row keeps
  // "op1", because the first write for a commit stands.
  rev.JJOperationID = "op2";
  ASSERT_TRUE(store().WriteChangeRevision(rev));
  rev.ChangeID = b;  // same commit under another change: nothing happens, no error
  auto st = store().WriteChangeRevision(rev);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(
      Rows(raw_, "SELECT change_id, jj_commit_id, jj_operation_id, changed_files_json FROM change_revisions"),
      std::vector<std::string>{std::to_string(a) + "|c1|op1|[\"x.go\"]"});
}

// ---- stacks ----

TEST_F(StoreTest, AddChangeToStackAppendsOnce) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t stack = AddStack(repo, "feature");
  int64_t a = AddChange(repo, "A", "ca");
  int64_t b = AddChange(repo, "B", "cb");
  // The stack is empty, so this change gets position 1, and the next one gets position 2.
  ASSERT_TRUE(store().AddChangeToStack(stack, a, 100));
  ASSERT_TRUE(store().AddChangeToStack(stack, b, 200));
  ASSERT_TRUE(store().UpdateChangeCommitID(a, "ca2", 250));
  ASSERT_TRUE(store().AddChangeToStack(stack, a, 300));  // refreshes the copies only
  // A keeps position 1 and creation time 100 although it was added again at 300. Only its commit
  // id copy changed, from "ca" to "ca2".
  EXPECT_EQ(
      Rows(raw_,
           "SELECT change_id, position, jj_change_id, commit_id, created_at FROM stack_changes ORDER BY id"),
      (std::vector<std::string>{std::to_string(a) + "|1|A|ca2|100", std::to_string(b) + "|2|B|cb|200"}));

  // An unknown change adds nothing and is no error.
  auto st = store().AddChangeToStack(stack, 9999, 400);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM stack_changes"), "2");

  int64_t c = AddChange(repo, "C", "cc");
  ASSERT_TRUE(store().AddChangeToStack(stack, c, 500));
  // Position 3 follows the two real members, so the unknown change used up no position.
  EXPECT_EQ(One(raw_, "SELECT position FROM stack_changes WHERE change_id = " + std::to_string(c)), "3");
}

TEST_F(StoreTest, ListChangesByStackIDOrdersByPositionThenRow) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t stack = AddStack(repo, "feature");
  int64_t a = AddChange(repo, "A", "ca");
  int64_t b = AddChange(repo, "B", "cb");
  // C is inserted first at position 2 below although A has the lower change id. An order by change
  // id would give A before C, so the expected B, C, A shows that the tie is broken by the stack
  // row.
  int64_t c = AddChange(repo, "C", "cc");
  // Two processes that raced to the same position: the tie goes to the older row.
  ASSERT_TRUE(
      raw_.Exec("INSERT INTO stack_changes (stack_id, change_id, position, created_at) VALUES "
                "(" +
                std::to_string(stack) + ", " + std::to_string(c) +
                ", 2, 1),"
                "(" +
                std::to_string(stack) + ", " + std::to_string(a) +
                ", 2, 1),"
                "(" +
                std::to_string(stack) + ", " + std::to_string(b) + ", 1, 1)"));
  auto list = store().ListChangesByStackID(stack);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& ch : *list) ids.push_back(ch.JJChangeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(StoreTest, SetStackChangesMakesTheListExactly) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t other_repo = AddRepo("/o", "/o/.git");
  int64_t stack = AddStack(repo, "feature");
  int64_t other = AddStack(repo, "other");
  int64_t a = AddChange(repo, "A", "ca");
  int64_t b = AddChange(repo, "B", "cb");
  int64_t c = AddChange(repo, "C", "cc");
  // Serves the lookup by commits further down. Once B has moved to "cb2", this is the one change
  // still at "cb", and it must not show up for the first repository.
  AddChange(other_repo, "X", "cb");  // the same commit id in another repository
  ASSERT_TRUE(store().AddChangeToStack(stack, a, 100));
  ASSERT_TRUE(store().AddChangeToStack(stack, b, 200));
  ASSERT_TRUE(store().AddChangeToStack(other, b, 200));

  // B moves first, A leaves, C joins; a kept member keeps its creation time. The other stack
  // and the change rows stay.
  ASSERT_TRUE(store().UpdateChangeCommitID(b, "cb2", 250));
  // Positions come from the order of the list, so B takes 1 and C takes 2. B keeps its creation
  // time 200 and gets the refreshed commit id, while C is new and takes 300.
  ASSERT_TRUE(store().SetStackChanges(stack, {b, c}, 300));
  EXPECT_EQ(
      Rows(raw_,
           "SELECT change_id, position, jj_change_id, commit_id, created_at FROM stack_changes "
           "WHERE stack_id = " +
               std::to_string(stack) + " ORDER BY position"),
      (std::vector<std::string>{std::to_string(b) + "|1|B|cb2|200", std::to_string(c) + "|2|C|cc|300"}));
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM stack_changes WHERE stack_id = " + std::to_string(other)), "1");
  // A, B, C and X are all still there. Leaving a stack removes the membership row, not the change.
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM changes"), "4");

  auto listing = store().ListStacksByChangeID(b);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].BookmarkName, "feature");
  EXPECT_EQ((*listing)[1].BookmarkName, "other");

  // "cc" finds C and "cb2" finds B. "missing" matches nothing, and "cb" exists only in the other
  // repository, so two changes remain of four ids.
  auto at = store().ListChangesAtCommits(repo, {"cc", "cb2", "missing", "cb"});
  ASSERT_TRUE(at) << at.error().message;
  std::vector<std::string> ids;
  for (const auto& ch : *at) ids.push_back(ch.JJChangeID);
  // Sorted because this check is about which changes are found, not about the order they are
  // returned in.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C"}));
  // An empty list of commits is valid input and gives an empty result.
  EXPECT_TRUE(store().ListChangesAtCommits(repo, {})->empty());

  // An empty list is a real instruction to clear the stack, not a request to leave it as it is.
  ASSERT_TRUE(store().SetStackChanges(stack, {}, 400));
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM stack_changes WHERE stack_id = " + std::to_string(stack)), "0");
}

TEST_F(StoreTest, UpsertStackKeepsCreatedAtAndClearsAbsentOptionals) {
  int64_t repo = AddRepo("/r", "/r/.git");
  Stack s;
  s.RepoID = repo;
  s.Name = "feature";
  s.BookmarkName = "feature";
  s.BaseRef = "main";
  s.BaseCommitID = "b1";
  s.HeadChangeID = "H";
  s.HeadCommitID = "hc";
  s.RemoteName = "origin";
  s.RemoteRef = "refs/heads/feature";
  s.GitHubPRURL = "https://example.invalid/pr/1";
  s.Status = "open";
  s.CreatedAt = s.UpdatedAt = 100;
  auto id = store().UpsertStack(s);
  ASSERT_TRUE(id);
  // Another name but the same repository and bookmark, which are what identify the stack, so the
  // upsert below returns the same id. Creation time 100 is kept, and the head, remote and pull
  // request values left out here become NULL.
  Stack later;
  later.RepoID = repo;
  later.Name = "renamed";
  later.BookmarkName = "feature";
  later.BaseRef = "develop";
  later.BaseCommitID = "b2";
  later.Status = "merged";
  later.CreatedAt = later.UpdatedAt = 200;
  ASSERT_EQ(store().UpsertStack(later).value_or(0), *id);
  EXPECT_EQ(
      One(raw_,
          "SELECT name, base_ref, base_commit_id, head_change_id, head_commit_id, remote_name, remote_ref, "
          "github_pr_url, status, created_at, updated_at FROM stacks"),
      "renamed|develop|b2|NULL|NULL|NULL|NULL|NULL|merged|100|200");

  AddStack(repo, "other", 150);
  // Touches only stacks of this repository whose base is "develop". The other stack is based on
  // "main" and so keeps both its base and its update time of 150.
  ASSERT_TRUE(store().RenameStackBaseRef(repo, "develop", "trunk", 300));
  ASSERT_TRUE(store().MarkStackStatus(*id, "open", 400));
  auto found = store().FindStackByBookmark(repo, "feature");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->BaseRef, "trunk");
  EXPECT_EQ((*found)->Status, "open");
  EXPECT_EQ((*found)->UpdatedAt, 400);
  EXPECT_EQ(One(raw_, "SELECT base_ref, updated_at FROM stacks WHERE bookmark_name = 'other'"), "main|150");

  auto stacks = store().ListStacksByRepoID(repo);
  ASSERT_TRUE(stacks);
  ASSERT_EQ(stacks->size(), 2u);
  // feature, last updated at 400, is listed ahead of other, last updated at 150, although it was
  // created earlier.
  EXPECT_EQ((*stacks)[0].BookmarkName, "feature");
  EXPECT_EQ((*stacks)[1].BookmarkName, "other");
}

TEST_F(StoreTest, EmptyDatabaseFindsNothing) {
  // Generic because each lookup returns a different type. An ASSERT in here ends only this lambda,
  // so the remaining lookups are still checked, and the name tells which one failed.
  auto expectNone = [](const auto& r, const char* what) {
    ASSERT_TRUE(r) << what << ": " << r.error().message;
    EXPECT_FALSE(r->has_value()) << what;
  };
  expectNone(store().FindRepoByRoot("/r"), "FindRepoByRoot");
  expectNone(store().FindRepoByIdentity("/r/.git", "/r"), "FindRepoByIdentity");
  expectNone(store().FindChangeByJJChangeID(1, "x"), "FindChangeByJJChangeID");
  expectNone(store().FindChangeByCommitID(1, "x"), "FindChangeByCommitID");
  expectNone(store().FindStackByBookmark(1, "main"), "FindStackByBookmark");
  EXPECT_TRUE(store().ListRepos().value().empty());
  EXPECT_TRUE(store().ListInitializedRepos().value().empty());
  EXPECT_TRUE(store().ListStacksByRepoID(1).value().empty());
  EXPECT_TRUE(store().ListChangesByStackID(1).value().empty());
  EXPECT_FALSE(store().IsInitializedRepo("/r").value());
  EXPECT_EQ(store().CountCursorSessions().value(), 0);
  EXPECT_EQ(store().CountCursorMessages().value(), 0);
}

TEST_F(StoreTest, ValuesAreBoundNotSpliced) {
  // Pasted into the SQL text, the quote would end the literal and the rest would run as a
  // statement. Bound as a parameter, it is just a long path.
  const std::string nasty = "/r'; DROP TABLE repos; --";
  // With no common dir the root is stored in that column as well, so the awkward text passes
  // through two columns.
  int64_t repo = AddRepo(nasty, "");
  auto found = store().FindRepoByRoot(nasty);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, repo);
  EXPECT_EQ((*found)->GitCommonDir, nasty);
}

TEST_F(StoreTest, WriteFailuresCarryTheirPrefix) {
  // A change of an unknown repository breaks the foreign key.
  Change c;
  // A fresh database holds no repositories, so no row can have this id.
  c.RepoID = 42;
  c.JJChangeID = "x";
  c.CurrentCommitID = "c";
  c.Status = "open";
  auto r = store().UpsertChange(c);
  ASSERT_FALSE(r);
  // The first part names the operation and comes from the Store, the rest is SQLite's own text.
  EXPECT_EQ(r.error().message, "upsert change: FOREIGN KEY constraint failed");
}

// ---- sessions, links and provenance ----

TEST_F(StoreTest, UpsertObservedSessionFillsOnlyBlankColumns) {
  // Blank takes three forms here: spaces in cwd, an empty vorn_version and a NULL source. The
  // other columns hold values that the upsert must leave alone.
  ASSERT_TRUE(
      raw_.Exec("INSERT INTO sessions (id, created_at, command, cwd, vorn_version, source, repo_root, "
                "ended_at) VALUES ('s1', 50, 'claude', '   ', '', NULL, '/kept', 77)"));
  Session s;
  s.ID = "s1";
  s.CreatedAt = 999;
  s.Command = "codex";
  s.Cwd = "/new/cwd";
  s.VORNVersion = "v2";
  s.Source = "claude";
  s.RepoRoot = "/new/root";
  s.EndedAt = 1;  // never written
  ASSERT_TRUE(store().UpsertObservedSession(s));
  // Only cwd, vorn_version and source were filled from the new values. The command, repo_root,
  // created_at and ended_at are those of the first insert, even though the upsert carried others.
  EXPECT_EQ(
      One(raw_, "SELECT created_at, command, cwd, vorn_version, source, repo_root, ended_at FROM sessions"),
      "50|claude|/new/cwd|v2|claude|/kept|77");

  // cwd is no longer blank after the first upsert, so this value is dropped. The first observation
  // to fill a column wins.
  s.Cwd = "/third";
  ASSERT_TRUE(store().UpsertObservedSession(s));
  EXPECT_EQ(One(raw_, "SELECT cwd FROM sessions"), "/new/cwd");

  Session fresh;
  fresh.ID = "s2";
  fresh.CreatedAt = 10;
  fresh.Command = "cursor";
  fresh.Cwd = "/c";
  fresh.VORNVersion = "v";
  ASSERT_TRUE(store().UpsertObservedSession(fresh));
  // Source and root were absent and stay NULL, while the model list and token count have starting
  // values of [] and 0.
  EXPECT_EQ(One(raw_, "SELECT source, repo_root, models_json, input_tokens FROM sessions WHERE id = 's2'"),
            "NULL|NULL|[]|0");
}

TEST_F(StoreTest, ProvenanceOfSessionWithoutRequests) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t change = AddChange(repo, "A", "ca");
  AddSession("s1", "/usr/bin/claude --resume", std::string("claude"));
  // The empty id is skipped and the repeated one gives a single link. The later call at 600
  // changes nothing, so both tables still show 500.
  ASSERT_TRUE(store().WriteChangeSessions(change, {"", "s1", "s1"}, 500));
  ASSERT_TRUE(store().WriteChangeSessions(change, {"s1"}, 600));  // repeating adds nothing
  EXPECT_EQ(Rows(raw_, "SELECT change_id, session_id, created_at FROM change_sessions"),
            std::vector<std::string>{std::to_string(change) + "|s1|500"});
  // A session with no requests still gets one provenance row, with empty texts for provider and
  // model. quote() shows that they are not NULL.
  EXPECT_EQ(Rows(raw_,
                 "SELECT session_id, agent_tool, quote(provider), quote(model_id), source, process_name, "
                 "created_at FROM change_session_provenance"),
            std::vector<std::string>{"s1|claude|''|''|claude|NULL|500"});
}

TEST_F(StoreTest, ProvenanceOfThreeRequestsOverTwoModels) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t change = AddChange(repo, "A", "ca");
  AddSession("s1", "codex exec");
  AddExchange("s1", "r3", 300, "openai", std::string("gpt-5"));
  AddExchange("s1", "r1", 100, " openai ", std::string(" gpt-5 "));  // trimmed: same key as r3
  AddExchange("s1", "r2", 200, "openai", std::nullopt);
  ASSERT_TRUE(store().WriteChangeSessions(change, {"s1"}, 700));
  // Three requests give two rows, as provider and model are what tells them apart. r1 and r3 are
  // equal once trimmed, and r2 has no model, which is stored as an empty text.
  EXPECT_EQ(Rows(raw_,
                 "SELECT agent_tool, provider, quote(model_id), created_at FROM change_session_provenance "
                 "ORDER BY id"),
            (std::vector<std::string>{"codex|openai|'gpt-5'|700", "codex|openai|''|700"}));
}

TEST_F(StoreTest, LinkBeforeSessionRowFailsAndKeepsEarlierLinks) {
  int64_t repo = AddRepo("/r", "/r/.git");
  int64_t change = AddChange(repo, "A", "ca");
  AddSession("s1", "claude");
  // Ids are handled in list order. s1 is linked, ghost has no session row and stops the call, and
  // s1b is never reached.
  auto st = store().WriteChangeSessions(change, {"s1", "ghost", "s1b"}, 500);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "insert change session: FOREIGN KEY constraint failed");
  // The link made before the failure stays, and so does its provenance row. A caller that gets
  // this error must therefore expect a partly written list.
  EXPECT_EQ(Rows(raw_, "SELECT session_id FROM change_sessions"), std::vector<std::string>{"s1"});
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM change_session_provenance"), "1");

  // Provenance of a session with no row yields nothing.
  ASSERT_TRUE(store().WriteChangeSessionProvenance(change, "ghost", 500));
  EXPECT_EQ(One(raw_, "SELECT COUNT(*) FROM change_session_provenance"), "1");
}

// ---- doctor counts and the ledger ----

TEST_F(StoreTest, CursorCounts) {
  AddSession("c1", "x", std::string("cursor"));
  AddSession("c2", "x", std::string("cursor"));
  AddSession("c3", "x", std::string("Cursor"));  // exact match only
  AddSession("k1", "claude");
  ASSERT_TRUE(
      raw_.Exec("INSERT INTO cursor_messages (id, session_id, created_at, role, text, raw_json) VALUES "
                "('m1', 'c1', 1, 'user', 'hi', X''), ('m2', 'c1', 2, 'assistant', 'yo', X''),"
                "('m3', 'k1', 3, 'user', 'x', X'')"));
  EXPECT_EQ(store().CountCursorSessions().value_or(-1), 2);
  // m3 belongs to a session of another tool and is counted all the same: messages are counted by
  // table, without a look at the session's source. The fallback -1 keeps a failed call from
  // matching.
  EXPECT_EQ(store().CountCursorMessages().value_or(-1), 3);
}

TEST_F(StoreTest, LedgerRejectsOtherAgentNames) {
  // Wrong case, a trailing space, an unlisted name and an empty one. The agent name must match
  // exactly, though the session commands it is compared with later are matched more loosely.
  for (const std::string agent : {"Codex", "claude ", "gemini", ""}) {
    storage::AgentLedgerSummary out;
    auto st = store().AgentLedgerSummary(agent, out);
    ASSERT_FALSE(st) << agent;
    EXPECT_EQ(st.error().message, "unsupported agent \"" + agent + "\"");
  }
}

TEST_F(StoreTest, LedgerOverSessionsWithoutRequests) {
  // An agent without sessions is no error. The summary carries the agent name, zeros, and an
  // absent last seen time rather than 0.
  auto none = Ledger("codex");
  EXPECT_EQ(none.Agent, "codex");
  EXPECT_EQ(none.Filepath, "");
  EXPECT_EQ(none.Calls, 0);
  EXPECT_EQ(none.Tokens, 0);
  EXPECT_EQ(none.Files, 0);
  EXPECT_FALSE(none.LastSeenAt.has_value());

  // Matches "codex" despite the directory and the capital letter. Its cwd lies below the root, and
  // it is the root that counts as its place.
  AddSession("a", "/bin/Codex", {}, std::string("/repo"), "/repo/sub", 100);
  AddSession("b", "codex", {}, std::string("/repo"), "/repo", 200);
  AddSession("c", "codex", {}, std::nullopt, "/scratch", 150);
  AddSession("d", "claude", {}, std::nullopt, "/claude-only", 900);
  // The command of these two is "node", so they can match only through process_name, one with a
  // longer name and one in capitals. f also has the newest last_seen_at but an empty cwd.
  ASSERT_TRUE(raw_.Exec(
      "INSERT INTO sessions (id, created_at, command, cwd, vorn_version, process_name, last_seen_at) "
      "VALUES ('e', 50, 'node', '/proc-match', 'v', 'codex-helper', 400),"
      "('f', 10, 'node', '', 'v', 'CODEX', 999)"));
  auto s = Ledger("codex");
  // Sessions a, b, c, e and f count, and d belongs to claude.
  EXPECT_EQ(s.Calls, 5);
  EXPECT_EQ(s.Tokens, 0);
  EXPECT_EQ(s.Files, 4);  // /repo, /scratch, /proc-match, ''
  EXPECT_EQ(s.LastSeenAt, std::optional<int64_t>(999));
  // f is newer with 999 but has no cwd to show, so e comes next with 400, ahead of b, which has
  // only its creation time of 200.
  EXPECT_EQ(s.Filepath, "/proc-match");  // the newest session with a non-empty cwd
}

TEST_F(StoreTest, LedgerTokensFromCountsAndBodies) {
  AddSession("s1", "claude", {}, std::string("/repo"));
  AddSession("other", "codex");
  // want is the sum of all token kinds found in one body. In "streamed" the last usage gives 10 +
  // 5 + 2 + 1 = 18. In "nested" the usage inside response gives 7 + 3 = 10 and the outer 1000 is
  // ignored, while "nested-empty-falls-back" turns to the outer 4 because the inner sum is 0.
  struct Body {
    std::string name, body;
    int64_t want;
  } bodies[] = {
      {"streamed",
       "event: message_start\ndata: {\"type\":\"message_start\",\"usage\":{\"input_tokens\":0}}\n\n"
       "data: {\"type\":\"ping\"}\n"
       "data:   {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":10,\"output_tokens\":5,"
       "\"cache_read_input_tokens\":2,\"cache_creation_input_tokens\":1}}\n"
       "data: {\"type\":\"message_stop\"}\ndata: [DONE]\n",
       18},
      {"nested",
       R"({"type":"response.completed","response":{"usage":{"input_tokens":7,"output_tokens":3}},"usage":{"input_tokens":1000}})",
       10},
      {"nested-empty-falls-back", R"({"response":{"usage":{"input_tokens":0}},"usage":{"input_tokens":4}})",
       4},
      {"not-json", "upstream connect error", 0},
      {"fallback-keys",
       R"({"usage":{"prompt_tokens":20,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":0},"input_tokens_details":{"cached_tokens":4}}})",
       30},
      {"zero-stops-search",
       R"({"usage":{"input_tokens":0,"prompt_tokens":50,"output_tokens":null,"completion_tokens":2.9}})", 2},
      {"cache-write-key", R"({"usage":{"cache_write_tokens":3,"cache_creation_input_tokens":100}})", 3},
  };
  int n = 0;
  // A present input_tokens of 0 ends the search, so the 50 in prompt_tokens is not used, while a
  // null output_tokens moves on to completion_tokens, where 2.9 is cut to 2. Nested cached_tokens
  // differ: the 0 in the first place is passed over for the 4 in the second, giving 20 + 6 + 4 =
  // 30.
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    // Clears the previous body, since the ledger sums over all responses of the agent. Responses
    // go first because they refer to requests.
    ASSERT_TRUE(raw_.Exec("DELETE FROM responses; DELETE FROM requests;"));
    AddExchange("s1", "r" + std::to_string(++n), 100, "anthropic", std::string("m"), b.body);
    EXPECT_EQ(Ledger("claude").Tokens, b.want);
  }

  // Stored counts give input and output only; a body is read only when both counts are NULL.
  ASSERT_TRUE(raw_.Exec("DELETE FROM responses; DELETE FROM requests;"));
  // Adds 11 + 4 = 15. Neither the 500 in its body nor the 99 cache reads may be counted, because
  // the stored counts are present.
  AddExchange("s1", "counted", 100, "anthropic", std::string("m"), R"({"usage":{"input_tokens":500}})",
              std::make_pair(11, 4), 99);
  AddExchange("s1", "body", 200, "anthropic", std::string("m"),
              R"({"usage":{"input_tokens":2,"output_tokens":1}})");
  // Belongs to a codex session, so its 200 tokens must stay out of claude's total.
  AddExchange("other", "elsewhere", 300, "openai", std::string("m"), R"({"usage":{"input_tokens":1000}})",
              std::make_pair(100, 100));
  auto s = Ledger("claude");
  // 15 from the stored counts and 2 + 1 from the body of the second response.
  EXPECT_EQ(s.Tokens, 18);
  // One, although the session made two requests: Calls counts sessions.
  EXPECT_EQ(s.Calls, 1);
  EXPECT_EQ(s.Files, 1);
}

// Counts near the 64-bit limit hold at the limit instead of overflowing (or failing the SQL sum).
TEST_F(StoreTest, LedgerTokensSaturate) {
  AddSession("s1", "claude");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string big = std::to_string(kMax);
  AddExchange("s1", "counted", 100, "anthropic", std::string("m"));
  // AddExchange takes counts as int, too narrow for this limit, so they are set afterwards. There
  // is no WHERE, which is fine only while this is the one response, so it must stay above the next
  // AddExchange.
  ASSERT_TRUE(raw_.Run("UPDATE responses SET input_tokens = ?1, output_tokens = ?1", kMax));
  // Ten more tokens on a total already at the limit, which must not wrap to a negative number.
  AddExchange("s1", "more", 200, "anthropic", std::string("m"), "{}", std::make_pair(5, 5));
  EXPECT_EQ(Ledger("claude").Tokens, kMax);

  // Bodies alone, each summing past the limit.
  ASSERT_TRUE(raw_.Exec("DELETE FROM responses; DELETE FROM requests;"));
  // Each of the three numbers is at the limit by itself, so the sum overflows within one body, and
  // adding the second body overflows again across responses.
  const std::string body = R"({"usage":{"input_tokens":)" + big + R"(,"output_tokens":)" + big +
                           R"(,"cache_read_tokens":)" + big + "}}";
  AddExchange("s1", "b1", 100, "anthropic", std::string("m"), body);
  AddExchange("s1", "b2", 200, "anthropic", std::string("m"), body);
  EXPECT_EQ(Ledger("claude").Tokens, kMax);

  // Negative counts from outside rows hold at the other end.
  ASSERT_TRUE(raw_.Exec("DELETE FROM responses; DELETE FROM requests;"));
  AddExchange("s1", "neg", 100, "anthropic", std::string("m"));
  // Input and output are both at the minimum, so their sum would fall below the range, and the
  // total must stop at the lowest value.
  ASSERT_TRUE(raw_.Run("UPDATE responses SET input_tokens = ?1, output_tokens = ?1",
                       std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(Ledger("claude").Tokens, std::numeric_limits<int64_t>::min());
}

TEST(StoreLifecycle, CloseReleasesTheHandle) {
  // Gives Open a home of its own. The fixture is not used here, since it would close the Store
  // itself in TearDown.
  test::TempHome home;
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  auto store = NewStore(std::move(*db));
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(store->db().is_open());
  auto st = store->Close();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(store->db().is_open());
  EXPECT_TRUE(store->Close());  // a second close finds nothing to release
}

TEST(StoreLifecycle, NewStoreNeedsTheSchema) {
  test::TempHome home;
  // OpenFile creates a bare database with no tables, where Open would have set up the schema.
  auto db = DB::OpenFile(home.Root() + "/empty.db");
  ASSERT_TRUE(db);
  auto store = NewStore(std::move(*db));
  ASSERT_FALSE(store);
  // The Store prepares statements when it is built, so a missing table shows up here and not at
  // the first write. The prefix names the statement that failed.
  EXPECT_EQ(store.error().message, "prepare request insert: no such table: requests");
}

}  // namespace
}  // namespace vorn::storage
