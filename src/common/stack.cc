#include "src/common/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace calvane {
namespace {

struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// Bounds of this thread's stack, read once per thread.
const StackBounds& threadStackBounds() {
  thread_local StackBounds bounds = [] {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.low = reinterpret_cast<std::uintptr_t>(addr);
        b.high = b.low + size;
      }
      pthread_attr_destroy(&attr);
    }
    return b;
  }();
  return bounds;
}

}  // namespace

StackPcs CaptureStack(int skip, std::size_t max) {
  StackPcs out;
  if (max > kMaxStackFrames) max = kMaxStackFrames;
  const StackBounds& bounds = threadStackBounds();
  auto fp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Each frame record is {saved frame pointer, return address}. The first
  // return address leads back into our caller.
  int toSkip = skip;
  while (out.size < max) {
    if (fp < bounds.low || fp + 2 * sizeof(std::uintptr_t) > bounds.high ||
        (fp & (sizeof(std::uintptr_t) - 1)) != 0) {
      break;
    }
    const auto* record = reinterpret_cast<const std::uintptr_t*>(fp);
    std::uintptr_t next = record[0];
    std::uintptr_t ret = record[1];
    if (ret == 0) break;
    if (toSkip > 0) {
      --toSkip;
    } else {
      out.pcs[out.size++] = ret;
    }
    if (next <= fp) break;  // frame records only ever move outwards
    fp = next;
  }
  return out;
}

namespace {

backtrace_state* symbolizerState() {
  // Created once and kept for the life of the process: libbacktrace has no
  // way to free its state.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

// Debug info records paths relative to the build's working directory, which
// the build maps to "."; drop that prefix.
std::string cleanPath(const char* path) {
  std::string_view p(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

struct PcInfo {
  FrameLocation location;
  bool found = false;
};

}  // namespace

FrameLocation GetFrameLocationInfo(std::uintptr_t pc) {
  PcInfo info;
  backtrace_state* state = symbolizerState();
  if (state != nullptr && pc != 0) {
    // A return address points after the call; look up the call itself.
    backtrace_pcinfo(
        state, pc - 1,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
          auto* out = static_cast<PcInfo*>(data);
          if (function == nullptr) return 0;
          out->location.function = demangle(function);
          out->location.file = file != nullptr ? cleanPath(file) : "unknown";
          out->location.line = file != nullptr ? line : 0;
          out->found = true;
          return 1;  // the innermost (possibly inlined) function is the one we want
        },
        [](void*, const char*, int) {}, &info);
    if (!info.found) {
      backtrace_syminfo(
          state, pc - 1,
          [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
            auto* out = static_cast<PcInfo*>(data);
            if (symbol == nullptr) return;
            out->location.function = demangle(symbol);
            out->location.file = "unknown";
            out->location.line = 0;
            out->found = true;
          },
          [](void*, const char*, int) {}, &info);
    }
  }
  if (!info.found) return FrameLocation{"unknown", "unknown", 0};
  return std::move(info.location);
}

void WarmSymbolizer() {
  std::thread([] {
    // Resolving one address makes libbacktrace read the debug info.
    (void)GetFrameLocationInfo(reinterpret_cast<std::uintptr_t>(&WarmSymbolizer) + 1);
  }).detach();
}

std::string CurrentStackDump() {
  StackPcs stack = CaptureStack(0);
  std::string out;
  for (std::uintptr_t pc : stack.View()) {
    FrameLocation loc = GetFrameLocationInfo(pc);
    fmt::format_to(std::back_inserter(out), "{}\n\t{}:{}\n", loc.function, loc.file, loc.line);
  }
  return out;
}

}  // namespace calvane
