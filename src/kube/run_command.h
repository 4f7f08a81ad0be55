// Runs a helper program directly (never through a shell) and collects what
// it prints on standard output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace calvane::kube {

struct CommandResult {
  int exitCode = 0;    // meaningful when !killed_by_signal
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // standard output
};

// The full path of `command`: as given when it holds a "/", else the first
// executable file of that name in $PATH. Errors name the command.
Result<std::string> LookPath(const std::string& command);

// Runs `path` with `argv` (argv[0] included) and the environment `env`
// ("NAME=value" entries), standard input from /dev/null and standard error
// discarded. A program that outlives `timeout` or prints more than
// `max_output` bytes is killed; the child is always reaped. Errors name
// `path` only, never its output. Safe to call from any thread.
Result<CommandResult> RunCommand(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                                 std::size_t maxOutput);

}  // namespace calvane::kube
