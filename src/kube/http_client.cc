#include "src/kube/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/kube/http_response_parser.h"

namespace calvane::kube {
namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept per endpoint; more are closed when returned.
constexpr std::size_t kMaxIdlePerEndpoint = 32;
// Endpoints kept; the least recently used is dropped beyond this (its
// connections close as their requests end). TLS identities change rarely,
// but rotating client certificates would otherwise pile up connections.
constexpr std::size_t kMaxEndpoints = 16;
// An idle connection older than this is closed rather than reused: API
// servers close theirs after 90 s, and one that vanished without a word
// would cost a whole request timeout.
constexpr std::chrono::seconds kMaxIdleTime{50};
// Read size; an API server's answer of a few KiB arrives in one read.
constexpr std::size_t kReadSize = 16 * 1024;

std::atomic<std::uint64_t> connectionsOpened{0};

// Past a few requests in flight, more connections buy no speed (the server
// and the CPUs are the limit), but each holds a TLS session and buffers, and
// a pool that grows past what it keeps idle closes and reopens connections
// under load: handshakes, and memory that fragments.
using RequestSlots = std::counting_semaphore<kMaxRequestsInFlight>;

RequestSlots& requestSlots() {
  static RequestSlots* const slots = new RequestSlots(kMaxRequestsInFlight);
  return *slots;
}

// Holds one slot for as long as it lives.
class RequestSlot {
 public:
  static std::optional<RequestSlot> TakeBefore(Clock::time_point deadline) {
    if (!requestSlots().try_acquire_until(deadline)) return std::nullopt;
    return RequestSlot();
  }
  RequestSlot(RequestSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  RequestSlot& operator=(RequestSlot&&) = delete;
  ~RequestSlot() {
    if (held_) requestSlots().release();
  }

 private:
  RequestSlot() = default;
  bool held_ = true;
};

std::string verbForErrors(std::string_view method) {
  std::string verb(method);
  for (std::size_t i = 1; i < verb.size(); ++i) {
    if (verb[i] >= 'A' && verb[i] <= 'Z') verb[i] = static_cast<char>(verb[i] - 'A' + 'a');
  }
  return verb;
}

bool printablePath(std::string_view path) {
  return !path.empty() && path.front() == '/' &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// The pool entry of one endpoint: its TLS settings and sessions and its idle
// connections. Safe for concurrent use; the idle list is guarded by mu_.
class HostConnections {
 public:
  HostConnections(Endpoint endpoint, std::unique_ptr<TlsContext> tls, bool pooled)
      : endpoint_(std::move(endpoint)), tls_(std::move(tls)), pooled_(pooled) {
    const ServerURL& s = endpoint_.server;
    target_ = ConnectTarget{.host = s.host, .port = s.port, .proxy = endpoint_.proxy};
    bool defaultPort = (s.scheme == "https" && s.port == "443") || (s.scheme == "http" && s.port == "80");
    hostHeader_ = defaultPort ? s.HostForURL() : fmt::format("{}:{}", s.HostForURL(), s.port);
    urlBase_ = fmt::format("{}://{}:{}{}", s.scheme, s.HostForURL(), s.port, s.prefix);
  }

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& hostHeader() const { return hostHeader_; }
  const std::string& urlBase() const { return urlBase_; }
  bool pooled() const { return pooled_; }

  // An idle connection that is still good, or nullptr.
  std::unique_ptr<HttpConnection> TakeIdle() {
    for (;;) {
      std::unique_ptr<HttpConnection> conn;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return nullptr;
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
      if (Clock::now() - conn->idleSince < kMaxIdleTime && conn->StillUsable()) return conn;
      // Closed outside the lock; the next one is tried.
    }
  }

  void PutIdle(std::unique_ptr<HttpConnection> conn) {
    if (!pooled_) return;
    conn->idleSince = Clock::now();
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdlePerEndpoint) idle_.push_back(std::move(conn));
  }

  Result<std::unique_ptr<HttpConnection>> Open(Deadline connectBy) {
    Result<std::unique_ptr<HttpConnection>> conn = HttpConnection::Open(target_, tls_.get(), connectBy);
    if (conn) connectionsOpened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

 private:
  const Endpoint endpoint_;
  const std::unique_ptr<TlsContext> tls_;  // nullptr for plain http
  const bool pooled_;
  ConnectTarget target_;
  std::string hostHeader_;
  std::string urlBase_;  // for error texts
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpConnection>> idle_;  // guarded by mu_; most recently used last
};

namespace {

// The process's pool entries. Safe for concurrent use; lives until exit.
class Pool {
 public:
  // The entry equal to `endpoint`, or nullptr. Identities are compared
  // whole: no digest can let two of them share connections.
  std::shared_ptr<HostConnections> Find(const Endpoint& endpoint) {
    std::lock_guard lock(mu_);
    for (Slot& slot : slots_) {
      if (slot.host->endpoint() == endpoint) {
        slot.lastUse = ++clock_;
        return slot.host;
      }
    }
    return nullptr;
  }

  // Adds `made` unless an equal entry came first; returns the one to use.
  std::shared_ptr<HostConnections> Add(std::shared_ptr<HostConnections> made) {
    std::lock_guard lock(mu_);
    for (Slot& slot : slots_) {
      if (slot.host->endpoint() == made->endpoint()) return slot.host;
    }
    if (slots_.size() >= kMaxEndpoints) {
      auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                     [](const Slot& a, const Slot& b) { return a.lastUse < b.lastUse; });
      slots_.erase(oldest);
    }
    slots_.push_back(Slot{made, ++clock_});
    return made;
  }

 private:
  struct Slot {
    std::shared_ptr<HostConnections> host;
    std::uint64_t lastUse = 0;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;  // guarded by mu_
  std::uint64_t clock_ = 0;  // guarded by mu_
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

struct Answer {
  HttpResponse response;
  std::optional<std::string> retryAfter;
};

// One request on one connection, and what a failure tells about retrying.
struct Attempt {
  Result<Answer> answer = std::unexpected(Error::Plain(""));
  bool reused = false;    // the connection came from the pool
  bool received = false;  // any byte of an answer arrived
};

Result<> readAnswer(HttpConnection& conn, HttpResponseParser& parser, Deadline deadline, bool& leftover) {
  std::array<char, kReadSize> buffer;
  while (!parser.Done()) {
    Result<std::size_t> got = conn.Read(buffer.data(), buffer.size(), deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return parser.FeedEnd();
    Result<std::size_t> used = parser.Feed(std::string_view(buffer.data(), *got));
    if (!used) return std::unexpected(used.error());
    // Bytes past the answer: nothing was asked for them, so the
    // connection's framing cannot be trusted any more.
    if (*used != *got) leftover = true;
  }
  return Ok();
}

Attempt exchange(HostConnections& host, const RequestOptions& options, const std::string& request, Deadline deadline,
                 bool fresh) {
  Attempt a;
  std::unique_ptr<HttpConnection> conn = fresh ? nullptr : host.TakeIdle();
  a.reused = conn != nullptr;
  if (!conn) {
    Deadline connectBy = std::min(deadline, Clock::now() + options.connectTimeout);
    Result<std::unique_ptr<HttpConnection>> opened = host.Open(connectBy);
    if (!opened) {
      a.answer = std::unexpected(opened.error());
      return a;
    }
    conn = std::move(*opened);
  }
  HttpResponseParser parser(options.maxResponseBytes);
  bool leftover = false;
  Result<> sent = conn->Write(request, deadline);
  Result<> read = Ok();
  if (sent || sent.error().Find<IoFailure>() == nullptr ||
      sent.error().Find<IoFailure>()->kind != IoFailure::kTimeout) {
    // A server may answer and close before it has read the whole request;
    // its answer still counts.
    read = readAnswer(*conn, parser, deadline, leftover);
  }
  a.received = parser.Started();
  if (!read) {
    // Nothing heard after a failed write: the write's failure says why.
    a.answer = std::unexpected(!sent && !a.received ? sent.error() : read.error());
    return a;
  }
  if (!parser.Done()) {  // the write timed out; nothing was read
    a.answer = std::unexpected(sent.error());
    return a;
  }
  Answer answer;
  answer.response.status = parser.Status();
  if (std::optional<std::string_view> retry = parser.Header("retry-after")) answer.retryAfter = std::string(*retry);
  answer.response.body = parser.TakeBody();
  if (sent && parser.KeepAlive() && !leftover) host.PutIdle(std::move(conn));
  a.answer = std::move(answer);
  return a;
}

}  // namespace

std::optional<std::chrono::seconds> RetryDelay(int status, std::optional<std::string_view> retryAfter) {
  if (status != 429 && (status < 500 || status > 599)) return std::nullopt;
  std::optional<std::chrono::seconds> given;
  if (retryAfter) {
    std::string_view v = *retryAfter;
    if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      long seconds = 0;
      for (char c : v) seconds = seconds * 10 + (c - '0');
      given = std::chrono::seconds(seconds);
    }
  }
  return given;
}

Result<HttpClient> HttpClient::New(const Endpoint& endpoint, const RequestOptions& options) {
  if (options.reuseConnections) {
    if (std::shared_ptr<HostConnections> found = pool().Find(endpoint)) return HttpClient(std::move(found), options);
  }
  std::unique_ptr<TlsContext> tls;
  if (endpoint.server.scheme == "https") {
    TlsSettings settings{
        .caPem = endpoint.caPem,
        .certPem = endpoint.certPem,
        .keyPem = endpoint.keyPem,
        .insecure = endpoint.insecure,
        .serverName = endpoint.tlsServerName.empty() ? endpoint.server.host : endpoint.tlsServerName,
        .resumeSessions = options.reuseConnections,
    };
    Result<std::unique_ptr<TlsContext>> made = TlsContext::New(settings);
    if (!made) return std::unexpected(made.error());
    tls = std::move(*made);
  }
  auto host = std::make_shared<HostConnections>(endpoint, std::move(tls), options.reuseConnections);
  if (options.reuseConnections) host = pool().Add(std::move(host));
  return HttpClient(std::move(host), options);
}

Result<HttpResponse> HttpClient::Do(std::string_view method, std::string_view path, std::string_view headers,
                                    std::string_view body) const {
  const Deadline deadline = Clock::now() + options_.timeout;
  auto failWith = [&](const Error& why) -> Result<HttpResponse> {
    return std::unexpected(
        Error::Plain(fmt::format("{} \"{}{}\": {}", verbForErrors(method), host_->urlBase(), path, why.Text())));
  };
  if (!printablePath(path)) return failWith(Error::Plain("invalid request path"));
  // The wait for a slot counts against the request's own time.
  std::optional<RequestSlot> slot = RequestSlot::TakeBefore(deadline);
  if (!slot) {
    return failWith(Error::Plain(fmt::format("no connection became free within {} ms", options_.timeout.count())));
  }

  std::string request;
  request.reserve(method.size() + path.size() + headers.size() + body.size() + 128);
  request.append(method).append(" ").append(host_->endpoint().server.prefix).append(path);
  request.append(" HTTP/1.1\r\nHost: ").append(host_->hostHeader()).append("\r\n").append(headers);
  if (!body.empty() || method != "GET") request.append(fmt::format("Content-Length: {}\r\n", body.size()));
  request.append("\r\n").append(body);

  bool staleRetried = false;
  bool fresh = false;
  for (int retries = 0;; ++retries) {
    Attempt a = exchange(*host_, options_, request, deadline, fresh);
    fresh = false;
    if (!a.answer) {
      const IoFailure* io = a.answer.error().Find<IoFailure>();
      bool closedUnanswered = a.reused && !a.received && (io == nullptr || io->kind != IoFailure::kTimeout);
      if (method == "GET" && closedUnanswered && !staleRetried) {
        staleRetried = true;
        fresh = true;
        --retries;
        continue;
      }
      return failWith(a.answer.error());
    }
    std::optional<std::chrono::seconds> delay = RetryDelay(a.answer->response.status, a.answer->retryAfter);
    if (!delay || retries >= kMaxRetries || Clock::now() + *delay >= deadline) return std::move(a.answer->response);
    std::this_thread::sleep_for(*delay);
  }
}

HttpStream::HttpStream(std::unique_ptr<HttpConnection> conn, std::unique_ptr<HttpResponseParser> parser,
                       std::string pending, std::string errorPrefix)
    : conn_(std::move(conn)),
      parser_(std::move(parser)),
      status_(parser_->Status()),
      pending_(std::move(pending)),
      errorPrefix_(std::move(errorPrefix)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

bool HttpStream::Ended() const { return pending_.empty() && (parser_ == nullptr || parser_->Done()); }

Error HttpStream::fail(const Error& why) const {
  Error error = Error::Plain(fmt::format("{}: {}", errorPrefix_, why.Text()));
  if (const IoFailure* io = why.Find<IoFailure>()) return error.With(*io);
  return error;
}

Result<std::string> HttpStream::Read(Deadline by) {
  std::array<char, kReadSize> buffer;
  while (pending_.empty()) {
    if (parser_ == nullptr || parser_->Done()) return std::string();
    Result<std::size_t> got = conn_->Read(buffer.data(), buffer.size(), by);
    Result<> fed = Ok();
    if (!got) {
      const IoFailure* io = got.error().Find<IoFailure>();
      if (io != nullptr && io->kind == IoFailure::kTimeout) return std::unexpected(fail(got.error()));
      fed = std::unexpected(got.error());
    } else if (*got == 0) {
      fed = parser_->FeedEnd();
    } else if (Result<std::size_t> used = parser_->Feed(std::string_view(buffer.data(), *got)); !used) {
      fed = std::unexpected(used.error());
    }
    if (!fed) {
      parser_.reset();
      conn_.reset();
      return std::unexpected(fail(fed.error()));
    }
    pending_ = parser_->TakeBodySoFar();
  }
  return std::exchange(pending_, std::string());
}

Result<std::string> HttpStream::ReadAll(Deadline by) {
  std::string all;
  while (!Ended()) {
    Result<std::string> got = Read(by);
    if (!got) return std::unexpected(got.error());
    all += *got;
    if (all.size() > kMaxResponseBytes) return std::unexpected(fail(Error::Plain("answer too large")));
  }
  return all;
}

Result<HttpStream> HttpClient::Stream(std::string_view path, std::string_view headers) const {
  const Deadline deadline = Clock::now() + options_.timeout;
  std::string errorPrefix = fmt::format("Get \"{}{}\"", host_->urlBase(), path);
  auto failWith = [&](const Error& why) -> Result<HttpStream> {
    return std::unexpected(Error::Plain(fmt::format("{}: {}", errorPrefix, why.Text())));
  };
  if (!printablePath(path)) return failWith(Error::Plain("invalid request path"));
  std::string request;
  request.append("GET ").append(host_->endpoint().server.prefix).append(path);
  request.append(" HTTP/1.1\r\nHost: ").append(host_->hostHeader()).append("\r\n").append(headers).append("\r\n");

  Result<std::unique_ptr<HttpConnection>> conn =
      host_->Open(std::min(deadline, Clock::now() + options_.connectTimeout));
  if (!conn) return failWith(conn.error());
  if (Result<> sent = (*conn)->Write(request, deadline); !sent) return failWith(sent.error());
  auto parser = std::make_unique<HttpResponseParser>(options_.maxResponseBytes);
  std::array<char, kReadSize> buffer;
  while (!parser->HeadDone()) {
    Result<std::size_t> got = (*conn)->Read(buffer.data(), buffer.size(), deadline);
    if (!got) return failWith(got.error());
    if (*got == 0) {
      Result<> end = parser->FeedEnd();
      return failWith(end ? Error::Plain("the connection closed before the answer") : end.error());
    }
    Result<std::size_t> used = parser->Feed(std::string_view(buffer.data(), *got));
    if (!used) return failWith(used.error());
  }
  std::string pending = parser->TakeBodySoFar();
  return HttpStream(std::move(*conn), std::move(parser), std::move(pending), std::move(errorPrefix));
}

std::uint64_t ConnectionsOpened() { return connectionsOpened.load(std::memory_order_relaxed); }

}  // namespace calvane::kube
