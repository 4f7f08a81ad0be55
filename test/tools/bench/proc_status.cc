/*
 * Reads a process's memory and CPU use from the Linux /proc text files. ReadMemory scans the
 * status file line by line for four kB counters. ReadCpuMicros and ReadThreadsCpuMicros share one
 * parser of a stat line, which turns clock ticks into microseconds. The per-thread reader keeps
 * only the task entries whose comm name matches and sums their times.
 */
#include "test/tools/bench/proc_status.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

namespace calvane::bench {

Result<Memory> ReadMemory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  // A missing process shows up here as an unopenable file.
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read /proc/{}/status", pid)));
  Memory m;
  bool rss = false;
  bool hwm = false;
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:\t   10236 kB"
    if (line.starts_with("VmRSS:")) rss = (std::sscanf(line.c_str() + 6, "%ld", &m.rssKib) == 1);
    // The offset skips the tag; %ld then skips the tab and padding before the number, and the flag
    // is set only if a number was actually parsed.
    if (line.starts_with("VmHWM:")) hwm = (std::sscanf(line.c_str() + 6, "%ld", &m.hwmKib) == 1);
    // RssAnon and RssFile are optional: when absent or unparsable they stay 0 and do not fail the
    // call.
    if (line.starts_with("RssAnon:")) std::sscanf(line.c_str() + 8, "%ld", &m.rssAnonKib);
    if (line.starts_with("RssFile:")) std::sscanf(line.c_str() + 8, "%ld", &m.rssFileKib);
  }
  if (!rss || !hwm) return std::unexpected(Error::New(fmt::format("no VmRSS or VmHWM in /proc/{}/status", pid)));
  return m;
}

namespace {

// utime + stime of a /proc stat file.
Result<double> readStatCpuMicros(const std::string& path) {
  std::ifstream in(path);
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::unexpected(Error::New(fmt::format("cannot read {}", path)));
  // The command name is in parentheses and may hold spaces: count fields
  // from the last ')'. utime and stime are fields 14 and 15.
  std::size_t close = stat.rfind(')');
  unsigned long utime = 0;
  unsigned long stime = 0;
  // After the ')' the format skips the state character, five signed fields and five unsigned ones,
  // which lands on fields 14 and 15.
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
          2) {
    return std::unexpected(Error::New(fmt::format("cannot parse {}", path)));
  }
  // Ticks become microseconds: 250 ticks at 100 ticks per second give 250 × 1e6 / 100 = 2,500,000
  // µs.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

Result<double> ReadCpuMicros(pid_t pid) { return readStatCpuMicros(fmt::format("/proc/{}/stat", pid)); }

Result<double> ReadThreadsCpuMicros(pid_t pid, const std::string& name) {
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  std::error_code error;
  // The error_code overload reports a vanished process through `error` instead of throwing.
  std::filesystem::directory_iterator it(tasks, error);
  if (error) return std::unexpected(Error::New(fmt::format("cannot list {}", tasks)));
  double total = 0;
  for (const auto& task : it) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    // The comm line must equal `name` exactly; tasks whose comm cannot be read are skipped like
    // non-matching ones.
    if (!comm || !std::getline(comm, threadName) || threadName != name) continue;
    // A thread that ended meanwhile is skipped.
    if (Result<double> used = readStatCpuMicros(task.path() / "stat")) total += *used;
  }
  return total;
}

}  // namespace calvane::bench
