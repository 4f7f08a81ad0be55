/*
 * Runs the discovery-backed mapper against a local test API server and checks both its answers and
 * how many requests reach each discovery path. Each TEST_F starts a new server and a mapper that
 * has fetched nothing. The other tests start their own server when they need a different token,
 * resource set or request bound. Request counts are the main evidence that a completed fetch is
 * kept, that a failed one is retried, and that concurrent callers share one fetch.
 */
#include "src/kube/cached_mapper.h"

#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/api_status.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/client_options.h"
#include "src/kube/kube_test_util.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::kube {
namespace {

using calvane::testing::FakeApiServer;
using calvane::testing::Fault;
using ::testing::HasSubstr;
using testing::TempDir;

// Fault that answers with the given HTTP status and reason InternalError, with no delay and the
// connection kept; the status comes back to callers as the error's ApiStatus code.
Fault failWith(int status) {
  return Fault{.status = status, .reason = "InternalError", .delay = {}, .dropConnection = false};
}

// Flattens a resolution into one comparable string, "group/version/resource/kind" or "error: "
// plus the error text; the core group is empty, so Pod v1 gives "/v1/pods/Pod" with a leading
// slash.
std::string resolve(CachedMapper& mapper, std::string_view group, std::string_view kind, std::string_view version) {
  Result<RESTMapping> m = mapper.RESTMappingFor(group, kind, version);
  if (!m) return "error: " + m.error().Text();
  return fmt::format("{}/{}/{}/{}", m->group, m->version, m->resource, m->kind);
}

// A stand-in server and a mapper that has fetched nothing yet.
class CachedMapperTest : public ::testing::Test {
 protected:
  // The mapper gets the server's own URL, CA and token, so TLS verification and bearer
  // authentication succeed; a failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(
        ClientConfig{.host = server_->URL(), .caData = server_->CAPem(), .bearerToken = server_->Token()});
    ASSERT_TRUE(mapper) << mapper.error().Text();
    mapper_ = std::move(*mapper);
  }

  // The qualified call reaches the free function, which this member's name hides inside the class.
  std::string resolve(std::string_view group, std::string_view kind, std::string_view version) {
    return kube::resolve(*mapper_, group, kind, version);
  }

  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<CachedMapper> mapper_;
};

// Widget is served in v1 and v1alpha1 with v1 preferred, and Gadget only in v1alpha1, so an empty
// version gives Widget's v1 and Gadget's v1alpha1, while an explicit Gadget v1 misses. A miss with
// a version names "group/version" (just "v1" for core), and without one names the group. Kinds
// match case-sensitively, so "pod" misses.
TEST_F(CachedMapperTest, ResolvesExactlyWithPreferredVersionOnlyForAnEmptyVersion) {
  // With no path, RequestCount counts every request, so zero shows New sent nothing.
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
  // Rounds two and three, misses included, must be answered from the kept table, which the counts
  // below check.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(resolve(c.group, c.kind, c.version), c.want) << c.group << " " << c.kind;
  }
  // One fetch for all of them, misses included: a completed fetch is final.
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
  // The core list and each group version are read once, including the non-preferred v1alpha1.
  EXPECT_EQ(server_->RequestCount("/api"), 1);
  EXPECT_EQ(server_->RequestCount("/apis/example.tembro.io/v1alpha1"), 1);
}

// A 500 on one group version drops only that version's resources; Gadget lived only there, so it
// misses even with no version given, while Widget still resolves through v1.
TEST_F(CachedMapperTest, GroupVersionThatFailsIsLeftOut) {
  server_->InjectFault("/apis/example.tembro.io/v1alpha1", failWith(500));
  EXPECT_EQ(resolve("example.tembro.io", "Gadget", ""),
            "error: no matches for kind \"Gadget\" in group \"example.tembro.io\"");
  EXPECT_EQ(resolve("example.tembro.io", "Widget", "v1alpha1"),
            "error: no matches for kind \"Widget\" in version \"example.tembro.io/v1alpha1\"");
  EXPECT_EQ(resolve("example.tembro.io", "Widget", ""), "example.tembro.io/v1/widgets/Widget");
  EXPECT_EQ(resolve("apps", "Deployment", "v1"), "apps/v1/deployments/Deployment");
  // The group list was read once, so the fetch counted as completed despite the failed version.
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
}

// Each of the first two resolutions makes one /apis request that fails with 503, and the third
// succeeds.
TEST_F(CachedMapperTest, FetchesAgainOnlyUntilAFetchCompletes) {
  server_->InjectFault("/apis", failWith(503), 2);
  for (int i = 0; i < 2; ++i) {
    Result<RESTMapping> m = mapper_->RESTMappingFor("apps", "Deployment", "v1");
    ASSERT_FALSE(m);
    // The error still carries the server's ApiStatus, so status tests such as IsNotFound keep
    // working on what the mapper returns.
    ASSERT_NE(m.error().Find<ApiStatus>(), nullptr) << "the group list's own error, unchanged";
    EXPECT_EQ(m.error().Find<ApiStatus>()->code, 503);
  }
  EXPECT_EQ(server_->RequestCount("/apis"), 2);
  EXPECT_EQ(resolve("apps", "Deployment", "v1"), "apps/v1/deployments/Deployment");
  EXPECT_EQ(server_->RequestCount("/apis"), 3);

  // Completed: misses no longer fetch, and neither do server failures.
  server_->InjectFault("/apis", failWith(503), 5);
  // After a completed fetch, a miss is final and the five injected failures are never reached: the
  // count stays at three.
  EXPECT_THAT(resolve("apps", "NewKind", "v1"), HasSubstr("no matches"));
  EXPECT_EQ(resolve("batch", "Job", "v1"), "batch/v1/jobs/Job");
  EXPECT_EQ(server_->RequestCount("/apis"), 3);
}

// All 8 threads start while the one /apis request is delayed 200 ms; they wait on the fetch lock
// and then read the table it published, so 1600 resolutions cost one group-list request.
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
        // The resource is checked as well as success, so a wrong mapping would also lower the
        // count.
        if (m && (m->resource == "deployments" || m->resource == "gadgets")) ++resolved;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(resolved.load(), 8 * 200);
  EXPECT_EQ(server_->RequestCount("/apis"), 1);
}

// Service-account tokens are projected into the pod and rotated there (hourly),
// and a kubeconfig may name a token file for the same reason. The mapper is
// made at start-up but may fetch discovery much later: that fetch must
// present the token current then, not the one read at start-up.
TEST(CachedMapperTokenTest, FetchUsesTheTokenCurrentAtFetchTime) {
  // One server serves both cases, and each case sets the token it accepts.
  Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
  ASSERT_TRUE(started) << started.error().Text();
  FakeApiServer& server = **started;
  // The port follows the URL's last colon; the in-cluster sources take host and port apart.
  const std::string port = server.URL().substr(server.URL().rfind(':') + 1);

  struct Case {
    std::string name;
    std::function<ConfigSources(const TempDir&)> sources;
  } cases[] = {
      {"in-cluster service account",
       [&](const TempDir& dir) {
         // Home names a directory with no .kube/config and no kubeconfig is given, so the
         // kubeconfig step finds nothing and loading falls back to the in-cluster sources.
         dir.Write("sa/ca.crt", server.CAPem());
         ConfigSources s;
         s.home = dir.Path("home");
         s.serviceHost = "127.0.0.1";
         s.servicePort = port;
         s.tokenPath = dir.Path("sa/token");
         s.caPath = dir.Path("sa/ca.crt");
         return s;
       }},
      {"kubeconfig tokenFile",
       [&](const TempDir& dir) {
         dir.Write("ca.crt", server.CAPem());
         // The CA and token paths are relative and sit beside the kubeconfig in the same
         // directory. The doubled braces print as a literal YAML flow mapping.
         dir.Write("kubeconfig", fmt::format("apiVersion: v1\n"
                                             "kind: Config\n"
                                             "clusters:\n"
                                             "- name: c\n"
                                             "  cluster:\n"
                                             "    server: {}\n"
                                             "    certificate-authority: ca.crt\n"
                                             "users:\n"
                                             "- name: u\n"
                                             "  user:\n"
                                             "    tokenFile: sa/token\n"
                                             "contexts:\n"
                                             "- name: x\n"
                                             "  context: {{cluster: c, user: u}}\n"
                                             "current-context: x\n",
                                             server.URL()));
         ConfigSources s;
         s.kubeconfig = dir.Path("kubeconfig");
         // This names a file that is never written, so only the kubeconfig's tokenFile supplies
         // the token here.
         s.tokenPath = dir.Path("no-service-account");
         return s;
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A different start token per case, so the second case cannot pass on the first case's token.
    const std::string startToken = fmt::format("start-up-token-{}", round++);
    server.SetToken(startToken);
    // The token is written with a trailing newline, and the requests below pass only if the client
    // reads the file into a usable token.
    dir.Write("sa/token", startToken + "\n");
    Result<ClientConfig> config = LoadClientConfig(c.sources(dir));
    ASSERT_TRUE(config) << config.error().Text();
    Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(*config);
    ASSERT_TRUE(mapper) << mapper.error().Text();

    // The token expires and the kubelet (or whoever writes the file) puts the
    // new one in place, before the first item reaches the mapper.
    const std::string rotated = startToken + "-rotated";
    // From here on the server expects the rotated token, so the fetch passes only if it reads the
    // file again rather than reusing the start-up value.
    server.SetToken(rotated);
    dir.Write("sa/token", rotated + "\n");

    // This first resolution is what triggers the fetch, after the rotation.
    Result<RESTMapping> m = (*mapper)->RESTMappingFor("apps", "Deployment", "v1");
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->resource, "deployments");
  }
}

// An aggregated API that hangs (its server is down, its service has no
// endpoints) typically serves several group versions. Each of them must cost
// the first fetch at most the one request bound, and every caller waiting on
// that fetch no more than that.
TEST(CachedMapperHungGroupTest, HungAggregatedAPICostsOneBoundAltogether) {
  using calvane::testing::FakeResource;
  // metrics.example serves NodeMetrics in three versions, and all three are made to hang below.
  FakeApiServer::Options options;
  options.resources = {
      {.group = "", .version = "v1", .kind = "Pod", .plural = "pods"},
      {.group = "", .version = "v1", .kind = "ConfigMap", .plural = "configmaps"},
      {.group = "apps", .version = "v1", .kind = "Deployment", .plural = "deployments"},
      {.group = "apps", .version = "v1", .kind = "StatefulSet", .plural = "statefulsets"},
      {.group = "batch", .version = "v1", .kind = "Job", .plural = "jobs"},
      {.group = "batch", .version = "v1", .kind = "CronJob", .plural = "cronjobs"},
      {.group = "metrics.example", .version = "v1beta1", .kind = "NodeMetrics", .plural = "nodes"},
      {.group = "metrics.example", .version = "v1beta2", .kind = "NodeMetrics", .plural = "nodes"},
      {.group = "metrics.example", .version = "v1", .kind = "NodeMetrics", .plural = "nodes"},
      {.group = "example.tembro.io", .version = "v1", .kind = "Widget", .plural = "widgets"},
      {.group = "example.tembro.io", .version = "v1alpha1", .kind = "Gadget", .plural = "gadgets"},
  };
  Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start(options);
  ASSERT_TRUE(started) << started.error().Text();
  FakeApiServer& server = **started;
  // A 35-second delay on each version is far beyond the 2-second bound, so only the bound ends
  // those reads.
  for (std::string_view version : {"v1beta1", "v1beta2", "v1"}) {
    server.InjectFault(fmt::format("/apis/metrics.example/{}", version),
                       Fault{.status = 0, .reason = "", .delay = std::chrono::seconds(35), .dropConnection = false});
  }
  // The bound reaches the mapper through NewCachedMapper's RequestOptions; it limits each request
  // and the fetch as a whole.
  constexpr std::chrono::milliseconds kBound{2000};
  RequestOptions requestOptions;
  requestOptions.timeout = kBound;
  Result<std::unique_ptr<CachedMapper>> mapper = NewCachedMapper(
      ClientConfig{.host = server.URL(), .caData = server.CAPem(), .bearerToken = server.Token()}, requestOptions);
  ASSERT_TRUE(mapper) << mapper.error().Text();

  struct Want {
    std::string group, kind, version, resource;
  };
  const std::vector<Want> wants = {
      {"", "Pod", "v1", "pods"},
      {"", "ConfigMap", "v1", "configmaps"},
      {"apps", "Deployment", "v1", "deployments"},
      {"apps", "StatefulSet", "v1", "statefulsets"},
      {"batch", "Job", "v1", "jobs"},
      {"batch", "CronJob", "v1", "cronjobs"},
      {"example.tembro.io", "Widget", "", "widgets"},
      {"example.tembro.io", "Gadget", "v1alpha1", "gadgets"},
  };
  // Each thread writes only its own slot, so the vectors need no lock.
  std::vector<std::string> got(wants.size());
  std::vector<std::chrono::milliseconds> took(wants.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      Result<RESTMapping> m = (*mapper)->RESTMappingFor(wants[i].group, wants[i].kind, wants[i].version);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      got[i] = m ? m->resource : "error: " + m.error().Text();
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < wants.size(); ++i) {
    // The limit is 4000 ms, while three hung versions read one after another would take about 6000
    // ms; parallel reads keep every caller near one 2000 ms bound.
    EXPECT_EQ(got[i], wants[i].resource) << wants[i].kind;
    // Three hung lists read one after another would take three bounds.
    EXPECT_LT(took[i], 2 * kBound) << wants[i].kind << " waited " << took[i].count() << " ms";
  }
  // The hung group versions are left out, as failed ones are, and the fetch
  // counts as completed: nothing is fetched again.
  EXPECT_THAT(resolve(**mapper, "metrics.example", "NodeMetrics", "v1"), HasSubstr("no matches"));
  // One request per hung version shows the fetch was not redone after they were left out.
  EXPECT_EQ(server.RequestCount("/apis"), 1);
  EXPECT_EQ(server.RequestCount("/apis/metrics.example/v1"), 1);
}

// The address is parsed in New, so a malformed host fails there before any request is made.
TEST(CachedMapperNewTest, RefusesAnUnusableServerAddress) {
  Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(ClientConfig{.host = "not a url"});
  ASSERT_FALSE(mapper);
  EXPECT_THAT(mapper.error().Text(), HasSubstr("invalid API server address"));
}

}  // namespace
}  // namespace calvane::kube
