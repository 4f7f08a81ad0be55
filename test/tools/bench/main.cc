// calvane-bench: how fast the plug-in process starts and answers, and how much
// memory it holds, next to the floors its calls stand on: a bare gRPC echo
// over a Unix socket and a bare GET of the block list.
//
// usage: calvane-bench --plugin PATH [--starts N] [--seconds S] [--channels N]
//                      [--nginx-workers N] [--nginx PATH]
//
// Reports; a missed goal does not fail the run. Exits non-zero only when a
// measurement cannot be made.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/transport/tls/terminator.h"
#include "test/tools/bench/bench_item.h"
#include "test/tools/bench/echo_server.h"
#include "test/tools/bench/load.h"
#include "test/tools/bench/proc_status.h"
#include "test/tools/bench/start_up.h"
#include "test/tools/demo/text_table.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using demo::TextTable;

constexpr int kConcurrencies[] = {1, 8, 64};
constexpr double kFloorShareGoal = 0.7;
// Execute over mutual TLS against the same calls in the clear.
constexpr double kTlsShareGoal = 0.8;
constexpr double kStartGoalMs = 50;
constexpr double kIdleGoalMiB = 20;
constexpr double kLoadedGoalMiB = 40;
// The echo process ends by itself after this long if nobody stops it.
constexpr int kEchoLifetimeSeconds = 900;

struct Options {
  std::string plugin;
  std::string nginx = "/usr/sbin/nginx";
  std::string blockSet = CALVANE_DEFAULT_BLOCK_SET_FILE;
  int starts = 20;
  int coldGets = 10;
  int channels = 1;
  int nginxWorkers = 1;
  std::chrono::milliseconds measure{2000};
  std::chrono::milliseconds warmup{300};
};

std::string backupperName() { return std::string(kHostDomain) + "/calvane-backupper"; }

void progress(std::string_view what) {
  fmt::print(stderr, "  {}\n", what);
  std::fflush(stderr);
}

std::string grouped(double value) {
  std::string digits = fmt::format("{:.0f}", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The first field of /proc/loadavg: how busy the machine was.
std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  double one = 0;
  int got = std::fscanf(f, "%lf", &one);
  std::fclose(f);
  return got == 1 ? fmt::format("{:.1f}", one) : "?";
}

std::string mib(long kib) { return fmt::format("{:.1f}", static_cast<double>(kib) / 1024); }
std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// Round-robins calls over a few channels of one target.
class ExecuteCaller {
 public:
  ExecuteCaller(const std::vector<std::shared_ptr<grpc::Channel>>& channels, generated::ExecuteRequest request)
      : request_(std::move(request)) {
    for (const auto& c : channels) stubs_.push_back(generated::BackupItemAction::NewStub(c));
  }

  // Safe from many threads at once.
  grpc::Status Call(generated::ExecuteResponse* response) {
    std::size_t n = next_.fetch_add(1, std::memory_order_relaxed) % stubs_.size();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stubs_[n]->Execute(&context, request_, response);
  }
  bool Call() {
    generated::ExecuteResponse response;
    return Call(&response).ok();
  }

 private:
  generated::ExecuteRequest request_;
  std::vector<std::unique_ptr<generated::BackupItemAction::Stub>> stubs_;
  std::atomic<std::size_t> next_{0};
};

std::vector<std::shared_ptr<grpc::Channel>> openChannels(const std::string& target, int count) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < std::max(count, 1); ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per channel
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  return channels;
}

// Samples a process's resident memory until stopped; keeps the largest.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (Result<Memory> m = ReadMemory(pid)) peakRssKib_ = std::max(peakRssKib_.load(), m->rssKib);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~MemorySampler() { Stop(); }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peakRssKib_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakRssKib_{0};
  std::thread thread_;
};

struct Point {
  int concurrency = 0;
  LoadResult execute;
  LoadResult echo;
  LoadResult get;
  double floorPerSecond = 0;
  // CPU the serving process used per call (0 when unknown).
  double executeCpuUs = 0;
  double echoCpuUs = 0;
  double getCpuUs = 0;  // the GET runs in this process: the whole client side
  // Execute over mutual TLS (at concurrency 8 and 64 only), with the CPU its
  // process and the TLS terminator's threads spent per call.
  bool hasTls = false;
  LoadResult executeTls;
  double executeTlsCpuUs = 0;
  double terminatorCpuUs = 0;
};

// Runs a load and measures the CPU that `server` spent on it, per call.
LoadResult runMeasured(const LoadOptions& load, pid_t server, const std::function<bool()>& call, double* cpuUs) {
  Result<double> before = ReadCpuMicros(server);
  LoadResult result = RunLoad(load, call);
  Result<double> after = ReadCpuMicros(server);
  if (before && after && result.allCalls > 0) *cpuUs = (*after - *before) / static_cast<double>(result.allCalls);
  return result;
}

struct Report {
  StartUp start;
  std::vector<Point> points;
  Memory idle;
  long loadedPeakRssKib = 0;
  Memory afterLoad;
  Memory tlsIdle;
  long tlsLoadedPeakRssKib = 0;
  Memory tlsAfterLoad;
  std::size_t itemBytes = 0;
  std::size_t blockListEntries = 0;
  std::string loadBefore;
  std::string loadAfter;
};

Result<Report> run(const Options& o) {
  Report report;
  report.loadBefore = loadAverage();
  char pattern[] = "/tmp/calvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a temporary directory"));
  std::string dir = pattern;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove_all(dir, e);
    }
  } cleanup{dir};

  Result<std::map<std::string, std::string>> blockList = SeededBlockList(o.blockSet);
  if (!blockList) return std::unexpected(blockList.error());
  report.blockListEntries = blockList->size();
  testing::NginxApiServer::Options apiOptions;
  apiOptions.nginx = o.nginx;
  apiOptions.workers = o.nginxWorkers;
  apiOptions.configmaps.push_back({kHostNamespace, kBlockListName, *blockList});
  progress("starting nginx as the API server");
  Result<std::unique_ptr<testing::NginxApiServer>> api = testing::NginxApiServer::Start(std::move(apiOptions));
  if (!api) return std::unexpected(Error::Wrap(api.error(), "start nginx"));
  std::string kubeconfig = (*api)->WriteKubeconfig(dir);
  if (kubeconfig.empty()) return std::unexpected(Error::New("cannot write the kubeconfig"));
  // The GET floor below loads its configuration the way the plug-in does.
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  ::setenv("ORMUND_NAMESPACE", kHostNamespace, 1);
  if (!GetBlockList()) return std::unexpected(Error::New("GET of the block list from nginx failed"));

  progress(fmt::format("start-up: {} cold GETs, {} plug-in starts", o.coldGets, o.starts));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Result<StartUp> start = MeasureStartUp(o.plugin, self, kubeconfig, o.starts, o.coldGets);
  if (!start) return std::unexpected(Error::Wrap(start.error(), "start-up"));
  report.start = *start;

  Result<std::unique_ptr<fakehost::PluginProcess>> plugin =
      fakehost::PluginProcess::Start(PluginStartOptions(o.plugin, kubeconfig));
  if (!plugin) return std::unexpected(plugin.error());
  Result<fakehost::Handshake> handshake = (*plugin)->WaitHandshake();
  if (!handshake) return std::unexpected(handshake.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result<Memory> idle = ReadMemory((*plugin)->Pid());
  if (!idle) return std::unexpected(idle.error());
  report.idle = *idle;

  // A second plug-in under mutual TLS, against the same API server.
  fakehost::PluginOptions tlsOptions = PluginStartOptions(o.plugin, kubeconfig);
  tlsOptions.mutualTls = true;
  Result<std::unique_ptr<fakehost::PluginProcess>> tlsPlugin = fakehost::PluginProcess::Start(std::move(tlsOptions));
  if (!tlsPlugin) return std::unexpected(tlsPlugin.error());
  if (Result<fakehost::Handshake> h = (*tlsPlugin)->WaitHandshake(); !h) {
    return std::unexpected(Error::Wrap(h.error(), "plug-in under mutual TLS"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result<Memory> tlsIdle = ReadMemory((*tlsPlugin)->Pid());
  if (!tlsIdle) return std::unexpected(tlsIdle.error());
  report.tlsIdle = *tlsIdle;

  fakehost::PluginOptions echoOptions;
  echoOptions.binary = self;
  echoOptions.args = {kServeEchoFlag};
  Result<std::unique_ptr<fakehost::PluginProcess>> echo = fakehost::PluginProcess::Start(std::move(echoOptions));
  if (!echo) return std::unexpected(echo.error());
  Result<fakehost::Handshake> echoLine = (*echo)->WaitHandshake();
  if (!echoLine) return std::unexpected(Error::Wrap(echoLine.error(), "echo server"));

  generated::ExecuteRequest request;
  request.set_plugin(backupperName());
  request.set_item(DeploymentItem());
  request.set_backup(BackupResource());
  report.itemBytes = request.item().size();
  ExecuteCaller pluginCaller(openChannels("unix:" + handshake->address, o.channels), request);
  ExecuteCaller echoCaller(openChannels("unix:" + echoLine->address, o.channels), request);
  std::vector<std::shared_ptr<grpc::Channel>> tlsChannels;
  for (int i = 0; i < o.channels; ++i) tlsChannels.push_back((*tlsPlugin)->Connect());
  ExecuteCaller tlsCaller(tlsChannels, request);
  for (ExecuteCaller* caller : {&pluginCaller, &echoCaller, &tlsCaller}) {
    generated::ExecuteResponse response;
    grpc::Status status = caller->Call(&response);
    if (!status.ok()) return std::unexpected(Error::Wrap(fakehost::StatusError(status), "first Execute"));
    if (response.item() != request.item()) return std::unexpected(Error::New("Execute changed the bench item"));
  }

  LoadOptions load;
  load.warmup = o.warmup;
  load.measure = o.measure;
  for (int concurrency : kConcurrencies) {
    Point p;
    p.concurrency = load.concurrency = concurrency;
    progress(
        fmt::format("concurrency {}: echo, GET, Execute ({} ms each)", concurrency, (o.warmup + o.measure).count()));
    p.echo = runMeasured(
        load, (*echo)->Pid(), [&] { return echoCaller.Call(); }, &p.echoCpuUs);
    p.get = runMeasured(load, ::getpid(), GetBlockList, &p.getCpuUs);
    std::unique_ptr<MemorySampler> sampler;
    if (concurrency == 64) sampler = std::make_unique<MemorySampler>((*plugin)->Pid());
    p.execute = runMeasured(
        load, (*plugin)->Pid(), [&] { return pluginCaller.Call(); }, &p.executeCpuUs);
    if (sampler) report.loadedPeakRssKib = sampler->Stop();
    if (concurrency >= 8) {
      p.hasTls = true;
      const pid_t tlsPid = (*tlsPlugin)->Pid();
      std::unique_ptr<MemorySampler> tlsSampler;
      if (concurrency == 64) tlsSampler = std::make_unique<MemorySampler>(tlsPid);
      Result<double> terminatorBefore = ReadThreadsCpuMicros(tlsPid, transport::tls::kTerminatorThreadName);
      p.executeTls = runMeasured(
          load, tlsPid, [&] { return tlsCaller.Call(); }, &p.executeTlsCpuUs);
      Result<double> terminatorAfter = ReadThreadsCpuMicros(tlsPid, transport::tls::kTerminatorThreadName);
      if (terminatorBefore && terminatorAfter && p.executeTls.allCalls > 0) {
        p.terminatorCpuUs = (*terminatorAfter - *terminatorBefore) / static_cast<double>(p.executeTls.allCalls);
      }
      if (tlsSampler) report.tlsLoadedPeakRssKib = tlsSampler->Stop();
    }
    if (p.echo.perSecond > 0 && p.get.perSecond > 0) {
      p.floorPerSecond = 1 / (1 / p.echo.perSecond + 1 / p.get.perSecond);
    }
    report.points.push_back(p);
  }
  Result<Memory> after = ReadMemory((*plugin)->Pid());
  if (!after) return std::unexpected(after.error());
  report.afterLoad = *after;
  Result<Memory> tlsAfter = ReadMemory((*tlsPlugin)->Pid());
  if (!tlsAfter) return std::unexpected(tlsAfter.error());
  report.tlsAfterLoad = *tlsAfter;
  if (Result<> stopped = StopPlugin(**tlsPlugin); !stopped) {
    return std::unexpected(Error::Wrap(stopped.error(), "plug-in under mutual TLS"));
  }

  if (Result<> stopped = StopPlugin(**plugin); !stopped) return std::unexpected(stopped.error());
  (*echo)->Signal(SIGTERM);
  if (Result<fakehost::ExitStatus> exit = (*echo)->WaitExit(std::chrono::seconds(10)); !exit) {
    return std::unexpected(Error::Wrap(exit.error(), "echo server"));
  }
  report.loadAfter = loadAverage();
  return report;
}

void addLoadRow(TextTable& table, std::string what, int concurrency, const LoadResult& r, double cpuUs,
                std::string value = "", std::string goal = "", std::string met = "") {
  std::string rate = grouped(r.perSecond);
  if (r.errors > 0) rate += fmt::format(" ({} errors)", r.errors);
  table.AddLine({std::move(what), fmt::format("{}", concurrency), rate, fmt::format("{:.0f}", r.p50Us),
                 fmt::format("{:.0f}", r.p99Us), cpuUs > 0 ? fmt::format("{:.0f}", cpuUs) : "", std::move(value),
                 std::move(goal), std::move(met)});
}

void print(const Report& r, const Options& o) {
  TextTable table({"MEASURE", "CONC", "CALLS/S", "P50 US", "P99 US", "CPU US", "VALUE", "GOAL", "MET"});
  double startGoal = kStartGoalMs + 2 * r.start.coldGetMs;
  table.AddLine({fmt::format("start to handshake line, median of {}", o.starts), "", "", "", "", "",
                 fmt::format("{:.1f} ms (min {:.1f}, max {:.1f})", r.start.medianMs, r.start.minMs, r.start.maxMs),
                 fmt::format("< {:.0f} ms + 2 API calls = {:.1f} ms", kStartGoalMs, startGoal),
                 verdict(r.start.medianMs < startGoal)});
  table.AddLine({fmt::format("  one cold API call, median of {}", o.coldGets), "", "", "", "", "",
                 fmt::format("{:.1f} ms", r.start.coldGetMs), "", ""});
  for (const Point& p : r.points) {
    double ratio = p.floorPerSecond > 0 ? p.execute.perSecond / p.floorPerSecond : 0;
    bool hasGoal = p.concurrency <= 8;
    addLoadRow(
        table, "Execute through the plug-in", p.concurrency, p.execute, p.executeCpuUs,
        fmt::format("{:.2f}x floor", ratio),
        hasGoal ? fmt::format(">= {:.1f}x floor = {}/s", kFloorShareGoal, grouped(kFloorShareGoal * p.floorPerSecond))
                : "(none)",
        hasGoal ? verdict(ratio >= kFloorShareGoal) : "");
    if (p.hasTls) {
      double share = p.execute.perSecond > 0 ? p.executeTls.perSecond / p.execute.perSecond : 0;
      addLoadRow(table, "Execute through the plug-in, mutual TLS", p.concurrency, p.executeTls, p.executeTlsCpuUs,
                 fmt::format("{:.2f}x plain", share),
                 fmt::format(">= {:.1f}x plain = {}/s", kTlsShareGoal, grouped(kTlsShareGoal * p.execute.perSecond)),
                 verdict(share >= kTlsShareGoal));
      table.AddLine({"  of which the TLS terminator's thread", fmt::format("{}", p.concurrency), "", "", "",
                     fmt::format("{:.0f}", p.terminatorCpuUs), "", "", ""});
    }
    addLoadRow(table, "  floor: gRPC echo (own process)", p.concurrency, p.echo, p.echoCpuUs);
    addLoadRow(table, "  floor: GET of the block list", p.concurrency, p.get, p.getCpuUs);
    table.AddLine({"  combined floor 1/(1/echo+1/get)", fmt::format("{}", p.concurrency), grouped(p.floorPerSecond), "",
                   "", "", "", "", ""});
  }
  table.AddLine({"resident memory, idle after start-up", "", "", "", "", "",
                 fmt::format("RSS {} (anon {}, files {}), HWM {} MiB", mib(r.idle.rssKib), mib(r.idle.rssAnonKib),
                             mib(r.idle.rssFileKib), mib(r.idle.hwmKib)),
                 fmt::format("RSS < {:.0f} MiB", kIdleGoalMiB),
                 verdict(static_cast<double>(r.idle.rssKib) < kIdleGoalMiB * 1024)});
  long loaded = std::max(r.loadedPeakRssKib, r.afterLoad.hwmKib);
  table.AddLine({"resident memory, under load", "64", "", "", "", "",
                 fmt::format("peak RSS {}, HWM {}, anon after {} MiB", mib(r.loadedPeakRssKib), mib(r.afterLoad.hwmKib),
                             mib(r.afterLoad.rssAnonKib)),
                 fmt::format("RSS < {:.0f} MiB", kLoadedGoalMiB),
                 verdict(static_cast<double>(loaded) < kLoadedGoalMiB * 1024)});
  table.AddLine({"resident memory, idle, mutual TLS", "", "", "", "", "",
                 fmt::format("RSS {} (anon {}), HWM {} MiB", mib(r.tlsIdle.rssKib), mib(r.tlsIdle.rssAnonKib),
                             mib(r.tlsIdle.hwmKib)),
                 "", ""});
  long tlsLoaded = std::max(r.tlsLoadedPeakRssKib, r.tlsAfterLoad.hwmKib);
  table.AddLine({"resident memory, under load, mutual TLS", "64", "", "", "", "",
                 fmt::format("peak RSS {}, HWM {}, anon after {} MiB", mib(r.tlsLoadedPeakRssKib),
                             mib(r.tlsAfterLoad.hwmKib), mib(r.tlsAfterLoad.rssAnonKib)),
                 fmt::format("RSS < {:.0f} MiB", kLoadedGoalMiB),
                 verdict(static_cast<double>(tlsLoaded) < kLoadedGoalMiB * 1024)});

  fmt::print(
      "\nCalvane plug-in bench: {} CPUs (load average {} before, {} after), nginx API server ({} worker{}),\n"
      "{} gRPC channel{} per target, {} ms per point after {} ms warm-up. Item: a {}-byte Deployment, listed\n"
      "in the block list ({} entries) but not blocked. The start-up goal counts the two API calls as two\n"
      "cold GETs, each made by a fresh process. CPU US: CPU time the serving process spent per call (for the\n"
      "GET: this process, which makes it). Mutual TLS: a second plug-in process, started with a client\n"
      "certificate, against the same API server; its terminator's share of the CPU is shown beneath.\n\n",
      std::thread::hardware_concurrency(), r.loadBefore, r.loadAfter, o.nginxWorkers, o.nginxWorkers == 1 ? "" : "s",
      o.channels, o.channels == 1 ? "" : "s", o.measure.count(), o.warmup.count(), r.itemBytes, r.blockListEntries);
  fmt::print("{}", table.Render());
}

const char kUsage[] =
    "usage: calvane-bench --plugin PATH [--starts N] [--seconds S] [--channels N] [--nginx-workers N]\n"
    "                     [--nginx PATH] [--block-set FILE]\n";

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(Error::New(fmt::format("{} needs a value", arg)));
    std::string value = argv[++i];
    if (arg == "--plugin") {
      o.plugin = value;
    } else if (arg == "--nginx") {
      o.nginx = value;
    } else if (arg == "--block-set") {
      o.blockSet = value;
    } else if (arg == "--starts") {
      o.starts = std::clamp(std::atoi(value.c_str()), 1, 1000);
    } else if (arg == "--channels") {
      o.channels = std::clamp(std::atoi(value.c_str()), 1, 64);
    } else if (arg == "--nginx-workers") {
      o.nginxWorkers = std::clamp(std::atoi(value.c_str()), 1, 16);
    } else if (arg == "--seconds") {
      o.measure =
          std::chrono::milliseconds(std::clamp(static_cast<long>(std::atof(value.c_str()) * 1000), 100L, 60000L));
    } else {
      return std::unexpected(Error::New(fmt::format("unknown argument {}", arg)));
    }
  }
  if (o.plugin.empty()) return std::unexpected(Error::New("--plugin is required"));
  return o;
}

}  // namespace
}  // namespace calvane::bench

int main(int argc, char** argv) {
  using namespace calvane::bench;
  if (argc == 2 && std::string_view(argv[1]) == kColdGetFlag) return RunColdGet();
  if (argc == 2 && std::string_view(argv[1]) == kServeEchoFlag) return RunEchoProcess(kEchoLifetimeSeconds);
  calvane::Result<Options> options = parseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n{}", options.error().Text(), kUsage);
    return 2;
  }
  fmt::print(stderr, "calvane-bench: measuring (about {} s)\n",
             (options->warmup + options->measure).count() * 9 / 1000 + 5);
  calvane::Result<Report> report = run(*options);
  if (!report) {
    fmt::print(stderr, "bench FAILED: {}\n", report.error().Text());
    return 1;
  }
  print(*report, *options);
  return 0;
}
