/*
 * Drives one mux Session end to end. A socketpair gives the test the peer's end of the connection,
 * the session runs on its own thread, and each test writes raw frames as the peer and checks the
 * raw frames that come back. Every frame starts with a 12-byte header built by `frame` or `hex`:
 * version, type, 16-bit flags, stream id and length. Only data frames (type 0) carry a payload.
 * Time comes from FakeClock through the `now` option, so timers act only when `advance` moves it,
 * while socket waits use the real clock with 5-second limits. `start` must run before any helper
 * that touches `session_` or `peer_`.
 */
#include "src/transport/mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

namespace calvane::transport::mux {
namespace {

using namespace std::chrono_literals;

// Bytes from hex digits; blanks are for reading only.
std::string hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    // Each pair of digits makes one byte, high digit first, so "DE AD" gives 0xDE then 0xAD.
    // Letters of either case count as 10 to 15.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // `high` holds the first digit of a pair until its partner arrives. A single digit left over
    // at the end is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string showHex(std::string_view bytes) {
  std::string out;
  // Writes two lowercase digits per byte with no blanks, so a failing comparison shows both sides
  // in one form.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A frame header written out field by field, independently of the codec.
std::string frame(unsigned type, unsigned flags, std::uint32_t id, std::uint32_t length) {
  // Fields are big-endian: version 0, then one type byte, two flag bytes, four bytes of stream id
  // and four of length. For example, frame(1, 1, 3, 0) gives the same bytes as hex("00 01 0001
  // 00000003 00000000").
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
std::uint32_t be32(std::string_view b, std::size_t at) {
  // Reads four bytes at `at` as a big-endian number. Callers pass 8 for a header's length and 4
  // for its stream id.
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Because 251 is prime and 131 is coprime to it, the values repeat only every 251 bytes. A lost
  // or shifted run of bytes therefore changes the content unless the shift is a multiple of 251.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

class FakeClock {
 public:
  // The ticks are atomic because the session reads the time through the `now` option while the
  // test thread advances it.
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(1000h).count()};
};

// The peer's end of the connection, and the session under test on its own
// thread with a clock that moves only when told.
class SessionTest : public ::testing::Test {
 protected:
  // Builds a fresh session, once per test or once per case after a manual TearDown. The
  // diagnostics and notify callbacks take mu_ because the test thread reads what they write.
  void start(SessionRole role = SessionRole::kAccepting, bool keepalive = false) {
    int sv[2];
    // sv[0] stays with the test as the peer, and sv[1] is handed to Session::New; the test never
    // closes sv[1] itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[0];
    SessionOptions o;
    o.role = role;
    o.keepalive = keepalive;
    o.now = [this] { return clock_.Now(); };
    o.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      diags_.emplace_back(line);
    };
    o.notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
      // Wakes `accept`, which otherwise retries every 10 ms.
      cv_.notify_all();
    };
    Result<std::unique_ptr<Session>> made = Session::New(sv[1], std::move(o));
    // A fatal assertion here returns only from this helper, not from the test that called it.
    ASSERT_TRUE(made) << made.error().Text();
    session_ = std::move(*made);
    session_->Start();
  }

  void TearDown() override {
    session_.reset();
    for (int fd : userFds_) ::close(fd);
    // peer_ is -1 after a test tore down by hand, so that descriptor is not closed twice.
    if (peer_ >= 0) ::close(peer_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(peer_, bytes.data(), bytes.size());
      // EINTR is retried. Any other failure, or a write of zero bytes, fails the test and returns.
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Exactly `size` bytes from `fd` within `limit`; fewer when it ends or
  // the time runs out.
  static std::string readFrom(int fd, std::size_t size, std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (out.size() < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or interruption loops back to the deadline check, so the wait never runs
      // past `limit` by more than one poll.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      // Never asks for more than is still wanted, so later bytes stay in the socket for the next
      // call.
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read of 0 is end of file and gives a short result. For example, readFrom(fd, 4) on "end"
      // followed by FIN returns "end".
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string readPeer(std::size_t size) { return readFrom(peer_, size); }

  // One whole frame from the session: header and, for data, payload.
  std::string readFrame() {
    std::string h = readPeer(12);
    // A short header (timeout or end of file) or any non-data frame is returned as it stands. For
    // data, bytes 8 to 11 give the payload length: 00000006 reads six more bytes.
    if (h.size() < 12 || h[1] != 0) return h;
    return h + readPeer(be32(h, 8));
  }

  // The peer sees the connection end: nothing more, then end of file.
  void expectClosed() {
    char byte;
    pollfd p{peer_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Readability alone does not tell data from end of file, so this single read decides.
    ASSERT_EQ(::read(peer_, &byte, 1), 0) << "a byte 0x" << showHex(std::string(1, byte)) << " came first";
  }

  // Nothing was queued for the peer before this: a ping's answer comes next.
  void expectNothingQueued() {
    // The counter is static and shared by every test and call, so each probe carries a value no
    // earlier probe used (0x5001, 0x5002, ...) and a late answer to an old probe cannot match.
    static std::uint32_t value = 0x5000;
    ++value;
    // The ping with flags 1 must be answered with flags 2 and the same value. That answer has to
    // be the very next frame read, so any frame queued before it fails the comparison.
    send(frame(2, 1, 0, value));
    EXPECT_EQ(showHex(readFrame()), showHex(frame(2, 2, 0, value)));
  }

  // Takes the next stream the peer opened.
  int accept() {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      // An error means the session has ended. A descriptor of -1 means no stream is waiting yet,
      // so the loop waits for a notify or 10 ms and asks again.
      Result<AcceptedStream> got = session_->Accept();
      if (!got) {
        ADD_FAILURE() << "session ended: " << got.error().Text();
        return -1;
      }
      if (got->fd >= 0) {
        // Recorded so TearDown closes it if the test does not.
        userFds_.push_back(got->fd);
        return got->fd;
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10ms);
    }
    ADD_FAILURE() << "no stream to take";
    return -1;
  }

  void closeUser(int fd) {
    ::close(fd);
    // Removed from userFds_ so TearDown does not close a number the system may since have reused.
    std::erase(userFds_, fd);
  }

  void advance(Clock::duration d) {
    // The fake clock cannot wake the session's thread by itself, so Poke follows each move.
    clock_.Advance(d);
    session_->Poke();
  }

  Error waitEnd() {
    auto deadline = Clock::now() + 5s;
    while (!session_->EndReason() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::optional<Error> end = session_->EndReason();
    return end ? *end : Error::Plain("<still running>");
  }

  bool saw(std::string_view line) {
    std::lock_guard lock(mu_);
    // Matches whole lines only, level prefix included, such as "[ERR] " or "[DEBUG] ".
    return std::find(diags_.begin(), diags_.end(), line) != diags_.end();
  }

  FakeClock clock_;
  int peer_ = -1;
  std::unique_ptr<Session> session_;
  std::vector<int> userFds_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;                // guarded by mu_
  std::vector<std::string> diags_;  // guarded by mu_
};

TEST_F(SessionTest, PingIsAnsweredWithTheSameValue) {
  start();
  // Type 2 is a ping. Flags 1 asks and flags 2 answers, and the length field carries the ping's
  // value back unchanged.
  send(hex("00 02 0001 00000000 DEADBEEF"));
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 02 0002 00000000 DEADBEEF")));
  // Answers to our own pings are not answered again.
  send(hex("00 02 0002 00000000 00000001"));
  send(hex("00 02 0001 00000000 00000000"));
  EXPECT_EQ(showHex(readPeer(12)), "000200020000000000000000");
}

TEST_F(SessionTest, StreamIsTakenWithAnAckAndCarriesBytesBothWays) {
  start();
  send(hex("00 01 0001 00000001 00000000"));  // window update, SYN, stream 1
  int fd = accept();
  ASSERT_GE(fd, 0);
  // Taking the stream sends a window update with flags 2 and length 0 for the same stream id.
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0002 00000001 00000000")));

  // The payload follows the header and is written to the stream's descriptor.
  send(hex("00 00 0000 00000001 00000005") + "hello");
  EXPECT_EQ(readFrom(fd, 5), "hello");

  ASSERT_EQ(::write(fd, "world!", 6), 6);
  EXPECT_EQ(showHex(readFrame()), showHex(hex("00 00 0000 00000001 00000006") + "world!"));

  // A data frame may open a stream too, with its first bytes.
  send(hex("00 00 0001 00000003 00000002") + "hi");
  int second = accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0002 00000003 00000000")));
  EXPECT_EQ(readFrom(second, 2), "hi");
  // Streams 1 and 3 both still count, since neither side closed them.
  EXPECT_EQ(session_->Stats().streams, 2u);
}

TEST_F(SessionTest, ProtocolErrorsEndTheSession) {
  // Lengths 00040000 and 00040001 are 262144 and 262145, one window and one byte more. In the last
  // data case the first frame spends the window exactly, so the 1-byte frame finds 0 left. The
  // go-away code in the length field reads back as "protocol error" for 1 and "internal error" for
  // 2.
  struct Case {
    std::string name;
    std::string bytes;
    std::string goAway;  // empty: the session ends without one
    std::string reason;
  } cases[] = {
      {"version 1", hex("01 02 0001 00000000 00000000"), "", "protocol error: invalid protocol version 1"},
      {"type 4", hex("00 04 0000 00000000 00000000"), "", "protocol error: invalid frame type 4"},
      {"stream opened twice", hex("00 01 0001 00000005 00000000") + hex("00 00 0001 00000005 00000000"),
       hex("00 03 0000 00000000 00000001"), "protocol error: stream 5 opened twice"},
      {"data beyond a fresh window", hex("00 00 0001 00000001 00040001"), hex("00 03 0000 00000000 00000001"),
       "protocol error: 262145 bytes of data on stream 1 with 262144 left in its window"},
      {"data beyond what is left",
       hex("00 00 0001 00000001 00040000") + std::string(262144, 'x') + hex("00 00 0000 00000001 00000001"),
       hex("00 03 0000 00000000 00000001"), "protocol error: 1 bytes of data on stream 1 with 0 left in its window"},
      {"peer went away with a protocol error", hex("00 03 0000 00000000 00000001"), "",
       "the peer went away: protocol error"},
      {"peer went away with an internal error", hex("00 03 0000 00000000 00000002"), "",
       "the peer went away: internal error"},
      {"peer closed the connection", "", "", "connection closed by the peer"},
  };
  // Each case gets its own session and peer. The manual TearDown plus peer_ = -1 lets the next
  // `start` begin clean and keeps the fixture's own TearDown from closing the last peer twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(c.bytes);
    // This case sends nothing and shuts down the peer's write side, so the session reads end of
    // file.
    if (c.name == "peer closed the connection") ::shutdown(peer_, SHUT_WR);
    if (!c.goAway.empty()) {
      EXPECT_EQ(showHex(readPeer(12)), showHex(c.goAway));
    }
    expectClosed();
    EXPECT_EQ(waitEnd().Text(), c.reason);
    // Once the session has ended, Accept reports an error instead of waiting for streams.
    EXPECT_FALSE(session_->Accept());
    TearDown();
    peer_ = -1;
  }
}

TEST_F(SessionTest, ProtocolErrorIsReportedAsAnErrorDiagnostic) {
  start();
  // Type 9 is out of range like type 4. The diagnostic carries the same text as the end reason,
  // with an [ERR] prefix.
  send(hex("00 09 0000 00000000 00000000"));
  expectClosed();
  waitEnd();
  EXPECT_TRUE(saw("[ERR] protocol error: invalid frame type 9"));
}

TEST_F(SessionTest, NormalGoAwayChangesNothing) {
  start();
  // Code 0 is the normal go away. The session keeps answering pings and accepting streams, and
  // only logs it at debug level.
  send(hex("00 03 0000 00000000 00000000"));
  expectNothingQueued();
  send(hex("00 01 0001 00000001 00000000"));
  EXPECT_GE(accept(), 0);
  EXPECT_FALSE(session_->EndReason());
  EXPECT_TRUE(saw("[DEBUG] the peer is going away (normal)"));
}

TEST_F(SessionTest, FramesForUnknownStreamsAreDiscardedOrIgnored) {
  start();
  // Data for an unknown stream still has its payload read, so the next header is parsed from the
  // right offset; the closing ping checks that.
  send(hex("00 00 0000 00000007 0000000A") + "0123456789");  // data: read and dropped
  send(hex("00 01 0000 00000009 00001000"));                 // window update: ignored
  send(hex("00 01 0004 0000000B 00000000"));                 // FIN: ignored
  send(hex("00 01 0008 0000000D 00000000"));                 // RST: ignored
  send(hex("00 00 0004 0000000F 00000003") + "abc");         // data with FIN
  expectNothingQueued();
  EXPECT_FALSE(session_->EndReason());
  // None of these frames created a stream, not even the data frames.
  EXPECT_EQ(session_->Stats().streams, 0u);
  EXPECT_TRUE(saw("[DEBUG] discarding 10 bytes of data for unknown stream 7"));
}

TEST_F(SessionTest, DataForAClosedStreamIsDiscarded) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);                               // the acceptance
  // Flags 4 on a window update is FIN. The descriptor reaches end of file while our side stays
  // open.
  send(hex("00 01 0004 00000001 00000000"));  // the peer closes its side
  EXPECT_EQ(readFrom(fd, 1), "");             // end of file on the descriptor
  closeUser(fd);
  // Closing the descriptor sends our FIN. With both sides closed, the stream is no longer counted.
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0004 00000001 00000000")));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().streams, 0u);
  // Data for the removed stream is dropped without a reset or an error.
  send(hex("00 00 0000 00000001 00000005") + "late!");
  expectNothingQueued();
  EXPECT_FALSE(session_->EndReason());
}

TEST_F(SessionTest, BacklogHolds256StreamsAndResetsTheNext) {
  start();
  std::string opens;
  // Ids 1, 3, ..., 511 make 256 SYN window updates. None is taken, so all of them wait in the
  // backlog.
  for (std::uint32_t id = 1; id <= 2 * 256; id += 2) opens += frame(1, 1, id, 0);
  send(opens);
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().waiting, 256u);

  // 0x201 is stream 513, the 257th. It is refused with RST (flags 8), and its four bytes are not
  // kept.
  send(hex("00 00 0001 00000201 00000004") + "lost");  // stream 513, with data
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0008 00000201 00000000")));
  EXPECT_EQ(session_->Stats().waiting, 256u);
  EXPECT_EQ(session_->Stats().bufferedBytes, 0u);

  // A stream the peer resets while it waits leaves room.
  send(hex("00 01 0008 00000001 00000000"));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().waiting, 255u);
  send(hex("00 01 0001 00000203 00000000"));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().waiting, 256u);

  // Taking one leaves room too; the oldest is taken first.
  ASSERT_GE(accept(), 0);
  // Stream 1 is gone, so the oldest waiting stream is 3. Its acknowledgment is sent only now, when
  // it is taken, and then 0x205 (517) fits.
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0002 00000003 00000000")));
  send(hex("00 01 0001 00000205 00000000"));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().waiting, 256u);
}

TEST_F(SessionTest, WindowUpdateOnceHalfTheWindowWasRead) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // 131071 bytes (0x1FFFF) is one short of half of the 262144-byte window, which is 0x20000.
  std::string data = pattern(131071, 1);
  send(hex("00 00 0000 00000001 0001FFFF") + data);
  EXPECT_EQ(readFrom(fd, data.size()), data);
  expectNothingQueued();  // one byte short of half: no update yet
  send(hex("00 00 0000 00000001 00000001") + "z");
  EXPECT_EQ(readFrom(fd, 1), "z");
  // The 131072nd byte read triggers one update that returns exactly those 131072 bytes.
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0000 00000001 00020000")));

  // With the window given back, a whole window goes through again.
  std::string more = pattern(262144, 2);
  // The reader runs on another thread because `send` blocks once the socket buffers fill, so the
  // descriptor must drain while the data is written.
  std::thread reader([&] { EXPECT_EQ(readFrom(fd, more.size()), more); });
  // 262144 is exactly what the window holds now: 262144, minus 131072 spent, plus 131072 returned.
  send(hex("00 00 0000 00000001 00040000") + more);
  reader.join();
  EXPECT_FALSE(session_->EndReason());
}

TEST_F(SessionTest, DataWaitsForItsDescriptorUpToOneWindow) {
  start();
  // Opened with a whole window of data before anyone takes it.
  std::string data = pattern(262144, 3);
  // SYN plus a whole window: the payload is held in the session, counted in bufferedBytes, because
  // no descriptor has been taken yet.
  send(hex("00 00 0001 00000001 00040000") + data);
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().bufferedBytes, 262144u);
  int fd = accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0002 00000001 00000000")));
  EXPECT_EQ(readFrom(fd, data.size()), data);
  // Reading it gave the window back in updates of at least half; what is
  // left to give back is less than half.
  send(frame(2, 1, 0, 77));
  std::uint32_t returned = 0;
  while (true) {
    std::string h = readPeer(12);
    ASSERT_EQ(h.size(), 12u);
    if (h[1] == 2) break;
    EXPECT_EQ(showHex(h.substr(0, 8)), "0001000000000001");
    EXPECT_GE(be32(h, 8), 131072u);
    returned += be32(h, 8);
  }
  EXPECT_GE(returned, 131072u);
  // Together these require more than half returned and less than half still owed. Two updates of
  // 131072 give 262144 and pass, while a single one fails this check.
  EXPECT_GT(returned + 131072, 262144u);
  EXPECT_EQ(session_->Stats().bufferedBytes, 0u);
}

TEST_F(SessionTest, AStreamNobodyReadsDoesNotHoldUpTheOthers) {
  start();
  send(hex("00 01 0001 00000001 00000000") + hex("00 01 0001 00000003 00000000"));
  int stuck = accept();
  int live = accept();
  ASSERT_GE(stuck, 0);
  ASSERT_GE(live, 0);
  // The two acknowledgments, 12 bytes each.
  readPeer(24);
  // Stream 1 gets a whole window that its reader never takes; its socket
  // buffer fills and the rest waits in the session.
  send(hex("00 00 0000 00000001 00040000") + pattern(262144, 9));
  for (int i = 0; i < 20; ++i) {
    std::string ask = "ask" + std::to_string(i);
    send(frame(0, 0, 3, static_cast<std::uint32_t>(ask.size())) + ask);
    ASSERT_EQ(readFrom(live, ask.size()), ask);
    std::string answer = "answer" + std::to_string(i);
    ASSERT_EQ(::write(live, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    std::string f = readFrame();
    while (f.size() == 12 && f[1] == 1 && be32(f, 4) == 1) f = readFrame();  // stream 1's window coming back
    EXPECT_EQ(showHex(f), showHex(frame(0, 0, 3, static_cast<std::uint32_t>(answer.size())) + answer));
  }
  EXPECT_FALSE(session_->EndReason());
  // At most one window is held for the unread stream.
  EXPECT_LE(session_->Stats().bufferedBytes, 262144u);
}

TEST_F(SessionTest, SendingStopsAtThePeersWindow) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // 600 KiB is 614400 bytes, more than two windows, so the transfer needs two updates from the
  // peer.
  std::string data = pattern(600 * 1024, 4);
  // Written from a thread because writes to the descriptor block while the session waits for
  // window, and the test must keep reading meanwhile.
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  });
  auto receive = [&](std::size_t total) {
    std::string got;
    while (got.size() < total) {
      std::string f = readFrame();
      // A short result means time ran out or the connection ended, and the caller then gets fewer
      // bytes than it asked for.
      if (f.size() < 12) break;
      EXPECT_EQ(showHex(f.substr(0, 8)), "0000000000000001");
      got += f.substr(12);
    }
    return got;
  };
  std::string got = receive(262144);
  EXPECT_EQ(got.size(), 262144u);
  // After 262144 bytes the peer's window is used up, so the ping's answer is the next frame.
  expectNothingQueued();  // the window is spent
  send(hex("00 01 0000 00000001 00040000"));
  got += receive(262144);
  expectNothingQueued();
  // 0x100000 is 1048576, more than the 614400 − 524288 = 90112 bytes still to come, so all of them
  // follow.
  send(hex("00 01 0000 00000001 00100000"));  // more than is left
  got += receive(data.size() - got.size());
  writer.join();
  EXPECT_EQ(got, data);
}

TEST_F(SessionTest, HalfClosesPassBothWays) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // The peer's FIN reaches the descriptor after the bytes before it.
  send(hex("00 00 0004 00000001 00000003") + "end");
  EXPECT_EQ(readFrom(fd, 4), "end");
  // Our side can still send, then closes.
  ASSERT_EQ(::write(fd, "reply", 5), 5);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  // Our shutdown goes out as a FIN window update after the data. Both sides are then closed and
  // the stream is removed.
  EXPECT_EQ(showHex(readFrame()), showHex(hex("00 00 0000 00000001 00000005") + "reply"));
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0004 00000001 00000000")));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().streams, 0u);
}

TEST_F(SessionTest, PeerResetEndsTheStreamAtOnce) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // Data and reset arrive back to back, so the descriptor may get all, some or none of the four
  // bytes before it ends.
  send(hex("00 00 0000 00000001 00000004") + "data" + hex("00 01 0008 00000001 00000000"));
  std::string got = readFrom(fd, 100, 2000ms);
  EXPECT_LE(got.size(), 4u);  // whatever was passed on, then the end
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().streams, 0u);
}

TEST_F(SessionTest, StreamClosedOnlyByUsIsResetAfterFiveMinutes) {
  start();
  send(hex("00 01 0001 00000001 00000000") + hex("00 01 0001 00000003 00000000"));
  int first = accept();
  int second = accept();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  readPeer(24);
  // Closing each descriptor sends a FIN (flags 4) for its stream.
  closeUser(first);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0004 00000001 00000000")));
  closeUser(second);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0004 00000003 00000000")));
  // The peer closes stream 3 in time; stream 1 never.
  send(hex("00 01 0004 00000003 00000000"));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().streams, 1u);

  // Five minutes minus 1 ms of fake clock after our FIN, stream 1 is still half-closed and nothing
  // is sent. The last millisecond brings the RST.
  advance(5min - 1ms);
  expectNothingQueued();
  advance(1ms);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0008 00000001 00000000")));
  expectNothingQueued();
  EXPECT_EQ(session_->Stats().streams, 0u);
  EXPECT_FALSE(session_->EndReason());
}

TEST_F(SessionTest, KeepaliveFailsTheSessionWithoutAReply) {
  // With keepalive on, the first ping goes out once 30 s of fake clock have passed, with flags 1
  // and value 1.
  start(SessionRole::kAccepting, /*keepalive=*/true);
  expectNothingQueued();
  advance(30s);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 02 0001 00000000 00000001")));
  // The peer answers it in time. The next ping, 30 s later, carries value 2.
  send(hex("00 02 0002 00000000 00000001"));
  expectNothingQueued();
  advance(30s);
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 02 0001 00000000 00000002")));
  advance(10s - 1ms);
  expectNothingQueued();  // the peer answers ours, but not our ping
  EXPECT_FALSE(session_->EndReason());
  advance(1ms);
  // Ten seconds after ping 2 with no answer, the connection ends with no go away before end of
  // file.
  expectClosed();
  EXPECT_EQ(waitEnd().Text(), "keepalive failed: no ping reply within 10s");
  EXPECT_TRUE(saw("[ERR] keepalive failed: no ping reply within 10s"));
}

TEST_F(SessionTest, PeerThatStopsReadingCostsBoundedMemoryAndItsStreamsFail) {
  start();
  constexpr int kStreams = 8;
  std::string opens;
  // Streams 1, 3, ..., 15, all of them taken below.
  for (int i = 0; i < kStreams; ++i) opens += frame(1, 1, static_cast<std::uint32_t>(2 * i + 1), 0);
  send(opens);
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) fds.push_back(accept());
  // Every stream offers a whole window; the peer reads nothing.
  std::string data = pattern(262144, 5);
  std::vector<std::size_t> offered(kStreams, 0);
  auto deadline = Clock::now() + 2s;
  // For two real seconds, each descriptor is offered the rest of its 262144 bytes. Partial writes
  // are tallied in `offered`.
  while (Clock::now() < deadline) {
    for (int i = 0; i < kStreams; ++i) {
      if (offered[i] == data.size()) continue;
      ssize_t n = ::write(fds[i], data.data() + offered[i], data.size() - offered[i]);
      if (n > 0) offered[i] += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(5ms);
  }
  SessionStats stats = session_->Stats();
  EXPECT_GT(stats.queuedBytes, 0u);
  // The queue toward the peer stays bounded even with eight windows on offer: at most 262144 +
  // 65536 + 768 + 4096 = 332544 bytes.
  EXPECT_LE(stats.queuedBytes, 256u * 1024 + 64 * 1024 + 64 * 12 + 4096);
  EXPECT_EQ(stats.bufferedBytes, 0u);

  // Nothing goes out for the write limit: the queued data is dropped, its
  // streams are reset, and the session goes on.
  advance(10s);
  auto until = Clock::now() + 5s;
  while (session_->Stats().streams == kStreams && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_LT(session_->Stats().streams, static_cast<std::size_t>(kStreams));
  EXPECT_FALSE(session_->EndReason());

  // When the peer reads again it finds whole frames only.
  ::fcntl(peer_, F_SETFL, ::fcntl(peer_, F_GETFL) | O_NONBLOCK);
  std::string all;
  char buf[65536];
  // Reads until 50 empty reads in a row, about 100 ms of silence.
  for (int idle = 0; idle < 50;) {
    ssize_t n = ::read(peer_, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(2ms);
    }
  }
  int resets = 0;
  std::size_t at = 0;
  // Walks the bytes frame by frame. Each header must have version 0 and a type from 0 to 3, data
  // frames skip their payload, and window updates with flags 8 are counted as resets.
  while (at + 12 <= all.size()) {
    ASSERT_EQ(all[at], 0) << at;
    ASSERT_LE(static_cast<unsigned char>(all[at + 1]), 3u) << at;
    std::uint32_t length = be32(all, at + 8);
    if (all[at + 1] == 1 && all[at + 3] == 8) ++resets;
    at += 12 + (all[at + 1] == 0 ? length : 0);
  }
  // Ending exactly at the last byte means no frame was cut short when queued data was dropped.
  EXPECT_EQ(at, all.size());
  // One reset for each stream that is gone.
  EXPECT_EQ(static_cast<std::size_t>(resets), kStreams - session_->Stats().streams);
  for (int fd : fds) closeUser(fd);
}

TEST_F(SessionTest, OpeningSideOpensOddStreamsAndResetsThePeers) {
  start(SessionRole::kOpening);
  // In the opening role, streams get odd ids, 1 then 3, and each opening goes out at once as a SYN
  // window update.
  Result<int> first = session_->Open();
  Result<int> second = session_->Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  userFds_.push_back(*first);
  userFds_.push_back(*second);
  EXPECT_EQ(showHex(readPeer(24)), showHex(hex("00 01 0001 00000001 00000000") + hex("00 01 0001 00000003 00000000")));
  ASSERT_EQ(::write(*second, "x", 1), 1);
  // Data may go out before the peer acknowledges the stream.
  EXPECT_EQ(showHex(readFrame()), showHex(hex("00 00 0000 00000003 00000001") + "x"));
  send(hex("00 01 0002 00000003 00000000"));  // accepted
  // An even id opened by the peer is refused with RST.
  send(hex("00 01 0001 00000002 00000000"));  // the peer may not open one
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 01 0008 00000002 00000000")));
  send(hex("00 00 0000 00000001 00000002") + "ok");
  EXPECT_EQ(readFrom(*first, 2), "ok");
}

TEST_F(SessionTest, CloseSendsANormalGoAwayAndEndsEveryStream) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // Close sends a go away with code 0, then ends the connection and every stream's descriptor.
  session_->Close();
  EXPECT_EQ(showHex(readPeer(12)), showHex(hex("00 03 0000 00000000 00000000")));
  expectClosed();
  EXPECT_EQ(readFrom(fd, 1), "");
  EXPECT_EQ(session_->Wait().Text(), "session closed");
  EXPECT_FALSE(session_->Accept());
}

TEST_F(SessionTest, CutEndsTheSessionWithNothingMoreSent) {
  start();
  send(hex("00 01 0001 00000001 00000000"));
  int fd = accept();
  ASSERT_GE(fd, 0);
  readPeer(12);
  // Cut sends no go away, so the peer's first read is end of file.
  session_->Cut();
  expectClosed();
  EXPECT_EQ(session_->Wait().Text(), "connection shut down by this side");
  EXPECT_EQ(readFrom(fd, 1), "");
}

}  // namespace
}  // namespace calvane::transport::mux
