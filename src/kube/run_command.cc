/*
 * Finds and runs helper programs. LookPath turns a bare command name into a path by walking $PATH.
 * RunCommand spawns the path with posix_spawn, with its standard output wired to a pipe, and reads
 * the pipe until end of file, the deadline, an error or the output cap. It then reaps the child,
 * killing it first when anything failed. One deadline spans both reading and reaping, so a program
 * that closes its output but keeps running still counts against the timeout.
 */
#include "src/kube/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::kube {
namespace {

// True only for a regular file this process may execute; stat follows symlinks, and S_ISREG turns
// away directories, which can also pass the X_OK check.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Builds the null-terminated array posix_spawn needs; its pointers point into `strings`, which
// must outlive the result unchanged.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Closes a descriptor on every path out of RunCommand.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Uses the steady clock, so deadlines are unaffected by jumps in the wall clock.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string> LookPath(const std::string& command) {
  if (command.find('/') != std::string::npos) {
    if (isExecutableFile(command)) return command;
    return std::unexpected(Error::Plain(fmt::format("exec: \"{}\": not an executable file", command)));
  }
  const char* envPath = std::getenv("PATH");
  // An unset PATH searches a fixed default list; an empty PATH still yields one empty entry.
  std::string_view dirs = envPath != nullptr ? envPath : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: PATH ":/bin" with "kubectl" tries "./kubectl",
    // then "/bin/kubectl".
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, command);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(Error::Plain(fmt::format("exec: \"{}\": executable file not found in $PATH", command)));
}

Result<CommandResult> RunCommand(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                                 std::size_t maxOutput) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends from surviving exec in the child; the dup2 below still gives it
  // standard output as a new descriptor without that flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return std::unexpected(Error::Plain(fmt::format("exec \"{}\": pipe: {}", path, ErrnoText(errno))));
  }
  Fd outRead{pipeFds[0]};
  Fd outWrite{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and an empty mask, whatever
  // this process set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cArgv = cStrings(argv);
  std::vector<char*> cEnv = cStrings(env);
  pid_t pid = 0;
  int spawnError = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    return std::unexpected(Error::Plain(fmt::format("exec \"{}\": {}", path, ErrnoText(spawnError))));
  }
  // Drops the parent's write end so the read below sees end of file once the child closes its
  // output; while this copy stays open, the loop can only end at the deadline.
  outWrite.reset();

  CommandResult result;
  std::string failure;
  const std::int64_t deadline = nowMs() + timeout.count();
  for (;;) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0) {
      failure = fmt::format("exec \"{}\": did not finish within {} ms", path, timeout.count());
      break;
    }
    struct pollfd pfd {
      outRead.fd, POLLIN, 0
    };
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("exec \"{}\": poll: {}", path, ErrnoText(errno));
      break;
    }
    // A poll timeout loops back to the deadline check, which then records the failure.
    if (ready == 0) continue;
    char buf[8192];
    ssize_t n = ::read(outRead.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = fmt::format("exec \"{}\": read: {}", path, ErrnoText(errno));
      break;
    }
    if (n == 0) break;  // the program closed its output
    // Exactly maxOutput bytes are allowed: with maxOutput 10 and 8 bytes held, a read of 3 makes
    // 11 and fails.
    if (result.output.size() + static_cast<std::size_t>(n) > maxOutput) {
      failure = fmt::format("exec \"{}\": printed more than {} bytes", path, maxOutput);
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  // Closed output does not mean exited: keep the deadline while reaping.
  int status = 0;
  // Polls waitpid with a sleep that doubles from 100 µs (100, 200, …, 6400) and then stays at 10
  // ms, so a quick exit is reaped promptly without spinning.
  for (int pauseUs = 100;; pauseUs = std::min(pauseUs * 2, 10'000)) {
    if (failure.empty() && nowMs() >= deadline) {
      failure = fmt::format("exec \"{}\": did not finish within {} ms", path, timeout.count());
    }
    if (!failure.empty()) {
      ::kill(pid, SIGKILL);
      // After SIGKILL the wait blocks and retries only on EINTR.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      failure = fmt::format("exec \"{}\": wait: {}", path, ErrnoText(errno));
      break;
    }
    ::usleep(static_cast<useconds_t>(pauseUs));
  }
  if (!failure.empty()) return std::unexpected(Error::Plain(std::move(failure)));
  // exitCode stays 0 for a child ended by a signal, and signal stays 0 for one that exited.
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace calvane::kube
