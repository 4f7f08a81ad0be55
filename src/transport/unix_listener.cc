/*
 * Creates a listening Unix-domain stream socket under a random name and can hand it to a group.
 * NewUnixListener runs the steps in order. reserveName finds a free path by exclusive create and
 * then deletes that placeholder. bindAndListen creates a non-blocking socket file at the freed
 * path. ResolveSocketGroup, followed by chown and chmod, opens the file to a group. The
 * UnixListener exists before the group step, so a later failure destroys it, and its Close removes
 * the socket file again.
 */
#include "src/transport/unix_listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "src/base/sys_error.h"
#include "src/log/log_text.h"

namespace calvane::transport {
namespace {

// As many fresh names as are tried before giving up on a crowded directory.
constexpr int kNameAttempts = 10000;

std::uint32_t randomU32() {
  // Seeded once per thread from random_device, so threads never share generator state; any value
  // from 0 to 4294967295 can come out and is printed in decimal.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Avoids a doubled slash: "/tmp/" and "/tmp" both give "/tmp/plugin7", while an empty dir gives
// "/plugin7".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Reserves a name nobody else holds, then gives it up for the socket.
Result<std::string> reserveName(const std::string& dir) {
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string path = joinPath(dir, fmt::format("plugin{}", randomU32()));
    // O_EXCL makes the create fail with EEXIST when the name is taken, and that is the only error
    // that leads to another try.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(PathError("open", path, errno));
    }
    ::close(fd);
    // The placeholder must be gone before bind, because bind creates the socket file itself at
    // that path.
    if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
    return path;
  }
  return std::unexpected(Error::Plain(
      fmt::format("open {}: no free socket name after {} attempts", joinPath(dir, "plugin*"), kNameAttempts)));
}

Result<int> bindAndListen(const std::string& path) {
  auto listenError = [&](std::string_view call, int err) {
    return Error::Plain(fmt::format("listen unix {}: {}: {}", path, call, ErrnoText(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero that the zeroed addr supplies, so a path of
  // exactly its size is refused too; the tests' 100-character folder overflows it and gets bind:
  // EINVAL.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(listenError("bind", EINVAL));
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(listenError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(listenError("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(listenError("listen", err));
  }
  return fd;
}

}  // namespace

std::string SocketDirectory(std::string_view socketDir, std::string_view tmpDir) {
  if (!socketDir.empty()) return std::string(socketDir);
  if (!tmpDir.empty()) return std::string(tmpDir);
  return "/tmp";
}

UnixListener::~UnixListener() { Close(); }

void UnixListener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Reset before the file is removed, so a second Close, including the destructor's, returns at
  // once.
  fd_ = -1;
  ::unlink(path_.c_str());
}

Result<gid_t> ResolveSocketGroup(std::string_view group) {
  // A number never goes through the group database, even when a group of
  // that name exists.
  std::string text(group);
  long long id = 0;
  std::size_t used = 0;
  // Only signs and digits make a candidate number, and strtoll must then consume the whole text,
  // so "1-2" or "+-3" fall through to a name lookup.
  bool numeric = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
  if (numeric) {
    errno = 0;
    char* end = nullptr;
    id = std::strtoll(text.c_str(), &end, 10);
    used = static_cast<std::size_t>(end - text.c_str());
    // The accepted range is -1 through UINT32_MAX-1: "-1" becomes gid_t(-1), while "99999999999"
    // is looked up as a name.
    numeric = errno == 0 && used == text.size() && id >= -1 && id <= static_cast<long long>(UINT32_MAX - 1);
  }
  if (numeric) return static_cast<gid_t>(id);

  std::vector<char> buf(16384);
  struct group record {};
  struct group* found = nullptr;
  int err = 0;
  // getgrnam_r reports ERANGE when the buffer is too small; the buffer doubles from 16 KiB, and
  // once it reaches 16 MiB a further ERANGE ends the loop as a lookup error.
  while ((err = ::getgrnam_r(text.c_str(), &record, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  // A nonzero err means the lookup itself failed; zero with no record means no group has that
  // name.
  Error cause = err != 0 ? Error::Plain(fmt::format("user: lookup groupname {}: {}", text, ErrnoText(err)))
                         : Error::Plain(fmt::format("group: unknown group {}", text));
  if (err != 0 || found == nullptr) {
    return std::unexpected(Error::Wrapf(cause, fmt::format("failed to find gid from {}", QuoteText(text))));
  }
  return found->gr_gid;
}

Result<std::unique_ptr<UnixListener>> NewUnixListener(const std::string& dir, std::string_view group) {
  Result<std::string> path = reserveName(dir);
  if (!path) return std::unexpected(path.error());
  Result<int> fd = bindAndListen(*path);
  if (!fd) return std::unexpected(fd.error());
  // Built before the group step so that any error returned below destroys the listener, which
  // closes the socket and deletes its file.
  std::unique_ptr<UnixListener> listener(new UnixListener(*fd, *path));
  if (group.empty()) return listener;

  Result<gid_t> gid = ResolveSocketGroup(group);
  if (!gid) return std::unexpected(gid.error());
  // uid_t(-1) leaves the owner unchanged, so only the group is set.
  if (::chown(path->c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return std::unexpected(PathError("chown", *path, errno));
  }
  // 0660 lets members of that group connect, since connecting needs write permission on the socket
  // file.
  if (::chmod(path->c_str(), 0660) != 0) return std::unexpected(PathError("chmod", *path, errno));
  return listener;
}

}  // namespace calvane::transport
