// The composite retriever (parallel sources, fallback statuses, de-duplication, what the
// environment switches on) and the review-history source against a fake cloud.
#include "codereview/context/context_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "codereview/context/review_history_memory.h"
#include "codereview/report/evidence.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

ContextSnippet Snip(std::string kind, std::string ref, std::string source, std::string text = "t") {
  ContextSnippet s;
  s.Kind = std::move(kind);
  s.Ref = std::move(ref);
  s.Source = std::move(source);
  s.Text = std::move(text);
  return s;
}

// A source that answers as it is told, optionally records statuses, and can wait for others.
class Scripted : public ContextRetriever {
 public:
  std::vector<ContextSnippet> snippets;
  std::optional<std::string> error;
  std::vector<EvidenceStatus> records;
  std::latch* wait = nullptr;    // counted down by others before this one answers
  std::latch* signal = nullptr;  // counted down once this one has recorded

  Result<std::vector<ContextSnippet>> Retrieve(const Context&, RetrieveInput input) const override {
    for (const auto& st : records) Record(input.Evidence, st);
    if (signal) signal->count_down();
    if (wait) wait->wait();
    if (error) return Fail(*error);
    return snippets;
  }
};

class Named final : public Scripted, public evidenceNamer {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string EvidenceSource() const override { return name_; }

 private:
  std::string name_;
};

class Unnamed final : public Scripted {};

std::vector<std::string> Lines(const std::vector<EvidenceStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses)
    out.push_back(s.Source + "|" + s.Namespace + "|" + s.State + "|" + s.Detail + "|" +
                  std::to_string(s.Snippets));
  return out;
}

TEST(CompositeRetriever, FallbackStatusesOnlyForSourcesThatRecordedNothing) {
  std::latch recorded(1);
  auto index = std::make_shared<Named>("code index");
  index->records = {
      {.Source = "code index", .Namespace = "ns", .State = "missing", .Detail = "namespace does not exist"}};
  index->signal = &recorded;
  auto history = std::make_shared<Named>("prior review findings");
  history->snippets = {Snip("code_review_history", "fp1", "vorn-cloud:code-review-history"),
                       Snip("code_review_history", "fp2", "vorn-cloud:code-review-history")};
  history->wait = &recorded;  // the index records while the history call is running
  auto empty = std::make_shared<Named>(" review knowledge ");
  auto failing = std::make_shared<Named>("legacy indexed context");
  failing->error = "query indexed context: status 500 Internal Server Error";
  auto local = std::make_shared<Unnamed>();
  local->snippets = {Snip("file", "a.go", "local")};
  auto failingUnnamed = std::make_shared<Unnamed>();
  failingUnnamed->error = "boom";

  CompositeContextRetriever c;
  c.Retrievers = {local, index, nullptr, history, failing, empty, failingUnnamed};
  RetrieveInput in;
  in.Evidence = std::make_shared<EvidenceLog>();
  auto got = c.Retrieve({}, in);
  ASSERT_TRUE(got);
  std::vector<std::string> refs;
  for (const auto& s : *got) refs.push_back(s.Ref);
  EXPECT_THAT(refs, ElementsAre("a.go", "fp1", "fp2"));
  EXPECT_THAT(
      Lines(in.Evidence->Statuses()),
      ElementsAre(
          "code index|ns|missing|namespace does not exist|0",
          "codereview.Unnamed||unavailable|boom|0",  // the type name stands in for a name
          "legacy indexed context||unavailable|query indexed context: status 500 Internal Server Error|0",
          "prior review findings||ok||2", "review knowledge||empty||0"));
}

TEST(CompositeRetriever, DuplicatesByKindRefAndSourceKeepTheEarlierSource) {
  auto first = std::make_shared<Unnamed>();
  first->snippets = {Snip("indexed_code", "a.go:1", "turbopuffer:x", "first text"),
                     Snip("indexed_code", "a.go:1", "turbopuffer:y")};
  auto second = std::make_shared<Unnamed>();
  second->snippets = {Snip("indexed_code", "a.go:1", "turbopuffer:x", "other text"),
                      Snip("indexed_session", "a.go:1", "turbopuffer:x")};
  CompositeContextRetriever c;
  c.Retrievers = {first, second};
  auto got = c.Retrieve({}, RetrieveInput{});  // no evidence log: nothing is recorded, nothing fails
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(0).Text, "first text");
  EXPECT_EQ(got->at(1).Source, "turbopuffer:y");
  EXPECT_EQ(got->at(2).Kind, "indexed_session");
}

TEST(CompositeRetriever, EverySourceSwitchedOffRecordsNothing) {
  test::TempHome home;
  for (const char* v :
       {"VORN_REVIEW_CODE_INDEX", "VORN_REVIEW_SESSION_CONTEXT", "VORN_REVIEW_INDEXED_CONTEXT",
        "VORN_REVIEW_HISTORY_CONTEXT", "VORN_REVIEW_RESOURCES"})
    home.Set(v, " 0 ");
  // Keys everywhere, so only the switches keep the sources out.
  home.Set("TURBOPUFFER_API_KEY", "k");
  home.Set("OPENAI_API_KEY", "k");
  home.Set("VORN_TPUF_NAMESPACE", "ns");
  home.Set("VORN_CLOUD_URL", "http://127.0.0.1:9");
  auto r = std::static_pointer_cast<const CompositeContextRetriever>(contextRetrieverFromEnv());
  ASSERT_EQ(r->Retrievers.size(), 1u);  // the checkout reader alone
  EXPECT_EQ(evidenceSourceName(*r->Retrievers[0]), "codereview.LocalContextRetriever");
  RetrieveInput in;
  in.Evidence = std::make_shared<EvidenceLog>();
  ASSERT_TRUE(r->Retrieve({}, in));
  EXPECT_THAT(in.Evidence->Statuses(), IsEmpty());

  for (const char* v :
       {"VORN_REVIEW_CODE_INDEX", "VORN_REVIEW_SESSION_CONTEXT", "VORN_REVIEW_INDEXED_CONTEXT",
        "VORN_REVIEW_HISTORY_CONTEXT", "VORN_REVIEW_RESOURCES"})
    home.Unset(v);
  Strings names;
  auto all = std::static_pointer_cast<const CompositeContextRetriever>(contextRetrieverFromEnv());
  for (const auto& each : all->Retrievers) names.push_back(evidenceSourceName(*each));
  EXPECT_EQ(names, (Strings{"codereview.LocalContextRetriever", "code index", "indexed sessions",
                            "legacy indexed context", "prior review findings", "review knowledge"}));
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_CLOUD_URL", cloud.URL());
    home.Set("GH_TOKEN", "ghp_historytoken1234");
    repo.Git("remote", "add", "origin", "https://github.com/Owner/Repo.git");
    cloud.Route("POST", "/v1/code-review-history/search", [this](const test::RecordedRequest& r) {
      bodies.push_back(Json::parse(r.body));
      return test::FakeReply{.body = reply.dump(), .headers = {{"Content-Type", "application/json"}}};
    });
  }
  RetrieveInput Input(Options opts = {}) {
    RetrieveInput in;
    in.RepoRoot = repo.Dir();
    in.Options = std::move(opts);
    in.Facts.Files = {"web/App.TSX", "Makefile", "lib.d/file", "a.go"};
    in.Facts.DependencyFiles = {"go.mod", "package.json"};
    in.Hints = {{.Kind = "interface_naming",
                 .Title = "generic Module names",
                 .Modules = {"util", "common"},
                 .Why = "why"}};
    in.Evidence = std::make_shared<EvidenceLog>();
    return in;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  test::FakeServer cloud;
  Json reply = Json::object();
  std::vector<Json> bodies;
};

TEST_F(HistoryTest, OneSearchWithTheQueryFilesAndLimit) {
  auto r = reviewHistoryRetrieverFromEnv();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Retrieve({}, Input({.Scope = " security ", .Prompt = " retries? "})));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(
      bodies[0],
      (Json{{"repoFullName", "Owner/Repo"},
            {"query",
             "VORN code review history recall\nretries?\nsecurity\ngo.mod package.json\n\n"
             "typescript\nweb/App.TSX\ngo\na.go\ninterface_naming\ngeneric Module names\nwhy\nutil common"},
            {"filePaths", {"web/App.TSX", "Makefile", "lib.d/file", "a.go"}},
            {"limit", 8}}));
  EXPECT_EQ(cloud.Requests().at(0).Header("Authorization"), "Bearer ghp_historytoken1234");
}

TEST_F(HistoryTest, LimitsFromTheEnvironmentAndDepth) {
  struct Case {
    std::string topK;
    bool deep;
    int want;
  } cases[] = {{"20", true, 20}, {"4", true, 15}, {"-3", true, 15}, {"x", false, 8}, {"", false, 8}};
  for (const auto& c : cases) {
    home.Set("VORN_REVIEW_HISTORY_TOP_K", c.topK);
    ASSERT_TRUE(reviewHistoryRetrieverFromEnv()->Retrieve({}, Input({.Deep = c.deep})));
    EXPECT_EQ(bodies.back()["limit"], c.want) << c.topK;
  }
}

TEST_F(HistoryTest, NoClientNoNameOrSwitchedOff) {
  home.Set("VORN_REVIEW_HISTORY_CONTEXT", "0");
  EXPECT_EQ(reviewHistoryRetrieverFromEnv(), nullptr);
  home.Unset("VORN_REVIEW_HISTORY_CONTEXT");
  home.Set("VORN_CLOUD_URL", "off");
  EXPECT_EQ(reviewHistoryRetrieverFromEnv(), nullptr);
  EXPECT_THAT(*ReviewHistoryRetriever{}.Retrieve({}, Input()), IsEmpty());

  // A repository without a GitHub remote asks nothing; through the composite that is "empty".
  home.Set("VORN_CLOUD_URL", cloud.URL());
  repo.Git("remote", "set-url", "origin", "https://gitlab.example/o/r.git");
  CompositeContextRetriever c;
  c.Retrievers = {reviewHistoryRetrieverFromEnv()};
  RetrieveInput in = Input();
  ASSERT_TRUE(c.Retrieve({}, in));
  EXPECT_TRUE(bodies.empty());
  EXPECT_THAT(Lines(in.Evidence->Statuses()), ElementsAre("prior review findings||empty||0"));
}

TEST_F(HistoryTest, AFailedSearchIsUnavailableWithoutTheToken) {
  cloud.Reply("POST", "/v1/code-review-history/search", 500, R"({"error":"bad token ghp_historytoken1234"})");
  CompositeContextRetriever c;
  c.Retrievers = {reviewHistoryRetrieverFromEnv()};
  RetrieveInput in = Input();
  ASSERT_TRUE(c.Retrieve({}, in));
  EXPECT_THAT(
      Lines(in.Evidence->Statuses()),
      ElementsAre(
          "prior review findings||unavailable|vorn cloud request /v1/code-review-history/search: status "
          "500 Internal Server Error: {\"error\":\"bad token [redacted]\"}|0"));
}

cloud::CodeReviewHistorySearchResult Matches(int exact, int summaries, int similar) {
  cloud::CodeReviewHistorySearchResult r;
  for (int i = 0; i < exact; ++i)
    r.ExactMatches.push_back({.ID = "e" + std::to_string(i),
                              .Fingerprint = i == 0 ? "fp0" : " ",
                              .Outcome = "fixed",
                              .Category = "security",
                              .FilePath = "a.go",
                              .LineStart = 3,
                              .LineEnd = 4,
                              .Title = "Unchecked error",
                              .Summary = "s"});
  for (int i = 0; i < summaries; ++i)
    r.Summaries.push_back({.ID = "sum" + std::to_string(i), .SummaryText = " text "});
  for (int i = 0; i < similar; ++i)
    r.SimilarMatches.push_back({.ID = i == 0 ? "" : "sim" + std::to_string(i),
                                .Text = " similar ",
                                .Attributes = {{"review_fingerprint", i == 0 ? Json("fpS") : Json(42)},
                                               {"review_category", Json("quality")},
                                               {"file", Json(" b.go ")}}});
  return r;
}

TEST(HistorySnippets, OneLimitAcrossTheThreeKinds) {
  auto got = reviewHistorySnippets(Matches(2, 1, 5), 8);
  std::vector<std::string> refs;
  for (const auto& s : got) refs.push_back(s.Ref);
  EXPECT_THAT(refs, ElementsAre("fp0", "e1", "sum0", "fpS", "sim1", "sim2", "sim3", "sim4"));
  EXPECT_EQ(got[0].Text,
            "Prior code review finding.\nOutcome: fixed\nCategory: security\nLanguage: \nFile: a.go\n"
            "Title: Unchecked error\nSummary: s\nRecommendation:");
  EXPECT_EQ(got[0].Source, "vorn-cloud:code-review-history");
  EXPECT_EQ(got[0].Publisher, "prior vorn reviews");
  EXPECT_EQ(got[0].StartLine, 3);
  EXPECT_EQ(got[0].ChunkHash, "fp0");
  EXPECT_EQ(got[2].Kind, "code_review_summary");
  EXPECT_EQ(got[2].Title, "Prior review summary");
  EXPECT_EQ(got[2].Text, "text");
  EXPECT_EQ(got[3].Source, "turbopuffer:code-review-history");
  EXPECT_EQ(got[3].Title, "quality");
  EXPECT_EQ(got[3].File, "b.go");
  EXPECT_EQ(got[4].ChunkHash, "");  // a numeric fingerprint is none

  EXPECT_EQ(reviewHistorySnippets(Matches(10, 1, 1), 8).size(), 8u);
  EXPECT_EQ(reviewHistorySnippets(Matches(10, 1, 1), 8).back().Kind, "code_review_history");
  auto blank = Matches(0, 0, 1);
  blank.SimilarMatches[0].Text = "  ";
  EXPECT_THAT(reviewHistorySnippets(blank, 0), IsEmpty());
}

TEST(HistoryLanguage, ExtensionsOfTheLastSegment) {
  EXPECT_EQ(reviewHistoryLanguage("web/App.TSX"), "typescript");
  EXPECT_EQ(reviewHistoryLanguage("x.h"), "c");
  EXPECT_EQ(reviewHistoryLanguage("x.hxx"), "cpp");
  EXPECT_EQ(reviewHistoryLanguage("Makefile"), "");
  EXPECT_EQ(reviewHistoryLanguage("lib.d/file"), "");
  EXPECT_EQ(reviewHistoryLanguage("a.rb"), "");
}

}  // namespace
}  // namespace vorn::codereview
