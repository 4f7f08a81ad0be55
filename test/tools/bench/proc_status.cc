#include "test/tools/bench/proc_status.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace calvane::bench {

Result<Memory> ReadMemory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read /proc/{}/status", pid)));
  Memory m;
  bool rss = false;
  bool hwm = false;
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:\t   10236 kB"
    if (line.starts_with("VmRSS:")) rss = (std::sscanf(line.c_str() + 6, "%ld", &m.rss_kib) == 1);
    if (line.starts_with("VmHWM:")) hwm = (std::sscanf(line.c_str() + 6, "%ld", &m.hwm_kib) == 1);
    if (line.starts_with("RssAnon:")) std::sscanf(line.c_str() + 8, "%ld", &m.rss_anon_kib);
    if (line.starts_with("RssFile:")) std::sscanf(line.c_str() + 8, "%ld", &m.rss_file_kib);
  }
  if (!rss || !hwm) return std::unexpected(Error::New(fmt::format("no VmRSS or VmHWM in /proc/{}/status", pid)));
  return m;
}

}  // namespace calvane::bench
