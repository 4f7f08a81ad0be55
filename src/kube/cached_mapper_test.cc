#include "src/kube/cached_mapper.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/api_status.h"
#include "src/kube/client_options.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::kube {
namespace {

using calvane::testing::FakeApiServer;
using calvane::testing::Fault;
using ::testing::HasSubstr;

Fault failWith(int status) {
  return Fault{.status = status, .reason = "InternalError", .delay = {}, .dropConnection = false};
}

// A stand-in server and a mapper that has fetched nothing yet.
class CachedMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(
        ClientConfig{.host = server_->URL(), .caData = server_->CAPem(), .bearerToken = server_->Token()});
    ASSERT_TRUE(mapper) << mapper.error().Text();
    mapper_ = std::move(*mapper);
  }

  std::string resolve(std::string_view group, std::string_view kind, std::string_view version) {
    Result<RESTMapping> m = mapper_->RESTMappingFor(group, kind, version);
    if (!m) return "error: " + m.error().Text();
    return fmt::format("{}/{}/{}/{}", m->group, m->version, m->resource, m->kind);
  }

  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<CachedMapper> mapper_;
};

TEST_F(CachedMapperTest, ResolvesExactlyWithPreferredVersionOnlyForAnEmptyVersion) {
  EXPECT_EQ(server_->RequestCount(), 0) << "New fetches nothing";
  struct Case {
    std::string group, kind, version, want;
  } cases[] = {
      {"", "Pod", "v1", "/v1/pods/Pod"},
      {"apps", "Deployment", "v1", "apps/v1/deployments/Deployment"},
      {"example.tembro.io", "Widget", "v1", "example.tembro.io/v1/widgets/Widget"},
      {"example.tembro.io", "Widget", "v1alpha1", "example.tembro.io/v1alpha1/widgets/Widget"},
      {"example.tembro.io", "Widget", "", "example.tembro.io/v1/widgets/Widget"},
      {"example.tembro.io", "Gadget", "", "example.tembro.io/v1alpha1/gadgets/Gadget"},
      {"example.tembro.io", "Gadget", "v1",
       "error: no matches for kind \"Gadget\" in version \"example.tembro.io/v1\""},
      {"example.tembro.io", "Widget", "v2",
       "error: no matches for kind \"Widget\" in version \"example.tembro.io/v2\""},
      {"apps", "Foo", "v1", "error: no matches for kind \"Foo\" in version \"apps/v1\""},
      {"nope.example", "Foo", "", "error: no matches for kind \"Foo\" in group \"nope.example\""},
      {"", "pod", "v1", "error: no matches for kind \"pod\" in version \"v1\""},
      // Subresources are not resources of their own, whatever kind they name.
      {"", "Eviction", "v1", "error: no matches for kind \"Eviction\" in version \"v1\""},
      {"policy", "Eviction", "v1beta1", "error: no matches for kind \"Eviction\" in version \"policy/v1beta1\""},
      {"autoscaling", "Scale", "v1", "error: no matches for kind \"Scale\" in version \"autoscaling/v1\""},
      {"", "PodExecOptions", "v1", "error: no matches for kind \"PodExecOptions\" in version \"v1\""},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(resolve(c.group, c.kind, c.version), c.want) << c.group << " " << c.kind;
  }
  // One fetch for all of them, misses included: a completed fetch is final.
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
  EXPECT_EQ(server_->RequestCount("/api"), 1);
  EXPECT_EQ(server_->RequestCount("/apis/example.tembro.io/v1alpha1"), 1);
}

TEST_F(CachedMapperTest, GroupVersionThatFailsIsLeftOut) {
  server_->InjectFault("/apis/example.tembro.io/v1alpha1", failWith(500));
  EXPECT_EQ(resolve("example.tembro.io", "Gadget", ""),
            "error: no matches for kind \"Gadget\" in group \"example.tembro.io\"");
  EXPECT_EQ(resolve("example.tembro.io", "Widget", "v1alpha1"),
            "error: no matches for kind \"Widget\" in version \"example.tembro.io/v1alpha1\"");
  EXPECT_EQ(resolve("example.tembro.io", "Widget", ""), "example.tembro.io/v1/widgets/Widget");
  EXPECT_EQ(resolve("apps", "Deployment", "v1"), "apps/v1/deployments/Deployment");
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
}

TEST_F(CachedMapperTest, FetchesAgainOnlyUntilAFetchCompletes) {
  server_->InjectFault("/apis", failWith(503), 2);
  for (int i = 0; i < 2; ++i) {
    Result<RESTMapping> m = mapper_->RESTMappingFor("apps", "Deployment", "v1");
    ASSERT_FALSE(m);
    ASSERT_NE(m.error().Find<ApiStatus>(), nullptr) << "the group list's own error, unchanged";
    EXPECT_EQ(m.error().Find<ApiStatus>()->code, 503);
  }
  EXPECT_EQ(server_->RequestCount("/apis"), 2);
  EXPECT_EQ(resolve("apps", "Deployment", "v1"), "apps/v1/deployments/Deployment");
  EXPECT_EQ(server_->RequestCount("/apis"), 3);

  // Completed: misses no longer fetch, and neither do server failures.
  server_->InjectFault("/apis", failWith(503), 5);
  EXPECT_THAT(resolve("apps", "NewKind", "v1"), HasSubstr("no matches"));
  EXPECT_EQ(resolve("batch", "Job", "v1"), "batch/v1/jobs/Job");
  EXPECT_EQ(server_->RequestCount("/apis"), 3);
}

TEST_F(CachedMapperTest, ConcurrentFirstResolutionsShareOneFetch) {
  // The group list answers slowly, so every thread arrives during the fetch.
  server_->InjectFault(
      "/apis", Fault{.status = 0, .reason = "", .delay = std::chrono::milliseconds(200), .dropConnection = false});
  std::vector<std::thread> threads;
  std::atomic<int> resolved{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Result<RESTMapping> m = t % 2 == 0 ? mapper_->RESTMappingFor("apps", "Deployment", "v1")
                                           : mapper_->RESTMappingFor("example.tembro.io", "Gadget", "");
        if (m && (m->resource == "deployments" || m->resource == "gadgets")) ++resolved;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(resolved.load(), 8 * 200);
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
}

TEST(CachedMapperNewTest, RefusesAnUnusableServerAddress) {
  Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(ClientConfig{.host = "not a url"});
  ASSERT_FALSE(mapper);
  EXPECT_THAT(mapper.error().Text(), HasSubstr("invalid API server address"));
}

}  // namespace
}  // namespace calvane::kube
