/*
 * Gives each logger its own close-on-exec copy of a descriptor. If the copy fails, the errno is
 * kept, and every Write returns that error text instead of writing.
 */
#include "src/log/log_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/sys_error.h"
#include "src/base/write_all.h"

namespace calvane {

LogOutput::LogOutput(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (fd_ < 0) dupErrno_ = errno;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> LogOutput::Write(std::string_view bytes) const {
  if (fd_ < 0) return std::unexpected(Error::Plain(ErrnoText(dupErrno_)));
  return WriteAll(fd_, bytes);
}

void ComplainOnStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

}  // namespace calvane
