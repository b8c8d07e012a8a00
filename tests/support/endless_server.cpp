/*
 * Runs a small HTTP peer on its own threads: one thread accepts connections and starts a further
 * thread for each, which reads one request and then sends body bytes until the reader hangs up or
 * the server is destroyed. The mutex guards the connection and thread lists, while the counters
 * and the stop flag are atomic so that tests can read them during a transfer. Descriptors stay
 * open until the destructor has joined the threads.
 */
#include "support/endless_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vorn::test {

EndlessServer::EndlessServer(int status, std::string chunk) : status_(status), chunk_(std::move(chunk)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  // The port was left at 0 in addr, so the kernel picked a free one; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A connection accepted while the destructor runs is closed here and gets no thread.
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

EndlessServer::~EndlessServer() {
  // The flag is set before the shutdown that wakes accept4, and the accept thread is joined first,
  // so that threads_ can no longer grow while it is being joined below.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  accept_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in read or send; closing waits until they have ended, so no descriptor
    // number is reused under them.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

std::string EndlessServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EndlessServer::Serve(int conn) {
  // The request: its header block, then as many body bytes as it announces.
  std::string got;
  char buf[65536];
  size_t head_end = std::string::npos;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t want = 0;
  for (std::string name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    if (size_t at = got.find(name); at != std::string::npos && at < head_end)
      want = std::strtoull(got.c_str() + at + name.size(), nullptr, 10);
  }
  // The 4 is the blank line's "\r\n\r\n"; whatever followed it in the same read already counts as
  // body.
  size_t have = got.size() - head_end - 4;
  while (have < want) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }
  requests_++;
  std::string head = "HTTP/1.1 " + std::to_string(status_) +
                     " Endless\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\n\r\n";
  if (::send(conn, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  // Repeats chunk_, which must not be empty, to at least 64 KiB so that each send carries many
  // copies.
  std::string block;
  while (block.size() < 65536) block += chunk_;
  while (!stopping_) {
    ssize_t n = ::send(conn, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the reader hung up
    sent_ += static_cast<size_t>(n);
  }
}

}  // namespace vorn::test
