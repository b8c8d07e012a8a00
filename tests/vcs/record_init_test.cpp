// Initialisation, identity, the exclude line, the base of a new stack and change lookup, on
// real repositories in a temporary home.
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "base/files.h"
#include "base/strings.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/commit_record.h"
#include "vcs/repo_init.h"
#include "vcs/revision.h"
#include "vcs/stack_naming.h"
#include "vcs/store.h"
#include "vornconfig/config.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

// Gives each test its own temporary home, a git repository inside it and a service, so nothing
// stored by one test reaches another. Within a test the state does carry over: the saved config,
// the exclude file, the branches and the store all keep what earlier steps did, so the steps
// cannot be reordered freely.
class RecordInit : public ::testing::Test {
 protected:
  // An absent file reads as "<missing>", which keeps it apart from an empty one.
  std::string Exclude() {
    return base::files::ReadFile(repo.Dir() + "/.git/info/exclude").value_or("<missing>");
  }
  std::string ConfigPath() { return home.VornHome() + "/config.json"; }
  // Each call generates an id of its own. A test that needs the same trailer again must keep the
  // returned message.
  std::string Stamped(const std::string& subject) {
    auto id = GenerateRevisionID();
    return StampRevisionTrailer(subject, *id);
  }

  // The order of these members matters: the repository's path is built from home, so home has to
  // be constructed first and, as members go in reverse, destroyed last.
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
  Service svc = NewService();
};

TEST_F(RecordInit, InitWithoutIdentityThenAgain) {
  // Git has no user name or email here and the options are empty and not interactive. Init still
  // succeeds, but saves no identity and so creates no config file.
  auto first = InitAtPath(svc, {}, repo.Dir(), InitOptions{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->Initialized);
  EXPECT_FALSE(first->IdentityApplied);
  EXPECT_EQ(first->Repo.RootPath, repo.Dir());
  EXPECT_FALSE(base::files::Exists(ConfigPath()));
  // The newline in front makes this match a whole line that comes after an earlier one, so
  // ".vorn/" as the tail of another pattern would not pass.
  EXPECT_NE(Exclude().find("\n.vorn/\n"), std::string::npos) << Exclude();

  // The "/." spells the same directory another way. It must lead to the record made by the first
  // call, which is why Initialized is false and the lookup with the plain path succeeds.
  auto second = InitAtPath(svc, {}, repo.Dir() + "/.", InitOptions{});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->Initialized);
  auto initialized = isRepoInitializedByIdentity(second->Repo.GitCommonDir, repo.Dir());
  ASSERT_TRUE(initialized);
  EXPECT_TRUE(*initialized);

  auto outside = InitAtPath(svc, {}, home.Tmp(), InitOptions{});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("not a git repository: ")) << outside.error().message;
}

TEST_F(RecordInit, IdentityFromGitSavedOnceAndPrompts) {
  repo.Git("config", "user.name", "Ada Lovelace");
  repo.Git("config", "user.email", "ada@example.com");
  auto r = InitAtPath(svc, {}, repo.Dir(), InitOptions{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->IdentityApplied);
  auto cfg = vornconfig::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->User.Name, "Ada Lovelace");
  EXPECT_EQ(cfg->User.Email, "ada@example.com");
  // IdentityApplied tells of a change made by this call, not that an identity exists: the config
  // already holds Ada, so the second run has nothing to apply.
  auto again = InitAtPath(svc, {}, repo.Dir(), InitOptions{});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->IdentityApplied);

  // Both options given: nothing is printed or asked, even when interactive.
  std::istringstream none("");
  std::ostringstream quiet;
  // The options win over the saved Ada, and " Grace " comes back trimmed. The input stream is
  // empty, so a prompt would have met the end of input.
  auto given =
      ensureIdentity(svc, {}, repo.Dir(), InitOptions{" Grace ", "grace@example.com", true, &none, &quiet});
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->name, "Grace");
  EXPECT_TRUE(given->applied);
  EXPECT_EQ(quiet.str(), "");

  // Interactive without options: the notice, then prompts offering the saved identity.
  home.Set("NO_COLOR", "1");
  // The blank first line accepts the offered Grace, and the second line replaces the saved email.
  // NO_COLOR keeps escape codes out of the labels, so the output can be compared exactly.
  std::istringstream in("\nnew@example.com\n");
  std::ostringstream out;
  auto asked = ensureIdentity(svc, {}, repo.Dir(), InitOptions{"", "", true, &in, &out});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->name, "Grace");
  EXPECT_EQ(asked->email, "new@example.com");
  // The two prompts run together because the line ends after the answers are in the input stream,
  // not written to the output.
  EXPECT_EQ(out.str(), "Your config is stored in " + vornconfig::DisplayPath() +
                           "\nand by initializing with vorn you share your email with vorn.\n\n"
                           "vorn name [Grace]: vorn email [grace@example.com]: ");

  std::istringstream empty("");
  std::ostringstream sink;
  // A name can come from git or from the saved config, so both must go before the prompt has
  // nothing to offer. The empty input then ends in an error instead of another question.
  repo.Git("config", "--unset", "user.name");
  ASSERT_TRUE(base::files::Remove(ConfigPath()));
  auto missing = ensureIdentity(svc, {}, repo.Dir(), InitOptions{"", "", true, &empty, &sink});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "vorn name is required");
}

TEST_F(RecordInit, ExcludeLine) {
  const std::string path = repo.Dir() + "/.git/info/exclude";
  // The file has no newline at its end. One must be added first, or the result would be the single
  // pattern "*.log.vorn/".
  ASSERT_TRUE(base::files::WriteAtomic(path, "*.log", 0644));
  ASSERT_TRUE(ensureVORNInternalIgnored(svc, {}, repo.Dir()));
  EXPECT_EQ(Exclude(), "*.log\n.vorn/\n");
  // A line that matches once trimmed counts as present, and the file is then left as it was, even
  // without a newline at its end.
  ASSERT_TRUE(base::files::WriteAtomic(path, "a\n  .vorn/  \nb", 0644));
  ASSERT_TRUE(ensureVORNInternalIgnored(svc, {}, repo.Dir()));
  EXPECT_EQ(Exclude(), "a\n  .vorn/  \nb");
  ASSERT_TRUE(base::files::Remove(path));
  ASSERT_TRUE(ensureVORNInternalIgnored(svc, {}, repo.Dir()));
  EXPECT_EQ(Exclude(), ".vorn/\n");
}

TEST_F(RecordInit, EnsureReadyRepo) {
  // Unlike InitAtPath, a directory outside a repository is no error here: the call succeeds with
  // Prepared false and an empty root.
  auto outside = EnsureReadyRepo(svc, {}, home.Tmp());
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_FALSE(outside->Prepared);
  EXPECT_EQ(outside->Repo.RootPath, "");

  // Writing the file also makes the directory to start from. The root that comes back must be the
  // repository's, not "sub".
  repo.Write("sub/x.txt", "x");
  auto fresh = EnsureReadyRepo(svc, {}, repo.Dir() + "/sub");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->Prepared);
  EXPECT_TRUE(fresh->Initialized);
  EXPECT_EQ(fresh->Repo.RootPath, repo.Dir());

  auto ready = EnsureReadyRepo(svc, {}, repo.Dir());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->Prepared);
  EXPECT_FALSE(ready->Initialized);
  EXPECT_EQ(ready->Repo.RootPath, repo.Dir());
  EXPECT_EQ(ready->Repo.GitDir, repo.Dir() + "/.git");

  auto repair = RepairWorkflow(svc, {});  // the test's working directory is no repository
  // The JSON shape differs for the two empty lists: "actions" stays as a null, while "warnings" is
  // left out altogether.
  auto json = ToJSON(RepairResult{ready->Repo, std::nullopt, {}});
  EXPECT_TRUE(json["actions"].is_null());
  EXPECT_FALSE(json.contains("warnings"));
  EXPECT_EQ(json["repo"]["RootPath"], repo.Dir());
  (void)repair;
}

TEST_F(RecordInit, RevisionExists) {
  std::string head = repo.Commit("one");
  repo.Branch("topic");
  EXPECT_TRUE(RevisionExists(svc, {}, repo.Dir(), "topic"));
  // There is no branch origin/topic. The name resolves because "refs/heads/" and then "origin/"
  // are dropped, which leaves topic.
  EXPECT_TRUE(RevisionExists(svc, {}, repo.Dir(), "refs/heads/origin/topic"));
  EXPECT_TRUE(RevisionExists(svc, {}, repo.Dir(), head));
  EXPECT_TRUE(RevisionExists(svc, {}, repo.Dir(), "HEAD"));
  EXPECT_FALSE(RevisionExists(svc, {}, repo.Dir(), "  "));
  EXPECT_FALSE(RevisionExists(svc, {}, repo.Dir(), "nope"));
  // Git itself would read this as an option rather than a revision, so a selector like it must be
  // answered with false.
  EXPECT_FALSE(RevisionExists(svc, {}, repo.Dir(), "--all"));
}

TEST_F(RecordInit, BaseOfANewStack) {
  std::string first = repo.Commit("one");
  std::string second = repo.Commit("two");
  auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
  ASSERT_TRUE(info);

  // On the base: the parent is the base commit; no parent falls back to what main resolves to.
  auto on_main = resolveStagedCommitStack(svc, {}, *info, "main", first);
  ASSERT_TRUE(on_main) << on_main.error().message;
  EXPECT_EQ(on_main->BaseRef, "main");
  EXPECT_EQ(on_main->BaseCommitID, first);
  // An ID of 0 marks a stack that has no stored row yet; compare the stored one at the end of this
  // test.
  EXPECT_EQ(on_main->ID, 0);
  EXPECT_EQ(on_main->Status, "draft");
  auto root = resolveStagedCommitStack(svc, {}, *info, "main", "");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->BaseCommitID, second);

  // A stored authoring base: develop when it resolves, else HEAD.
  info->AuthoringBase = "origin/develop";
  // BaseRef still says develop, without "origin/", although no such branch exists. Only the commit
  // falls back to HEAD, which is second.
  auto no_develop = resolveStagedCommitStack(svc, {}, *info, "feature/x", first);
  ASSERT_TRUE(no_develop);
  EXPECT_EQ(no_develop->BaseRef, "develop");
  EXPECT_EQ(no_develop->BaseCommitID, second);
  EXPECT_EQ(no_develop->Name, "x");
  // Now develop resolves to first, and that wins although second is passed as the parent: off the
  // base branch, the parent does not set the base commit.
  repo.Git("branch", "develop", first);
  auto with_develop = resolveStagedCommitStack(svc, {}, *info, "feature/x", second);
  ASSERT_TRUE(with_develop);
  EXPECT_EQ(with_develop->BaseCommitID, first);
  // A name with a leading dash could be taken by git as an option. It is not resolved, and the
  // base commit falls back to HEAD without an error.
  info->AuthoringBase = "-develop";
  auto refused = resolveStagedCommitStack(svc, {}, *info, "feature/y", first);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->BaseCommitID, second);

  // A retired internal base is replaced by a branch at its commit: plain names first, then
  // the default branch, then stack bookmarks; ties by the smaller name.
  repo.Git("branch", "vorn/base/main", first);
  repo.Git("branch", "feature/stacked", first);
  info->AuthoringBase = "vorn/base/main";
  // develop and feature/stacked both sit at first, and develop wins as a plain name. main is no
  // candidate, since it points to second.
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/base/main"), "develop");
  repo.Git("branch", "alpha", first);
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/base/main"), "alpha");
  repo.Git("branch", "-D", "alpha", "develop");
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/base/main"), "feature/stacked");
  // As the default branch, feature/stacked now ranks above chore/zz, although chore/zz is the
  // smaller name.
  info->DefaultBranch = "feature/stacked";
  repo.Git("branch", "chore/zz", first);
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/base/main"), "feature/stacked");
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/draft/Update README"), "feature/update-readme");
  // No branch is called vorn/edit/none, so there is no commit to match, and with the default
  // branch unset the answer is main.
  info->DefaultBranch.reset();
  EXPECT_EQ(publicStackBaseRef(svc, {}, *info, "vorn/edit/none"), "main");

  // A stored stack comes back as stored: its base is not recomputed.
  {
    auto store = openStore();
    ASSERT_TRUE(store);
    auto repo_id = upsertRepo(*store, *info);
    ASSERT_TRUE(repo_id);
    StackInfo s;
    s.Name = "x";
    s.BookmarkName = "feature/x";
    s.BaseRef = "release";
    s.BaseCommitID = "abc";
    s.Status = "closed";
    ASSERT_TRUE(upsertStackInfo(*store, *repo_id, s));
    (void)store->Close();
  }
  // "release" is no branch here and "abc" is no commit, so a recomputed base would show at once.
  // The closed status does not stop the stack from being found.
  auto stored = resolveStagedCommitStack(svc, {}, *info, "feature/x", first);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->ID, 0);
  EXPECT_EQ(stored->BaseRef, "release");
  EXPECT_EQ(stored->Status, "closed");
}

// Every field a stack is written with comes back when its branch is resolved again.
TEST_F(RecordInit, AStoredStackComesBackWithEveryField) {
  std::string first = repo.Commit("one");
  auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
  ASSERT_TRUE(info);
  // The values all differ, so two columns swapped on the way in or out would make the comparison
  // fail.
  StackInfo s;
  s.Name = "widgets";
  s.BookmarkName = "feature/widgets";
  s.BaseRef = "release";
  s.BaseCommitID = first;
  s.HeadChangeID = "change-1";
  s.HeadCommitID = "head-1";
  s.RemoteName = "upstream";
  s.RemoteRef = "refs/heads/feature/widgets";
  s.GitHubPRURL = "https://github.com/o/r/pull/7";
  s.Status = "open";
  {
    auto store = openStore();
    ASSERT_TRUE(store);
    auto repo_id = upsertRepo(*store, *info);
    ASSERT_TRUE(repo_id);
    auto id = upsertStackInfo(*store, *repo_id, s);
    ASSERT_TRUE(id) << id.error().message;
    // The id is known only after the insert. It is copied back so that the comparison covers it
    // too.
    s.ID = *id;
    (void)store->Close();
  }
  auto got = resolveStagedCommitStack(svc, {}, *info, "feature/widgets", first);
  ASSERT_TRUE(got) << got.error().message;
  // A field added to StackInfo is checked only once it is filled above and listed in this tuple.
  auto fields = [](const StackInfo& x) {
    return std::tuple(x.ID, x.Name, x.BookmarkName, x.BaseRef, x.BaseCommitID, x.HeadChangeID, x.HeadCommitID,
                      x.RemoteName, x.RemoteRef, x.GitHubPRURL, x.Status);
  };
  EXPECT_EQ(fields(*got), fields(s));
}

TEST_F(RecordInit, RecordAndLookUpChanges) {
  std::string plain = repo.Commit("no trailer here");
  auto info = svc.ResolveVORNRepoAtPath({}, repo.Dir());
  ASSERT_TRUE(info);
  auto none = RecordGitCommit(svc, {}, *info, plain, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "commit " + plain.substr(0, 7) + " has no VORN revision trailer");
  EXPECT_EQ(RecordGitCommit(svc, {}, *info, "  ", {}).error().message, "commit oid required");

  // A message of the trailer alone: the trailer is the description. The file list is null
  // for an empty commit.
  std::string trailer_only = Stamped("");
  // Nothing is staged, so git would refuse this commit without --allow-empty. That also gives the
  // empty file list.
  repo.Git("commit", "-q", "--allow-empty", "-m", trailer_only);
  std::string head = repo.Head();
  auto recorded = RecordGitCommit(svc, {}, *info, head, {});
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(recorded->Change.Description, base::TrimSpace(trailer_only));
  // The commit has a parent, but that parent carries no trailer. Its commit id is not used in
  // place of a change id here, unlike in the lookup of plain below.
  EXPECT_FALSE(recorded->Change.ParentChangeID.has_value());
  EXPECT_TRUE(recorded->Change.Files.empty());
  ASSERT_TRUE(recorded->Stack.has_value());
  EXPECT_EQ(recorded->Stack->BookmarkName, "main");
  EXPECT_NE(recorded->Stack->ID, 0);

  auto from_db = commitResultFromDB(svc, {}, *info, head);
  ASSERT_TRUE(from_db) << from_db.error().message;
  EXPECT_EQ(from_db->Change.ChangeID, recorded->Change.ChangeID);
  ASSERT_TRUE(from_db->Stack.has_value());
  EXPECT_EQ(from_db->Stack->HeadCommitID.value_or(""), head);

  // Lookup from git alone.
  repo.Write("w.txt", "w");
  repo.Git("add", "w.txt");
  std::string id = recorded->Change.ChangeID;
  std::string child_msg = Stamped("child");
  repo.Git("commit", "-q", "-m", child_msg);
  std::string child = repo.Head();
  // "@" stands for the working copy and has the fixed id "working". "@-" is the commit below it,
  // which is HEAD itself and not HEAD's parent.
  auto working = CurrentChange(svc, {}, repo.Dir(), "@");
  ASSERT_TRUE(working);
  EXPECT_EQ(working->ChangeID, "working");
  EXPECT_TRUE(working->Files.empty());
  auto parent = CurrentChange(svc, {}, repo.Dir(), "@-");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->CommitID, child);
  EXPECT_EQ(parent->ParentChangeID.value_or(""), id);
  EXPECT_EQ(parent->Files, std::vector<std::string>{"w.txt"});
  // A change id leads to the commit whose trailer holds it: head, although child is now the newest
  // commit.
  auto by_id = CurrentChange(svc, {}, repo.Dir(), id);
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ(by_id->CommitID, head);
  auto by_plain = CurrentChange(svc, {}, repo.Dir(), plain);
  ASSERT_TRUE(by_plain);
  EXPECT_EQ(by_plain->ChangeID, plain);  // no trailer: the commit id stands in
  auto unknown = CurrentChange(svc, {}, repo.Dir(), "zzz");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("resolve commit zzz: ")) << unknown.error().message;
  auto option = CurrentChange(svc, {}, repo.Dir(), "--all");
  ASSERT_FALSE(option);
  EXPECT_EQ(gitChangeBySelector(svc, {}, repo.Dir(), " ").error().message, "revision selector is required");
}

}  // namespace
