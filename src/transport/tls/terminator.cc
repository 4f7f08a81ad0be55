#include "src/transport/tls/terminator.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

#include <openssl/err.h>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport::tls {
namespace {

using Clock = std::chrono::steady_clock;

// Plaintext moved per read on either side: up to four full TLS records.
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMaxEvents = 128;
// Rounds one connection may take per wake-up before others get their turn.
constexpr int kRoundsPerTurn = 8;

Error sysError(std::string_view op, int err) { return Error::Plain(fmt::format("{}: {}", op, ErrnoText(err))); }

// Writes without raising SIGPIPE on a socket whose peer has gone; other
// descriptors fall back to write(), and the loop threads block SIGPIPE.
ssize_t writeSome(int fd, bool socket, const char* data, std::size_t len) {
  while (true) {
    ssize_t n = socket ? ::send(fd, data, len, MSG_NOSIGNAL) : ::write(fd, data, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readSome(int fd, bool socket, char* data, std::size_t len) {
  while (true) {
    ssize_t n = socket ? ::recv(fd, data, len, 0) : ::read(fd, data, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool isAgain(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

enum class Want : std::uint8_t { kNothing, kRead, kWrite };

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

// One wrapped connection. Touched only by its loop's thread once handed over.
struct Connection {
  SslPtr ssl;
  int net = -1;  // the TLS side
  bool netSocket = true;
  int app = -1;  // our end of the socket pair

  bool open = false;  // handshake finished
  bool dead = false;
  bool queued = false;  // in this turn's work list

  // What epoll last said, cleared when a call meets EAGAIN (edge-triggered).
  bool netIn = false;
  bool netOut = true;
  bool appIn = false;
  bool appOut = true;
  // The peer has closed its side or failed: a short read no longer means
  // that nothing is left, as no further edge comes for the end.
  bool netHup = false;
  bool appHup = false;
  // Whether epoll reports writability: only while a write waits for it, as
  // every read by the peer would wake the loop otherwise.
  bool netWatchOut = false;
  bool appWatchOut = false;

  // What the last TLS read or write waits for on the TLS side.
  Want readWants = Want::kNothing;
  Want writeWants = Want::kNothing;

  bool netEnded = false;   // close_notify came: nothing more comes in
  bool appShutWr = false;  // the plaintext peer was told so
  bool appEnded = false;   // the plaintext peer closed: nothing more goes out

  // Data one side has not taken yet, from `...Off` on; empty when none.
  std::string toApp;
  std::size_t toAppOff = 0;
  std::string toNet;
  std::size_t toNetOff = 0;

  Clock::time_point deadline;
  std::list<Connection*>::iterator handshaking;
  std::list<std::unique_ptr<Connection>>::iterator self;
};

namespace {

// The transport under OpenSSL: the connection's TLS descriptor, read and
// written on the loop's thread only.
Connection& bioConnection(BIO* b) { return *static_cast<Connection*>(BIO_get_data(b)); }

int bioRead(BIO* b, char* out, std::size_t len, std::size_t* got) {
  BIO_clear_retry_flags(b);
  Connection& c = bioConnection(b);
  ssize_t n = readSome(c.net, c.netSocket, out, len);
  if (n > 0) {
    // A short read emptied the socket: the next data raises a new edge, so
    // the read that would only meet EAGAIN is saved.
    if (static_cast<std::size_t>(n) < len && !c.netHup) c.netIn = false;
    *got = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && isAgain(errno)) BIO_set_retry_read(b);
  *got = 0;
  return 0;
}

int bioWrite(BIO* b, const char* in, std::size_t len, std::size_t* put) {
  BIO_clear_retry_flags(b);
  Connection& c = bioConnection(b);
  ssize_t n = writeSome(c.net, c.netSocket, in, len);
  if (n >= 0) {
    *put = static_cast<std::size_t>(n);
    return 1;
  }
  if (isAgain(errno)) BIO_set_retry_write(b);
  *put = 0;
  return 0;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the descriptor: nothing waits to be flushed.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once and kept for the life of the process.
BIO_METHOD* streamBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "calvane stream");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

class Terminator::Loop {
 public:
  Loop(std::chrono::milliseconds handshakeLimit, std::atomic<std::size_t>& live)
      : handshakeLimit_(handshakeLimit), live_(live) {}

  ~Loop() {
    Stop();
    Join();
    for (auto& c : incoming_) closeFds(*c);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<> Start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return std::unexpected(sysError("epoll_create1", errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(sysError("eventfd", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return std::unexpected(sysError("epoll_ctl", errno));
    in_ = std::make_unique<char[]>(kChunk);
    out_ = std::make_unique<char[]>(kChunk);
    thread_ = std::thread([this] { run(); });
    return Ok();
  }

  // False once stopping; the connection is then left to the caller.
  bool Add(std::unique_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      incoming_.push_back(std::move(c));
    }
    wake();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    // A full counter already holds a wake-up.
    (void)!::write(wake_, &one, sizeof one);
  }

  static void closeFds(Connection& c) {
    if (c.net >= 0) {
      ::shutdown(c.net, SHUT_RDWR);
      ::close(c.net);
    }
    if (c.app >= 0) ::close(c.app);
    c.net = c.app = -1;
  }

  void run() {
    pthread_setname_np(pthread_self(), kTerminatorThreadName);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    epoll_event events[kMaxEvents];
    std::vector<std::unique_ptr<Connection>> arrived;
    while (true) {
      int timeout = -1;
      if (!again_.empty()) {
        timeout = 0;
      } else if (!handshaking_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(handshaking_.front()->deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long>(left.count(), 0, 60'000));
      }
      int n = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing can be served without epoll: end every connection.
        break;
      }
      work_.swap(again_);
      for (Connection* c : work_) c->queued = true;
      again_.clear();
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        std::uint64_t tag = events[i].data.u64;
        if (tag == 0) {
          woken = true;
          continue;
        }
        auto* c = reinterpret_cast<Connection*>(tag & ~std::uint64_t{1});
        if (c->dead) continue;
        const std::uint32_t e = events[i].events;
        const bool readable = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        const bool writable = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
        if ((tag & 1) != 0) {
          c->appIn |= readable;
          c->appOut |= writable;
          c->appHup |= (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        } else {
          c->netIn |= readable;
          c->netOut |= writable;
          c->netHup |= (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        }
        enqueue(*c);
      }
      if (woken) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        bool stop = false;
        {
          std::lock_guard lock(mu_);
          stop = stopping_;
          arrived.swap(incoming_);
        }
        for (auto& c : arrived) {
          if (stop) {
            closeFds(*c);
            live_.fetch_sub(1);
          } else {
            adopt(std::move(c));
          }
        }
        arrived.clear();
        if (stop) break;
      }
      for (Connection* c : work_) {
        c->queued = false;
        if (c->dead) continue;
        if (pump(*c)) again_.push_back(c);
        if (!c->dead) watchWrites(*c);
      }
      for (Connection* c : again_) c->queued = true;
      work_.clear();
      expireHandshakes();
      graveyard_.clear();
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      arrived.swap(incoming_);
    }
    for (auto& c : arrived) {
      closeFds(*c);
      live_.fetch_sub(1);
    }
    while (!conns_.empty()) drop(*conns_.front());
    graveyard_.clear();
  }

  void enqueue(Connection& c) {
    if (c.queued) return;
    c.queued = true;
    work_.push_back(&c);
  }

  void adopt(std::unique_ptr<Connection> owned) {
    Connection& c = *owned;
    conns_.push_front(std::move(owned));
    c.self = conns_.begin();
    c.deadline = Clock::now() + handshakeLimit_;
    handshaking_.push_back(&c);
    c.handshaking = std::prev(handshaking_.end());
    const auto base = reinterpret_cast<std::uint64_t>(&c);
    epoll_event ev{};
    ev.events = kReadEvents;
    ev.data.u64 = base;
    bool added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.net, &ev) == 0;
    ev.data.u64 = base | 1;
    added = added && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.app, &ev) == 0;
    if (!added) {
      drop(c);
      return;
    }
    // A client speaks first; a server may already have the hello waiting.
    enqueue(c);
  }

  // Ends a connection at once.
  void drop(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    if (c.net >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.net, nullptr);
    if (c.app >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.app, nullptr);
    closeFds(c);
    if (!c.open) handshaking_.erase(c.handshaking);
    // Freed after this turn: events already fetched may still name it.
    graveyard_.push_back(std::move(*c.self));
    conns_.erase(c.self);
    live_.fetch_sub(1);
  }

  void watchWrites(Connection& c) {
    const auto tag = reinterpret_cast<std::uint64_t>(&c);
    watchOut(c.net, tag, !c.netOut, c.netWatchOut);
    watchOut(c.app, tag | 1, !c.appOut && c.toAppOff < c.toApp.size(), c.appWatchOut);
  }

  void watchOut(int fd, std::uint64_t tag, bool want, bool& watching) {
    if (want == watching) return;
    epoll_event ev{};
    // Edge-triggered, a change reports readiness that is already there.
    ev.events = kReadEvents | (want ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) watching = want;
  }

  void expireHandshakes() {
    const Clock::time_point now = Clock::now();
    while (!handshaking_.empty() && handshaking_.front()->deadline <= now) drop(*handshaking_.front());
  }

  // Moves what can be moved. True when the connection stopped only to let
  // others have a turn and should be pumped again at once.
  bool pump(Connection& c) {
    ERR_clear_error();
    if (!c.open) {
      if (c.appHup) {
        // The plaintext peer left before the handshake was done.
        drop(c);
        return false;
      }
      if (!handshake(c)) return false;
    }
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      bool progressed = toApp(c);
      if (c.dead) return false;
      progressed = toNet(c) || progressed;
      if (c.dead) return false;
      if (c.appEnded && c.toNetOff == c.toNet.size()) {
        closeGracefully(c);
        return false;
      }
      if (!progressed) return false;
    }
    return true;
  }

  // True once the handshake has finished; drops the connection on failure.
  bool handshake(Connection& c) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl.get());
    if (r == 1) {
      c.open = true;
      handshaking_.erase(c.handshaking);
      return true;
    }
    switch (SSL_get_error(c.ssl.get(), r)) {
      case SSL_ERROR_WANT_READ:
        c.netIn = false;
        return false;
      case SSL_ERROR_WANT_WRITE:
        c.netOut = false;
        return false;
      default:
        ERR_clear_error();
        drop(c);
        return false;
    }
  }

  bool canRead(Connection& c) const {
    if (c.readWants == Want::kWrite) return c.netOut;
    return c.netIn || SSL_has_pending(c.ssl.get()) == 1;
  }

  bool canWrite(Connection& c) const { return c.writeWants == Want::kRead ? c.netIn : c.netOut; }

  // Sends what the plaintext peer has not taken. False when some is left.
  bool flushToApp(Connection& c, bool& progressed) {
    while (c.toAppOff < c.toApp.size()) {
      if (!c.appOut) return false;
      ssize_t n = writeSome(c.app, true, c.toApp.data() + c.toAppOff, c.toApp.size() - c.toAppOff);
      if (n < 0) {
        if (isAgain(errno)) {
          c.appOut = false;
          return false;
        }
        drop(c);
        return false;
      }
      c.toAppOff += static_cast<std::size_t>(n);
      progressed = true;
    }
    std::string().swap(c.toApp);
    c.toAppOff = 0;
    return true;
  }

  // TLS side to plaintext side.
  bool toApp(Connection& c) {
    bool progressed = false;
    if (!flushToApp(c, progressed)) return progressed;
    if (c.netEnded) {
      if (!c.appShutWr) {
        ::shutdown(c.app, SHUT_WR);
        c.appShutWr = true;
      }
      return progressed;
    }
    std::size_t filled = 0;
    while (filled < kChunk && canRead(c)) {
      std::size_t got = 0;
      if (SSL_read_ex(c.ssl.get(), in_.get() + filled, kChunk - filled, &got) == 1) {
        filled += got;
        c.readWants = Want::kNothing;
        continue;
      }
      const int err = SSL_get_error(c.ssl.get(), 0);
      if (err == SSL_ERROR_WANT_READ) {
        c.readWants = Want::kRead;
        c.netIn = false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        c.readWants = Want::kWrite;
        c.netOut = false;
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        c.netEnded = true;
        progressed = true;
      } else {
        // A reset, an end without close_notify, or a broken record.
        ERR_clear_error();
        drop(c);
        return false;
      }
      break;
    }
    if (filled == 0) return progressed;
    // Tried even when the last write met a full socket: writability is
    // only watched while something waits.
    std::size_t sent = 0;
    ssize_t n = writeSome(c.app, true, in_.get(), filled);
    if (n < 0) {
      if (!isAgain(errno)) {
        drop(c);
        return false;
      }
      c.appOut = false;
    } else {
      c.appOut = true;
      sent = static_cast<std::size_t>(n);
    }
    if (sent < filled) c.toApp.assign(in_.get() + sent, filled - sent);
    return true;
  }

  // Hands `len` bytes to TLS. Returns how many it took (fewer when the TLS
  // side is full), or -1 after dropping the connection.
  long tlsWrite(Connection& c, const char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len && canWrite(c)) {
      std::size_t put = 0;
      if (SSL_write_ex(c.ssl.get(), data + done, len - done, &put) == 1) {
        done += put;
        c.writeWants = Want::kNothing;
        continue;
      }
      const int err = SSL_get_error(c.ssl.get(), 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        c.writeWants = Want::kWrite;
        c.netOut = false;
      } else if (err == SSL_ERROR_WANT_READ) {
        c.writeWants = Want::kRead;
        c.netIn = false;
      } else {
        ERR_clear_error();
        drop(c);
        return -1;
      }
      break;
    }
    return static_cast<long>(done);
  }

  // Plaintext side to TLS side.
  bool toNet(Connection& c) {
    bool progressed = false;
    if (c.toNetOff < c.toNet.size()) {
      long took = tlsWrite(c, c.toNet.data() + c.toNetOff, c.toNet.size() - c.toNetOff);
      if (took < 0) return false;
      progressed = took > 0;
      c.toNetOff += static_cast<std::size_t>(took);
      if (c.toNetOff < c.toNet.size()) return progressed;
      std::string().swap(c.toNet);
      c.toNetOff = 0;
    }
    if (c.appEnded || !c.appIn) return progressed;
    ssize_t n = readSome(c.app, true, out_.get(), kChunk);
    // As on the TLS side: a short read emptied the socket.
    if (n > 0 && static_cast<std::size_t>(n) < kChunk && !c.appHup) c.appIn = false;
    if (n == 0) {
      c.appEnded = true;
      return true;
    }
    if (n < 0) {
      if (isAgain(errno)) {
        c.appIn = false;
        return progressed;
      }
      drop(c);
      return false;
    }
    const auto len = static_cast<std::size_t>(n);
    long took = tlsWrite(c, out_.get(), len);
    if (took < 0) return false;
    if (static_cast<std::size_t>(took) < len) c.toNet.assign(out_.get() + took, len - static_cast<std::size_t>(took));
    return true;
  }

  // The plaintext peer has closed and everything it wrote is out: tell the
  // TLS peer with close_notify, as far as the socket takes it, and end.
  void closeGracefully(Connection& c) {
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl.get());
    ERR_clear_error();
    drop(c);
  }

  const std::chrono::milliseconds handshakeLimit_;
  std::atomic<std::size_t>& live_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;

  std::mutex mu_;
  bool stopping_ = false;                              // guarded by mu_
  std::vector<std::unique_ptr<Connection>> incoming_;  // guarded by mu_

  // The loop thread's own.
  std::list<std::unique_ptr<Connection>> conns_;
  std::list<Connection*> handshaking_;  // oldest first: deadlines in order
  std::vector<std::unique_ptr<Connection>> graveyard_;
  std::vector<Connection*> work_;
  std::vector<Connection*> again_;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> out_;
};

Terminator::Terminator(std::shared_ptr<const TlsContext> context) : context_(std::move(context)) {}

Terminator::~Terminator() { Shutdown(); }

Result<std::unique_ptr<Terminator>> Terminator::New(std::shared_ptr<const TlsContext> context, Options options) {
  if (streamBioMethod() == nullptr) return std::unexpected(OpenSslError("making the stream BIO"));
  std::unique_ptr<Terminator> t(new Terminator(std::move(context)));
  for (int i = 0; i < std::max(options.loops, 1); ++i) {
    auto loop = std::make_unique<Loop>(options.handshakeLimit, t->live_);
    if (Result<> started = loop->Start(); !started) return std::unexpected(started.error());
    t->loops_.push_back(std::move(loop));
  }
  return t;
}

void Terminator::Shutdown() {
  std::lock_guard lock(shutdownMu_);
  if (shutDown_) return;
  shutDown_ = true;
  for (auto& loop : loops_) loop->Stop();
  for (auto& loop : loops_) loop->Join();
}

Result<int> Terminator::Wrap(int fd) {
  auto fail = [&](Error e) -> Result<int> {
    // Other duplicates of the descriptor may keep the connection open.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(sysError("fcntl", errno));
  struct stat st {};
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  Result<SslPtr> ssl = context_->NewConnection();
  if (!ssl) return fail(ssl.error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(sysError("socketpair", errno));
  }
  auto c = std::make_unique<Connection>();
  c->net = fd;
  c->netSocket = socket;
  c->app = pair[0];
  BIO* bio = BIO_new(streamBioMethod());
  if (bio == nullptr) {
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(OpenSslError("making a stream BIO"));
  }
  BIO_set_data(bio, c.get());
  SSL_set_bio(ssl->get(), bio, bio);
  c->ssl = std::move(*ssl);
  live_.fetch_add(1);
  Loop& loop = *loops_[next_.fetch_add(1) % loops_.size()];
  if (!loop.Add(c)) {
    live_.fetch_sub(1);
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(Error::Plain("the TLS terminator has shut down"));
  }
  return pair[1];
}

}  // namespace calvane::transport::tls
