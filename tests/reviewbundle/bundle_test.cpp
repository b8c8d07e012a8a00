// The review bundle of a push read back from a real vorn.db written through the Store.
#include "reviewbundle/bundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::reviewbundle {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open();
    ASSERT_TRUE(db) << db.error().message;
    auto s = storage::NewStore(std::move(*db));
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
    push_.Repo.RootPath = "/work/repo";
    push_.Repo.GitCommonDir = "/work/repo/.git";
    push_.HeadCommitID = "c2";
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }

  void Exec(const std::string& sql) {
    auto st = store_->db().Exec(sql);
    ASSERT_TRUE(st) << st.error().message << "\n" << sql;
  }

  int64_t AddRepo() {
    storage::Repo r;
    r.RootPath = push_.Repo.RootPath;
    r.GitCommonDir = push_.Repo.GitCommonDir;
    r.Backend = "git";
    r.CreatedAt = r.UpdatedAt = 100;
    auto id = store_->UpsertRepo(r);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  int64_t AddChange(int64_t repo, const std::string& revisionID, const std::string& commit) {
    storage::Change c;
    c.RepoID = repo;
    c.JJChangeID = revisionID;
    c.CurrentCommitID = commit;
    c.Description = "change";
    c.Status = "open";
    c.FirstSeenAt = c.UpdatedAt = 100;
    auto id = store_->UpsertChange(c);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  void AddRevision(int64_t change, const std::string& commit, const std::string& files, int64_t at) {
    storage::ChangeRevision r;
    r.ChangeID = change;
    r.JJCommitID = commit;
    r.JJOperationID = "op";
    r.ChangedFiles = files;
    r.CreatedAt = at;
    ASSERT_TRUE(store_->WriteChangeRevision(r));
  }

  void AddSession(const std::string& id, int64_t createdAt, const std::string& command = "claude") {
    storage::Session s;
    s.ID = id;
    s.CreatedAt = createdAt;
    s.Command = command;
    s.Cwd = "/work/repo";
    s.VORNVersion = "v1";
    ASSERT_TRUE(store_->UpsertObservedSession(s));
  }

  void Link(int64_t change, const std::string& session, int64_t at) {
    ASSERT_TRUE(store_->WriteChangeSessions(change, {session}, at));
  }

  void AddRequest(const std::string& id, const std::string& session, int64_t at, const std::string& provider,
                  const std::string& model, size_t bodyBytes, const std::string& headers = "{}") {
    Exec(
        "INSERT INTO requests (id, session_id, created_at, provider, endpoint, method, model, request_body, "
        "request_headers) VALUES ('" +
        id + "', '" + session + "', " + std::to_string(at) + ", '" + provider +
        "', '/v1/messages', 'POST', " + (model.empty() ? "NULL" : "'" + model + "'") + ", zeroblob(" +
        std::to_string(bodyBytes) + "), '" + headers + "')");
  }

  void AddResponse(const std::string& id, const std::string& request, int64_t at, size_t bodyBytes,
                   const std::string& headers = "") {
    Exec(
        "INSERT INTO responses (id, request_id, created_at, completed_at, status_code, response_body, "
        "response_headers, is_streaming, duration_ms, input_tokens) VALUES ('" +
        id + "', '" + request + "', " + std::to_string(at) + ", " + std::to_string(at + 5) +
        ", 200, zeroblob(" + std::to_string(bodyBytes) + "), '" + headers + "', 1, 5, 0)");
  }

  void Commit(const std::string& revisionID, const std::string& commit, std::vector<std::string> files = {}) {
    push_.Commits.push_back({commit, revisionID, "message " + commit, std::move(files), "patch " + commit});
  }

  Bundle Build() {
    auto b = BuildPush({}, push_);
    EXPECT_TRUE(b) << b.error().message;
    return b ? std::move(*b) : Bundle{};
  }

  test::TempHome home_;
  std::optional<storage::Store> store_;
  vcs::PushResult push_;
};

TEST_F(BundleTest, RepositoryNotStored) {
  Commit("rev-a", "c1", {"a.go"});
  Commit("rev-b", "c2");
  push_.Repo.Backend = "jj";
  Bundle b = Build();
  EXPECT_EQ(b.Event, "vorn.pr");
  EXPECT_EQ(b.SchemaVersion, 2);
  EXPECT_GT(b.CreatedAt, 0);
  EXPECT_EQ(b.Repo.Backend, "git");
  ASSERT_EQ(b.Revisions.size(), 2u);
  for (const auto& r : b.Revisions) EXPECT_FALSE(r.ReviewContext) << r.CommitID;
  EXPECT_EQ(b.Revisions[0].Files, std::vector<std::string>{"a.go"});
  auto json = cloud::ToJSON(b);
  EXPECT_EQ(json["sessions"], base::json::OJson::array());
  EXPECT_EQ(json["revisions"][1]["files"], base::json::OJson::array());
}

TEST_F(BundleTest, RevisionsWithContextAndSessionsListedOnce) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  int64_t c2 = AddChange(repo, "rev-b", "c2");
  AddRevision(c1, "old", R"(["old.go"])", 100);
  AddRevision(c1, "c1", R"(["new.go","x.go"])", 200);
  AddRevision(c2, "c2", "not json", 100);
  AddSession("s-shared", 10);
  AddSession("s-second", 20);
  Link(c1, "s-shared", 1000);
  Link(c2, "s-second", 1000);
  Link(c2, "s-shared", 2000);
  Commit("rev-a", "c1");              // no files: the newest stored revision's list
  Commit("rev-b", "c2", {"own.go"});  // its own files win
  Commit("", "c3");                   // no revision id: no context
  Commit("rev-unknown", "c4");        // no stored change: no context

  Bundle b = Build();
  ASSERT_EQ(b.Revisions.size(), 4u);
  EXPECT_EQ(b.Revisions[0].Files, (std::vector<std::string>{"new.go", "x.go"}));
  EXPECT_EQ(b.Revisions[1].Files, std::vector<std::string>{"own.go"});
  ASSERT_TRUE(b.Revisions[0].ReviewContext);
  ASSERT_TRUE(b.Revisions[1].ReviewContext);
  EXPECT_FALSE(b.Revisions[2].ReviewContext);
  EXPECT_FALSE(b.Revisions[3].ReviewContext);
  EXPECT_EQ(b.Revisions[2].Files, std::vector<std::string>{});

  const auto& ctx = *b.Revisions[1].ReviewContext;
  EXPECT_EQ(ctx.ProvenanceStatus, "linked");
  EXPECT_EQ(ctx.LinkedSessionCount, 2);
  EXPECT_EQ(ctx.Risk.Signals, std::vector<std::string>{"linked_session_provenance"});
  EXPECT_EQ(ctx.StructuralStatus, "unavailable");
  EXPECT_EQ(ctx.Evidence.size(), 4u);

  ASSERT_EQ(b.Sessions.size(), 2u);
  EXPECT_EQ(b.Sessions[0].ID, "s-shared");
  EXPECT_EQ(b.Sessions[1].ID, "s-second");
  // A session without requests is written with "requests": null.
  EXPECT_TRUE(cloud::ToJSON(b.Sessions[0])["requests"].is_null());
}

// A push's revisions are looked up together: a change with no stored revision still has its
// context, and two commits of one revision id (an amend pushed with the commit it replaced)
// each get the newest revision's files.
TEST_F(BundleTest, RevisionsLookedUpTogether) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  AddChange(repo, "rev-b", "c2");
  AddRevision(c1, "c0", R"(["old.go"])", 100);
  AddRevision(c1, "c1", R"(["new.go"])", 300);
  AddRevision(c1, "c1x", R"(["mid.go"])", 200);
  Commit("rev-a", "c0");
  Commit("rev-b", "c2");
  Commit("rev-a", "c1");

  Bundle b = Build();
  ASSERT_EQ(b.Revisions.size(), 3u);
  EXPECT_EQ(b.Revisions[0].Files, std::vector<std::string>{"new.go"});
  EXPECT_EQ(b.Revisions[2].Files, std::vector<std::string>{"new.go"});
  EXPECT_TRUE(b.Revisions[0].ReviewContext && b.Revisions[2].ReviewContext);
  ASSERT_TRUE(b.Revisions[1].ReviewContext);
  EXPECT_EQ(b.Revisions[1].Files, std::vector<std::string>{});
}

TEST_F(BundleTest, BranchNames) {
  Commit("", "c1");
  push_.Repo.DefaultBranch = "  main ";
  push_.VORNStackRef = "  feature/x \t";
  push_.Repo.BranchName = "other";
  Bundle b = Build();
  EXPECT_EQ(b.Push.BranchName, "feature/x");
  EXPECT_EQ(b.Revisions[0].BranchName, "feature/x");
  EXPECT_EQ(b.Revisions[0].BaseBranchName, "main");
  EXPECT_EQ(b.Repo.DefaultBranch, "  main ");  // the repository record is left as given

  push_.VORNStackRef = "";
  push_.Repo.BranchName.reset();
  push_.Repo.DefaultBranch.reset();
  b = Build();
  auto json = cloud::ToJSON(b);
  EXPECT_FALSE(json["push"].contains("branch_name"));
  EXPECT_EQ(json["revisions"][0]["branch_name"], "");
  EXPECT_EQ(json["revisions"][0]["base_branch_name"], "");
}

// Where the push's remote names no default branch, the revisions' base is the one a new ref of
// the repository stands on, as its ref files name it; none where no usual name is there.
TEST_F(BundleTest, BaseBranchWithoutADefaultOne) {
  test::GitRepo repo(home_.Root() + "/repo", "trunk");
  repo.Write("a.txt", "a\n");
  repo.Commit("a");
  push_.Repo.RootPath = repo.Dir();
  push_.Repo.GitCommonDir = repo.Dir() + "/.git";
  Commit("", "c1");
  EXPECT_EQ(Build().Revisions[0].BaseBranchName, "");
  repo.Git("update-ref", "refs/remotes/origin/master", "HEAD");
  EXPECT_EQ(Build().Revisions[0].BaseBranchName, "master");
  repo.Git("branch", "main");
  EXPECT_EQ(Build().Revisions[0].BaseBranchName, "main");
}

TEST_F(BundleTest, RequestsResponsesAndProvenance) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  AddSession("s1", 10, "codex exec");
  AddRequest("r1", "s1", 1, "openai", "gpt-5", 10);
  AddRequest("r2", "s1", 2, "openai", "gpt-5", 10);
  AddRequest("r3", "s1", 3, "anthropic", "", 10);
  AddResponse("r1-b", "r1", 20, 4);
  AddResponse("r1-a", "r1", 10, 4);
  Link(c1, "s1", 500);
  // Without stored provenance rows it is derived from the session and its requests.
  Exec("DELETE FROM change_session_provenance");
  Commit("rev-a", "c1");

  Bundle b = Build();
  ASSERT_EQ(b.Sessions.size(), 1u);
  const auto& reqs = b.Sessions[0].Requests;
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(reqs[0].Responses.size(), 2u);
  EXPECT_EQ(reqs[0].Responses[0].ID, "r1-a");
  EXPECT_EQ(reqs[0].Responses[0].InputTokens, 0);  // a stored 0 is kept
  EXPECT_TRUE(reqs[0].Responses[0].IsStreaming);
  auto json = cloud::ToJSON(b.Sessions[0]);
  EXPECT_TRUE(json["requests"][1]["responses"].is_null());
  EXPECT_EQ(json["requests"][0]["request_body"], "AAAAAAAAAAAAAA==");

  const auto& ctx = *b.Revisions[0].ReviewContext;
  // One transcript source per response, one for a request without any.
  ASSERT_EQ(ctx.TranscriptSources.size(), 4u);
  EXPECT_EQ(ctx.TranscriptSources[0].ResponseID, "r1-a");
  EXPECT_EQ(ctx.TranscriptSources[1].ResponseID, "r1-b");
  EXPECT_FALSE(ctx.TranscriptSources[2].ResponseID);
  EXPECT_EQ(ctx.TranscriptSources[0].Status, "linked");
  EXPECT_EQ(ctx.TranscriptSources[0].Source, "change_sessions");
  // One entry per distinct provider and model.
  ASSERT_EQ(ctx.AgentProvenance.size(), 2u);
  EXPECT_EQ(ctx.AgentProvenance[0].Provider, "anthropic");
  EXPECT_EQ(ctx.AgentProvenance[0].ModelID, "");
  EXPECT_EQ(ctx.AgentProvenance[1].Provider, "openai");
  EXPECT_EQ(ctx.AgentProvenance[1].ModelID, "gpt-5");
  EXPECT_EQ(ctx.AgentProvenance[1].AgentTool, "codex");
}

TEST_F(BundleTest, DemuxEvidenceFeedsTheContext) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  Exec(
      "INSERT INTO demux_proposals (id, repo_id, base_change_id, status, payload_json, created_at, "
      "updated_at) "
      "VALUES ('p1', " +
      std::to_string(repo) + ", 'base', 'open', '{}', 1, 1)");
  Exec(
      "INSERT INTO change_demux_evidence (change_id, demux_proposal_id, revision_proposal_id, intent, "
      "files_json, "
      "hunk_ids_json, use_hunks, confidence, provenance_status, evidence_json, created_at) VALUES (" +
      std::to_string(c1) +
      ", 'p1', 'rp', 'i', '[\"a\"]', '[\"h1\",\"h2\",\"h3\",\"h4\",\"h5\"]', 1, 0.5, "
      "'repo_local', '{\"structural_facts\":[{\"file\":\"a.go\",\"language\":\"go\"}]}', 1)");
  Commit("rev-a", "c1");
  Bundle b = Build();
  const auto& ctx = *b.Revisions[0].ReviewContext;
  EXPECT_EQ(ctx.ProvenanceStatus, "repo_local");
  EXPECT_EQ(ctx.StructuralStatus, "available");
  EXPECT_EQ(ctx.Risk.Score, 40);
  EXPECT_EQ(ctx.Risk.Signals,
            (std::vector<std::string>{"repo_local_provenance", "low_demux_confidence", "many_hunks"}));
}

TEST_F(BundleTest, OversizedBodiesAreNull) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  AddSession("s1", 10);
  AddRequest("r1", "s1", 1, "anthropic", "m", 300 * 1024);
  AddResponse("r1-a", "r1", 10, 1024);
  Link(c1, "s1", 500);
  Commit("rev-a", "c1");
  Bundle b = Build();
  const auto& req = b.Sessions.at(0).Requests.at(0);
  EXPECT_FALSE(req.RequestBody);
  EXPECT_TRUE(cloud::ToJSON(b.Sessions[0])["requests"][0]["request_body"].is_null());
  ASSERT_TRUE(req.Responses.at(0).ResponseBody);
  EXPECT_EQ(req.Responses[0].ResponseBody->size(), 1024u);
}

TEST_F(BundleTest, RecordedTrafficLeavesWithoutSecrets) {
  int64_t repo = AddRepo();
  int64_t c1 = AddChange(repo, "rev-a", "c1");
  AddSession("s1", 10);
  const std::string token = "ghp_" + std::string(36, 'a');
  Exec(
      "INSERT INTO requests (id, session_id, created_at, provider, endpoint, method, request_body, "
      "request_headers) "
      "VALUES ('r1', 's1', 1, 'anthropic', '/v1/messages', 'POST', "
      "CAST('{\"prompt\":\"deploy with api_key=sk0123456789abcdef\"}' AS BLOB), "
      "'{\"Authorization\":\"Bearer sk-live-0123456789abcdef\",\"X-Trace\":\"" +
      token + "\"}')");
  Exec(
      "INSERT INTO responses (id, request_id, created_at, completed_at, status_code, response_body, "
      "response_headers, is_streaming, duration_ms) VALUES ('p1', 'r1', 2, 3, 200, "
      "CAST('token " +
      token + "' AS BLOB), 'Set-Cookie: session=abc123\nX-Request-Id: 42', 0, 1)");
  Link(c1, "s1", 500);
  Commit("rev-a", "c1");
  Bundle b = Build();
  const auto& req = b.Sessions.at(0).Requests.at(0);
  EXPECT_EQ(req.RequestHeaders.find("sk-live"), std::string::npos) << req.RequestHeaders;
  EXPECT_EQ(req.RequestHeaders.find(token), std::string::npos) << req.RequestHeaders;
  EXPECT_NE(req.RequestHeaders.find("[REDACTED:github-token:"), std::string::npos) << req.RequestHeaders;
  EXPECT_EQ(req.RequestBody->find("sk0123456789abcdef"), std::string::npos) << *req.RequestBody;
  EXPECT_NE(req.RequestBody->find("[REDACTED:api-key:"), std::string::npos) << *req.RequestBody;
  const auto& resp = req.Responses.at(0);
  EXPECT_EQ(resp.ResponseBody->find(token), std::string::npos);
  EXPECT_EQ(resp.ResponseHeaders, "Set-Cookie: [REDACTED]\nX-Request-Id: 42");
}

TEST(CapSessionPayloads, BudgetAcrossSessions) {
  // 128 bodies of 256 KiB fill the 32 MiB budget exactly; after that only nothing fits.
  const std::string full(maxCapturedBodyBytes, 'x');
  std::vector<cloud::SessionPayload> sessions(2);
  for (int i = 0; i < 64; ++i) {
    cloud::RequestPayload r;
    r.RequestBody = full;
    cloud::ResponsePayload resp;
    resp.ResponseBody =
        i == 0 ? std::optional<std::string>(std::string(maxCapturedBodyBytes + 1, 'y')) : full;
    r.Responses.push_back(resp);
    sessions[0].Requests.push_back(r);
  }
  // 127 bodies kept so far (one was over the single-body cap): one more full body fits.
  cloud::RequestPayload last;
  last.RequestBody = full;
  last.Responses.push_back({});
  last.Responses[0].ResponseBody = std::string(1, 'z');
  cloud::RequestPayload empty;
  empty.RequestBody = std::string();
  sessions[1].Requests = {last, empty};
  capSessionPayloads(sessions);

  EXPECT_TRUE(sessions[0].Requests[0].RequestBody);
  EXPECT_FALSE(sessions[0].Requests[0].Responses[0].ResponseBody);  // over 256 KiB
  EXPECT_TRUE(sessions[0].Requests[63].Responses[0].ResponseBody);
  EXPECT_TRUE(sessions[1].Requests[0].RequestBody);                 // the 128th full body
  EXPECT_FALSE(sessions[1].Requests[0].Responses[0].ResponseBody);  // budget spent
  EXPECT_TRUE(sessions[1].Requests[1].RequestBody);                 // an empty body always fits
}

TEST(MaskCredentialHeaders, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"Authorization":"Bearer sk-abc","Content-Type":"application/json"})",
       R"({"Authorization":"[REDACTED]","Content-Type":"application/json"})"},
      {R"({"x-api-key":["k1","k2"],"cookie":"a=b"})",
       R"({"x-api-key":["[REDACTED]","[REDACTED]"],"cookie":"[REDACTED]"})"},
      {R"({"Accept":"*/*"})", R"({"Accept":"*/*"})"},
      {"Authorization: Bearer sk-abc\r\nAccept: */*\r\n", "Authorization: [REDACTED]\r\nAccept: */*\r\n"},
      {"X-Api-Key:secret\nProxy-Authorization: Basic dXNlcg==",
       "X-Api-Key: [REDACTED]\nProxy-Authorization: [REDACTED]"},
      {"", ""},
      {"no headers here", "no headers here"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCredentialHeaders(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::reviewbundle
