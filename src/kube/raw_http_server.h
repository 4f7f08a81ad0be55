// A tiny plain-HTTP server for tests that need answers no real API server
// gives (bodies that are not JSON, cut short), and to see the raw request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace calvane::kube::testing {

// Answers every request with the same bytes and closes the connection.
// Listens on 127.0.0.1 at a port the kernel picks until destroyed.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The head (request line and headers) of the last request.
  std::string LastRequest() const {
    std::lock_guard lock(mu_);
    return lastRequest_;
  }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        lastRequest_ = request.substr(0, request.find("\r\n\r\n"));
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        ssize_t n = ::send(conn, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(conn);
    }
  }

  const std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string lastRequest_;  // guarded by mu_
};

}  // namespace calvane::kube::testing
