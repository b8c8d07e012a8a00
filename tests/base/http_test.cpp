#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/endless_server.h"
#include "support/fake_server.h"

namespace vorn::base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::FakeReply;
using test::FakeServer;
using test::Fault;

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Answers one connection with a canned byte string, for status lines cpp-httplib cannot send.
class RawServer {
 public:
  // hold_ms keeps the connection open after the reply, for replies cut short.
  explicit RawServer(std::string reply, int hold_ms = 0) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // loopback never through a proxy
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 1);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, hold_ms, reply = std::move(reply)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, reply.data(), reply.size());
      if (hold_ms > 0) std::this_thread::sleep_for(milliseconds(hold_ms));
      close(c);
      received_ = std::move(got);
    });
  }
  ~RawServer() { Stop(); }
  // The bytes of the request, once the reply went out.
  const std::string& Received() {
    Stop();
    return received_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Stop() {
    if (!thread_.joinable()) return;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string received_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPClient, StatusTextFromServerOrStandardPhrase) {
  struct Case {
    std::string status_line;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
           {"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
           {"HTTP/1.1 503", 503, "503 Service Unavailable"},
           {"HTTP/1.1 422 ", 422, "422 Unprocessable Entity"},
           {"HTTP/1.0 299", 299, "299"},
       }) {
    RawServer raw(c.status_line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    auto resp = Client().Get(raw.URL());
    ASSERT_TRUE(resp.has_value()) << c.status_line << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.status_line;
    EXPECT_EQ(resp->status_text, c.text) << c.status_line;
    EXPECT_EQ(resp->body, "ok");
  }
}

TEST(HTTPClient, AnyStatusIsAResponseWithHeadersAndBody) {
  FakeServer srv;
  srv.Reply("GET", "/missing", 404, "{\"message\":\"Not Found\"}",
            {{"Content-Type", "application/json"}, {"X-RateLimit-Remaining", "42"}});
  auto resp = Client().Get(srv.URL() + "/missing");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->status_text, "404 Not Found");
  EXPECT_EQ(resp->body, "{\"message\":\"Not Found\"}");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_EQ(resp->Header("X-RATELIMIT-REMAINING"), "42");
  EXPECT_EQ(resp->Header("X-Absent"), "");
  EXPECT_FALSE(resp->truncated);
}

TEST(HTTPClient, PostJSONSendsBodyHeadersAndQuery) {
  FakeServer srv;
  srv.Reply("POST", "/v1/things", 201, "created");
  auto resp = Client().PostJSON(srv.URL() + "/v1/things?a=1&b=x+y", R"({"k":"v"})",
                                {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status_text, "201 Created");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/things");
  EXPECT_EQ(r.query, "a=1&b=x+y");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("authorization"), "Bearer tok");
  // Only what the caller asked for: no transport defaults like "Accept: */*" or "Expect".
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Expect"));
}

TEST(HTTPClient, HeaderWithEmptyValueIsSent) {
  RawServer raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto resp = Client().Get(raw.URL(), {{"X-Empty", ""}});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_NE(raw.Received().find("\r\nX-Empty:"), std::string::npos) << raw.Received();
}

TEST(HTTPClient, PostFormEncodesInGivenOrder) {
  FakeServer srv;
  srv.Reply("POST", "/login/device/code", 200, "{}");
  auto resp =
      Client().PostForm(srv.URL() + "/login/device/code", {{"client_id", "abc"}, {"scope", "read:user repo"}},
                        {{"Accept", "application/json"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto r = srv.Requests().at(0);
  EXPECT_EQ(r.body, "client_id=abc&scope=read%3Auser+repo");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Accept"), "application/json");
}

TEST(HTTPClient, MethodsCarryTheirBodies) {
  FakeServer srv;
  for (std::string m : {"PUT", "PATCH", "DELETE", "POST"}) srv.Reply(m, "/r", 200, m);
  for (std::string m : {"PUT", "PATCH", "DELETE", "POST"}) {
    auto resp = Client().Send(m, srv.URL() + "/r", "payload-" + m);
    ASSERT_TRUE(resp.has_value()) << m << ": " << resp.error().text();
    EXPECT_EQ(resp->body, m);
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, "payload-" + r.method);
    // No Content-Type unless the caller sets one.
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.method;
  }
}

TEST(HTTPClient, UserAgent) {
  FakeServer srv;
  srv.Reply("GET", "/", 200, "");
  std::string saved = DefaultUserAgent();
  SetDefaultUserAgent("vorn/1.2.3");
  ASSERT_TRUE(Client().Get(srv.URL() + "/").has_value());
  ASSERT_TRUE(Client({.user_agent = "custom/9"}).Get(srv.URL() + "/").has_value());
  ASSERT_TRUE(Client({.no_user_agent = true}).Get(srv.URL() + "/").has_value());
  ASSERT_TRUE(Client().Get(srv.URL() + "/", {{"User-Agent", "caller/1"}}).has_value());
  SetDefaultUserAgent(saved);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vorn/1.2.3");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "custom/9");
  EXPECT_FALSE(reqs[2].HasHeader("User-Agent"));
  EXPECT_EQ(reqs[3].Header("User-Agent"), "caller/1");
}

TEST(HTTPClient, ReplyIsReadThroughTheSizeLimit) {
  FakeServer srv;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  srv.Reply("GET", "/big", 200, big);
  struct Case {
    size_t limit;
    bool truncated;
  };
  for (Case c : {Case{100, true}, Case{big.size() - 1, true}, Case{big.size(), false},
                 Case{big.size() + 1, false}, Case{0, true}}) {
    Request req;
    req.url = srv.URL() + "/big";
    req.max_response_bytes = c.limit;
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp.has_value()) << c.limit << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->truncated, c.truncated) << c.limit;
    EXPECT_EQ(resp->body, big.substr(0, c.limit)) << c.limit;
  }
}

TEST(HTTPClient, RedirectsAreFollowedAndOnlyTheLastHeadersKept) {
  FakeServer srv;
  srv.Reply("GET", "/old", 302, "", {{"Location", "/new"}, {"X-Hop", "1"}});
  srv.Reply("GET", "/new", 200, "here", {{"X-Final", "yes"}});
  auto resp = Client().Get(srv.URL() + "/old");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status_text, "200 OK");
  EXPECT_EQ(resp->body, "here");
  EXPECT_EQ(resp->Header("X-Final"), "yes");
  EXPECT_EQ(resp->Header("X-Hop"), "");
}

TEST(HTTPClient, TimeOutIsAnErrorOfKindTimeout) {
  FakeServer srv;
  srv.Route("GET", "/hang", [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kHang}; });
  srv.Route("POST", "/slow",
            [](const test::RecordedRequest&) { return FakeReply{.body = "late", .delay_ms = 3000}; });
  Client client({.timeout = milliseconds(300)});

  auto start = steady_clock::now();
  auto resp = client.Get(srv.URL() + "/hang");
  auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTimeout);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(resp.error().text(), "Get \"" + srv.URL() +
                                     "/hang\": context deadline exceeded (Client.Timeout exceeded "
                                     "while awaiting headers)");
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, milliseconds(1000));

  start = steady_clock::now();
  resp = client.PostJSON(srv.URL() + "/slow", "{}");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTimeout);
  EXPECT_NE(resp.error().text().find("Client.Timeout exceeded"), std::string::npos);
  EXPECT_EQ(resp.error().text().rfind("Post \"", 0), 0u) << resp.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(HTTPClient, TimeOutWhileReadingTheBody) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 700);
  auto start = steady_clock::now();
  auto resp = Client({.timeout = milliseconds(300)}).Get(raw.URL());
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(resp.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(resp.error().text(), "Get \"" + raw.URL() +
                                     "\": context deadline exceeded (Client.Timeout or context "
                                     "cancellation while reading body)");
}

TEST(HTTPClient, TransportErrors) {
  int port = ClosedPort();
  auto resp = Client({.timeout = milliseconds(2000)}).Get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTransport);
  std::string prefix = "Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ";
  EXPECT_EQ(resp.error().text().rfind(prefix, 0), 0u) << resp.error().text();
  EXPECT_GT(resp.error().text().size(), prefix.size());

  FakeServer srv;
  // A header that would split into two never reaches the server.
  resp = Client().Get(srv.URL() + "/x", {{"X-Token", "a\r\nX-Injected: 1"}});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTransport);
  EXPECT_EQ(resp.error().text().find("X-Injected"), std::string::npos) << resp.error().text();
  EXPECT_EQ(srv.Requests().size(), 0u);

  srv.Route("GET", "/drop",
            [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kCloseConnection}; });
  resp = Client({.timeout = milliseconds(2000)}).Get(srv.URL() + "/drop");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTransport);
}

TEST(HTTPClient, ErrorTextsCarryNoUserinfo) {
  int port = ClosedPort();
  FakeServer srv;
  srv.Route("GET", "/hang", [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kHang}; });
  std::string srv_url = srv.URL();
  std::string hang_url = "http://alice:s3cret@" + srv_url.substr(7) + "/hang";
  for (const std::string& url :
       {"http://alice:s3cret@127.0.0.1:" + std::to_string(port) + "/p?q=1", hang_url}) {
    auto resp = Client({.timeout = milliseconds(300)}).Get(url);
    ASSERT_FALSE(resp.has_value());
    const std::string& text = resp.error().text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_NE(text.find("\"http://127.0.0.1:"), std::string::npos) << text;
  }
}

TEST(HTTPHelpers, RedactURLUserinfo) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:pw@example.com/a?b=c", "https://example.com/a?b=c"},
           {"https://token@example.com", "https://example.com"},
           {"https://example.com/path@x", "https://example.com/path@x"},
           {"https://example.com/?u=a@b", "https://example.com/?u=a@b"},
           {"http://a:b@c@host:8080/x", "http://host:8080/x"},
           {"git@github.com:o/r.git", "git@github.com:o/r.git"},
           {"", ""},
       }) {
    EXPECT_EQ(RedactURLUserinfo(c.in), c.out) << c.in;
  }
}

TEST(HTTPHelpers, Escaping) {
  struct Case {
    std::string in, query, path;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
           {"a b", "a+b", "a%20b"},
           {"a+b", "a%2Bb", "a+b"},
           {"o/r", "o%2Fr", "o%2Fr"},
           {"k=v&x;y,z?", "k%3Dv%26x%3By%2Cz%3F", "k=v&x%3By%2Cz%3F"},
           {"user@host:1$", "user%40host%3A1%24", "user@host:1$"},
           {"100%!*'()", "100%25%21%2A%27%28%29", "100%25%21%2A%27%28%29"},
           {"é\n", "%C3%A9%0A", "%C3%A9%0A"},
       }) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"z", "1"}, {"a", "x y"}, {"k&", ""}}), "z=1&a=x+y&k%26=");
}

TEST(HTTPClient, OnlyHTTPAndHTTPSAreSent) {
  FakeServer srv;
  srv.Reply("GET", "/x", 200, "ok");
  srv.Reply("POST", "/x", 200, "ok");
  const std::string hostport = "127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    std::string method, url, want;  // want: the error text; "" when sent
  };
  for (const Case& c : std::vector<Case>{
           {"GET", hostport + "/x", "Get \"" + hostport + "/x\": unsupported protocol scheme \"\""},
           {"POST", hostport + "/x", "Post \"" + hostport + "/x\": unsupported protocol scheme \"\""},
           {"GET", "localhost:" + std::to_string(srv.Port()) + "/x",
            "Get \"localhost:" + std::to_string(srv.Port()) +
                "/x\": unsupported protocol scheme \"localhost\""},
           {"GET", "FTP://" + hostport + "/x",
            "Get \"FTP://" + hostport + "/x\": unsupported protocol scheme \"ftp\""},
           {"GET", "file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
           {"GET", "//" + hostport + "/x", "Get \"//" + hostport + "/x\": unsupported protocol scheme \"\""},
           // Userinfo never shows, with a scheme or without one.
           {"GET", "alice:s3cret@" + hostport + "/x",
            "Get \"" + hostport + "/x\": unsupported protocol scheme \"alice\""},
           {"GET", "gopher://alice:s3cret@" + hostport + "/x",
            "Get \"gopher://" + hostport + "/x\": unsupported protocol scheme \"gopher\""},
           {"GET", "HTTP://" + hostport + "/x", ""},
           {"POST", "hTtP://" + hostport + "/x", ""},
       }) {
    size_t before = srv.Requests().size();
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.method == "POST" ? "secret" : "";
    auto resp = Client().Do(req);
    if (c.want.empty()) {
      ASSERT_TRUE(resp.has_value()) << c.url << ": " << resp.error().text();
      EXPECT_EQ(srv.Requests().size(), before + 1) << c.url;
      continue;
    }
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_EQ(resp.error().text(), c.want);
    EXPECT_EQ(resp.error().kind, ErrorKind::kTransport);
    EXPECT_EQ(srv.Requests().size(), before) << c.url << " reached the server";
  }
}

TEST(HTTPClient, RequestsCarryingASecretAreRedirectedOnlyWithinTheirOrigin) {
  FakeServer origin, elsewhere;
  elsewhere.Reply("POST", "/land", 200, "landed");
  origin.Reply("POST", "/next", 200, "next");
  origin.Reply("GET", "/next", 200, "next");  // where a 302 turns the POST into a GET
  const std::string here = "127.0.0.1:" + std::to_string(origin.Port());
  const std::string there = "127.0.0.1:" + std::to_string(elsewhere.Port());
  struct Case {
    std::string location;
    bool followed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://" + there + "/land", false},
           {"//" + there + "/land", false},
           {"http://localhost:" + std::to_string(origin.Port()) + "/next", false},  // another host name
           {"https://" + here + "/next", false},                                    // another scheme
           {"/\\" + there + "/land", false},
           {"HTTP://" + here + "/next", true},
           {"http://user@" + here + "/next", true},
           {"/next", true},
           {"next", true},
       }) {
    SCOPED_TRACE(c.location);
    for (int status : {307, 308, 302}) {
      origin.Reply("POST", "/start", status, "moved", {{"Location", c.location}});
      size_t landed = elsewhere.Requests().size();
      size_t nexts = origin.Count("POST", "/next") + origin.Count("GET", "/next");
      Request req;
      req.method = "POST";
      req.url = origin.URL() + "/start";
      req.body = "gho_in_the_body";
      req.headers = {{"apikey", "key-in-a-header"}};
      req.same_origin_redirects = true;
      auto resp = Client().Do(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(elsewhere.Requests().size(), landed) << status;
      if (c.followed) {
        EXPECT_EQ(resp->status, 200) << status;
        EXPECT_EQ(origin.Count("POST", "/next") + origin.Count("GET", "/next"), nexts + 1) << status;
      } else {
        EXPECT_EQ(resp->status, status);
        EXPECT_EQ(resp->Header("Location"), c.location);
        EXPECT_EQ(origin.Count("POST", "/next") + origin.Count("GET", "/next"), nexts);
      }
    }
  }
  // Other requests follow as before.
  origin.Reply("POST", "/start", 307, "", {{"Location", "http://" + there + "/land"}});
  auto resp = Client().PostJSON(origin.URL() + "/start", "{}");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "landed");
}

TEST(HTTPClient, ARefusedRedirectIsItsOwnReplyWithItsFirstBytes) {
  FakeServer origin, elsewhere;
  const std::string body = "moved to the other place " + std::string(10000, 'm');
  origin.Reply("POST", "/start", 307, body, {{"Location", elsewhere.URL() + "/land"}});
  Request req;
  req.method = "POST";
  req.url = origin.URL() + "/start";
  req.body = "brief";
  req.max_response_bytes = 0;
  req.max_error_response_bytes = 4096;
  req.same_origin_redirects = true;
  auto resp = Client().Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status_text, "307 Temporary Redirect");
  EXPECT_EQ(resp->body, body.substr(0, 4096));
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Whatever the limit the caller reads replies through, a redirect it may follow is followed,
// its body unread; one it may not follow still gives its first bytes.
TEST(HTTPClient, ARedirectWithinTheOriginIsFollowedWhateverItsBody) {
  FakeServer origin, elsewhere;
  origin.Reply("POST", "/land", 200, "landed");
  elsewhere.Reply("POST", "/land", 200, "landed elsewhere");
  const std::string moved = "moved " + std::string(5000, 'm');
  struct Case {
    std::string name, location;
    size_t limit;
    std::optional<size_t> error_limit;
    bool followed;
  };
  for (const Case& c : std::vector<Case>{
           {"no reply read", "/land", 0, std::nullopt, true},
           {"a short reply read", "/land", 16, std::nullopt, true},
           {"a short error reply read", origin.URL() + "/land", 1 << 20, 16, true},
           {"elsewhere, no reply read", elsewhere.URL() + "/land", 0, std::nullopt, false},
           {"elsewhere, a short reply read", elsewhere.URL() + "/land", 16, std::nullopt, false},
           {"elsewhere, a short error reply read", elsewhere.URL() + "/land", 1 << 20, 16, false},
       }) {
    SCOPED_TRACE(c.name);
    origin.Reply("POST", "/start", 307, moved, {{"Location", c.location}});
    const size_t landed = origin.Count("POST", "/land");
    Request req;
    req.method = "POST";
    req.url = origin.URL() + "/start";
    req.body = "brief";
    req.max_response_bytes = c.limit;
    req.max_error_response_bytes = c.error_limit;
    req.same_origin_redirects = true;
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    if (c.followed) {
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, std::string("landed").substr(0, c.limit));
      EXPECT_EQ(origin.Count("POST", "/land"), landed + 1);
    } else {
      EXPECT_EQ(resp->status, 307);
      EXPECT_EQ(resp->body, moved.substr(0, c.error_limit.value_or(c.limit)));
      EXPECT_EQ(origin.Count("POST", "/land"), landed);
    }
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

TEST(HTTPClient, RedirectsWithinTheOriginKeepTheRulesOfMethodAndCount) {
  FakeServer srv;
  srv.Route("GET", "/got", [](const test::RecordedRequest& r) {
    return FakeReply{200, "GET body=" + r.body + " type=" + r.Header("Content-Type")};
  });
  srv.Route("POST", "/got", [](const test::RecordedRequest& r) {
    return FakeReply{200, "POST body=" + r.body};
  });
  struct Case {
    int status;
    std::string method, want;
  };
  for (const Case& c : std::vector<Case>{{301, "POST", "GET body= type="},
                                         {302, "POST", "GET body= type="},
                                         {303, "POST", "GET body= type="},
                                         {307, "POST", "POST body=secret"},
                                         {308, "POST", "POST body=secret"},
                                         {303, "GET", "GET body= type=text/plain"}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    srv.Reply(c.method, "/from", c.status, "", {{"Location", "/got"}});
    Request req;
    req.method = c.method;
    req.url = srv.URL() + "/from";
    if (c.method == "POST") req.body = "secret";
    req.headers = {{"Content-Type", "text/plain"}};
    req.same_origin_redirects = true;
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
  }
  // At most ten hops, as when libcurl follows.
  srv.Reply("GET", "/loop", 302, "", {{"Location", "/loop"}});
  Request loop;
  loop.url = srv.URL() + "/loop";
  loop.same_origin_redirects = true;
  size_t before = srv.Count("GET", "/loop");
  auto looped = Client().Do(loop);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().text(), "Get \"" + srv.URL() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(srv.Count("GET", "/loop") - before, 11u);
}

TEST(HTTPClient, AnEndlessReplyStopsAtTheLimit) {
  test::EndlessServer ok(200), failing(500);
  struct Case {
    test::EndlessServer* peer;
    bool larger_fails;
    bool error;  // else a cut reply
  };
  for (const Case& c : {Case{&ok, true, true}, Case{&ok, false, false}, Case{&failing, true, false}}) {
    SCOPED_TRACE(std::to_string(c.peer->Port()) + (c.larger_fails ? " fails" : " cuts"));
    Request req;
    req.url = c.peer->URL() + "/v1/publish";
    req.max_response_bytes = 1 << 20;
    req.max_error_response_bytes = 4096;
    req.larger_reply_fails = c.larger_fails;
    auto resp = Client(ClientOptions{.timeout = std::chrono::seconds(20)}).Do(req);
    if (c.error) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(resp.error().Is(ErrorKind::kTooLarge));
      EXPECT_EQ(resp.error().text(),
                "Get \"" + c.peer->URL() + "/v1/publish\": reply larger than the 1048576-byte limit");
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_TRUE(resp->truncated);
      EXPECT_EQ(resp->body.size(), c.peer == &ok ? size_t{1} << 20 : 4096u);
    }
  }
  // The reader hung up soon after its limit: the peer could not push much more.
  EXPECT_LT(ok.BytesSent(), size_t{64} << 20);
}

TEST(HTTPClient, ErrorRepliesAreReadThroughTheirOwnLimit) {
  FakeServer srv;
  const std::string big(10000, 'e');
  srv.Reply("GET", "/fail", 500, big);
  srv.Reply("GET", "/ok", 200, big);
  for (const char* path : {"/fail", "/ok"}) {
    Request req;
    req.url = srv.URL() + path;
    req.max_response_bytes = 1 << 20;
    req.max_error_response_bytes = 4096;
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    bool failed = resp->status == 500;
    EXPECT_EQ(resp->body.size(), failed ? 4096u : big.size()) << path;
    EXPECT_EQ(resp->truncated, failed) << path;
  }
}

TEST(HTTPClient, AddressCheckRunsBeforeEveryConnection) {
  FakeServer srv;
  srv.Reply("GET", "/page", 200, "page");
  // An IPv6 loopback target needs no listener: it must never be dialled.
  srv.Reply("GET", "/away", 302, "", {{"Location", "http://[::1]:" + std::to_string(srv.Port()) + "/page"}});
  std::vector<std::string> seen;
  Request req;
  req.allow_address = [&](const std::string& a) {
    seen.push_back(a);
    return a == "127.0.0.1";
  };

  req.url = srv.URL() + "/page";
  auto ok = Client().Do(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "page");
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});

  seen.clear();
  req.url = srv.URL() + "/away";
  auto redirected = Client().Do(req);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_TRUE(redirected.error().Is(ErrorKind::kBlockedAddress)) << redirected.error().text();
  EXPECT_EQ(redirected.error().text(), "Get \"" + srv.URL() + "/away\": dial ::1: blocked address");
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "::1"}));

  req.allow_address = [](const std::string&) { return false; };
  req.url = srv.URL() + "/page";
  size_t before = srv.Count("GET", "/page");
  auto refused = Client().Do(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kBlockedAddress));
  EXPECT_EQ(srv.Count("GET", "/page"), before);
}

TEST(HTTPClient, StopRequestEndsTheTransfer) {
  FakeServer srv;
  srv.Route("GET", "/hang", [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kHang}; });
  std::stop_source stop;
  Request req;
  req.url = srv.URL() + "/hang";
  req.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  auto start = steady_clock::now();
  auto resp = Client(ClientOptions{.timeout = milliseconds(20000)}).Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().IsCancelled()) << resp.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));

  // Stopped before it starts: nothing reaches the server.
  srv.Reply("POST", "/page", 200, "ok");
  req.method = "POST";
  req.url = srv.URL() + "/page";
  auto early = Client().Do(req);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().IsCancelled());
  EXPECT_EQ(early.error().text(), "Post \"" + req.url + "\": context canceled");
  EXPECT_FALSE(srv.WaitForRequests(2, milliseconds(200)));
}

TEST(HTTPHelpers, MaskSecrets) {
  const std::string token = "gho_0123456789abcdef";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"Authorization: Bearer " + token, "Authorization: Bearer [redacted]"},
           {R"({"error":"bad token )" + token + R"("})", R"({"error":"bad token [redacted]"})"},
           {"refresh_token=" + token + "&grant_type=refresh_token",
            "refresh_token=[redacted]&grant_type=refresh_token"},
           // Credential keys are masked whatever their value.
           {R"({"cli_session_token": "vcs_other", "login": "octo"})",
            R"({"cli_session_token": "[redacted]", "login": "octo"})"},
           {R"({"github_access_token":"ghp_x","access_token":"a\"b","refresh_token":null})",
            R"({"github_access_token":"[redacted]","access_token":"[redacted]","refresh_token":null})"},
           {R"({"body":"{\"access_token\":\"gho_inner\"}"})",
            R"({"body":"{\"access_token\":\"[redacted]\"}"})"},
           {"x access_token=abc y", "x access_token=[redacted] y"},
           // Words that only contain a key, and keys without a value, stay.
           {"my_access_token_name=1 access_token", "my_access_token_name=1 access_token"},
           {"revoked", "revoked"},
           {"", ""},
       }) {
    EXPECT_EQ(MaskSecrets(c.in, {token}), c.out) << c.in;
  }
  // The forms a peer may echo: trimmed, form-encoded and JSON-escaped.
  EXPECT_EQ(MaskSecrets("a b+c/de | a+b%2Bc%2Fde", {" a b+c/de "}), "[redacted] | [redacted]");
  EXPECT_EQ(MaskSecrets("{\"e\":\"pass\\\"word\\\\x\"}", {"pass\"word\\x"}), "{\"e\":\"[redacted]\"}");
  // Short values are no credentials.
  EXPECT_EQ(MaskSecrets("status 401 d", {"d", ""}), "status 401 d");
  // A peer that escapes "/", "+" and "=" as PHP and .NET do, or quotes its reply once more.
  EXPECT_EQ(MaskSecrets(R"({"t":"ab\/cd\u002bef\u003d\u003d","x":1})", {"ab/cd+ef=="}),
            R"({"t":"[redacted]","x":1})");
  EXPECT_EQ(MaskSecrets(R"({"e":"{\"t\":\"ab\\\/cd\\u002bef\"}"})", {"ab/cd+ef"}),
            R"({"e":"{\"t\":\"[redacted]\"}"})");
  EXPECT_EQ(MaskSecrets(R"({"access\u005ftoken":"x\/y"})"), R"({"access\u005ftoken":"[redacted]"})");
}

TEST(HTTPClient, LibcurlIsLoadable) { EXPECT_TRUE(Available()); }

// The fake server's own contract, which many tests rely on.
TEST(FakeServer, SequencesUnmatchedRoutesAndCounts) {
  FakeServer srv;
  srv.ReplySequence("GET", "/seq",
                    {FakeReply{.status = 500, .body = "a"}, FakeReply{.status = 200, .body = "b"}});
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = Client().Get(srv.URL() + "/seq?i=" + std::to_string(i));
    ASSERT_TRUE(r.has_value());
    got.push_back(r->status_text + ":" + r->body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"500 Internal Server Error:a", "200 OK:b", "200 OK:b"}));

  auto miss = Client().Get(srv.URL() + "/nothing");
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(srv.Count("GET", "/seq"), 3u);
  EXPECT_EQ(srv.Count("GET", "/nothing"), 1u);
  EXPECT_EQ(srv.Count("POST", "/seq"), 0u);

  srv.SetDefault([](const test::RecordedRequest& r) { return FakeReply{.status = 418, .body = r.path}; });
  auto fallback = Client().Get(srv.URL() + "/other");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->status, 418);
  EXPECT_EQ(fallback->body, "/other");
  EXPECT_TRUE(srv.WaitForRequests(5, milliseconds(10)));
  EXPECT_FALSE(srv.WaitForRequests(6, milliseconds(50)));
}

TEST(FakeServer, StopsPromptlyWithARequestHanging) {
  auto srv = std::make_unique<FakeServer>();
  srv->Route("GET", "/hang", [](const test::RecordedRequest&) { return FakeReply{.fault = Fault::kHang}; });
  std::string url = srv->URL() + "/hang";
  Result<Response> resp;
  std::thread client([&] { resp = Client({.timeout = milliseconds(5000)}).Get(url); });
  ASSERT_TRUE(srv->WaitForRequests(1, milliseconds(2000)));
  auto start = steady_clock::now();
  srv.reset();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  client.join();
  // The hanging request ends without a reply once the server stops.
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::kTransport);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

}  // namespace
}  // namespace vorn::base::http
