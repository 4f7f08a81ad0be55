// The multiplexed session must survive any peer: whatever bytes arrive, and
// whatever the streams' users do meanwhile, it answers with well-formed
// frames, keeps its buffers within their bounds, never sends a stream more
// than the peer allowed, and leaves no descriptor behind.
//
// The input is a little program for a peer and the streams' users, run
// against one session stepped on this thread with a clock of its own:
//   op % 8 == 0  raw bytes to the session (a length byte, then the bytes)
//   op % 8 == 1  one frame, built from the next bytes (type, flags, stream,
//                length class), with its payload
//   op % 8 == 2  take a waiting stream
//   op % 8 == 3  a user writes to its stream (a size byte, in KiB)
//   op % 8 == 4  a user closes its stream, or only its sending side
//   op % 8 == 5  the clock moves on (1 s, 10 s, 30 s or 5 min)
//   op % 8 == 6  the peer reads what the session sent, checking every frame
//   op % 8 == 7  a user reads what arrived on its stream
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/transport/mux/session.h"

namespace {

using calvane::transport::mux::AcceptedStream;
using calvane::transport::mux::Clock;
using calvane::transport::mux::kAcceptBacklog;
using calvane::transport::mux::kInitialWindow;
using calvane::transport::mux::Session;
using calvane::transport::mux::SessionOptions;
using calvane::transport::mux::SessionStats;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "session fuzz: %s\n", what);
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string header(unsigned type, unsigned flags, std::uint32_t id, std::uint32_t length) {
  return std::string{0,
                     static_cast<char>(type),
                     static_cast<char>(flags >> 8),
                     static_cast<char>(flags),
                     static_cast<char>(id >> 24),
                     static_cast<char>(id >> 16),
                     static_cast<char>(id >> 8),
                     static_cast<char>(id),
                     static_cast<char>(length >> 24),
                     static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}

struct Run {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  int peer = -1;
  std::unique_ptr<Session> session;
  std::vector<int> users;
  // What the peer allowed per stream id (the initial window and every
  // update it sent), and what the session sent on it; ids may be reused, so
  // both only grow.
  std::map<std::uint32_t, std::uint64_t> allowed;
  std::map<std::uint32_t, std::uint64_t> sent;
  std::string fromSession;    // read, not yet parsed
  bool peerDesynced = false;  // raw bytes were sent: frames are no longer tracked

  void step() {
    for (int i = 0; i < 4; ++i) session->Step(std::chrono::milliseconds(0));
    SessionStats s = session->Stats();
    if (s.waiting > kAcceptBacklog) fail("more streams waiting than the backlog holds");
    if (s.bufferedBytes > s.streams * std::size_t{kInitialWindow}) fail("more buffered than the streams' windows");
    if (s.queuedBytes > 2 * 1024 * 1024) fail("unbounded queue towards the peer");
  }

  // Writes what the socket takes, stepping the session meanwhile; a session
  // that stopped reading (its answers wait for the peer) gets read.
  void send(const std::string& bytes) {
    std::size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 64; ++tries) {
      ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      step();
      if (n <= 0) readPeer();
    }
  }

  void readPeer() {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      fromSession.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (fromSession.size() - at >= 12) {
      const std::string& f = fromSession;
      if (f[at] != 0) fail("a frame with a version other than 0");
      unsigned type = static_cast<unsigned char>(f[at + 1]);
      if (type > 3) fail("a frame of an unknown type");
      std::uint32_t id = be32(f, at + 4);
      std::uint32_t length = be32(f, at + 8);
      if ((type == 2 || type == 3) && id != 0) fail("a ping or go away on a stream");
      std::size_t size = 12 + (type == 0 ? length : 0);
      if (fromSession.size() - at < size) break;
      if (type == 0) {
        if (length == 0) fail("an empty data frame");
        sent[id] += length;
        if (!peerDesynced && sent[id] > allowed[id]) fail("more data than the peer's window");
      }
      at += size;
    }
    fromSession.erase(0, at);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int lowest = ::dup(0);
  ::close(lowest);

  Input in(data, size);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  Run run;
  run.peer = sv[0];
  SessionOptions options;
  options.keepalive = in.Byte() & 1;
  options.now = [&run] { return run.now; };
  auto made = Session::New(sv[1], std::move(options));
  if (!made) fail("no session");
  run.session = std::move(*made);

  for (int ops = 0; ops < 256 && !in.Empty(); ++ops) {
    std::uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: {
        std::string raw = in.Bytes(in.Byte());
        run.peerDesynced = true;
        run.send(raw);
        break;
      }
      case 1: {
        std::uint8_t kind = in.Byte();
        unsigned type = kind % 5 == 4 ? in.Byte() : kind % 5 % 4;
        unsigned flags = in.Byte() & 0x0F;
        std::uint32_t id = (kind >> 3) % 4 == 3 ? in.U32() : in.Byte() % 8;
        std::uint32_t length;
        switch (in.Byte() % 8) {
          case 0:
            length = 0;
            break;
          case 1:
            length = in.Byte();
            break;
          case 2:
            length = 131072;
            break;
          case 3:
            length = kInitialWindow;
            break;
          case 4:
            length = kInitialWindow + 1;
            break;
          case 5:
            length = 0xFFFFFFFFu;
            break;
          default:
            length = in.U32();
        }
        std::string frame = header(type, flags, id, length);
        if (type == 0) {
          // The payload, up to a size the run can afford; a shorter one
          // makes the next frames part of it.
          std::size_t supplied = std::min<std::size_t>(length, 300 * 1024);
          frame += std::string(supplied, static_cast<char>(in.Byte()));
        }
        if (type <= 1 && (flags & 0x1)) run.allowed[id] += kInitialWindow;  // each opening
        if (type == 1 && !(flags & 0x8)) run.allowed[id] += length;
        if (type > 3 || (type == 0 && frame.size() - 12 < length)) run.peerDesynced = true;
        run.send(frame);
        break;
      }
      case 2: {
        auto got = run.session->Accept();
        if (got && got->fd >= 0) run.users.push_back(got->fd);
        break;
      }
      case 3: {
        if (run.users.empty()) break;
        int fd = run.users[in.Byte() % run.users.size()];
        std::string bytes(std::size_t{in.Byte()} * 1024 + 1, 'u');
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      case 4: {
        if (run.users.empty()) break;
        std::size_t k = in.Byte() % run.users.size();
        if (in.Byte() & 1) {
          ::shutdown(run.users[k], SHUT_WR);
        } else {
          ::close(run.users[k]);
          run.users.erase(run.users.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
      }
      case 5: {
        static constexpr std::array<Clock::duration, 4> kSteps = {std::chrono::seconds(1), std::chrono::seconds(10),
                                                                  std::chrono::seconds(30), std::chrono::minutes(5)};
        run.now += kSteps[in.Byte() % kSteps.size()];
        break;
      }
      case 6:
        run.readPeer();
        break;
      case 7: {
        if (run.users.empty()) break;
        char buf[65536];
        int fd = run.users[in.Byte() % run.users.size()];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        break;
      }
    }
    run.step();
  }
  run.readPeer();

  run.session.reset();
  for (int fd : run.users) ::close(fd);
  ::close(run.peer);
  int after = ::dup(0);
  ::close(after);
  if (after != lowest) fail("a descriptor was left open");
  return 0;
}
