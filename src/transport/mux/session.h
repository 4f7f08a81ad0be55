// One multiplexed session on one connection: many byte streams in both
// directions over a single socket, each flow-controlled by a window of its
// own. Every stream is bridged to one end of a socketpair, whose other end is
// handed out as an ordinary descriptor (for the gRPC server, or a gRPC
// client channel), so nothing above this layer knows about frames.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/error.h"
#include "src/transport/mux/frame.h"

namespace calvane::transport::mux {

using Clock = std::chrono::steady_clock;

// The protocol's settings.
// Streams opened by the peer and not yet taken; one more is reset.
inline constexpr std::size_t kAcceptBacklog = 256;
// Receive window of every stream, and the initial window both ways.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
// A keepalive ping not answered within this ends the session.
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// A frame not written to the connection within this is dropped, and the
// write that made it fails.
inline constexpr std::chrono::seconds kWriteLimit{10};
// A stream closed by this side but not by the peer is reset after this.
inline constexpr std::chrono::minutes kHalfClosedReset{5};

enum class SessionRole {
  kAccepting,  // the peer opens streams; this side takes them (Accept)
  kOpening,    // this side opens streams (Open); any the peer opens are reset
};

struct SessionOptions {
  SessionRole role = SessionRole::kAccepting;
  bool keepalive = true;
  // Every timer of the session reads this clock. Tests move it by hand and
  // call Poke after each jump.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Diagnostics, one line each, starting with the level in brackets:
  // "[ERR] ...", "[WARN] ...", "[DEBUG] ...". Called on the loop's thread.
  std::function<void(std::string_view line)> diagnostics;
  // Called on the loop's thread, with no lock held, when a stream starts
  // waiting to be taken and when the session ends.
  std::function<void()> notify;
};

// What one Accept gave.
struct AcceptedStream {
  int fd = -1;            // the stream's descriptor, when >= 0
  bool tryLater = false;  // no descriptor could be made now; the stream waits on
};

// Sizes for tests and benchmarks; each read is a snapshot.
struct SessionStats {
  std::size_t streams = 0;        // in the table, waiting ones included
  std::size_t waiting = 0;        // opened by the peer and not yet taken
  std::size_t bufferedBytes = 0;  // received and not yet passed to a stream's descriptor
  std::size_t queuedBytes = 0;    // waiting to be written to the connection
};

// All protocol work (reading and writing the connection, bridging every
// stream, keepalive, write limits and timers) runs on one event loop, either
// on a thread of the session's own (Start) or in single steps on the caller's
// thread (Step, for tests and the fuzzer). Accept, Open, Cut, Poke, Wait,
// EndReason and Stats are safe from any thread; so is Close once Start ran.
//
// Memory is bounded: per stream at most one receive window of data waiting
// for its descriptor; at most kAcceptBacklog streams waiting to be taken;
// frames for the connection are made from stream data only while less than
// 256 KiB is queued, and the connection is not read while more than 1 MiB of
// answers wait to be written.
class Session {
 public:
  // Runs a session on `connFd`, a connected stream socket, whose ownership
  // passes to the session. Fails with the system's message when the loop's
  // descriptors cannot be made (the connection is closed then).
  static Result<std::unique_ptr<Session>> New(int connFd, SessionOptions options);
  // Closes the session and, if Start made one, joins its thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the loop on a thread of the session's own until the session ends.
  void Start();
  // One round of the loop on the calling thread: waits at most `maxWait` for
  // anything to do, then does it. REQUIRES: no other thread runs the loop.
  void Step(std::chrono::milliseconds maxWait);

  // Accepting side: takes the oldest stream the peer opened (the peer sees
  // the acceptance) and returns its descriptor (non-blocking, close-on-exec,
  // owned by the caller). fd -1: none waiting. Fails once the session has
  // ended, with the reason it ended.
  Result<AcceptedStream> Accept();

  // Opening side: opens a stream and returns its descriptor (non-blocking,
  // close-on-exec, owned by the caller). Fails once the session has ended,
  // or when no descriptor can be made.
  Result<int> Open();

  // Ends the session: a go away (normal) is sent if the connection takes it
  // at once, then every stream's descriptor and the connection are closed.
  // Returns once the loop has ended. Later calls do nothing. Without Start,
  // REQUIRES: no other thread is in Step.
  void Close();

  // Shuts the connection down in both directions at once, so that nothing
  // more leaves on it; the session then ends as if the peer had gone.
  void Cut();

  // Makes the loop look at its timers again (after the test clock moved).
  void Poke();

  // Blocks until the session has ended and returns why.
  Error Wait();
  // Why the session ended; nullopt while it runs.
  std::optional<Error> EndReason() const;

  SessionStats Stats() const;

 private:
  struct Stream;
  struct OutFrame;
  struct Command {
    enum Kind { kTake, kOpen } kind;
    std::uint32_t id;
    std::uint64_t serial;
    int fd;
  };
  struct Waiting {
    std::uint32_t id;
    std::uint64_t serial;
  };

  Session(int connFd, int epollFd, int wakeFd, SessionOptions options);

  // The loop.
  void dispatch(const epoll_event& event);
  void wake();
  void takeCommands();
  bool attach(Stream& stream, int fd);
  void work();
  bool moreWork() const;
  int waitMillis(std::chrono::milliseconds maxWait);
  bool readConnection();
  bool connWasCut();
  // Ends the session after a failed write of the connection (errno `err`).
  void writeFailed(int err);
  void parse();
  void onHeader(const FrameHeader& header);
  void onPayload(const char* data, std::size_t size);
  void onFlags(Stream* stream, std::uint16_t flags);
  Stream* openIncoming(std::uint32_t id);
  void deliver(Stream& stream, const char* data, std::size_t size);
  void flushInbound(Stream& stream);
  void credit(Stream& stream, std::size_t bytes);
  void maybeFinish(Stream& stream);
  bool pumpStreams();
  void onLocalEnd(Stream& stream);
  void markReady(Stream& stream);
  bool flushOut();
  void blockConnWrites();
  void watchConnWrites(bool on);
  void blockStreamWrites(Stream& stream);
  void watchStreamWrites(Stream& stream, bool on);
  void queueControl(FrameType type, std::uint16_t flags, std::uint32_t streamId, std::uint32_t length);
  void queueData(Stream& stream, const char* data, std::size_t size);
  void sendWindowUpdate(Stream& stream, std::uint16_t flags);
  void runTimers();
  void expireFrames(Clock::time_point now);
  void resetStream(Stream& stream, std::string_view why);
  void removeStream(std::uint32_t id);
  void endSession(Error reason, std::optional<GoAwayReason> goAway);
  void teardown();
  void diag(std::string_view line);
  void rateLimitedDiag(std::string_view line);
  void publishStats();
  Stream* find(std::uint32_t id);

  const SessionOptions options_;
  const int conn_;
  const int epoll_;
  const int wakeFd_;
  std::thread thread_;

  // Shared with callers of Accept, Open, Close and the rest.
  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  std::deque<Waiting> waiting_;   // guarded by mu_; oldest first
  std::vector<Command> inbox_;    // guarded by mu_
  bool closeRequested_ = false;   // guarded by mu_
  std::optional<Error> end_;      // guarded by mu_
  std::uint32_t nextOpenId_ = 1;  // guarded by mu_; odd ids
  std::uint64_t nextSerial_ = 1;  // guarded by mu_
  bool connShut_ = false;         // guarded by mu_
  bool tornDown_ = false;         // guarded by mu_
  std::atomic<std::size_t> statStreams_{0};
  std::atomic<std::size_t> statBuffered_{0};
  std::atomic<std::size_t> statQueued_{0};

  // Everything below belongs to the loop.
  bool ended_ = false;
  std::unordered_map<std::uint32_t, std::unique_ptr<Stream>> streams_;
  // Streams removed in this round: references to them stay valid until its end.
  std::vector<std::unique_ptr<Stream>> graveyard_;
  std::size_t bufferedBytes_ = 0;

  // Reading the connection: a header, then a data frame's payload.
  std::vector<char> inBuf_;
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  bool connReadable_ = false;
  bool connHangup_ = false;
  bool connWritable_ = true;
  bool connWatchingWrites_ = false;
  bool inPayload_ = false;
  std::uint32_t payloadLeft_ = 0;
  std::uint32_t payloadStream_ = 0;
  bool payloadTarget_ = false;     // the bytes go to the stream; else they are dropped
  bool payloadHasStream_ = false;  // the flags apply to the stream at the frame's end
  std::uint16_t payloadFlags_ = 0;

  // Frames waiting for the connection, oldest first; the first may be
  // partly written already.
  std::deque<OutFrame> out_;
  std::size_t headWritten_ = 0;
  std::size_t outBytes_ = 0;
  std::size_t outDataBytes_ = 0;

  // Streams that may have bytes for the peer, served in turn.
  std::deque<std::uint32_t> ready_;
  std::vector<char> scratch_;

  // Keepalive.
  Clock::time_point nextPing_;
  std::optional<std::uint32_t> pingOutstanding_;
  Clock::time_point pingDeadline_;
  std::uint32_t pingSeq_ = 0;

  // Streams closed by this side only, by the time they are reset.
  std::multimap<Clock::time_point, std::pair<std::uint32_t, std::uint64_t>> resets_;

  // Per-frame diagnostics are limited to a burst of ten, then one a second.
  double diagTokens_ = 10;
  Clock::time_point diagRefill_;
  std::uint64_t diagSuppressed_ = 0;
};

}  // namespace calvane::transport::mux
