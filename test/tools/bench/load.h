// A closed-loop load: a fixed number of callers, each starting its next call
// as soon as the last one returns, for a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace calvane::bench {

struct LoadResult {
  double perSecond = 0;  // calls completed in the measured window, per second
  double p50Us = 0;
  double p99Us = 0;
  std::uint64_t calls = 0;     // completed in the window
  std::uint64_t errors = 0;    // failed calls, warm-up included
  std::uint64_t allCalls = 0;  // every call that ended, warm-up included
};

struct LoadOptions {
  int concurrency = 1;
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds measure{2000};
};

// Runs `call` from `concurrency` threads: first for the warm-up, then for the
// measured window; only calls that start and end inside the window count.
// `call` returns false for a failed call and must be safe to run from many
// threads at once. Returns when every thread has ended.
LoadResult RunLoad(const LoadOptions& options, const std::function<bool()>& call);

}  // namespace calvane::bench
