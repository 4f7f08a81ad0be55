#include "src/transport/interrupt_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport {
namespace {

// The write end of the self-pipe; the handler only writes one byte to it.
std::atomic<int> wakeFd{-1};

void onInterrupt(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(wakeFd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

Result<> CatchInterrupts(TransportLogger& log) {
  int fds[2];
  // Non-blocking: a burst of signals that fills the pipe must not block the
  // handler, which may run on any thread; the reader sees at least one byte.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::Plain(fmt::format("pipe: {}", ErrnoText(errno))));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(Error::Plain(fmt::format("fcntl: {}", ErrnoText(e))));
  }
  wakeFd.store(fds[1]);
  int readFd = fds[0];
  std::thread([readFd, &log] {
    std::int64_t count = 0;
    char buf[64];
    while (true) {
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        log.Trace("plugin received interrupt signal, ignoring", {{"count", ++count}});
      }
    }
  }).detach();

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return std::unexpected(Error::Plain(fmt::format("sigaction: {}", ErrnoText(errno))));
  }
  return Ok();
}

}  // namespace calvane::transport
