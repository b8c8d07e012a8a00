/*
 * Runs the vector store client and the embedding client against fake HTTP services and checks what
 * they send, when they retry and how failures read. A test scripts the replies first, then makes
 * the call, then reads the recorded requests; each request uses up one scripted reply, and after
 * the last the fake answers with success. In most tests the client's sleep function is replaced by
 * one that records the back-off, so the waits can be compared without being spent. The last test
 * needs no server and covers the ids and attributes of code rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "semantic/code_rows.h"
#include "semantic/embedder.h"
#include "semantic/turbopuffer.h"
#include "support/fake_index_services.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace vorn::semantic {
namespace {

using base::json::Json;
using test::FakeReply;
using test::Fault;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records the back-off waits instead of sleeping them.
struct Waits {
  // The function handed out by func() captures this object, so it has to stay in place for as long
  // as a client may still call it.
  std::vector<std::chrono::milliseconds> seen;
  SleepFunc func() {
    return [this](Context ctx, std::chrono::milliseconds d) -> Status {
      // The wait is recorded before the stop check, so a cancelled wait shows up in the list as
      // well.
      seen.push_back(d);
      if (ctx.stop_requested()) return Fail(Cancelled());
      return {};
    };
  }
};

// The dimension is chosen per row, apart from the client's own, so that a test can build a row the
// client must refuse.
VectorRow Row(const std::string& id, int dims) {
  VectorRow r;
  r.ID = id;
  r.Vector.assign(static_cast<size_t>(dims), 0.25f);
  r.Attributes = Json{{"file_path", "a.go"}, {"start_line", 3}};
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  // The base URL gets a trailing slash on purpose: the path checks then also prove that it does
  // not end up doubled in the request. The default of 4 dimensions matches the rows most tests
  // send.
  TurboPufferClient Client(const std::string& ns = "vorn-local-app-v2", int dims = 4) {
    TurboPufferClient c("tpuf-secret", fake_.URL() + "/", ns, dims);
    c.sleep = waits_.func();
    return c;
  }
  // The home is set up before the fake starts and outlives it, because members are destroyed in
  // reverse order.
  test::TempHome home_;
  test::FakeIndexServices fake_;
  Waits waits_;
};

TEST_F(StoreTest, UpsertSendsRowsWithTheSchema) {
  auto c = Client();
  VectorRow r = Row("vornc-1", 4);
  // 0.1f has no exact binary form and would print as 0.10000000149011612 once widened to a double,
  // so it is the value that tells the two spellings apart.
  r.Vector = {0.1f, -0.5f, 1.0f, 0.0f};
  ASSERT_TRUE(c.Upsert({}, {r, Row("vornc-2", 4)}));
  auto reqs = fake_.Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].raw_path, "/v2/namespaces/vorn-local-app-v2");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tpuf-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["distance_metric"], "cosine_distance");
  // An exact count, so a column added or dropped without a change here fails the test.
  EXPECT_EQ(body["schema"].size(), 34u);
  // The vector's type is built from the client's dimension, 4 here.
  EXPECT_EQ(body["schema"]["vector"], (Json{{"type", "[4]f32"}, {"ann", true}}));
  EXPECT_EQ(body["schema"]["text"]["full_text_search"]["stemming"], true);
  EXPECT_EQ(body["schema"]["symbol"]["full_text_search"]["stemming"], false);
  EXPECT_EQ(body["schema"]["start_line"], (Json{{"type", "uint"}, {"filterable", true}}));
  // The whole object is compared, so this also states that created_at is not filterable, unlike
  // start_line above.
  EXPECT_EQ(body["schema"]["created_at"], (Json{{"type", "uint"}}));
  EXPECT_EQ(body["schema"]["revision_title"], (Json{{"type", "string"}}));
  EXPECT_EQ(body["schema"]["head_sha"], (Json{{"type", "string"}, {"filterable", true}}));
  ASSERT_EQ(body["upsert_rows"].size(), 2u);
  EXPECT_EQ(body["upsert_rows"][0]["id"], "vornc-1");
  // Attributes lie flat in the row next to its id, not in an object of their own.
  EXPECT_EQ(body["upsert_rows"][0]["file_path"], "a.go");
  EXPECT_EQ(body["upsert_rows"][0]["start_line"], 3);
  // Short decimal forms of the 32-bit values, not the digits of the widened double.
  EXPECT_THAT(reqs[0].body, HasSubstr("\"vector\":[0.1,-0.5,1.0,0.0]"));
  EXPECT_EQ(fake_.Rows("vorn-local-app-v2").size(), 2u);
  EXPECT_TRUE(waits_.seen.empty());
}

TEST_F(StoreTest, UpsertRetriesOnlyTransportErrorsTooManyRequestsAndServerErrors) {
  struct Case {
    std::vector<FakeReply> replies;
    size_t requests;
    std::vector<std::chrono::milliseconds> waits;
    std::string error;  // "" for success
  } cases[] = {
      {{Reply(503), Reply(503)}, 3, {1000ms, 2000ms}, ""},
      {{Reply(400, "bad row")}, 1, {}, "upsert turbopuffer rows: status 400 Bad Request"},
      {{Reply(500), Reply(500), Reply(500), Reply(500)},
       4,
       {1000ms, 2000ms, 4000ms},
       "upsert turbopuffer rows: status 500 Internal Server Error"},
      {{Reply(429)}, 2, {1000ms}, ""},
      {{Reply(404)}, 1, {}, "upsert turbopuffer rows: status 404 Not Found"},
      {{FakeReply{.fault = Fault::kCloseConnection}}, 2, {1000ms}, ""},
  };
  // Two 503 replies mean a third request that succeeds, after waits of one and two seconds. Four
  // 500 replies use up all four attempts, with three waits and none after the last. A 400 or 404
  // ends the call at once.
  for (const auto& c : cases) {
    // A fresh fake and recorder for each case keep the request and wait counts from adding up
    // across cases.
    test::FakeIndexServices fake;
    fake.ScriptUpserts(c.replies);
    Waits waits;
    TurboPufferClient client("k", fake.URL(), "ns", 4);
    client.sleep = waits.func();
    auto st = client.Upsert({}, {Row("vornc-1", 4)});
    // Upsert errors carry the status only: the text "bad row" of the 400 reply does not appear,
    // while delete errors do quote the reply.
    EXPECT_EQ(st ? "" : st.error().message, c.error);
    EXPECT_EQ(fake.UpsertRequests(), c.requests) << c.error;
    EXPECT_EQ(waits.seen, c.waits) << c.error;
  }
}

TEST_F(StoreTest, CancelledDuringTheWaitReturnsTheContextsError) {
  fake_.ScriptUpserts({Reply(503), Reply(503)});
  std::stop_source stop;
  auto c = Client();
  // Stops the call from inside its first back-off and then runs the real wait, which finds the
  // token already stopped.
  c.sleep = [&](Context ctx, std::chrono::milliseconds d) {
    stop.request_stop();
    return sleepContext(ctx, d);
  };
  auto st = c.Upsert(stop.get_token(), {Row("vornc-1", 4)});
  ASSERT_FALSE(st);
  // The cancellation wins over the 503 that caused the wait, and the second scripted reply is
  // never asked for.
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_EQ(fake_.UpsertRequests(), 1u);
}

TEST_F(StoreTest, RealWaitEndsAtCancellation) {
  std::stop_source stop;
  // Declared after the stop source, so the thread is joined before the source it uses goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = sleepContext(stop.get_token(), 10s);
  EXPECT_FALSE(st);
  // The stop comes after about 20 ms of a 10 s wait. Five seconds leave room for a slow machine
  // and still show that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(StoreTest, RowsFailingTheChecksAreNeverSent) {
  auto c = Client("ns", 1536);
  // The first row is valid, yet it is not sent either: one bad row refuses the whole call, and the
  // message names that row.
  auto st = c.Upsert({}, {Row("vornc-1", 1536), Row("vornc-2", 512)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "turbopuffer row vornc-2 has vector dimension 512, want 1536");
  st = c.Upsert({}, {Row("", 1536)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "turbopuffer row has empty id");
  VectorRow nan = Row("vornc-3", 1536);
  // JSON has no form for NaN, so this row has the right dimension but fails when the request is
  // written.
  nan.Vector[7] = std::nanf("");
  st = c.Upsert({}, {nan});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "marshal turbopuffer upsert request: json: unsupported value: NaN");
  // Empty lists succeed without a request.
  EXPECT_TRUE(c.Upsert({}, {}));
  EXPECT_TRUE(c.DeleteRows({}, {}));
  // Covers all five calls above, the refused and the empty ones.
  EXPECT_EQ(fake_.StoreRequests(), 0u);
}

TEST_F(StoreTest, DeletesGoInSlicesOfFiveHundredWithoutRetry) {
  auto c = Client();
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) ids.push_back("vornc-" + std::to_string(i));
  // 1234 ids make slices of 500, 500 and 234, sent in order.
  ASSERT_TRUE(c.DeleteRows({}, ids));
  auto deleted = fake_.DeletedIDs();
  ASSERT_EQ(deleted.size(), 3u);
  EXPECT_EQ(deleted[0].size(), 500u);
  EXPECT_EQ(deleted[1].size(), 500u);
  EXPECT_EQ(deleted[2].size(), 234u);
  EXPECT_EQ(deleted[2].back(), "vornc-1233");

  // The first slice is accepted and the second fails, which ends the call. A failed delete can
  // thus have removed part of its ids already.
  fake_.ScriptDeletes({Reply(200), Reply(500, "  boom\n")});
  auto st = c.DeleteRows({}, ids);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "delete turbopuffer rows: status 500 Internal Server Error: boom");
  // Three requests from the full run above plus two from this one.
  EXPECT_EQ(fake_.DeleteRequests(), 5u);  // the third slice was never sent
  EXPECT_TRUE(waits_.seen.empty());
}

TEST_F(StoreTest, LongErrorRepliesAreCut) {
  // Only the first 500 characters of a reply get into the message, so a huge error page cannot
  // flood it.
  fake_.ScriptDeletes({Reply(400, std::string(2000, 'x'))});
  auto st = Client().DeleteRows({}, {"a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "delete turbopuffer rows: status 400 Bad Request: " + std::string(500, 'x'));
}

TEST_F(StoreTest, ErrorRepliesNeverShowTheKey) {
  // An echo of the key, and a key that straddles the cut: no piece of it is left.
  fake_.ScriptDeletes({Reply(401, "bad key tpuf-secret"), Reply(400, std::string(495, 'x') + "tpuf-secret")});
  auto echoed = Client().DeleteRows({}, {"a"});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message, "delete turbopuffer rows: status 401 Unauthorized: bad key [redacted]");
  // The key is replaced before the text is cut. 495 characters plus the ten of [redacted] make
  // 505, and the cut at 500 leaves "[reda". Cutting first would leave the key's first five
  // characters, which no longer match the whole key.
  auto cut = Client().DeleteRows({}, {"a"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "delete turbopuffer rows: status 400 Bad Request: " + std::string(495, 'x') + "[reda");
}

TEST_F(StoreTest, NamespaceIsOnePathSegment) {
  // Slashes at the ends are dropped, but the inner one belongs to the name. It has to travel as
  // %2F, or the service would see two path segments; the space becomes %20.
  auto c = Client("/team/a b/");
  EXPECT_EQ(c.Namespace(), "team/a b");
  ASSERT_TRUE(c.Upsert({}, {Row("vornc-1", 4)}));
  ASSERT_TRUE(c.DeleteRows({}, {"vornc-1"}));
  EXPECT_THAT(fake_.RawNamespaces(), ElementsAre("team%2Fa%20b", "team%2Fa%20b"));
  // Upsert and delete decode to the same name, so the fake knows a single namespace.
  EXPECT_EQ(fake_.Namespaces(), std::vector<std::string>{"team/a b"});
}

TEST_F(StoreTest, FromSettings) {
  Config cfg;
  cfg.TurboPufferAPIKey = "key";
  // Any run of trailing slashes in the setting is removed, not just one.
  cfg.TurboPufferBaseURL = fake_.URL() + "///";
  cfg.EmbeddingDimensions = 4;
  auto c = NewTurboPufferClientForNamespace(cfg, "ns");
  c->sleep = waits_.func();
  ASSERT_TRUE(c->Upsert({}, {Row("vornc-1", 4)}));
  EXPECT_EQ(fake_.Server().Requests().at(0).raw_path, "/v2/namespaces/ns");
}

class EmbedderTest : public ::testing::Test {
 protected:
  OpenAIEmbedder Make(int dims = 8) {
    OpenAIEmbedder e("sk-secret", fake_.URL() + "/", "text-embedding-3-small", dims);
    e.sleep = waits_.func();
    return e;
  }
  test::TempHome home_;
  test::FakeIndexServices fake_;
  Waits waits_;
};

TEST_F(EmbedderTest, RequestAndVectorsInTheTextsOrder) {
  // The fake lists the vectors backwards, so the call passes only if each is placed by its index
  // field and not by its position in the reply.
  fake_.ReverseEmbeddingOrder(true);
  auto e = Make();
  auto v = e.Embed({}, {"alpha", "beta", "gamma"});
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), 3u);
  // The first and last are the ones to check: the middle one of three keeps its place even when
  // reversed.
  EXPECT_EQ((*v)[0], test::FakeIndexServices::VectorFor("alpha", 8));
  EXPECT_EQ((*v)[2], test::FakeIndexServices::VectorFor("gamma", 8));
  auto req = fake_.Server().Requests().at(0);
  EXPECT_EQ(req.path, "/v1/embeddings");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Compared as text, which fixes the order of the keys and the spacing as well as the values.
  EXPECT_EQ(
      req.body,
      R"({"model":"text-embedding-3-small","input":["alpha","beta","gamma"],"encoding_format":"float","dimensions":8})");
}

TEST_F(EmbedderTest, NoDimensionsKeyForZeroAndNoRequestForNoTexts) {
  // Zero means that no length is asked for, so the key must be missing rather than sent as 0.
  auto e = Make(0);
  auto none = e.Embed({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_.EmbedRequests(), 0u);
  ASSERT_TRUE(e.Embed({}, {"x"}));
  EXPECT_FALSE(Json::parse(fake_.Server().Requests().at(0).body).contains("dimensions"));
}

TEST_F(EmbedderTest, RetriesAndFinalFailures) {
  // Well-formed, but one entry short of the four texts each case sends.
  std::string three =
      R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]},{"index":2,"embedding":[1]}]})";
  struct Case {
    std::vector<FakeReply> replies;
    size_t requests;
    std::string error;
  } cases[] = {
      {{Reply(429), Reply(502)}, 3, ""},
      {{Reply(200, "{not json")}, 2, ""},
      {{Reply(200, R"({"data":"nope"})")}, 2, ""},
      {{FakeReply{.fault = Fault::kCloseConnection}}, 2, ""},
      {{Reply(401)}, 1, "request OpenAI embeddings: status 401 Unauthorized"},
      {{Reply(500), Reply(500), Reply(500), Reply(503)},
       4,
       "request OpenAI embeddings: status 503 Service Unavailable"},
      {{Reply(200, three)}, 1, "OpenAI embeddings response returned 3 embeddings for 4 inputs"},
      {{Reply(200, R"({"data":[{"index":0},{"index":1},{"index":2},{"index":4}]})")},
       1,
       "OpenAI embeddings response has invalid index 4"},
      {{Reply(200, R"({"data":[{"index":0},{"index":1},{"index":2},{"index":-1}]})")},
       1,
       "OpenAI embeddings response has invalid index -1"},
  };
  // A 200 reply that cannot be decoded is retried like a 502. One that decodes but has the wrong
  // count or an index outside 0 to 3 fails at once. After four failed attempts the message comes
  // from the last reply, which is why 503 is reported and not 500.
  for (const auto& c : cases) {
    test::FakeIndexServices fake;
    fake.ScriptEmbeddings(c.replies);
    OpenAIEmbedder e("k", fake.URL(), "m", 8);
    Waits waits;
    e.sleep = waits.func();
    auto v = e.Embed({}, {"a", "b", "c", "d"});
    EXPECT_EQ(v ? "" : v.error().message, c.error) << fake.EmbedRequests();
    EXPECT_EQ(fake.EmbedRequests(), c.requests) << c.error;
    if (v) {
      EXPECT_EQ(v->size(), 4u);
    }
  }
}

TEST_F(EmbedderTest, LastRetriedErrorCarriesTheRetryableMark) {
  // "[]" is valid JSON but not the expected object, so it counts as a decoding failure just like
  // the cut-off "{".
  fake_.ScriptEmbeddings({Reply(200, "[]"), Reply(200, "[]"), Reply(200, "[]"), Reply(200, "{")});
  auto v = Make().Embed({}, {"a"});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrorKind::kRetryable));
  // Only the prefix is fixed, as the rest is the JSON parser's own wording.
  EXPECT_THAT(v.error().message, ::testing::StartsWith("decode OpenAI embeddings response: "));
  EXPECT_EQ(waits_.seen, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
}

TEST_F(EmbedderTest, KeysNeverAppearInErrors) {
  // Port 1 on the local host is expected to have no listener, so the connection itself fails. The
  // message then names the method and URL, but must not name the key.
  OpenAIEmbedder e("sk-very-secret", "http://127.0.0.1:1", "m", 8);
  e.sleep = waits_.func();
  auto v = e.Embed({}, {"a"});
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message,
              ::testing::StartsWith("request OpenAI embeddings: Post \"http://127.0.0.1:1/v1/embeddings\""));
  EXPECT_THAT(v.error().message, ::testing::Not(HasSubstr("sk-very-secret")));
}

// The user's code goes to the configured services only: a redirect within their origin is
// followed, one to another origin is the call's status error and that host gets nothing.
TEST(RedirectedClients, FollowTheirOwnOriginOnly) {
  test::TempHome home;
  test::FakeServer elsewhere;
  elsewhere.SetDefault([](const test::RecordedRequest&) { return FakeReply{200, R"({"data":[]})"}; });
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would hand over the whole payload.
  auto to = [](const std::string& url) { return FakeReply{307, "moved", {{"Location", url}}}; };
  struct Case {
    const char* name;
    const char* path;
    // A pointer to the scripting method lets one loop serve all three kinds of call.
    void (test::FakeIndexServices::*script)(std::vector<FakeReply>);
    std::function<Status(test::FakeIndexServices&)> call;
    std::string error;
  } cases[] = {
      {"embed", "/v1/embeddings", &test::FakeIndexServices::ScriptEmbeddings,
       [](test::FakeIndexServices& f) {
         // These clients keep their own sleep function; a 307 is not retried, so no back-off is
         // spent.
         auto v = OpenAIEmbedder("sk-secret", f.URL(), "m", 4).Embed({}, {"func secret() {}"});
         return v ? Status{} : Status(Fail(v.error()));
       },
       "request OpenAI embeddings: status 307 Temporary Redirect"},
      {"upsert", "/v2/namespaces/ns", &test::FakeIndexServices::ScriptUpserts,
       [](test::FakeIndexServices& f) {
         return TurboPufferClient("k", f.URL(), "ns", 4).Upsert({}, {Row("vornc-1", 4)});
       },
       "upsert turbopuffer rows: status 307 Temporary Redirect"},
      {"delete", "/v2/namespaces/ns", &test::FakeIndexServices::ScriptDeletes,
       [](test::FakeIndexServices& f) {
         return TurboPufferClient("k", f.URL(), "ns", 4).DeleteRows({}, {"vornc-1"});
       },
       "delete turbopuffer rows: status 307 Temporary Redirect: moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeIndexServices fake;
    (fake.*c.script)({to(elsewhere.URL() + c.path)});
    auto st = c.call(fake);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_FALSE(st.error().Is(ErrorKind::kRetryable));
    // The other server is shared by all cases, so this also holds for the cases before.
    EXPECT_TRUE(elsewhere.Requests().empty());

    // Within the origin the call goes on to where it was sent, whatever the redirect's body.
    FakeReply within = to(fake.URL() + c.path);
    // Ten times the 500 characters an error message would keep, to show that the body of a
    // followed redirect does not matter.
    within.body = std::string(5000, 'm');
    (fake.*c.script)({within});
    auto same = c.call(fake);
    EXPECT_TRUE(same) << same.error().message;
    // One request refused its redirect, one was redirected within the origin, and one followed it
    // there.
    EXPECT_EQ(fake.Server().Requests().size(), 3u);
  }
}

TEST(CodeRows, IdsAndAttributes) {
  // A fixed value, so that any change to how ids are derived shows up here. With other ids, a new
  // upsert of the same chunk would no longer replace the stored row.
  EXPECT_EQ(CodeRowID("Owner/Repo", "src/a.go", 0), "vornc-5e8322369e9a5019dad1884df5ea2a07b97809bc");
  // The chunk's index is part of the id, so chunks of one file do not overwrite each other.
  EXPECT_NE(CodeRowID("Owner/Repo", "src/a.go", 1), CodeRowID("Owner/Repo", "src/a.go", 0));
  EXPECT_EQ(codeSourceID("Owner/Repo", "src/a.go", 3), "code:Owner/Repo:src/a.go:3");

  CodeRowMetadata m;
  m.SourceID = "code:o/r:a.go:0";
  m.FilePath = "a.go";
  m.SymbolText = "Start start";
  m.Symbol = "Start";
  m.CommitID = "abc";
  m.StartLine = 1;
  m.EndLine = 9;
  m.IndexedAt = 1700000000;
  Json a = m.Attributes();
  // Fields left unset are written too, as org_id below shows with its empty string, so the count
  // does not depend on what was filled in.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a["source_kind"], "code_file");
  EXPECT_EQ(a["file"], "a.go");
  // The names cross over: symbol holds SymbolText, while the plain Symbol goes to symbol_name.
  EXPECT_EQ(a["symbol"], "Start start");
  EXPECT_EQ(a["symbol_name"], "Start");
  EXPECT_EQ(a["head_sha"], "abc");
  EXPECT_EQ(a["end_line"], 9);
  EXPECT_EQ(a["indexed_at"], 1700000000);
  EXPECT_EQ(a["org_id"], "");
}

}  // namespace
}  // namespace vorn::semantic
