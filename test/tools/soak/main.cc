// calvane-soak: runs the plug-in under the stand-in host at a steady load of
// every kind of call while the stand-in API server misbehaves on a schedule,
// and checks every answer.
//
// usage: calvane-soak --plugin PATH [--seconds N] [--concurrency N]
//                     [--channels N] [--step-ms N] [--multiplexed] [--mutual-tls]
//                     [--sanitized] [--verbose]
//
// Each answer must be the right one for a block list that was in force while
// the call ran (a call that overlaps an edit may see the list before or after
// it), or an error whose text names a fault that was injected, and never more
// such errors than faults were injected. The process must live through it
// all, hold its resident memory within 10% of what it held after the warm-up,
// and end with no more descriptors or threads than then. Prints one table;
// exits 1 on any unexpected result, 2 when the run cannot be made.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/cli/text_table.h"
#include "src/policy/tables.h"
#include "test/tools/bench/proc_status.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"
#include "test/tools/soak/soak_checks.h"

namespace calvane::soak {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeApiServer;
using testing::Fault;

// The namespace the plug-in is told to use through its ORMUND_NAMESPACE variable; Run and putList
// create and edit the block list in it.
constexpr char kNamespace[] = "ormund";
// The config map that holds the block list. The scheduler edits it, and every injected fault
// except the one on /apis is aimed at its GET path.
constexpr char kBlockListName[] = "ormund-calvane-plugin-blocked-resources-list";
// Longer than the plug-in's own 30 s bound on an API request.
constexpr auto kCallDeadline = std::chrono::seconds(45);
// The delay of the slow answer in step 0. It is one second past the plug-in's bound, so the
// plug-in gives up first, and it stays under kCallDeadline, so the host's own deadline never fires
// instead.
constexpr auto kLateAnswer = std::chrono::seconds(31);
// The final resident memory may be at most the post-warm-up value times 1.10. For example, 50000
// KiB after warm-up allows up to 55000 KiB at the end.
constexpr double kMemoryGrowthLimit = 0.10;
// Only this many unexpected results are kept as text. The rest are only counted and shown as "...
// and N more".
constexpr std::size_t kMaxReported = 25;

// Filled by main from the command line. main rejects seconds below 10, concurrency below 1 and
// step-ms below 10, but does not check channels.
struct Options {
  std::string plugin;
  // Also sets the warm-up length, seconds / 6 clamped to 3..15, which is 15 s with the default of
  // 180.
  int seconds = 180;
  int concurrency = 64;
  // Number of separate connections to the plug-in. Run opens at least one, and call picks one per
  // request as id % channels.
  int channels = 8;
  // Pause after each schedule event. With the default, one full round of the 15 events takes at
  // least 22.5 s.
  int stepMs = 1500;
  bool verbose = false;
  // How the host reaches the plug-in: a multiplexed session, mutual TLS.
  bool multiplexed = false;
  bool mutualTls = false;
  // Sanitizers hold freed memory back: growth is shown, not judged.
  bool sanitized = false;
};

// The plug-in names sent in every request and expected back from ListPlugins.
std::string backupper() { return std::string(kHostDomain) + "/calvane-backupper"; }
std::string restorer() { return std::string(kHostDomain) + "/calvane-restorer"; }

// What the process holds at one moment.
struct ProcessSample {
  // Stays 0 when the memory reading fails.
  long rssKib = 0;
  // -1 when the descriptor directory cannot be read.
  int fds = 0;
  int threads = 0;
  // Counts by thread name, compared kind by kind in threadsNotGrown.
  std::map<std::string, int> threadKinds;
};

// Counts the entries of /proc/PID/fd. A failure to open the directory or to step through it gives
// -1 rather than a partial count.
int countFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// gRPC's default executor starts threads as work comes, up to twice the
// number of cores, and keeps them: reaching that bound is not growth.
constexpr std::string_view kGrpcExecutor = "default-executo";

// The process's threads counted by name.
std::map<std::string, int> threadsByName(pid_t pid) {
  // Reads the comm file of each task under /proc/PID/task, so thread names come as the kernel
  // keeps them, cut to 15 characters.
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A task that has ended between listing and reading yields an empty name, which is still
    // counted under "".
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  return names;
}

// True when no kind of thread is more numerous at `last` than at `warm`,
// beyond the pools' own bounds.
bool threadsNotGrown(const std::map<std::string, int>& warm, const std::map<std::string, int>& last) {
  // The executor may hold up to twice the cores. For example, 8 cores allow 16.
  // hardware_concurrency can report 0, so it is floored at 1, which gives a bound of 2.
  const int executorBound = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Only names present at the end are checked. A kind that disappeared is ignored, and a new kind
  // counts as grown from 0.
  for (const auto& [name, n] : last) {
    auto it = warm.find(name);
    const int before = it == warm.end() ? 0 : it->second;
    if (n <= before) continue;
    // Executor threads may exceed their warm-up count as long as they stay within the bound.
    if (name == kGrpcExecutor && n <= executorBound) continue;
    return false;
  }
  return true;
}

// "name xN, ..." of the process's threads.
std::string threadNames(pid_t pid) {
  // Used only for the verbose lines.
  const std::map<std::string, int> names = threadsByName(pid);
  std::vector<std::string> out;
  for (const auto& [name, n] : names) out.push_back(fmt::format("{} x{}", name, n));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Parses the "Threads:" line of /proc/PID/status. atoi skips the whitespace after the 8-character
// label. Returns -1 when the file or the line is missing.
int countThreads(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// False once the process has ended or become a zombie.
bool alive(pid_t pid) {
  // A missing stat file means the process is gone.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The state letter follows ") " after the command name. rfind is used because the name itself
  // may contain ')' or spaces.
  const std::size_t close = stat.rfind(')');
  // Z is a zombie and X is dead. A line too short to hold the state also counts as not alive.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Each field is read separately, so the sample is close to one moment but not an atomic snapshot.
ProcessSample sample(pid_t pid) {
  ProcessSample s;
  if (Result<bench::Memory> m = bench::ReadMemory(pid)) s.rssKib = m->rssKib;
  s.fds = countFds(pid);
  s.threads = countThreads(pid);
  s.threadKinds = threadsByName(pid);
  return s;
}

// The order of the enumerators indexes kOpNames, kOpWeights and counts_.
enum class Op { kBackupExecute, kRestoreExecute, kBackupAppliesTo, kRestoreAppliesTo, kList, kHealth, kReflection };
// Must match the number of enumerators in Op, since the arrays are sized by it.
constexpr int kOpCount = 7;
// Row labels in the table and the prefix of each unexpected report.
constexpr std::array<std::string_view, kOpCount> kOpNames = {"backup Execute",    "restore Execute", "backup AppliesTo",
                                                             "restore AppliesTo", "ListPlugins",     "health Check",
                                                             "reflection list"};
// Out of 100: mostly items, as in a real backup or restore.
constexpr std::array<int, kOpCount> kOpWeights = {36, 32, 8, 8, 6, 5, 5};

// Written concurrently by the workers. Each call adds one to calls and then one to exactly one of
// the other three, through succeed, expected or unexpected.
struct OpCounts {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> successes{0};
  std::atomic<std::uint64_t> expectedErrors{0};
  std::atomic<std::uint64_t> unexpected{0};
};

// Drives the run. Worker threads issue calls over shared channels and stubs while one scheduler
// thread injects faults, edits the block list, rotates the token and interrupts the plug-in. They
// share state only through the atomics and the history.
class Soak {
 public:
  // history_ starts as listA because Run puts listA in the config map before the plug-in starts.
  Soak(Options options, std::unique_ptr<FakeApiServer> api, std::string dir)
      : options_(std::move(options)), api_(std::move(api)), dir_(std::move(dir)), history_(listA()) {
    // The full URL Classify uses to recognise errors that name the block list's config map.
    configMapUrl_ = fmt::format("{}/api/v1/namespaces/{}/configmaps/{}", api_->URL(), kNamespace, kBlockListName);
  }

  int Run();

 private:
  // Lists that mix value spellings and overlap in keys. Whether an entry blocks is decided by
  // Blocked, but AppliesTo must report every key whatever its value.
  static std::map<std::string, std::string> listA() {
    return {{"deployments.apps", "true"}, {"cronjobs.batch", "false"}, {"pods", "True"}, {"configmaps", "yes"}};
  }
  static std::map<std::string, std::string> listB() {
    return {{"widgets.example.tembro.io", "1"},
            {"configmaps", "T"},
            {"persistentvolumeclaims", "t"},
            {"deployments.apps", "false"},
            {"images.imagecontroller.tembro.io", "false"}};
  }
  static std::map<std::string, std::string> listC() {
    return {{"cronjobs.batch", "TRUE"}, {"pods", "0"}, {"deployments.apps", ""}, {"statefulsets.apps", "true"}};
  }

  // The path without the host, as InjectFault takes it.
  std::string configMapPath() const {
    return fmt::format("/api/v1/namespaces/{}/configmaps/{}", kNamespace, kBlockListName);
  }

  void worker(int index);
  void call(Op op, std::mt19937_64& rng, std::uint64_t id);
  void checkError(Op op, const grpc::Status& status, std::uint64_t start, std::uint64_t end, std::uint64_t rotStart,
                  Clock::time_point started);
  void unexpected(Op op, std::string what);
  bool takeBudget(Cause cause);
  void expected(Op op, Cause cause);
  void scheduler(Clock::time_point faultsFrom, Clock::time_point end);
  void step(int n, Clock::time_point end);
  void inject(Cause cause, int budget, Fault fault, int times, std::string_view what);
  void putList(const BlockList& list);
  bool quiesce(std::chrono::seconds limit);

  const Options options_;
  std::unique_ptr<FakeApiServer> api_;
  const std::string dir_;
  std::string configMapUrl_;
  std::unique_ptr<fakehost::PluginProcess> process_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<generated::BackupItemAction::Stub>> backup_;
  std::vector<std::unique_ptr<generated::RestoreItemAction::Stub>> restore_;
  std::vector<std::unique_ptr<generated::PluginLister::Stub>> lister_;
  std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> health_;

  // Stamp is read before and after each call, and Between gives every list that may have been in
  // force in that window. putList makes each change through Edit so that edits order against the
  // stamps.
  BlockListHistory history_;
  // Odd while the token rotates: the server takes only the new token, the
  // kubeconfig still holds the old one.
  std::atomic<std::uint64_t> rotation_{0};
  // Set when a call that needs the mapper first succeeded: calls that
  // started before may meet the failed first discovery fetch.
  std::atomic<bool> discovered_{false};
  // A steady_clock count. It is compared with a call's start time in checkError.
  std::atomic<Clock::rep> discoveredAt_{0};

  // Indexed by Op.
  std::array<OpCounts, kOpCount> counts_;
  std::array<std::atomic<int>, kCauseCount> budget_{};  // errors the injected faults may still cause
  // Expected errors by cause, for the summary line.
  std::array<std::atomic<std::uint64_t>, kCauseCount> byCause_{};
  std::map<std::string, int> injected_;  // by the scheduler only
  // These three counts are written only by the scheduler thread and read by Run after that thread
  // is joined.
  int edits_ = 0;
  int rotations_ = 0;
  int interrupts_ = 0;

  // Set by Run at the end of the run. Workers finish their current call and the scheduler stops
  // before its next event.
  std::atomic<bool> stop_{false};
  // While set, workers idle in 20 ms sleeps instead of calling, so the warm-up sample is taken
  // with no calls running.
  std::atomic<bool> paused_{false};
  // Workers inside call(); quiesce waits for it to reach 0.
  std::atomic<int> inFlight_{0};
  // Ids start at 1. Each selects the channel, goes into the item built for Execute, and its parity
  // picks the reflection API version.
  std::atomic<std::uint64_t> nextId_{1};

  std::mutex reportMu_;
  std::vector<std::string> reports_;  // guarded by reportMu_
  std::size_t reportCount_ = 0;       // guarded by reportMu_
};

// The counter is atomic and updated outside the lock. Only the report list and its total need
// reportMu_.
void Soak::unexpected(Op op, std::string what) {
  counts_[static_cast<int>(op)].unexpected.fetch_add(1);
  std::lock_guard lock(reportMu_);
  ++reportCount_;
  if (reports_.size() < kMaxReported) reports_.push_back(fmt::format("{}: {}", kOpNames[static_cast<int>(op)], what));
}

// Takes one unit of the cause's budget if any is left. compare_exchange_weak reloads n when
// another thread got there first, so the count never goes below 0. For example, with 1 left and
// two takers, one CAS moves it to 0, the other reloads 0 and returns false.
bool Soak::takeBudget(Cause cause) {
  std::atomic<int>& left = budget_[static_cast<int>(cause)];
  int n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

// Both counters are atomic, so this needs no lock.
void Soak::expected(Op op, Cause cause) {
  counts_[static_cast<int>(op)].expectedErrors.fetch_add(1);
  byCause_[static_cast<int>(cause)].fetch_add(1);
}

// Judges a failed call against what the schedule injected. A status code other than UNKNOWN, such
// as a deadline expiry, is unexpected outright.
void Soak::checkError(Op op, const grpc::Status& status, std::uint64_t start, std::uint64_t end, std::uint64_t rotStart,
                      Clock::time_point started) {
  const bool execute = op == Op::kBackupExecute || op == Op::kRestoreExecute;
  if (status.error_code() != grpc::StatusCode::UNKNOWN) {
    unexpected(op, fmt::format("code {}: {}", static_cast<int>(status.error_code()), status.error_message()));
    return;
  }
  // Reduces the message to one cause. execute tells Classify whether the call was an Execute.
  const Cause cause = Classify(status.error_message(), configMapUrl_, execute);
  bool ok = false;
  switch (cause) {
    case Cause::kInternalError:
    case Cause::kForbidden:
    case Cause::kTooManyRequests:
    case Cause::kTransport:
      // Never more of these than faults were injected.
      ok = takeBudget(cause);
      break;
    case Cause::kUnauthorized:
      // Allowed if the call began mid-rotation (odd counter) or a rotation moved the counter while
      // it ran. For example, with rotStart 4 and a current value of 5 the error is allowed, while
      // 4 still being 4 is unexpected.
      ok = rotStart % 2 == 1 || rotation_.load() != rotStart;
      break;
    case Cause::kUntranslatable:
      // The caller checks unserved kinds; a served kind fails only while
      // discovery has not yet completed.
      ok = !discovered_.load() || started.time_since_epoch().count() < discoveredAt_.load();
      break;
    // From here these are always unexpected. Unserved kinds are judged by call itself before
    // checkError is reached.
    case Cause::kUnknown:
    case Cause::kUnservedKind:
      break;
  }
  (void)start;
  (void)end;
  if (ok) {
    expected(op, cause);
  } else {
    unexpected(op, fmt::format("error ({}): {}", CauseName(cause), status.error_message()));
  }
}

// Makes one call of the given kind and checks its answer against the block lists and rotations
// that overlapped it.
void Soak::call(Op op, std::mt19937_64& rng, std::uint64_t id) {
  const int opIndex = static_cast<int>(op);
  counts_[opIndex].calls.fetch_add(1);
  // Consecutive ids go to consecutive channels, so the load spreads round-robin.
  const std::size_t ch = id % channels_.size();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  const Clock::time_point started = Clock::now();
  // Read before the request is sent, so checkError can tell whether a rotation overlapped the
  // call.
  const std::uint64_t rotStart = rotation_.load();
  // The start stamp is taken before sending and the end stamp after the answer, so
  // history_.Between covers every edit the plug-in could have seen.
  const std::uint64_t start = history_.Stamp();

  const std::vector<ItemKind>& kinds = ItemKinds();
  auto succeed = [&] { counts_[opIndex].successes.fetch_add(1); };

  switch (op) {
    case Op::kBackupExecute: {
      // May be a kind with no crdName, which the plug-in cannot map.
      const ItemKind& kind = kinds[rng() % kinds.size()];
      generated::ExecuteRequest request;
      request.set_plugin(backupper());
      request.set_item(MakeItem(kind, id, rng() % 2 == 0, rng() % 5 == 0, false));
      request.set_backup(R"({"apiVersion":"ormund.io/v1","kind":"Backup","metadata":{"name":"soak"}})");
      generated::ExecuteResponse response;
      grpc::Status status = backup_[ch]->Execute(&context, request, &response);
      const std::uint64_t end = history_.Stamp();
      // For an unserved kind, only an untranslatable error naming this kind is right. Any success,
      // or any other error, is unexpected.
      if (kind.crdName.empty()) {
        if (!status.ok() && Classify(status.error_message(), configMapUrl_, true) == Cause::kUntranslatable &&
            status.error_message().find(" kind " + kind.kind + " to ") != std::string::npos) {
          expected(op, Cause::kUnservedKind);
        } else {
          unexpected(op, fmt::format("{} of an unserved kind: {}", status.ok() ? "success" : "error",
                                     status.ok() ? response.item() : status.error_message()));
        }
        return;
      }
      if (!status.ok()) return checkError(op, status, start, end, rotStart, started);
      // exchange makes only the first successful call record discoveredAt_. Later ones see true
      // and skip the store.
      if (!discovered_.exchange(true)) discoveredAt_.store(Clock::now().time_since_epoch().count());
      // A backup Execute must never add items.
      if (response.additionalitems_size() != 0) return unexpected(op, "additional items");
      bool matched = false;
      // A blocked item comes back with the skip annotation, compared as JSON so that key order
      // does not matter. An unblocked one must come back byte for byte.
      const std::string blockedForm = WithSkipAnnotation(request.item());
      // The answer passes if any list in force during the call explains it.
      for (const BlockList& list : history_.Between(start, end)) {
        if (Blocked(list, kind.crdName) ? SameJSON(response.item(), blockedForm) : response.item() == request.item()) {
          matched = true;
          break;
        }
      }
      if (!matched) return unexpected(op, fmt::format("item {} came back as {}", request.item(), response.item()));
      return succeed();
    }
    case Op::kRestoreExecute: {
      const ItemKind* kind = nullptr;
      // Draws again until the kind is restorable.
      do kind = &kinds[rng() % kinds.size()];
      while (!kind->restorable);
      generated::RestoreItemActionExecuteRequest request;
      request.set_plugin(restorer());
      // One choice is shared by both items, so item and itemFromBackup differ only as MakeItem's
      // last argument makes them.
      const bool annotated = rng() % 2 == 0;
      request.set_item(MakeItem(*kind, id, annotated, false, true));
      request.set_itemfrombackup(MakeItem(*kind, id, annotated, false, false));
      request.set_restore(R"({"apiVersion":"ormund.io/v1","kind":"Restore","metadata":{"name":"soak"}})");
      generated::RestoreItemActionExecuteResponse response;
      grpc::Status status = restore_[ch]->Execute(&context, request, &response);
      const std::uint64_t end = history_.Stamp();
      if (kind->crdName.empty()) {
        if (!status.ok() && Classify(status.error_message(), configMapUrl_, true) == Cause::kUntranslatable) {
          expected(op, Cause::kUnservedKind);
        } else {
          unexpected(op, fmt::format("{} of an unserved kind", status.ok() ? "success" : "error"));
        }
        return;
      }
      if (!status.ok()) return checkError(op, status, start, end, rotStart, started);
      if (!discovered_.exchange(true)) discoveredAt_.store(Clock::now().time_since_epoch().count());
      if (response.additionalitems_size() != 0) return unexpected(op, "additional items");
      // Kinds in the restore skip set are skipped whatever the block list says.
      const bool alwaysSkipped = policy::RestoreSkipSet().Flag(kind->crdName);
      bool matched = false;
      for (const BlockList& list : history_.Between(start, end)) {
        // A skipped item comes back as the host's own bytes.
        const bool skip = alwaysSkipped || Blocked(list, kind->crdName);
        // A skip needs skipRestore set and the exact bytes sent. A non-skip needs skipRestore
        // clear and JSON equal to the request.
        if (skip ? response.skiprestore() && response.item() == request.item()
                 : !response.skiprestore() && SameJSON(response.item(), request.item())) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        return unexpected(op, fmt::format("item {} came back as skip={} {}", request.item(), response.skiprestore(),
                                          response.item()));
      }
      return succeed();
    }
    // Both AppliesTo calls must return a selector with only included resources.
    case Op::kBackupAppliesTo:
    case Op::kRestoreAppliesTo: {
      const bool backup = op == Op::kBackupAppliesTo;
      grpc::Status status;
      generated::ResourceSelector selector;
      if (backup) {
        generated::BackupItemActionAppliesToRequest request;
        request.set_plugin(backupper());
        generated::BackupItemActionAppliesToResponse response;
        status = backup_[ch]->AppliesTo(&context, request, &response);
        selector = response.resourceselector();
      } else {
        generated::RestoreItemActionAppliesToRequest request;
        request.set_plugin(restorer());
        generated::RestoreItemActionAppliesToResponse response;
        status = restore_[ch]->AppliesTo(&context, request, &response);
        selector = response.resourceselector();
      }
      const std::uint64_t end = history_.Stamp();
      if (!status.ok()) return checkError(op, status, start, end, rotStart, started);
      if (selector.includednamespaces_size() + selector.excludednamespaces_size() + selector.excludedresources_size() !=
              0 ||
          !selector.selector().empty()) {
        return unexpected(op, "selector fields other than the included resources");
      }
      std::vector<std::string> got(selector.includedresources().begin(), selector.includedresources().end());
      // Fixed leading entries: one for backup, two for restore.
      const std::vector<std::string> head = backup ? std::vector<std::string>{"persistentvolumeclaims"}
                                                   : std::vector<std::string>{"persistentvolumeclaims", "pods"};
      bool matched = false;
      for (const BlockList& list : history_.Between(start, end)) {
        std::vector<std::string> want = head;
        // With no block list (the config map deleted), only the fixed head is expected, plus the
        // skip set for restore.
        if (list) {
          for (const auto& [key, value] : *list) want.push_back(key);
        }
        if (!backup) {
          // A restore AppliesTo also names every kind in the restore skip set.
          for (const policy::TableEntry& e : policy::RestoreSkipSet()) want.push_back(std::string(e.key));
        }
        // The head must come first and in order, and the rest is compared as a sorted list. For
        // example, a backup under listA expects 5 entries, "persistentvolumeclaims" first, then
        // the four keys in any order.
        if (got.size() != want.size() || !std::equal(head.begin(), head.end(), got.begin())) continue;
        std::vector<std::string> a = got;
        std::sort(a.begin(), a.end());
        std::sort(want.begin(), want.end());
        if (a == want) {
          matched = true;
          break;
        }
      }
      if (!matched) return unexpected(op, fmt::format("included resources {}", fmt::join(got, ",")));
      return succeed();
    }
    // The plug-in must list exactly its two actions. Each entry's command must equal the absolute
    // plug-in path that main built.
    case Op::kList: {
      generated::Empty request;
      generated::ListPluginsResponse response;
      grpc::Status status = lister_[ch]->ListPlugins(&context, request, &response);
      if (!status.ok()) return unexpected(op, status.error_message());
      std::set<std::pair<std::string, std::string>> got;
      for (const auto& p : response.plugins()) {
        if (p.command() != options_.plugin) return unexpected(op, "command " + p.command());
        got.emplace(p.kind(), p.name());
      }
      const std::set<std::pair<std::string, std::string>> want = {{"BackupItemAction", backupper()},
                                                                  {"RestoreItemAction", restorer()}};
      // The size check catches duplicates, which the set would have merged.
      if (got != want || response.plugins_size() != 2) return unexpected(op, response.ShortDebugString());
      return succeed();
    }
    case Op::kHealth: {
      grpc::health::v1::HealthCheckRequest request;
      request.set_service("plugin");
      grpc::health::v1::HealthCheckResponse response;
      grpc::Status status = health_[ch]->Check(&context, request, &response);
      if (!status.ok()) return unexpected(op, status.error_message());
      if (response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
        return unexpected(op, response.ShortDebugString());
      }
      return succeed();
    }
    case Op::kReflection: {
      // A new client per call, with its own descriptor database, on the chosen channel.
      fakehost::ReflectionClient reflection(channels_[ch],
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kCallDeadline));
      // Even ids ask through v1alpha and odd ids through v1.
      Result<std::vector<std::string>> services = reflection.ListServices(id % 2 == 0);
      if (!services) return unexpected(op, services.error().Text());
      for (std::string_view want : {"generated.BackupItemAction", "generated.RestoreItemAction",
                                    "generated.PluginLister", "plugin.GRPCController", "grpc.health.v1.Health"}) {
        if (std::find(services->begin(), services->end(), want) == services->end()) {
          return unexpected(op, fmt::format("{} not listed", want));
        }
      }
      return succeed();
    }
  }
}

// A fixed seed per index gives each worker its own sequence of draws.
void Soak::worker(int index) {
  std::mt19937_64 rng(0x50a4 + static_cast<std::uint64_t>(index));
  while (!stop_.load()) {
    if (paused_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Raised before the op is drawn, so quiesce counts a worker from the moment it leaves the
    // pause check.
    inFlight_.fetch_add(1);
    // The weights sum to 100, so the walk always stops within the array. For example, a pick of 40
    // passes the 36 of backup Execute, leaving 4, which lands on restore Execute.
    int pick = static_cast<int>(rng() % 100);
    int op = 0;
    while (pick >= kOpWeights[op]) pick -= kOpWeights[op++];
    call(static_cast<Op>(op), rng, nextId_.fetch_add(1));
    inFlight_.fetch_sub(1);
  }
}

// Adds to the cause's budget unless the cause is kUnknown, which marks faults that must be
// absorbed. The budget may be smaller than the number of faults, as in step 13: 11 faults, budget
// 1.
void Soak::inject(Cause cause, int budget, Fault fault, int times, std::string_view what) {
  if (cause != Cause::kUnknown) budget_[static_cast<int>(cause)].fetch_add(budget);
  api_->InjectFault(configMapPath(), std::move(fault), times);
  injected_[std::string(what)] += times;
}

// The server change runs inside history_.Edit so that call stamps order against it. An empty list
// deletes the config map.
void Soak::putList(const BlockList& list) {
  history_.Edit(list, [&] {
    if (list) {
      api_->PutConfigMap(kNamespace, kBlockListName, *list);
    } else {
      api_->DeleteConfigMap(kNamespace, kBlockListName);
    }
  });
  ++edits_;
}

// One event of the schedule; they come round in turn.
void Soak::step(int n, Clock::time_point end) {
  // Events repeat in this order. Block-list edits fall between fault events, so each list is in
  // force while faults are active.
  constexpr int kEvents = 15;
  switch (n % kEvents) {
    case 0:
      // An answer later than the plug-in's bound on a request: that call
      // fails with a timeout. Only while the run lasts long enough to see it.
      if (end - Clock::now() > kLateAnswer + std::chrono::seconds(4)) {
        inject(Cause::kTransport, 1, Fault{.delay = kLateAnswer}, 1, "answer after 31 s");
      }
      break;
    case 1:
      putList(listB());
      break;
    case 2:
      // Three 403s, so at most three calls may fail with Forbidden.
      inject(Cause::kForbidden, 3, Fault{.status = 403, .reason = "Forbidden"}, 3, "403 Forbidden");
      break;
    case 3:
      // Retried after the time given: no call may fail of these.
      inject(Cause::kUnknown, 0, Fault{.status = 429, .reason = "TooManyRequests", .headers = {{"Retry-After", "1"}}},
             2, "429 with Retry-After: 1");
      inject(Cause::kUnknown, 0,
             Fault{.status = 503, .reason = "ServiceUnavailable", .headers = {{"Retry-After", "0"}}}, 2,
             "503 with Retry-After: 0");
      break;
    case 4:
      inject(Cause::kTransport, 2, Fault{.dropConnection = true}, 2, "dropped connection");
      break;
    case 5:
      putList(std::nullopt);
      break;
    case 6:
      inject(Cause::kTransport, 2, Fault{.truncateBody = true}, 2, "body cut off (TCP close)");
      break;
    case 7:
      putList(listC());
      break;
    case 8:
      inject(Cause::kTransport, 2, Fault{.truncateBody = true, .closeNotify = true}, 2, "TLS close mid-body");
      break;
    case 9: {
      // The server takes the new token at once; the kubeconfig follows.
      rotation_.fetch_add(1);
      const std::string token = fmt::format("calvane-soak-token-{}", ++rotations_);
      api_->SetToken(token);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      api_->WriteKubeconfig(dir_);
      // Even again, which marks the rotation complete for calls that start afterwards.
      rotation_.fetch_add(1);
      break;
    }
    case 10:
      // The plug-in must survive the interrupt. The sampler would otherwise mark it dead, and the
      // run would fail.
      process_->Signal(SIGINT);
      ++interrupts_;
      break;
    case 11:
      inject(Cause::kInternalError, 3, Fault{.status = 500, .reason = "InternalError"}, 3, "500 InternalError");
      break;
    case 12:
      putList(listA());
      break;
    case 13:
      // 429s past every retry: at most one call can use up eleven in a row.
      inject(Cause::kTooManyRequests, 1,
             Fault{.status = 429, .reason = "TooManyRequests", .headers = {{"Retry-After", "0"}}}, 11,
             "429 x11 with Retry-After: 0");
      break;
    case 14:
      // Pooled connections the server closes after answering: the next GET
      // on one is retried on a fresh connection and must not fail.
      api_->InjectFault(configMapPath(), Fault{.closeAfterAnswer = true}, 4);
      injected_["close after a kept-alive answer"] += 4;
      break;
  }
}

void Soak::scheduler(Clock::time_point faultsFrom, Clock::time_point end) {
  std::this_thread::sleep_until(faultsFrom);
  // Every event's effects must be over before the end: none in the last
  // few seconds.
  const Clock::time_point lastEvent = end - std::chrono::seconds(3);
  // n counts upward, so events cycle through 0..14 until 3 s before the end or until stop_ is set.
  for (int n = 0; Clock::now() < lastEvent && !stop_.load(); ++n) {
    step(n, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.stepMs));
  }
}

// Polls every 20 ms. Returns false if calls are still running when the limit passes.
bool Soak::quiesce(std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (inFlight_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return inFlight_.load() == 0;
}

// Sets up the server and plug-in, runs the warm-up, then the scheduled load. It compares process
// samples, prints the table and returns 0, 1 or 2.
int Soak::Run() {
  // Matches the initial value of history_.
  api_->PutConfigMap(kNamespace, kBlockListName, listA());
  const std::string kubeconfig = api_->WriteKubeconfig(dir_);
  // The mapper's first discovery fetch fails.
  api_->InjectFault("/apis", Fault{.status = 500, .reason = "InternalError"}, 1);
  injected_["discovery: 500 on the first /apis"] = 1;

  fakehost::PluginOptions plugin;
  plugin.binary = options_.plugin;
  plugin.env = {{"KUBECONFIG", kubeconfig}, {"ORMUND_NAMESPACE", kNamespace}};
  // Keeps up to 1 MiB of the plug-in's stderr, printed if it dies.
  plugin.keepStderrBytes = 1 << 20;
  if (options_.multiplexed) plugin.multiplex = "true";
  plugin.mutualTls = options_.mutualTls;
  Result<std::unique_ptr<fakehost::PluginProcess>> started = fakehost::PluginProcess::Start(plugin);
  if (!started) {
    fmt::print(stderr, "calvane-soak: {}\n", started.error().Text());
    return 2;
  }
  process_ = std::move(*started);
  Result<fakehost::Handshake> handshake = process_->WaitHandshake();
  if (!handshake) {
    fmt::print(stderr, "calvane-soak: {}\n", handshake.error().Text());
    return 2;
  }
  const pid_t pid = process_->Pid();
  // Each channel carries the four stubs. At least one channel is opened even if --channels is 0 or
  // negative.
  for (int i = 0; i < std::max(options_.channels, 1); ++i) {
    channels_.push_back(process_->Connect());
    backup_.push_back(generated::BackupItemAction::NewStub(channels_.back()));
    restore_.push_back(generated::RestoreItemAction::NewStub(channels_.back()));
    lister_.push_back(generated::PluginLister::NewStub(channels_.back()));
    health_.push_back(grpc::health::v1::Health::NewStub(channels_.back()));
  }

  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::seconds(options_.seconds);
  // seconds / 6, clamped to 3..15. For example, 180 gives 15 and 20 gives 3.
  const auto warmup = std::chrono::seconds(std::clamp(options_.seconds / 6, 3, 15));

  std::atomic<long> peakRss{0};
  std::atomic<bool> died{false};
  std::atomic<bool> samplerStop{false};
  // Polls every 100 ms. It stops at the first sign of death and otherwise tracks the peak RSS.
  // Only this thread writes peakRss, so the load-then-store max is not contended.
  std::thread sampler([&] {
    while (!samplerStop.load()) {
      if (!alive(pid)) {
        died.store(true);
        return;
      }
      if (Result<bench::Memory> m = bench::ReadMemory(pid)) peakRss.store(std::max(peakRss.load(), m->rssKib));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::thread> workers;
  for (int i = 0; i < options_.concurrency; ++i) workers.emplace_back([this, i] { worker(i); });

  // Warm-up: every kind of call, discovery's failed first fetch included.
  std::this_thread::sleep_for(warmup);
  // Every caller at once in a slow answer, so that the server's threads
  // reach the number the load needs before they are counted.
  api_->InjectFault(configMapPath(), Fault{.delay = std::chrono::milliseconds(300)}, 4 * options_.concurrency);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Pauses the workers and waits up to 40 s for calls to drain. If they do not drain, calm is
  // false and the run fails.
  paused_.store(true);
  const bool calm = quiesce(std::chrono::seconds(40));
  // Lets the process settle before taking the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessSample warm = sample(pid);
  // Resumed before the scheduler starts, so no scheduled fault ever falls in the warm-up.
  paused_.store(false);
  if (options_.verbose) {
    fmt::print(stderr, "after warm-up: {} KiB, {} fds, {} threads{}: {}\n", warm.rssKib, warm.fds, warm.threads,
               calm ? "" : " (calls still running)", threadNames(pid));
  }

  // The scheduler starts now and runs until 3 s before end.
  std::thread events([&] { scheduler(Clock::now(), end); });
  while (Clock::now() < end && !died.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached at the end of the run or when the sampler saw the plug-in die. The scheduler is joined
  // first, so its counters are final before they are printed.
  stop_.store(true);
  events.join();
  for (std::thread& t : workers) t.join();
  // Gives the plug-in time to release what the last calls held before the final sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessSample last = sample(pid);
  if (options_.verbose) {
    fmt::print(stderr, "at the end: {} KiB, {} fds, {} threads: {}\n", last.rssKib, last.fds, last.threads,
               threadNames(pid));
  }
  samplerStop.store(true);
  sampler.join();
  // Requires both that the sampler never saw death and that the process is alive now.
  const bool livedThrough = !died.load() && alive(pid);

  // The end: the host's Shutdown, then exit status 0 and nothing on
  // standard output but the handshake line.
  bool cleanExit = false;
  // Shutdown is sent only to a live process. Otherwise cleanExit stays false.
  if (livedThrough) {
    (void)process_->Shutdown();
    Result<fakehost::ExitStatus> exit = process_->WaitExit();
    cleanExit = exit && exit->code == 0;
  }
  const std::string out = process_->Stdout();
  // Exactly one line, ending in a newline: the handshake and nothing more.
  const bool quietStdout = std::count(out.begin(), out.end(), '\n') == 1 && out.ends_with('\n');

  // The table.
  std::uint64_t calls = 0, successes = 0, expectedErrors = 0, unexpectedCount = 0;
  cli::TextTable table({"", "calls", "successes", "expected errors", "unexpected"});
  for (int i = 0; i < kOpCount; ++i) {
    const OpCounts& c = counts_[i];
    // The atomics load implicitly when added.
    calls += c.calls;
    successes += c.successes;
    expectedErrors += c.expectedErrors;
    unexpectedCount += c.unexpected;
    table.AddLine({std::string(kOpNames[i]), fmt::format("{}", c.calls.load()), fmt::format("{}", c.successes.load()),
                   fmt::format("{}", c.expectedErrors.load()), fmt::format("{}", c.unexpected.load())});
  }
  table.AddLine({"all calls", fmt::format("{}", calls), fmt::format("{}", successes), fmt::format("{}", expectedErrors),
                 fmt::format("{}", unexpectedCount)});
  auto mib = [](long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); };
  // Under sanitizers memory always passes, but the table still shows the values.
  const bool memoryFlat = options_.sanitized ||
                          last.rssKib <= static_cast<long>(static_cast<double>(warm.rssKib) * (1 + kMemoryGrowthLimit));
  // Any descriptor above the warm-up count fails the run.
  const bool fdsFlat = last.fds <= warm.fds;
  const bool threadsFlat = threadsNotGrown(warm.threadKinds, last.threadKinds);
  table.AddLine({"resident memory", "after warm-up " + mib(warm.rssKib), "peak " + mib(peakRss.load()),
                 "final " + mib(last.rssKib),
                 options_.sanitized ? "not judged (sanitizer)"
                 : memoryFlat       ? "within 10%"
                                    : "GREW"});
  table.AddLine({"descriptors", fmt::format("after warm-up {}", warm.fds), "", fmt::format("final {}", last.fds),
                 fdsFlat ? "not grown" : "GREW"});
  table.AddLine({"threads", fmt::format("after warm-up {}", warm.threads), "", fmt::format("final {}", last.threads),
                 threadsFlat ? "not grown" : "GREW"});
  table.AddLine({"process", livedThrough ? "lived through" : "DIED", "", cleanExit ? "exit 0 on Shutdown" : "BAD EXIT",
                 quietStdout ? "" : "STDOUT NOT ONLY THE HANDSHAKE"});

  fmt::print("soak: {} s, concurrency {}, {} channels{}{}\n", options_.seconds, options_.concurrency, channels_.size(),
             options_.multiplexed ? ", multiplexed" : "", options_.mutualTls ? ", mutual TLS" : "");
  fmt::print("{}", table.Render());
  std::vector<std::string> causes;
  for (int i = 0; i < kCauseCount; ++i) {
    if (byCause_[i] > 0) causes.push_back(fmt::format("{} {}", CauseName(static_cast<Cause>(i)), byCause_[i].load()));
  }
  fmt::print("  expected errors by cause: {}\n", causes.empty() ? "none" : fmt::format("{}", fmt::join(causes, "; ")));
  std::vector<std::string> faults;
  for (const auto& [what, n] : injected_) faults.push_back(fmt::format("{} x{}", what, n));
  fmt::print("  injected: {}; block-list edits {}; token rotations {}; interrupts {}\n", fmt::join(faults, "; "),
             edits_, rotations_, interrupts_);
  {
    std::lock_guard lock(reportMu_);
    for (const std::string& r : reports_) fmt::print("  UNEXPECTED {}\n", r);
    if (reportCount_ > reports_.size()) fmt::print("  ... and {} more\n", reportCount_ - reports_.size());
  }
  // Every check must hold, including that calls settled after the warm-up.
  const bool passed =
      unexpectedCount == 0 && memoryFlat && fdsFlat && threadsFlat && livedThrough && cleanExit && quietStdout && calm;
  if (!calm) fmt::print("  calls did not settle after the warm-up\n");
  // The plug-in's stderr is printed only when it died.
  if (!passed && livedThrough == false) fmt::print("  plug-in's last output:\n{}\n", process_->Stderr());
  fmt::print("{}\n", passed ? "soak: passed" : "soak: FAILED");
  std::fflush(stdout);
  return passed ? 0 : 1;
}

int usage() {
  fmt::print(stderr,
             "usage: calvane-soak --plugin PATH [--seconds N] [--concurrency N] [--channels N] [--step-ms N] "
             "[--multiplexed] [--mutual-tls] [--sanitized] [--verbose]\n");
  return 2;
}

}  // namespace
}  // namespace calvane::soak

// Parses the flags, starts the fake API server, runs the soak in a temporary directory, and
// removes that directory before returning the run's code.
int main(int argc, char** argv) {
  using namespace calvane::soak;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument. A valued flag at the end of the line yields null, and the flag
    // falls through to usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--multiplexed") {
      options.multiplexed = true;
    } else if (arg == "--mutual-tls") {
      options.mutualTls = true;
    } else if (arg == "--sanitized") {
      options.sanitized = true;
    } else if (arg == "--plugin" && (v = value())) {
      options.plugin = v;
    } else if (arg == "--seconds" && (v = value())) {
      options.seconds = std::atoi(v);
    } else if (arg == "--concurrency" && (v = value())) {
      options.concurrency = std::atoi(v);
    } else if (arg == "--channels" && (v = value())) {
      options.channels = std::atoi(v);
    } else if (arg == "--step-ms" && (v = value())) {
      options.stepMs = std::atoi(v);
    } else {
      return usage();
    }
  }
  // --channels is not checked here; Run opens at least one channel.
  if (options.plugin.empty() || options.seconds < 10 || options.concurrency < 1 || options.stepMs < 10) return usage();
  // Made absolute because ListPlugins answers are compared with this path.
  options.plugin = std::filesystem::absolute(options.plugin).string();
  ::signal(SIGPIPE, SIG_IGN);

  // mkdtemp replaces the X's in place. The directory holds the kubeconfig the plug-in reads.
  char dirTemplate[] = "/tmp/calvane-soak-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    fmt::print(stderr, "calvane-soak: cannot make a temporary directory\n");
    return 2;
  }
  const std::string dir = dirTemplate;
  int rc = 2;
  {
    // The inner scope destroys the soak and the server before the directory is removed.
    calvane::Result<std::unique_ptr<calvane::testing::FakeApiServer>> api = calvane::testing::FakeApiServer::Start();
    if (!api) {
      fmt::print(stderr, "calvane-soak: {}\n", api.error().Text());
    } else {
      Soak soak(std::move(options), std::move(*api), dir);
      rc = soak.Run();
    }
  }
  std::error_code ignored;
  // Errors are ignored, so a failed cleanup does not change the exit code.
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
