/*
 * Runs a stream multiplexing session over one connected socket on a single loop thread. Frames
 * read from the connection are parsed and their payloads written to per-stream socketpair ends,
 * and bytes read from those ends are framed and queued for the connection. Step is one turn of the
 * loop: it takes commands other threads queued under mu_ (take a waiting stream, open one, close),
 * waits in epoll, turns readiness into flags, then alternates reading, pumping streams and
 * flushing in work, runs timers and flushes once more. Per stream, recvWindow and credit limit
 * what the peer sends and sendWindow limits what is read from the stream, while outBytes_
 * high-water marks stop reading when the outbound queue grows. Other threads reach the session
 * only through Accept, Open, Close, Cut, Wait and Stats, which share mu_, end_, waiting_ and
 * inbox_ with the loop; once endSession sets ended_, teardown closes every descriptor and wakes
 * waiters.
 */
#include "src/transport/mux/session.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport::mux {
namespace {

// Reads of the connection, and the largest data frame made from a stream.
constexpr std::size_t kReadChunk = 64 * 1024;
// scratch_ has this size and each stream read asks for at most this much, so no data frame carries
// more.
constexpr std::size_t kMaxDataFrame = 64 * 1024;
// Stream data is framed only while less than this waits for the connection.
constexpr std::size_t kDataHighWater = 256 * 1024;
// The connection is not read while more than this waits to be written: a
// peer that sends but does not read cannot make answers pile up.
constexpr std::size_t kControlHighWater = 1024 * 1024;
// A stream's buffer above this is given back once it has drained.
constexpr std::size_t kKeepBufferCapacity = 64 * 1024;
// flushOut stops adding frames at kMaxIov - 1 entries because one frame can add two, keeping the
// count within kMaxIov.
constexpr int kMaxIov = 64;
constexpr int kMaxEvents = 64;

// Event tags besides stream ids, which fill only the low 32 bits.
constexpr std::uint64_t kConnTag = std::uint64_t{1} << 32;
// Set in bit 32 or above, so no 32-bit stream id can equal a tag.
constexpr std::uint64_t kWakeTag = std::uint64_t{2} << 32;

// Credit is given back once half the initial window has been read; smaller amounts accumulate, so
// a window update is not sent for every small write.
constexpr std::uint32_t kCreditThreshold = kInitialWindow / 2;

// Readiness to write is watched only while a write is blocked: a socket
// reports room each time its peer reads, and every report would wake the
// loop for nothing.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Why a session ended, when nothing went wrong.
constexpr char kPeerClosedText[] = "connection closed by the peer";
constexpr char kCutText[] = "connection shut down by this side";
constexpr char kClosedText[] = "session closed";

// Known reasons are named; any other value is shown by number, e.g. "reason 9".
std::string goAwayText(std::uint32_t reason) {
  switch (reason) {
    case static_cast<std::uint32_t>(GoAwayReason::kProtocolError):
      return "protocol error";
    case static_cast<std::uint32_t>(GoAwayReason::kInternalError):
      return "internal error";
    default:
      return fmt::format("reason {}", reason);
  }
}

}  // namespace

struct Session::Stream {
  std::uint32_t id = 0;
  // Unique per stream for the session's life, so queued frames, commands and reset timers that
  // name an id can tell a reused id from the stream they meant.
  std::uint64_t serial = 0;
  int fd = -1;                                // our end of the socketpair, once taken or opened
  bool taken = false;                         // acceptance sent (or opened by us)
  bool dead = false;                          // removed; kept alive until the end of the round
  bool readable = false;                      // the descriptor may have bytes (edge seen, not drained)
  bool hangup = false;                        // the descriptor reported its peer's close
  bool writable = true;                       // the descriptor may take bytes
  bool inReady = false;                       // listed in ready_
  bool remoteFin = false;                     // the peer closed its side
  bool localFin = false;                      // our FIN is queued
  bool shutWr = false;                        // the peer's FIN was passed on to the descriptor
  bool userGone = false;                      // nobody reads the descriptor: the peer's data is dropped
  bool watchingWrites = false;                // EPOLLOUT is armed for the descriptor
  std::uint32_t recvWindow = kInitialWindow;  // what the peer may still send
  std::uint32_t credit = 0;                   // read from the window, not yet given back
  std::uint64_t sendWindow = kInitialWindow;  // what we may still send
  std::string inbound;                        // the peer's data not yet on the descriptor
  // Bytes of inbound before this offset are already written; the string is reset only once all of
  // it has gone, avoiding a copy per partial send.
  std::size_t inboundOff = 0;

  std::size_t Pending() const { return inbound.size() - inboundOff; }
};

struct Session::OutFrame {
  std::uint8_t header[kHeaderSize];
  std::string payload;
  // Set to the queueing time plus kWriteLimit; expireFrames drops the frame if it has not started
  // going out by then.
  Clock::time_point deadline;
  std::uint32_t streamId = 0;
  std::uint64_t serial = 0;  // of the stream whose data or credit this carries
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t length = 0;

  std::size_t Size() const { return kHeaderSize + payload.size(); }
};

Result<std::unique_ptr<Session>> Session::New(int connFd, SessionOptions options) {
  // Every failure closes connFd, so the session owns the connection from this call on, whether New
  // succeeds or not.
  auto fail = [connFd](std::string_view call) {
    int err = errno;
    ::close(connFd);
    return std::unexpected(Error::Plain(fmt::format("{}: {}", call, ErrnoText(err))));
  };
  int flags = ::fcntl(connFd, F_GETFL);
  if (flags < 0 || ::fcntl(connFd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return fail("epoll_create1");
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int err = errno;
    ::close(epollFd);
    // errno is restored after close so that fail reports the eventfd error.
    errno = err;
    return fail("eventfd");
  }
  // The connection is edge-triggered and watched for reading only; watchConnWrites adds EPOLLOUT
  // on demand.
  epoll_event connEvent{.events = kReadEvents, .data = {.u64 = kConnTag}};
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, connFd, &connEvent) != 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent) != 0) {
    int err = errno;
    ::close(epollFd);
    ::close(wakeFd);
    errno = err;
    return fail("epoll_ctl");
  }
  return std::unique_ptr<Session>(new Session(connFd, epollFd, wakeFd, std::move(options)));
}

Session::Session(int connFd, int epollFd, int wakeFd, SessionOptions options)
    : options_(std::move(options)), conn_(connFd), epoll_(epollFd), wakeFd_(wakeFd) {
  // Room for one read chunk plus a header: parse leaves less than a header behind, so a full chunk
  // always fits once the leftover is moved down.
  inBuf_.resize(kReadChunk + kHeaderSize);
  scratch_.resize(kMaxDataFrame);
  Clock::time_point now = options_.now();
  nextPing_ = now + kKeepaliveInterval;
  diagRefill_ = now;
  // On the opening side Open hands out ids from 1 up in steps of 2.
  if (options_.role == SessionRole::kOpening) nextOpenId_ = 1;
}

Session::~Session() {
  // Close ends the session through the loop or one Step; teardown then closes every stream before
  // the connection, epoll and eventfd descriptors are closed below.
  Close();
  if (!ended_) {
    endSession(Error::Plain(kClosedText), std::nullopt);
    graveyard_.clear();
    teardown();
  }
  ::close(conn_);
  ::close(epoll_);
  ::close(wakeFd_);
}

void Session::Start() {
  // The hour is only a cap: waitMillis shortens it to the next timer, and wakeFd_ interrupts it
  // for commands.
  thread_ = std::thread([this] {
    while (!ended_) Step(std::chrono::hours(1));
  });
}

void Session::Step(std::chrono::milliseconds maxWait) {
  if (ended_) return;
  // Commands are taken before waiting and again after it, so those whose wake ended the wait are
  // handled in the same turn.
  takeCommands();
  if (!ended_) {
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epoll_, events, kMaxEvents, waitMillis(maxWait));
    if (n < 0 && errno != EINTR) {
      endSession(Error::Plain(fmt::format("epoll_wait: {}", ErrnoText(errno))), std::nullopt);
    }
    for (int i = 0; i < n && !ended_; ++i) dispatch(events[i]);
    takeCommands();
    work();
    runTimers();
    if (!ended_) flushOut();
  }
  // Streams removed during the turn are freed only here, so pointers taken earlier in the turn
  // stay valid until now.
  graveyard_.clear();
  if (ended_) teardown();
  // Also published after the end, so Stats shows the emptied counts.
  publishStats();
}

void Session::dispatch(const epoll_event& event) {
  const std::uint32_t e = event.events;
  if (event.data.u64 == kConnTag) {
    // Hang-up and error count as readable so that the read reporting end of file or the error
    // actually happens.
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connReadable_ = true;
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connHangup_ = true;
    // Hang-up and error count as writable so that a write is attempted and its failure ends the
    // session.
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connWritable_ = true;
    return;
  }
  if (event.data.u64 == kWakeTag) {
    std::uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
    return;
  }
  // An event fetched for a stream that went away in this round may name a
  // newer stream of the same id: at worst a read or write finds nothing.
  Stream* s = find(static_cast<std::uint32_t>(event.data.u64));
  if (s == nullptr || s->fd < 0) return;
  if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    s->readable = true;
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hangup = true;
    markReady(*s);
  }
  // A stream that has room again gets its buffered inbound bytes at once, since no later step
  // retries them.
  if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    s->writable = true;
    flushInbound(*s);
  }
}

void Session::wake() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Session::takeCommands() {
  std::vector<Command> commands;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    // The inbox is swapped out under the lock and handled without it, because handling calls send
    // and epoll_ctl.
    commands.swap(inbox_);
    close = closeRequested_;
  }
  for (const Command& c : commands) {
    // After the end each command's descriptor is closed, so the other thread's end reads end of
    // file.
    if (ended_) {
      ::close(c.fd);
      continue;
    }
    if (c.kind == Command::kTake) {
      Stream* s = find(c.id);
      // Reset by the peer while it was being taken: its descriptor sees the
      // end at once.
      if (s == nullptr || s->serial != c.serial || s->taken) {
        ::close(c.fd);
        continue;
      }
      if (!attach(*s, c.fd)) continue;
      // The acknowledgement is queued first, then bytes that arrived before the stream was taken
      // are written to the new descriptor.
      sendWindowUpdate(*s, kFlagAck);
      flushInbound(*s);
    } else {
      if (find(c.id) != nullptr) {  // only after the ids wrapped around
        ::close(c.fd);
        continue;
      }
      auto owned = std::make_unique<Stream>();
      Stream& s = *owned;
      s.id = c.id;
      s.serial = c.serial;
      streams_.emplace(c.id, std::move(owned));
      if (!attach(s, c.fd)) continue;
      // A new stream is announced by a window update with the open flag and no increment, because
      // its credit starts at zero.
      sendWindowUpdate(s, kFlagSyn);
    }
  }
  if (close && !ended_) endSession(Error::Plain(kClosedText), GoAwayReason::kNormal);
}

bool Session::attach(Stream& s, int fd) {
  s.fd = fd;
  s.taken = true;
  epoll_event event{.events = kReadEvents, .data = {.u64 = s.id}};
  // On failure resetStream closes the descriptor through removeStream, so the other end reads end
  // of file.
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    resetStream(s, fmt::format("[ERR] stream {} reset: epoll_ctl: {}", s.id, ErrnoText(errno)));
    return false;
  }
  return true;
}

void Session::work() {
  // Up to four rounds, stopping early when a round moves nothing, so one busy side cannot starve
  // timers and commands.
  for (int round = 0; round < 4 && !ended_; ++round) {
    bool progress = readConnection();
    if (ended_) break;
    progress = pumpStreams() || progress;
    if (ended_) break;
    progress = flushOut() || progress;
    if (!progress) break;
  }
}

bool Session::moreWork() const {
  // Matches the conditions under which work would act: edge-triggered descriptors report no new
  // event for bytes already there, so the wait must not sleep on them.
  if (ended_) return false;
  if (connReadable_ && outBytes_ < kControlHighWater) return true;
  if (!ready_.empty() && outBytes_ < kDataHighWater) return true;
  return connWritable_ && !out_.empty();
}

int Session::waitMillis(std::chrono::milliseconds maxWait) {
  if (moreWork()) return 0;
  Clock::time_point now = options_.now();
  Clock::time_point next = now + maxWait;
  if (options_.keepalive) {
    next = std::min(next, nextPing_);
    if (pingOutstanding_) next = std::min(next, pingDeadline_);
  }
  // A partly written head frame never expires, so the next frame's deadline counts; frames queue
  // in order with the same limit added, so that one is the soonest, and resets_ is ordered by
  // time.
  std::size_t first = headWritten_ > 0 ? 1 : 0;
  if (out_.size() > first) next = std::min(next, out_[first].deadline);
  if (!resets_.empty()) next = std::min(next, resets_.begin()->first);
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  // Capped at one day so the count fits an int; e.g. an hour's maxWait with a ping due in 2.5ms
  // gives 3.
  return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
}

// ---- Reading the connection ----

bool Session::readConnection() {
  bool progress = false;
  // At most 16 reads per call, so a fast peer cannot hold the loop.
  for (int i = 0; i < 16 && connReadable_ && !ended_ && outBytes_ < kControlHighWater; ++i) {
    // What parse leaves is less than one header.
    if (inStart_ > 0) {
      std::memmove(inBuf_.data(), inBuf_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    std::size_t room = inBuf_.size() - inEnd_;
    ssize_t n = ::read(conn_, inBuf_.data() + inEnd_, room);
    if (n > 0) {
      progress = true;
      inEnd_ += static_cast<std::size_t>(n);
      // A short read took everything there was; new bytes bring a new edge.
      // After a hang-up the end of file still has to be read.
      if (static_cast<std::size_t>(n) < room && !connHangup_) connReadable_ = false;
      parse();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      connReadable_ = false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (connWasCut()) {
      endSession(Error::Plain(kCutText), std::nullopt);
    } else if (n == 0 || errno == ECONNRESET) {
      endSession(Error::Plain(kPeerClosedText), std::nullopt);
    } else {
      endSession(Error::Plain(fmt::format("read: {}", ErrnoText(errno))), std::nullopt);
    }
  }
  return progress;
}

void Session::parse() {
  while (!ended_) {
    std::size_t avail = inEnd_ - inStart_;
    if (!inPayload_) {
      if (avail < kHeaderSize) return;
      Result<FrameHeader> header = DecodeHeader(reinterpret_cast<const std::uint8_t*>(inBuf_.data() + inStart_));
      // The header's bytes are consumed even when decoding fails, since the session ends anyway.
      inStart_ += kHeaderSize;
      if (!header) {
        endSession(Error::Wrapf(header.error(), "protocol error"), std::nullopt);
        return;
      }
      onHeader(*header);
      continue;
    }
    if (avail == 0) return;
    // A payload may span reads: only what is here is passed on, and payloadLeft_ carries the rest
    // into the next call.
    std::size_t n = std::min<std::size_t>(avail, payloadLeft_);
    onPayload(inBuf_.data() + inStart_, n);
    inStart_ += n;
    payloadLeft_ -= static_cast<std::uint32_t>(n);
    if (payloadLeft_ == 0) {
      inPayload_ = false;
      // A data frame's flags act only after its whole payload, so a FIN or RST never overtakes the
      // bytes it closes.
      if (payloadHasStream_) onFlags(find(payloadStream_), payloadFlags_);
    }
  }
}

void Session::onHeader(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kFlagSyn) {
        // A ping request is answered with the same value in the length field.
        queueControl(FrameType::kPing, kFlagAck, 0, h.length);
      } else if ((h.flags & kFlagAck) && pingOutstanding_ && *pingOutstanding_ == h.length) {
        pingOutstanding_.reset();
      }
      return;
    case FrameType::kGoAway:
      if (h.length == static_cast<std::uint32_t>(GoAwayReason::kNormal)) {
        // It only forbids opening streams, which the accepting side never does.
        diag("[DEBUG] the peer is going away (normal)");
        return;
      }
      endSession(Error::Plain(fmt::format("the peer went away: {}", goAwayText(h.length))), std::nullopt);
      return;
    case FrameType::kWindowUpdate:
    case FrameType::kData:
      break;
  }

  Stream* s = find(h.streamId);
  // The open flag on a window update or data frame creates the stream; opening a live id again
  // ends the session.
  if (h.flags & kFlagSyn) {
    if (s != nullptr) {
      endSession(Error::Plain(fmt::format("protocol error: stream {} opened twice", h.streamId)),
                 GoAwayReason::kProtocolError);
      return;
    }
    // Gives null when the stream is refused, and the frame's data is then discarded like any
    // unknown stream's.
    s = openIncoming(h.streamId);
  }

  if (h.type == FrameType::kWindowUpdate) {
    if (s == nullptr) return;  // ignored, as any other frame for an unknown stream
    bool wasShut = s->sendWindow == 0;
    // Capped at UINT32_MAX; sendWindow is 64-bit, so the sum cannot overflow before the cap, e.g.
    // 4294967000 plus 1000 gives 4294967295.
    s->sendWindow = std::min<std::uint64_t>(s->sendWindow + h.length, UINT32_MAX);
    // A stream stopped for lack of window while bytes wait on it is listed again, since no new
    // edge will come for those bytes.
    if (wasShut && s->sendWindow > 0 && s->readable) markReady(*s);
    onFlags(s, h.flags);
    return;
  }

  // Data. Its flags count for a known stream even when its bytes do not.
  payloadTarget_ = false;
  payloadHasStream_ = s != nullptr;
  if (s != nullptr && !s->remoteFin) {
    if (h.length > s->recvWindow) {
      endSession(Error::Plain(fmt::format("protocol error: {} bytes of data on stream {} with {} left in its window",
                                          h.length, h.streamId, s->recvWindow)),
                 GoAwayReason::kProtocolError);
      return;
    }
    // The whole frame is counted against the window at its header, before its bytes arrive.
    s->recvWindow -= h.length;
    payloadTarget_ = true;
  } else if (h.length > 0) {
    rateLimitedDiag(fmt::format("[DEBUG] discarding {} bytes of data for {} stream {}", h.length,
                                s == nullptr ? "unknown" : "half-closed", h.streamId));
  }
  // A zero-length frame carries only flags, handled now, since no payload follows to trigger them.
  if (h.length == 0) {
    onFlags(s, h.flags);
    return;
  }
  inPayload_ = true;
  payloadLeft_ = h.length;
  payloadStream_ = h.streamId;
  payloadFlags_ = h.flags;
}

void Session::onPayload(const char* data, std::size_t size) {
  if (!payloadTarget_) return;  // read and discarded
  Stream* s = find(payloadStream_);
  if (s == nullptr) return;  // reset while its frame was arriving
  deliver(*s, data, size);
}

void Session::onFlags(Stream* s, std::uint16_t flags) {
  if (s == nullptr || s->dead) return;
  // RST removes the stream at once, closing its descriptor and dropping anything buffered for it.
  if (flags & kFlagRst) {
    removeStream(s->id);
    return;
  }
  if (flags & kFlagFin) {
    s->remoteFin = true;
    maybeFinish(*s);
  }
}

Session::Stream* Session::openIncoming(std::uint32_t id) {
  if (options_.role == SessionRole::kOpening) {
    rateLimitedDiag(fmt::format("[WARN] stream {} opened by the peer reset: this side opens the streams", id));
    queueControl(FrameType::kWindowUpdate, kFlagRst, id, 0);
    return nullptr;
  }
  std::uint64_t serial;
  {
    std::lock_guard lock(mu_);
    // With kAcceptBacklog streams already waiting, the new one is refused with RST; serial 0 marks
    // that case below.
    if (waiting_.size() >= kAcceptBacklog) {
      serial = 0;
    } else {
      serial = nextSerial_++;
      waiting_.push_back({id, serial});
    }
  }
  if (serial == 0) {
    rateLimitedDiag(fmt::format("[WARN] backlog of {} streams full: stream {} reset", kAcceptBacklog, id));
    queueControl(FrameType::kWindowUpdate, kFlagRst, id, 0);
    return nullptr;
  }
  auto owned = std::make_unique<Stream>();
  Stream* s = owned.get();
  s->id = id;
  s->serial = serial;
  streams_.emplace(id, std::move(owned));
  // Runs on the loop thread; the multiplexer uses it to signal its ready descriptor.
  if (options_.notify) options_.notify();
  return s;
}

// ---- Towards the stream's descriptor ----

void Session::deliver(Stream& s, const char* data, std::size_t size) {
  // Data for a stream nobody reads counts as read, so the peer keeps getting window and never
  // stalls on it.
  if (s.userGone) {
    credit(s, size);
    return;
  }
  // A direct send is tried only when nothing is buffered ahead, which keeps the bytes in order.
  if (s.fd >= 0 && s.Pending() == 0 && s.writable) {
    ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < size) blockStreamWrites(s);
      data += n;
      size -= static_cast<std::size_t>(n);
      // Only bytes actually on the descriptor are credited.
      credit(s, static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blockStreamWrites(s);
    } else if (errno != EINTR) {
      // Any other error means the reader is gone: this and later data is dropped but credited.
      s.userGone = true;
      credit(s, size);
      return;
    }
  }
  if (size == 0 || s.dead) return;
  // A fully drained buffer restarts empty, so the offset does not keep growing.
  if (s.Pending() == 0) {
    s.inbound.clear();
    s.inboundOff = 0;
  }
  s.inbound.append(data, size);
  // bufferedBytes_ totals the unsent inbound bytes of all streams, for Stats.
  bufferedBytes_ += size;
}

void Session::flushInbound(Stream& s) {
  while (s.Pending() > 0 && s.writable && s.fd >= 0 && !s.userGone) {
    ssize_t n = ::send(s.fd, s.inbound.data() + s.inboundOff, s.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < s.Pending()) blockStreamWrites(s);
      s.inboundOff += static_cast<std::size_t>(n);
      bufferedBytes_ -= static_cast<std::size_t>(n);
      credit(s, static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blockStreamWrites(s);
    } else if (errno != EINTR) {
      // Nobody reads any more: what waits is dropped, and counts as read so
      // that the peer is not left without a window.
      s.userGone = true;
      std::size_t dropped = s.Pending();
      bufferedBytes_ -= dropped;
      s.inboundOff = s.inbound.size();
      credit(s, dropped);
    }
  }
  if (s.Pending() == 0) {
    s.inboundOff = 0;
    s.inbound.clear();
    // Large buffers are released once empty, e.g. after a 1MiB burst; those up to
    // kKeepBufferCapacity keep their capacity.
    if (s.inbound.capacity() > kKeepBufferCapacity) std::string().swap(s.inbound);
    // Nothing waits for room now, so writability need not be watched.
    watchStreamWrites(s, false);
  }
  // A FIN that waited for the buffer to drain can be passed on now.
  maybeFinish(s);
}

void Session::credit(Stream& s, std::size_t bytes) {
  s.credit += static_cast<std::uint32_t>(bytes);
  // Streams not yet taken only accumulate credit, which goes out with the acknowledgement in
  // takeCommands; dead streams send nothing.
  if (s.taken && !s.dead && s.credit >= kCreditThreshold) sendWindowUpdate(s, 0);
}

void Session::maybeFinish(Stream& s) {
  if (s.dead || s.Pending() > 0) return;
  // The peer's FIN reaches the descriptor only after every buffered byte, so the reader sees all
  // the data before end of file.
  if (s.remoteFin && s.fd >= 0 && !s.shutWr) {
    ::shutdown(s.fd, SHUT_WR);
    s.shutWr = true;
  }
  // Both directions are closed: the stream is finished and removed.
  if (s.remoteFin && s.localFin) removeStream(s.id);
}

// ---- From the stream's descriptor ----

void Session::markReady(Stream& s) {
  if (s.inReady) return;
  s.inReady = true;
  ready_.push_back(s.id);
}

bool Session::pumpStreams() {
  bool progress = false;
  // Each stream listed at the start gets one turn, and one relisted during this pass waits for the
  // next, so a busy stream cannot starve the others.
  std::size_t turns = ready_.size();
  while (turns-- > 0 && !ready_.empty() && !ended_ && outBytes_ < kDataHighWater) {
    std::uint32_t id = ready_.front();
    ready_.pop_front();
    Stream* s = find(id);
    if (s == nullptr) continue;
    s->inReady = false;
    // Without a window the stream waits: a window update lists it again.
    if (!s->readable || s->localFin || s->fd < 0 || s->sendWindow == 0) continue;
    // e.g. a window of 10000 reads at most 10000 bytes; a larger window reads at most
    // kMaxDataFrame.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s->sendWindow, kMaxDataFrame));
    ssize_t n = ::read(s->fd, scratch_.data(), want);
    if (n > 0) {
      progress = true;
      // A short read drained the descriptor, unless it hung up, in which case end of file is still
      // to be read.
      if (static_cast<std::size_t>(n) < want && !s->hangup) s->readable = false;
      s->sendWindow -= static_cast<std::uint64_t>(n);
      queueData(*s, scratch_.data(), static_cast<std::size_t>(n));
      if (!ended_ && !s->dead && s->readable) markReady(*s);
    } else if (n < 0 && errno == EINTR) {
      markReady(*s);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s->readable = false;
    } else {
      // End of file, or an error that ends the descriptor the same way.
      progress = true;
      s->readable = false;
      onLocalEnd(*s);
    }
  }
  return progress;
}

void Session::onLocalEnd(Stream& s) {
  if (s.localFin || s.dead) return;
  s.localFin = true;
  // Our FIN travels as a window update with no increment.
  queueControl(FrameType::kWindowUpdate, kFlagFin, s.id, 0);
  // If the peer never closes its side, the stream is reset after kHalfClosedReset; the serial
  // keeps the timer from hitting a newer stream with the same id.
  if (!s.remoteFin) resets_.emplace(options_.now() + kHalfClosedReset, std::make_pair(s.id, s.serial));
  maybeFinish(s);
}

// ---- Towards the connection ----

void Session::queueControl(FrameType type, std::uint16_t flags, std::uint32_t streamId, std::uint32_t length) {
  // Control frames always go to the back of the queue without a direct write; flushOut sends them.
  OutFrame& f = out_.emplace_back();
  FrameHeader h{.type = type, .flags = flags, .streamId = streamId, .length = length};
  EncodeHeader(h, f.header);
  f.deadline = options_.now() + kWriteLimit;
  f.streamId = streamId;
  f.type = type;
  f.flags = flags;
  f.length = length;
  outBytes_ += kHeaderSize;
}

void Session::sendWindowUpdate(Stream& s, std::uint16_t flags) {
  // All accumulated credit goes out at once and is added back to recvWindow, which is what the
  // peer may now send.
  std::uint32_t increment = s.credit;
  s.credit = 0;
  s.recvWindow += increment;
  queueControl(FrameType::kWindowUpdate, flags, s.id, increment);
  // expireFrames uses the serial to return an unsent credit to the right stream.
  out_.back().serial = s.serial;
}

void Session::queueData(Stream& s, const char* data, std::size_t size) {
  std::uint8_t header[kHeaderSize];
  EncodeHeader({.type = FrameType::kData, .flags = 0, .streamId = s.id, .length = static_cast<std::uint32_t>(size)},
               header);
  std::size_t written = 0;
  // A direct write is tried only when nothing is queued, so data cannot overtake earlier frames.
  if (out_.empty() && connWritable_) {
    // Nothing queued: straight from the read buffer to the connection.
    iovec iov[2] = {{header, kHeaderSize}, {const_cast<char*>(data), size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(conn_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      writeFailed(errno);
      return;
    }
    if (n < 0) {
      blockConnWrites();
    } else {
      written = static_cast<std::size_t>(n);
      if (written == kHeaderSize + size) return;
      blockConnWrites();
    }
  }
  OutFrame& f = out_.emplace_back();
  std::memcpy(f.header, header, kHeaderSize);
  // After a partial write the whole frame is still queued and headWritten_ records how much has
  // gone, e.g. 5 sent bytes make flushOut resume at header byte 5.
  f.payload.assign(data, size);
  f.deadline = options_.now() + kWriteLimit;
  f.streamId = s.id;
  f.serial = s.serial;
  f.type = FrameType::kData;
  f.length = static_cast<std::uint32_t>(size);
  outBytes_ += f.Size();
  if (written > 0) headWritten_ = written;  // only when the queue was empty: this is the head
}

bool Session::flushOut() {
  if (!connWritable_ || out_.empty()) return false;
  // Whoever reads what goes out now may look at the sizes next.
  publishStats();
  iovec iov[kMaxIov];
  int count = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < out_.size() && count < kMaxIov - 1; ++i) {
    OutFrame& f = out_[i];
    // Only the head can be partly written: skip counts its sent bytes through the header and then
    // into the payload.
    std::size_t skip = i == 0 ? headWritten_ : 0;
    if (skip < kHeaderSize) {
      iov[count++] = {f.header + skip, kHeaderSize - skip};
      total += kHeaderSize - skip;
      skip = 0;
    } else {
      skip -= kHeaderSize;
    }
    if (f.payload.size() > skip) {
      iov[count++] = {f.payload.data() + skip, f.payload.size() - skip};
      total += f.payload.size() - skip;
    }
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n = ::sendmsg(conn_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blockConnWrites();
    } else if (errno != EINTR) {
      writeFailed(errno);
    }
    return false;
  }
  // Sent bytes retire whole frames from the front, and what reaches into a frame becomes
  // headWritten_; e.g. frames of 12 and 30 bytes with 20 sent pop the first and leave headWritten_
  // at 8.
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    OutFrame& f = out_.front();
    std::size_t rest = f.Size() - headWritten_;
    if (left < rest) {
      headWritten_ += left;
      break;
    }
    left -= rest;
    outBytes_ -= f.Size();
    out_.pop_front();
    headWritten_ = 0;
  }
  // A short write filled the socket; it reports when there is room again.
  if (static_cast<std::size_t>(n) < total) {
    blockConnWrites();
  } else if (out_.empty()) {
    watchConnWrites(false);
  }
  return n > 0;
}

void Session::blockConnWrites() {
  connWritable_ = false;
  watchConnWrites(true);
}

void Session::watchConnWrites(bool on) {
  if (connWatchingWrites_ == on) return;
  // Turning the watch on reports at once if there is room already.
  epoll_event event{.events = kReadEvents | (on ? EPOLLOUT : 0u), .data = {.u64 = kConnTag}};
  // If the change fails the flag stays as it was, so a later call tries again.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn_, &event) == 0) connWatchingWrites_ = on;
}

void Session::blockStreamWrites(Stream& s) {
  s.writable = false;
  watchStreamWrites(s, true);
}

void Session::watchStreamWrites(Stream& s, bool on) {
  if (s.fd < 0 || s.watchingWrites == on) return;
  epoll_event event{.events = kReadEvents | (on ? EPOLLOUT : 0u), .data = {.u64 = s.id}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &event) == 0) s.watchingWrites = on;
}

// ---- Timers ----

void Session::runTimers() {
  if (ended_) return;
  Clock::time_point now = options_.now();
  expireFrames(now);
  if (ended_) return;
  if (options_.keepalive) {
    // A ping unanswered by its deadline ends the session.
    if (pingOutstanding_ && now >= pingDeadline_) {
      endSession(Error::Plain(fmt::format("keepalive failed: no ping reply within {}s", kKeepaliveTimeout.count())),
                 std::nullopt);
      return;
    }
    if (now >= nextPing_) {
      // Only one ping is outstanding at a time; if one is still unanswered when the interval
      // passes, only nextPing_ moves on.
      if (!pingOutstanding_) {
        std::uint32_t id = ++pingSeq_;
        queueControl(FrameType::kPing, kFlagSyn, 0, id);
        pingOutstanding_ = id;
        pingDeadline_ = now + kKeepaliveTimeout;
      }
      nextPing_ = now + kKeepaliveInterval;
    }
  }
  while (!resets_.empty() && resets_.begin()->first <= now && !ended_) {
    auto [id, serial] = resets_.begin()->second;
    resets_.erase(resets_.begin());
    Stream* s = find(id);
    // Reset only if it is still the same stream and still closed on this side only; one fully
    // closed or replaced since is left alone.
    if (s != nullptr && s->serial == serial && s->localFin && !s->remoteFin) {
      resetStream(*s, fmt::format("[DEBUG] stream {} reset: closed on this side only for {} minutes", id,
                                  kHalfClosedReset.count()));
    }
  }
}

void Session::expireFrames(Clock::time_point now) {
  // A frame that has started to go out is finished, whatever it takes.
  const std::size_t first = headWritten_ > 0 ? 1 : 0;
  while (out_.size() > first && out_[first].deadline <= now && !ended_) {
    OutFrame f = std::move(out_[first]);
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(first));
    outBytes_ -= f.Size();
    // Data and window updates belong to a stream, found by id and then checked by serial; other
    // frames for stream 0 have none.
    Stream* s = f.streamId != 0 || f.type == FrameType::kData || f.type == FrameType::kWindowUpdate ? find(f.streamId)
                                                                                                    : nullptr;
    if (s != nullptr && s->serial != f.serial) s = nullptr;
    if (f.type == FrameType::kData) {
      // The stream's bytes have a gap now: it cannot go on.
      if (s != nullptr) {
        resetStream(*s, fmt::format("[WARN] stream {} reset: its data was not written within {}s", f.streamId,
                                    kWriteLimit.count()));
      }
      continue;
    }
    rateLimitedDiag(fmt::format("[WARN] {} frame for stream {} not written within {}s, dropped", FrameTypeName(f.type),
                                f.streamId, kWriteLimit.count()));
    if (f.type == FrameType::kWindowUpdate && s != nullptr && f.length > 0) {
      // The peer never saw this credit: give it again with the next update.
      s->recvWindow -= f.length;
      credit(*s, f.length);
    }
  }
}

// ---- Streams ----

Session::Stream* Session::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Session::resetStream(Stream& s, std::string_view why) {
  // Data of this stream still queued would reach the peer after a gap.
  const std::size_t first = headWritten_ > 0 ? 1 : 0;
  // The head frame may be partly sent and must finish, so it stays even when it is this stream's
  // data.
  for (std::size_t i = first; i < out_.size();) {
    if (out_[i].type == FrameType::kData && out_[i].streamId == s.id && out_[i].serial == s.serial) {
      outBytes_ -= out_[i].Size();
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // The reset travels as a window update with no increment.
  queueControl(FrameType::kWindowUpdate, kFlagRst, s.id, 0);
  rateLimitedDiag(why);
  removeStream(s.id);
}

void Session::removeStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // A stream not yet taken is still listed for Accept; removing it there keeps Accept from handing
  // out a stream that no longer exists.
  if (!s.taken) {
    std::lock_guard lock(mu_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.serial == s.serial; });
  }
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  // The stream's unsent bytes leave the session total.
  bufferedBytes_ -= s.Pending();
  s.dead = true;
  // The graveyard keeps the object until the end of Step, so pointers held earlier in the turn do
  // not dangle.
  graveyard_.push_back(std::move(it->second));
  streams_.erase(it);
}

// ---- The end ----

void Session::endSession(Error reason, std::optional<GoAwayReason> goAway) {
  if (ended_) return;
  ended_ = true;
  // The go-away gets one immediate write; connWritable_ is forced on because the frame may still
  // fit even after a blocked write.
  if (goAway) {
    queueControl(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(*goAway));
    // One try, if the connection takes it at once.
    connWritable_ = true;
    flushOut();
  }
  // A close by the peer or a cut is logged at debug level, a requested close not at all, and
  // anything else as an error.
  if (reason.Text() == kPeerClosedText || reason.Text() == kCutText) {
    diag(fmt::format("[DEBUG] {}", reason.Text()));
  } else if (reason.Text() != kClosedText) {
    diag(fmt::format("[ERR] {}", reason.Text()));
  }
  {
    std::lock_guard lock(mu_);
    end_ = reason;
    // shutdown rather than close, so a Cut from another thread still has a valid descriptor until
    // the destructor closes it; connShut_ makes the shutdown happen once.
    if (!connShut_) ::shutdown(conn_, SHUT_RDWR);
    connShut_ = true;
  }
}

void Session::teardown() {
  for (auto& [id, s] : streams_) {
    if (s->fd >= 0) ::close(s->fd);
  }
  streams_.clear();
  graveyard_.clear();
  ready_.clear();
  resets_.clear();
  out_.clear();
  outBytes_ = 0;
  headWritten_ = 0;
  bufferedBytes_ = 0;
  std::vector<Command> commands;
  {
    std::lock_guard lock(mu_);
    commands.swap(inbox_);
    waiting_.clear();
  }
  // Accept and Open fail from now on (end_ is set), so nothing new arrives.
  for (const Command& c : commands) ::close(c.fd);
  {
    std::lock_guard lock(mu_);
    // tornDown_ makes the wakeups below happen only once, even if teardown runs again.
    if (tornDown_) return;
    tornDown_ = true;
  }
  endedCv_.notify_all();
  // Lets the multiplexer's Accept see end_ and fail.
  if (options_.notify) options_.notify();
}

// ---- Other threads ----

Result<AcceptedStream> Session::Accept() {
  std::lock_guard lock(mu_);
  if (end_) return std::unexpected(*end_);
  if (waiting_.empty()) return AcceptedStream{};
  int pair[2];
  // A failed socketpair leaves the stream waiting and asks the caller to try later.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return AcceptedStream{.tryLater = true};
  }
  Waiting w = waiting_.front();
  waiting_.pop_front();
  // The loop thread attaches pair[0] on its next turn; the caller may write into pair[1] at once,
  // and the socketpair holds the bytes until then.
  inbox_.push_back({Command::kTake, w.id, w.serial, pair[0]});
  wake();
  return AcceptedStream{.fd = pair[1]};
}

Result<int> Session::Open() {
  std::lock_guard lock(mu_);
  if (end_) return std::unexpected(*end_);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(Error::Plain(fmt::format("socketpair: {}", ErrnoText(errno))));
  }
  std::uint32_t id = nextOpenId_;
  // Ids rise by two, so they keep the parity of the first one; takeCommands refuses an id still in
  // use after wrapping around.
  nextOpenId_ += 2;
  inbox_.push_back({Command::kOpen, id, nextSerial_++, pair[0]});
  wake();
  return pair[1];
}

void Session::Close() {
  {
    std::lock_guard lock(mu_);
    closeRequested_ = true;
  }
  wake();
  // Joining waits for the loop to see closeRequested_ and end the session with a normal go-away.
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Nobody runs the loop: end it here.
    Step(std::chrono::milliseconds(0));
  }
}

void Session::writeFailed(int err) {
  // A peer that has gone shows on whichever of read and write meets it first.
  if (connWasCut()) {
    endSession(Error::Plain(kCutText), std::nullopt);
  } else if (err == EPIPE || err == ECONNRESET) {
    endSession(Error::Plain(kPeerClosedText), std::nullopt);
  } else {
    endSession(Error::Plain(fmt::format("write: {}", ErrnoText(err))), std::nullopt);
  }
}

bool Session::connWasCut() {
  std::lock_guard lock(mu_);
  return connShut_;
}

void Session::Cut() {
  std::lock_guard lock(mu_);
  if (!connShut_) ::shutdown(conn_, SHUT_RDWR);
  connShut_ = true;
}

void Session::Poke() { wake(); }

Error Session::Wait() {
  std::unique_lock lock(mu_);
  // Waits for teardown as well, so when this returns every stream descriptor is closed.
  endedCv_.wait(lock, [&] { return end_.has_value() && tornDown_; });
  return *end_;
}

std::optional<Error> Session::EndReason() const {
  std::lock_guard lock(mu_);
  return end_;
}

SessionStats Session::Stats() const {
  SessionStats stats;
  // Relaxed loads give values from some recent publishStats, not one consistent snapshot; only
  // waiting is read under the lock.
  stats.streams = statStreams_.load(std::memory_order_relaxed);
  stats.bufferedBytes = statBuffered_.load(std::memory_order_relaxed);
  stats.queuedBytes = statQueued_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  stats.waiting = waiting_.size();
  return stats;
}

void Session::publishStats() {
  statStreams_.store(streams_.size(), std::memory_order_relaxed);
  statBuffered_.store(bufferedBytes_, std::memory_order_relaxed);
  statQueued_.store(outBytes_, std::memory_order_relaxed);
}

// ---- Diagnostics ----

void Session::diag(std::string_view line) {
  if (options_.diagnostics) options_.diagnostics(line);
}

void Session::rateLimitedDiag(std::string_view line) {
  Clock::time_point now = options_.now();
  double seconds = std::chrono::duration<double>(now - diagRefill_).count();
  diagRefill_ = now;
  // A token bucket: each second adds one token, up to a burst of 10; e.g. 0.5s after the bucket
  // emptied it holds 0.5 tokens, so the line is counted as left out.
  diagTokens_ = std::min(10.0, diagTokens_ + std::max(0.0, seconds));
  if (diagTokens_ < 1) {
    ++diagSuppressed_;
    return;
  }
  diagTokens_ -= 1;
  if (diagSuppressed_ > 0) {
    // The next line that gets through reports how many were left out before it.
    diag(fmt::format("{} ({} similar lines left out before)", line, diagSuppressed_));
    diagSuppressed_ = 0;
    return;
  }
  diag(line);
}

}  // namespace calvane::transport::mux
