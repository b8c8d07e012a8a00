/*
 * Checks, in throwaway git repositories, that changes missing from the store are found again
 * through the revision id in commit messages, and that agent sessions credited with a commit's
 * hunks get tied to its change. The store tests share a path: CommitWith makes a commit carrying
 * an id, Record enters it in the store, and Exec damages rows where a test wants them healed. Rows
 * and ChangeCommit then read the outcome with plain SQL on a store opened anew. Two tests also
 * require that a call with nothing to do leaves no database file, so neither may resolve the
 * repository before checking that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "capture/matcher/hunk_link.h"
#include "storage/db.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/commit_record.h"
#include "vcs/push_services.h"
#include "vcs/repo_init.h"
#include "vcs/revision.h"
#include "vcs/store.h"
#include "version/version.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::capture::matcher::HunkLink;
using vorn::test::GitRepo;

namespace {

// An id of the shape vorn makes (22 characters, the last one of four), named by its tag.
std::string ID(const std::string& tag) { return tag + std::string(21 - tag.size(), 'x') + "A"; }

// Rows of a query, columns joined with "|".
std::vector<std::string> Rows(const std::string& sql) {
  std::vector<std::string> out;
  auto db = storage::Open();
  EXPECT_TRUE(db) << db.error().text();
  // EXPECT lets the function run on, and ASSERT can't be used where a value is returned, so each
  // failure needs its own early return before the result is dereferenced.
  if (!db) return out;
  auto st = db->Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return out;
  for (;;) {
    auto more = st->Step();
    EXPECT_TRUE(more) << more.error().text();
    if (!more || !*more) break;
    std::string row;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      if (i) row += "|";
      row += st->OptText(i).value_or("NULL");
    }
    out.push_back(row);
  }
  return out;
}

// A failed ASSERT leaves only this helper, not the test that called it; the calling test carries
// on with its rows unchanged.
void Exec(const std::string& sql) {
  auto db = storage::Open();
  ASSERT_TRUE(db) << db.error().text();
  auto ok = db->Exec(sql);
  ASSERT_TRUE(ok) << ok.error().text();
}

// Members are built in the order they are declared: home has to stay above repo, whose path comes
// from home.Root().
class PushStoreTest : public ::testing::Test {
 protected:
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  Service svc = NewService();

  RepoInfo Info() {
    auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : RepoInfo{};
  }
  void Record(const std::string& sha) {
    RepoInfo info = Info();
    PendingCommitContext pending{info.RootPath, info.GitCommonDir, ""};
    auto r = RecordGitCommit(svc, {}, info, sha, pending);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The file is named after the subject, so each subject within a test should differ to give git
  // something new to commit. The blank line puts the trailer in a last paragraph of its own.
  std::string CommitWith(const std::string& subject, const std::string& id) {
    repo.Write(subject + ".txt", subject + "\n");
    return repo.Commit(subject + "\n\n" + RevisionTrailerLine(id));
  }
  // Gives "" when no change has the id, which tests use to mean "not recorded"; a row whose commit
  // is null would read "NULL" instead.
  std::string ChangeCommit(const std::string& id) {
    auto rows = Rows("SELECT current_commit_id FROM changes WHERE jj_change_id = '" + id + "'");
    return rows.empty() ? "" : rows.front();
  }
  bool DBExists() {
    auto path = storage::DefaultDBPath();
    return path && base::files::Exists(*path);
  }
};

TEST_F(PushStoreTest, RecoversMovedAndDeletedRevisions) {
  std::string c1 = CommitWith("one", ID("moved"));
  std::string c2 = CommitWith("two", ID("same"));
  std::string c3 = CommitWith("three", ID("deleted"));
  // A commit that only a remote-tracking branch still has.
  repo.BareRemote();
  repo.CheckoutNew("feature");
  std::string c4 = CommitWith("four", ID("remote"));
  repo.Git("push", "-q", "origin", "feature");
  // Git refuses to delete the branch that is checked out, so main has to come back first.
  repo.Checkout("main");
  repo.Git("branch", "-q", "-D", "feature");
  for (const auto& c : {c1, c2, c3}) Record(c);

  // The row stays but points at a well-formed id that no commit here has, so recovery must move it
  // back to c1.
  Exec(
      "UPDATE changes SET current_commit_id = '0123456789abcdef0123456789abcdef01234567' "
      "WHERE jj_change_id = '" +
      ID("moved") + "'");
  // The stack rows go first because their subquery finds them through the changes row, which the
  // last statement removes.
  Exec("DELETE FROM stack_changes WHERE change_id IN (SELECT id FROM changes WHERE jj_change_id = '" +
       ID("deleted") + "'); DELETE FROM change_revisions WHERE jj_commit_id = '" + c3 +
       "'; DELETE FROM changes WHERE jj_change_id = '" + ID("deleted") + "'");
  // Without this check a delete that matched nothing would let the later comparison with c3 pass
  // with no recovery done.
  ASSERT_EQ(ChangeCommit(ID("deleted")), "");

  int restored = -1;
  // Ids are trimmed and blank ones skipped. The unknown id yields an error yet doesn't stop the
  // work: "deleted" and "remote" come after it and are still restored. With "moved" that makes 3,
  // while "same" was already right and isn't counted.
  auto st = RecoverMissingRevisions(
      svc, {}, Info(),
      {ID("moved"), " " + ID("same") + " ", ID("nowhere"), "  ", ID("deleted"), ID("remote")}, restored);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "find revision " + ID("nowhere") + ": no matching commit");
  EXPECT_EQ(restored, 3);
  EXPECT_EQ(ChangeCommit(ID("moved")), c1);
  EXPECT_EQ(ChangeCommit(ID("same")), c2);
  EXPECT_EQ(ChangeCommit(ID("deleted")), c3);
  EXPECT_EQ(ChangeCommit(ID("remote")), c4);

  // Everything in place: nothing to count, no error.
  restored = -1;
  auto again = RecoverMissingRevisions(svc, {}, Info(),
                                       {ID("moved"), ID("same"), ID("deleted"), ID("remote")}, restored);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(restored, 0);
}

TEST_F(PushStoreTest, RecoveryWithoutIdsOrRepositoryRow) {
  // The commit does carry the id asked for below, so the zero count there comes from the
  // repository having no row, not from a failed search.
  CommitWith("one", ID("a"));
  RepoInfo bare;  // resolving would open the store itself
  bare.RootPath = repo.Dir();
  bare.GitCommonDir = repo.Dir() + "/.git";
  int restored = -1;
  ASSERT_TRUE(RecoverMissingRevisions(svc, {}, bare, {}, restored));
  EXPECT_EQ(restored, 0);
  EXPECT_FALSE(DBExists());
  // An unknown repository restores nothing and records nothing.
  ASSERT_TRUE(RecoverMissingRevisions(svc, {}, Info(), {ID("a")}, restored));
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(ChangeCommit(ID("a")), "");
}

TEST_F(PushStoreTest, FindsTheNewestCommitOfATrailerLiterally) {
  CommitWith("old", ID("a"));
  std::string amended = CommitWith("newer copy", ID("a"));
  std::string dotted = CommitWith("dotted", ID("a.b"));
  auto found = findCommitByRevisionID(svc, {}, repo.Dir(), ID("a"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, amended);
  auto batch = findCommitsByRevisionIDs(svc, {}, repo.Dir(), {ID("a"), ID("a.b"), ID("zz")});
  ASSERT_TRUE(batch) << batch.error().text();
  // The batch leaves an unmatched id out of the map, whereas the single lookup succeeds with an
  // empty string.
  EXPECT_EQ(*batch, (std::map<std::string, std::string>{{ID("a"), amended}, {ID("a.b"), dotted}}));
  // "." is no wildcard: "a.x..." would match "axx..." as a pattern.
  auto missing = findCommitByRevisionID(svc, {}, repo.Dir(), ID("a.x"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

HunkLink Link(const std::string& commit, const std::string& session, int tier, const std::string& authorship,
              const std::string& tool = "claude") {
  HunkLink l;
  // Link("c1", ...) gives "c1:src/app.ts:1-3"; the commit is what stands before the first colon.
  l.HunkID = commit.empty() ? "no-colon-here" : commit + ":src/app.ts:1-3";
  l.SessionID = session;
  l.Tier = tier;
  l.Authorship = authorship;
  l.Tool = tool;
  return l;
}

// Only tiers 1 and 2 with authorship exactly "agent" count, so "Agent" is dropped. Of the twelve
// links three pairs remain: c2 with s1, c1 with s2, and c1 with s1. Commits keep the order of
// their first kept link, and names are trimmed.
TEST(AgentSessionsByCommitTest, KeepsAgentTiersOnceInOrder) {
  std::vector<HunkLink> links = {
      Link("c2", "s1", 1, "agent", " claude "),
      Link("c1", " s2 ", 2, "agent", "codex"),
      Link("c1", "s3", 0, "human"),
      Link("c1", "s4", 3, "unknown"),
      Link("c1", "s5", 3, "agent"),
      Link("c1", "s6", 1, "human"),
      Link("c1", "s7", 1, "Agent"),
      Link("c2", "s1", 2, "agent", "other"),  // same pair: the first link's tool stays
      Link("", "s8", 1, "agent"),             // no ":" in the hunk id
      Link(" ", "s9", 1, "agent"),            // blank commit id
      Link("c1", "  ", 1, "agent"),           // blank session
      Link("c1", "s1", 1, "agent", "cursor"),
  };
  auto got = agentSessionsByCommit(links);
  EXPECT_EQ(got.order, (std::vector<std::string>{"c2", "c1"}));
  ASSERT_EQ(got.sessions["c2"].size(), 1u);
  EXPECT_EQ(got.sessions["c2"][0].sessionID, "s1");
  EXPECT_EQ(got.sessions["c2"][0].tool, "claude");
  ASSERT_EQ(got.sessions["c1"].size(), 2u);
  EXPECT_EQ(got.sessions["c1"][0].sessionID, "s2");
  EXPECT_EQ(got.sessions["c1"][0].tool, "codex");
  // s1 appears under both commits, since duplicates are judged by commit and session together.
  EXPECT_EQ(got.sessions["c1"][1].sessionID, "s1");
  EXPECT_EQ(got.sessions["c1"][1].tool, "cursor");
  EXPECT_EQ(got.sessions.size(), 2u);
}

TEST_F(PushStoreTest, AttachesAgentSessionsToRecordedChanges) {
  std::string c1 = CommitWith("one", ID("one"));
  std::string c2 = CommitWith("two", ID("two"));
  std::string c3 = CommitWith("three", ID("three"));  // never recorded
  Record(c1);
  Record(c2);

  std::vector<HunkLink> links = {
      Link(c1, "s-a", 1, "agent", "claude"), Link(c1, "s-b", 2, "agent", "codex"),
      Link(c1, "s-h", 1, "human"),           Link(c1, "s-u", 3, "unknown"),
      Link(c1, "s-t0", 0, "agent"),          Link(c1, "s-t3", 3, "agent"),
      Link("", "s-x", 1, "agent"),           Link(c3, "s-c3", 1, "agent"),
  };
  for (int i = 0; i < 30; ++i) {
    char name[8];
    // Zero padding makes text order equal number order, which the sorted query below relies on.
    snprintf(name, sizeof name, "m%02d", i);
    links.push_back(Link(c2, name, 1, "agent", "cursor"));
  }
  auto count = AttachSessionsFromHunkLinks({}, Info(), links);
  ASSERT_TRUE(count) << count.error().text();
  // Two sessions for c1 plus 25 of the 30 for c2, the most one commit takes; c3 adds none because
  // it has no change.
  EXPECT_EQ(*count, 27);

  auto linked = [&](const std::string& id) {
    return Rows(
        "SELECT cs.session_id FROM change_sessions cs JOIN changes c ON c.id = cs.change_id "
        "WHERE c.jj_change_id = '" +
        id + "' ORDER BY cs.session_id");
  };
  EXPECT_EQ(linked(ID("one")), (std::vector<std::string>{"s-a", "s-b"}));
  std::vector<std::string> first25;
  for (int i = 0; i < 25; ++i) {
    char name[8];
    snprintf(name, sizeof name, "m%02d", i);
    first25.push_back(name);
  }
  EXPECT_EQ(linked(ID("two")), first25);
  // Links that are filtered out, over the limit or on an unrecorded commit must not leave a
  // session row behind either.
  EXPECT_TRUE(
      Rows("SELECT id FROM sessions WHERE id IN ('s-c3','s-h','s-u','s-t0','s-t3','s-x','m25')").empty());
  std::string root = Info().RootPath;
  // A session created from a link takes both its command and its source from the link's tool, and
  // both directories from the repository root.
  EXPECT_EQ(Rows("SELECT command, cwd, vorn_version, source, repo_root FROM sessions WHERE id = 's-b'"),
            std::vector<std::string>{"codex|" + root + "|" + version::Current() + "|codex|" + root});

  // Pairs linked before count again.
  auto again = AttachSessionsFromHunkLinks({}, Info(), links);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 27);
  EXPECT_EQ(linked(ID("one")).size(), 2u);
}

TEST(AttachSessionsTest, NoAgentLinksOpenNoStore) {
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  std::string c = repo.Commit("one");
  RepoInfo info;
  info.RootPath = repo.Dir();
  // One link fails on authorship and the other on tier, so nothing is left to attach and the store
  // need not be opened.
  auto count = AttachSessionsFromHunkLinks({}, info, {Link(c, "s", 1, "human"), Link(c, "t", 3, "agent")});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  auto path = storage::DefaultDBPath();
  ASSERT_TRUE(path);
  EXPECT_FALSE(base::files::Exists(*path));
}

TEST(HunkLinkJSONTest, KeysInOrderAndOmissions) {
  // Initialised by position, so reordering the struct's fields would shift these values. Empty
  // strings are left out of the JSON, but a zero tier or confidence is still written.
  HunkLink human{"c:src/app.ts:1-12", "", "", 0, 0, "human", "", ""};
  auto text = base::json::Encode(capture::matcher::ToJSON(human));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"hunkID":"c:src/app.ts:1-12","tier":0,"confidence":0,"authorship":"human"})");

  HunkLink agent{"c:a.go:1-3", "sess", "fp", 2, 0.75, "agent", "codex", "gpt-5"};
  text = base::json::Encode(capture::matcher::ToJSON(agent));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"hunkID":"c:a.go:1-3","sessionID":"sess","eventFingerprint":"fp","tier":2,)"
                   R"("confidence":0.75,"authorship":"agent","tool":"codex","model":"gpt-5"})");

  auto parsed = base::json::Parse(*text);
  ASSERT_TRUE(parsed);
  auto back = capture::matcher::HunkLinkFromJSON(*parsed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->SessionID, "sess");
  EXPECT_EQ(back->EventFingerprint, "fp");
  EXPECT_EQ(back->Tier, 2);
  // 0.75 has an exact binary form, so it survives the trip through text unchanged.
  EXPECT_DOUBLE_EQ(back->Confidence, 0.75);
  EXPECT_EQ(back->Model, "gpt-5");

  // The text is valid JSON, so the refusal comes from the decoder: a tier given as a string is an
  // error, not a zero.
  auto wrong = base::json::Parse(R"({"hunkID":"x","tier":"1"})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(capture::matcher::HunkLinkFromJSON(*wrong));
}

}  // namespace
