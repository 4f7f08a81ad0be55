/*
 * Tests the multiplexer against a real Unix listening socket in a temporary directory, with
 * clients connecting through ConnectUnix and writing twelve-byte frames to the connection by hand.
 * The fixture reads the transport log back through a pipe, so the tests check exact JSON records
 * with regexes. nextAccepted polls ReadyFd and calls Accept the way a serving loop would, skipping
 * empty results until it gets a stream, an error or the time limit. TearDown destroys the
 * multiplexer first, so its threads are joined before the descriptors and the log they use are
 * closed.
 */
#include "src/transport/mux/multiplexer.h"
#include "test/tools/unix_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace calvane::transport::mux {
namespace {

using namespace std::chrono_literals;

// Each value becomes one byte of the returned string, in order.
std::string b(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned v : bytes) out.push_back(static_cast<char>(v));
  return out;
}

// A listening socket in a directory of its own, and a transport log whose
// records the test reads back.
class MultiplexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern holds the new directory's name afterwards.
    char pattern[] = "/tmp/mxXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/plugin1";
    // The listener is nonblocking, as run expects: accept4 after a wakeup with nothing pending
    // fails with EAGAIN rather than blocking.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd_, 16), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The read end is nonblocking, so records() takes whatever has been written without waiting
    // for more.
    logRead_ = fds[0];
    ::fcntl(logRead_, F_SETFL, O_NONBLOCK);
    log_ = std::make_unique<TransportLogger>(fds[1]);
    ::close(fds[1]);
  }

  void TearDown() override {
    // The multiplexer goes first: its destructor joins the threads that write to the log and use
    // the listener.
    mux_.reset();
    for (int fd : fds_) ::close(fd);
    log_.reset();
    ::close(logRead_);
    ::close(listenFd_);
    std::filesystem::remove_all(dir_);
  }

  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is left for the terminating zero, which the zero-initialized address already holds.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
  }

  void make(std::chrono::milliseconds initialWait = 5s) {
    Result<std::unique_ptr<Multiplexer>> made =
        Multiplexer::New(listenFd_, path_, *log_, {.initialWait = initialWait, .keepalive = false});
    ASSERT_TRUE(made) << made.error().Text();
    mux_ = std::move(*made);
  }

  int connectClient() {
    int fd = calvane::testing::ConnectUnix(path_);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    fds_.push_back(fd);
    return fd;
  }

  // What Accept gives once the ready descriptor says there is something.
  Result<Accepted> nextAccepted(std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{mux_->ReadyFd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Result<Accepted> got = mux_->Accept();
      // An error or a stream ends the wait; an empty result, temporary or not, polls again, and
      // running out of time gives an empty result that the tests then reject.
      if (!got || got->fd >= 0) return got;
    }
    return Accepted{};
  }

  std::string records() {
    char buf[65536];
    // Reads until the pipe is empty (read then gives -1) and keeps all text seen so far, because
    // each read removes it from the pipe.
    for (ssize_t n; (n = ::read(logRead_, buf, sizeof buf)) > 0;) log_text_.append(buf, static_cast<std::size_t>(n));
    return log_text_;
  }

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int logRead_ = -1;
  std::string log_text_;
  std::unique_ptr<TransportLogger> log_;
  std::unique_ptr<Multiplexer> mux_;
  std::vector<int> fds_;
};

TEST(MultiplexingRequestedTest, OnlyTheTrueSpellings) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(MultiplexingRequested(on)) << on;
  for (const char* off : {"", "0", "false", "yes", "tRUE", " true", "true ", "2", "on"}) {
    EXPECT_FALSE(MultiplexingRequested(off)) << off;
  }
}

TEST_F(MultiplexerTest, WaitForTheConnectionCountsFromTheStartOfServing) {
  // Made with a 200ms wait but not begun: after 400ms Accept still reports nothing rather than a
  // timeout, because only Begin sets the deadline.
  make(200ms);
  std::this_thread::sleep_for(400ms);  // not asked yet: no time limit
  Result<Accepted> none = mux_->Accept();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->fd, -1);

  // The 200ms count from here, and the failure reaches Accept through the ready descriptor.
  mux_->Begin();
  Result<Accepted> got = nextAccepted();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "timed out waiting for connection to be established");
  // A connection that comes now is never accepted.
  connectClient();
  std::this_thread::sleep_for(100ms);
  int pending = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(pending, 0);
  if (pending >= 0) ::close(pending);
  EXPECT_EQ(records().find("initial server connection accepted"), std::string::npos);
}

TEST_F(MultiplexerTest, AcceptsOneConnectionAndServesItsStreams) {
  make();
  mux_->Begin();
  int client = connectClient();
  // After this frame Accept must hand out a stream whose descriptor is nonblocking and
  // close-on-exec, and the client must read a twelve-byte reply matching the expected bytes.
  std::string open1 = b({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
  ASSERT_EQ(::write(client, open1.data(), open1.size()), 12);
  Result<Accepted> stream = nextAccepted();
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_GE(stream->fd, 0);
  fds_.push_back(stream->fd);
  EXPECT_NE(::fcntl(stream->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(stream->fd, F_GETFD) & FD_CLOEXEC, 0);
  char ack[12];
  ASSERT_EQ(::read(client, ack, sizeof ack), 12);
  EXPECT_EQ(std::string(ack, 12), b({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}));

  // A second connection waits in the socket's backlog, never accepted.
  connectClient();
  std::string open3 = b({0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0});
  ASSERT_EQ(::write(client, open3.data(), open3.size()), 12);
  Result<Accepted> second = nextAccepted();
  ASSERT_TRUE(second);
  ASSERT_GE(second->fd, 0);
  fds_.push_back(second->fd);
  int pending = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(pending, 0);
  if (pending >= 0) ::close(pending);

  std::string log = records();
  // The address is logged as an object with Name and Net fields, and both connection records must
  // carry it.
  std::string addr = R"("addr":\{"Name":")" + path_ + R"(","Net":"unix"\})";
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\{"@level":"debug","@message":"accepting initial connection",)"
                                                R"("@timestamp":"[^"]+",)" +
                                                addr + R"(\}\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\{"@level":"debug","@message":"initial server connection )"
                                                R"(accepted","@timestamp":"[^"]+",)" +
                                                addr + R"(\}\n)")))
      << log;
  std::regex taken(R"(\{"@level":"debug","@message":"sending conn to default listener","@timestamp":"[^"]+"\}\n)");
  // One "sending conn" record per stream taken: two streams, two records.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), taken), std::sregex_iterator()), 2);
}

TEST_F(MultiplexerTest, EndOfTheSessionEndsAccepting) {
  make();
  mux_->Begin();
  int client = connectClient();
  std::string open1 = b({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
  ASSERT_EQ(::write(client, open1.data(), open1.size()), 12);
  Result<Accepted> stream = nextAccepted();
  ASSERT_TRUE(stream && stream->fd >= 0);
  fds_.push_back(stream->fd);

  ::shutdown(client, SHUT_RDWR);
  Result<Accepted> end = nextAccepted();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "multiplexed session ended: connection closed by the peer");
  char byte;
  EXPECT_EQ(::recv(stream->fd, &byte, 1, MSG_WAITALL), 0);  // the stream ended with it
  auto deadline = Clock::now() + 5s;
  // The session thread writes the diagnostic record, so the log is polled for up to 5 seconds
  // rather than read once.
  while (records().find("closed by the peer") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(std::regex_search(records(), std::regex(R"(\{"@level":"debug","@message":"\[DEBUG\] connection closed )"
                                                      R"(by the peer","@module":"session","@timestamp":"[^"]+"\}\n)")))
      << records();
}

TEST_F(MultiplexerTest, ProtocolErrorIsLoggedAtErrorLevelUnderTheModule) {
  make();
  mux_->Begin();
  int client = connectClient();
  // A frame the decoder rejects ends the session, with an error-level record under the session
  // module and the same text in Accept's failure.
  std::string bad = b({0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(::write(client, bad.data(), bad.size()), 12);
  Result<Accepted> end = nextAccepted();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "multiplexed session ended: protocol error: invalid frame type 7");
  EXPECT_TRUE(std::regex_search(records(), std::regex(R"(\{"@level":"error","@message":"\[ERR\] protocol error: )"
                                                      R"(invalid frame type 7","@module":"session","@timestamp")")))
      << records();
}

TEST_F(MultiplexerTest, CutShutsTheSessionsConnection) {
  make();
  mux_->Begin();
  int client = connectClient();
  std::string ping = b({0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9});
  // The reply shows the session loop runs; after Cut, the client's blocking recv returns 0, end of
  // file.
  ASSERT_EQ(::write(client, ping.data(), ping.size()), 12);
  char answer[12];
  ASSERT_EQ(::recv(client, answer, sizeof answer, MSG_WAITALL), 12);  // the session runs
  mux_->Cut();
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, MSG_WAITALL), 0);
}

}  // namespace
}  // namespace calvane::transport::mux
