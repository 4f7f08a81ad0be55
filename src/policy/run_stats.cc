/*
 * Collects counters for the policy plug-in's backup and restore actions and turns them into one
 * summary log line. RunStats records with relaxed atomics; a mutex-guarded map counts blocked
 * items per CRD name. Block-list read times go into a log-linear histogram that later yields
 * approximate percentiles. Summary() snapshots everything into a RunSummary, FormatRunSummary
 * renders it as a message plus structured fields, and WriteRunSummary runs both on the
 * process-wide instance.
 */
#include "src/policy/run_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace calvane::policy {
namespace {

// The summary names this many CRD names; the rest are counted.
constexpr std::size_t kNamesShown = 10;

// Indexed by the FailureCause value, so the order must follow the enum's declaration order; the
// same holds for kCauseFields.
constexpr std::string_view kCauseNames[kFailureCauses] = {
    "kind not served", "block list unreadable", "annotations unreadable", "pod conversion", "claim conversion",
};
constexpr std::string_view kCauseFields[kFailureCauses] = {
    "failed.kindNotServed", "failed.blockListUnreadable", "failed.annotationsUnreadable",
    "failed.podConversion", "failed.claimConversion",
};

// Prints microseconds as milliseconds with two decimals, e.g. 51200 µs becomes "51.20 ms".
std::string millis(std::chrono::microseconds us) { return fmt::format("{:.2f} ms", us.count() / 1000.0); }

// Only exactly one takes the singular; zero reads "0 items".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Sums the per-cause counts; the FailedCalls field and the "failed calls" total in the message
// both come from here.
std::uint64_t RunSummary::FailedCalls() const {
  std::uint64_t total = 0;
  for (std::uint64_t n : failed) total += n;
  return total;
}

void RunStats::ItemExamined(ActionKind action) {
  if (!on()) return;
  (action == ActionKind::kBackup ? backupItems_ : restoreItems_).fetch_add(1, std::memory_order_relaxed);
}

// The atomic counter is bumped before the lock, so a concurrent Summary() can briefly see
// backupMarked or restoreSkipped ahead of the per-name map.
void RunStats::ItemBlocked(ActionKind action, std::string_view crdName) {
  if (!on()) return;
  (action == ActionKind::kBackup ? backupMarked_ : restoreSkipped_).fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  // The map's std::less<> comparator lets find take the string_view directly, so a std::string is
  // built only the first time a name is seen.
  if (auto it = blocked_.find(crdName); it != blocked_.end()) {
    ++it->second;
  } else {
    blocked_.emplace(std::string(crdName), 1);
  }
}

void RunStats::PodRebuilt() {
  if (on()) podsRebuilt_.fetch_add(1, std::memory_order_relaxed);
}

void RunStats::ClaimChanged() {
  if (on()) claimsChanged_.fetch_add(1, std::memory_order_relaxed);
}

// The enum value indexes failed_ directly, so there must be exactly kFailureCauses enumerators.
void RunStats::CallFailed(FailureCause cause) {
  if (on()) failed_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
}

void RunStats::BlockListRead(std::chrono::nanoseconds took) {
  if (!on()) return;
  // Negative durations are clamped to 0 µs before bucketing, because bucketOf takes an unsigned
  // value.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  latency_[bucketOf(micros < 0 ? 0 : static_cast<std::uint64_t>(micros))].fetch_add(1, std::memory_order_relaxed);
}

// Worked example: 50000 µs has bit_width 16, so exponent 15; 50000 >> 12 is 12, whose low three
// bits give 4; bucket = 8*13 + 4 = 108. Values 8–15 land in buckets 8–15 one by one, then each
// doubling spans eight buckets.
std::size_t RunStats::bucketOf(std::uint64_t micros) {
  if (micros < 8) return static_cast<std::size_t>(micros);
  const int exponent = std::bit_width(micros) - 1;  // at least 3
  const std::size_t bucket = 8 * static_cast<std::size_t>(exponent - 2) + ((micros >> (exponent - 3)) & 7);
  // Bucket 319 is reached at exponent 41, so every larger value is lumped into that last bucket.
  return std::min(bucket, kLatencyBuckets - 1);
}

// Inverts bucketOf: bucket 108 has shift 12, lower edge (8+4) << 12 = 49152, and adds half the
// 4096 width to give 51200 µs. At shift 0, for buckets 8–15, the half-width is 0 and the exact
// value is returned.
std::uint64_t RunStats::bucketMiddle(std::size_t bucket) {
  if (bucket < 8) return bucket;
  const unsigned shift = static_cast<unsigned>(bucket / 8 + 2 - 3);
  const std::uint64_t lower = (8 + bucket % 8) << shift;
  return lower + ((std::uint64_t{1} << shift) / 2);
}

std::chrono::microseconds RunStats::percentile(double fraction, std::uint64_t total) const {
  if (total == 0) return std::chrono::microseconds(0);
  // Nearest-rank: with 100 reads, p50 is rank 50 and p99 is rank 99. The max keeps rank at least 1
  // when fraction*total rounds to 0.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(fraction * total)));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
    seen += latency_[b].load(std::memory_order_relaxed);
    if (seen >= rank) return std::chrono::microseconds(bucketMiddle(b));
  }
  // Reached only when the buckets summed here fall short of total, as when counts are reset
  // between the two passes.
  return std::chrono::microseconds(bucketMiddle(kLatencyBuckets - 1));
}

RunSummary RunStats::Summary() const {
  RunSummary s;
  s.backupItems = backupItems_.load(std::memory_order_relaxed);
  s.backupMarked = backupMarked_.load(std::memory_order_relaxed);
  s.restoreItems = restoreItems_.load(std::memory_order_relaxed);
  s.restoreSkipped = restoreSkipped_.load(std::memory_order_relaxed);
  s.podsRebuilt = podsRebuilt_.load(std::memory_order_relaxed);
  s.claimsChanged = claimsChanged_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kFailureCauses; ++i) s.failed[i] = failed_[i].load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    s.blockedByCRDName.assign(blocked_.begin(), blocked_.end());
  }
  // The map is already ordered by name, and stable_sort keeps that order among equal counts, which
  // gives the by-name tie order.
  std::stable_sort(s.blockedByCRDName.begin(), s.blockedByCRDName.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The buckets, not the read counter, so that both percentiles and the
  // count describe the same reads even while others are being recorded.
  std::uint64_t total = 0;
  for (const auto& bucket : latency_) total += bucket.load(std::memory_order_relaxed);
  s.blockListReads = total;
  s.readP50 = percentile(0.50, total);
  s.readP99 = percentile(0.99, total);
  return s;
}

// Each counter is zeroed separately, so a Reset that overlaps recording can leave a mix of old and
// new counts.
void RunStats::Reset() {
  for (auto* counter :
       {&backupItems_, &restoreItems_, &backupMarked_, &restoreSkipped_, &podsRebuilt_, &claimsChanged_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  for (auto& counter : failed_) counter.store(0, std::memory_order_relaxed);
  for (auto& bucket : latency_) bucket.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  blocked_.clear();
}

RunStats& ProcessRunStats() {
  // The function-local static is initialised once even when first called from several threads, and
  // the heap object is never deleted.
  static RunStats* stats = new RunStats;
  return *stats;
}

std::string_view FailureCauseName(FailureCause cause) { return kCauseNames[static_cast<std::size_t>(cause)]; }

// Fields carry every count, even zero ones, except the per-cause failure fields, which appear only
// for causes that occurred.
std::pair<std::string, Fields> FormatRunSummary(const RunSummary& s) {
  Fields fields;
  // Counts are stored as signed 64-bit values because that is the integer type the fields take.
  auto count = [&fields](std::string key, std::uint64_t n) {
    fields.insert_or_assign(std::move(key), static_cast<std::int64_t>(n));
  };
  count("backupItems", s.backupItems);
  count("backupMarked", s.backupMarked);
  count("restoreItems", s.restoreItems);
  count("restoreSkipped", s.restoreSkipped);
  count("podsRebuilt", s.podsRebuilt);
  count("claimsChanged", s.claimsChanged);
  count("failedCalls", s.FailedCalls());
  count("blockListReads", s.blockListReads);
  fields.insert_or_assign("blockListReadP50Ms", s.readP50.count() / 1000.0);
  fields.insert_or_assign("blockListReadP99Ms", s.readP99.count() / 1000.0);

  std::vector<std::string> causes;
  for (std::size_t i = 0; i < kFailureCauses; ++i) {
    if (s.failed[i] == 0) continue;
    count(std::string(kCauseFields[i]), s.failed[i]);
    causes.push_back(fmt::format("{} {}", kCauseNames[i], s.failed[i]));
  }
  std::vector<std::string> shown;
  // Only the ten largest names are shown; the message states how many were left out.
  for (std::size_t i = 0; i < s.blockedByCRDName.size() && i < kNamesShown; ++i) {
    shown.push_back(fmt::format("{} {}", s.blockedByCRDName[i].first, s.blockedByCRDName[i].second));
  }
  std::vector<std::string> shownField;
  for (std::size_t i = 0; i < s.blockedByCRDName.size() && i < kNamesShown; ++i) {
    shownField.push_back(fmt::format("{}={}", s.blockedByCRDName[i].first, s.blockedByCRDName[i].second));
  }
  // The field form uses name=count joined by bare commas, e.g.
  // "deployments.apps=3,images.imagecontroller.tembro.io=1". It is an empty string when nothing
  // was blocked.
  fields.insert_or_assign("blockedByCRDName", fmt::format("{}", fmt::join(shownField, ",")));

  std::string blocked = shown.empty() ? std::string("none") : fmt::format("{}", fmt::join(shown, ", "));
  // With 12 names, 10 are listed and " and 2 more names" is appended.
  if (s.blockedByCRDName.size() > kNamesShown) {
    const std::size_t more = s.blockedByCRDName.size() - kNamesShown;
    blocked += fmt::format(" and {} more {}", more, more == 1 ? "name" : "names");
  }
  std::string failed = fmt::format("{}", s.FailedCalls());
  if (!causes.empty()) failed += fmt::format(" ({})", fmt::join(causes, ", "));
  std::string reads = fmt::format("{}", s.blockListReads);
  // Percentiles are shown only when there were reads, so an idle run does not report "p50 0.00
  // ms".
  if (s.blockListReads > 0) reads += fmt::format(", p50 {}, p99 {}", millis(s.readP50), millis(s.readP99));

  std::string message = fmt::format(
      "Plug-in summary: backup examined {}, marked {} to skip; restore examined {}, skipped {}, rebuilt {}, "
      "changed {}; blocked or skipped by CRD name: {}; failed calls: {}; block list reads: {}",
      plural(s.backupItems, "item", "items"), s.backupMarked, plural(s.restoreItems, "item", "items"), s.restoreSkipped,
      plural(s.podsRebuilt, "pod", "pods"), plural(s.claimsChanged, "claim", "claims"), blocked, failed, reads);
  return {std::move(message), std::move(fields)};
}

void WriteRunSummary(FieldLogger& log) {
  // Takes a fresh snapshot of the process-wide counts, so this call must come after recording has
  // stopped for the line to be complete.
  auto [message, fields] = FormatRunSummary(ProcessRunStats().Summary());
  log.Write(Level::kInfo, std::move(message), std::move(fields), std::source_location::current());
}

}  // namespace calvane::policy
