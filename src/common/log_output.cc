/*
 * Sends log bytes to a private close-on-exec duplicate of a file descriptor and writes each buffer
 * completely, retrying after interrupts and waiting in poll when a non-blocking descriptor is
 * full. A failed duplication is remembered and returned by every later Write. ComplainOnStderr
 * writes to standard error and drops any error.
 */
#include "src/common/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calvane {
namespace {

// Writes everything or returns the errno that stopped it.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace

LogOutput::LogOutput(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (fd_ < 0) dupErrno_ = errno;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> LogOutput::Write(std::string_view bytes) const {
  int err = fd_ < 0 ? dupErrno_ : writeAll(fd_, bytes);
  if (err != 0) return std::unexpected(Error::Plain(std::strerror(err)));
  return Ok();
}

void ComplainOnStderr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace calvane
