/*
 * Runs a TLS server on loopback that reads HTTP/1.1 requests with HttpRequestReader over an
 * OpenSSL connection and writes the handler's responses, including the behaviours HttpResponse can
 * ask for: delays, dropped or truncated connections, and stalled, endless or produced bodies. One
 * accept thread gives each connection its own thread, recorded in connections_ under mu_. A
 * finished thread moves its own std::thread into finished_, which the accept loop or the
 * destructor joins. stopping_ and changed_ let the destructor cut short sleeps and body loops,
 * shut every socket, and wait until connections_ is empty before the TLS context is freed.
 */
#include "test/tools/fake_apiserver/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace calvane::testing {
namespace {

// A streamed body of this length never ends.
constexpr std::uint64_t kEndless = ~std::uint64_t{0};

// Takes the oldest queued OpenSSL error, if any, into the message, then empties the queue so a
// later OpenSSL call on this thread does not see a stale error.
Error opensslError(std::string_view what) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, text));
}

// Used only for the status line; a status not listed still goes out, with the phrase Unknown.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Offers HTTP/1.1 to clients that negotiate a protocol: this server speaks
// nothing else, and a client that only offers h2 gets no ALPN answer.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  // ALPN wire form: a length byte, then that many bytes of protocol name.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Anything but OPENSSL_NPN_NEGOTIATED means the client's list has no http/1.1, and NOACK lets
  // the handshake go on without choosing a protocol.
  if (SSL_select_next_proto(&chosen, outLen, kHttp11, sizeof kHttp11, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Builds the context from PEM text in memory. The fail lambda captures the OpenSSL error before
// freeing ctx, so a failure never hands back a partly set-up context.
Result<SSL_CTX*> newServerContext(const TestCertificates& certificates) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected(opensslError("creating a TLS context"));
  auto fail = [ctx](std::string_view what) {
    Error e = opensslError(what);
    SSL_CTX_free(ctx);
    return std::unexpected(e);
  };
  BIO* certBio =
      BIO_new_mem_buf(certificates.serverCertPem.data(), static_cast<int>(certificates.serverCertPem.size()));
  X509* cert = certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(certBio);
  // SSL_CTX_use_certificate keeps its own reference, so the local certificate is freed whether or
  // not it was accepted; the key below follows the same pattern.
  const bool certOk = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  if (!certOk) return fail("loading the serving certificate");
  BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPem.data(), static_cast<int>(certificates.serverKeyPem.size()));
  EVP_PKEY* key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyBio);
  const bool keyOk = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  // SSL_CTX_check_private_key fails when the key does not belong to the certificate loaded above.
  if (!keyOk || SSL_CTX_check_private_key(ctx) != 1) return fail("loading the serving key");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("setting the TLS version");
  // Clients that drop the connection without close_notify are normal here.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  return ctx;
}

Result<std::pair<int, int>> listenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::New(fmt::format("socket: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = Error::New(fmt::format("listening on 127.0.0.1: {}", std::strerror(errno)));
    ::close(fd);
    return std::unexpected(e);
  }
  return std::pair{fd, static_cast<int>(ntohs(addr.sin_port))};
}

class SslSource : public ByteSource {
 public:
  explicit SslSource(SSL* ssl) : ssl_(ssl) {}
  // Maps TLS reads onto ByteSource: a close_notify, or an end of file with nothing in the error
  // queue, reads as 0, the end of the stream. Any other failure carries status 0, so the
  // connection closes without an answer.
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Cleared first so that the error checks below see only this read's errors.
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return got;
    const int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::size_t{0};
    return std::unexpected(opensslError("reading from the connection").With(HttpFailure{0}));
  }

 private:
  SSL* ssl_;
};

// Returns whether the whole view went out in one SSL_write_ex, treating an empty view as sent
// without a call; the queue is emptied afterwards so nothing is left for the next OpenSSL call on
// this thread.
bool writeAll(SSL* ssl, std::string_view data) {
  ERR_clear_error();
  std::size_t written = 0;
  const bool ok = data.empty() || SSL_write_ex(ssl, data.data(), data.size(), &written) == 1;
  ERR_clear_error();
  return ok;
}

// Chunked framing is declared only for a streamed or produced body with chunked set. Otherwise
// Content-Length is streamBytes when nonzero, else the body's size, so a HEAD answer still gives
// the length of the body it leaves out; a body of {} gives Content-Length: 2.
std::string encodeResponse(const HttpResponse& response, bool headOnly, bool keepAlive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", response.status,
                                reasonPhrase(response.status), response.contentType);
  if ((response.streamBytes > 0 || response.produceBody) && response.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out +=
        fmt::format("Content-Length: {}\r\n", response.streamBytes > 0 ? response.streamBytes : response.body.size());
  }
  out += "Cache-Control: no-cache, private\r\n";
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += response.body;
  return out;
}

}  // namespace

// The context is freed if listening fails. The server object exists before the accept thread
// starts, so the raw pointer the thread holds stays valid until the destructor joins it.
Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const TestCertificates& certificates, HttpHandler handler) {
  Result<SSL_CTX*> ctx = newServerContext(certificates);
  if (!ctx) return std::unexpected(ctx.error());
  Result<std::pair<int, int>> listening = listenOnLoopback();
  if (!listening) {
    SSL_CTX_free(*ctx);
    return std::unexpected(listening.error());
  }
  std::unique_ptr<HttpsServer> server(new HttpsServer(*ctx, listening->first, listening->second, std::move(handler)));
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

HttpsServer::HttpsServer(SSL_CTX* ctx, int listenFd, int port, HttpHandler handler)
    : ctx_(ctx), listenFd_(listenFd), port_(port), handler_(std::move(handler)) {}

// Order matters: stopping_ is set first so the accept loop exits on its next wake, the loop is
// joined so no connection is added during the sweep, then every socket is shut to break blocked
// reads and writes, and changed_ is notified to end sleeps.
HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Shutting the listening socket down wakes the blocked accept().
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    // Connection threads close their own descriptors under mu_, so every fd
    // still listed here is open and ours.
    for (auto& [id, connection] : connections_) ::shutdown(connection.fd, SHUT_RDWR);
    changed_.notify_all();
    // Each connection thread erases its own entry and moves its thread into finished_, so an empty
    // map means all of them are in finished_.
    changed_.wait(lock, [this] { return connections_.empty(); });
    done.swap(finished_);
  }
  // These threads may still be returning from serveConnection, so they are joined after mu_ is
  // released.
  for (std::thread& t : done) t.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

// Each pass accepts one connection and, under mu_, takes the threads in finished_ to be joined
// outside the lock, so ended connections are reaped as new ones arrive.
void HttpsServer::acceptLoop() {
  // Writes to a peer that went away must fail with EPIPE, not kill the
  // process; connection threads inherit this mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
      // A descriptor accepted during the stop is closed unserved, and the taken threads go back to
      // finished_ for the destructor to join.
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        for (std::thread& t : done) finished_.push_back(std::move(t));
        return;
      }
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::uint64_t id = nextId_++;
        Connection& connection = connections_[id];
        connection.fd = fd;
        // Started while mu_ is held, so its entry is complete before serveConnection, which takes
        // mu_ when done, can look it up.
        connection.thread = std::thread([this, id, fd] { serveConnection(id, fd); });
      }
    }
    for (std::thread& t : done) t.join();
    // When descriptors or memory run out, accept4 would fail again at once; the short sleep keeps
    // the loop from spinning.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Closes fd under mu_, so the destructor never shuts down a descriptor number that was closed and
// then reused. The thread hands its own std::thread to finished_, since a thread cannot join
// itself, and wakes the destructor's wait.
void HttpsServer::serveConnection(std::uint64_t id, int fd) {
  serveRequests(fd);
  std::lock_guard lock(mu_);
  ::close(fd);
  auto it = connections_.find(id);
  finished_.push_back(std::move(it->second.thread));
  connections_.erase(it);
  changed_.notify_all();
}

bool HttpsServer::sleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // Because the predicate reads stopping_, a stop set before the wait begins is not missed;
  // wait_for returns the predicate's value, true when stopping, which is inverted here.
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

// Sends pieces of up to 64 KiB of x, each as a chunk when chunked, and checks stopping_ before
// each. 100000 bytes go as 65536 then 34464, chunked as 10000 and 86a0 in hex. kEndless is never
// reduced, so such a body runs until a write fails or the server stops.
void HttpsServer::streamBody(SSL* ssl, const HttpResponse& response) {
  const std::string piece(64 * 1024, 'x');
  std::uint64_t left = response.streamBytes;
  // Five body bytes go out, then a wait of up to an hour that only the destructor cuts short, so
  // the announced length is never reached.
  if (response.stallBody) {
    (void)writeAll(ssl, response.chunked ? std::string("5\r\nxxxxx\r\n") : std::string("xxxxx"));
    sleepUnlessStopping(std::chrono::hours(1));
    return;
  }
  while (left > 0) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    std::string_view data(piece.data(), n);
    bool ok = response.chunked ? writeAll(ssl, fmt::format("{:x}\r\n{}\r\n", n, data)) : writeAll(ssl, data);
    if (!ok) return;
    if (left != kEndless) left -= n;
  }
  if (response.chunked) (void)writeAll(ssl, "0\r\n\r\n");
}

// Handshakes, then serves requests on one connection. ReadHead's error is carried into body so
// head and body failures share one path: a failure with a nonzero status is answered with its text
// and Connection: close, and any failure ends the connection. 100 Continue goes out only after a
// head parsed, before its body is read.
void HttpsServer::serveRequests(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
  ERR_clear_error();
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  SslSource source(ssl.get());
  HttpRequestReader reader(source);
  for (;;) {
    Result<std::optional<HttpRequest>> head = reader.ReadHead();
    if (head && !*head) break;
    Result<> body = head ? Ok() : Result<>(std::unexpected(head.error()));
    if (body && (*head)->expectsContinue && !writeAll(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n")) break;
    if (body) body = reader.ReadBody(**head);
    if (!body) {
      const HttpFailure* failure = body.error().Find<HttpFailure>();
      if (failure != nullptr && failure->status > 0) {
        HttpResponse response;
        response.status = failure->status;
        response.body = body.error().Text() + "\n";
        response.contentType = "text/plain; charset=utf-8";
        (void)writeAll(ssl.get(), encodeResponse(response, false, false));
      }
      break;
    }
    const HttpRequest& request = **head;
    HttpResponse response = handler_(request);
    // The delay comes before anything is written, so it also precedes a drop; a stop during it
    // closes without an answer.
    if (response.delay.count() > 0 && !sleepUnlessStopping(response.delay)) break;
    if (response.dropConnection) break;
    if (response.truncateBody) {
      const std::string whole = encodeResponse(response, false, request.keepAlive);
      (void)writeAll(ssl.get(), std::string_view(whole).substr(0, whole.size() - (response.body.size() + 1) / 2));
      // With closeNotify the peer sees a proper TLS close after the short body; without it, just
      // the socket closing.
      if (response.closeNotify) {
        ERR_clear_error();
        SSL_shutdown(ssl.get());
        ERR_clear_error();
      }
      break;
    }
    // A produced body is always chunked, and body is cleared so encodeResponse appends nothing
    // after the head. write skips empty pieces, since a zero-size chunk would end the body, and
    // refuses once stopping_ is set.
    if (response.produceBody) {
      response.chunked = true;
      response.body.clear();
      if (!writeAll(ssl.get(), encodeResponse(response, false, request.keepAlive))) break;
      SSL* raw = ssl.get();
      auto write = [this, raw](std::string_view piece) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return false;
        }
        return piece.empty() || writeAll(raw, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
      };
      // The closing 0 chunk is sent only when produceBody returns true, and the connection waits
      // for another request only when the client asked for keep-alive.
      if (!response.produceBody(write) || !writeAll(ssl.get(), "0\r\n\r\n") || !request.keepAlive) break;
      continue;
    }
    if (response.streamBytes > 0 || response.stallBody) {
      // A stalled body is announced longer than what is sent of it.
      if (response.stallBody && response.streamBytes == 0) response.streamBytes = 1000;
      response.body.clear();
      if (!writeAll(ssl.get(), encodeResponse(response, false, request.keepAlive))) break;
      streamBody(ssl.get(), response);
      // Streamed and stalled bodies always end the connection once they stop.
      break;
    }
    if (!writeAll(ssl.get(), encodeResponse(response, request.method == "HEAD", request.keepAlive))) break;
    if (response.closeAfter) break;
    // Without keep-alive the server sends close_notify before the socket closes, discarding any
    // error it causes.
    if (!request.keepAlive) {
      ERR_clear_error();
      SSL_shutdown(ssl.get());
      ERR_clear_error();
      break;
    }
  }
}

}  // namespace calvane::testing
