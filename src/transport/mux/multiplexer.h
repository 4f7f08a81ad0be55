// What stands where the socket listener stood in multiplexed mode: it accepts
// exactly one connection, runs a session on it as the accepting side, and
// gives serving each stream the host opens as a connection of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/error.h"
#include "src/transport/connection_source.h"
#include "src/transport/mux/session.h"
#include "src/transport/transport_log.h"

namespace calvane::transport::mux {

// How long serving waits for the host's one connection.
inline constexpr std::chrono::seconds kInitialConnectionWait{5};

// The text of the error that ends serving when the host never connects.
inline constexpr char kConnectionTimeoutText[] = "timed out waiting for connection to be established";

// The module name of the session's records in the transport log.
inline constexpr char kSessionModule[] = "session";

// True for the values of PLUGIN_MULTIPLEX_GRPC that turn the mode on: "1",
// "t", "T", "TRUE", "true", "True".
bool MultiplexingRequested(std::string_view value);

struct MultiplexerOptions {
  std::chrono::milliseconds initialWait = kInitialConnectionWait;
  bool keepalive = true;
};

// The threads: one that waits for the connection and ends once it has it,
// then the session's own loop; both are joined when accepting has ended.
// Accept is for the one accepting thread; Cut and the destructor may come
// from any other.
class Multiplexer final : public ConnectionSource {
 public:
  // Starts waiting for the connection on `listenFd` at once. The descriptor
  // and `log` are borrowed and must outlive this; `address` is the socket's
  // path. Fails with the system's message when the thread's descriptors
  // cannot be made.
  static Result<std::unique_ptr<Multiplexer>> New(int listenFd, std::string address, TransportLogger& log,
                                                  MultiplexerOptions options = {});
  // Closes the session (every stream included) and joins the threads. The
  // listener is the caller's to close.
  ~Multiplexer() override;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  int ReadyFd() const override { return readyFd_; }
  // Starts the wait of kInitialConnectionWait for the connection.
  void Begin() override;
  // The next stream the host opened, taken. Fails with kConnectionTimeoutText
  // when no connection came in time, with "multiplexed session ended: %w"
  // once the session is over, or with the accept failure.
  Result<Accepted> Accept() override;
  // Shuts the session's connection down at once.
  void Cut() override;
  // Ends the wait and the session, and joins both threads.
  void AcceptingEnded() override;

  // The session once the connection came; for tests.
  Session* SessionForTest();

 private:
  Multiplexer(int listenFd, std::string address, TransportLogger& log, MultiplexerOptions options, int readyFd,
              int wakeFd);
  void run();
  void signalReady();

  const int listenFd_;
  const std::string address_;
  TransportLogger& log_;
  ModuleLogger sessionLog_;
  const MultiplexerOptions options_;
  const int readyFd_;  // eventfd: something for Accept
  const int wakeFd_;   // eventfd: Begin or the destructor for the waiting thread
  std::thread thread_;

  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_; set by Begin
  bool stopping_ = false;                      // guarded by mu_
  std::optional<Error> failure_;               // guarded by mu_
  std::unique_ptr<Session> session_;           // guarded by mu_; set once
};

}  // namespace calvane::transport::mux
