// The one path by which connections reach the gRPC server: taken here from
// their source (the listening socket, or a multiplexed session's streams), on
// a thread of our own, and handed over one descriptor at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/transport/connection_source.h"

namespace calvane::transport {

// Temporary accept failures are retried after kFirstRetryDelay, doubling up
// to kMaxRetryDelay between tries.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{5};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// The delay before the next try after `previous` (zero: no failure yet).
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous);

// True for accept failures that go away by themselves (descriptor or memory
// exhaustion, a connection that died while queued).
bool IsTemporaryAcceptError(int err);

// Connections accepted on a listening socket. Temporary failures are
// reported as such; any other ends accepting ("accept unix %s: %s").
class ListenerSource final : public ConnectionSource {
 public:
  // `listenFd` is borrowed and must stay open while this is used; `address`
  // names it in error texts.
  ListenerSource(int listenFd, std::string address) : listenFd_(listenFd), address_(std::move(address)) {}
  int ReadyFd() const override { return listenFd_; }
  Result<Accepted> Accept() override;

 private:
  const int listenFd_;
  const std::string address_;
};

// Takes connections from a source and hands each to `serve`. Keeps a
// duplicate of every live connection so that Stop can cut them all at once,
// whatever the server is doing with them; the duplicates are dropped when the
// peer goes away. Safe for concurrent use: Stop may be called from any thread.
class ConnectionAcceptor {
 public:
  // Takes ownership of a non-blocking, close-on-exec connection descriptor.
  using ServeConnection = std::function<void(int fd)>;

  ConnectionAcceptor(std::unique_ptr<ConnectionSource> source, ServeConnection serve);
  // Accepts on a listening socket: `listenFd` is borrowed and must stay open
  // until Wait returns; `address` names it in error texts.
  ConnectionAcceptor(int listenFd, std::string address, ServeConnection serve);
  // Stops and waits.
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Starts the accepting thread. Fails with the system's message.
  Result<> Start();

  // Blocks until accepting has ended: success after Stop, the failure after
  // an accept error that is not temporary or the end of the source.
  Result<> Wait();

  // Stops accepting and shuts down every connection in both directions, the
  // source's own included, before returning. Later calls do nothing.
  void Stop();

  // Connections handed over and not yet seen to close; for tests.
  std::size_t LiveConnections() const;

 private:
  void run();
  void wake();

  const std::unique_ptr<ConnectionSource> source_;
  const ServeConnection serve_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopped_ = false;          // guarded by mu_
  std::vector<int> connections_;  // guarded by mu_; our duplicates
  std::optional<Error> failure_;  // guarded by mu_; set before the thread ends
  bool joined_ = false;           // guarded by mu_
};

}  // namespace calvane::transport
