// Small file helpers shared by the configuration loaders.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "src/base/error.h"

namespace calvane::kube {

// Files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxConfigFileBytes = 16 << 20;

// What tells two versions of a file apart without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

struct FileContents {
  std::string bytes;
  FileIdentity identity;  // of the bytes read, taken from the open file
};

// Reads a whole regular file. Errors read like "open <path>: <reason>".
Result<FileContents> ReadFile(const std::string& path);

// The time now in nanoseconds since the epoch, on the clock file times use.
std::int64_t WallClockNs();

// The directory part of `path` ("." when it has none).
std::string DirName(const std::string& path);

// Leading and trailing blanks and line breaks removed.
std::string TrimSpace(std::string text);

}  // namespace calvane::kube
