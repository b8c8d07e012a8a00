// The vector store as the review reads it: metadata probes, query bodies and replies, embeddings
// per width, rank fusion and the row value rules, against the loopback fake of both services.
#include "codereview/context/turbopuffer_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codereview/report/evidence.h"
#include "support/fake_index_services.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Reply;

// This is the attribute shape that makes a field searchable by text. Here full_text_search is an
// object of options, and the probe test also covers the plain false form.
Json StemmedFullText() { return Json{{"type", "string"}, {"full_text_search", Json{{"stemming", true}}}}; }

class StoreLayerTest : public ::testing::Test {
 protected:
  // The key has spaces around it and the URL ends in a slash and a space, so each request made
  // through this store also checks that both are tidied before use.
  turboPufferIndexStore Store() const {
    return turboPufferIndexStore(" tpuf-secret-key ", fake.URL() + "/ ");
  }
  test::TempHome home;
  test::FakeIndexServices fake;
};

TEST_F(StoreLayerTest, ProbeReadsTheSchema) {
  // Body and symbol follow different rules. "content" wins over "text" when both exist, and a body
  // field is accepted even with full_text_search false, whereas a symbol field that is merely
  // filterable is ignored. A width is read from "[512]f32" but not from "f32[512]". A namespace is
  // usable with a body field or a width, so the last two cases are not, although they exist.
  struct Case {
    Json schema;
    std::string body, symbol;
    int dims;
    bool usable;
  } cases[] = {
      {{{"content", StemmedFullText()}, {"text", StemmedFullText()}, {"symbol", StemmedFullText()}},
       "content",
       "symbol",
       0,
       true},
      {{{"body", StemmedFullText()}, {"symbol", {{"type", "string"}, {"filterable", true}}}},
       "body",
       "",
       0,
       true},
      {{{"text", {{"type", "string"}, {"full_text_search", false}}}}, "text", "", 0, true},
      {{{"vector", {{"type", "[512]f32"}, {"ann", true}}}}, "", "", 512, true},
      {{{"vector", {{"type", "f32[512]"}}}, {"file", {{"type", "string"}, {"filterable", true}}}},
       "",
       "",
       0,
       false},
      {Json::object(), "", "", 0, false},
  };
  // Each pass seeds the same namespace again, so a probe must reflect the schema of its own case
  // and not the one before it.
  for (const auto& c : cases) {
    fake.SeedNamespace("ns", c.schema, {});
    fake.SetLastWrite("ns", "2024-05-06T07:08:09Z");
    indexProbe p = Store().Probe({}, "ns");
    EXPECT_FALSE(p.Err) << p.Err->message;
    EXPECT_TRUE(p.Exists);
    EXPECT_EQ(p.BodyField, c.body) << c.schema.dump();
    EXPECT_EQ(p.SymbolField, c.symbol) << c.schema.dump();
    EXPECT_EQ(p.Dimensions, c.dims) << c.schema.dump();
    EXPECT_EQ(p.Usable(), c.usable) << c.schema.dump();
    // LastWrite is in nanoseconds since the Unix epoch: 2024-05-06T07:08:09Z is 1714979289
    // seconds, followed by nine zeros.
    EXPECT_EQ(p.LastWrite, 1714979289000000000) << c.schema.dump();
  }
  fake.SeedNamespace("ns", cases[4].schema, {});
  indexProbe p = Store().Probe({}, "ns");
  // Has and IncludeAttributes ask different questions. The schema declares "vector", yet Has
  // denies it while IncludeAttributes keeps it. "text" is dropped because this schema does not
  // declare it, and the caller's order is kept.
  EXPECT_TRUE(p.Has("file"));
  EXPECT_FALSE(p.Has("vector"));
  EXPECT_THAT(p.IncludeAttributes({"text", "file", "vector"}), ElementsAre("file", "vector"));
  EXPECT_TRUE(indexProbe{}.IncludeAttributes({"text"}).empty());  // no schema: every attribute
}

TEST_F(StoreLayerTest, ProbeFailuresStayInTheProbe) {
  struct Case {
    std::string ns;
    std::vector<FakeReply> replies;
    bool exists;
    std::string err;
  } cases[] = {
      {"gone", {}, false, ""},
      {"ns", {Reply(500, "boom")}, false, "status 500 Internal Server Error"},
      {"ns", {Reply(200, "{\"schema\":")}, false, "decode namespace metadata: "},
      {"ns", {Reply(200, R"({"approx_row_count":"many"})")}, false, "decode namespace metadata: "},
      {"ns", {Reply(200, R"({"approx_row_count":3,"last_write_at":"yesterday"})")}, true, ""},
      {" / ", {}, false, "empty namespace"},
      {"/../", {}, false, "invalid namespace \"..\""},
      {".", {}, false, "invalid namespace \".\""},
  };
  // Replies are scripted for "ns" whatever the case probes, so "gone" finds no such namespace.
  // That is reported as not existing and carries no error, unlike the 500 and the unreadable
  // bodies.
  for (const auto& c : cases) {
    fake.ScriptMetadata("ns", c.replies);
    indexProbe p = Store().Probe({}, c.ns);
    EXPECT_EQ(p.Namespace, c.ns);
    EXPECT_EQ(p.Exists, c.exists) << c.ns;
    // Only the start of the message is compared, because the decode errors go on with the JSON
    // library's own wording.
    EXPECT_EQ(p.Err ? p.Err->message.substr(0, c.err.size()) : "", c.err);
    // The one existing case has "yesterday" as its write time. A time that cannot be read leaves
    // LastWrite unset and does not spoil the rest of the probe.
    if (c.exists) {
      EXPECT_EQ(p.RowCount, 3);
      EXPECT_FALSE(p.LastWrite);
    }
  }
  // Eight cases less the three refused names leave five requests, so the 500 was not retried
  // either.
  EXPECT_EQ(fake.Server().Requests().size(), 5u);  // the blank and dot names were never sent
  // Query applies the same name check as Probe, and the request count below stays at five.
  auto dots = Store().Query({}, "..", indexQuery{.Vector = {1}});
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message, "invalid namespace \"..\"");
  EXPECT_EQ(fake.Server().Requests().size(), 5u);
}

TEST_F(StoreLayerTest, RequestsNameTheNamespaceAsOnePathSegmentWithTheKey) {
  fake.SeedNamespace("team/a b", {{"text", StemmedFullText()}}, {{{"id", "1"}, {"text", "alpha beta"}}});
  // Outer slashes and spaces are trimmed from the name, but the inner slash belongs to it. It must
  // go out as %2F, or the server would read "team" and "a b" as two path segments.
  ASSERT_TRUE(Store().Probe({}, "/team/a b/").Exists);
  indexQuery q;
  q.BodyField = "text";
  q.BodyQuery = "alpha";
  auto rows = Store().Query({}, " team/a b ", q);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["text"], "alpha beta");
  auto reqs = fake.Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The raw path is compared because a decoded path would show the same text for an escaped slash
  // and a real one.
  EXPECT_EQ(reqs[0].raw_path, "/v2/namespaces/team%2Fa%20b/metadata");
  EXPECT_EQ(reqs[1].raw_path, "/v2/namespaces/team%2Fa%20b/query");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Bearer tpuf-secret-key");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST(IndexQueryPayload, LegsLimitsAndFusion) {
  indexQuery vectorOnly;
  vectorOnly.Vector = {0.5f, 0.1f};
  // A lone vector leg is sent as a flat body without "queries". The unset limit becomes 48, and an
  // empty attribute list becomes true, which asks for every attribute.
  EXPECT_EQ(indexQueryPayload(vectorOnly)->dump(),
            R"({"include_attributes":true,"limit":48,"rank_by":["vector","ANN",[0.5,0.1]]})");

  // Each step below adds to a copy of the query before it, so the vector leg is still present in
  // both and in all.
  indexQuery both = vectorOnly;
  both.BodyField = " text ";
  both.BodyQuery = " how ";
  both.SymbolField = "symbol";
  both.SymbolQuery = "  ";  // blank text: no symbol leg
  both.Limit = 7;
  both.IncludeAttributes = {"text"};
  both.Filters = Json::array({"source_kind", "Eq", "code_file"});
  EXPECT_EQ(both.Legs(), 2);
  // Each leg of a fused query carries its own attributes, filters and limit. The limit is wrapped
  // as {"total": 7} here, whereas the flat body above holds a plain number.
  Json leg = {{"include_attributes", {"text"}},
              {"limit", {{"total", 7}}},
              {"filters", {"source_kind", "Eq", "code_file"}}};
  Json body = leg, vec = leg;
  body["rank_by"] = {"text", "BM25", " how "};  // the query text goes out untrimmed
  vec["rank_by"] = {"vector", "ANN", {0.5, 0.1}};
  // The text leg comes before the vector leg, and RRF tells the store to merge the two lists by
  // rank.
  EXPECT_EQ(*indexQueryPayload(both), (Json{{"queries", {body, vec}}, {"rerank_by", {"RRF"}}}));

  indexQuery all = both;
  all.SymbolQuery = "parse";
  EXPECT_EQ(all.Legs(), 3);
  // With all three legs present, the symbol leg takes the first place, ahead of body and vector.
  EXPECT_EQ((*indexQueryPayload(all))["queries"][0]["rank_by"], (Json{"symbol", "BM25", "parse"}));

  // A leg needs both halves: this query has a symbol field without text and a body text without a
  // field, so neither counts and no request body can be built.
  auto none = indexQueryPayload(indexQuery{.SymbolField = "symbol", .BodyQuery = "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "index query has no ranked legs");
}

TEST_F(StoreLayerTest, QueryReplies) {
  const std::string key = "tpuf-secret-key";
  // The key is redacted before the text is cut to 300 characters: 295 x's plus the first five of
  // "[redacted]" give "[reda". Cutting first would leave "tpuf-", a piece of the key that a search
  // for the whole key misses. A 202 is an error although it is a success status. The rows under
  // "results" are joined, 1 + 2 = 3, but they are ignored when the top-level list has rows.
  struct Case {
    FakeReply reply;
    std::string err;
    size_t rows;
  } cases[] = {
      {Reply(202, ""), "index is still building", 0},
      {Reply(500, "  "), "status 500 Internal Server Error", 0},
      {Reply(401, "bad key " + key), "status 401 Unauthorized: bad key [redacted]", 0},
      {Reply(400, std::string(295, 'x') + key), "status 400 Bad Request: " + std::string(295, 'x') + "[reda",
       0},
      {Reply(200, "{\"rows\": 3}"), "decode index query: json: cannot unmarshal number into rows", 0},
      {Reply(200, R"({"rows":[],"results":[{"rows":[{"id":1}]},{"rows":[{"id":2},{"id":3}]}]})"), "", 3},
      {Reply(200, R"({"rows":[{"id":1}],"results":[{"rows":[{"id":2}]}]})"), "", 1},
  };
  for (const auto& c : cases) {
    fake.ScriptQueries("ns", {c.reply});
    auto rows = Store().Query({}, "ns", indexQuery{.Vector = {1}});
    EXPECT_EQ(rows ? "" : rows.error().message, c.err);
    if (rows) {
      EXPECT_EQ(rows->size(), c.rows);
    }
    // Looking for the start of the key, not the whole of it, also catches a key that was cut
    // short.
    if (!rows) {
      EXPECT_THAT(rows.error().message, Not(HasSubstr("tpuf-sec")));
    }
  }
}

// A query holds text of the change: a redirect to another origin is the call's status error and
// that host gets nothing; one within the store's origin is followed.
TEST_F(StoreLayerTest, RedirectsStayWithinTheStore) {
  // A second server listens on its own port, which makes it another origin even though both run on
  // loopback.
  test::FakeServer elsewhere;
  elsewhere.SetDefault([](const test::RecordedRequest&) { return FakeReply{200, R"({"rows":[]})"}; });
  auto to = [](const std::string& url) { return FakeReply{307, "moved", {{"Location", url}}}; };
  fake.ScriptQueries("ns", {to(elsewhere.URL() + "/v2/namespaces/ns/query")});
  auto rows = Store().Query({}, "ns", indexQuery{.Vector = {1}});
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message, HasSubstr("status 307 Temporary Redirect"));
  fake.ScriptMetadata("ns", {to(elsewhere.URL() + "/v2/namespaces/ns/metadata")});
  indexProbe p = Store().Probe({}, "ns");
  ASSERT_TRUE(p.Err);
  EXPECT_THAT(p.Err->message, HasSubstr("status 307 Temporary Redirect"));
  // Checked after both the query and the probe, so neither kind of request may have reached the
  // other host.
  EXPECT_TRUE(elsewhere.Requests().empty());

  fake.SeedNamespace("ns", {{"text", StemmedFullText()}}, {{{"id", "1"}, {"text", "alpha"}}});
  // The script holds one reply, so the followed request is answered from the seeded rows. A 307
  // keeps the method and the body, which is why the text query still finds its row after the
  // redirect.
  fake.ScriptQueries("ns", {to(fake.URL() + "/v2/namespaces/ns/query")});
  auto same = Store().Query({}, "ns", indexQuery{.BodyField = "text", .BodyQuery = "alpha"});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->size(), 1u);
}

TEST(RankFusion, ReciprocalRanksFirstSeenTiesAndLongerBodies) {
  // Rows are told apart by the key function alone, so the two "b" rows merge although their texts
  // differ.
  auto row = [](std::string key, std::string text = "") { return Json{{"k", key}, {"text", text}}; };
  rowKeyFunc key = [](const indexRow& r) { return r.value("k", ""); };
  // b: 1/61 + 1/63 beats a: 1/61 alone; c and d tie at 1/62 and keep their first-seen order.
  auto fused = fuseRankedRows(
      {{row("b"), row("c"), row("x")}, {row("a"), row("d"), row("b", "longer body")}, {}}, key);
  std::vector<std::string> order;
  for (const auto& r : fused) order.push_back(r["k"]);
  EXPECT_THAT(order, ElementsAre("b", "a", "c", "d", "x"));
  // The first "b" had an empty text and a better rank. The merged row takes the longer body from
  // the second list without losing that rank.
  EXPECT_EQ(fused[0]["text"], "longer body");
  // A row without a key cannot be matched with others, so it is dropped and not fused under the
  // empty key.
  EXPECT_TRUE(fuseRankedRows({{row("")}}, key).empty());
}

// The three readers treat the same value differently. intValue cuts towards zero, so -3.9 gives
// -3, and it gives 0 for 1e21, which does not fit in 64 bits, and for the string "42", which is
// not parsed. stringValue writes 12.0 as "12" and 1e21 without an exponent. displayAttribute shows
// strings and lists but no bare numbers, and it leaves out blank list items.
TEST(RowValues, StringIntAndDisplayForms) {
  struct Case {
    Json v;
    std::string str, display;
    int64_t i;
  } cases[] = {
      {12.0, "12", "", 12},
      {12.5, "12.5", "", 12},
      {-3.9, "-3.9", "", -3},
      {1e21, "1000000000000000000000", "", 0},
      {7, "7", "", 7},
      {" text ", "text", "text", 0},
      {"42", "42", "42", 0},
      {true, "", "", 0},
      {Json::array({"a", 3, "", " b "}), "", "a, 3, b", 0},
      {Json::object(), "", "", 0},
      {nullptr, "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringValue(c.v), c.str) << c.v.dump();
    EXPECT_EQ(displayAttribute(c.v), c.display) << c.v.dump();
    EXPECT_EQ(intValue(c.v), c.i) << c.v.dump();
  }
  Json row = {{"content", "ab"}, {"text", "abcd"}, {"body", 123456}};
  // The fields are not added up, which would give 2 + 4 + 6 = 12. The number in "body" counts by
  // its six digits.
  EXPECT_EQ(indexRowBodyLength(row), 6u);
  EXPECT_EQ(firstRowString(row, {"missing", "text"}), "abcd");
}

TEST(ReviewSettings, BaseURLsCountsAndModels) {
  test::TempHome home;
  // The "/v1" ending is removed because the request path adds it again. One such ending is taken
  // off, so "/v1/v1" keeps its first, and a value with nothing left after trimming falls back to
  // the public address.
  EXPECT_EQ(normalizeReviewOpenAIBaseURL(" https://proxy.test/v1/ "), "https://proxy.test");
  EXPECT_EQ(normalizeReviewOpenAIBaseURL("https://proxy.test/v1/v1"), "https://proxy.test/v1");
  EXPECT_EQ(normalizeReviewOpenAIBaseURL(" // "), "https://api.openai.com");

  // A count must be a positive whole number. Zero, a negative and plain text all give the caller's
  // default, so a bad setting cannot switch a limit off.
  for (auto [value, want] :
       std::vector<std::pair<std::string, int>>{{" 12 ", 12}, {"0", 5}, {"-3", 5}, {"x", 5}}) {
    home.Set("VORN_REVIEW_X", value);
    EXPECT_EQ(reviewEnvInt("VORN_REVIEW_X", 5), want) << value;
  }

  EXPECT_EQ(embedModelForDimensions(0), "");
  EXPECT_EQ(embedModelForDimensions(512), "text-embedding-3-small");
  EXPECT_EQ(embedModelForDimensions(1536), "text-embedding-3-small");
  EXPECT_EQ(embedModelForDimensions(3072), "text-embedding-3-large");
  EXPECT_EQ(embedModelForDimensions(768), "");
  // The general model setting counts for the width set beside it: 768 had no model a few lines up
  // and now has one.
  home.Set("VORN_OPENAI_EMBEDDING_MODEL", "house-embed");
  home.Set("VORN_EMBEDDING_DIMENSIONS", "768");
  EXPECT_EQ(embedModelForDimensions(768), "house-embed");  // the code index's own width and model
  // The review's own override comes first. Width 3072 has a built-in model, yet the override
  // replaces it, with its spaces trimmed.
  home.Set("VORN_REVIEW_INDEX_EMBED_MODEL", " override ");
  EXPECT_EQ(embedModelForDimensions(3072), "override");
}

class EmbedForWidthsTest : public StoreLayerTest {
 protected:
  // The probes set no body field, so it is the width together with Exists that makes them usable.
  // The map is keyed by namespace, which holds the width in its name to keep the entries apart.
  std::map<std::string, indexProbe> Probes(std::vector<int> widths) {
    std::map<std::string, indexProbe> out;
    for (int w : widths) {
      indexProbe p;
      p.Namespace = "ns" + std::to_string(w);
      p.Exists = true;
      p.Dimensions = w;
      out[p.Namespace] = p;
    }
    return out;
  }
  std::shared_ptr<EvidenceLog> log = std::make_shared<EvidenceLog>();
};

TEST_F(EmbedForWidthsTest, OneCallPerWidthWithTheOverrideModel) {
  home.Set("OPENAI_API_KEY", "sk-test");
  // This base URL ends in "/v1", so the path check below also shows that the ending is not
  // doubled.
  home.Set("VORN_OPENAI_BASE_URL", fake.URL() + "/v1");
  home.Set("VORN_REVIEW_INDEX_EMBED_MODEL", "override");
  auto probes = Probes({1536, 512});
  probes["unused"] = indexProbe{.Namespace = "unused", .Dimensions = 3072};  // not usable: no embedding
  auto vectors = embedForWidths({}, "code index", probes, "query", defaultEmbedderFactory, log);
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[512], test::FakeIndexServices::VectorFor("query", 512));
  EXPECT_EQ(vectors[1536].size(), 1536u);
  // The calls may arrive in either order, so they are gathered in a sorted set. It sorts as text,
  // which puts "1536" before "512".
  std::multiset<std::string> sent;
  for (const auto& r : fake.Server().Requests()) {
    auto body = Json::parse(r.body);
    sent.insert(body["model"].get<std::string>() + "@" + std::to_string(body["dimensions"].get<int>()));
    EXPECT_EQ(r.path, "/v1/embeddings");
  }
  EXPECT_THAT(sent, ElementsAre("override@1536", "override@512"));
  EXPECT_TRUE(log->Statuses().empty());

  // A blank query or a missing factory returns early with no vectors, and the request count stays
  // at the two calls made before.
  EXPECT_TRUE(embedForWidths({}, "code index", probes, "  ", defaultEmbedderFactory, log).empty());
  EXPECT_TRUE(embedForWidths({}, "code index", probes, "query", nullptr, log).empty());
  EXPECT_EQ(fake.EmbedRequests(), 2u);
}

TEST_F(EmbedForWidthsTest, MissingModelsAndFailuresAreRecorded) {
  home.Set("OPENAI_API_KEY", "sk-test");
  home.Set("VORN_OPENAI_BASE_URL", fake.URL());
  // One scripted reply is enough, because width 768 has no model and stops before any request is
  // sent.
  fake.ScriptEmbeddings({Reply(401, "")});
  auto vectors =
      embedForWidths({}, "indexed sessions", Probes({512, 768}), "query", defaultEmbedderFactory, log);
  // Failures do not come back as an error. The caller gets fewer vectors and can go on with text
  // search, and the log says why.
  EXPECT_TRUE(vectors.empty());
  std::map<std::string, std::string> byState;  // the two tasks record in either order
  for (const auto& st : log->Statuses()) {
    EXPECT_EQ(st.Source, "indexed sessions");
    EXPECT_EQ(st.Namespace, "");
    byState[st.State] = st.Detail;
  }
  EXPECT_EQ(byState,
            (std::map<std::string, std::string>{
                {"disabled",
                 "no embedding model configured for a 768-dimension index; using lexical retrieval only"},
                {"unavailable",
                 "embedding with text-embedding-3-small@512 failed: request OpenAI embeddings: "
                 "status 401 Unauthorized"}}));

  // An embedder that answers with the wrong number of vectors.
  struct Two final : semantic::Embedder {
    // One query text is sent, so exactly one vector must come back. Two count as a failure, since
    // nothing tells which of them belongs to the query.
    Result<std::vector<semantic::Vector>> Embed(semantic::Context, const std::vector<std::string>&) override {
      return std::vector<semantic::Vector>(2, semantic::Vector{1});
    }
  };
  auto wrong = std::make_shared<EvidenceLog>();
  // The name given here appears unchanged in the recorded detail, so a factory should put both
  // model and width in it.
  embedderFactory two = [](int) { return widthEmbedder{std::make_shared<Two>(), "m@512"}; };
  EXPECT_TRUE(embedForWidths({}, "x", Probes({512}), "q", two, wrong).empty());
  ASSERT_EQ(wrong->Statuses().size(), 1u);
  EXPECT_EQ(wrong->Statuses()[0].Detail, "embedding with m@512 failed: returned 2 vectors");
}

TEST_F(EmbedForWidthsTest, NoKeyMeansNoEmbedderForAnyWidth) {
  // The probe is usable and the width has a known model, so the missing key is what stops it. It
  // is recorded as "disabled", a matter of setup, and not as "unavailable", which marks a failed
  // call.
  auto vectors = embedForWidths({}, "code index", Probes({512}), "query", defaultEmbedderFactory, log);
  EXPECT_TRUE(vectors.empty());
  ASSERT_EQ(log->Statuses().size(), 1u);
  EXPECT_EQ(log->Statuses()[0].State, "disabled");
  EXPECT_EQ(fake.EmbedRequests(), 0u);
}

}  // namespace
}  // namespace vorn::codereview
