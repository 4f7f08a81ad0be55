// Names the frames of this program with the project's own symbolizer or with
// GCC's libbacktrace, and reports what each costs: the time to get ready, the
// memory it then holds, and the time per lookup (first and repeated).
//
//   symbolizer_compare own|libbacktrace [LOOKUPS]
//
// One symbolizer per process, so that their memory is measured apart. The
// program links the plug-in's libraries, so it has about the plug-in's size.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/base/elf_symbolizer.h"
#include "src/framework/server.h"
#include "src/policy/action_factories.h"

namespace {

long anonKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Addresses spread over the program's own code: every n-th function symbol
// the dynamic loader cannot tell us about is reached through the symbolizer's
// index instead, so pick them from the program's text by stepping through it.
std::vector<std::uintptr_t> codeAddresses(std::size_t count, std::uintptr_t& loadBase) {
  struct Range {
    std::uintptr_t low = 0, high = 0, base = 0;
  } text;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* r = static_cast<Range*>(data);
        if (r->high != 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            r->low = info->dlpi_addr + ph.p_vaddr;
            r->high = r->low + ph.p_memsz;
            r->base = info->dlpi_addr;
          }
        }
        return 1;  // the program comes first
      },
      &text);
  loadBase = text.base;
  std::vector<std::uintptr_t> out;
  std::uintptr_t step = (text.high - text.low) / (count + 1);
  for (std::size_t i = 1; i <= count; ++i) out.push_back(text.low + i * step);
  return out;
}

struct Named {
  std::string function;
  std::string file;
  int line = 0;
};

std::string demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? d.get() : name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s own|libbacktrace [LOOKUPS]\n", argv[0]);
    return 2;
  }
  // Keeps the plug-in's code linked in, so the program has its size.
  if (argc > 99) (void)calvane::framework::NewServer();

  const std::string which = argv[1];
  const std::size_t lookups = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  std::uintptr_t loadBase = 0;
  std::vector<std::uintptr_t> pcs = codeAddresses(lookups, loadBase);

  long anonBefore = anonKib();
  double t0 = cpuSeconds();
  std::unique_ptr<calvane::ElfSymbolizer> own;
  backtrace_state* state = nullptr;
  Named named;
  auto lookup = [&](std::uintptr_t pc) {
    if (own) {
      if (auto loc = own->Lookup(pc - loadBase)) named = {demangle(loc->function.c_str()), loc->file, loc->line};
    } else {
      backtrace_pcinfo(
          state, pc,
          [](void* data, uintptr_t, const char* file, int line, const char* function) {
            auto* n = static_cast<Named*>(data);
            n->function = demangle(function);
            n->file = file != nullptr ? file : "";
            n->line = line;
            return 1;
          },
          [](void*, const char*, int) {}, &named);
    }
  };
  if (which == "own") {
    auto opened = calvane::ElfSymbolizer::Open("/proc/self/exe");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
      return 1;
    }
    own = std::move(*opened);
  } else {
    state = backtrace_create_state(
        nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  }
  // libbacktrace reads the debug info on its first lookup: count that lookup
  // as getting ready, as the warm-up at start-up would.
  lookup(pcs[0]);
  double ready = cpuSeconds() - t0;
  long anonReady = anonKib();

  double t1 = cpuSeconds();
  for (std::uintptr_t pc : pcs) lookup(pc);
  double first = cpuSeconds() - t1;
  double t2 = cpuSeconds();
  for (std::uintptr_t pc : pcs) lookup(pc);
  double again = cpuSeconds() - t2;
  long anonAfter = anonKib();

  std::printf(
      "%-12s ready %7.1f ms  held %6ld KiB after ready, %6ld KiB after lookups  lookup %6.1f us first, %6.1f us "
      "again\n",
      which.c_str(), ready * 1e3, anonReady - anonBefore, anonAfter - anonBefore,
      first * 1e6 / static_cast<double>(pcs.size()), again * 1e6 / static_cast<double>(pcs.size()));
  std::printf("  sample: %s %s:%d\n", named.function.c_str(), named.file.c_str(), named.line);
  return 0;
}
