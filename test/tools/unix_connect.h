// A client's connection to a Unix-domain socket, for the tests and the
// stand-in host.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace calvane::testing {

// Connects to the socket at `path`: the descriptor (close-on-exec, plus
// `flags`, e.g. SOCK_NONBLOCK), or -1 with errno telling why.
inline int ConnectUnix(std::string_view path, int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace calvane::testing
