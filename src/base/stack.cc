#include "src/base/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "src/base/elf_symbolizer.h"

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
    if (fp < bounds.low || fp + 2 * sizeof(std::uintptr_t) > bounds.high || (fp & (sizeof(std::uintptr_t) - 1)) != 0) {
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

// The running program as the symbolizer sees it: its file, indexed once,
// and where its code was loaded.
struct ProgramImage {
  std::unique_ptr<ElfSymbolizer> symbolizer;                    // null when the file cannot be read
  std::uintptr_t bias = 0;                                      // run-time address minus file address
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;  // loaded code ranges
};

ProgramImage loadProgramImage() {
  ProgramImage image;
  // The first object reported is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* out = static_cast<ProgramImage*>(data);
        out->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            out->code.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
        }
        return 1;
      },
      &image);
  if (Result<std::unique_ptr<ElfSymbolizer>> opened = ElfSymbolizer::Open("/proc/self/exe")) {
    image.symbolizer = std::move(*opened);
  }
  return image;
}

const ProgramImage& programImage() {
  // Never freed: a frame may be named on any thread until the very end.
  static const ProgramImage* image = new ProgramImage(loadProgramImage());
  return *image;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

// Debug info records paths relative to the build's working directory, which
// the build maps to "."; drop that prefix.
std::string cleanPath(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

FrameLocation locate(std::uintptr_t at) {
  const ProgramImage& image = programImage();
  bool inProgram = std::any_of(image.code.begin(), image.code.end(),
                               [at](const auto& range) { return range.first <= at && at < range.second; });
  if (inProgram && image.symbolizer != nullptr) {
    if (std::optional<ElfSymbolizer::Location> found = image.symbolizer->Lookup(at - image.bias)) {
      FrameLocation loc;
      loc.function = found->function.empty() ? "unknown" : demangle(found->function);
      loc.file = found->file.empty() ? "unknown" : cleanPath(found->file);
      loc.line = found->file.empty() ? 0 : found->line;
      return loc;
    }
  }
  // Shared libraries carry no debug info here; their exported names will do.
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(at), &info) != 0 && info.dli_sname != nullptr) {
    return FrameLocation{demangle(info.dli_sname), "unknown", 0};
  }
  return FrameLocation{"unknown", "unknown", 0};
}

// Frames already named. Errors sent to the host name every frame of their
// stack, and the same few stacks come back again and again.
class LocationCache {
 public:
  std::optional<FrameLocation> Find(std::uintptr_t pc) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(pc);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Add(std::uintptr_t pc, const FrameLocation& loc) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(pc, loc);
  }

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::unordered_map<std::uintptr_t, FrameLocation> entries_;  // guarded by mu_
};

LocationCache& locationCache() {
  static LocationCache* cache = new LocationCache;  // used until exit
  return *cache;
}

}  // namespace

FrameLocation GetFrameLocationInfo(std::uintptr_t pc) {
  if (pc == 0) return FrameLocation{"unknown", "unknown", 0};
  if (std::optional<FrameLocation> known = locationCache().Find(pc)) return *std::move(known);
  // A return address points after the call; look up the call itself.
  FrameLocation loc = locate(pc - 1);
  locationCache().Add(pc, loc);
  return loc;
}

void WarmSymbolizer() {
  std::thread([] { (void)programImage(); }).detach();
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
