// What a call to the cluster costs: loading the configuration from unchanged
// files, and a GET of a ConfigMap over a pooled or a fresh connection, at
// concurrency 1 and 8, against the stand-in API server and against nginx
// serving the same documents (so the server's own speed is visible), beside
// a bare keep-alive client (one connection per thread, no client layers)
// measuring each server alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "src/kube/api_client.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/client_options.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::kube {
namespace {

using calvane::testing::FakeApiServer;
using calvane::testing::NginxApiServer;
using calvane::testing::TestHttpsClient;

constexpr char kNs[] = "calvane";
constexpr char kName[] = "ormund-calvane-plugin-blocked-resources-list";
constexpr char kPath[] = "/api/v1/namespaces/calvane/configmaps/ormund-calvane-plugin-blocked-resources-list";

struct Server {
  std::string url, ca, token;
};

// Made by main before any benchmark runs; live until exit.
FakeApiServer* fake_server = nullptr;
NginxApiServer* nginx_server = nullptr;
std::string config_dir;
ConfigSources* config_sources = nullptr;

Server serverFor(int which) {
  if (which == 0) return {fake_server->URL(), fake_server->CAPem(), fake_server->Token()};
  return {nginx_server->URL(), nginx_server->CAPem(), nginx_server->Token()};
}

void BM_LoadConfigUnchangedFiles(benchmark::State& state) {
  for (auto _ : state) {
    Result<ClientConfig> config = LoadClientConfig(*config_sources);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadConfigUnchangedFiles);

// Arg 0: server (0 stand-in, 1 nginx); arg 1: 1 pooled connections, 0 fresh.
void BM_GetConfigMap(benchmark::State& state) {
  if (state.range(0) == 1 && nginx_server == nullptr) {
    state.SkipWithError("nginx is not available");
    return;
  }
  Server s = serverFor(static_cast<int>(state.range(0)));
  RequestOptions options;
  options.reuseConnections = state.range(1) == 1;
  ClientConfig config{.host = s.url, .caData = s.ca, .bearerToken = s.token};
  for (auto _ : state) {
    // A client per call, as the plug-in makes them.
    Result<std::unique_ptr<ApiClient>> client = NewApiClient(config, options);
    if (!client) {
      state.SkipWithError(client.error().Text().c_str());
      break;
    }
    Result<ConfigMap> got = (*client)->GetConfigMap(kNs, kName);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetConfigMap)
    ->ArgNames({"nginx", "pooled"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The server alone: one keep-alive connection per thread, no client layers.
void BM_ServerOwnRate(benchmark::State& state) {
  if (state.range(0) == 1 && nginx_server == nullptr) {
    state.SkipWithError("nginx is not available");
    return;
  }
  Server s = serverFor(static_cast<int>(state.range(0)));
  Result<std::unique_ptr<TestHttpsClient>> client = TestHttpsClient::New(s.url, s.ca, s.token);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    Result<TestHttpsClient::Reply> reply = (*client)->Get(kPath);
    if (!reply || reply->status != 200) {
      state.SkipWithError("the server did not answer 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerOwnRate)->ArgName("nginx")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace calvane::kube

int main(int argc, char** argv) {
  using namespace calvane::kube;
  benchmark::Initialize(&argc, argv);
  std::map<std::string, std::string> data;
  for (int i = 0; i < 120; ++i) data.emplace("resource" + std::to_string(i) + ".example.tembro.io", "true");

  auto fake = calvane::testing::FakeApiServer::Start();
  if (!fake) {
    std::fprintf(stderr, "stand-in API server: %s\n", fake.error().Text().c_str());
    return 1;
  }
  fake_server = fake->release();
  fake_server->PutConfigMap(kNs, kName, data);

  calvane::testing::NginxApiServer::Options nginxOptions;
  nginxOptions.configmaps.push_back({kNs, kName, data});
  nginxOptions.workers = 2;
  if (auto nginx = calvane::testing::NginxApiServer::Start(nginxOptions)) {
    nginx_server = nginx->release();
  } else {
    std::fprintf(stderr, "nginx stand-in not available: %s\n", nginx.error().Text().c_str());
  }

  std::string pattern = "/tmp/kube-bench-XXXXXX";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    pattern = std::string(tmp) + "/kube-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  config_dir = pattern;
  config_sources = new ConfigSources;
  config_sources->kubeconfig = fake_server->WriteKubeconfig(config_dir);
  // Parses are trusted only once the file's times are safely in the past.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete nginx_server;
  delete fake_server;
  std::error_code ignored;
  std::filesystem::remove_all(config_dir, ignored);
  return 0;
}
