// The stand-in servers' own rates: GET of one ConfigMap over kept-alive TLS
// connections, one client per thread. Benchmarks of the product should use
// a server whose rate is far above what they measure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::testing {
namespace {

constexpr char kNamespace[] = "calvane";
constexpr char kName[] = "ormund-calvane-plugin-blocked-resources-list";

struct Endpoint {
  std::string url;
  std::string ca;
  std::string token;
};

// A block list of realistic size: a hundred and twenty entries.
std::map<std::string, std::string> blockList() {
  // Keys are zero-padded to three digits, so the 120 keys are resource000 to resource119 and sort
  // in numeric order.
  std::map<std::string, std::string> data;
  for (int i = 0; i < 120; ++i) data[fmt::format("resource{:03}.vmservice.tembro.io", i)] = "true";
  return data;
}

void getConfigMap(benchmark::State& state, const Endpoint& endpoint) {
  // Each benchmark thread runs this function, so each thread makes and keeps its own client.
  Result<std::unique_ptr<TestHttpsClient>> client = TestHttpsClient::New(endpoint.url, endpoint.ca, endpoint.token);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  const std::string path = fmt::format("/api/v1/namespaces/{}/configmaps/{}", kNamespace, kName);
  // The handshake is not what is measured.
  if (Result<TestHttpsClient::Reply> warm = (*client)->Get(path); !warm || warm->status != 200) {
    const std::string why = warm ? fmt::format("warm-up answered {}: {}", warm->status, warm->body)
                                 : fmt::format("warm-up failed: {}", warm.error().Text());
    state.SkipWithError(why.c_str());
    return;
  }
  // The loop stops at the first failed or non-200 reply and marks the run with an error, so
  // failures do not count as timed requests.
  for (auto _ : state) {
    Result<TestHttpsClient::Reply> reply = (*client)->Get(path);
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? "unexpected status" : reply.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The number of connections the client opened shows whether keep-alive held during the run.
  state.counters["connections"] = static_cast<double>((*client)->ConnectionsOpened());
}

void registerServer(const std::string& name, const Endpoint& endpoint) {
  // Each server gets a single-threaded and an eight-threaded variant. Real time is used because
  // the threads spend their time waiting on the network.
  for (int threads : {1, 8}) {
    // The endpoint is copied into the lambda because the benchmarks run after this function has
    // returned.
    benchmark::RegisterBenchmark(fmt::format("GetConfigMap/{}", name).c_str(),
                                 [endpoint](benchmark::State& state) { getConfigMap(state, endpoint); })
        ->Threads(threads)
        ->UseRealTime()
        ->MinTime(2.0);
  }
}

}  // namespace
}  // namespace calvane::testing

int main(int argc, char** argv) {
  using namespace calvane::testing;
  using calvane::Result;
  benchmark::Initialize(&argc, argv);

  Result<std::unique_ptr<FakeApiServer>> fake = FakeApiServer::Start();
  if (!fake) {
    fmt::print(stderr, "stand-in API server: {}\n", fake.error().Text());
    return 1;
  }
  (*fake)->PutConfigMap(kNamespace, kName, blockList());
  // The ConfigMap is stored before the benchmarks are registered, so the warm-up GET finds it.
  registerServer("stand-in", {(*fake)->URL(), (*fake)->CAPem(), (*fake)->Token()});

  std::unique_ptr<NginxApiServer> nginx;
  NginxApiServer::Options options;
  options.configmaps = {{kNamespace, kName, blockList()}};
  options.workers = 2;  // one per core of the machines this runs on
  // nginx is measured only when its binary at options.nginx is executable. Otherwise only the fake
  // server is benchmarked.
  if (::access(options.nginx.c_str(), X_OK) == 0) {
    Result<std::unique_ptr<NginxApiServer>> started = NginxApiServer::Start(options);
    if (!started) {
      fmt::print(stderr, "nginx: {}\n", started.error().Text());
      return 1;
    }
    // nginx is kept alive in this unique_ptr until main returns, past RunSpecifiedBenchmarks,
    // which still uses it.
    nginx = std::move(*started);
    registerServer("nginx", {nginx->URL(), nginx->CAPem(), nginx->Token()});
  } else {
    fmt::print(stderr, "{} is not installed (nginx-light): measuring the stand-in only\n", options.nginx);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
