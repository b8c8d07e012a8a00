#pragma once
// Loopback HTTP server for tests: scripted replies per route, delays and faults, and a log of
// every request it received.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

struct RecordedRequest {
  std::string method;
  std::string path;      // without the query, percent-escapes decoded
  std::string raw_path;  // without the query, as sent
  std::string query;     // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value by case-insensitive name, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

enum class Fault {
  kNone,
  kCloseConnection,  // drop the connection without any reply
  kHang,             // never reply; released when the server stops
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  // wait before replying
  Fault fault = Fault::kNone;
};

// A reply of the given status and body.
inline FakeReply Reply(int status, std::string body = "") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();  // listening on 127.0.0.1:<ephemeral> when it returns
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }

  // Exact method and path (no query). A later route for the same pair replaces the earlier one.
  void Route(const std::string& method, const std::string& path, FakeHandler handler);
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {});
  // Successive replies for successive requests; the last one repeats.
  void ReplySequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  // Used when no route matches; without it unmatched requests get 404.
  void SetDefault(FakeHandler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t Count(const std::string& method, const std::string& path) const;
  // True when at least n requests arrived within the time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vorn::test
