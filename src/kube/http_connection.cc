/*
 * Opens TCP connections whose every step is bounded by a deadline, optionally tunnels them through
 * an HTTP CONNECT proxy, and runs TLS over them through a custom socket BIO. Open calls dial,
 * which resolves the name on a detached thread and tries each address in turn. It then exchanges
 * CONNECT with the proxy if there is one, and finally calls handshake. TlsContext::New builds the
 * shared SSL_CTX, loads trust and client identity, and registers newSession so that server-issued
 * sessions reach PutSession. Later handshakes draw those sessions back out through TakeSession.
 * Read and Write turn OpenSSL's WANT_READ/WANT_WRITE into poll waits, and StillUsable probes idle
 * pooled connections without blocking.
 */
#include "src/kube/http_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "src/base/sys_error.h"
#include "src/kube/http_response_parser.h"

namespace calvane::kube {
namespace {

using Clock = std::chrono::steady_clock;

// Sessions kept per identity. TLS 1.3 tickets are used once each, and a
// connection usually brings two.
constexpr std::size_t kMaxSessions = 16;
// Probes start after this long without traffic, so that a peer that vanished
// is noticed on idle pooled connections too.
constexpr int kKeepAliveIdleSeconds = 30;
// Gap between keepalive probes once the idle time has passed; the probe count is left at the
// system default.
constexpr int kKeepAliveIntervalSeconds = 15;

// Tags a plain error with an IoFailure kind so callers can tell a timeout or a closed peer from
// other failures without parsing the text.
Error ioError(IoFailure::Kind kind, std::string text) { return Error::Plain(std::move(text)).With(IoFailure{kind}); }

// The reason of the first queued OpenSSL error ("wrong version number"), or
// `fallback`; clears the queue.
std::string opensslReason(std::string_view fallback) {
  // ERR_get_error pops the oldest queued error; the rest are dropped by ERR_clear_error below so a
  // later call never reports a stale one.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      // With no reason string, the full formatted code is used instead, cut to fit the 256-byte
      // buffer.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  // An empty queue, or an empty reason, yields the fallback text.
  return text.empty() ? std::string(fallback) : text;
}

// A socket BIO that never raises SIGPIPE: a server that closes while we
// write must give an error, not end the process.
int bioWrite(BIO* bio, const char* data, int size) {
  // Clearing first matters: a retry flag left from the previous call would make OpenSSL treat a
  // real failure as retryable.
  BIO_clear_retry_flags(bio);
  // The descriptor travels as the BIO's data pointer, stored by handshake. MSG_NOSIGNAL is what
  // keeps SIGPIPE away.
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))), data,
                     static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // Setting the retry flag makes SSL_get_error report WANT_WRITE, which Write and handshake turn
  // into a poll wait; EINTR is folded in so the call is simply retried.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Same contract as bioWrite; a recv result of 0 passes through with no retry flag, so OpenSSL sees
// the end of the stream.
int bioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))), out,
                     static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO after writing, and send buffers nothing here, so a flush succeeds
// at once; every other control command answers 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO ready for reads and writes; its data pointer is filled in later by handshake.
int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The function-local static is built once even under concurrent first calls.
BIO_METHOD* socketMethod() {
  // Made once and never freed: connections may outlive any owner.
  static BIO_METHOD* const method = [] {
    // A fresh type index combined with SOURCE_SINK marks this as an endpoint BIO with no BIO
    // beneath it.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "calvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Called by OpenSSL for each session the server issues; the TlsContext is found through the app
// data set in TlsContext::New. Returning 1 keeps OpenSSL's reference for the cache, while 0 leaves
// the session to OpenSSL.
int newSession(SSL* ssl, SSL_SESSION* session) {
  auto* tls = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (tls == nullptr) return 0;
  tls->PutSession(session);
  return 1;  // ours now
}

// Every certificate in a PEM text; an empty list when it holds none.
Result<std::vector<X509*>> readCertificates(const std::string& pem) {
  // The caller owns each returned certificate and must X509_free it.
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(Error::Plain("out of memory"));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  // The loop ends on "no start line" after the last certificate.
  unsigned long last = ERR_peek_last_error();
  bool clean = ERR_GET_REASON(last) == PEM_R_NO_START_LINE || last == 0;
  ERR_clear_error();
  // On a broken certificate, the ones already read are freed, so the caller receives none.
  if (!clean) {
    for (X509* c : out) X509_free(c);
    return std::unexpected(Error::Plain("the PEM data holds a certificate that does not parse"));
  }
  return out;
}

// Order: trust roots, then the client certificate and key, then the verification mode and expected
// server name.
Result<> loadIdentity(SSL_CTX* ctx, const TlsSettings& s) {
  if (!s.caPem.empty()) {
    Result<std::vector<X509*>> cas = readCertificates(s.caPem);
    if (!cas) return std::unexpected(Error::Plain("unable to load root certificates: " + cas.error().Text()));
    // PEM data with no certificate at all is rejected rather than leaving an empty trust store
    // that would fail every handshake.
    if (cas->empty())
      return std::unexpected(Error::Plain("unable to load root certificates: no certificate in the PEM data"));
    // The cluster's CA alone is trusted, not the system's store besides.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* ca : *cas) {
      // OpenSSL works out a certificate's extensions the first time a
      // verification reads them and keeps them in the certificate; two
      // first handshakes at once would both write them into the one
      // certificate the store shares. Worked out here, before any
      // connection can see it.
      X509_check_purpose(ca, -1, 0);
      // The store takes its own reference, so ours is dropped right after.
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    ERR_clear_error();  // a CA given twice is no error
  } else if (!s.insecure && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return std::unexpected(Error::Plain("unable to load the system's root certificates: " + opensslReason("unknown")));
  }

  if (!s.certPem.empty()) {
    Result<std::vector<X509*>> chain = readCertificates(s.certPem);
    if (!chain || chain->empty()) {
      return std::unexpected(Error::Plain("tls: failed to find any certificate in the client certificate data"));
    }
    // The first certificate is the leaf; SSL_CTX_use_certificate keeps its own reference, so ours
    // is freed at once.
    bool ok = SSL_CTX_use_certificate(ctx, (*chain)[0]) == 1;
    X509_free((*chain)[0]);
    // The remaining certificates form the chain; once ok turns false, each one left is freed
    // instead of added, so none leak.
    for (std::size_t i = 1; i < chain->size(); ++i) {
      // add0 takes the reference on success.
      if (!ok || SSL_CTX_add0_chain_cert(ctx, (*chain)[i]) != 1) {
        X509_free((*chain)[i]);
        ok = false;
      }
    }
    if (!ok)
      return std::unexpected(Error::Plain("tls: the client certificate is not usable: " + opensslReason("unknown")));
    // An empty keyPem beside a certificate reads no key and fails below with the missing-key
    // message.
    BIO* bio = BIO_new_mem_buf(s.keyPem.data(), static_cast<int>(s.keyPem.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // SSL_CTX_use_PrivateKey keeps its own reference to the key, so the local one is freed either
    // way.
    ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!ok) return std::unexpected(Error::Plain("tls: failed to find any private key in the client key data"));
    // Compares the loaded key with the leaf certificate's public key.
    if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return std::unexpected(Error::Plain("tls: private key does not match public key"));
    }
  }

  if (s.insecure) {
    // With insecure set, no roots are loaded when caPem is empty, and the peer certificate is not
    // checked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // Wildcards must cover a whole label, so a pattern such as "w*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address server name is checked against the certificate's IP entries, and any other name
    // against its DNS names.
    bool named = IsIPAddress(s.serverName)
                     ? X509_VERIFY_PARAM_set1_ip_asc(param, s.serverName.c_str()) == 1
                     : X509_VERIFY_PARAM_set1_host(param, s.serverName.data(), s.serverName.size()) == 1;
    if (!named) return std::unexpected(Error::Plain(fmt::format("tls: unusable server name {:?}", s.serverName)));
  }
  return Ok();
}

std::string hostPort(std::string_view host, std::string_view port) {
  return host.find(':') == std::string_view::npos ? fmt::format("{}:{}", host, port)
                                                  : fmt::format("[{}]:{}", host, port);
}

// Waits for `events` on `fd` until `by`.
Result<> waitFor(int fd, short events, Deadline by, std::string_view doing) {
  // The remaining time is recomputed each pass, so neither EINTR nor the 60-second cap stretches
  // the deadline.
  for (;;) {
    // Rounding up means 0.4 ms left polls for 1 ms instead of spinning through zero-timeout polls.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now());
    if (left.count() <= 0) return std::unexpected(ioError(IoFailure::kTimeout, fmt::format("timed out {}", doing)));
    pollfd p{fd, events, 0};
    // The cap keeps the int timeout in range for far-off deadlines; a poll that returns 0 just
    // loops.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // Errors and hangups count as ready too; the caller's next I/O call reports the actual
    // failure.
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return std::unexpected(ioError(IoFailure::kOther, "poll: " + ErrnoText(errno)));
  }
}

// Parallel vectors: lengths[i] is the size of the address in list[i].
struct Addresses {
  std::vector<sockaddr_storage> list;
  std::vector<socklen_t> lengths;
};

// Name lookups cannot be cancelled, so a slow one runs on a thread of its
// own that the caller stops waiting for at the deadline.
Result<Addresses> resolve(const std::string& host, const std::string& port, Deadline by) {
  Addresses out;
  auto add = [&out](const sockaddr* a, socklen_t len) {
    sockaddr_storage s{};
    std::memcpy(&s, a, len);
    out.list.push_back(s);
    out.lengths.push_back(len);
  };
  // Trailing characters are ignored: "443x" gives 443. Text with no digits gives 0 and "-1" wraps
  // past 65535, so both are rejected.
  unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
  if (portNumber == 0 || portNumber > 65535)
    return std::unexpected(Error::Plain(fmt::format("invalid port {:?}", port)));
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // A literal address yields a single entry and needs no resolver thread.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(portNumber));
    add(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    add(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    return out;
  }

  // Shared by the waiter and the lookup thread through a shared_ptr, so whichever finishes last
  // frees it.
  struct Lookup {
    std::mutex mu;
    std::condition_variable doneCv;
    bool done = false;       // guarded by mu
    bool abandoned = false;  // guarded by mu: the waiter gave up, the thread frees the result
    int rc = 0;
    addrinfo* result = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  // host and port are copied into the thread, since a lookup that outlives the deadline outlives
  // the caller's strings.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Only address families configured on this machine are returned.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    // The lock is taken only after getaddrinfo, so a slow lookup never holds it.
    std::lock_guard lock(lookup->mu);
    if (lookup->abandoned) {
      if (result != nullptr) ::freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->done = true;
    lookup->doneCv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // A timeout here means, under the lock, that the thread has not yet published; it will therefore
  // see abandoned and free its own result.
  if (!lookup->doneCv.wait_until(lock, by, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return std::unexpected(ioError(IoFailure::kTimeout, fmt::format("timed out looking up {}", host)));
  }
  if (lookup->rc != 0) {
    // EAI_NONAME becomes "no such host"; other codes use the resolver's own text.
    std::string why = lookup->rc == EAI_NONAME ? "no such host" : ::gai_strerror(lookup->rc);
    return std::unexpected(Error::Plain(fmt::format("dial tcp: lookup {}: {}", host, why)));
  }
  // Addresses keep the resolver's order, and dial tries them in that order.
  for (addrinfo* a = lookup->result; a != nullptr; a = a->ai_next) add(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(lookup->result);
  lookup->result = nullptr;
  return out;
}

// NODELAY sends small request writes at once. Failed setsockopt calls are ignored and leave the
// defaults.
void tuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// A connected non-blocking socket to one of the host's addresses.
Result<int> dial(const std::string& host, const std::string& port, Deadline by) {
  Result<Addresses> addresses = resolve(host, port, by);
  if (!addresses) return std::unexpected(addresses.error());
  // Holds the latest address's failure; the "no address" text survives only when the list is
  // empty.
  Error last = Error::Plain(fmt::format("dial tcp {}: no address", hostPort(host, port)));
  for (std::size_t i = 0; i < addresses->list.size(); ++i) {
    const auto* addr = reinterpret_cast<const sockaddr*>(&addresses->list[i]);
    // Non-blocking, so connect returns EINPROGRESS and the wait for it is bounded by the deadline.
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Plain(fmt::format("dial tcp {}: socket: {}", hostPort(host, port), ErrnoText(errno)));
      continue;
    }
    // Text form of the address for error messages; "?" stays if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "?";
    const void* raw = addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    ::inet_ntop(addr->sa_family, raw, text, sizeof text);
    std::string where = hostPort(text, port);
    int rc = ::connect(fd, addr, addresses->lengths[i]);
    if (rc != 0 && errno == EINPROGRESS) {
      Result<> writable = waitFor(fd, POLLOUT, by, fmt::format("connecting to {}", where));
      if (!writable) {
        ::close(fd);
        // A timeout ends the dial instead of trying the next address, since one deadline covers
        // every attempt.
        return std::unexpected(writable.error());
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    // Options are tuned only once the connection stands.
    if (rc == 0) {
      tuneSocket(fd);
      return fd;
    }
    // A failed address is closed and the next one is tried.
    last = ioError(IoFailure::kOther, fmt::format("dial tcp {}: connect: {}", where, ErrnoText(errno)));
    ::close(fd);
  }
  return std::unexpected(last);
}

}  // namespace

// Copied for NUL termination; an in6_addr is large enough for either family.
bool IsIPAddress(std::string_view host) {
  std::string h(host);
  in6_addr a;
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

Result<std::unique_ptr<TlsContext>> TlsContext::New(const TlsSettings& settings) {
  // Cleared so that opensslReason reports only this call's failure.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(Error::Plain("tls: " + opensslReason("cannot make a context")));
  // The TlsContext is built before configuring so its address can be stored as app data; if a
  // later step fails, the unique_ptr frees the SSL_CTX.
  std::unique_ptr<TlsContext> out(new TlsContext(ctx, settings));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle pooled connections give their buffers back; servers that close
  // without close_notify are common and end a body read to the close.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // ALPN wire format: one length byte, 8, then "http/1.1".
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  if (settings.resumeSessions) {
    SSL_CTX_set_app_data(ctx, out.get());
    // NO_INTERNAL_STORE keeps OpenSSL's own cache empty; sessions live only in sessions_, reached
    // through newSession.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSession);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // With caching off, no tickets are requested either.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  if (Result<> loaded = loadIdentity(ctx, settings); !loaded) {
    ERR_clear_error();
    return std::unexpected(loaded.error());
  }
  return out;
}

TlsContext::~TlsContext() {
  for (SSL_SESSION* s : sessions_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

// Newest first. Sessions that can no longer resume are freed and skipped. Example: with [A (TLS
// 1.2), B (TLS 1.3)], the first call removes and returns B; the next returns A with an extra
// reference, and A stays cached.
SSL_SESSION* TlsContext::TakeSession() {
  std::lock_guard lock(mu_);
  while (!sessions_.empty()) {
    SSL_SESSION* s = sessions_.back();
    if (SSL_SESSION_is_resumable(s) != 1) {
      sessions_.pop_back();
      SSL_SESSION_free(s);
      continue;
    }
    // A TLS 1.3 ticket serves one connection; older sessions may be shared.
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      sessions_.pop_back();
    } else {
      SSL_SESSION_up_ref(s);
    }
    return s;
  }
  return nullptr;
}

void TlsContext::PutSession(SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  // At 16 sessions the oldest, at the front, is freed first, so the cache never exceeds
  // kMaxSessions.
  if (sessions_.size() >= kMaxSessions) {
    SSL_SESSION_free(sessions_.front());
    sessions_.erase(sessions_.begin());
  }
  sessions_.push_back(session);
}

Result<std::unique_ptr<HttpConnection>> HttpConnection::Open(const ConnectTarget& target, TlsContext* tls,
                                                             Deadline connectBy) {
  // Through a proxy, the socket goes to the proxy and the real target is named in the CONNECT
  // request.
  const std::string& host = target.proxy ? target.proxy->host : target.host;
  const std::string& port = target.proxy ? target.proxy->port : target.port;
  Result<int> fd = dial(host, port, connectBy);
  if (!fd) {
    if (!target.proxy) return std::unexpected(fd.error());
    return std::unexpected(Error::Wrapf(fd.error(), "proxyconnect"));
  }
  // From here the connection owns the descriptor, and its destructor closes it on every later
  // error return.
  std::unique_ptr<HttpConnection> conn(new HttpConnection(*fd, nullptr));
  if (target.proxy) {
    // Both request target and Host use authority form, for example "CONNECT [::1]:6443 HTTP/1.1";
    // the authorization value is sent as given.
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", hostPort(target.host, target.port));
    if (!target.proxy->authorization.empty())
      request += fmt::format("Proxy-Authorization: {}\r\n", target.proxy->authorization);
    request += "\r\n";
    if (Result<> sent = conn->Write(request, connectBy); !sent)
      return std::unexpected(Error::Wrapf(sent.error(), "proxyconnect"));
    HttpResponseParser answer(0, /*forConnect=*/true);
    std::array<char, 4096> buf;
    while (!answer.Done()) {
      Result<std::size_t> got = conn->Read(buf.data(), buf.size(), connectBy);
      if (!got) return std::unexpected(Error::Wrapf(got.error(), "proxyconnect"));
      // The proxy closed; FeedEnd decides whether that ended an acceptable answer, and the loop
      // stops either way.
      if (*got == 0) {
        Result<> end = answer.FeedEnd();
        if (!end) return std::unexpected(Error::Wrapf(end.error(), "proxyconnect"));
        break;
      }
      Result<std::size_t> used = answer.Feed(std::string_view(buf.data(), *got));
      // The status is checked before Feed's result so that a refusal names the proxy's status even
      // when the rest did not parse.
      if (answer.Status() >= 300) {
        return std::unexpected(
            Error::Plain(fmt::format("proxyconnect: the proxy refused the tunnel with status {}", answer.Status())));
      }
      if (!used) return std::unexpected(Error::Wrapf(used.error(), "proxyconnect"));
      // Bytes past the answer would belong to the tunnel, but buf is discarded, so they would be
      // lost.
      if (answer.Done() && *used != *got)
        return std::unexpected(Error::Plain("proxyconnect: the proxy sent data after its answer"));
    }
  }
  // A null tls means plain http over the raw socket.
  if (tls != nullptr) {
    if (Result<> shaken = conn->handshake(*tls, connectBy); !shaken) return std::unexpected(shaken.error());
  }
  return conn;
}

Result<> HttpConnection::handshake(TlsContext& tls, Deadline by) {
  ERR_clear_error();
  // ssl_ is set even if the BIO cannot be made, so the destructor frees it.
  ssl_ = SSL_new(tls.get());
  BIO* bio = ssl_ != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return std::unexpected(Error::Plain("tls: " + opensslReason("out of memory")));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  // One BIO serves both directions, and ssl_ now owns it.
  SSL_set_bio(ssl_, bio, bio);
  const std::string& name = tls.settings().serverName;
  // TLS carries only host names in SNI, so address literals are not sent.
  if (!IsIPAddress(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (SSL_SESSION* session = tls.TakeSession()) {
    SSL_set_session(ssl_, session);
    // SSL_set_session keeps its own reference, so the one TakeSession handed over is dropped.
    SSL_SESSION_free(session);
  }
  for (;;) {
    ERR_clear_error();
    // Cleared so an SSL_ERROR_SYSCALL with errno still 0 means the peer simply closed.
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Ok();
    int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      Result<> ready = waitFor(fd_, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, by, "during the TLS handshake");
      if (!ready) return ready;
      continue;
    }
    // The verification result is checked before the generic error so that a rejected certificate
    // gets a specific message.
    long verified = SSL_get_verify_result(ssl_);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      ERR_clear_error();
      return std::unexpected(
          Error::Plain(fmt::format("tls: failed to verify certificate: the certificate is not valid for {:?}", name)));
    }
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(
          Error::Plain(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verified))));
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      int err = errno;
      return std::unexpected(
          ioError(IoFailure::kClosed, err == 0 ? "tls: the server closed the connection during the handshake"
                                               : "tls: handshake: " + ErrnoText(err)));
    }
    return std::unexpected(Error::Plain("tls: handshake failed: " + opensslReason("unknown error")));
  }
}

HttpConnection::~HttpConnection() {
  if (ssl_ != nullptr) {
    // No close_notify: servers do not need it, and it could block.
    SSL_free(ssl_);
  }
  ::close(fd_);
}

Result<> HttpConnection::wait(short events, Deadline by, std::string_view doing) {
  return waitFor(fd_, events, by, doing);
}

// Partial writes are enabled, so each pass may send only part of the data; the rest goes on the
// next pass.
Result<> HttpConnection::Write(std::string_view data, Deadline by) {
  while (!data.empty()) {
    std::size_t written = 0;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (rc != 1) {
        int code = SSL_get_error(ssl_, rc);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          if (Result<> ready = wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, by, "sending the request"); !ready)
            return ready;
          continue;
        }
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          // A syscall failure with errno still 0 is reported as EPIPE.
          return std::unexpected(ioError(IoFailure::kClosed, "write: " + ErrnoText(errno != 0 ? errno : EPIPE)));
        }
        return std::unexpected(ioError(IoFailure::kOther, "tls: write: " + opensslReason("unknown error")));
      }
    } else {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (Result<> ready = wait(POLLOUT, by, "sending the request"); !ready) return ready;
          continue;
        }
        bool closed = errno == EPIPE || errno == ECONNRESET;
        return std::unexpected(ioError(closed ? IoFailure::kClosed : IoFailure::kOther, "write: " + ErrnoText(errno)));
      }
      written = static_cast<std::size_t>(n);
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Result<std::size_t> HttpConnection::Read(char* buffer, std::size_t size, Deadline by) {
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;  // tells a plain end of the stream from a failed read below
      std::size_t got = 0;
      int rc = SSL_read_ex(ssl_, buffer, size, &got);
      if (rc == 1) return got;
      int code = SSL_get_error(ssl_, rc);
      // close_notify from the peer reads as the end of the stream.
      if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (Result<> ready = wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, by, "awaiting the answer"); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // An end of stream without close_notify is taken as a plain end, matching
        // SSL_OP_IGNORE_UNEXPECTED_EOF.
        if (errno == 0) return std::size_t{0};
        return std::unexpected(ioError(IoFailure::kClosed, "read: " + ErrnoText(errno)));
      }
      return std::unexpected(ioError(IoFailure::kOther, "tls: read: " + opensslReason("unknown error")));
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    // A recv of 0 is the peer's close, returned as 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Result<> ready = wait(POLLIN, by, "awaiting the answer"); !ready) return std::unexpected(ready.error());
      continue;
    }
    bool closed = errno == ECONNRESET || errno == EPIPE;
    return std::unexpected(ioError(closed ? IoFailure::kClosed : IoFailure::kOther, "read: " + ErrnoText(errno)));
  }
}

// A zero-timeout poll: nothing readable means nothing has happened to the idle connection.
bool HttpConnection::StillUsable() {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  if (ssl_ == nullptr) return false;  // a plain server has nothing to say unasked
  // Records arrived: session tickets keep the connection good, data or a
  // close do not.
  ERR_clear_error();
  char byte;
  std::size_t got = 0;
  // Peeking makes OpenSSL process waiting records without consuming application data. Tickets
  // handled this way also reach newSession.
  int rc = SSL_peek_ex(ssl_, &byte, 1, &got);
  if (rc == 1) return false;
  int code = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  // WANT_READ means only non-data records came in; a close or any other error makes the connection
  // unusable.
  return code == SSL_ERROR_WANT_READ;
}

}  // namespace calvane::kube
