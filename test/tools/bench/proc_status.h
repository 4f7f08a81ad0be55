// Resident memory of a process, as /proc/<pid>/status reports it.
#pragma once

#include <sys/types.h>

#include <string>

#include "src/base/error.h"

namespace calvane::bench {

struct Memory {
  long rssKib = 0;      // VmRSS: resident now
  long hwmKib = 0;      // VmHWM: the most ever resident
  long rssAnonKib = 0;  // RssAnon: heap, stacks and other private memory
  long rssFileKib = 0;  // RssFile: mapped files (the program and its libraries)
};

// Fails when the process is gone or the file lacks either line.
Result<Memory> ReadMemory(pid_t pid);

// CPU time the process has used so far, user and system, in microseconds
// (/proc/<pid>/stat; threads that have ended are included).
Result<double> ReadCpuMicros(pid_t pid);

// CPU time, user and system, in microseconds, that the process's live
// threads named `name` (/proc/<pid>/task/*/comm) have used so far; 0 when
// none is found.
Result<double> ReadThreadsCpuMicros(pid_t pid, const std::string& name);

}  // namespace calvane::bench
