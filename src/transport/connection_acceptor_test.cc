/*
 * Tests the accept loop's helpers and a ConnectionAcceptor over a real Unix socket. The end-to-end
 * test connects two clients and waits until both descriptors are handed over. It then drops one
 * peer, stops the acceptor and expects the other peer to read end of file. The last test gives the
 * acceptor a socket that never listened and expects Wait to report the error.
 */
#include "src/transport/connection_acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "src/transport/unix_listener.h"
#include "test/tools/unix_connect.h"

namespace calvane::transport {
namespace {

using std::chrono::milliseconds;

// Starting from zero, the delay is expected to double from 5 ms; 640 doubled is 1280, which is
// capped to 1000, and it stays there.
TEST(ConnectionAcceptorTest, RetryDelayDoublesFrom5msUpTo1s) {
  milliseconds delay{0};
  std::vector<long> seen;
  for (int i = 0; i < 10; ++i) {
    delay = NextRetryDelay(delay);
    seen.push_back(delay.count());
  }
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// The first set are failures expected to pass by themselves; the second mean the listening
// descriptor itself is unusable.
TEST(ConnectionAcceptorTest, TemporaryErrors) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO}) EXPECT_TRUE(IsTemporaryAcceptError(err));
  for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(IsTemporaryAcceptError(err));
}

int connectTo(const std::string& path) {
  int fd = calvane::testing::ConnectUnix(path);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

TEST(ConnectionAcceptorTest, HandsOverConnectionsAndCutsThemAllOnStop) {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable.
  char pattern[] = "/tmp/trXXXXXX";
  std::string dir = ::mkdtemp(pattern);
  auto listener = NewUnixListener(dir, "");
  ASSERT_TRUE(listener);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> served;  // the "server" side keeps its descriptors open
  ConnectionAcceptor acceptor((*listener)->Fd(), (*listener)->Path(), [&](int fd) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    std::lock_guard lock(mu);
    served.push_back(fd);
    cv.notify_all();
  });
  ASSERT_TRUE(acceptor.Start());

  int a = connectTo((*listener)->Path());
  int b = connectTo((*listener)->Path());
  {
    std::unique_lock lock(mu);
    // Both hand-overs must be seen before a peer is closed, or the live count below could drop for
    // the wrong reason.
    cv.wait(lock, [&] { return served.size() == 2; });
  }
  // A peer that leaves is forgotten.
  ::close(a);
  while (acceptor.LiveConnections() != 1) std::this_thread::yield();

  acceptor.Stop();
  EXPECT_TRUE(acceptor.Wait());
  char byte;
  EXPECT_EQ(::read(b, &byte, 1), 0);  // cut although the server still holds its descriptor
  ::close(b);
  for (int fd : served) ::close(fd);
  (*listener)->Close();
  std::filesystem::remove_all(dir);
}

// accept on a socket that never listened fails with EINVAL, which is not temporary, so accepting
// ends and the text names the path given.
TEST(ConnectionAcceptorTest, FatalAcceptFailureEndsAccepting) {
  // A socket that never listened cannot accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ConnectionAcceptor acceptor(fd, "/x/plugin1", [](int c) { ::close(c); });
  ASSERT_TRUE(acceptor.Start());
  Result<> got = acceptor.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "accept unix /x/plugin1: invalid argument");
  ::close(fd);
}

}  // namespace
}  // namespace calvane::transport
