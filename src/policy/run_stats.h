// What this process did while serving: the counts behind the one summary line
// the server logger writes when serving ends, which the host copies into its
// run's log.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/log/log.h"

namespace calvane::policy {

enum class ActionKind { kBackup, kRestore };

// Why an action call failed.
enum class FailureCause {
  kKindNotServed,          // the item's kind resolves to no CRD name
  kBlockListUnreadable,    // the ConfigMap could not be read (not merely missing)
  kAnnotationsUnreadable,  // a blocked item's annotations are malformed
  kPodConversion,          // a pod did not convert to or from its typed form
  kClaimConversion,        // likewise a claim
};
inline constexpr std::size_t kFailureCauses = 5;

// A frozen copy of the counts.
struct RunSummary {
  std::uint64_t backupItems = 0;
  std::uint64_t backupMarked = 0;
  std::uint64_t restoreItems = 0;
  std::uint64_t restoreSkipped = 0;
  std::uint64_t podsRebuilt = 0;
  std::uint64_t claimsChanged = 0;
  std::array<std::uint64_t, kFailureCauses> failed{};
  // Blocked on backup plus skipped on restore, per CRD name, largest first
  // (ties by name), all of them.
  std::vector<std::pair<std::string, std::uint64_t>> blockedByCRDName;
  std::uint64_t blockListReads = 0;
  // Read latencies, to within an eighth of their size; zero without reads.
  std::chrono::microseconds readP50{0};
  std::chrono::microseconds readP99{0};

  std::uint64_t FailedCalls() const;
};

// Counts kept while serving. Safe for concurrent use; recording is a relaxed
// atomic increment or two, and a short lock only for blocked or skipped items.
class RunStats {
 public:
  void ItemExamined(ActionKind action);
  // Marked with the skip annotation on backup, or skipped on restore.
  void ItemBlocked(ActionKind action, std::string_view crdName);
  void PodRebuilt();
  void ClaimChanged();
  void CallFailed(FailureCause cause);
  void BlockListRead(std::chrono::nanoseconds took);

  RunSummary Summary() const;

  // Off: recording does nothing (to measure what it costs).
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  // Back to zero; for tests.
  void Reset();

 private:
  // Latencies in microseconds: exact below 8, then eight buckets per power
  // of two.
  static constexpr std::size_t kLatencyBuckets = 8 * 40;
  static std::size_t bucketOf(std::uint64_t micros);
  static std::uint64_t bucketMiddle(std::size_t bucket);
  std::chrono::microseconds percentile(double fraction, std::uint64_t total) const;

  bool on() const { return enabled_.load(std::memory_order_relaxed); }

  std::atomic<bool> enabled_{true};
  std::atomic<std::uint64_t> backupItems_{0};
  std::atomic<std::uint64_t> restoreItems_{0};
  std::atomic<std::uint64_t> backupMarked_{0};
  std::atomic<std::uint64_t> restoreSkipped_{0};
  std::atomic<std::uint64_t> podsRebuilt_{0};
  std::atomic<std::uint64_t> claimsChanged_{0};
  std::array<std::atomic<std::uint64_t>, kFailureCauses> failed_{};
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> latency_{};
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> blocked_;  // guarded by mu_
};

// The process's counts. Never destroyed, so request threads still running
// while the process exits can keep recording.
RunStats& ProcessRunStats();

// The words of a cause in the summary ("kind not served").
std::string_view FailureCauseName(FailureCause cause);

// The summary line: its message and its fields.
std::pair<std::string, Fields> FormatRunSummary(const RunSummary& summary);

// Writes the process's summary line at info level. Called once, when serving
// has ended; depends on nothing that destructors tear down.
void WriteRunSummary(FieldLogger& log);

}  // namespace calvane::policy
