/*
 * Starts test programs with posix_spawn in two ways. RunToCompletion sends the child's standard
 * output and error to files in a TempDir, waits for it, then reads both files back, so the child
 * cannot block on a full pipe. Child::Spawn connects pipes to standard input and output and
 * returns a movable handle. ReadLine splits output into lines through a buffer kept between calls,
 * and Wait polls the child without blocking. A Child still running when destroyed is killed and
 * reaped, and its pipe ends are closed.
 */
#include "test/tools/fake_apiserver/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace calvane::testing {
namespace {

// The pointers point into `texts`, so `texts` must outlive the result and must not change size
// meanwhile; callers copy their const input into locals for this.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A normal exit gives its status; anything else is taken as a signal death, e.g. SIGKILL (9) gives
// 137.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp rewrites the trailing Xs in place, so path_ must be a writable buffer; an empty TMPDIR
  // counts as unset.
  path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/calvane-test-XXXXXX";
  // With no directory created, Path() is empty and the destructor removes nothing.
  if (::mkdtemp(path_.data()) == nullptr) path_.clear();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; removal failures are ignored.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The child reads /dev/null, so it never waits on input, and it gets only `env` as its
// environment.
Finished RunToCompletion(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir dir;
  const std::string outPath = dir.Path() + "/out";
  const std::string errPath = dir.Path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The copies are mutable strings that stay alive until posix_spawn returns, as pointers()
  // requires.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envs);
  pid_t pid = -1;
  Finished done;
  // posix_spawn does no PATH lookup, so argv[0] must be a path.
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure exitCode stays -1, out stays empty and err holds the message.
  if (spawned != 0) {
    done.err = std::string("cannot start ") + argv[0];
    return done;
  }
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  done.exitCode = exitCode(status);
  // Read only after the child has exited, so both files are complete.
  done.out = readFile(outPath);
  done.err = readFile(errPath);
  return done;
}

std::optional<Child> Child::Spawn(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps every end out of the child except those dup2 places on 0 and 1, and out of
  // children spawned later.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  pid_t pid = -1;
  // The child inherits this process's environment and standard error.
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return Child(pid, in[1], out[0]);
}

// Leaving -1 in the source makes its destructor do nothing, which the move out of Spawn relies on.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

// Wait reaps the killed child and resets pid_ to -1.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// A line already buffered is returned before reading more, so bytes after a newline survive to
// later calls: a read of "a\nb" returns "a" and keeps "b" until its newline comes.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Recomputed each pass, so the whole call never waits past `timeout` however many partial
    // reads happen.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or error goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // At end of output an unterminated last fragment stays in buffered_ and is not returned.
    if (n == 0) return std::nullopt;
    // A read error is ignored and the loop polls again.
    if (n > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Closing lets the child see end of input; calling twice does nothing more.
void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// After Wait has reaped the child pid_ is -1, so no process is signalled.
void Child::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Checks with WNOHANG every 5 ms until the deadline passes.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return exitCode(status);
    }
    // Any other error forgets the child and answers nullopt, the same as a timeout.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached when no child is held, including after an earlier Wait reaped it.
  return std::nullopt;
}

}  // namespace calvane::testing
