// The review-knowledge source: its signals, query text and tag filter, the two queries with their
// limits, the snippets, and when it is built at all, against the loopback fakes.
#include "codereview/context/review_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codereview/policy/review_policy.h"
#include "codereview/report/evidence.h"
#include "support/fake_index_services.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

TEST(ReviewKnowledgeSignals, CategoriesAndIntents) {
  struct Case {
    Options opts;
    Strings categories;
    std::string lastIntent;
  } cases[] = {
      {{.Scope = " SECURITY "}, {"security"}, "requested scope SECURITY checks"},
      {{.Scope = "docs"}, {"process", "language", "style"}, "requested scope docs checks"},
      {{.Scope = "testing"}, {"process", "style"}, "requested scope testing checks"},
      {{.Scope = "performance"}, {"language", "style"}, "requested scope performance checks"},
      {{.Scope = "dependencies"}, {"security", "style"}, "requested scope dependencies checks"},
      {{.Scope = "other"}, {"process", "language", "style", "security"}, "requested scope other checks"},
      {{.Scope = "security", .Deep = true},
       {"process", "language", "style", "security"},
       "documentation onboarding and REVIEW.md policy checks"},
      {{.Scope = "security", .Prompt = "why"},
       {"process", "language", "style", "security"},
       "broader codebase impact checks for the prompted concern"},
      {{.Scope = "security", .PatchFocused = true},
       {"process", "language", "style", "security"},
       "production observability logs errors metrics and status checks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(categoriesForReview(c.opts), c.categories) << c.opts.Scope;
    EXPECT_EQ(reviewResourceIntents(c.opts).back(), c.lastIntent) << c.opts.Scope;
  }
  EXPECT_EQ(reviewResourceIntents({.Deep = true}).size(), 11u);
}

TEST(ReviewKnowledgeSignals, QueryTextAndTagFilter) {
  auto policy = std::make_shared<ReviewPolicy>();
  policy->Present = true;
  policy->Text = "Check the retry paths.";
  RetrieveInput in;
  in.Options = {.Scope = "security", .Focus = " app ", .ReviewPolicy = policy};
  in.ChangedFiles = {"app/a.go", "app/a.go", "lib/b.py"};
  in.Hints = {{.Title = " zeta "}, {.Title = "alpha"}, {.Title = " "}};
  in.Plan.RiskTags = {"auth"};
  auto s = reviewResourceSignals(in);
  EXPECT_THAT(s.Files, ElementsAre("app/a.go"));
  EXPECT_THAT(s.Hints, ElementsAre("alpha", "zeta"));
  EXPECT_THAT(s.RiskTags, ElementsAre("auth"));
  const std::string text = reviewResourceQueryText(in.Options, s);
  EXPECT_THAT(
      text, ::testing::StartsWith("VORN code review resource query\nprofile: scope_focused\nscope: security\n"
                                  "depth: shallow\nfocus: app\nreview prompt: \nprimary task: find concrete "
                                  "review rules and failure modes for the current code change\n"
                                  "review intents: changed-line bug and regression checks; "));
  EXPECT_THAT(
      text, ::testing::EndsWith("\nlanguages: go\nframeworks: \nrisk tags: auth\ncategories: security\n"
                                "hints: alpha zeta\nchanged files: app/a.go\n"
                                "review policy direction:\nrepo REVIEW.md policy:\nCheck the retry paths."));

  Json filter = reviewResourceSignalFilter(s);
  ASSERT_EQ(filter[0], "And");
  ASSERT_EQ(filter[1].size(), 5u);
  EXPECT_EQ(filter[1][0], (Json{"source_kind", "Eq", "review_corpus"}));
  EXPECT_EQ(filter[1][4], (Json{"Or",
                                {{"tier", "In", {"security"}},
                                 {"language_tags", "ContainsAny", {"go"}},
                                 {"risk_tag_values", "ContainsAny", {"auth"}},
                                 {"review_tag_values", "ContainsAny", {"auth"}}}}));
  EXPECT_TRUE(reviewResourceSignalFilter({}).is_null());
}

Json Chunk(const std::string& source, int chunk, const std::string& body,
           const std::string& tier = "security") {
  return Json{{"id", source + "#" + std::to_string(chunk)},
              {"source_id", source},
              {"chunk_index", chunk},
              {"body", body},
              {"title", "Guide " + source},
              {"source_url", "https://owasp.org/" + source},
              {"tier", tier},
              {"source_kind", "review_corpus"},
              {"historical", false},
              {"superseded_by", ""},
              {"language_tags", {"go"}},
              {"usefulness_rank", 3},
              {"vector", test::FakeIndexServices::VectorFor(body, 512)}};
}

class KnowledgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [k, v] : fake.Env()) home.Set(k, v);
    home.Set("VORN_REVIEW_KNOWLEDGE_NAMESPACE", "  ");
    fake.SeedNamespace("vorn-review-knowledge", {{"body", {{"type", "string"}, {"full_text_search", true}}}},
                       {Chunk("S", 3, "retry token checks"), Chunk("T", 1, "retry rules", "process"),
                        Chunk("R", 0, "research", "research")});
  }
  RetrieveInput Input(Options opts = {.Scope = "security"}) {
    RetrieveInput in;
    in.Options = std::move(opts);
    in.ChangedFiles = {"app/a.go"};
    in.Evidence = std::make_shared<EvidenceLog>();
    return in;
  }
  std::vector<Json> Queries() const { return fake.Queries("vorn-review-knowledge"); }

  test::TempHome home;
  test::FakeIndexServices fake;
};

TEST_F(KnowledgeTest, CorpusThenTaggedQueryWithTheirLimits) {
  struct Case {
    std::string topK;
    bool deep;
    int corpus, tagged;
  } cases[] = {{"", false, 4, 8}, {"3", false, 2, 3}, {"", true, 12, 24}};
  for (const auto& c : cases) {
    home.Set("VORN_REVIEW_RESOURCES_TOP_K", c.topK);
    auto r = reviewResourceRetrieverFromEnv();
    ASSERT_NE(r, nullptr);
    const size_t before = Queries().size();
    ASSERT_TRUE(r->Retrieve({}, Input({.Scope = "security", .Deep = c.deep})));
    auto q = Queries();
    ASSERT_EQ(q.size(), before + 2);
    for (const auto& leg : q[before]["queries"]) EXPECT_EQ(leg["limit"]["total"], c.corpus);
    for (const auto& leg : q[before + 1]["queries"]) EXPECT_EQ(leg["limit"]["total"], c.tagged);
    EXPECT_EQ(q[before]["queries"][0]["rank_by"][1], "ANN");
    EXPECT_EQ(q[before]["queries"][1]["rank_by"][0], "body");
    EXPECT_EQ(q[before]["queries"][0]["include_attributes"], true);
    EXPECT_EQ(q[before]["rerank_by"], (Json{"RRF"}));
    EXPECT_EQ(q[before]["queries"][1]["filters"][1].size(), 4u);  // the corpus conditions alone
    Json tiers = c.deep ? Json{"process", "language", "style", "security"} : Json{"security"};
    EXPECT_EQ(q[before + 1]["queries"][0]["filters"][1][4][1][0], (Json{"tier", "In", tiers}));
  }
}

TEST_F(KnowledgeTest, SnippetsFromBothQueriesOnceEach) {
  auto r = reviewResourceRetrieverFromEnv();
  auto got = r->Retrieve({}, Input());
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> refs;
  for (const auto& s : *got) refs.push_back(s.Ref);
  EXPECT_THAT(refs,
              ::testing::UnorderedElementsAre("S#3", "T#1"));  // no research rows; S once, though found twice
  const ContextSnippet& s = got->at(refs[0] == "S#3" ? 0 : 1);
  EXPECT_EQ(s.Kind, "review_resource");
  EXPECT_EQ(s.Source, "turbopuffer:vorn-review-knowledge");
  EXPECT_EQ(s.Publisher, "OWASP");
  EXPECT_EQ(s.URL, "https://owasp.org/S");
  EXPECT_EQ(s.Title, "Guide S");
  EXPECT_EQ(s.Text,
            "Review resource: Guide S\nsource_url: https://owasp.org/S\ntier: security\nlanguage_tags: go\n\n"
            "retry token checks");
  // The default width is 512.
  EXPECT_EQ(Json::parse(fake.Server().Requests().at(0).body)["dimensions"], 512);
  home.Set("VORN_EMBEDDING_DIMENSIONS", "1536");
  ASSERT_TRUE(reviewResourceRetrieverFromEnv()->Retrieve({}, Input()));
  std::vector<int> widths;
  for (const auto& req : fake.Server().Requests())
    if (req.path == "/v1/embeddings") widths.push_back(Json::parse(req.body)["dimensions"]);
  EXPECT_THAT(widths, ElementsAre(512, 1536));
}

TEST_F(KnowledgeTest, FailuresAndSkips) {
  auto r = reviewResourceRetrieverFromEnv();
  // A failed tag query is silent.
  fake.ScriptQueries("vorn-review-knowledge",
                     {test::FakeReply{.body = R"({"rows":[{"body":"x","source_id":"A"}]})"},
                      test::FakeReply{.status = 500}});
  auto got = r->Retrieve({}, Input());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).Ref, "A");
  // A failed corpus query is the retriever's error.
  fake.ScriptQueries("vorn-review-knowledge", {test::FakeReply{.status = 500, .body = "tpuf-fake-key"}});
  auto failed = r->Retrieve({}, Input());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "query review resources: status 500 Internal Server Error");
  fake.ScriptQueries("vorn-review-knowledge", {test::FakeReply{.status = 202}});
  EXPECT_EQ(r->Retrieve({}, Input()).error().message, "review resource index is still building");

  // A plan that does not ask for review knowledge sends nothing.
  const size_t requests = fake.Server().Requests().size();
  RetrieveInput skip = Input();
  skip.Plan.Triage.Class = "docs-only";
  auto none = r->Retrieve({}, skip);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake.Server().Requests().size(), requests);
}

TEST_F(KnowledgeTest, BuiltOnlyWithBothKeysAndSwitchedOn) {
  EXPECT_NE(reviewResourceRetrieverFromEnv(), nullptr);
  home.Set("VORN_REVIEW_RESOURCES", "0");
  EXPECT_EQ(reviewResourceRetrieverFromEnv(), nullptr);
  home.Unset("VORN_REVIEW_RESOURCES");
  home.Unset("OPENAI_API_KEY");
  EXPECT_EQ(reviewResourceRetrieverFromEnv(), nullptr);
  home.Set("VORN_OPENAI_API_KEY", "sk-2");
  EXPECT_NE(reviewResourceRetrieverFromEnv(), nullptr);
  home.Unset("TURBOPUFFER_API_KEY");
  EXPECT_EQ(reviewResourceRetrieverFromEnv(), nullptr);
}

TEST(KnowledgeSnippets, KeysRefsAndPublishers) {
  std::vector<indexRow> rows = {
      Json{{"text", "a"}, {"url", "https://go.dev/doc"}, {"chunk_id", "c1"}},
      Json{{"body", "dup"}, {"source_id", "https://go.dev/doc"}, {"chunk_index", "c1"}},
      Json{{"body", "no ids"}},
      Json{{"body", "no ids either"}},
      Json{{"body", "  "}, {"source_id", "blank"}},
  };
  auto got = reviewResourceSnippets(rows, 0, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Ref, "https://go.dev/doc#c1");
  EXPECT_EQ(got[0].Publisher, "Go project");
  EXPECT_EQ(got[0].Text, "url: https://go.dev/doc\n\na");
  EXPECT_EQ(got[1].Ref, "");
  EXPECT_EQ(got[1].Source, "turbopuffer:vorn-review-knowledge");
}

}  // namespace
}  // namespace vorn::codereview
