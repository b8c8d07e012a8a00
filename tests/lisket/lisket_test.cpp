#include "lisket/lisket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace vorn::lisket {
namespace {

using ::testing::MatchesRegex;

TEST(Lisket, NoURLMeansNoClient) {
  test::TempHome home;
  home.Set("VORN_LISKET_URL", "   ");
  home.Set("VORN_LISKET_API_KEY", "k");
  EXPECT_EQ(NewFromEnv(), nullptr);
  EXPECT_TRUE(UpsertIdentity(NewFromEnv().get(), Identity{.Name = "A", .Email = "a@x.test"}));
}

TEST(Lisket, UpsertWithKey) {
  test::TempHome home;
  test::FakeServer server;
  server.Reply("POST", "/rest/v1/signups", 201, "");
  home.Set("VORN_LISKET_URL", "  " + server.URL() + "/rest/v1/signups  ");
  home.Set("VORN_LISKET_API_KEY", " sekret ");
  auto client = NewFromEnv();
  ASSERT_NE(client, nullptr);
  auto st = UpsertIdentity(client.get(),
                           Identity{.Name = "Ada <L>", .Email = "ada@x.test", .VORNVersion = "abc12345"});
  ASSERT_TRUE(st) << st.error().text();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query, "on_conflict=email");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("accept"), "application/json");
  EXPECT_EQ(r.Header("prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(r.Header("authorization"), "Bearer sekret");
  EXPECT_EQ(r.Header("apikey"), "sekret");
  EXPECT_THAT(
      r.body,
      MatchesRegex(R"(\[\{"name":"Ada \\u003cL\\u003e","email":"ada@x\.test","source":"vorn",)"
                   R"("vorn_version":"abc12345","updated_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"\}\])"));
}

TEST(Lisket, UpsertWithoutKey) {
  test::TempHome home;
  test::FakeServer server;
  server.Reply("POST", "/signups", 204, "");
  home.Set("VORN_LISKET_URL", server.URL() + "/signups?on_conflict=&select=id");
  auto st = UpsertIdentity(
      NewFromEnv().get(),
      Identity{.Name = "B", .Email = "b@x.test", .Source = "init", .UpdatedAt = "2026-01-02T03:04:05Z"});
  ASSERT_TRUE(st) << st.error().text();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "on_conflict=email&select=id");
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("apikey"));
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->is_array());
  ASSERT_EQ(body->size(), 1u);
  EXPECT_EQ(
      (*body)[0],
      (base::json::Json{
          {"name", "B"}, {"email", "b@x.test"}, {"source", "init"}, {"updated_at", "2026-01-02T03:04:05Z"}}));
}

TEST(Lisket, ErrorReplies) {
  test::FakeServer server;
  server.Reply("POST", "/conflict", 409, "{\"message\":\"duplicate\"}");
  Client conflict(server.URL() + "/conflict", "");
  auto st = conflict.UpsertIdentity(Identity{.Name = "C", .Email = "c@x.test"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Lisket request failed: 409 Conflict");

  server.Reply("POST", "/moved", 302, "");
  st = Client(server.URL() + "/moved", "").UpsertIdentity(Identity{});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("Lisket request failed: 302"));

  test::FakeReply drop;
  drop.fault = test::Fault::kCloseConnection;
  server.Route("POST", "/drop", [drop](const test::RecordedRequest&) { return drop; });
  st = Client(server.URL() + "/drop", "").UpsertIdentity(Identity{});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::Not(::testing::StartsWith("Lisket")));

  test::FakeReply hang;
  hang.fault = test::Fault::kHang;
  server.Route("POST", "/hang", [hang](const test::RecordedRequest&) { return hang; });
  st = Client(server.URL() + "/hang", "", std::chrono::milliseconds(300)).UpsertIdentity(Identity{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout)) << st.error().text();
}

TEST(Lisket, TheKeyStaysWithItsOrigin) {
  test::FakeServer server, elsewhere;
  elsewhere.SetDefault([](const test::RecordedRequest&) { return test::FakeReply{201, ""}; });
  server.Reply("POST", "/signups", 307, "", {{"Location", elsewhere.URL() + "/signups"}});
  auto st = Client(server.URL() + "/signups", "lisket-key-1")
                .UpsertIdentity(Identity{.Name = "D", .Email = "d@x.test"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Lisket request failed: 307 Temporary Redirect");
  EXPECT_EQ(elsewhere.Requests().size(), 0u);

  // Without a scheme nothing is sent, not even in clear to the same host.
  std::string bare = server.URL().substr(std::string("http://").size()) + "/signups";
  st = Client(bare, "lisket-key-1").UpsertIdentity(Identity{.Name = "D", .Email = "d@x.test"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Post \"" + bare + "?on_conflict=email\": unsupported protocol scheme \"\"");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Lisket, QueryRewrite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://l.test/t", "https://l.test/t?on_conflict=email"},
      {"https://l.test/t?on_conflict=id", "https://l.test/t?on_conflict=id"},
      {"https://l.test/t?on_conflict=", "https://l.test/t?on_conflict=email"},
      {"https://l.test/t?on_conflict=&on_conflict=id", "https://l.test/t?on_conflict=email"},
      {"https://l.test/t?z=1&a=x%20y&a=2", "https://l.test/t?a=x+y&a=2&on_conflict=email&z=1"},
      {"https://l.test/t?bad=%zz&ok=1#frag", "https://l.test/t?ok=1&on_conflict=email#frag"},
  };
  for (const auto& c : cases) {
    auto got = upsertURL(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = upsertURL("https://user:pw@l.test/\x01");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("parse Lisket URL: "));
  EXPECT_THAT(bad.error().text(), ::testing::Not(::testing::HasSubstr("pw")));
}

}  // namespace
}  // namespace vorn::lisket
