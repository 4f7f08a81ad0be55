// nginx as the fast stand-in: same documents, same token check, same Status
// bodies for what it can answer.
#include "test/tools/fake_apiserver/nginx_apiserver.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/json/json.h"
#include "test/tools/fake_apiserver/child_process.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::testing {
namespace {

// The 401 Status body that the nginx server must send byte for byte, so key order and spacing
// matter, not just the JSON meaning.
constexpr char kUnauthorized[] =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized",)"
    R"("reason":"Unauthorized","code":401})";

class NginxApiServerTest : public ::testing::Test {
 protected:
  // Each test starts both servers with the same configmap calvane/blocked holding pods=true, so
  // their answers can be compared side by side. The nginx path from the default Options must be
  // executable, or setup fails with a hint before anything starts.
  void SetUp() override {
    NginxApiServer::Options options;
    ASSERT_EQ(::access(options.nginx.c_str(), X_OK), 0) << options.nginx << " is not installed (nginx-light)";
    options.configmaps = {{"calvane", "blocked", {{"pods", "true"}}}};
    Result<std::unique_ptr<NginxApiServer>> started = NginxApiServer::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    nginx_ = std::move(*started);
    Result<std::unique_ptr<FakeApiServer>> fake = FakeApiServer::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    fake_->PutConfigMap("calvane", "blocked", {{"pods", "true"}});
  }

  // Builds a client for one server; an empty token sends no Authorization header. A failed build
  // is recorded as a test failure.
  std::unique_ptr<TestHttpsClient> client(const std::string& url, const std::string& ca, const std::string& token) {
    Result<std::unique_ptr<TestHttpsClient>> c = TestHttpsClient::New(url, ca, token);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::unique_ptr<NginxApiServer> nginx_;
  std::unique_ptr<FakeApiServer> fake_;
};

// On a transport error or a body that is not JSON, this records a failure and returns a default
// json::Value, so the calling test keeps running.
json::Value parsed(const Result<TestHttpsClient::Reply>& reply) {
  EXPECT_TRUE(reply);
  Result<json::Value> v = json::Parse(reply ? reply->body : "");
  EXPECT_TRUE(v) << (reply ? reply->body : "");
  return v ? *v : json::Value();
}

TEST_F(NginxApiServerTest, AnswersLikeTheStandIn) {
  auto fast = client(nginx_->URL(), nginx_->CAPem(), nginx_->Token());
  auto fake = client(fake_->URL(), fake_->CAPem(), fake_->Token());
  for (const char* path : {"/api/v1", "/apis", "/apis/example.tembro.io/v1alpha1", "/version"}) {
    Result<TestHttpsClient::Reply> a = fast->Get(path);
    Result<TestHttpsClient::Reply> b = fake->Get(path);
    ASSERT_TRUE(a && b) << path;
    EXPECT_EQ(a->status, 200) << path;
    EXPECT_EQ(a->body, b->body) << path;
  }
  const std::string cm = "/api/v1/namespaces/calvane/configmaps/blocked";
  json::Value fastCm = parsed(fast->Get(cm));
  json::Value fakeCm = parsed(fake->Get(cm));
  // Only the data members of the two configmaps are compared, not the whole objects.
  EXPECT_EQ(*fastCm.AsObject().Find("data"), *fakeCm.AsObject().Find("data"));

  const std::string missing = "/api/v1/namespaces/calvane/configmaps/nope";
  // Not-found and unknown-path answers are compared as parsed JSON, so differences in formatting
  // or key order do not count.
  EXPECT_EQ(parsed(fast->Get(missing)), parsed(fake->Get(missing)));
  EXPECT_EQ(fast->Get(missing)->status, 404);
  EXPECT_EQ(parsed(fast->Get("/no/such/path")), parsed(fake->Get("/no/such/path")));
  // `fast` has made eight requests by now: four discovery paths, the configmap, two for the
  // missing configmap and one for the unknown path. A count of 1 means they all shared one
  // kept-alive connection.
  EXPECT_EQ(fast->ConnectionsOpened(), 1);

  // An empty token sends no Authorization header, and "wrong" sends a bad one. Both must get the
  // same 401 body, each on a fresh client.
  for (std::string token : {"", "wrong"}) {
    Result<TestHttpsClient::Reply> r = client(nginx_->URL(), nginx_->CAPem(), token)->Get(cm);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kUnauthorized);
  }
}

TEST_F(NginxApiServerTest, SatisfiesKubectl) {
  const char* kubectl = std::getenv("CALVANE_KUBECTL");
  if (kubectl == nullptr || *kubectl == '\0') GTEST_SKIP() << "CALVANE_KUBECTL is unset; run through `make test`";
  ASSERT_EQ(::access(kubectl, X_OK), 0) << "CALVANE_KUBECTL names no program: " << kubectl;
  TempDir home;
  const std::string kubeconfig = nginx_->WriteKubeconfig(home.Path());
  const std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=/usr/bin:/bin"};
  Finished got = RunToCompletion({kubectl, "--kubeconfig", kubeconfig, "get", "configmap", "blocked", "-n", "calvane",
                                  "-o", "jsonpath={.data.pods}"},
                                 env);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "true");
  Finished resources = RunToCompletion({kubectl, "--kubeconfig", kubeconfig, "api-resources"}, env);
  EXPECT_EQ(resources.exitCode, 0) << resources.err;
  EXPECT_THAT(resources.out, ::testing::HasSubstr("VirtualMachine"));
}

TEST(NginxApiServerOptionsTest, RefusesTokensItCannotQuote) {
  NginxApiServer::Options options;
  options.token = "a\" b";
  EXPECT_FALSE(NginxApiServer::Start(options));
  options.token = "fine";
  options.nginx = "/nonexistent/nginx";
  EXPECT_FALSE(NginxApiServer::Start(options));
}

}  // namespace
}  // namespace calvane::testing
