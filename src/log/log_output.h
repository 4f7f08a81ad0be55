// Where a logger's lines go: its own duplicate of a descriptor.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace calvane {

// Owns a close-on-exec duplicate of the descriptor it was made with, so that
// pointing that descriptor elsewhere later (dup2 over standard error) does
// not move the log. Write is safe from several threads, but lines from
// different threads may interleave unless the caller serializes them.
class LogOutput {
 public:
  explicit LogOutput(int fd);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Writes all of `bytes`, in one write() unless the descriptor takes less;
  // retries after signals and waits while a non-blocking descriptor is full.
  // Fails with the system's error text.
  Result<> Write(std::string_view bytes) const;

 private:
  int fd_;
  int dupErrno_ = 0;  // why the duplicate could not be made, when fd_ < 0
};

// Writes `text` to the process's standard error as it is at this moment, for
// complaints about the log itself. Failures are ignored: there is nowhere left
// to report them.
void ComplainOnStderr(std::string_view text);

}  // namespace calvane
