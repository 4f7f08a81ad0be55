/*
 * Measures how long plug-ins take to start and what a first block-list read costs. MeasureStartUp
 * first launches this bench's own binary with kColdGetFlag `coldGets` times. Each child runs
 * RunColdGet, which times GetBlockList and prints microseconds; the parent parses that output back
 * as milliseconds. It then starts every plug-in in rounds, timing from Start to the handshake and
 * stopping each one through StopPlugin before the next starts. Any failed start, handshake, stop
 * or cold read aborts the whole measurement.
 */
#include "test/tools/bench/start_up.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "src/kube/client.h"
#include "test/tools/bench/bench_item.h"

namespace calvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value so sorting leaves the caller's copy alone. For an even count it picks
// the upper middle: {3,1,4,2} sorts to {1,2,3,4}, and index 2 gives 3. An empty input gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

bool GetBlockList() {
  Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
  if (!config) return false;
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
  if (!client) return false;
  return (*client)->GetConfigMap(kHostNamespace, kBlockListName).has_value();
}

int RunColdGet() {
  Clock::time_point start = Clock::now();
  bool ok = GetBlockList();
  // The clock stops before `ok` is checked; on failure nothing is printed and the exit status is
  // 1.
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!ok) return 1;
  fmt::print("{:.0f}\n", us);
  return 0;
}

fakehost::PluginOptions PluginStartOptions(const std::string& binary, const std::string& kubeconfig) {
  fakehost::PluginOptions o;
  o.binary = binary;
  o.env = {{"KUBECONFIG", kubeconfig}, {"ORMUND_NAMESPACE", std::string(kHostNamespace)}};
  return o;
}

Result<> StopPlugin(fakehost::PluginProcess& plugin) {
  (void)plugin.Shutdown();  // answered by the connection closing
  // The outcome is judged only by the exit code seen within 20 seconds.
  Result<fakehost::ExitStatus> exit = plugin.WaitExit(std::chrono::seconds(20));
  if (!exit) return std::unexpected(exit.error());
  if (exit->code != 0) return std::unexpected(Error::New(fmt::format("plug-in ended with {}", DescribeExit(*exit))));
  return {};
}

Result<StartUp> MeasureStartUp(const std::vector<std::string>& plugins, const std::string& self,
                               const std::string& kubeconfig, int starts, int coldGets) {
  StartUp s;
  std::vector<double> cold;
  for (int i = 0; i < coldGets; ++i) {
    fakehost::PluginOptions options = PluginStartOptions(self, kubeconfig);
    options.args = {kColdGetFlag};
    Result<std::unique_ptr<fakehost::PluginProcess>> child = fakehost::PluginProcess::Start(std::move(options));
    if (!child) return std::unexpected(child.error());
    Result<fakehost::ExitStatus> exit = (*child)->WaitExit(std::chrono::seconds(20));
    if (!exit || exit->code != 0) {
      return std::unexpected(Error::New(fmt::format("cold GET failed: {}", (*child)->Stderr())));
    }
    // The child prints whole microseconds, so "12345" becomes 12.345 ms; output that is not a
    // number parses as 0.
    cold.push_back(std::strtod((*child)->Stdout().c_str(), nullptr) / 1000);
  }
  s.coldGetMs = median(cold);

  // Indexed like `plugins`, one list of times per program.
  std::vector<std::vector<double>> took(plugins.size());
  for (int i = 0; i < starts; ++i) {
    // The inner loop over programs inside each round is what makes the programs take turns.
    for (std::size_t p = 0; p < plugins.size(); ++p) {
      Clock::time_point begin = Clock::now();
      Result<std::unique_ptr<fakehost::PluginProcess>> process =
          fakehost::PluginProcess::Start(PluginStartOptions(plugins[p], kubeconfig));
      if (!process) return std::unexpected(process.error());
      Result<fakehost::Handshake> handshake = (*process)->WaitHandshake();
      if (!handshake) return std::unexpected(Error::Wrap(handshake.error(), plugins[p]));
      // Elapsed time covers spawning and the wait for the handshake; it is taken before stopping,
      // so shutdown time is not counted.
      took[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (Result<> stopped = StopPlugin(**process); !stopped) return std::unexpected(stopped.error());
    }
  }
  for (std::vector<double>& times : took) {
    StartTimes t;
    t.minMs = *std::min_element(times.begin(), times.end());
    t.maxMs = *std::max_element(times.begin(), times.end());
    // Moved only after min and max have read it, because median sorts its own copy.
    t.medianMs = median(std::move(times));
    s.plugins.push_back(t);
  }
  return s;
}

}  // namespace calvane::bench
