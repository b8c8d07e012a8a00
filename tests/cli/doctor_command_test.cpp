// `vorn doctor` in a repository, with state written through the packages that own it: the publish
// outbox and its retry, and the freshness of the code index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "publication/publication.h"
#include "semantic/repo_identity.h"
#include "semantic/repo_index_state.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DoctorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    repo.Write("a.txt", "a\n");
    repo.Commit("first");
  }
  test::VornResult Doctor() {
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    auto r = test::RunVorn({"doctor"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  void Queue(const std::string& head) {
    publication::Artifact a;
    a.IndexStatus = "pending";
    a.Bundle.Event = "vorn.pr";
    a.Bundle.SchemaVersion = 2;
    a.Bundle.Push.HeadCommitID = head;
    auto r = publication::EnqueueArtifact({}, {}, a);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Manifest(const std::string& commit, int64_t age_seconds) {
    auto id = semantic::ResolveRepoIdentity({}, repo.Dir(), "", "");
    auto path = semantic::RepoIndexStatePath(id.Namespace);
    ASSERT_TRUE(path);
    semantic::RepoIndexState s;
    s.Version = semantic::repoIndexStateVersion;
    s.Namespace = id.Namespace;
    s.RepoRoot = repo.Dir();
    s.CommitID = commit;
    s.UpdatedAt = base::timeutil::NowMillis() / 1000 - age_seconds;
    auto bytes = semantic::encodeRepoIndexState(s);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(base::files::MkdirAll(base::path::Dir(*path)));
    ASSERT_TRUE(base::files::WriteAtomic(*path, *bytes, 0600));
    ns = id.Namespace;
  }
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string ns;
};

TEST_F(DoctorCommandTest, OutboxRetryWithoutAndWithTheCloud) {
  Queue("1111111111111111111111111111111111111111");
  Queue("2222222222222222222222222222222222222222");
  // Without cloud endpoints nothing could take them: a count, and no retry that can only fail.
  auto r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Publish outbox 2 pending, 0 failed\nCode index"));
  EXPECT_THAT(r.out, Not(HasSubstr("retry failed")));

  test::FakeServer cloud;
  home.Set("VORN_CLOUD_URL", cloud.URL());
  home.Set("GH_TOKEN", "gho_bearer0bearer0bearer0bearer0");
  home.Set("VORN_GITHUB_USER_URL", cloud.URL() + "/user");
  cloud.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
  cloud.Reply("POST", "/v1/publish", 500, "upstream down");
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Upload ok: " + cloud.URL() + "\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("Publish outbox 2 pending, 0 failed\nVORN Cloud uploads 0 uploaded, 2 failed, 0 pending\n"));
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Publish outbox 0 pending, 2 failed; last error: "));
  EXPECT_THAT(r.out, HasSubstr("upstream down"));

  cloud.Reply("POST", "/v1/publish", 200, R"({"review_id":"r-1"})");
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("VORN Cloud uploads 2 uploaded, 0 failed, 0 pending\n"));
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Publish outbox ok: empty\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("VORN Cloud uploads")));
}

TEST_F(DoctorCommandTest, UploadCredentials) {
  test::FakeServer github;
  auto capture = [&](int status) {
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    auto r = test::RunVorn({"doctor", "--json"}, o);
    EXPECT_EQ(r.status, status) << r.err;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? (*j)["doctor"]["capture"] : base::json::Json::object();
  };
  // Older upload credentials are taken as they are, without a request.
  home.Set("VORN_UPLOAD_TOKEN", "legacy-token");
  home.Set("VORN_API_URL", "https://up:pw@upload.example");
  auto c = capture(0);
  EXPECT_EQ(c["uploadAuthed"], true);
  EXPECT_EQ(c["uploadAPI"], "https://upload.example");
  EXPECT_EQ(github.Requests().size(), 0u);

  // A GitHub token that GitHub turns down: its reason (here the status) and the advice.
  home.Set("VORN_CLOUD_URL", github.URL());
  home.Set("GH_TOKEN", "gho_rejected0rejected0rejected0");
  home.Set("VORN_GITHUB_USER_URL", github.URL() + "/user");
  github.Reply("GET", "/user", 401, "");
  c = capture(1);  // an unhealthy verdict
  const std::string advice = "401 Unauthorized; run `vorn auth logout` then `vorn auth login`";
  EXPECT_EQ(c["uploadAuthed"], false);
  EXPECT_EQ(c["uploadAuthError"], advice);
  bool found = false;
  for (const auto& i : c["issues"])
    if (i["code"] == "upload_auth_invalid") found = i["action"] == advice;
  EXPECT_TRUE(found) << c.dump();
}

// The advice names what indexing needs, so following it does not fail for want of a key.
TEST_F(DoctorCommandTest, CodeIndexFreshness) {
  const std::string run =
      "with an embeddings key (OPENAI_API_KEY) and a vector store key (TURBOPUFFER_API_KEY) set, run `vorn "
      "index`";
  const std::string first = repo.Head();
  auto r = Doctor();
  auto id = semantic::ResolveRepoIdentity({}, repo.Dir(), "", "");
  EXPECT_THAT(r.out, HasSubstr("Code index not indexed (" + id.Namespace + "); " + run +
                               " so review can retrieve from this repository\n"));

  Manifest(first, 3 * 86400 + 60);
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Code index ok: current at " + first.substr(0, 12) + " (3 days old)\n"));

  repo.Write("b.txt", "b\n");
  const std::string second = repo.Commit("second");
  Manifest(first, 30 * 3600);
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Code index stale: indexed at " + first.substr(0, 12) + ", HEAD is " +
                               second.substr(0, 12) + " (1 day old); " + run + " to refresh\n"));

  Manifest("", 3600);
  r = Doctor();
  EXPECT_THAT(r.out, HasSubstr("Code index stale; " + run + " to refresh\n"));
}

}  // namespace
}  // namespace vorn::cli
