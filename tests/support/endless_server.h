#pragma once
// A loopback peer that answers every request with the given status and a body that never ends,
// for readers that must stop at their limit.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class EndlessServer {
 public:
  // `chunk` is sent over and over after the header block (no length, no chunked encoding).
  explicit EndlessServer(int status = 200, std::string chunk = "[{\"a\":\"0123456789abcdef\"},");
  ~EndlessServer();
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }
  size_t Requests() const { return requests_; }
  // Bytes of body sent so far, over all connections.
  size_t BytesSent() const { return sent_; }

 private:
  void Serve(int conn);

  int status_;
  std::string chunk_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> requests_{0}, sent_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

}  // namespace vorn::test
