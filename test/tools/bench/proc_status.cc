#include "test/tools/bench/proc_status.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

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
    if (line.starts_with("VmRSS:")) rss = (std::sscanf(line.c_str() + 6, "%ld", &m.rssKib) == 1);
    if (line.starts_with("VmHWM:")) hwm = (std::sscanf(line.c_str() + 6, "%ld", &m.hwmKib) == 1);
    if (line.starts_with("RssAnon:")) std::sscanf(line.c_str() + 8, "%ld", &m.rssAnonKib);
    if (line.starts_with("RssFile:")) std::sscanf(line.c_str() + 8, "%ld", &m.rssFileKib);
  }
  if (!rss || !hwm) return std::unexpected(Error::New(fmt::format("no VmRSS or VmHWM in /proc/{}/status", pid)));
  return m;
}

Result<double> ReadCpuMicros(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) {
    return std::unexpected(Error::New(fmt::format("cannot read /proc/{}/stat", pid)));
  }
  // The command name is in parentheses and may hold spaces: count fields
  // from the last ')'. utime and stime are fields 14 and 15.
  std::size_t close = stat.rfind(')');
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
          2) {
    return std::unexpected(Error::New(fmt::format("cannot parse /proc/{}/stat", pid)));
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace calvane::bench
