#include "src/kube/cached_mapper.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "src/kube/client_options.h"
#include "src/kube/discovery.h"
#include "src/kube/server_url.h"

namespace calvane::kube {
namespace {

// Resource lists read side by side during a fetch: each takes a connection
// (kept in the pool afterwards), and each hung aggregated API holds one
// until the fetch's bound, so there are enough for a few of those.
constexpr int kDiscoveryParallelism = 16;

// Safe for concurrent use. The table is published once, by the first fetch
// that completes, and never replaced: lookups read it without a lock. Fetches
// are serialised by fetchMu_, the only lock held across network I/O, so
// concurrent first resolutions wait for one fetch instead of each making one.
//
// A table exists only after a completed fetch, so a kind missing from it is
// final: the process serves it only after a restart. Before that, a failed
// fetch leaves nothing behind and the next resolution fetches again.
class CachedMapperImpl final : public CachedMapper {
 public:
  CachedMapperImpl(ClientConfig config, RequestOptions options) : config_(std::move(config)), options_(options) {}

  Result<RESTMapping> RESTMappingFor(std::string_view group, std::string_view kind, std::string_view version) override {
    Result<const DiscoveryTable*> table = tableOrFetch();
    if (!table) return std::unexpected(table.error());
    return (*table)->Resolve(group, kind, version);
  }

  Result<std::vector<RESTMapping>> ServedResources() override {
    Result<const DiscoveryTable*> table = tableOrFetch();
    if (!table) return std::unexpected(table.error());
    return (*table)->Mappings();
  }

  bool Fetched() const override { return table_.load(std::memory_order_acquire) != nullptr; }

 private:
  Result<const DiscoveryTable*> tableOrFetch() {
    if (const DiscoveryTable* t = table_.load(std::memory_order_acquire)) return t;
    const std::uint64_t attemptsSeen = attempts_.load(std::memory_order_acquire);
    std::lock_guard lock(fetchMu_);
    if (const DiscoveryTable* t = table_.load(std::memory_order_acquire)) return t;
    // A fetch this caller waited for failed: share its answer rather than
    // hitting a failing server once per waiting thread.
    if (attempts_.load(std::memory_order_relaxed) != attemptsSeen && lastError_) {
      return std::unexpected(*lastError_);
    }
    attempts_.fetch_add(1, std::memory_order_release);
    Result<DiscoveryTable> fetched = fetch();
    if (!fetched) {
      lastError_ = fetched.error();
      return std::unexpected(fetched.error());
    }
    owned_ = std::make_unique<const DiscoveryTable>(std::move(*fetched));
    table_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
  }

  // Every request makes its client from the configuration, so that it sees
  // the token file and exec credential current then (the first fetch may
  // come long after start-up), and is bounded by what is left of the fetch.
  Result<DiscoveryTable> fetch() {
    // A configuration that cannot make a client fails the fetch with its own
    // error rather than leaving every group version out.
    if (Result<std::unique_ptr<ApiClient>> client = NewApiClient(config_, options_); !client) {
      return std::unexpected(client.error());
    }
    DiscoveryGet get = [this](std::string_view path, std::chrono::milliseconds timeout) -> Result<json::Value> {
      RequestOptions options = options_;
      options.timeout = std::min(options.timeout, timeout);
      Result<std::unique_ptr<ApiClient>> client = NewApiClient(config_, options);
      if (!client) return std::unexpected(client.error());
      return (*client)->GetJSON(path);
    };
    return FetchDiscovery(get, DiscoveryLimits{.bound = options_.timeout, .parallelism = kDiscoveryParallelism});
  }

  const ClientConfig config_;
  const RequestOptions options_;
  std::atomic<const DiscoveryTable*> table_{nullptr};  // set once, under fetchMu_
  std::atomic<std::uint64_t> attempts_{0};             // written under fetchMu_
  std::mutex fetchMu_;
  std::unique_ptr<const DiscoveryTable> owned_;  // guarded by fetchMu_; owns *table_
  std::optional<Error> lastError_;               // guarded by fetchMu_
};

}  // namespace

Result<std::unique_ptr<CachedMapper>> NewCachedMapper(const ClientConfig& config, const RequestOptions& options) {
  if (Result<ServerURL> server = ParseServerURL(config.host); !server) return std::unexpected(server.error());
  return std::make_unique<CachedMapperImpl>(config, options);
}

Result<std::unique_ptr<CachedMapper>> CachedMapper::New(const ClientConfig& config) {
  return NewCachedMapper(config, RequestOptions{});
}

}  // namespace calvane::kube
