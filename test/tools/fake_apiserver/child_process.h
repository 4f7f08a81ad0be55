// Running programs from tests: to completion with their output captured, or
// in the background with pipes to their standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace calvane::testing {

// A temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct Finished {
  int exitCode = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Runs argv[0] with exactly `env` and waits for it.
Finished RunToCompletion(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// A child whose standard input and output are pipes; its standard error is
// inherited. The destructor kills and reaps it if it is still running.
class Child {
 public:
  static std::optional<Child> Spawn(const std::vector<std::string>& argv);
  Child(Child&& other) noexcept;
  ~Child();

  // One line of standard output without its newline; nullopt at the end of
  // the output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void CloseStdin();
  void Signal(int signal);
  // The exit code, 128 + signal if killed; nullopt if still running after
  // `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace calvane::testing
