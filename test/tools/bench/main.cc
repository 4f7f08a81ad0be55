// calvane-bench: how fast the plug-in process starts and answers, and how much
// memory it holds, next to the floors its calls stand on: the design's floor
// (a server of the plug-in's kind that makes one pooled GET of the block list
// per call and nothing else), a bare gRPC echo over a Unix socket and a bare
// GET of the block list. With --compare, a second plug-in binary (an older
// build, say) is measured in the same run, interleaved with the first. At
// concurrency 8 and above the same binary is also measured over mutual TLS,
// over multiplexed streams, and over both, against plain connections.
// The plug-in with its block list followed by a watch is measured beside the
// echo, against the stand-in API server (nginx serves no watches), with the
// API requests a backup costs and how soon an edit of the block list takes
// effect.
//
// usage: calvane-bench --plugin PATH [--compare PATH] [--rounds N] [--starts N]
//                      [--seconds S] [--memory-runs N] [--concurrency 1,8,64]
//                      [--channels N] [--nginx-workers N] [--nginx PATH]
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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/cli/text_table.h"
#include "test/tools/bench/bench_item.h"
#include "test/tools/bench/floor_servers.h"
#include "test/tools/bench/load.h"
#include "test/tools/bench/proc_status.h"
#include "test/tools/bench/start_up.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using cli::TextTable;

// Execute against the design's floor: throughput at least this share of the
// floor's, CPU per call at most this multiple of the floor's.
constexpr double kFloorShareGoal = 0.9;
// `print` also requires the CPU ratio to be above 0, so an unknown CPU figure counts as missed.
constexpr double kFloorCpuGoal = 1.2;
// Resident memory after back-to-back runs at concurrency 64 stays within this
// share above what it was after the first.
constexpr double kFlatMemoryGoal = 0.05;
// Mutual TLS, multiplexed streams and both: throughput at least this share of
// plain connections'; resident memory at concurrency 64 with both at most this
// share above plain connections'.
constexpr double kTransportShareGoal = 0.8;
// Compared against `both / plain − 1`. For example, 30 MiB plain and 32 MiB with both gives +6.7%,
// which is met.
constexpr double kTransportMemoryGoal = 0.10;
// Transports other than plain connections are measured from this concurrency.
constexpr int kTransportMinConcurrency = 8;
// The start-up goal adds two cold API calls to this figure. With a cold GET of 4 ms, the goal is
// 50 + 2·4 = 58 ms.
constexpr double kStartGoalMs = 50;
// Both memory goals are checked against RSS in KiB, with the goal times 1024.
constexpr double kIdleGoalMiB = 20;
constexpr double kLoadedGoalMiB = 40;
// Execute with the block list watched against the bare echo.
constexpr double kWatchedEchoGoal = 0.8;
// The plug-in's own setting that turns the watch on.
constexpr char kWatchEnvVar[] = "CALVANE_WATCH_BLOCK_LIST";
// Backups measured with the watch on, in items, and the edits timed.
constexpr int kBackupSizes[] = {100, 1000, 10000};
// Each edit is made both ways (block, then unblock), so 10 edits give 20 timed delays.
constexpr int kEdits = 10;
// The floor processes end by themselves after this long if nobody stops them.
constexpr int kFloorLifetimeSeconds = 1800;

// Defaults that `parseArgs` may override. The warm-up has no command-line flag. The last entry of
// `concurrencies` is the one where plug-in memory is sampled under load.
struct Options {
  std::string plugin;
  std::string compare;       // a second plug-in binary measured beside, if set
  std::string floorWrapper;  // a program that runs the floor, if set
  std::string nginx = "/usr/sbin/nginx";
  std::string blockSet = CALVANE_DEFAULT_BLOCK_SET_FILE;
  int rounds = 3;
  int starts = 20;
  int coldGets = 10;
  int channels = 1;
  int nginxWorkers = 1;
  int memoryRuns = 10;
  std::vector<int> concurrencies = {1, 8, 64};
  std::chrono::milliseconds measure{2000};
  std::chrono::milliseconds warmup{300};
};

// The plug-in name set on every Execute request.
std::string backupperName() { return std::string(kHostDomain) + "/calvane-backupper"; }

void progress(std::string_view what) {
  fmt::print(stderr, "  {}\n", what);
  std::fflush(stderr);
}

// Rounds the value to an integer and inserts a comma before each group of three digits counted
// from the right. For example, 1234567.4 becomes "1234567", then "1,234,567": commas go before the
// digits at indices 1 and 4, where (7 − i) % 3 == 0.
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
  // "?" appears in the report header when the load cannot be read.
  if (f == nullptr) return "?";
  double one = 0;
  int got = std::fscanf(f, "%lf", &one);
  std::fclose(f);
  return got == 1 ? fmt::format("{:.1f}", one) : "?";
}

// KiB to MiB with one decimal. For example, 20480 becomes "20.0".
std::string mib(long kib) { return fmt::format("{:.1f}", static_cast<double>(kib) / 1024); }
std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// Round-robins calls over a few channels of one target.
class ExecuteCaller {
 public:
  // Makes one stub per channel and keeps a single copy of the request, which every call reuses.
  ExecuteCaller(const std::vector<std::shared_ptr<grpc::Channel>>& channels, generated::ExecuteRequest request)
      : request_(std::move(request)) {
    for (const auto& c : channels) stubs_.push_back(generated::BackupItemAction::NewStub(c));
  }

  // Safe from many threads at once.
  grpc::Status Call(generated::ExecuteResponse* response) {
    // A relaxed counter is enough because it only spreads calls. With 3 stubs, calls 0, 1, 2 and 3
    // go to stubs 0, 1, 2 and 0. Every caller in this file passes at least one channel.
    std::size_t n = next_.fetch_add(1, std::memory_order_relaxed) % stubs_.size();
    grpc::ClientContext context;
    // The 10 s deadline makes a call to a hung server fail instead of holding a load thread
    // forever.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stubs_[n]->Execute(&context, request_, response);
  }
  // The form that `RunLoad` takes: success or failure only, with the response thrown away.
  bool Call() {
    generated::ExecuteResponse response;
    return Call(&response).ok();
  }

 private:
  generated::ExecuteRequest request_;
  std::vector<std::unique_ptr<generated::BackupItemAction::Stub>> stubs_;
  std::atomic<std::size_t> next_{0};
};

// Any count below 1 still opens one channel.
std::vector<std::shared_ptr<grpc::Channel>> openChannels(const std::string& target, int count) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < std::max(count, 1); ++i) {
    grpc::ChannelArguments args;
    // A local subchannel pool stops channels to the same target from sharing a connection. N
    // channels therefore mean N connections.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per channel
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  return channels;
}

// Samples a process's resident memory until stopped; keeps the largest.
class MemorySampler {
 public:
  // The sampling thread starts in the constructor and reads RSS every 10 ms. Only that thread
  // writes `peakRssKib_`, so load-then-store does not lose an update. A failed read is skipped,
  // and if no read ever succeeds the peak stays 0.
  explicit MemorySampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (Result<Memory> m = ReadMemory(pid)) peakRssKib_ = std::max(peakRssKib_.load(), m->rssKib);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~MemorySampler() { Stop(); }
  // Calling this twice is harmless: the second call finds the thread already joined and returns
  // the same peak.
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peakRssKib_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakRssKib_{0};
  // This must stay the last member. Members are initialized in declaration order, and the thread
  // reads `stop_` and `peakRssKib_` as soon as it starts.
  std::thread thread_;
};

// One process that answers Execute, and the calls sent to it.
struct Target {
  std::string label;
  std::unique_ptr<fakehost::PluginProcess> process;
  std::unique_ptr<ExecuteCaller> caller;
};

// One load run: its throughput and latency, and the CPU per call of the
// process that served it (0 when unknown).
struct Sample {
  LoadResult load;
  double cpuUs = 0;
};

// Runs a load and measures the CPU that `server` spent on it, per call.
Sample runMeasured(const LoadOptions& load, pid_t server, const std::function<bool()>& call) {
  Sample sample;
  Result<double> before = ReadCpuMicros(server);
  sample.load = RunLoad(load, call);
  Result<double> after = ReadCpuMicros(server);
  if (before && after && sample.load.allCalls > 0) {
    sample.cpuUs = (*after - *before) / static_cast<double>(sample.load.allCalls);
  }
  return sample;
}

// Takes a copy because it sorts. For example, {3,1,4,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
// An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of one row at one concurrency, summarised by medians.
struct Row {
  // Each figure is the median over rounds, taken on its own, so P50 and P99 may come from
  // different rounds. Errors are summed, not taken as a median.
  std::vector<Sample> samples;
  double PerSecond() const {
    return pick([](const Sample& s) { return s.load.perSecond; });
  }
  double P50Us() const {
    return pick([](const Sample& s) { return s.load.p50Us; });
  }
  double P99Us() const {
    return pick([](const Sample& s) { return s.load.p99Us; });
  }
  double CpuUs() const {
    return pick([](const Sample& s) { return s.cpuUs; });
  }
  std::uint64_t Errors() const {
    std::uint64_t n = 0;
    for (const Sample& s : samples) n += s.load.errors;
    return n;
  }

 private:
  double pick(const std::function<double(const Sample&)>& field) const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(field(s));
    return median(std::move(v));
  }
};

// How the host reaches a plug-in process.
struct Transport {
  std::string label;
  bool mutualTls = false;
  bool multiplexed = false;
};

// Beside plain connections, which are --plugin's own row.
const Transport kTransports[] = {
    {"  same, over mutual TLS", true, false},
    {"  same, over multiplexed streams", false, true},
    {"  same, multiplexed + mutual TLS", true, true},
};

struct Point {
  int concurrency = 0;
  // Index `i` matches `Report::pluginLabels[i]`.
  std::vector<Row> plugins;     // --plugin, then --compare
  // Left empty below `kTransportMinConcurrency`, so at those points the transport rows are neither
  // measured nor printed.
  std::vector<Row> transports;  // --plugin over each of kTransports

  Row floor;  // the design's floor
  Row echo;
  // Measured from this process, so its CPU figure includes the load threads themselves.
  Row get;      // in this process: the whole client side
  Row watched;  // the plug-in with its block list watched
};

// One backup made with the block list watched.
struct WatchedBackup {
  int items = 0;
  // The counts are differences in the API server's request counters, taken before and after the
  // backup.
  int requests = 0;       // every request the API server saw meanwhile
  int blockListGets = 0;  // of them, reads of the block list itself
  double seconds = 0;
};

// Resident memory of one process after each of the back-to-back runs.
struct MemoryRuns {
  std::string label;
  std::vector<long> rssKib;
};

struct Report {
  StartUp start;
  std::vector<std::string> pluginLabels;  // the program of each, as given
  std::vector<Point> points;
  // Of each plug-in, in the order of pluginLabels.
  std::vector<Memory> idle;
  // Indexed like `pluginLabels`. Each entry is the largest peak sampled at the last concurrency
  // over all rounds.
  std::vector<long> loadedPeakRssKib;
  std::vector<Memory> afterLoad;
  // At concurrency 64 over multiplexed streams with mutual TLS.
  long bothPeakRssKib = 0;
  Memory bothAfterLoad;
  std::vector<MemoryRuns> memoryRuns;
  std::size_t itemBytes = 0;
  std::size_t blockListEntries = 0;
  std::string loadBefore;
  std::string loadAfter;
  std::vector<WatchedBackup> watchedBackups;
  std::vector<double> editDelaysMs;  // from the write of an edit to the first call that follows it
};

// Matches what the watched plug-in reads, because its API server holds the list only under
// `kHostNamespace`.
std::string blockListPath() {
  return fmt::format("/api/v1/namespaces/{}/configmaps/{}", kHostNamespace, kBlockListName);
}

// Calls until the plug-in's decisions no longer read the block list: the
// watch has synced. Fails after 20 s.
Result<> awaitWatchSynced(testing::FakeApiServer& api, ExecuteCaller& caller) {
  // The deadline is checked before each call, so the wait ends at most one call after 20 s.
  const auto until = Clock::now() + std::chrono::seconds(20);
  int quiet = 0;
  while (quiet < 20) {
    if (Clock::now() > until) return std::unexpected(Error::New("the watched plug-in kept reading the block list"));
    const int before = api.RequestCount(blockListPath());
    if (!caller.Call()) return std::unexpected(Error::New("Execute failed with the block list watched"));
    // Sync is declared only after 20 calls in a row that leave the block-list count unchanged. Any
    // read resets the run, followed by a 20 ms pause so the watch can catch up. For example, if
    // reads happen on the first two calls, the function returns after 22 calls.
    quiet = api.RequestCount(blockListPath()) == before ? quiet + 1 : 0;
    if (quiet == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ok();
}

// Sequential backups of several sizes, then edits that block and unblock the
// item's kind, each timed until the first Execute that follows it.
Result<> measureWatched(testing::FakeApiServer& api, ExecuteCaller& caller, const generated::ExecuteRequest& request,
                        const std::map<std::string, std::string>& blockList, Report& report) {
  // The backups use sequential calls at concurrency 1. Every request the API server receives in
  // the meantime is counted, not only reads of the block list.
  for (int items : kBackupSizes) {
    progress(fmt::format("watched block list: a backup of {} items", items));
    WatchedBackup b;
    b.items = items;
    const int requests = api.RequestCount();
    const int gets = api.RequestCount(blockListPath());
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < items; ++i) {
      if (!caller.Call()) return std::unexpected(Error::New("Execute failed with the block list watched"));
    }
    b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    b.requests = api.RequestCount() - requests;
    b.blockListGets = api.RequestCount(blockListPath()) - gets;
    report.watchedBackups.push_back(b);
  }
  progress(fmt::format("watched block list: {} edits, each way", kEdits));
  // A copy of the seeded list that marks the item's kind as blocked. Writes alternate between it
  // and the original, so each pair of edits returns to the starting state.
  std::map<std::string, std::string> blocking = blockList;
  blocking["deployments.apps"] = "true";
  for (int i = 0; i < kEdits; ++i) {
    for (bool block : {true, false}) {
      api.PutConfigMap(kHostNamespace, kBlockListName, block ? blocking : blockList);
      // The clock starts only once `PutConfigMap` has returned. Each delay also includes the call
      // that first sees the edit.
      const Clock::time_point written = Clock::now();
      for (;;) {
        generated::ExecuteResponse response;
        if (!caller.Call(&response).ok()) return std::unexpected(Error::New("Execute failed after an edit"));
        // When blocking, the loop stops at the first response whose item differs from the one
        // sent. When unblocking, it stops once the item comes back unchanged again.
        if ((response.item() != request.item()) == block) break;
        if (Clock::now() - written > std::chrono::seconds(30)) {
          return std::unexpected(Error::New("an edit of the block list took no effect within 30 s"));
        }
      }
      report.editDelaysMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
    }
  }
  return Ok();
}

// `wrapper`, when set, is started instead, with the bench and the flag as its
// arguments (a profiler, say).
Result<std::unique_ptr<fakehost::PluginProcess>> startFloor(const std::string& self, std::string_view flag,
                                                            const std::string& kubeconfig, const std::string& wrapper) {
  // With a wrapper, the program started is the wrapper and its arguments are [self, flag]. Without
  // one, the program is self with [flag]. The handshake is awaited here, so a floor that fails to
  // start is reported with its flag.
  fakehost::PluginOptions options = PluginStartOptions(wrapper.empty() ? self : wrapper, kubeconfig);
  options.args = {std::string(flag)};
  if (!wrapper.empty()) options.args.insert(options.args.begin(), self);
  Result<std::unique_ptr<fakehost::PluginProcess>> process = fakehost::PluginProcess::Start(std::move(options));
  if (!process) return std::unexpected(process.error());
  if (Result<fakehost::Handshake> line = (*process)->WaitHandshake(); !line) {
    return std::unexpected(Error::Wrap(line.error(), std::string(flag)));
  }
  return process;
}

Result<Target> startTarget(std::string label, std::unique_ptr<fakehost::PluginProcess> process, int channels,
                           const generated::ExecuteRequest& request) {
  Result<fakehost::Handshake> line = process->WaitHandshake();
  if (!line) return std::unexpected(Error::Wrap(line.error(), label));
  Target t{std::move(label), std::move(process), nullptr};
  // A handshake that carries a server certificate, or a multiplexed process, is reached through
  // the process's own `Connect`. A plain process gets fresh channels to its Unix socket, one
  // connection each.
  if (t.process->Multiplexed() || !line->serverCert.empty()) {
    // Over TLS or on streams of the one session, as the stand-in host does it.
    std::vector<std::shared_ptr<grpc::Channel>> opened;
    for (int i = 0; i < std::max(channels, 1); ++i) opened.push_back(t.process->Connect());
    t.caller = std::make_unique<ExecuteCaller>(opened, request);
  } else {
    t.caller = std::make_unique<ExecuteCaller>(openChannels("unix:" + line->address, channels), request);
  }
  generated::ExecuteResponse response;
  // This first call checks that the target answers. The item is listed in the block list but not
  // blocked, so any change to it counts as a failure.
  grpc::Status status = t.caller->Call(&response);
  if (!status.ok()) return std::unexpected(Error::Wrap(fakehost::StatusError(status), t.label + ": first Execute"));
  if (response.item() != request.item()) return std::unexpected(Error::New(t.label + ": Execute changed the item"));
  return t;
}

Result<Report> run(const Options& o) {
  Report report;
  report.loadBefore = loadAverage();
  char pattern[] = "/tmp/calvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a temporary directory"));
  std::string dir = pattern;
  // Declared before the servers and processes below, so on every return path it is destroyed after
  // them. That means the temporary directory, which holds their kubeconfigs, is removed only after
  // they are gone.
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
  // A GET from this process checks that nginx serves the block list before anything is timed.
  if (!GetBlockList()) return std::unexpected(Error::New("GET of the block list from nginx failed"));

  std::vector<std::string> binaries = {o.plugin};
  if (!o.compare.empty()) binaries.push_back(o.compare);
  progress(fmt::format("start-up: {} cold GETs, {} starts of each plug-in", o.coldGets, o.starts));
  // The bench's own binary, which it starts again with `--serve-floor`, `--serve-echo` or the
  // cold-GET flag.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Result<StartUp> start = MeasureStartUp(binaries, self, kubeconfig, o.starts, o.coldGets);
  if (!start) return std::unexpected(Error::Wrap(start.error(), "start-up"));
  report.start = *start;

  // Built once and sent unchanged to every target.
  generated::ExecuteRequest request;
  request.set_plugin(backupperName());
  request.set_item(DeploymentItem());
  request.set_backup(BackupResource());
  report.itemBytes = request.item().size();

  std::vector<Target> plugins;
  for (std::size_t i = 0; i < binaries.size(); ++i) {
    Result<std::unique_ptr<fakehost::PluginProcess>> process =
        fakehost::PluginProcess::Start(PluginStartOptions(binaries[i], kubeconfig));
    if (!process) return std::unexpected(process.error());
    std::string label = binaries[i];
    Result<Target> target = startTarget(label, std::move(*process), o.channels, request);
    if (!target) return std::unexpected(target.error());
    plugins.push_back(std::move(*target));
    report.pluginLabels.push_back(label);
  }
  std::vector<Target> transports;
  for (const Transport& transport : kTransports) {
    fakehost::PluginOptions options = PluginStartOptions(o.plugin, kubeconfig);
    // The multiplex option is the string "true", not a flag.
    if (transport.multiplexed) options.multiplex = "true";
    options.mutualTls = transport.mutualTls;
    Result<std::unique_ptr<fakehost::PluginProcess>> process = fakehost::PluginProcess::Start(std::move(options));
    if (!process) return std::unexpected(process.error());
    Result<Target> target = startTarget(transport.label, std::move(*process), o.channels, request);
    if (!target) return std::unexpected(target.error());
    // Confirms the process actually runs as multiplexed or not, as asked. Otherwise the transport
    // row would be measuring the wrong thing.
    if (target->process->Multiplexed() != transport.multiplexed) {
      return std::unexpected(Error::New(transport.label + ": multiplexing not as asked"));
    }
    transports.push_back(std::move(*target));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (Target& t : plugins) {
    // Idle readings come after the first Execute made by `startTarget`, so they include one call
    // that was served.
    Result<Memory> idle = ReadMemory(t.process->Pid());
    if (!idle) return std::unexpected(idle.error());
    report.idle.push_back(*idle);
  }
  report.loadedPeakRssKib.assign(plugins.size(), 0);

  // Only the design's floor honours `--floor-wrapper`. The echo always runs bare.
  Result<std::unique_ptr<fakehost::PluginProcess>> floorProcess =
      startFloor(self, kServeFloorFlag, kubeconfig, o.floorWrapper);
  if (!floorProcess) return std::unexpected(floorProcess.error());
  Result<Target> floor = startTarget("floor", std::move(*floorProcess), o.channels, request);
  if (!floor) return std::unexpected(floor.error());
  Result<std::unique_ptr<fakehost::PluginProcess>> echoProcess = startFloor(self, kServeEchoFlag, kubeconfig, "");
  if (!echoProcess) return std::unexpected(echoProcess.error());
  Result<Target> echo = startTarget("echo", std::move(*echoProcess), o.channels, request);
  if (!echo) return std::unexpected(echo.error());

  progress("starting the stand-in API server and the plug-in with its block list watched");
  // The watched plug-in needs a server that serves watches, so it gets an API server of its own
  // with its own kubeconfig, separate from nginx.
  Result<std::unique_ptr<testing::FakeApiServer>> watchApi = testing::FakeApiServer::Start();
  if (!watchApi) return std::unexpected(watchApi.error());
  (*watchApi)->PutConfigMap(kHostNamespace, kBlockListName, *blockList);
  const std::string watchDir = dir + "/watched";
  std::filesystem::create_directory(watchDir);
  std::string watchKubeconfig = (*watchApi)->WriteKubeconfig(watchDir);
  if (watchKubeconfig.empty()) return std::unexpected(Error::New("cannot write the stand-in's kubeconfig"));
  fakehost::PluginOptions watchedOptions = PluginStartOptions(o.plugin, watchKubeconfig);
  watchedOptions.env.emplace_back(kWatchEnvVar, "1");
  Result<std::unique_ptr<fakehost::PluginProcess>> watchedProcess =
      fakehost::PluginProcess::Start(std::move(watchedOptions));
  if (!watchedProcess) return std::unexpected(watchedProcess.error());
  Result<Target> watched = startTarget("Execute, block list watched", std::move(*watchedProcess), o.channels, request);
  if (!watched) return std::unexpected(watched.error());
  // Measuring waits until the watch has synced, so the watched rows show steady calls and not the
  // first reads of the list.
  if (Result<> synced = awaitWatchSynced(**watchApi, *watched->caller); !synced) return std::unexpected(synced.error());

  LoadOptions load;
  load.warmup = o.warmup;
  load.measure = o.measure;
  for (int concurrency : o.concurrencies) {
    Point p;
    p.concurrency = concurrency;
    p.plugins.resize(plugins.size());
    // Below `kTransportMinConcurrency` `transports` stays empty, so the transport loop further
    // down does nothing for that point.
    if (concurrency >= kTransportMinConcurrency) p.transports.resize(transports.size());
    report.points.push_back(std::move(p));
  }
  std::unique_ptr<MemorySampler> sampler;
  // Rounds form the outer loop, so every round passes through all concurrencies. Slow drift in the
  // machine's load is spread across every point.
  for (int round = 0; round < o.rounds; ++round) {
    for (Point& p : report.points) {
      load.concurrency = p.concurrency;
      progress(fmt::format("round {}/{}, concurrency {}: echo, GET, floor, Execute, transports ({} ms each)", round + 1,
                           o.rounds, p.concurrency, (o.warmup + o.measure).count()));
      // The order of one round: floors first, then the plug-ins, so that a
      // drift in the machine's load shows up alike in neighbouring rows.
      p.echo.samples.push_back(runMeasured(load, echo->process->Pid(), [&] { return echo->caller->Call(); }));
      p.watched.samples.push_back(runMeasured(load, watched->process->Pid(), [&] { return watched->caller->Call(); }));
      p.get.samples.push_back(runMeasured(load, ::getpid(), GetBlockList));
      p.floor.samples.push_back(runMeasured(load, floor->process->Pid(), [&] { return floor->caller->Call(); }));
      for (std::size_t i = 0; i < plugins.size(); ++i) {
        Target& t = plugins[i];
        // Memory is sampled only at the last concurrency given. The sampler is stopped and reset
        // around each plug-in, so every sample belongs to one process and one run.
        if (p.concurrency == o.concurrencies.back()) sampler = std::make_unique<MemorySampler>(t.process->Pid());
        p.plugins[i].samples.push_back(runMeasured(load, t.process->Pid(), [&] { return t.caller->Call(); }));
        if (sampler) report.loadedPeakRssKib[i] = std::max(report.loadedPeakRssKib[i], sampler->Stop());
        sampler.reset();
      }
      for (std::size_t i = 0; i < p.transports.size(); ++i) {
        Target& t = transports[i];
        bool both = i + 1 == transports.size();
        // `both` is the last transport (multiplexed with mutual TLS). Its memory is sampled only
        // at concurrency 64.
        if (both && p.concurrency == 64) sampler = std::make_unique<MemorySampler>(t.process->Pid());
        p.transports[i].samples.push_back(runMeasured(load, t.process->Pid(), [&] { return t.caller->Call(); }));
        if (sampler) report.bothPeakRssKib = std::max(report.bothPeakRssKib, sampler->Stop());
        sampler.reset();
      }
    }
  }
  if (!transports.empty()) {
    Result<Memory> both = ReadMemory(transports.back().process->Pid());
    if (!both) return std::unexpected(both.error());
    report.bothAfterLoad = *both;
  }
  for (Target& t : plugins) {
    Result<Memory> after = ReadMemory(t.process->Pid());
    if (!after) return std::unexpected(after.error());
    report.afterLoad.push_back(*after);
  }
  // Runs after all load rows, so edits of the block list never fall within a timed load.
  if (Result<> measured = measureWatched(**watchApi, *watched->caller, request, *blockList, report); !measured) {
    return std::unexpected(measured.error());
  }

  // Back-to-back runs at the highest concurrency: resident memory after each.
  if (o.memoryRuns > 0) {
    // Covers the plug-ins, then the floor, whose label `print` uses to leave out a goal. The
    // concurrency is 64 whatever `--concurrency` says. Each load result is discarded; only the RSS
    // read after it is kept.
    std::vector<Target*> measured;
    for (Target& t : plugins) measured.push_back(&t);
    measured.push_back(&*floor);
    for (Target* t : measured) report.memoryRuns.push_back(MemoryRuns{t->label, {}});
    load.concurrency = 64;
    for (int r = 0; r < o.memoryRuns; ++r) {
      progress(fmt::format("memory: back-to-back run {}/{} at concurrency 64", r + 1, o.memoryRuns));
      for (std::size_t i = 0; i < measured.size(); ++i) {
        Target* t = measured[i];
        (void)RunLoad(load, [&] { return t->caller->Call(); });
        Result<Memory> m = ReadMemory(t->process->Pid());
        if (!m) return std::unexpected(m.error());
        report.memoryRuns[i].rssKib.push_back(m->rssKib);
      }
    }
  }

  // Plug-in processes are stopped through `StopPlugin`, and a failure names the target.
  for (std::vector<Target>* group : {&plugins, &transports}) {
    for (Target& t : *group) {
      if (Result<> stopped = StopPlugin(*t.process); !stopped)
        return std::unexpected(Error::Wrap(stopped.error(), t.label));
    }
  }
  if (Result<> stopped = StopPlugin(*watched->process); !stopped) return std::unexpected(stopped.error());
  for (Target* t : {&*floor, &*echo}) {
    // The floor and the echo end on SIGTERM, which `RunFloorProcess` waits for. They get 10 s to
    // exit.
    t->process->Signal(SIGTERM);
    if (Result<fakehost::ExitStatus> exit = t->process->WaitExit(std::chrono::seconds(10)); !exit) {
      return std::unexpected(Error::Wrap(exit.error(), t->label));
    }
  }
  report.loadAfter = loadAverage();
  return report;
}

void addLoadRow(TextTable& table, std::string what, int concurrency, const Row& r, std::string value = "",
                std::string goal = "", std::string met = "") {
  std::string rate = grouped(r.PerSecond());
  // Errors are shown beside the rate. A CPU figure of 0 means unknown, and its cell is left blank.
  if (r.Errors() > 0) rate += fmt::format(" ({} errors)", r.Errors());
  double cpu = r.CpuUs();
  table.AddLine({std::move(what), fmt::format("{}", concurrency), rate, fmt::format("{:.0f}", r.P50Us()),
                 fmt::format("{:.0f}", r.P99Us()), cpu > 0 ? fmt::format("{:.0f}", cpu) : "", std::move(value),
                 std::move(goal), std::move(met)});
}

std::string memoryRunsText(const MemoryRuns& runs, bool* flat) {
  std::string list;
  for (long kib : runs.rssKib) list += (list.empty() ? "" : " ") + mib(kib);
  // The rise is (largest − first) / first. For example, 20.0, 20.5 and 21.2 MiB give +6%, which is
  // not flat against 5%. An empty list, or a first reading of 0, counts as flat.
  long first = runs.rssKib.empty() ? 0 : runs.rssKib.front();
  long most = runs.rssKib.empty() ? 0 : *std::max_element(runs.rssKib.begin(), runs.rssKib.end());
  double rise = first > 0 ? static_cast<double>(most - first) / static_cast<double>(first) : 0;
  *flat = rise <= kFlatMemoryGoal;
  return fmt::format("{} MiB; most {:+.1f}% over the first", list, 100 * rise);
}

void print(const Report& r, const Options& o) {
  TextTable table({"MEASURE", "CONC", "CALLS/S", "P50 US", "P99 US", "CPU US", "VALUE", "GOAL", "MET"});
  double startGoal = kStartGoalMs + 2 * r.start.coldGetMs;
  for (std::size_t i = 0; i < r.start.plugins.size(); ++i) {
    const StartTimes& t = r.start.plugins[i];
    table.AddLine({fmt::format("start to handshake line, median of {}: {}", o.starts, r.pluginLabels[i]), "", "", "",
                   "", "", fmt::format("{:.1f} ms (min {:.1f}, max {:.1f})", t.medianMs, t.minMs, t.maxMs),
                   fmt::format("< {:.0f} ms + 2 API calls = {:.1f} ms", kStartGoalMs, startGoal),
                   verdict(t.medianMs < startGoal)});
  }
  table.AddLine({fmt::format("  one cold API call, median of {}", o.coldGets), "", "", "", "", "",
                 fmt::format("{:.1f} ms", r.start.coldGetMs), "", ""});
  for (const Point& p : r.points) {
    for (std::size_t i = 0; i < p.plugins.size(); ++i) {
      const Row& e = p.plugins[i];
      // Either ratio is 0 when the floor's figure is 0. A CPU ratio of 0 fails the verdict.
      double share = p.floor.PerSecond() > 0 ? e.PerSecond() / p.floor.PerSecond() : 0;
      double cpu = p.floor.CpuUs() > 0 ? e.CpuUs() / p.floor.CpuUs() : 0;
      addLoadRow(table, "Execute through " + r.pluginLabels[i], p.concurrency, e,
                 fmt::format("{:.2f}x floor, CPU {:.2f}x", share, cpu),
                 fmt::format(">= {:.1f}x, CPU <= {:.1f}x", kFloorShareGoal, kFloorCpuGoal),
                 verdict(share >= kFloorShareGoal && cpu > 0 && cpu <= kFloorCpuGoal));
    }
    // Transports are compared with `--plugin` on plain connections. CPU is shown, but only
    // throughput decides the verdict.
    const Row& plain = p.plugins.front();
    for (std::size_t i = 0; i < p.transports.size(); ++i) {
      const Row& t = p.transports[i];
      double share = plain.PerSecond() > 0 ? t.PerSecond() / plain.PerSecond() : 0;
      double cpu = plain.CpuUs() > 0 ? t.CpuUs() / plain.CpuUs() : 0;
      addLoadRow(table, kTransports[i].label, p.concurrency, t, fmt::format("{:.2f}x plain, CPU {:.2f}x", share, cpu),
                 fmt::format(">= {:.1f}x plain", kTransportShareGoal), verdict(share >= kTransportShareGoal));
    }
    addLoadRow(table, "  floor: one pooled GET per call", p.concurrency, p.floor);
    addLoadRow(table, "  floor: gRPC echo (own process)", p.concurrency, p.echo);
    addLoadRow(table, "  floor: GET of the block list", p.concurrency, p.get);
    // The rate of doing one echo and then one GET back to back. For example, echo at 20,000/s and
    // GET at 5,000/s give 1/(1/20000 + 1/5000) = 4,000/s.
    double combined =
        p.echo.PerSecond() > 0 && p.get.PerSecond() > 0 ? 1 / (1 / p.echo.PerSecond() + 1 / p.get.PerSecond()) : 0;
    table.AddLine(
        {"  combined 1/(1/echo+1/get)", fmt::format("{}", p.concurrency), grouped(combined), "", "", "", "", "", ""});
    double echoShare = p.echo.PerSecond() > 0 ? p.watched.PerSecond() / p.echo.PerSecond() : 0;
    addLoadRow(table, "Execute, block list watched", p.concurrency, p.watched, fmt::format("{:.2f}x echo", echoShare),
               fmt::format(">= {:.1f}x echo", kWatchedEchoGoal), verdict(echoShare >= kWatchedEchoGoal));
  }
  for (std::size_t i = 0; i < r.idle.size(); ++i) {
    const Memory& idle = r.idle[i];
    table.AddLine({"resident memory, idle after start-up: " + r.pluginLabels[i], "", "", "", "", "",
                   fmt::format("RSS {} (anon {}, files {}), HWM {} MiB", mib(idle.rssKib), mib(idle.rssAnonKib),
                               mib(idle.rssFileKib), mib(idle.hwmKib)),
                   fmt::format("RSS < {:.0f} MiB", kIdleGoalMiB),
                   verdict(static_cast<double>(idle.rssKib) < kIdleGoalMiB * 1024)});
  }
  for (std::size_t i = 0; i < r.afterLoad.size(); ++i) {
    const Memory& after = r.afterLoad[i];
    // The larger of the sampled peak and the kernel's high-water mark. HWM also catches peaks that
    // fall between the 10 ms samples.
    long loaded = std::max(r.loadedPeakRssKib[i], after.hwmKib);
    table.AddLine({"resident memory, under load: " + r.pluginLabels[i], fmt::format("{}", o.concurrencies.back()), "",
                   "", "", "",
                   fmt::format("peak RSS {}, HWM {}, anon after {} MiB", mib(r.loadedPeakRssKib[i]), mib(after.hwmKib),
                               mib(after.rssAnonKib)),
                   fmt::format("RSS < {:.0f} MiB", kLoadedGoalMiB),
                   verdict(static_cast<double>(loaded) < kLoadedGoalMiB * 1024)});
  }
  // Printed only when the "both" transport was sampled, which needs 64 among the concurrencies.
  if (r.bothPeakRssKib > 0 && !r.afterLoad.empty()) {
    long loaded = std::max(r.loadedPeakRssKib.front(), r.afterLoad.front().hwmKib);
    long both = std::max(r.bothPeakRssKib, r.bothAfterLoad.hwmKib);
    double over = loaded > 0 ? static_cast<double>(both) / static_cast<double>(loaded) - 1 : 0;
    table.AddLine({"  same, multiplexed + mutual TLS", "64", "", "", "", "",
                   fmt::format("peak RSS {}, HWM {}, anon after {} MiB ({:+.1f}% over plain)", mib(r.bothPeakRssKib),
                               mib(r.bothAfterLoad.hwmKib), mib(r.bothAfterLoad.rssAnonKib), 100 * over),
                   fmt::format("<= {:.0f}% over plain", 100 * kTransportMemoryGoal),
                   verdict(over <= kTransportMemoryGoal)});
  }
  for (const WatchedBackup& b : r.watchedBackups) {
    table.AddLine(
        {fmt::format("backup of {} items, block list watched", b.items), "1", "", "", "", "",
         fmt::format("{} API requests ({} block-list GETs) in {:.1f} s", b.requests, b.blockListGets, b.seconds),
         "no GET per item", verdict(b.blockListGets == 0)});
  }
  if (!r.editDelaysMs.empty()) {
    table.AddLine({fmt::format("edit to effect, block list watched, median of {}", r.editDelaysMs.size()), "", "", "",
                   "", "",
                   fmt::format("{:.2f} ms (min {:.2f}, max {:.2f})", median(r.editDelaysMs),
                               *std::min_element(r.editDelaysMs.begin(), r.editDelaysMs.end()),
                               *std::max_element(r.editDelaysMs.begin(), r.editDelaysMs.end())),
                   "", ""});
  }
  for (const MemoryRuns& runs : r.memoryRuns) {
    bool flat = false;
    std::string text = memoryRunsText(runs, &flat);
    bool isPlugin = runs.label != "floor";
    table.AddLine({fmt::format("RSS after {} runs: {}", runs.rssKib.size(), runs.label), "64", "", "", "", "", text,
                   isPlugin ? fmt::format("flat, within {:.0f}%", 100 * kFlatMemoryGoal) : "",
                   isPlugin ? verdict(flat) : ""});
  }

  fmt::print(
      "\nCalvane plug-in bench: {} CPUs (load average {} before, {} after), nginx API server ({} worker{}),\n"
      "{} gRPC channel{} per target, {} ms per point after {} ms warm-up, medians of {} round{}. Item: a\n"
      "{}-byte Deployment, listed in the block list ({} entries) but not blocked. The floor is a gRPC server\n"
      "with the plug-in's settings whose Execute makes one pooled GET of the block list with the same HTTP\n"
      "client. The start-up goal counts the two API calls as two cold GETs, each made by a fresh process.\n"
      "'Block list watched': the plug-in with {}=1 against the stand-in API server (nginx serves no\n"
      "watches); its backups are sequential Execute calls, and an edit counts until the first call that sees it.\n"
      "CPU US: CPU time the serving process spent per call (for the GET: this process, which makes it).\n"
      "\"same, ...\" rows: the plug-in in a process of its own per transport, measured after the plain row of\n"
      "each round; TLS as the stand-in host speaks it (gRPC's own on plain connections, a terminator of the\n"
      "host's on streams), multiplexed as one session whose streams are the channels.\n\n",
      std::thread::hardware_concurrency(), r.loadBefore, r.loadAfter, o.nginxWorkers, o.nginxWorkers == 1 ? "" : "s",
      o.channels, o.channels == 1 ? "" : "s", o.measure.count(), o.warmup.count(), o.rounds, o.rounds == 1 ? "" : "s",
      r.itemBytes, r.blockListEntries, kWatchEnvVar);
  fmt::print("{}", table.Render());
}

const char kUsage[] =
    "usage: calvane-bench --plugin PATH [--compare PATH] [--rounds N] [--starts N] [--seconds S]\n"
    "                     [--memory-runs N] [--concurrency 1,8,64] [--channels N] [--nginx-workers N]\n"
    "                     [--nginx PATH] [--block-set FILE] [--floor-wrapper PATH]\n";

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Every flag takes a value. The check comes before the name is matched, so an unknown last
    // argument is also reported as needing a value.
    if (i + 1 >= argc) return std::unexpected(Error::New(fmt::format("{} needs a value", arg)));
    std::string value = argv[++i];
    if (arg == "--plugin") {
      o.plugin = value;
    } else if (arg == "--floor-wrapper") {
      o.floorWrapper = value;
    } else if (arg == "--compare") {
      o.compare = value;
    } else if (arg == "--rounds") {
      // `atoi` gives 0 for text that is not a number, and the clamp then raises it to the minimum.
      // For example, `--rounds x` runs 1 round.
      o.rounds = std::clamp(std::atoi(value.c_str()), 1, 100);
    } else if (arg == "--memory-runs") {
      o.memoryRuns = std::clamp(std::atoi(value.c_str()), 0, 100);
    } else if (arg == "--concurrency") {
      o.concurrencies.clear();
      // Each piece is clamped to 1..256. An empty piece, as in "1,,8", becomes 1. A trailing comma
      // ends the loop, so "1,8," gives [1,8]. Only an empty value leaves the list empty.
      for (std::string_view rest = value; !rest.empty();) {
        std::size_t comma = rest.find(',');
        o.concurrencies.push_back(std::clamp(std::atoi(std::string(rest.substr(0, comma)).c_str()), 1, 256));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (o.concurrencies.empty()) return std::unexpected(Error::New("--concurrency needs a list such as 1,8,64"));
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
      // Seconds become milliseconds, clamped to 0.1..60 s. For example, 2.5 becomes 2500 ms.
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
  // These single-argument modes are how the bench starts copies of itself. They are checked before
  // `parseArgs`, which would reject a flag that has no value.
  if (argc == 2 && std::string_view(argv[1]) == kColdGetFlag) return RunColdGet();
  if (argc == 2 && std::string_view(argv[1]) == kServeEchoFlag) {
    return RunFloorProcess(FloorKind::kEcho, kFloorLifetimeSeconds);
  }
  if (argc == 2 && std::string_view(argv[1]) == kServeFloorFlag) {
    return RunFloorProcess(FloorKind::kGetPerCall, kFloorLifetimeSeconds);
  }
  calvane::Result<Options> options = parseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n{}", options.error().Text(), kUsage);
    // 2 marks a usage error and 1 a measurement that could not be made.
    return 2;
  }
  const auto point = options->warmup + options->measure;
  // The targets are the plug-in, floor, echo, GET and watched plug-in, plus one with `--compare`.
  // The memory runs cover `targets` − 3 of them: the plug-ins and the floor. With the defaults
  // (2300 ms per point, 1,8,64, 3 rounds, 10 memory runs): (3·5 + 2·3)·3·2300 + 2300·2·10 = 190900
  // ms. That becomes 190 s, plus 10, giving about 200 s.
  const int targets = options->compare.empty() ? 5 : 6;
  const long transportPoints = std::count_if(options->concurrencies.begin(), options->concurrencies.end(),
                                             [](int c) { return c >= kTransportMinConcurrency; }) *
                               static_cast<long>(std::size(kTransports));
  fmt::print(stderr, "calvane-bench: measuring (about {} s)\n",
             (point.count() * (static_cast<long>(options->concurrencies.size()) * targets + transportPoints) *
                  options->rounds +
              point.count() * (targets - 3) * options->memoryRuns) /
                     1000 +
                 10);
  calvane::Result<Report> report = run(*options);
  if (!report) {
    fmt::print(stderr, "bench FAILED: {}\n", report.error().Text());
    return 1;
  }
  print(*report, *options);
  return 0;
}
