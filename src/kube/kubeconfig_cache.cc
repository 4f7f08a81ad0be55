#include "src/kube/kubeconfig_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "src/base/sys_error.h"
#include "src/kube/file_util.h"

namespace calvane::kube {
namespace {

// File times come from a coarse clock (a few milliseconds, whole seconds on
// some file systems), so two edits of the same size close together can leave
// every time unchanged. A parse is trusted only when the file's times lie
// this far before the moment its bytes were read.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

struct Entry {
  FileIdentity identity;
  bool trusted = false;
  std::shared_ptr<const Kubeconfig> config;
};

// Safe for concurrent use. Lives until exit (never destroyed, so no thread
// can meet it half torn down).
class FileCache {
 public:
  std::shared_ptr<const Kubeconfig> Lookup(const std::string& path, const FileIdentity& identity) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.trusted || !(it->second.identity == identity)) return nullptr;
    return it->second.config;
  }
  void Store(const std::string& path, Entry entry) {
    std::lock_guard lock(mu_);
    entries_[path] = std::move(entry);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

FileCache& cache() {
  static FileCache* const instance = new FileCache;
  return *instance;
}

Error loadError(const std::string& path, const Error& cause) {
  return Error::Plain(fmt::format("error loading config file \"{}\": {}", path, cause.Text()));
}

}  // namespace

Result<std::shared_ptr<const Kubeconfig>> LoadKubeconfigFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    return std::unexpected(loadError(path, Error::Plain(fmt::format("stat {}: {}", path, ErrnoText(errno)))));
  }
  if (auto hit = cache().Lookup(path, FileIdentity::Of(st))) return hit;

  std::int64_t readAt = WallClockNs();
  Result<FileContents> contents = ReadFile(path);
  if (!contents) return std::unexpected(loadError(path, contents.error()));
  Result<Kubeconfig> parsed = ParseKubeconfig(contents->bytes, DirName(path));
  if (!parsed) return std::unexpected(loadError(path, parsed.error()));

  const FileIdentity& id = contents->identity;
  Entry entry{
      .identity = id,
      .trusted = id.mtimeNs < readAt - kRacyWindowNs && id.ctimeNs < readAt - kRacyWindowNs,
      .config = std::make_shared<const Kubeconfig>(std::move(*parsed)),
  };
  std::shared_ptr<const Kubeconfig> config = entry.config;
  cache().Store(path, std::move(entry));
  return config;
}

}  // namespace calvane::kube
