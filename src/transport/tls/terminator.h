// Ends TLS in front of a peer that only speaks plaintext on a descriptor: the
// gRPC server, which takes connections as descriptors but not with TLS, or a
// gRPC client made on a descriptor. Each wrapped connection gets a socket
// pair; its plaintext end goes to that peer, and event-loop threads carry the
// bytes between the other end and the TLS connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "src/base/error.h"
#include "src/transport/tls/tls_context.h"

namespace calvane::transport::tls {

// How long a connection may take over its TLS handshake.
inline constexpr std::chrono::seconds kHandshakeLimit{120};

// The name of the terminator's threads, as the system lists them.
inline constexpr char kTerminatorThreadName[] = "tls-terminator";

// Safe for concurrent use: Wrap and Shutdown may be called from any thread
// but the terminator's own.
//
// Per connection it holds at most one chunk of 64 KiB per direction that the
// receiving side has not taken yet, plus OpenSSL's record buffers while data
// moves (an idle connection gives those back). While one side does not take
// data, nothing more is read from the other, so a slow reader slows its
// writer instead of growing memory, and never holds up other connections.
//
// A connection ends when:
// - its handshake fails (OpenSSL sends the alert first) or has not finished
//   within the limit: both descriptors are closed;
// - the TLS peer sends close_notify: the plaintext peer reads end-of-file,
//   and the connection ends once the plaintext peer closes too;
// - the plaintext peer closes: what it wrote before goes out, then
//   close_notify, then the connection ends;
// - either side fails (a reset, a broken record, a write that fails): both
//   descriptors are closed at once;
// - Shutdown: every connection is closed at once.
// Ending a connection shuts the TLS descriptor down in both directions
// before closing it, so the peer sees the end even when other duplicates of
// that descriptor stay open.
class Terminator {
 public:
  struct Options {
    // Event-loop threads; a connection stays on the one it was given to.
    int loops = 1;
    std::chrono::milliseconds handshakeLimit = kHandshakeLimit;
  };

  // Starts the loops. Fails with the system's message.
  static Result<std::unique_ptr<Terminator>> New(std::shared_ptr<const TlsContext> context, Options options);
  static Result<std::unique_ptr<Terminator>> New(std::shared_ptr<const TlsContext> context) {
    return New(std::move(context), Options{});
  }
  // Shuts down and waits for the loops.
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  // Takes ownership of `fd`, any connected stream descriptor (a socket, one
  // end of a socket pair, a multiplexed stream), makes it non-blocking and
  // runs TLS on it in the context's role. Returns the plaintext end of a
  // socket pair (non-blocking, close-on-exec), which the caller owns and
  // hands to its peer at once: in the client role the handshake starts
  // right away, and written bytes wait until it has finished. On failure
  // `fd` is closed and nothing is returned.
  Result<int> Wrap(int fd);

  // Closes every connection and stops the loops before it returns; later
  // Wraps fail. Later calls do nothing.
  void Shutdown();

  // Connections wrapped and not yet ended; for tests.
  std::size_t Connections() const { return live_.load(); }

 private:
  class Loop;
  explicit Terminator(std::shared_ptr<const TlsContext> context);

  const std::shared_ptr<const TlsContext> context_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> live_{0};
  std::mutex shutdownMu_;
  bool shutDown_ = false;  // guarded by shutdownMu_
};

}  // namespace calvane::transport::tls
