#include "cloud/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/endless_server.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace vorn::cloud {
namespace {

using test::FakeReply;
using test::Fault;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kToken = "gho_cloudsecret";

std::string Compact(const base::json::OJson& v) { return base::json::Encode(v).value(); }

template <class T>
Status Drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("VORN_CLOUD_URL", server_.URL() + "/");
    home_.Set("VORN_CREDENTIAL_STORE", "file");
    home_.Set("GH_TOKEN", kToken);
  }
  Client Make() {
    Client c = NewClient();
    EXPECT_TRUE(c);
    return c;
  }
  test::RecordedRequest Only() {
    auto reqs = server_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? test::RecordedRequest{} : reqs.back();
  }

  test::TempHome home_;
  test::FakeServer server_;
};

Artifact SampleArtifact() {
  Artifact a;
  a.Bundle.Event = "vorn.pr";
  a.Bundle.SchemaVersion = 2;
  a.Bundle.CreatedAt = 1767225600000;
  a.Bundle.VornVersion = "abc12345";
  a.Bundle.Repo.RootPath = "/src/app";
  a.Bundle.Repo.Backend = "git";
  a.Bundle.Repo.RemoteURL = "git@github.com:o/app.git";
  a.Bundle.Push.BranchName = "feature";
  a.Bundle.Push.HeadCommitID = "c0ffee";
  RevisionPayload rev;
  rev.RevisionID = "r1";
  rev.CommitID = "c0ffee";
  rev.Description = "add <thing>";
  rev.BranchName = "feature";
  rev.Patch = "+x\n";
  a.Bundle.Revisions.push_back(rev);
  return a;
}

TEST_F(CloudClientTest, CloudOffMeansNoClientAndNothingSent) {
  home_.Set("VORN_CLOUD_URL", "off");
  Client c = NewClient();
  EXPECT_FALSE(c);
  EXPECT_FALSE(NewBedrockClient());

  Artifact a = SampleArtifact();
  auto up = c.UploadReviewArtifact({}, a);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(Compact(ToJSON(*up)), Compact(ToJSON(a)));
  auto rec = c.RecordCodeReviewHistory({}, {.RepoFullName = "o/app"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RunID, "");
  auto found = c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ExactMatches.empty());
  auto fight = c.BedrockFight({}, {});
  ASSERT_FALSE(fight);
  EXPECT_EQ(fight.error().text(), "vorn cloud base URL is not configured");
  auto report = c.ReportLogs({}, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "vorn cloud base URL is not configured");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CloudClientTest, TimeoutsComeFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"45s", 45s}, {" 1m30s ", 90s}, {"1.5m", 90s},  {"2h", 7200s}, {"750ms", 750ms},
      {"0", 120s},  {"-5s", 120s},    {"soon", 120s}, {"10", 120s},  {"", 120s},
  };
  for (const auto& c : cases) {
    home_.Set("VORN_CLOUD_UPLOAD_TIMEOUT", c.value);
    EXPECT_EQ(NewClient().Timeout(), c.want) << "'" << c.value << "'";
  }
  home_.Unset("VORN_CLOUD_UPLOAD_TIMEOUT");
  EXPECT_EQ(NewClient().Timeout(), 120s);
  EXPECT_EQ(NewBedrockClient().Timeout(), 300s);
  home_.Set("VORN_CLOUD_BEDROCK_TIMEOUT", "10m");
  EXPECT_EQ(NewBedrockClient().Timeout(), 600s);
  EXPECT_EQ(NewClient().Timeout(), 120s);
}

TEST(CloudDuration, TextsAsUsersSeeThem) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {120'000'000'000, "2m0s"}, {90'000'000'000, "1m30s"}, {300'000'000'000, "5m0s"},
      {1'000'000'000, "1s"},     {1'500'000'000, "1.5s"},   {3'600'000'000'000, "1h0m0s"},
      {250'000'000, "250ms"},    {1'500, "1.5\u00b5s"},     {0, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.nanos), c.want) << c.nanos;
  EXPECT_EQ(parseDuration("2m30s"), 150'000'000'000);
  EXPECT_EQ(parseDuration("3\u00b5s"), 3'000);
  EXPECT_EQ(parseDuration(".5s"), 500'000'000);
  EXPECT_EQ(parseDuration("1s2"), std::nullopt);
  EXPECT_EQ(parseDuration("1d"), std::nullopt);
}

TEST_F(CloudClientTest, EachMethodPostsItsPathHeadersAndBody) {
  BedrockFightRequest fight{.Model = "claude",
                            .System = "be brief",
                            .Messages = {{.Role = "user", .Content = "hi"}},
                            .MaxTokens = 64};
  CodeReviewHistoryRecordRequest record{.RepoFullName = "o/app",
                                        .HeadCommitID = "c1",
                                        .Findings = {{.Category = "bug", .LineStart = 3, .Title = "T"}},
                                        .Payload = {{"b", 1}, {"a", "x"}}};
  CodeReviewHistorySearchRequest search{
      .RepoFullName = "o/app", .Query = "q", .FilePaths = {"a.go"}, .Limit = 5};
  ReportLogRequest report{.VORNVersion = "v1",
                          .OS = "linux",
                          .Arch = "amd64",
                          .Login = "octo",
                          .Logs = {{.Path = "p.log", .Content = "c"}}};
  for (const char* path : {"/vorn/bedrock/fight", "/v1/code-review-history/record",
                           "/v1/code-review-history/search", "/v1/reported-logs", "/v1/publish"}) {
    server_.Reply("POST", path, 200, "");
  }
  Client c = Make();
  ASSERT_TRUE(c.BedrockFight({}, fight));
  ASSERT_TRUE(c.RecordCodeReviewHistory({}, record));
  ASSERT_TRUE(c.SearchCodeReviewHistory({}, search));
  ASSERT_TRUE(c.ReportLogs({}, report));
  server_.Reply("POST", "/v1/publish", 200, "{}");
  ASSERT_TRUE(c.UploadReviewArtifact({}, SampleArtifact()));

  struct Want {
    const char* path;
    std::string body;
    bool accept;
  } want[] = {
      {"/vorn/bedrock/fight",
       R"({"model":"claude","system":"be brief","messages":[{"role":"user","content":"hi"}],"max_tokens":64})",
       true},
      {"/v1/code-review-history/record",
       R"({"repoFullName":"o/app","headCommitId":"c1","findings":[{"category":"bug","lineStart":3,"title":"T","summary":""}],"payload":{"a":"x","b":1}})",
       true},
      {"/v1/code-review-history/search",
       R"({"repoFullName":"o/app","query":"q","filePaths":["a.go"],"limit":5})", true},
      {"/v1/reported-logs",
       R"({"vorn_version":"v1","os":"linux","arch":"amd64","login":"octo","logs":[{"path":"p.log","content":"c"}]})",
       true},
      {"/v1/publish", Compact(ToJSON(SampleArtifact())), false},
  };
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, want[i].path);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].Header("User-Agent"), "vorn/" + version::Current());
    EXPECT_EQ(reqs[i].Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].HasHeader("Accept"), want[i].accept);
    if (want[i].accept) {
      EXPECT_EQ(reqs[i].Header("Accept"), "application/json");
    }
  }
  // The artifact's texts are HTML-safe on the wire.
  EXPECT_THAT(reqs.back().body, HasSubstr(R"(add \u003cthing\u003e)"));
}

TEST_F(CloudClientTest, BlankRepositoryNameSendsNoHistoryRequest) {
  Client c = Make();
  auto rec = c.RecordCodeReviewHistory({}, {.RepoFullName = "  ", .Prompt = "p"});
  ASSERT_TRUE(rec);
  auto found = c.SearchCodeReviewHistory({}, {.RepoFullName = ""});
  ASSERT_TRUE(found);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CloudClientTest, RepliesAreDecoded) {
  server_.Reply(
      "POST", "/vorn/bedrock/fight", 200,
      R"({"model":"m","content":[{"type":"text","text":"a"},{"type":"tool_use","text":"x"},{"text":"b"}],"stop_reason":"end_turn","extra":1})");
  server_.Reply("POST", "/v1/code-review-history/record", 200,
                R"({"runId":"run-1","summaryId":"s-1","findingCount":2,"indexStatus":"indexed"})");
  server_.Reply(
      "POST", "/v1/code-review-history/search", 200,
      R"({"exactMatches":[{"id":"f1","run_id":"r","line_start":4,"created_at_ms":1700000000000,"payload":{"k":[1]}}],
                    "similarMatches":[{"id":"s1","score":0.75,"attributes":{"file":"a.go"}}],"summaries":null})");
  server_.Reply("POST", "/v1/reported-logs", 200, R"({"id":"rep-1"})");
  Client c = Make();
  auto fight = c.BedrockFight({}, {.Model = "m"});
  ASSERT_TRUE(fight) << fight.error().text();
  EXPECT_EQ(fight->Text(), "ab");
  EXPECT_EQ(fight->StopReason, "end_turn");
  auto rec = c.RecordCodeReviewHistory({}, {.RepoFullName = "o/app"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RunID, "run-1");
  EXPECT_EQ(rec->FindingCount, 2);
  EXPECT_EQ(rec->IndexError, "");
  auto found = c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->ExactMatches.size(), 1u);
  EXPECT_EQ(found->ExactMatches[0].LineStart, 4);
  EXPECT_EQ(found->ExactMatches[0].Payload.at("k"), base::json::Json::parse("[1]"));
  ASSERT_EQ(found->SimilarMatches.size(), 1u);
  EXPECT_DOUBLE_EQ(found->SimilarMatches[0].Score, 0.75);
  EXPECT_TRUE(found->Summaries.empty());
  auto report = c.ReportLogs({}, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ID, "rep-1");
  EXPECT_EQ(report->URL, "");
}

TEST_F(CloudClientTest, FailuresCarryTheirTextsAndNeverTheToken) {
  Client c = Make();
  struct Case {
    const char* name;
    const char* path;
    FakeReply reply;
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"history status with body",
       "/v1/code-review-history/search",
       {502, " upstream down \n"},
       [&] { return Drop(c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"})); },
       "vorn cloud request /v1/code-review-history/search: status 502 Bad Gateway: upstream down"},
      {"history status without body",
       "/v1/code-review-history/record",
       {500, ""},
       [&] { return Drop(c.RecordCodeReviewHistory({}, {.RepoFullName = "o/app"})); },
       "vorn cloud request /v1/code-review-history/record: status 500 Internal Server Error"},
      {"history reply that is not JSON",
       "/v1/code-review-history/search",
       {200, "<html>"},
       [&] { return Drop(c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"})); },
       "decode vorn cloud response: "},
      {"history reply of the wrong shape",
       "/v1/code-review-history/search",
       {200, R"({"exactMatches":{}})"},
       [&] { return Drop(c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"})); },
       "decode vorn cloud response: "},
      {"report 401 with body",
       "/v1/reported-logs",
       {401, "expired"},
       [&] { return Drop(c.ReportLogs({}, {})); },
       "send vorn report: status 401 Unauthorized: expired (run `vorn auth login`)"},
      {"report 401 empty",
       "/v1/reported-logs",
       {401, ""},
       [&] { return Drop(c.ReportLogs({}, {})); },
       "send vorn report: status 401 Unauthorized (run `vorn auth login`)"},
      {"report 503",
       "/v1/reported-logs",
       {503, "busy"},
       [&] { return Drop(c.ReportLogs({}, {})); },
       "send vorn report: status 503 Service Unavailable: busy"},
      {"upload 401 empty",
       "/v1/publish",
       {401, ""},
       [&] { return Drop(c.UploadReviewArtifact({}, SampleArtifact())); },
       "upload vorn cloud payload: status 401 Unauthorized (run `vorn auth logout` then `vorn auth login`)"},
      {"upload 500 with a long body",
       "/v1/publish",
       {500, std::string(5000, 'e')},
       [&] { return Drop(c.UploadReviewArtifact({}, SampleArtifact())); },
       "upload vorn cloud payload: status 500 Internal Server Error: " + std::string(4096, 'e')},
      {"upload empty 2xx",
       "/v1/publish",
       {200, ""},
       [&] { return Drop(c.UploadReviewArtifact({}, SampleArtifact())); },
       "decode vorn cloud response: EOF"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ReplySequence("POST", tc.path, {tc.reply});
    auto st = tc.call();
    ASSERT_FALSE(st);
    if (tc.want.ends_with(": ")) {
      EXPECT_THAT(st.error().text(), StartsWith(tc.want));
    } else {
      EXPECT_EQ(st.error().text(), tc.want);
    }
    EXPECT_THAT(st.error().text(), Not(HasSubstr(kToken)));
  }
}

TEST_F(CloudClientTest, EchoedTokensAreMaskedAndBodiesNeverLeaveTheOrigin) {
  Client c = Make();
  test::FakeServer elsewhere;
  elsewhere.SetDefault([](const test::RecordedRequest&) { return FakeReply{200, "{}"}; });
  struct Case {
    const char* path;
    std::function<Status()> call;
  } cases[] = {
      {"/v1/code-review-history/search",
       [&] { return Drop(c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"})); }},
      {"/v1/code-review-history/record",
       [&] { return Drop(c.RecordCodeReviewHistory({}, {.RepoFullName = "o/app"})); }},
      {"/vorn/bedrock/fight", [&] { return Drop(c.BedrockFight({}, {})); }},
      {"/v1/reported-logs", [&] { return Drop(c.ReportLogs({}, {})); }},
      {"/v1/publish", [&] { return Drop(c.UploadReviewArtifact({}, SampleArtifact())); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // A peer that echoes the request it got.
    server_.Route("POST", tc.path, [](const test::RecordedRequest& r) {
      return FakeReply{
          401, "you sent: Authorization: " + r.Header("Authorization") + R"( {"access_token":"gho_other"})"};
    });
    auto st = tc.call();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), Not(HasSubstr(kToken)));
    EXPECT_THAT(st.error().text(), Not(HasSubstr("gho_other")));
    EXPECT_THAT(st.error().text(), HasSubstr("Bearer [redacted]"));

    server_.Reply("POST", tc.path, 307, "", {{"Location", elsewhere.URL() + tc.path}});
    st = tc.call();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("status 307 Temporary Redirect"));
    EXPECT_EQ(elsewhere.Requests().size(), 0u);
  }
}

TEST_F(CloudClientTest, EndlessRepliesEndAtTheLimitAsAnError) {
  test::EndlessServer endless;
  home_.Set("VORN_CLOUD_URL", endless.URL());
  Client c = Make();
  struct Case {
    const char* path;
    std::function<Status()> call;
  } cases[] = {
      {"search", [&] { return Drop(c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"})); }},
      {"record", [&] { return Drop(c.RecordCodeReviewHistory({}, {.RepoFullName = "o/app"})); }},
      {"fight", [&] { return Drop(c.BedrockFight({}, {})); }},
      {"logs", [&] { return Drop(c.ReportLogs({}, {})); }},
      {"publish", [&] { return Drop(c.UploadReviewArtifact({}, SampleArtifact())); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto st = tc.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kTooLarge)) << st.error().text();
    EXPECT_THAT(st.error().text(), HasSubstr("reply larger than the 1048576-byte limit"));
  }
  EXPECT_EQ(endless.Requests(), 5u);
}

TEST_F(CloudClientTest, EmptySuccessfulRepliesGiveEmptyResults) {
  server_.Reply("POST", "/v1/code-review-history/search", 200, "");
  server_.Reply("POST", "/vorn/bedrock/fight", 204, "");
  Client c = Make();
  auto found = c.SearchCodeReviewHistory({}, {.RepoFullName = "o/app"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->ExactMatches.empty());
  auto fight = c.BedrockFight({}, {.Model = "m"});
  ASSERT_TRUE(fight) << fight.error().text();
  EXPECT_EQ(fight->Text(), "");
}

TEST_F(CloudClientTest, BearerFailureIsReturnedUnchangedAndNothingIsSent) {
  Client c(server_.URL(), 5s, [] {
    return Result<std::string>(
        Fail("vorn cloud session expired: run `vorn auth logout` then `vorn auth login`"));
  });
  auto up = c.UploadReviewArtifact({}, SampleArtifact());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`");
  auto fight = c.BedrockFight({}, {.Model = "m"});
  ASSERT_FALSE(fight);
  EXPECT_THAT(fight.error().text(), StartsWith("vorn cloud session expired"));
  EXPECT_TRUE(server_.Requests().empty());

  // Without GH_TOKEN or a sign-in, the real bearer choice fails the same way.
  home_.Unset("GH_TOKEN");
  auto report = Make().ReportLogs({}, {});
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().text(), HasSubstr("vorn auth login"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CloudClientTest, UploadTimeOutNamesTheTimeOutAndWrapsTheTransportError) {
  home_.Set("VORN_CLOUD_UPLOAD_TIMEOUT", "1s");
  server_.Route("POST", "/v1/publish",
                [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kHang}; });
  auto up = Make().UploadReviewArtifact({}, SampleArtifact());
  ASSERT_FALSE(up);
  EXPECT_THAT(
      up.error().text(),
      StartsWith("upload vorn cloud payload timed out after 1s; the server may still persist it, and the "
                 "queued item retries on your next push (or `vorn doctor`): Post \""));
  EXPECT_THAT(up.error().text(), HasSubstr("context deadline exceeded"));

  // A refused connection is a plain send failure.
  Client dead("http://127.0.0.1:1", 5s, [] { return Result<std::string>("t"); });
  auto refused = dead.UploadReviewArtifact({}, SampleArtifact());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("upload vorn cloud payload: Post \""));
}

TEST_F(CloudClientTest, PublishReplyIsMergedIntoTheArtifact) {
  Client c = Make();
  Artifact sent = SampleArtifact();

  // id and url only: they fill the review fields; an empty status becomes "pending".
  server_.ReplySequence("POST", "/v1/publish", {{200, R"({"id":" rev-1 ","url":"https://r/1"} trailing)"}});
  auto merged = c.UploadReviewArtifact({}, sent);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->ReviewID, "rev-1");
  EXPECT_EQ(merged->ReviewURL, "https://r/1");
  EXPECT_EQ(merged->IndexStatus, "pending");
  EXPECT_EQ(merged->Bundle.Push.HeadCommitID, "c0ffee");

  // review_id and review_url win over id and url; a status already set stays.
  sent.IndexStatus = "queued";
  server_.ReplySequence("POST", "/v1/publish",
                        {{200, R"({"id":"x","review_id":"rev-2","url":"u","review_url":"https://r/2"})"}});
  merged = c.UploadReviewArtifact({}, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ReviewID, "rev-2");
  EXPECT_EQ(merged->ReviewURL, "https://r/2");
  EXPECT_EQ(merged->IndexStatus, "queued");

  // A complete artifact with a schema version replaces what was sent.
  Artifact server_copy = SampleArtifact();
  server_copy.ReviewID = "rev-3";
  server_copy.IndexStatus = "indexed";
  server_copy.Bundle.Push.HeadCommitID = "decade";
  server_.ReplySequence("POST", "/v1/publish", {{200, Compact(ToJSON(server_copy))}});
  merged = c.UploadReviewArtifact({}, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(Compact(ToJSON(*merged)), Compact(ToJSON(server_copy)));

  // Schema version 0 is not an artifact: only the publish-reply fields are taken.
  server_copy.Bundle.SchemaVersion = 0;
  server_.ReplySequence("POST", "/v1/publish", {{200, Compact(ToJSON(server_copy))}});
  merged = c.UploadReviewArtifact({}, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Bundle.Push.HeadCommitID, "c0ffee");
  EXPECT_EQ(merged->ReviewID, "rev-3");
  EXPECT_EQ(merged->IndexStatus, "indexed");

  // A value that is no object leaves the artifact as sent.
  for (const char* body : {"[1,2]", R"("ok")"}) {
    server_.ReplySequence("POST", "/v1/publish", {{200, body}});
    merged = c.UploadReviewArtifact({}, sent);
    ASSERT_TRUE(merged) << body;
    EXPECT_EQ(Compact(ToJSON(*merged)), Compact(ToJSON(sent))) << body;
  }
}

TEST(RepoFullName, GitHubRemotesOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", "Owner/Repo"},
      {"  https://github.com/Owner/Repo.git\n", "Owner/Repo"},
      {"https://github.com/owner/repo", "owner/repo"},
      {"ssh://git@github.com/owner/repo.git", "owner/repo"},
      {"https://token@github.com/owner/repo.git", "owner/repo"},
      {"https://github.com//owner/repo", "owner/repo"},
      {"https://github.com/owner/repo/tree/main", "owner/repo"},
      {"git@github.com:owner", ""},
      {"https://github.com:443/owner/repo", ""},
      {"https://notgithub.com/owner/repo", ""},
      {"git@notgithub.com:owner/repo.git", ""},
      {"https://github.com.evil.test/owner/repo", ""},
      {"https://evil.test/github.com/owner/repo", ""},
      {"https://gitlab.com/owner/repo.git", ""},
      {"https://github.com/owner", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoFullNameFromRemoteURL(c.url), c.want) << c.url;
}

TEST(CloudArtifact, KeysInOrderAndDecodedBack) {
  Artifact a = SampleArtifact();
  a.ReviewID = "rev";
  a.IndexStatus = "pending";
  a.Bundle.Metadata = {{"z", "1"}, {"a", "2"}};
  SessionPayload s;
  s.ID = "sess";
  s.CreatedAt = 5;
  s.Models = {"m1"};
  RequestPayload r;
  r.ID = "req";
  r.RequestBody = std::string("\x00\xff{", 3);
  s.Requests.push_back(r);
  a.Bundle.Sessions.push_back(s);
  SessionPayload bare;
  bare.ID = "bare";
  a.Bundle.Sessions.push_back(bare);
  ReviewContextPayload ctx;
  ctx.Risk = {.Level = "low", .Score = 10};
  ctx.TranscriptSources.push_back({.SessionID = "sess", .RequestID = "req", .CreatedAt = 7});
  ctx.Evidence.push_back({.Kind = "k", .Source = "s", .Data = {{"y", 1}, {"b", true}}});
  a.Bundle.Revisions[0].ReviewContext = ctx;

  std::string text = Compact(ToJSON(a));
  EXPECT_EQ(
      text,
      R"({"review_id":"rev","index_status":"pending","event":"vorn.pr","schema_version":2,"created_at":1767225600000,)"
      R"("vorn_version":"abc12345","repo":{"root_path":"/src/app","backend":"git","remote_url":"git@github.com:o/app.git"},)"
      R"("push":{"branch_name":"feature","head_commit_id":"c0ffee"},)"
      R"("revisions":[{"revision_id":"r1","commit_id":"c0ffee","description":"add \u003cthing\u003e","files":[],)"
      R"("branch_name":"feature","base_branch_name":"","patch":"+x\n","review_context":{)"
      R"("transcript_sources":[{"session_id":"sess","request_id":"req","created_at":7,"status":"","source":""}],)"
      R"("risk":{"level":"low","score":10},"evidence":[{"kind":"k","source":"s","data":{"b":true,"y":1}}]}}],)"
      R"("sessions":[{"id":"sess","created_at":5,"command":"","cwd":"","vorn_version":"","models":["m1"],)"
      R"("requests":[{"id":"req","session_id":"","created_at":0,"provider":"","endpoint":"","method":"",)"
      R"("request_body":"AP97","request_headers":"","responses":null}]},)"
      R"({"id":"bare","created_at":0,"command":"","cwd":"","vorn_version":"","requests":null}],)"
      R"("metadata":{"a":"2","z":"1"}})");

  auto back = ArtifactFromJSON(base::json::Parse(text).value());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Compact(ToJSON(*back)), text);
  EXPECT_EQ(back->Bundle.Sessions[0].Requests[0].RequestBody, std::string("\x00\xff{", 3));

  EXPECT_FALSE(ArtifactFromJSON(base::json::Json::parse(R"({"schema_version":"2"})")));
  EXPECT_FALSE(
      ArtifactFromJSON(base::json::Json::parse(R"({"sessions":[{"requests":[{"request_body":"!!"}]}]})")));
}

// The text written from the record is the tree's encoding byte for byte, in both layouts, for
// an artifact that fills every kind of member: absent and null optionals, Base64 bodies, floats,
// maps, nested lists, texts that need escapes.
TEST(CloudArtifact, TextFromTheRecordIsTheTreesEncoding) {
  Artifact a = SampleArtifact();
  a.ReviewURL = "https://x.test/r?a=1&b=<2>";
  a.Bundle.Metadata = {{"k", "v\n\"q\""}};
  a.Bundle.Push.GitHubPullRequestURL = "https://github.com/o/r/pull/1";
  ReviewContextPayload ctx;
  ctx.ProvenanceStatus = "linked";
  ctx.LinkedSessionCount = 2;
  ctx.ProvenanceSources.push_back({"s1", "ok", "claude"});
  ctx.AgentProvenance.push_back({.SessionID = "s1", .AgentTool = "claude", .Source = "x", .CreatedAt = 9});
  ctx.TranscriptSources.push_back({.SessionID = "s1", .RequestID = "q", .ResponseID = "r", .Model = "m"});
  ctx.StructuralStatus = "ok";
  ctx.StructuralFacts.push_back({"a.go", "go", {"F"}, {}, {{"F", "func", 1, 3}}});
  ctx.StructuralFacts.push_back({"b.go", "go", {}, {"G"}, {}});
  ctx.StructuralDependencies.push_back({"a.go", "b.go", "G"});
  ctx.ChangedSymbols.push_back({"h1", "a.go", "F", "func", 1, 3});
  ctx.SemanticLabels.push_back({.Label = "l", .Score = 0.25, .Evidence = {"e"}});
  ctx.SemanticLabels.push_back({.Label = "whole", .Score = 3});
  ctx.FeasibilityWarnings.push_back({.Severity = "high", .Source = "s", .Message = "m \u2028"});
  ctx.Risk = {.Level = "high", .Score = 80, .Signals = {"a", "b"}};
  ctx.Evidence.push_back({.Kind = "k", .Source = "s", .Status = "ok", .Data = {{"n", 1.5}, {"l", {1, "x"}}}});
  ctx.Evidence.push_back({.Kind = "empty", .Source = "s"});
  a.Bundle.Revisions[0].ReviewContext = ctx;
  a.Bundle.Revisions[0].Files = {"a.go", "dir/b c.go"};
  RevisionPayload bare;
  bare.Description = std::string("cut \xC3", 5);  // invalid UTF-8 is replaced as the tree does
  a.Bundle.Revisions.push_back(bare);
  SessionPayload s;
  s.ID = "s1";
  s.EndedAt = 10;
  s.RepoRoot = "/r";
  s.Models = {"m"};
  s.InputTokens = 7;
  RequestPayload r;
  r.ID = "q";
  r.Model = "m";
  r.RequestBody = std::string("\x00\x01", 2);
  ResponsePayload resp;
  resp.ID = "r";
  resp.ResponseBody = "body";
  resp.IsStreaming = true;
  resp.InputTokens = 3;
  resp.Error = "e";
  r.Responses = {resp, ResponsePayload{}};
  s.Requests = {r, RequestPayload{}};
  a.Bundle.Sessions = {s, SessionPayload{}};

  for (const base::json::EncodeOptions opts :
       {base::json::EncodeOptions{}, base::json::EncodeOptions{.indent = 2},
        base::json::EncodeOptions{.html_safe = false, .indent = 2}}) {
    std::string text;
    base::json::TextWriter w(text, opts);
    WriteText(w, a);
    EXPECT_EQ(text, base::json::Encode(ToJSON(a), opts).value()) << opts.indent;
  }
  // One level in, as an enclosing object holds it.
  std::string nested;
  base::json::TextWriter w(nested, {.indent = 2});
  w.BeginObject();
  w.Key("artifact");
  WriteText(w, a);
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  base::json::OJson outer = base::json::OJson::object();
  outer["artifact"] = ToJSON(a);
  outer["empty"] = base::json::OJson::array();
  EXPECT_EQ(nested, base::json::Encode(outer, {.indent = 2}).value());
}

}  // namespace
}  // namespace vorn::cloud
