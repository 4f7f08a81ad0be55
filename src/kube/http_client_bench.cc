// The HTTP client against the stand-in API server running as a process of
// its own (so this process's CPU is the client's alone): a bare pooled GET of
// the block list beside the same GET through the API client, made per call
// as the plug-in makes it (with and without loading the configuration), at
// concurrency 1, 8 and 64 with CPU per request; and, with --memory, what each
// pooled TLS connection holds.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/json/json.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/client_options.h"
#include "src/kube/http_client.h"
#include "src/kube/http_response_parser.h"

extern char** environ;

namespace calvane::kube {
namespace {

constexpr char kPath[] = "/api/v1/namespaces/calvane/configmaps/ormund-calvane-plugin-blocked-resources-list";

// Set by main before any benchmark runs.
ClientConfig* server_config = nullptr;
ServerURL* server_url = nullptr;
ConfigSources* config_sources = nullptr;

std::string headerBlock() {
  return fmt::format("Accept: application/json\r\nUser-Agent: calvane-plugin\r\nAuthorization: Bearer {}\r\n",
                     server_config->bearerToken);
}

Endpoint ownEndpoint() { return Endpoint{.server = *server_url, .caPem = server_config->caData}; }

void BM_BarePooledGet(benchmark::State& state) {
  Result<HttpClient> client = HttpClient::New(ownEndpoint(), RequestOptions{});
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  const std::string headers = headerBlock();
  for (auto _ : state) {
    Result<HttpResponse> r = client->Do("GET", kPath, headers, "");
    if (!r || r->status != 200) {
      state.SkipWithError("the GET failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePooledGet)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MeasureProcessCPUTime();

// Arg 0: 1 loads the configuration from the kubeconfig first, as every
// call of the plug-in does.
void BM_ApiClientGet(benchmark::State& state) {
  const bool load = state.range(0) == 1;
  for (auto _ : state) {
    Result<ClientConfig> config = load ? LoadClientConfig(*config_sources) : Result<ClientConfig>(*server_config);
    Result<std::unique_ptr<ApiClient>> client =
        config ? ApiClient::New(*config) : Result<std::unique_ptr<ApiClient>>(std::unexpected(config.error()));
    Result<ConfigMap> got = client ? (*client)->GetConfigMap("calvane", "ormund-calvane-plugin-blocked-resources-list")
                                   : Result<ConfigMap>(std::unexpected(client.error()));
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiClientGet)
    ->ArgName("load_config")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The parts of the API client's GET beyond the bare GET: making the client,
// and decoding the answer.
void BM_NewApiClient(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::unique_ptr<ApiClient>> client = ApiClient::New(*server_config);
    if (!client) {
      state.SkipWithError(client.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_NewApiClient);

void BM_DecodeAnswer(benchmark::State& state) {
  Result<HttpClient> client = HttpClient::New(ownEndpoint(), RequestOptions{});
  Result<HttpResponse> r = client ? client->Do("GET", kPath, headerBlock(), "") : Result<HttpResponse>();
  if (!r) {
    state.SkipWithError("the GET failed");
    return;
  }
  for (auto _ : state) {
    Result<json::Value> doc = json::Parse(r->body);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DecodeAnswer);

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Opens `n` connections, each after one GET, and keeps them as the pool
// would; prints the resident and heap growth per connection.
int measureMemory(int n) {
  std::vector<std::unique_ptr<HttpConnection>> conns;
  Result<std::unique_ptr<TlsContext>> tls = TlsContext::New(
      TlsSettings{.caPem = server_config->caData, .serverName = server_url->host, .resumeSessions = true});
  if (!tls) return 1;
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n{}\r\n", kPath, server_url->host, server_url->port, headerBlock());
  auto openOne = [&]() -> bool {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Result<std::unique_ptr<HttpConnection>> c =
        HttpConnection::Open(ConnectTarget{.host = server_url->host, .port = server_url->port}, tls->get(), deadline);
    if (!c || !(*c)->Write(request, deadline)) return false;
    HttpResponseParser parser(kMaxResponseBytes);
    char buf[16384];
    while (!parser.Done()) {
      Result<std::size_t> got = (*c)->Read(buf, sizeof buf, deadline);
      if (!got || *got == 0 || !parser.Feed(std::string_view(buf, *got))) return false;
    }
    conns.push_back(std::move(*c));
    return true;
  };
  // Libraries and one connection first, so that only what each further
  // connection adds is counted.
  if (!openOne()) return 1;
  long rssBefore = rssKib();
  std::size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < n; ++i) {
    if (!openOne()) return 1;
  }
  long rssAfter = rssKib();
  std::size_t heapAfter = mallinfo2().uordblks;
  fmt::print("{:3} idle pooled TLS connections: resident +{:.1f} KiB, heap +{:.1f} KiB per connection\n", n,
             static_cast<double>(rssAfter - rssBefore) / n, static_cast<double>(heapAfter - heapBefore) / 1024.0 / n);
  return 0;
}

}  // namespace
}  // namespace calvane::kube

int main(int argc, char** argv) {
  using namespace calvane::kube;
  bool memory = argc > 1 && std::string_view(argv[1]) == "--memory";

  std::string dir = std::filesystem::temp_directory_path() / "calvane-http-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::string data;
  for (int i = 0; i < 120; ++i) data += fmt::format("resource{}.example.tembro.io=true\n", i);
  std::ofstream(dir + "/cm") << data;
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = CALVANE_FAKE_APISERVER_PROGRAM;
  std::string cm = "calvane/ormund-calvane-plugin-blocked-resources-list=" + dir + "/cm";
  const char* args[] = {program.c_str(), "--kubeconfig-dir", dir.c_str(), "--configmap", cm.c_str(), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, program.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) return 1;
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  std::string kubeconfig = line.substr(line.find(' ') + 1);
  ConfigSources sources;
  sources.kubeconfig = kubeconfig;
  calvane::Result<ClientConfig> config = LoadClientConfig(sources);
  calvane::Result<ServerURL> url = config ? ParseServerURL(config->host) : calvane::Result<ServerURL>();
  if (!config || !url) {
    fmt::print(stderr, "cannot reach the stand-in API server: {}\n", line);
    ::kill(server, SIGTERM);
    return 1;
  }
  server_config = new ClientConfig(*config);
  server_url = new ServerURL(*url);
  config_sources = new ConfigSources(sources);
  // Parses are trusted only once the file's times are safely in the past.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  int rc = 0;
  if (memory) {
    for (int n : {16, 64}) {
      // A fresh process for each count: nothing of the other is counted.
      pid_t child = ::fork();
      if (child == 0) {
        int result = measureMemory(n);
        std::fflush(stdout);
        _exit(result);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
