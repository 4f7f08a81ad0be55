// A plain-HTTP server for tests of the client's framing: each request gets
// the next scripted answer, after which the connection is kept, closed, or
// left silent. Connections and requests are counted.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace calvane::kube::testing {

class ScriptedServer {
 public:
  enum class After {
    kKeep,   // wait for the next request
    kClose,  // close the connection
    kStall,  // say nothing more until the server stops
  };
  struct Step {
    std::string bytes;  // sent as the answer; empty sends nothing
    After after = After::kKeep;
  };

  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptThread_.join();
    for (std::thread& t : threads_) t.join();
    ::close(fd_);
  }

  std::string URL(std::string_view scheme = "http") const { return fmt::format("{}://127.0.0.1:{}", scheme, port_); }
  int Port() const { return port_; }

  void Add(std::string bytes, After after = After::kKeep) {
    std::lock_guard lock(mu_);
    script_.push_back(Step{std::move(bytes), after});
  }
  // Bytes sent to every new connection before anything is read.
  void Greet(std::string bytes) {
    std::lock_guard lock(mu_);
    greeting_ = std::move(bytes);
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections the server closed of its own accord.
  int Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      ++connections_;
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string greeting;
    {
      std::lock_guard lock(mu_);
      greeting = greeting_;
    }
    if (!greeting.empty()) (void)::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // One request: the head, then a body of its Content-Length.
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return finish(c, false);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      if (std::size_t at = buffer.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
      }
      while (buffer.size() < end + 4 + length) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return finish(c, false);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, end + 4 + length);
      Step step;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        if (script_.empty()) return finishLocked(c, true);
        step = std::move(script_.front());
        script_.pop_front();
      }
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        ssize_t n = ::send(c, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return finish(c, false);
        sent += static_cast<std::size_t>(n);
      }
      if (step.after == After::kClose) return finish(c, true);
      if (step.after == After::kStall) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return stopping_; });
        return finishLocked(c, false);
      }
    }
  }

  void finish(int c, bool byUs) {
    std::lock_guard lock(mu_);
    finishLocked(c, byUs);
  }
  void finishLocked(int c, bool byUs) {
    std::erase(open_, c);
    ::close(c);
    if (byUs) ++closed_;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;             // guarded by mu_
  std::deque<Step> script_;           // guarded by mu_
  std::string greeting_;              // guarded by mu_
  std::vector<int> open_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  int connections_ = 0;               // guarded by mu_
  int requests_ = 0;                  // guarded by mu_
  int closed_ = 0;                    // guarded by mu_
};

}  // namespace calvane::kube::testing
