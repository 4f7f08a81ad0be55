#include "src/kube/api_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/api_status.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/client_options.h"
#include "src/kube/http_client.h"
#include "src/kube/kube_test_util.h"
#include "src/kube/raw_http_server.h"
#include "src/kube/status_error.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::kube {
namespace {

using calvane::testing::FakeApiServer;
using calvane::testing::Fault;
using ::testing::HasSubstr;
using testing::RawHttpServer;
using ::testing::StartsWith;
using testing::TempDir;

constexpr char kNs[] = "calvane";

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static ClientConfig config() {
    ClientConfig c;
    c.host = server_->URL();
    c.caData = server_->CAPem();
    c.bearerToken = server_->Token();
    return c;
  }
  static std::unique_ptr<ApiClient> client(const RequestOptions& options = {}) {
    Result<std::unique_ptr<ApiClient>> made = NewApiClient(config(), options);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }

  static FakeApiServer* server_;
};
FakeApiServer* ApiClientTest::server_ = nullptr;

TEST_F(ApiClientTest, GetsAndCreatesConfigMaps) {
  server_->PutConfigMap(kNs, "existing", {{"a", "true"}, {"b", "no"}});
  Result<ConfigMap> got = client()->GetConfigMap(kNs, "existing");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->name, "existing");
  EXPECT_EQ(got->namespace_, kNs);
  EXPECT_EQ(got->data, (std::map<std::string, std::string>{{"a", "true"}, {"b", "no"}}));

  ConfigMap fresh{.name = "created", .namespace_ = kNs, .data = {{"pods", "true"}, {"x.y.z", ""}}};
  Result<ConfigMap> created = client()->CreateConfigMap(fresh);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->data, fresh.data);
  EXPECT_EQ(server_->ConfigMapData(kNs, "created"), fresh.data);

  Result<ConfigMap> again = client()->CreateConfigMap(fresh);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_FALSE(IsNotFound(again.error()));
  EXPECT_EQ(again.error().Text(), "configmaps \"created\" already exists");

  Result<ConfigMap> missing = client()->GetConfigMap(kNs, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "configmaps \"missing\" not found");
  // Found through the errors that wrap it, as callers pass it on.
  EXPECT_TRUE(IsNotFound(Error::Wrap(Error::WithStack(missing.error()), "reading the block list")));
}

TEST_F(ApiClientTest, FailedAnswersBecomeStatusErrors) {
  struct Case {
    int status;
    std::string reason;
    bool notFound;
    bool alreadyExists;
  } cases[] = {
      {401, "Unauthorized", false, false}, {403, "Forbidden", false, false},     {404, "NotFound", true, false},
      {409, "AlreadyExists", false, true}, {500, "InternalError", false, false},
  };
  server_->PutConfigMap(kNs, "faulty", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_->InjectFault(fmt::format("/api/v1/namespaces/{}/configmaps/faulty", kNs),
                         Fault{.status = c.status, .reason = c.reason, .delay = {}, .dropConnection = false});
    Result<ConfigMap> got = client()->GetConfigMap(kNs, "faulty");
    ASSERT_FALSE(got);
    const ApiStatus* status = got.error().Find<ApiStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.status);
    EXPECT_EQ(status->reason, c.reason);
    EXPECT_EQ(got.error().Text(), status->message);
    EXPECT_EQ(IsNotFound(got.error()), c.notFound);
    EXPECT_EQ(IsAlreadyExists(got.error()), c.alreadyExists);
  }

  ClientConfig wrong = config();
  wrong.bearerToken = "not-the-token";
  Result<std::unique_ptr<ApiClient>> refused = ApiClient::New(wrong);
  ASSERT_TRUE(refused);
  Result<ConfigMap> got = (*refused)->GetConfigMap(kNs, "faulty");
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Find<ApiStatus>(), nullptr);
  EXPECT_EQ(got.error().Find<ApiStatus>()->code, 401);
}

TEST(StatusErrorTest, ReadsStatusBodiesAndFallsBackOnTheHTTPStatus) {
  struct Case {
    long http;
    std::string body;
    std::string text;
    std::string reason;
    int code;
    bool notFound;
  } cases[] = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})",
       "pods \"x\" not found", "NotFound", 404, true},
      // No reason, or one of a newer server that this client does not know:
      // the code decides. A known reason other than NotFound does not.
      {404, R"({"kind":"Status","message":"gone away","code":404})", "gone away", "", 404, true},
      {404, R"({"kind":"Status","message":"m","reason":"SomethingNew","code":404})", "m", "SomethingNew", 404, true},
      {404, R"({"kind":"Status","message":"m","reason":"Forbidden","code":404})", "m", "Forbidden", 404, false},
      {500, R"({"kind":"Status","reason":"NotFound","code":404})", "the server could not find the requested resource",
       "NotFound", 404, true},
      {404, "<html>not here</html>", "the server could not find the requested resource", "NotFound", 404, true},
      {503, "", "the server is currently unable to handle the request", "ServiceUnavailable", 503, false},
      {418, R"({"kind":"Other"})", "the server responded with the status code 418 but did not return more information",
       "", 418, false},
      // A code that no HTTP status can be (beyond 32 bits: 2^32 + 404 here)
      // is no code at all, rather than whatever its low bits say.
      {402, R"({"kind":"Status","code":4294967700})",
       "the server responded with the status code 402 but did not return more information", "", 402, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Error e = StatusError(c.http, c.body);
    EXPECT_EQ(e.Text(), c.text);
    ASSERT_NE(e.Find<ApiStatus>(), nullptr);
    EXPECT_EQ(e.Find<ApiStatus>()->reason, c.reason);
    EXPECT_EQ(e.Find<ApiStatus>()->code, c.code);
    EXPECT_EQ(IsNotFound(e), c.notFound);
  }
  EXPECT_FALSE(IsNotFound(Error::New("configmaps \"x\" not found")));
}

TEST_F(ApiClientTest, HungOrVanishingServerGivesAnError) {
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/slow", kNs);
  server_->PutConfigMap(kNs, "slow", {});
  RequestOptions tight;
  tight.timeout = std::chrono::milliseconds(300);
  server_->InjectFault(path,
                       Fault{.status = 0, .reason = "", .delay = std::chrono::seconds(3), .dropConnection = false});
  Result<ConfigMap> got = client(tight)->GetConfigMap(kNs, "slow");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith(fmt::format("Get \"{}{}\": ", server_->URL(), path)));
  EXPECT_THAT(got.error().Text(), HasSubstr("timed out"));

  // Twice: a GET that a pooled connection loses unanswered is sent once
  // more on a fresh connection.
  ASSERT_TRUE(client()->GetConfigMap(kNs, "slow"));  // a pooled connection to lose
  server_->InjectFault(path, Fault{.status = 0, .reason = "", .delay = {}, .dropConnection = true}, 2);
  got = client()->GetConfigMap(kNs, "slow");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Find<ApiStatus>(), nullptr);

  // The pooled connection broken above does not break the next call.
  EXPECT_TRUE(client()->GetConfigMap(kNs, "slow"));
}

TEST_F(ApiClientTest, ReusesConnectionsAcrossClients) {
  server_->PutConfigMap(kNs, "reused", {{"k", "v"}});
  ASSERT_TRUE(client()->GetConfigMap(kNs, "reused"));  // warms the pool
  std::uint64_t before = ConnectionsOpened();
  int requestsBefore = server_->RequestCount();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client()->GetConfigMap(kNs, "reused"));
  EXPECT_EQ(ConnectionsOpened() - before, 0u);
  EXPECT_EQ(server_->RequestCount() - requestsBefore, 20);

  RequestOptions fresh;
  fresh.reuseConnections = false;
  before = ConnectionsOpened();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client(fresh)->GetConfigMap(kNs, "reused"));
  EXPECT_EQ(ConnectionsOpened() - before, 5u);
}

// However many calls run at once, the process keeps at most 16 requests (and
// so connections) in flight: the others wait for a slot and succeed, unless
// their own time runs out first.
TEST_F(ApiClientTest, ConcurrentCallsShareABoundedNumberOfConnections) {
  server_->PutConfigMap(kNs, "crowded", {{"k", "v"}});
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/crowded", kNs);
  constexpr int kCalls = 64;
  server_->InjectFault(path, Fault{.status = 0, .reason = "", .delay = std::chrono::milliseconds(100)}, kCalls);
  const std::uint64_t before = ConnectionsOpened();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      if (client()->GetConfigMap(kNs, "crowded")) ++succeeded;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kCalls);
  EXPECT_LE(ConnectionsOpened() - before, 16u);

  // Every slot held by a slow answer: a call with little time fails when its
  // time is up, saying why.
  server_->InjectFault(path, Fault{.status = 0, .reason = "", .delay = std::chrono::milliseconds(1500)}, 16);
  threads.clear();
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { (void)client()->GetConfigMap(kNs, "crowded"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RequestOptions hurried;
  hurried.timeout = std::chrono::milliseconds(200);
  Result<ConfigMap> late = client(hurried)->GetConfigMap(kNs, "crowded");
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            fmt::format("Get \"{}{}\": no connection became free within 200 ms", server_->URL(), path));
  EXPECT_TRUE(client()->GetConfigMap(kNs, "crowded"));
}

TEST_F(ApiClientTest, EveryCallSeesTheCurrentKubeconfigAndTokenFile) {
  TempDir dir;
  server_->PutConfigMap(kNs, "seen", {});
  ConfigSources sources;
  sources.kubeconfig = server_->WriteKubeconfig(dir.path());
  sources.tokenPath = "/nonexistent";
  auto call = [&]() -> Result<ConfigMap> {
    Result<ClientConfig> config = LoadClientConfig(sources);
    if (!config) return std::unexpected(config.error());
    Result<std::unique_ptr<ApiClient>> c = ApiClient::New(*config);
    if (!c) return std::unexpected(c.error());
    return (*c)->GetConfigMap(kNs, "seen");
  };
  ASSERT_TRUE(call());

  // Replace the token in the kubeconfig by one of the same length.
  std::string text;
  {
    std::ifstream in(sources.kubeconfig);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string token = server_->Token();
  std::string wrong(token.size(), 'x');
  std::string edited = text;
  edited.replace(edited.find(token), token.size(), wrong);
  dir.Write("kubeconfig", edited);
  Result<ConfigMap> got = call();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Find<ApiStatus>()->code, 401);

  // A token file named by the kubeconfig is read at every call.
  std::string withFile = text;
  withFile.replace(withFile.find("token: "), 7, "tokenFile: tok\n    x: ");
  dir.Write("kubeconfig", withFile);
  dir.Write("tok", token + "\n");
  EXPECT_TRUE(call());
  dir.Write("tok", wrong);
  got = call();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Find<ApiStatus>()->code, 401);
}

TEST_F(ApiClientTest, ExecPluginSuppliesTheToken) {
  TempDir dir;
  server_->PutConfigMap(kNs, "exec", {});
  ClientConfig c = config();
  c.bearerToken.clear();
  c.exec = ExecConfig{
      .command = dir.Write("cred.sh",
                           fmt::format("#!/bin/sh\necho '{{\"kind\":\"ExecCredential\",\"apiVersion\":"
                                       "\"client.authentication.k8s.io/v1beta1\",\"status\":{{\"token\":\"{}\"}}}}'\n",
                                       server_->Token()),
                           0755),
      .args = {},
      .env = {},
      .apiVersion = "client.authentication.k8s.io/v1beta1",
      .baseDir = dir.path(),
      .interactiveMode = "",
  };
  Result<std::unique_ptr<ApiClient>> made = ApiClient::New(c);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE((*made)->GetConfigMap(kNs, "exec"));
}

TEST_F(ApiClientTest, TLSSettingsDecideWhomToTrust) {
  TempDir dir;
  server_->PutConfigMap(kNs, "tls", {});
  std::string caFile = dir.Write("ca.crt", server_->CAPem());
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> change;
    bool ok;
  } cases[] = {
      {"CA inline", [](ClientConfig&) {}, true},
      {"CA from a file",
       [&](ClientConfig& c) {
         c.caData.clear();
         c.caFile = caFile;
       },
       true},
      {"system trust store only", [](ClientConfig& c) { c.caData.clear(); }, false},
      {"verification off",
       [](ClientConfig& c) {
         c.caData.clear();
         c.insecureSkipTlsVerify = true;
       },
       true},
      {"server name the certificate holds", [](ClientConfig& c) { c.tlsServerName = "localhost"; }, true},
      {"server name the certificate lacks", [](ClientConfig& c) { c.tlsServerName = "other.example"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = config();
    c.change(cfg);
    Result<std::unique_ptr<ApiClient>> made = ApiClient::New(cfg);
    ASSERT_TRUE(made) << made.error().Text();
    Result<ConfigMap> got = (*made)->GetConfigMap(kNs, "tls");
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
  }
}

TEST_F(ApiClientTest, TransientFailuresAreRetriedAsTheServerAsks) {
  const std::string name = "transient";
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/{}", kNs, name);
  server_->PutConfigMap(kNs, name, {{"k", "v"}});
  auto fault = [](int status, std::string reason, std::optional<std::string> retryAfter) {
    Fault f{.status = status, .reason = std::move(reason), .delay = {}, .dropConnection = false};
    if (retryAfter) f.headers = {{"Retry-After", *retryAfter}};
    return f;
  };
  struct Case {
    std::string name;
    Fault fault;
    int times;
    bool ok;
    int requests;
  } cases[] = {
      {"429 with Retry-After", fault(429, "TooManyRequests", "0"), 3, true, 4},
      {"503 with Retry-After", fault(503, "ServiceUnavailable", "0"), 2, true, 3},
      {"429 without Retry-After is final", fault(429, "TooManyRequests", std::nullopt), 1, false, 1},
      {"500 without Retry-After", fault(500, "InternalError", std::nullopt), 1, false, 1},
      {"403 is final", fault(403, "Forbidden", "0"), 1, false, 1},
      {"ten retries at most", fault(429, "TooManyRequests", "0"), 12, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = server_->RequestCount(path);
    server_->InjectFault(path, c.fault, c.times);
    Result<ConfigMap> got = client()->GetConfigMap(kNs, name);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    EXPECT_EQ(server_->RequestCount(path) - before, c.requests);
    if (!got) {
      // The answer that ended the retries, with its own text.
      ASSERT_NE(got.error().Find<ApiStatus>(), nullptr);
      EXPECT_EQ(got.error().Find<ApiStatus>()->code, c.fault.status);
      EXPECT_EQ(got.error().Text(), got.error().Find<ApiStatus>()->message);
    }
    ASSERT_TRUE(client()->GetConfigMap(kNs, name)) << "the next call is unaffected";
  }

  // A create that was throttled is sent again and happens once.
  const std::string collection = fmt::format("/api/v1/namespaces/{}/configmaps", kNs);
  server_->InjectFault(collection, fault(429, "TooManyRequests", "0"));
  const int posts = server_->RequestCount(collection);
  Result<ConfigMap> created = client()->CreateConfigMap(ConfigMap{.name = "throttled", .namespace_ = kNs, .data = {}});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(server_->RequestCount(collection) - posts, 2);

  // A wait past the request's time is not begun: the answer stands.
  RequestOptions shortTime;
  shortTime.timeout = std::chrono::seconds(2);
  server_->InjectFault(path, fault(503, "ServiceUnavailable", "5"));
  Result<ConfigMap> got = client(shortTime)->GetConfigMap(kNs, name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Find<ApiStatus>()->code, 503);
}

TEST(ApiClientPoolTest, PooledConnectionsClosedByTheServerAreReplaced) {
  // A server of its own: idle connections that other tests left in the pool
  // would otherwise carry the requests that must open a new one.
  Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
  ASSERT_TRUE(started) << started.error().Text();
  FakeApiServer* server = started->get();
  auto client = [&] {
    Result<std::unique_ptr<ApiClient>> made = NewApiClient(
        ClientConfig{.host = server->URL(), .caData = server->CAPem(), .bearerToken = server->Token()}, {});
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  };
  const std::string name = "stale";
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/{}", kNs, name);
  server->PutConfigMap(kNs, name, {});
  ASSERT_TRUE(client()->GetConfigMap(kNs, name));  // a pooled connection

  // Closed while idle: seen before reuse, the request goes out once.
  server->InjectFault(path,
                      Fault{.status = 0, .reason = "", .delay = {}, .dropConnection = false, .closeAfterAnswer = true});
  ASSERT_TRUE(client()->GetConfigMap(kNs, name));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the close arrive
  int before = server->RequestCount(path);
  std::uint64_t opened = ConnectionsOpened();
  ASSERT_TRUE(client()->GetConfigMap(kNs, name));
  EXPECT_EQ(server->RequestCount(path) - before, 1);
  EXPECT_EQ(ConnectionsOpened() - opened, 1u);

  // Closed on receiving the request: a GET is sent once more, fresh.
  server->InjectFault(path, Fault{.status = 0, .reason = "", .delay = {}, .dropConnection = true});
  before = server->RequestCount(path);
  Result<ConfigMap> got = client()->GetConfigMap(kNs, name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(server->RequestCount(path) - before, 2);

  // A create is not: the server may have made it.
  const std::string collection = fmt::format("/api/v1/namespaces/{}/configmaps", kNs);
  server->InjectFault(collection, Fault{.status = 0, .reason = "", .delay = {}, .dropConnection = true});
  before = server->RequestCount(collection);
  Result<ConfigMap> created = client()->CreateConfigMap(ConfigMap{.name = "dropped", .namespace_ = kNs, .data = {}});
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Text(), StartsWith("Post \""));
  EXPECT_EQ(server->RequestCount(collection) - before, 1);
}

TEST_F(ApiClientTest, HostileAnswersFailTheirCallAlone) {
  const std::string name = "hostile";
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/{}", kNs, name);
  server_->PutConfigMap(kNs, name, {{"k", "v"}});
  server_->PutConfigMap(kNs, "calm", {{"k", "v"}});
  RequestOptions tight;
  tight.timeout = std::chrono::seconds(3);
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  } cases[] = {
      {"a 100 MiB body", Fault{.streamBytes = 100 << 20}, "response body larger than 16777216 bytes"},
      {"an endless chunked body", Fault{.streamBytes = Fault::kEndless, .chunked = true},
       "response body larger than 16777216 bytes"},
      {"a stalled body", Fault{.stallBody = true}, "timed out awaiting the answer"},
      {"a redirect", Fault{.status = 302, .body = "", .headers = {{"Location", "https://elsewhere.example/"}}},
       "the server responded with the status code 302 but did not return more information"},
      {"a 200 that is not JSON", Fault{.body = "<html>hello</html>"}, "the server's answer is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->InjectFault(path, c.fault);
    // Other calls go on meanwhile, on connections of their own.
    std::atomic<int> calmOk{0};
    std::atomic<int> calmFailed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
      others.emplace_back([&] {
        do {
          ++(client()->GetConfigMap(kNs, "calm") ? calmOk : calmFailed);
        } while (!done.load());
      });
    }
    Result<ConfigMap> got = client(tight)->GetConfigMap(kNs, name);
    done = true;
    for (std::thread& t : others) t.join();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    EXPECT_GE(calmOk.load(), 3);
    EXPECT_EQ(calmFailed.load(), 0);
    ASSERT_TRUE(client()->GetConfigMap(kNs, name)) << "the next call on the path is served";
  }
}

TEST(ApiClientIdentityTest, TLSIdentitiesNeverShareConnections) {
  // A server of its own, so that no other test's connections are pooled.
  Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
  ASSERT_TRUE(started);
  FakeApiServer& server = **started;
  server.PutConfigMap(kNs, "identity", {});
  const ClientConfig base{.host = server.URL(), .caData = server.CAPem(), .bearerToken = server.Token()};
  auto get = [&](const ClientConfig& c) -> Result<ConfigMap> {
    Result<std::unique_ptr<ApiClient>> made = ApiClient::New(c);
    if (!made) return std::unexpected(made.error());
    return (*made)->GetConfigMap(kNs, "identity");
  };
  std::uint64_t opened = ConnectionsOpened();
  ASSERT_TRUE(get(base));
  ASSERT_TRUE(get(base));
  EXPECT_EQ(ConnectionsOpened() - opened, 1u);

  // Another CA verifies for itself instead of riding on the pooled
  // connection that the right one made.
  Result<std::unique_ptr<FakeApiServer>> other = FakeApiServer::Start();
  ASSERT_TRUE(other);
  ClientConfig wrongCa = base;
  wrongCa.caData = (*other)->CAPem();
  Result<ConfigMap> refused = get(wrongCa);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("tls: failed to verify certificate"));

  // Another name to check, no verification, or a client certificate: each
  // its own connection.
  ClientConfig named = base;
  named.tlsServerName = "localhost";
  ClientConfig insecure = base;
  insecure.caData.clear();
  insecure.insecureSkipTlsVerify = true;
  for (const ClientConfig* c : {&named, &insecure}) {
    opened = ConnectionsOpened();
    ASSERT_TRUE(get(*c));
    ASSERT_TRUE(get(*c));
    EXPECT_EQ(ConnectionsOpened() - opened, 1u);
  }
}

// A CONNECT proxy on 127.0.0.1 that sends every tunnel to `target_port` on
// the same address, whatever host the client names, and records requests.
class TunnelProxy {
 public:
  explicit TunnelProxy(int target_port, std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n")
      : targetPort_(target_port), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // One tunnel at a time is all the tests need.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &byte, 1) == 1) head += byte;
      {
        std::lock_guard lock(mu_);
        heads_ += head;
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (!answer_.starts_with("HTTP/1.1 200")) {
        ::close(c);
        continue;
      }
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
      bool relaying = false;
      {
        std::lock_guard lock(mu_);
        if (!stopping_ && ::connect(t, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          active_ = {c, t};
          relaying = true;
        }
      }
      if (relaying) relay(c, t);
      {
        std::lock_guard lock(mu_);
        active_.clear();
      }
      ::close(t);
      ::close(c);
    }
  }
  static void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  const int targetPort_;
  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string heads_;        // guarded by mu_
  std::vector<int> active_;  // guarded by mu_: the tunnel's two sockets
  bool stopping_ = false;    // guarded by mu_
};

// Sets a variable for the life of the object. Tests that use it make
// clients on this thread only while it is set.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(ApiClientTest, HttpsProxyTunnelsTheConnection) {
  server_->PutConfigMap(kNs, "proxied", {{"k", "v"}});
  const std::string port = server_->URL().substr(server_->URL().rfind(':') + 1);
  // A name only the proxy knows how to reach; the certificate is checked
  // against the address it holds.
  ClientConfig c = config();
  c.host = "https://kube.test:" + port;
  c.tlsServerName = "127.0.0.1";
  {
    TunnelProxy proxy(std::stoi(port));
    ScopedEnv httpsProxy("HTTPS_PROXY", fmt::format("http://user:secret@127.0.0.1:{}", proxy.Port()));
    Result<std::unique_ptr<ApiClient>> made = ApiClient::New(c);
    ASSERT_TRUE(made) << made.error().Text();
    Result<ConfigMap> got = (*made)->GetConfigMap(kNs, "proxied");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->data.at("k"), "v");
    EXPECT_THAT(proxy.Heads(), StartsWith(fmt::format("CONNECT kube.test:{} HTTP/1.1\r\n", port)));
    EXPECT_THAT(proxy.Heads(), HasSubstr("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
  }
  {
    TunnelProxy refusing(std::stoi(port), "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    ScopedEnv httpsProxy("HTTPS_PROXY", fmt::format("127.0.0.1:{}", refusing.Port()));
    Result<std::unique_ptr<ApiClient>> made = ApiClient::New(c);
    ASSERT_TRUE(made) << made.error().Text();
    Result<ConfigMap> got = (*made)->GetConfigMap(kNs, "proxied");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("proxyconnect: the proxy refused the tunnel with status 407"));
  }
  {
    ScopedEnv httpsProxy("HTTPS_PROXY", "socks5://127.0.0.1:1080");
    Result<std::unique_ptr<ApiClient>> made = ApiClient::New(c);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().Text(), HasSubstr("only http:// proxies are supported"));
  }
}

TEST(ApiClientRawTest, RefusesBodiesThatAreNotJSONCutShortOrTooLarge) {
  struct Case {
    std::string response;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!", kMaxResponseBytes, "not valid JSON"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"kind\":", kMaxResponseBytes, "Get \""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"data\":{\"k\":\"0123456789\"}}  ", 16, "larger than 16 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n40\r\n{\"data\":{\"k\":\"0123456789012345678901234567890123456789\"}}   \r\n0\r\n\r\n",
       32, "larger than 32 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n{\"data\":{\"k\":[true]}}", kMaxResponseBytes,
       "the value of data key \"k\" is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    RawHttpServer server(c.response);
    RequestOptions options;
    options.maxResponseBytes = c.limit;
    Result<std::unique_ptr<ApiClient>> client = NewApiClient(ClientConfig{.host = server.URL()}, options);
    ASSERT_TRUE(client);
    Result<ConfigMap> got = (*client)->GetConfigMap("ns", "name");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST(ApiClientRawTest, SendsEscapedPathsAndTheConfiguredCredentials) {
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  struct Case {
    ClientConfig config;
    std::string wantAuth;  // empty: no Authorization header
  } cases[] = {
      {ClientConfig{.host = server.URL() + "/prefix/", .bearerToken = "abc"}, "Authorization: Bearer abc"},
      {ClientConfig{.host = server.URL(), .username = "user", .password = "pa:ss"},
       "Authorization: Basic dXNlcjpwYTpzcw=="},
      {ClientConfig{.host = server.URL()}, ""},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<ApiClient>> client = ApiClient::New(c.config);
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE((*client)->GetConfigMap("my ns", "a/b?c"));
    std::string head = server.LastRequest() + "\r\n";
    std::string prefix = c.config.host.ends_with("/") ? "/prefix" : "";
    EXPECT_THAT(head,
                StartsWith(fmt::format("GET {}/api/v1/namespaces/my%20ns/configmaps/a%2Fb%3Fc HTTP/1.1\r\n", prefix)));
    if (c.wantAuth.empty()) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("Authorization")));
    } else {
      EXPECT_THAT(head, HasSubstr(c.wantAuth + "\r\n"));
    }
  }
}

TEST(ApiClientNewTest, RefusesContradictoryConfigurations) {
  struct Case {
    ClientConfig config;
    std::string want;
  } cases[] = {
      {ClientConfig{.host = "ftp://h"}, "scheme must be https or http"},
      {ClientConfig{.host = "https://h", .caData = "pem", .insecureSkipTlsVerify = true},
       "specifying a root certificates file with the insecure flag is not allowed"},
      {ClientConfig{.host = "https://h", .bearerToken = "t", .username = "u"},
       "username/password or bearer token may be set, but not both"},
      {ClientConfig{.host = "https://h", .caFile = "/nonexistent/ca.crt"}, "/nonexistent/ca.crt"},
      {ClientConfig{.host = "https://h", .bearerTokenFile = "/nonexistent/token"}, "/nonexistent/token"},
      {ClientConfig{.host = "https://h", .authProvider = "oidc"}, "no Auth Provider found for name \"oidc\""},
      {ClientConfig{.host = "https://h", .bearerToken = "a\r\nX-Injected: 1"}, "line break"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<ApiClient>> client = ApiClient::New(c.config);
    ASSERT_FALSE(client) << c.want;
    EXPECT_THAT(client.error().Text(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace calvane::kube
