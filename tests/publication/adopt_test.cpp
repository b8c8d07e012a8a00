// The adopted publication of a push: commits recorded by the hooks `vorn init` installs, the push
// record built from git as the pre-push hook sees it, and its artifact queued in the outbox.
#include "hooks/adopt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

base::json::Json ReadJSON(const std::string& path) {
  auto v = base::json::Parse(ReadAll(path));
  EXPECT_TRUE(v) << path;
  return v ? *v : base::json::Json();
}

class AdoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    repo.BareRemote();
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
    repo.Write("a.txt", "one\n");
    first = repo.Commit("first change");
    repo.Write("b.txt", "two\n");
    head = repo.Commit("second change");
  }

  // What the pre-push script passes for a branch the remote does not have yet.
  AdoptPushOptions PushOfMain() const { return {repo.Dir(), "origin", "refs/heads/main", head, head}; }

  std::string ItemPath() const {
    return home.VornHome() + "/publish-outbox/vorn-context-" + head.substr(0, 12) + ".json";
  }

  // Links an agent session to the changes of both commits.
  void LinkSessionToBoth() {
    auto db = storage::Open();
    ASSERT_TRUE(db);
    auto store = storage::NewStore(std::move(*db));
    ASSERT_TRUE(store);
    storage::Session s;
    s.ID = "claude-session-1";
    s.CreatedAt = 10;
    s.Command = "claude";
    s.Cwd = repo.Dir();
    s.VORNVersion = "test";
    ASSERT_TRUE(store->UpsertObservedSession(s));
    std::vector<int64_t> changes;
    {
      auto ids = store->db().Prepare("SELECT id FROM changes ORDER BY id");
      ASSERT_TRUE(ids);
      while (ids->Step().value_or(false)) changes.push_back(ids->Int(0));
    }
    ASSERT_EQ(changes.size(), 2u);
    for (int64_t c : changes) ASSERT_TRUE(store->WriteChangeSessions(c, {s.ID}, 20));
    ASSERT_TRUE(store->Close());
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string first, head;
};

TEST_F(AdoptTest, QueuesTheArtifactOfThePush) {
  repo.Git("remote", "set-url", "origin", "https://ada:s3cret@example.com/org/repo.git");
  repo.Git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk");
  auto r = EnqueueAdoptedPublication({}, PushOfMain());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->Queued);
  EXPECT_EQ(r->QueueID, "vorn-context-" + head.substr(0, 12));
  EXPECT_EQ(r->QueuePath, ItemPath());
  EXPECT_EQ(FileMode(ItemPath()), 0600);
  EXPECT_EQ(FileMode(home.VornHome() + "/publish-outbox"), 0700);
  EXPECT_EQ(r->ArtifactPath, home.VornHome() + "/reviews/" + head + ".json");
  EXPECT_TRUE(fs::exists(r->ArtifactPath));

  auto item = ReadJSON(ItemPath());
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["attempts"], 0);
  EXPECT_EQ(item["attestation"]["acceptor_name"], "Ada Dev");
  EXPECT_EQ(item["attestation"]["acceptor_email"], "ada@example.com");
  const auto& a = item["artifact"];
  EXPECT_EQ(a["index_status"], "pending");
  EXPECT_EQ(a["event"], "vorn.pr");
  EXPECT_EQ(a["schema_version"], 2);
  EXPECT_EQ(a["repo"]["root_path"], repo.Dir());
  EXPECT_EQ(a["repo"]["remote_url"], "https://example.com/org/repo.git");
  EXPECT_EQ(a["repo"]["default_remote"], "origin");
  EXPECT_EQ(a["repo"]["default_branch"], "trunk");
  EXPECT_EQ(a["push"]["remote_name"], "origin");
  EXPECT_EQ(a["push"]["branch_name"], "main");
  EXPECT_EQ(a["push"]["head_commit_id"], head);
  ASSERT_EQ(a["revisions"].size(), 2u);
  EXPECT_EQ(a["revisions"][0]["commit_id"], first);
  EXPECT_EQ(a["revisions"][1]["commit_id"], head);
  EXPECT_EQ(a["revisions"][1]["files"], base::json::Json::parse(R"(["b.txt"])"));
  EXPECT_EQ(a["revisions"][1]["base_branch_name"], "trunk");
  EXPECT_EQ(a["revisions"][0]["revision_id"].get<std::string>().size(), 22u);
  // Recorded by the hooks, without sessions: the low-risk record of missing provenance.
  for (const auto& rev : a["revisions"]) {
    ASSERT_TRUE(rev.contains("review_context")) << rev.dump();
    EXPECT_EQ(rev["review_context"]["risk"],
              base::json::Json::parse(R"({"level":"low","score":20,"signals":["missing_provenance"]})"));
    EXPECT_EQ(rev["review_context"]["provenance_status"], "absent");
  }
  EXPECT_EQ(a["sessions"], base::json::Json::array());
  EXPECT_EQ(ReadAll(ItemPath()).find("s3cret"), std::string::npos);
}

TEST_F(AdoptTest, SessionOfBothRevisionsIsListedOnce) {
  LinkSessionToBoth();
  ASSERT_TRUE(EnqueueAdoptedPublication({}, PushOfMain()));
  auto a = ReadJSON(ItemPath())["artifact"];
  ASSERT_EQ(a["sessions"].size(), 1u);
  EXPECT_EQ(a["sessions"][0]["id"], "claude-session-1");
  for (const auto& rev : a["revisions"]) {
    EXPECT_EQ(rev["review_context"]["linked_session_count"], 1);
    EXPECT_EQ(rev["review_context"]["risk"]["signals"],
              base::json::Json::parse(R"(["linked_session_provenance"])"));
  }
}

TEST_F(AdoptTest, RepushKeepsOneItemAndItsTime) {
  ASSERT_TRUE(EnqueueAdoptedPublication({}, PushOfMain()));
  const auto createdAt = ReadJSON(ItemPath())["created_at"];
  ASSERT_TRUE(EnqueueAdoptedPublication({}, PushOfMain()));
  EXPECT_EQ(ReadJSON(ItemPath())["created_at"], createdAt);
  int items = 0;
  for (const auto& e : fs::directory_iterator(home.VornHome() + "/publish-outbox"))
    items += e.path().extension() == ".json";
  EXPECT_EQ(items, 1);
}

TEST_F(AdoptTest, PushRecordFromGit) {
  // A detached push: no local ref, no head id given, the branch from git (empty when detached).
  repo.Git("checkout", "-q", "--detach");
  auto detached = buildAdoptPushResult({}, {repo.Dir(), "", "HEAD", "", first + ".." + head});
  ASSERT_TRUE(detached) << detached.error().message;
  EXPECT_EQ(detached->HeadCommitID, head);
  EXPECT_FALSE(detached->Repo.BranchName);
  EXPECT_FALSE(detached->RemoteName);
  ASSERT_EQ(detached->Commits.size(), 1u);
  EXPECT_EQ(detached->Commits[0].CommitID, head);

  repo.Git("checkout", "-q", "main");
  auto onBranch = buildAdoptPushResult({}, {repo.Dir(), " origin ", "", "", ""});
  ASSERT_TRUE(onBranch);
  EXPECT_EQ(onBranch->Repo.BranchName, "main");
  EXPECT_EQ(onBranch->RemoteName, "origin");
  EXPECT_TRUE(onBranch->Commits.empty());

  EXPECT_EQ(buildAdoptPushResult({}, {"  ", "", "", "", ""}).error().message, "repo root required");
  auto bad = buildAdoptPushResult({}, {repo.Dir(), "", "", "", "--output=/tmp/x"});
  EXPECT_FALSE(bad);
  // A remote that reads as an option never reaches git: the URL stays the one resolution found.
  const std::string origin = repo.Git("remote", "get-url", "origin");
  auto option = buildAdoptPushResult({}, {repo.Dir(), "--upload-pack=x", "", head, ""});
  ASSERT_TRUE(option);
  EXPECT_EQ(option->Repo.RemoteURL, origin);
}

TEST(BranchNameFromRef, Table) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"refs/heads/main", "main"},
      {"  refs/heads/feature/x ", "feature/x"},
      {"HEAD", ""},
      {"", ""},
      {"refs/tags/v1", "refs/tags/v1"},
      {"main", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(branchNameFromRef(c.ref), c.want) << c.ref;
}

TEST(PublicationSwitches, AnyValueCounts) {
  test::TempHome home;
  EXPECT_FALSE(adoptedPublicationSuppressed());
  EXPECT_FALSE(backgroundWorkersDisabled());
  home.Set("VORN_SUPPRESS_ADOPTED_PUBLICATION", "0");
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", " ");
  EXPECT_TRUE(adoptedPublicationSuppressed());
  EXPECT_TRUE(backgroundWorkersDisabled());
}

TEST(OutboxWorker, StartsForThisPushOrLeftoverItems) {
  test::TempHome home;
  EXPECT_TRUE(shouldStartOutboxWorker(true));
  EXPECT_FALSE(shouldStartOutboxWorker(false));
  publication::Artifact a;
  a.Bundle.Push.HeadCommitID = "abc";
  ASSERT_TRUE(publication::EnqueueArtifact({}, {}, a));
  EXPECT_TRUE(shouldStartOutboxWorker(false));
  // An item file that is no item is set aside: the others still want a worker.
  test::WriteFile(home.VornHome() + "/publish-outbox/broken.json", "{", 0600);
  EXPECT_TRUE(shouldStartOutboxWorker(false));
  std::filesystem::remove_all(home.VornHome() + "/publish-outbox");
  test::WriteFile(home.VornHome() + "/publish-outbox", "not a folder", 0600);
  EXPECT_FALSE(shouldStartOutboxWorker(false));  // a status failure starts nothing
}

}  // namespace
}  // namespace vorn::hooks
