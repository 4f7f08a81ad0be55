/*
 * File helpers for configuration loading. ReadFile opens the path, takes its identity with fstat
 * on that same descriptor, and reads it in 16 KiB chunks. The identity therefore describes the
 * file whose bytes were read, even if the path is replaced meanwhile. WallClockNs reads
 * CLOCK_REALTIME, the clock behind st_mtim, so file times and now can be compared.
 */
#include "src/kube/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::kube {

FileIdentity FileIdentity::Of(const struct stat& st) {
  // Seconds are widened to int64 before scaling: tv_sec 2 and tv_nsec 5 give 2000000005.
  return FileIdentity{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = st.st_size,
      .mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
      .ctimeNs = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
  };
}

Result<FileContents> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Plain(fmt::format("open {}: {}", path, ErrnoText(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Error::Plain(fmt::format("stat {}: {}", path, ErrnoText(errno))));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::Plain(fmt::format("read {}: is a directory", path)));
  FileContents out;
  out.identity = FileIdentity::Of(st);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the whole read.
      if (errno == EINTR) continue;
      return std::unexpected(Error::Plain(fmt::format("read {}: {}", path, ErrnoText(errno))));
    }
    if (n == 0) break;
    // Checked before appending, so a file of exactly kMaxConfigFileBytes (16 MiB, 16777216 bytes)
    // is accepted and one byte more is refused.
    if (out.bytes.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      return std::unexpected(Error::Plain(fmt::format("read {}: larger than {} bytes", path, kMaxConfigFileBytes)));
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::int64_t WallClockNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TrimSpace(std::string text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t end = text.find_last_not_of(kSpace);
  // A text that is all blanks, or empty, returns empty here; without this check, erase(end + 1)
  // would run with npos + 1, which is 0.
  if (end == std::string::npos) return {};
  text.erase(end + 1);
  text.erase(0, text.find_first_not_of(kSpace));
  return text;
}

}  // namespace calvane::kube
