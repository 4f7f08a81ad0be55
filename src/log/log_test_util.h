// Pipes that catch what loggers write, for the logger tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace calvane {

// A pipe whose write end is handed to a logger. Loggers write before they
// return, so Read() right after a logging call sees the whole line.
class CapturePipe {
 public:
  CapturePipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~CapturePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;

  int WriteFd() const { return fds_[1]; }

  // Everything written so far and not yet read.
  std::string Read() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return out;
      }
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Points the process's standard error at a pipe until destroyed.
class StderrCapture {
 public:
  StderrCapture() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    EXPECT_GE(::dup2(pipe_.WriteFd(), STDERR_FILENO), 0);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Read() { return pipe_.Read(); }

 private:
  CapturePipe pipe_;
  int saved_;
};

}  // namespace calvane
