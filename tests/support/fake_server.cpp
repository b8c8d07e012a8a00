// Debian builds cpp-httplib as a shared library with these options; the header's class layout
// depends on them, so they must match.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vorn::test {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns the port in host byte order, or -1 when the descriptor is not a socket, has no peer when
// one is asked for, or is not IPv4. No real port equals -1, so such descriptors never match.
int LocalPort(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0 || ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// cpp-httplib does not hand the connection to handlers; find it by its two ports and shut it
// down so the client sees the connection end without a reply.
void DropConnection(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    // Accepted connections share the server's port, so the client's port is needed to tell them
    // apart. When the client lives in the same process, its own socket has the two ports swapped:
    // the server's end is (40000, 51000), the client's (51000, 40000), and only the first matches.
    if (fd > 2 && LocalPort(fd, false) == local_port && LocalPort(fd, true) == remote_port) {
      // Shut down rather than closed, because httplib still owns the descriptor and will close it.
      // Closing it here could let another thread reuse the number in between.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

// Gives the first value when a header is repeated, and "" when it is absent. HasHeader tells an
// absent header from an empty one.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return h.second;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// Holds the httplib types, so that users of the header do not depend on them. The mutex guards the
// stop flag, the routes, the fallback and the log.
struct FakeServer::Impl {
  httplib::Server svr;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request arrivals and stop
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  FakeHandler fallback;
  std::vector<RecordedRequest> log;

  // Runs on httplib's worker threads, several at once. It records the request, picks a handler,
  // runs it and then acts out the delay or fault the reply asks for.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    // Without a query q is npos, and substr then takes the whole target. Unlike path, this text
    // keeps its percent escapes, which signature checks need.
    rec.raw_path = req.target.substr(0, q);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they are not what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;

    // The handler is copied under the lock and called after it is released, so a slow handler does
    // not hold up other requests, and a handler may itself add routes or read the log.
    FakeHandler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it != routes.end()) {
        handler = it->second;
      } else {
        handler = fallback;
      }
    }
    // The request is logged before its handler runs, so a waiting test can wake while the reply is
    // still pending.
    cv.notify_all();

    FakeReply reply;
    if (handler) {
      reply = handler(rec);
    } else {
      reply.status = 404;
      reply.body = "404 page not found\n";
    }

    if (reply.delay_ms > 0 || reply.fault == Fault::kHang) {
      std::unique_lock lock(mu);
      if (reply.fault == Fault::kHang) {
        // A hang ignores delay_ms and lasts until the destructor sets the flag. The plain delay
        // below also ends early on a stop, so a long one does not slow down teardown.
        cv.wait(lock, [&] { return stopping; });
      } else {
        cv.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping; });
      }
    }
    if (reply.fault == Fault::kCloseConnection || reply.fault == Fault::kHang) {
      DropConnection(req.local_port, req.remote_port);
      // The connection is already shut in both directions, so the client does not receive this
      // status.
      res.status = 500;
      return;
    }
    res.status = reply.status;
    // Content-Type is kept apart from the other headers because set_content writes it itself.
    // Plain text applies when the reply names no type.
    std::string content_type = "text/plain; charset=utf-8";
    for (const auto& [k, v] : reply.headers) {
      if (EqualFold(k, "Content-Type")) {
        content_type = v;
      } else {
        res.headers.emplace(k, v);
      }
    }
    res.set_content(reply.body, content_type);
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  signal(SIGPIPE, SIG_IGN);  // a client that went away must not kill the test process
  // A proxy from the machine's environment must never carry loopback test traffic away.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // The handlers capture the Impl, whose address stays fixed for the life of the server.
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  // One catch-all per method. The real routing happens in Serve, so routes can be added or
  // replaced while the server is already listening.
  impl->svr.Get(".*", handler);
  impl->svr.Post(".*", handler);
  impl->svr.Put(".*", handler);
  impl->svr.Patch(".*", handler);
  impl->svr.Delete(".*", handler);
  impl->svr.Options(".*", handler);
  // Short keep-alive so an idle client connection never holds up the stop.
  impl->svr.set_keep_alive_timeout(1);
  // The system picks a free port, so several servers can run side by side. A failure throws before
  // the thread starts, which leaves nothing to join.
  port_ = impl->svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: bind 127.0.0.1 failed");
  impl->thread = std::thread([impl] { impl->svr.listen_after_bind(); });
  // Connections queue on the bound socket already; waiting only keeps start-up ordered.
  for (int i = 0; i < 200 && !impl->svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The order matters: handlers in a hang or delay are released first, because the listening thread
// waits for its workers before it ends, and the join would otherwise block on them.
FakeServer::~FakeServer() {
  {
    // The flag is set under the lock so that a handler between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A second call for the same method and path replaces the first. The path is matched in its
// decoded form, without the query.
void FakeServer::Route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeServer::Reply(const std::string& method, const std::string& path, int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  Route(method, path, [r](const RecordedRequest&) { return r; });
}

void FakeServer::ReplySequence(const std::string& method, const std::string& path,
                               std::vector<FakeReply> replies) {
  // The index below needs at least one element, since size() - 1 would wrap around on an empty
  // list.
  if (replies.empty()) replies.push_back(FakeReply{});
  // Serve copies the handler for each request, so the position has to be shared between the
  // copies; one held by value would start again at 0 each time. It is atomic because requests can
  // run in parallel.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto list = std::make_shared<const std::vector<FakeReply>>(std::move(replies));
  Route(method, path, [next, list](const RecordedRequest&) {
    size_t i = next->fetch_add(1);
    // The last reply repeats: with three replies, the fourth request has i = 3 and gets index 2
    // again.
    return (*list)[std::min(i, list->size() - 1)];
  });
}

void FakeServer::SetDefault(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t FakeServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) ++n;
  }
  return n;
}

// n is a total since the server started, not a number of new requests: with 3 already logged,
// waiting for one more takes n = 4. Returns at once when the total is already reached, and false
// on timeout.
bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

}  // namespace vorn::test
