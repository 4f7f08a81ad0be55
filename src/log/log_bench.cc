// Costs on the request path: recording an error's stack, writing one server
// line, and naming a frame once the debug info is loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include <benchmark/benchmark.h>

#include "src/log/log.h"
#include "src/base/stack.h"

namespace calvane {
namespace {

// A chain of real frames, so that the capture walks 32 of them and stops at
// its limit rather than at the bottom of the stack.
[[gnu::noinline]] int descend(int depth, const std::function<void()>& atBottom) {
  if (depth == 0) {
    atBottom();
    return 0;
  }
  int below = descend(depth - 1, atBottom);
  benchmark::DoNotOptimize(below);
  return below + 1;
}

void BM_CaptureStack32Frames(benchmark::State& state) {
  descend(40, [&] {
    StackPcs pcs;
    for (auto _ : state) {
      pcs = CaptureStack();
      benchmark::DoNotOptimize(pcs);
    }
    if (pcs.size != kMaxStackFrames) state.SkipWithError("the capture did not reach 32 frames");
  });
}
BENCHMARK(BM_CaptureStack32Frames);

void BM_ServerLoggerLine(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto log = NewJSONLogger(devNull);
  ::close(devNull);
  std::int64_t item = 0;
  for (auto _ : state) log->Infof("Skipping item {} of kind {}", ++item, "virtualmachines.kubevirt.io");
}
BENCHMARK(BM_ServerLoggerLine);

void BM_ServerLoggerErrorLine(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto log = NewJSONLogger(devNull);
  ::close(devNull);
  Error err = Error::Wrap(Error::New("configmap not found"), "reading block list");
  log->WithError(err).Error("warm-up");  // loads the debug info
  for (auto _ : state) log->WithError(err).Error("Error executing action");
}
BENCHMARK(BM_ServerLoggerErrorLine);

void BM_GetFrameLocationInfoWarm(benchmark::State& state) {
  StackPcs pcs = CaptureStack();
  (void)GetFrameLocationInfo(pcs.pcs[0]);
  for (auto _ : state) benchmark::DoNotOptimize(GetFrameLocationInfo(pcs.pcs[0]));
}
BENCHMARK(BM_GetFrameLocationInfoWarm);

}  // namespace
}  // namespace calvane

BENCHMARK_MAIN();
