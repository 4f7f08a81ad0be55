/*
 * One thread per caller is started, and each waits until all of them are running. The main thread
 * then fixes the warm-up and measured window and releases them together. Each thread calls in a
 * loop until its next call would start at or after the window's end. Every thread writes only its
 * own `CallerStats`, so nothing is shared during the run. After the joins these are merged into
 * counts, a rate and two percentiles.
 */
#include "test/tools/bench/load.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace calvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// `latenciesUs` holds only calls that succeeded and lay wholly inside the window. `ended` counts
// every call that returned.
struct CallerStats {
  std::vector<float> latenciesUs;
  std::uint64_t errors = 0;
  std::uint64_t ended = 0;
};

// Picks the element at index p·(n−1), rounded down. With 100 values, p 0.99 gives index 98 and p
// 0.5 gives index 49. `nth_element` reorders the vector in place, which is why it is taken by
// non-const reference. An empty vector gives 0.
double percentile(std::vector<float>& values, double p) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

LoadResult RunLoad(const LoadOptions& options, const std::function<bool()>& call) {
  const int callers = std::max(options.concurrency, 1);
  std::vector<CallerStats> stats(static_cast<std::size_t>(callers));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point windowStart;
  Clock::time_point windowEnd;

  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    // The threads read `windowStart` and `windowEnd` by reference, and the main thread sets them
    // only later. The release store to `go` and the acquire load in each thread make those writes
    // visible before any thread reads them.
    threads.emplace_back([&, i] {
      CallerStats& mine = stats[static_cast<std::size_t>(i)];
      // Space for 16384 samples, so that growing the vector rarely adds cost to a timed call.
      mine.latenciesUs.reserve(1 << 14);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (true) {
        Clock::time_point start = Clock::now();
        // A call that starts before the end runs to completion even if it finishes after the
        // window closes. It counts in `ended` but not among the latencies.
        if (start >= windowEnd) break;
        bool ok = call();
        Clock::time_point end = Clock::now();
        ++mine.ended;
        if (!ok) ++mine.errors;
        if (ok && start >= windowStart && end <= windowEnd) {
          mine.latenciesUs.push_back(std::chrono::duration<float, std::micro>(end - start).count());
        }
      }
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  windowStart = Clock::now() + options.warmup;
  windowEnd = windowStart + options.measure;
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();

  LoadResult result;
  std::vector<float> all;
  for (CallerStats& s : stats) {
    all.insert(all.end(), s.latenciesUs.begin(), s.latenciesUs.end());
    result.errors += s.errors;
    result.allCalls += s.ended;
  }
  result.calls = all.size();
  // The rate is divided by the nominal window length, not by the time the threads actually ran.
  result.perSecond = static_cast<double>(all.size()) / std::chrono::duration<double>(options.measure).count();
  result.p50Us = percentile(all, 0.50);
  result.p99Us = percentile(all, 0.99);
  return result;
}

}  // namespace calvane::bench
