/*
 * Runs one thread that polls a wake pipe, a connection source and a duplicate of every connection
 * handed out, accepting new connections and passing each to the serve callback. Temporary accept
 * failures back off with a doubling delay instead of spinning. Stop shuts every tracked connection
 * down, cuts the source and writes to the wake pipe so the thread notices; the thread then closes
 * the duplicates itself. Start must run before Wait, which joins the thread and returns any
 * failure it stored under the mutex.
 */
#include "src/transport/connection_acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport {

std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous) {
  // Example: from 0 the delays go 5, 10, 20, 40, 80, 160, 320, 640 ms, then 1280 is clamped to
  // 1000 and stays there.
  if (previous.count() == 0) return kFirstRetryDelay;
  return std::min(previous * 2, kMaxRetryDelay);
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    // Network failures that Linux passes on from the queued connection.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

Result<Accepted> ListenerSource::Accept() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return Accepted{.fd = fd};
  int err = errno;
  // No connection ready, or an interrupted call: reported as neither a connection nor a temporary
  // failure, so run just polls again.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Accepted{};
  if (IsTemporaryAcceptError(err)) return Accepted{.temporary = true};
  return std::unexpected(Error::Plain(fmt::format("accept unix {}: {}", address_, ErrnoText(err))));
}

ConnectionAcceptor::ConnectionAcceptor(std::unique_ptr<ConnectionSource> source, ServeConnection serve)
    : source_(std::move(source)), serve_(std::move(serve)) {}

ConnectionAcceptor::ConnectionAcceptor(int listenFd, std::string address, ServeConnection serve)
    : ConnectionAcceptor(std::make_unique<ListenerSource>(listenFd, std::move(address)), std::move(serve)) {}

ConnectionAcceptor::~ConnectionAcceptor() {
  Stop();
  (void)Wait();
  // Closed only after Wait has joined the thread, so nothing can still poll or drain the pipe.
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

Result<> ConnectionAcceptor::Start() {
  int fds[2];
  // Non-blocking so that wake never stalls on a full pipe and run can drain it until empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(Error::Plain(fmt::format("pipe: {}", ErrnoText(errno))));
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  source_->Begin();
  // The pipe must exist before the thread starts, since run polls wakeRead_ on its first pass.
  thread_ = std::thread([this] { run(); });
  return Ok();
}

Result<> ConnectionAcceptor::Wait() {
  {
    std::lock_guard lock(mu_);
    // A repeated Wait, or one with no thread started, returns the stored outcome without joining
    // again.
    if (joined_ || !thread_.joinable()) {
      if (failure_) return std::unexpected(*failure_);
      return Ok();
    }
  }
  thread_.join();
  // The source hears that accepting ended only once the thread can no longer touch it.
  source_->AcceptingEnded();
  std::lock_guard lock(mu_);
  joined_ = true;
  if (failure_) return std::unexpected(*failure_);
  return Ok();
}

void ConnectionAcceptor::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Shutting the socket down reaches every descriptor of it, the server's
  // included, so no reply can leave on any connection from here on.
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  source_->Cut();
  // Wakes poll so the thread sees stopped_ at once instead of waiting for activity on a
  // descriptor.
  wake();
}

std::size_t ConnectionAcceptor::LiveConnections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void ConnectionAcceptor::wake() {
  if (wakeWrite_ < 0) return;
  char byte = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(wakeWrite_, &byte, 1);
}

void ConnectionAcceptor::run() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds delay{0};
  bool backingOff = false;
  Clock::time_point retryAt{};  // meaningful while backingOff
  std::vector<pollfd> fds;

  while (true) {
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    // A descriptor of -1 makes poll ignore the entry, so during back-off the source is not watched
    // while the pipe and connections still are.
    fds.push_back({backingOff ? -1 : source_->ReadyFd(), POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      // POLLRDHUP reports the peer shutting its writing side without consuming any data, which
      // stays for the server.
      for (int fd : connections_) fds.push_back({fd, POLLRDHUP, 0});
    }
    int timeout = -1;
    if (backingOff) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - Clock::now()).count();
      // Truncated to milliseconds and clamped at zero, so an overdue retry polls without blocking.
      timeout = static_cast<int>(std::max<long>(0, left));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    // On EINTR every revents stays at the zero it was built with, so nothing below acts and the
    // loop goes round.
    if (ready < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      failure_ = Error::Plain(fmt::format("poll: {}", ErrnoText(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    // Drop our duplicates of connections the peer has left; the server
    // closes its own descriptor when it sees the end too.
    std::vector<int> gone;
    // Entries from index 2 on are the duplicates; the first two are the wake pipe and the source.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) gone.push_back(fds[i].fd);
    }
    if (!gone.empty()) {
      std::lock_guard lock(mu_);
      // After Stop the sweep at the end closes the duplicates, so they are left to it.
      if (stopped_) break;
      for (int fd : gone) {
        connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
        ::close(fd);
      }
    }
    if (backingOff && Clock::now() >= retryAt) backingOff = false;
    // Accept runs only when the source's descriptor signalled; errors and hang-ups count too, so
    // Accept can report them.
    if (backingOff || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;

    Result<Accepted> accepted = source_->Accept();
    if (!accepted) {
      std::lock_guard lock(mu_);
      // The source ends when Stop cuts it: that is no failure.
      if (!stopped_) failure_ = accepted.error();
      break;
    }
    if (accepted->temporary) {
      delay = NextRetryDelay(delay);
      retryAt = Clock::now() + delay;
      backingOff = true;
      continue;
    }
    if (accepted->fd < 0) continue;
    int fd = accepted->fd;
    delay = std::chrono::milliseconds{0};
    // The duplicate is numbered from 3 up, clear of the standard streams, and is close-on-exec.
    int ours = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (ours < 0) {
      // Without a duplicate the connection could not be cut at shutdown;
      // treat it like running out of descriptors while accepting.
      ::close(fd);
      delay = NextRetryDelay(delay);
      retryAt = Clock::now() + delay;
      backingOff = true;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Checked under the lock Stop takes, so a connection accepted while stopping is closed
      // rather than escaping the shutdown.
      if (stopped_) {
        ::close(ours);
        ::close(fd);
        break;
      }
      connections_.push_back(ours);
    }
    // The accepted descriptor goes to serve_, while our duplicate stays in connections_ for Stop
    // to cut.
    serve_(fd);
  }

  std::lock_guard lock(mu_);
  stopped_ = true;
  // The final sweep closes every remaining duplicate whether the loop ended by Stop, a poll error
  // or a source failure.
  for (int fd : connections_) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  connections_.clear();
}

}  // namespace calvane::transport
