// A small HTTPS/1.1 server on 127.0.0.1: one thread per connection,
// keep-alive, and a handler that turns each request into a response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "test/tools/fake_apiserver/http_request_reader.h"
#include "test/tools/fake_apiserver/test_certificates.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace calvane::testing {

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
  std::chrono::milliseconds delay{0};                        // wait before answering (or dropping)
  bool dropConnection = false;                               // close without answering
  bool truncateBody = false;                                 // close after half the body
  bool closeNotify = false;                                  // ... with a TLS close_notify first
  std::uint64_t streamBytes = 0;                             // a made-up body of this many bytes instead of `body`
  bool chunked = false;                                      // stream it chunked instead of with its length
  bool stallBody = false;                                    // send the head and a little body, then nothing
  bool closeAfter = false;                                   // close the connection after answering
  // When set, the body is sent chunked as this makes it, one chunk per call
  // of `write` (which answers false once the peer has gone or the server
  // stops); true ends the body properly, false closes the connection
  // without its end. Runs on the connection's thread.
  std::function<bool(const std::function<bool(std::string_view)>& write)> produceBody;
};

// Called on connection threads, several at once.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves until destroyed. Safe for concurrent use; the destructor closes every
// connection, interrupts pending delays and joins all threads.
class HttpsServer {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks, serving `certificates`.
  static Result<std::unique_ptr<HttpsServer>> Start(const TestCertificates& certificates, HttpHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int Port() const { return port_; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
  };

  HttpsServer(SSL_CTX* ctx, int listenFd, int port, HttpHandler handler);
  void acceptLoop();
  void serveConnection(std::uint64_t id, int fd);
  void serveRequests(int fd);
  // Sends a made-up body of response.streamBytes until done, the peer goes
  // or the server stops.
  void streamBody(SSL* ssl, const HttpResponse& response);
  // Waits `delay` unless the server stops first; false when it stops.
  bool sleepUnlessStopping(std::chrono::milliseconds delay);

  SSL_CTX* const ctx_;
  const int listenFd_;
  const int port_;
  const HttpHandler handler_;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable changed_;                  // stopping_ set or a connection ended
  bool stopping_ = false;                            // guarded by mu_
  std::uint64_t nextId_ = 0;                         // guarded by mu_
  std::map<std::uint64_t, Connection> connections_;  // guarded by mu_
  std::vector<std::thread> finished_;                // guarded by mu_; ended, not yet joined
};

}  // namespace calvane::testing
