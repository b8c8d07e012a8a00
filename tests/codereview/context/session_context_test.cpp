// Session recall and the legacy indexed context against the loopback fakes: namespaces, filters,
// limits, refs, fusion and snippet texts; the legacy store's request and its failures.
#include "codereview/context/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codereview/report/evidence.h"
#include "semantic/repo_identity.h"
#include "support/fake_index_services.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Json FullText() { return Json{{"type", "string"}, {"full_text_search", true}}; }
Json Filterable() { return Json{{"type", "string"}, {"filterable", true}}; }

Json SessionSchema(bool repoFilter) {
  Json s = {{"text", FullText()}, {"source_kind", Filterable()}, {"session_id", Filterable()}};
  if (repoFilter) s["repo_full_name"] = Filterable();
  return s;
}

Json SessionRow(const std::string& id, const std::string& text) {
  return Json{{"id", id},
              {"source_id", id},
              {"text", text},
              {"source_kind", "session_context"},
              {"session_id", "s-" + id},
              {"request_id", "r1"},
              {"agent_tool", "claude"},
              {"files", {"a.go", "b.go"}},
              {"repo_full_name", "Owner/Repo"}};
}

class SessionTest : public ::testing::Test {
 protected:
  RetrieveInput Input() {
    RetrieveInput in;
    in.RepoRoot = repo.Dir();
    in.ChangedFiles = {"app/main.go"};
    in.DiffSnippets = {{"app/main.go", "+func serveHome() {}\n"}};
    in.Options.Scope = " security ";
    in.Evidence = log;
    return in;
  }
  SessionContextRetriever Retriever(std::vector<std::string> namespaces = {}) {
    SessionContextRetriever r;
    r.Store = newTurboPufferIndexStore("k", fake.URL());
    for (auto& ns : namespaces) r.Namespaces.push_back({ns, "test"});
    return r;
  }
  std::vector<EvidenceStatus> NamespaceStatuses() const {
    std::vector<EvidenceStatus> out;
    for (auto& s : log->Statuses())
      if (!s.Namespace.empty()) out.push_back(s);
    return out;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  test::FakeIndexServices fake;
  std::shared_ptr<EvidenceLog> log = std::make_shared<EvidenceLog>();
};

TEST_F(SessionTest, TargetsOfALocalRepositoryAndBothMissing) {
  auto targets = sessionNamespaceTargets(repo.Dir(), "");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Namespace, semantic::NamespaceForRepo("", "", repo.Dir()));
  EXPECT_EQ(targets[0].Origin, "org session namespace");
  EXPECT_EQ(targets[1].Namespace, "vorn-sessions-dev");
  EXPECT_EQ(targets[1].Origin, "legacy session namespace");

  home.Set("TURBOPUFFER_API_KEY", "k");
  home.Set("VORN_TPUF_BASE_URL", fake.URL());
  auto got = SessionContextRetriever{}.Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto st = log->Statuses();
  ASSERT_EQ(st.size(), 2u);
  for (const auto& s : st) {
    EXPECT_EQ(s.Source, "indexed sessions");
    EXPECT_EQ(s.State, "missing");
    EXPECT_EQ(s.Detail, "no captured sessions have been indexed here");
  }

  home.Set("VORN_REVIEW_SESSION_NAMESPACE", " team-sessions ,, other ");
  targets = sessionNamespaceTargets(repo.Dir(), "Owner/Repo");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Namespace, "team-sessions");
  EXPECT_EQ(targets[1].Namespace, "other");
  EXPECT_EQ(targets[1].Origin, "VORN_REVIEW_SESSION_NAMESPACE");
}

TEST_F(SessionTest, FiltersFollowWhatEachNamespaceCanFilterOn) {
  repo.Git("remote", "add", "origin", "https://github.com/Owner/Repo");
  fake.SeedNamespace("kind-only", SessionSchema(false), {SessionRow("1", "serveHome decision")});
  fake.SeedNamespace("both", SessionSchema(true), {SessionRow("2", "serveHome constraint")});
  fake.SeedNamespace("none", {{"text", FullText()}, {"session_id", {{"type", "string"}}}},
                     {SessionRow("3", "serveHome todo")});
  auto got = Retriever({"kind-only", "both", "none"}).Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  Json kinds = {"source_kind", "In", {"published_session_context", "session_transcript", "session_context"}};
  EXPECT_EQ(fake.Queries("kind-only").at(0)["filters"], kinds);
  EXPECT_EQ(fake.Queries("both").at(0)["filters"],
            (Json{"And", {kinds, {"repo_full_name", "Eq", "Owner/Repo"}}}));
  EXPECT_FALSE(fake.Queries("none").at(0).contains("filters"));
  EXPECT_EQ(fake.Queries("none").at(0)["rank_by"],
            (Json{"text", "BM25", fake.Queries("none").at(0)["rank_by"][2]}));
  EXPECT_EQ(fake.Queries("both").at(0)["include_attributes"],
            (Json{"text", "source_kind", "session_id", "repo_full_name"}));
  for (const auto& s : NamespaceStatuses()) {
    EXPECT_EQ(s.State, "ok");
    EXPECT_EQ(s.Snippets, 1);
  }
}

TEST_F(SessionTest, QueryTextAndLimits) {
  home.Set("VORN_REVIEW_SESSION_CONTEXT_TOP_K", "");
  RetrieveInput in = Input();
  in.Options.Prompt = " why? ";
  EXPECT_EQ(sessionQueryText(in),
            "VORN code review: recall the agent sessions behind this code.\n"
            "Wanted: the instructions an agent was given, the decisions and trade-offs it recorded, "
            "constraints it was "
            "told to respect, and known-incomplete work in these files.\n"
            "changed files: app/main.go\nchanged symbols: serveHome serve Home main\nreview prompt: "
            "why?\nscope: security");

  fake.SeedNamespace("ns", SessionSchema(false), {SessionRow("1", "serveHome")});
  struct Case {
    std::string topK;
    bool deep;
    int want;
  } cases[] = {{"", false, 6}, {"", true, 14}, {"20", true, 20}, {"3", false, 3}};
  for (const auto& c : cases) {
    home.Set("VORN_REVIEW_SESSION_CONTEXT_TOP_K", c.topK);
    auto base = std::static_pointer_cast<const SessionContextRetriever>(sessionContextRetrieverFromEnv());
    SessionContextRetriever r = *base;
    r.Store = newTurboPufferIndexStore("k", fake.URL());
    r.Namespaces = {{"ns", "test"}};
    in.Options.Deep = c.deep;
    ASSERT_TRUE(r.Retrieve({}, in));
    EXPECT_EQ(fake.Queries("ns").back()["limit"], c.want) << c.topK << c.deep;
  }
  home.Set("VORN_REVIEW_SESSION_CONTEXT", "0");
  EXPECT_EQ(sessionContextRetrieverFromEnv(), nullptr);
}

TEST(SessionSnippets, RefsTitlesTextsAndFusedKeylessRows) {
  std::vector<indexRow> rows = {
      Json{{"text", "first"},
           {"session_id", "S"},
           {"request_id", "R"},
           {"source_kind", "session_context"},
           {"files", {"a.go", 3}},
           {"created_at", 12}},
      Json{{"content", "second"},
           {"session_id", "S2"},
           {"request_id", ""},
           {"revision_title", "Add login"},
           {"file_path", "x.go"},
           {"head_sha", "beef"}},
      Json{{"text", "no ids"}},
  };
  auto got = sessionSnippets(rows, 0, {{sessionRowKey(rows[0]), "ns1"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Ref, "S/R");
  EXPECT_EQ(got[0].Title, "Agent session S/R");
  EXPECT_EQ(got[0].Source, "turbopuffer:ns1");
  EXPECT_EQ(got[0].Kind, "indexed_session");
  EXPECT_EQ(got[0].Publisher, "session");
  EXPECT_EQ(got[0].Text,
            "Captured agent session for this repository.\nsource_kind: session_context\nsession_id: S\n"
            "request_id: R\nfiles: a.go, 3\n\nfirst");
  EXPECT_EQ(got[1].Ref, "S2");
  EXPECT_EQ(got[1].Title, "Add login");
  EXPECT_EQ(got[1].File, "x.go");
  EXPECT_EQ(got[1].Commit, "beef");

  // Rows with none of the ids share one key and fuse into one.
  Json a = {{"text", "one"}}, b = {{"text", "longer two"}};
  auto fused = fuseRankedRows({{a}, {b}}, sessionRowKey);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0]["text"], "longer two");
}

TEST(LegacySnippets, KindsRefsTextsAndRepeats) {
  std::vector<indexRow> rows = {
      Json{{"text", "func a"},
           {"source_kind", "code_file"},
           {"file_path", "a.go"},
           {"start_line", 42},
           {"end_line", 50},
           {"chunk_hash", "h1"},
           {"source_id", "src-a"},
           {"symbol", "a"}},
      Json{{"text", "func a again"},
           {"source_kind", "code_file"},
           {"file_path", "a.go"},
           {"start_line", 42},
           {"chunk_hash", "h1"},
           {"source_id", "src-b"}},
      Json{{"text", "published"}, {"source_kind", "published_session_context"}, {"source_id", "p"}},
      Json{{"text", "talk"}, {"source_kind", "session_transcript"}, {"session_id", "S"}, {"request_id", ""}},
      Json{{"text", "  "}, {"source_kind", "code_file"}, {"source_id", "blank"}},
  };
  auto got = indexedContextSnippets(rows, 0, " ");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "indexed_code");
  EXPECT_EQ(got[0].Ref, "a.go:42");
  EXPECT_EQ(got[0].Title, "a");
  EXPECT_EQ(got[0].Source, "turbopuffer:vorn-sessions");
  EXPECT_EQ(got[0].Publisher, "this repo");
  EXPECT_EQ(got[0].Text, "source_kind: code_file\nfile_path: a.go\nsymbol: a\nchunk_hash: h1\n\nfunc a");
  EXPECT_EQ(got[1].Kind, "indexed_session");
  EXPECT_EQ(got[1].Ref, "S");
  EXPECT_EQ(indexedContextSnippets(rows, 1, "ns").size(), 1u);

  EXPECT_EQ(indexedContextFilter(" /repo "),
            (Json{"And",
                  {{"source_kind", "In", {"code_file", "session_transcript", "session_context"}},
                   {"repo_root", "Eq", "/repo"}}}));
  EXPECT_EQ(indexedContextFilter(" "),
            (Json{"And", {{"source_kind", "In", {"code_file", "session_transcript", "session_context"}}}}));
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [k, v] : fake.Env()) home.Set(k, v);
    home.Set("VORN_TPUF_NAMESPACE", "/legacy-ns/");
    home.Set("VORN_EMBEDDING_DIMENSIONS", "8");
  }
  RetrieveInput Input() {
    RetrieveInput in;
    in.RepoRoot = "/repo";
    in.ChangedFiles = {"a.go"};
    in.Evidence = std::make_shared<EvidenceLog>();
    return in;
  }
  test::TempHome home;
  test::FakeIndexServices fake;
};

TEST_F(LegacyTest, OnlyWithCompleteSettings) {
  EXPECT_NE(indexedContextRetrieverFromEnv(), nullptr);
  home.Set("VORN_REVIEW_INDEXED_CONTEXT", "0");
  EXPECT_EQ(indexedContextRetrieverFromEnv(), nullptr);
  home.Unset("VORN_REVIEW_INDEXED_CONTEXT");
  home.Unset("OPENAI_API_KEY");  // enabled, but incomplete
  EXPECT_EQ(indexedContextRetrieverFromEnv(), nullptr);
  home.Set("OPENAI_API_KEY", "sk");
  home.Unset("VORN_TPUF_NAMESPACE");  // not enabled
  EXPECT_EQ(indexedContextRetrieverFromEnv(), nullptr);
  home.Set("VORN_SEMANTIC_INDEX", " YES ");
  EXPECT_EQ(indexedContextRetrieverFromEnv(), nullptr);  // enabled, and the namespace is required
}

TEST_F(LegacyTest, OneVectorQueryAndItsFailures) {
  fake.SeedNamespace("legacy-ns", {{"vector", {{"type", "[8]f32"}}}},
                     {Json{{"id", "1"},
                           {"text", "code"},
                           {"source_kind", "code_file"},
                           {"source_id", "x"},
                           {"repo_root", "/repo"},
                           {"vector", test::FakeIndexServices::VectorFor("v", 8)}}});
  auto r = indexedContextRetrieverFromEnv();
  ASSERT_NE(r, nullptr);
  RetrieveInput in = Input();
  in.Options.Deep = true;
  auto got = r->Retrieve({}, in);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).Source, "turbopuffer:/legacy-ns/");  // labelled with the configured name
  Json body = fake.Queries("legacy-ns").at(0);
  EXPECT_EQ(body["limit"], 24);
  EXPECT_EQ(body["rank_by"][0], "vector");
  EXPECT_EQ(body["include_attributes"].size(), 24u);
  EXPECT_EQ(body["filters"], indexedContextFilter("/repo"));
  auto texts = fake.EmbeddedInputs().at(0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0],
              ::testing::StartsWith(
                  "VORN indexed codebase and session context query\nVORN code review resource query\n"));
  EXPECT_THAT(texts[0], ::testing::EndsWith(
                            "\nFind code chunks and prior session transcript chunks that explain changed "
                            "behavior, related Modules, previous agent decisions, and review risks."));

  struct Case {
    std::vector<test::FakeReply> embed, query;
    std::string err;
  } cases[] = {
      {{}, {test::FakeReply{.status = 202}}, "indexed context is still building"},
      {{},
       {test::FakeReply{.status = 500, .body = "tpuf-fake-key"}},
       "query indexed context: status 500 Internal Server Error"},
      {{}, {test::FakeReply{.status = 200, .body = "{"}}, "decode indexed context query: "},
      {{test::FakeReply{.status = 400}}, {}, "request OpenAI embeddings: status 400 Bad Request"},
      {{test::FakeReply{.status = 200, .body = R"({"data":[]})"}},
       {},
       "OpenAI embeddings response returned 0 embeddings for 1 inputs"},
  };
  for (const auto& c : cases) {
    fake.ScriptEmbeddings(c.embed);
    fake.ScriptQueries("legacy-ns", c.query);
    auto failed = r->Retrieve({}, Input());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace vorn::codereview
