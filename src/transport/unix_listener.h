// The Unix-domain socket the host connects to.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane::transport {

// The directory for the socket file: `socketDir` when not empty, else
// `tmpDir`, else "/tmp".
std::string SocketDirectory(std::string_view socketDir, std::string_view tmpDir);

// A listening stream socket bound to a file that it deletes when closed.
// Close() and the destructor are for the owning thread; Fd() may be read by
// the thread that accepts on it.
class UnixListener {
 public:
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Non-blocking, close-on-exec.
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Closes the socket and deletes its file; later calls do nothing.
  void Close();

 private:
  friend Result<std::unique_ptr<UnixListener>> NewUnixListener(const std::string&, std::string_view);
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

// Makes the socket "plugin<random u32>" in `dir`: reserves a fresh name with
// an exclusive create (a name in use is retried with a new number), deletes
// the reservation, then binds and listens there. When `group` is not empty
// the file's group becomes that group (a number is used as is, anything else
// is looked up by name) and its mode 0660. Fails with the system's message;
// nothing is left behind on failure.
Result<std::unique_ptr<UnixListener>> NewUnixListener(const std::string& dir, std::string_view group);

// The group id for `group`: a decimal number as it is, otherwise the id of the
// group of that name. Fails with "failed to find gid from %q: %w".
Result<gid_t> ResolveSocketGroup(std::string_view group);

}  // namespace calvane::transport
