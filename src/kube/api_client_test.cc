#include "src/kube/api_client.h"

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/api_status.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/client_options.h"
#include "src/kube/http_pool.h"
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

  server_->InjectFault(path, Fault{.status = 0, .reason = "", .delay = {}, .dropConnection = true});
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
