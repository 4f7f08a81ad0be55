/*
 * Accepts a single connection on a borrowed listening socket from a background thread, wraps it in
 * an accepting-role Session, and hands that session's incoming streams out through Accept. Two
 * eventfds tie the threads together. wakeFd_ cuts the waiting thread's poll short when Begin sets
 * a deadline or AcceptingEnded asks it to stop. readyFd_ tells the caller that Accept has
 * something: a stream, a failure or the end of waiting. The deadline, stop flag, failure and
 * session sit under mu_; only the waiting thread sets failure_, and it sets session_ at most once
 * before exiting. The wait can only time out after Begin, and AcceptingEnded, which the destructor
 * also runs, joins the thread before it closes the session.
 */
#include "src/transport/mux/multiplexer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/base/sys_error.h"
#include "src/transport/connection_acceptor.h"

namespace calvane::transport::mux {
namespace {

// One read returns the whole counter and resets it to zero, so any number of signals are cleared
// at once; on an empty nonblocking eventfd the read fails with EAGAIN, which is ignored.
void drain(int eventFd) {
  std::uint64_t count;
  (void)!::read(eventFd, &count, sizeof count);
}

// Adds one to the counter, which stays readable until drained, so several signals before a drain
// merge into one wakeup.
void signal(int eventFd) {
  std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

}  // namespace

// Exact, case-sensitive comparison: surrounding spaces or a casing such as "tRUE" count as off.
bool MultiplexingRequested(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True";
}

Result<std::unique_ptr<Multiplexer>> Multiplexer::New(int listenFd, std::string address, TransportLogger& log,
                                                      MultiplexerOptions options) {
  int readyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (readyFd < 0) return std::unexpected(Error::Plain(fmt::format("eventfd: {}", ErrnoText(errno))));
  // If the second eventfd fails the first is closed, so a failed New leaves no descriptor open;
  // errno is saved first because close may change it.
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int err = errno;
    ::close(readyFd);
    return std::unexpected(Error::Plain(fmt::format("eventfd: {}", ErrnoText(err))));
  }
  std::unique_ptr<Multiplexer> m(new Multiplexer(listenFd, std::move(address), log, options, readyFd, wakeFd));
  // The thread holds the raw pointer, which stays valid because the destructor joins the thread
  // before the object goes away.
  m->thread_ = std::thread([raw = m.get()] { raw->run(); });
  return m;
}

Multiplexer::Multiplexer(int listenFd, std::string address, TransportLogger& log, MultiplexerOptions options,
                         int readyFd, int wakeFd)
    : listenFd_(listenFd),
      address_(std::move(address)),
      log_(log),
      sessionLog_(log, kSessionModule),
      options_(options),
      readyFd_(readyFd),
      wakeFd_(wakeFd) {}

Multiplexer::~Multiplexer() {
  // This joins the waiting thread and closes the session first, so nothing else uses session_ or
  // the eventfds when they are released below.
  AcceptingEnded();
  // No other thread touches session_ now.
  session_.reset();
  ::close(readyFd_);
  ::close(wakeFd_);
}

void Multiplexer::Begin() {
  {
    std::lock_guard lock(mu_);
    // Only the first Begin sets the deadline, so the wait counts from the first start; the wake
    // below makes run recompute its poll timeout, which was infinite until now.
    if (!deadline_) deadline_ = Clock::now() + options_.initialWait;
  }
  signal(wakeFd_);
}

void Multiplexer::signalReady() { signal(readyFd_); }

void Multiplexer::run() {
  log_.Debug("accepting initial connection", {{"addr", UnixAddr{address_}}});
  // Grows through NextRetryDelay on each temporary accept failure in a row, and goes back to zero
  // after a success.
  std::chrono::milliseconds retryDelay{0};
  while (true) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (deadline_) {
        // Rounded up, so 4999.2ms left polls for 5000ms and a remaining 0.3ms polls for 1ms rather
        // than spinning on a zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          // Accepting stops here: a connection that comes later stays in the
          // socket's backlog and is never served.
          failure_ = Error::Plain(kConnectionTimeoutText);
          break;
        }
        timeout = static_cast<int>(left);
      }
    }
    // wakeFd_ is watched so Begin or a stop request ends the poll; a timeout with nothing ready
    // loops back to the deadline check.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    // On EINTR the revents stay zero, so the check below simply loops back.
    if (ready < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      failure_ = Error::Plain(fmt::format("poll: {}", ErrnoText(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) drain(wakeFd_);
    // POLLERR or POLLHUP on the listener also lead to accept4, so the error is seen and reported.
    if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Nothing to take after all, for example a spurious wakeup: poll again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (IsTemporaryAcceptError(err)) {
        retryDelay = NextRetryDelay(retryDelay);
        // The pause watches wakeFd_ so a stop request cuts it short; the wake is not drained here,
        // so the next main poll sees it at once.
        pollfd pause{wakeFd_, POLLIN, 0};
        (void)::poll(&pause, 1, static_cast<int>(retryDelay.count()));
        continue;
      }
      std::lock_guard lock(mu_);
      failure_ = Error::Plain(fmt::format("accept unix {}: {}", address_, ErrnoText(err)));
      break;
    }
    retryDelay = std::chrono::milliseconds{0};
    log_.Debug("initial server connection accepted", {{"addr", UnixAddr{address_}}});

    SessionOptions sessionOptions;
    sessionOptions.role = SessionRole::kAccepting;
    sessionOptions.keepalive = options_.keepalive;
    // Both callbacks capture this, which outlives the session because the destructor closes the
    // session first; notify runs when a stream waits or the session ends.
    sessionOptions.diagnostics = [this](std::string_view line) { sessionLog_.LogLine(line); };
    sessionOptions.notify = [this] { signalReady(); };
    Result<std::unique_ptr<Session>> session = Session::New(fd, std::move(sessionOptions));
    // Failure or session is stored under the lock, so Accept sees one of them by the time it
    // answers the signal below.
    std::lock_guard lock(mu_);
    if (!session) {
      failure_ = session.error();
      break;
    }
    session_ = std::move(*session);
    session_->Start();
    // Accepting ends with the one connection.
    break;
  }
  // Every exit except a stop request signals readyFd_, so the caller's next Accept reports the
  // failure or starts taking streams.
  signalReady();
}

Result<Accepted> Multiplexer::Accept() {
  // Drained before looking, so that a stream arriving meanwhile signals anew.
  drain(readyFd_);
  Session* session;
  {
    std::lock_guard lock(mu_);
    // A failure is final: a timeout or accept error fails every later Accept the same way.
    if (failure_) return std::unexpected(*failure_);
    session = session_.get();
  }
  // Still waiting for the connection: an empty result.
  if (session == nullptr) return Accepted{};
  Result<AcceptedStream> taken = session->Accept();
  if (!taken) return std::unexpected(Error::Wrapf(taken.error(), "multiplexed session ended"));
  // The session could not make a socketpair; the stream stays waiting and the caller may retry.
  if (taken->tryLater) return Accepted{.temporary = true};
  // No stream waiting right now.
  if (taken->fd < 0) return Accepted{};
  log_.Debug("sending conn to default listener");
  // More streams may be waiting: come back for them.
  signalReady();
  return Accepted{.fd = taken->fd};
}

void Multiplexer::AcceptingEnded() {
  {
    // Safe to run twice, as the destructor does after an earlier call: the thread is no longer
    // joinable and closing an ended session does nothing more.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  signal(wakeFd_);
  if (thread_.joinable()) thread_.join();
  // Serving is over: the session ends too, and its loop is joined here
  // rather than left unjoined for the rest of the process.
  if (session_) session_->Close();
}

void Multiplexer::Cut() {
  // The lock keeps session_ from being set between the check and the call; before the connection
  // comes this does nothing.
  std::lock_guard lock(mu_);
  if (session_) session_->Cut();
}

Session* Multiplexer::SessionForTest() {
  std::lock_guard lock(mu_);
  return session_.get();
}

}  // namespace calvane::transport::mux
