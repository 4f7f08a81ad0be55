// A real Kubernetes client against the stand-in: if kubectl accepts its TLS,
// token, discovery, ConfigMaps and Status bodies, so will the product's own
// client. kubectl comes from CALVANE_KUBECTL (`make test` sets it).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/json/json.h"
#include "test/tools/fake_apiserver/child_process.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::testing {
namespace {

class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* kubectl = std::getenv("CALVANE_KUBECTL");
    // `make test` always names one; only a hand-run ctest may leave it unset.
    if (kubectl == nullptr || *kubectl == '\0') {
      GTEST_SKIP() << "CALVANE_KUBECTL is unset; run through `make test` to check the stand-in API server "
                      "against kubectl";
    }
    ASSERT_EQ(::access(kubectl, X_OK), 0) << "CALVANE_KUBECTL names no program: " << kubectl;
    kubectl_ = kubectl;
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    kubeconfig_ = server_->WriteKubeconfig(home_.Path());
    ASSERT_FALSE(kubeconfig_.empty());
  }

  // kubectl with a private home (its discovery cache lives there) and no
  // proxy settings from the caller's environment.
  Finished kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {kubectl_, "--kubeconfig", kubeconfig_});
    return RunToCompletion(args, {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin"});
  }

  std::string kubectl_;
  TempDir home_;
  std::unique_ptr<FakeApiServer> server_;
  std::string kubeconfig_;
};

TEST_F(KubectlTest, ApiResourcesListsPreferredVersionsOfEveryGroup) {
  const Finished run = kubectl({"api-resources"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // NAME SHORTNAMES APIVERSION NAMESPACED KIND, one resource a line.
  for (const char* line : {
           R"(configmaps\s+cm\s+v1\s+true\s+ConfigMap)",
           R"(namespaces\s+ns\s+v1\s+false\s+Namespace)",
           R"(persistentvolumeclaims\s+pvc\s+v1\s+true\s+PersistentVolumeClaim)",
           R"(deployments\s+deploy\s+apps/v1\s+true\s+Deployment)",
           R"(cronjobs\s+cj\s+batch/v1\s+true\s+CronJob)",
           R"(widgets\s+wd\s+example\.tembro\.io/v1\s+true\s+Widget)",
           R"(gadgets\s+example\.tembro\.io/v1alpha1\s+true\s+Gadget)",
           R"(virtualmachines\s+vm\s+vmservice\.tembro\.io/v1alpha1\s+true\s+VirtualMachine)",
       }) {
    EXPECT_THAT(run.out, ::testing::ContainsRegex(line));
  }
  // Subresources are not resources of their own.
  EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("pods/status")));
  EXPECT_GE(server_->RequestCount("/apis/example.tembro.io/v1alpha1"), 1);
}

TEST_F(KubectlTest, GetsAndCreatesConfigMaps) {
  server_->PutConfigMap("calvane", "blocked", {{"pods", "true"}, {"jobs.batch", "false"}});
  Finished got = kubectl({"get", "configmap", "blocked", "-n", "calvane", "-o", "json"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  Result<json::Value> object = json::Parse(got.out);
  ASSERT_TRUE(object) << got.out;
  EXPECT_EQ(json::Parse(*server_->ConfigMapJSON("calvane", "blocked")).value(), *object);

  Finished created = kubectl({"create", "configmap", "made", "-n", "calvane", "--from-literal=a=b"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out, "configmap/made created\n");
  EXPECT_EQ(server_->ConfigMapData("calvane", "made"), (std::map<std::string, std::string>{{"a", "b"}}));

  Finished again = kubectl({"create", "configmap", "made", "-n", "calvane", "--from-literal=a=c"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_THAT(again.err,
              ::testing::HasSubstr(R"(Error from server (AlreadyExists): configmaps "made" already exists)"));
  EXPECT_EQ(server_->ConfigMapData("calvane", "made"), (std::map<std::string, std::string>{{"a", "b"}}));

  Finished table = kubectl({"get", "configmaps", "-n", "calvane"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_THAT(table.out, ::testing::HasSubstr("\nblocked "));
  EXPECT_THAT(table.out, ::testing::HasSubstr("\nmade "));
}

TEST_F(KubectlTest, WatchesAConfigMapUntilTheServerEndsTheWatch) {
  server_->PutConfigMap("calvane", "blocked", {{"pods", "true"}});
  // kubectl asks the server to end the watch after the request timeout.
  Finished watched;
  std::thread watcher([&] {
    watched = kubectl({"get", "configmap", "blocked", "-n", "calvane", "-w", "-o", "json", "--request-timeout=3s"});
  });
  // Its watch (or its list, from whose version the watch replays what
  // changed since) has begun.
  for (int i = 0; i < 1000 && server_->RequestCount("/api/v1/namespaces/calvane/configmaps") < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->PutConfigMap("calvane", "blocked", {{"pods", "false"}});
  server_->PutConfigMap("calvane", "other", {{"pods", "other"}});
  server_->DeleteConfigMap("calvane", "blocked");
  watcher.join();
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  // The object as listed, as modified, and as deleted; nothing of the other.
  EXPECT_THAT(watched.out, ::testing::ContainsRegex(R"("pods": "true"(.|\n)*"pods": "false"(.|\n)*"pods": "false")"));
  EXPECT_THAT(watched.out, ::testing::Not(::testing::HasSubstr("other")));
}

TEST_F(KubectlTest, UnderstandsFailureStatuses) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", "configmap", "nope", "-n", "calvane"}, R"(Error from server (NotFound): configmaps "nope" not found)"},
      {{"--token", "wrong", "get", "configmap", "x"}, "error: You must be logged in to the server (Unauthorized)"},
  };
  for (const auto& c : cases) {
    const Finished run = kubectl(c.args);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.err));
  }

  server_->InjectFault("/api/v1/namespaces/calvane/configmaps/x", Fault{.status = 403, .reason = "Forbidden"});
  Finished forbidden = kubectl({"get", "configmap", "x", "-n", "calvane"});
  EXPECT_NE(forbidden.exitCode, 0);
  EXPECT_THAT(forbidden.err, ::testing::HasSubstr("Error from server (Forbidden)"));
}

}  // namespace
}  // namespace calvane::testing
