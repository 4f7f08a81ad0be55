/*
 * Loops on write until the view is empty, dropping each written prefix; EINTR retries, EAGAIN
 * waits in poll, and any other error returns errno's text.
 */
#include "src/base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/sys_error.h"

namespace calvane {

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      // An unbounded poll; if the poll is interrupted, the write is simply tried again.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return std::unexpected(Error::Plain(ErrnoText(errno)));
  }
  return Ok();
}

}  // namespace calvane
