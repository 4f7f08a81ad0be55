// The HTTP client's framing, connection reuse, bounds and retries against a
// scripted plain-HTTP server, where every byte of the answers is chosen.
#include "src/kube/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/http_proxy.h"
#include "src/kube/scripted_server.h"

namespace calvane::kube {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedServer;
using ::testing::StartsWith;
using After = ScriptedServer::After;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
constexpr char kPath[] = "/api/v1/namespaces/ns/configmaps/cm";

Endpoint endpointOf(const std::string& url) {
  Result<ServerURL> server = ParseServerURL(url);
  EXPECT_TRUE(server);
  return Endpoint{.server = *server};
}

HttpClient clientOf(const std::string& url, RequestOptions options = {}) {
  Result<HttpClient> client = HttpClient::New(endpointOf(url), options);
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// The error text of a request that must fail.
std::string failure(const HttpClient& client, std::string_view method = "GET") {
  Result<HttpResponse> r = client.Do(method, kPath, "", method == "GET" ? "" : "{}");
  EXPECT_FALSE(r) << "answered " << (r ? r->status : 0);
  return r ? "" : r.error().Text();
}

// Waits (briefly) for the server to have closed `n` connections itself.
void awaitClosed(const ScriptedServer& server, int n) {
  for (int i = 0; i < 500 && server.Closed() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(server.Closed(), n);
}

TEST(HttpClientTest, KeepsOneConnectionForAnswersOfEveryFraming) {
  ScriptedServer server;
  server.Add(kOk);
  server.Add("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
  server.Add("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot");
  server.Add("HTTP/1.1 204 No Content\r\n\r\n");
  server.Add(kOk);
  HttpClient client = clientOf(server.URL());
  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 5; ++i) {
    Result<HttpResponse> r = client.Do(i == 3 ? "POST" : "GET", kPath, "Accept: application/json\r\n", "");
    ASSERT_TRUE(r) << r.error().Text();
    got.emplace_back(r->status, r->body);
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<int, std::string>>{{200, "{}"}, {200, "{}"}, {404, "not"}, {204, ""}, {200, "{}"}}));
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClientTest, AnswersThatEndTheConnectionAreNotReused) {
  struct Case {
    std::string name;
    std::string answer;
    After after;
  } cases[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", After::kKeep},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", After::kKeep},
      {"body to the close", "HTTP/1.1 200 OK\r\n\r\n{}", After::kClose},
      {"bytes past the answer", std::string(kOk) + "HTTP/1.1 200 OK\r\n", After::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Add(c.answer, c.after);
    server.Add(kOk);
    HttpClient client = clientOf(server.URL());
    Result<HttpResponse> first = client.Do("GET", kPath, "", "");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->body, "{}");
    ASSERT_TRUE(client.Do("GET", kPath, "", ""));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests(), 2);
  }
}

TEST(HttpClientTest, StaleConnectionIsReplacedBeforeReuse) {
  ScriptedServer server;
  // Closed by the server after answering, as servers close idle ones.
  server.Add(kOk, After::kClose);
  server.Add(kOk);
  HttpClient client = clientOf(server.URL());
  ASSERT_TRUE(client.Do("GET", kPath, "", ""));
  awaitClosed(server, 1);
  ASSERT_TRUE(client.Do("GET", kPath, "", ""));
  // Seen before the request went out: no request was lost on it.
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClientTest, GetOnAPooledConnectionClosedUnansweredIsRetriedOnceOnAFreshOne) {
  {
    ScriptedServer server;
    server.Add(kOk);
    server.Add("", After::kClose);  // takes the request, closes without a word
    server.Add(kOk);
    HttpClient client = clientOf(server.URL());
    ASSERT_TRUE(client.Do("GET", kPath, "", ""));
    Result<HttpResponse> r = client.Do("GET", kPath, "", "");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(server.Requests(), 3);
    EXPECT_EQ(server.Connections(), 2);
  }
  {
    // Once only: a server that keeps closing gets its error through.
    ScriptedServer server;
    server.Add(kOk);
    server.Add("", After::kClose);
    server.Add("", After::kClose);
    HttpClient client = clientOf(server.URL());
    ASSERT_TRUE(client.Do("GET", kPath, "", ""));
    EXPECT_THAT(failure(client), HasSubstr("closed the connection without answering"));
    EXPECT_EQ(server.Requests(), 3);
  }
  {
    // Not a GET: the server may have acted on it.
    ScriptedServer server;
    server.Add(kOk);
    server.Add("", After::kClose);
    HttpClient client = clientOf(server.URL());
    ASSERT_TRUE(client.Do("GET", kPath, "", ""));
    EXPECT_THAT(failure(client, "POST"), StartsWith(fmt::format("Post \"{}{}\": ", server.URL(), kPath)));
    EXPECT_EQ(server.Requests(), 2);
  }
  {
    // A fresh connection closed unanswered is the server's answer.
    ScriptedServer server;
    server.Add("", After::kClose);
    server.Add(kOk);
    EXPECT_THAT(failure(clientOf(server.URL())), HasSubstr("closed the connection without answering"));
    EXPECT_EQ(server.Requests(), 1);
  }
}

TEST(HttpClientTest, BoundsTimeAndSize) {
  RequestOptions tight;
  tight.timeout = std::chrono::milliseconds(300);
  tight.connectTimeout = std::chrono::milliseconds(200);
  tight.maxResponseBytes = 1024;
  struct Case {
    std::string name;
    std::string scheme;
    std::string answer;
    After after;
    std::string want;
  } cases[] = {
      {"no answer", "http", "", After::kStall, "timed out awaiting the answer"},
      {"stalled body", "http", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::kStall,
       "timed out awaiting the answer"},
      {"huge announced body", "http", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n", After::kStall,
       "response body larger than 1024 bytes"},
      {"long chunked body", "http",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n1\r\nx\r\n",
       After::kStall, "response body larger than 1024 bytes"},
      {"silent TLS server", "https", "", After::kStall, "timed out during the TLS handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Add(c.answer, c.after);
    std::string text = failure(clientOf(server.URL(c.scheme), tight));
    EXPECT_THAT(text, StartsWith(fmt::format("Get \"{}{}\": ", server.URL(c.scheme), kPath)));
    EXPECT_THAT(text, HasSubstr(c.want));
  }

  // Invalid TLS: a server that speaks plain HTTP at once.
  ScriptedServer plain;
  plain.Greet("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(failure(clientOf(plain.URL("https"), tight)), HasSubstr("tls: handshake failed"));

  std::string gone;
  {
    ScriptedServer closed;
    gone = closed.URL();
  }
  EXPECT_THAT(failure(clientOf(gone, tight)), HasSubstr("connect: connection refused"));
}

TEST(HttpClientTest, StreamsBodiesAsTheyArriveOnAConnectionOfTheirOwn) {
  ScriptedServer server;
  server.Add(kOk);
  server.Add("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n3\r\nlin\r\n", After::kStall);
  HttpClient client = clientOf(server.URL());
  ASSERT_TRUE(client.Do("GET", kPath, "", ""));

  Result<HttpStream> stream = client.Stream(kPath, "");
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(stream->Status(), 200);
  std::string body;
  while (body.size() < 9) {
    Result<std::string> got = stream->Read(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(got) << got.error().Text();
    body += *got;
  }
  EXPECT_EQ(body, "line1\nlin");
  // Nothing more for now: a timeout, after which the stream is still good.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> got = stream->Read(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().Find<IoFailure>(), nullptr);
    EXPECT_EQ(got.error().Find<IoFailure>()->kind, IoFailure::kTimeout);
    EXPECT_FALSE(stream->Ended());
  }
  // The stream did not take the pooled connection, nor leave its own there.
  EXPECT_EQ(server.Connections(), 2);
  server.Add(kOk);
  ASSERT_TRUE(client.Do("GET", kPath, "", ""));
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClientTest, StreamEndsWithItsBody) {
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  struct Case {
    const char* answer;
    After after;
    int status;
    const char* body;   // all of it read
    const char* error;  // nullptr: ends properly
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", After::kKeep, 200, "ab",
            nullptr},
           {"HTTP/1.1 410 Gone\r\nContent-Length: 4\r\n\r\ngone", After::kKeep, 410, "gone", nullptr},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", After::kClose, 200, "ab",
            "the connection closed"},
       }) {
    SCOPED_TRACE(c.answer);
    ScriptedServer server;
    server.Add(c.answer, c.after);
    Result<HttpStream> stream = clientOf(server.URL()).Stream(kPath, "");
    ASSERT_TRUE(stream) << stream.error().Text();
    EXPECT_EQ(stream->Status(), c.status);
    std::string body;
    Result<std::string> got;
    do {
      got = stream->Read(deadline());
      if (got) body += *got;
    } while (got && !got->empty());
    EXPECT_EQ(body, c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(got && stream->Ended());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), StartsWith("Get \"" + server.URL() + kPath + "\": "));
      EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(HttpClientTest, RefusesPathsThatCouldSmuggleHeaders) {
  ScriptedServer server;
  HttpClient client = clientOf(server.URL());
  for (std::string_view path : {"/api\r\nX-Evil: 1", "/a b", "relative", ""}) {
    Result<HttpResponse> r = client.Do("GET", path, "", "");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("invalid request path"));
  }
  EXPECT_EQ(server.Requests(), 0);
}

TEST(HttpClientTest, RetryDelayFollowsTheAnswer) {
  using std::chrono::seconds;
  struct Case {
    int status;
    std::optional<std::string_view> retryAfter;
    std::optional<seconds> want;
  } cases[] = {
      {429, std::nullopt, std::nullopt},
      {429, "3", seconds(3)},
      {429, "soon", std::nullopt},
      {503, "2", seconds(2)},
      {500, "0", seconds(0)},
      {503, std::nullopt, std::nullopt},
      {500, "-1", std::nullopt},
      {502, "1.5", std::nullopt},
      {404, "1", std::nullopt},
      {200, "1", std::nullopt},
      {409, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.status, c.retryAfter), c.want) << c.status << " " << c.retryAfter.value_or("-");
  }
}

TEST(HttpClientTest, RetriesAnswersThatAskForItWithinTheRequestTime) {
  const std::string busy = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 4\r\n\r\nbusy";
  {
    ScriptedServer server;
    server.Add(busy);
    server.Add("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n");
    server.Add(kOk);
    Result<HttpResponse> r = clientOf(server.URL()).Do("POST", kPath, "", "{}");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server.Requests(), 3);
  }
  {
    // At most kMaxRetries times; then the last answer is the answer.
    ScriptedServer server;
    for (int i = 0; i < kMaxRetries + 5; ++i) server.Add(busy);
    Result<HttpResponse> r = clientOf(server.URL()).Do("GET", kPath, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, "busy");
    EXPECT_EQ(server.Requests(), kMaxRetries + 1);
  }
  {
    // A wait past the request's time is not begun.
    ScriptedServer server;
    server.Add("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n");
    RequestOptions options;
    options.timeout = std::chrono::seconds(5);
    auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> r = clientOf(server.URL(), options).Do("GET", kPath, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server.Requests(), 1);
  }
  {
    // Failures that do not ask to be retried are not.
    ScriptedServer server;
    server.Add("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    server.Add(kOk);
    Result<HttpResponse> r = clientOf(server.URL()).Do("GET", kPath, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(server.Requests(), 1);
  }
}

TEST(HttpProxyTest, NoProxyListsCoverHostsAsCommandLineClientsDo) {
  struct Case {
    std::string noProxy, host, port;
    bool covered;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"other.org, Example.COM ", "API.example.com", "443", true},
      {"example.com:6443", "example.com", "6443", true},
      {"example.com:6443", "example.com", "443", false},
      {"10.0.0.0/8", "10.96.0.1", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.7", "192.168.1.7", "443", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"[::1]:8443", "::1", "8443", true},
      {"", "example.com", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyCovers(c.noProxy, c.host, c.port), c.covered) << c.noProxy << " / " << c.host;
  }
}

TEST(HttpProxyTest, ChoosesTheProxyFromTheEnvironment) {
  ProxyEnvironment env{.httpsProxy = "http://user:p%40ss@proxy.corp:3128", .noProxy = "internal.corp"};
  Result<std::optional<ProxyTarget>> p = ProxyFor(env, "https", "api.cluster.example", "6443");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.corp");
  EXPECT_EQ((*p)->port, "3128");
  EXPECT_EQ((*p)->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
  for (auto [scheme, host] : {std::pair{"https", "k8s.internal.corp"}, std::pair{"https", "127.0.0.1"},
                              std::pair{"https", "localhost"}, std::pair{"http", "api.cluster.example"}}) {
    Result<std::optional<ProxyTarget>> none = ProxyFor(env, scheme, host, "443");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << scheme << " " << host;
  }
  Result<std::optional<ProxyTarget>> bare = ProxyFor({.httpsProxy = "proxy:8080", .noProxy = ""}, "https", "h", "1");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->port, "8080");
  EXPECT_EQ((*bare)->authorization, "");
  for (std::string bad : {"https://proxy:3128", "socks5://proxy:1080", "http://proxy:99999", "http://:80"}) {
    Result<std::optional<ProxyTarget>> refused = ProxyFor({.httpsProxy = bad, .noProxy = ""}, "https", "h", "1");
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace calvane::kube
