// The API server's discovery documents, read into a table from kinds to
// resources.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/base/error.h"
#include "src/kube/api_client.h"
#include "src/kube/cached_mapper.h"

namespace calvane::kube {

// What one discovery fetch found. Immutable once built.
class DiscoveryTable {
 public:
  // Exactly (group, kind, version); an empty version tries the group's
  // versions, the preferred one first. Fails with `no matches for kind ...`.
  Result<RESTMapping> Resolve(std::string_view group, std::string_view kind, std::string_view version) const;

  void Add(RESTMapping mapping);
  // The group's versions as discovery lists them, the preferred one first.
  void SetVersions(std::string group, std::vector<std::string> versions);

  std::size_t size() const { return mappings_.size(); }
  // Every mapping, ordered by group, version and kind.
  std::vector<RESTMapping> Mappings() const;

 private:
  // (group, version, kind)
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, RESTMapping, std::less<>> mappings_;
  std::map<std::string, std::vector<std::string>, std::less<>> versions_;
};

// Reads one discovery document ("/api", "/apis/apps/v1", ...) as JSON, giving
// up after `timeout`. Called from several threads at once.
using DiscoveryGet = std::function<Result<json::Value>(std::string_view path, std::chrono::milliseconds timeout)>;

struct DiscoveryLimits {
  // The whole fetch, every request in it included: no request outlives it.
  std::chrono::milliseconds bound{30'000};
  // Resource lists read at the same time at most.
  int parallelism = 16;
};

// Reads /api, /apis and the resource list of every group version they name,
// the lists side by side, so that a hung aggregated API costs the fetch no
// more than its bound however many group versions it serves. The core list
// (/api) or the group list (/apis) answering 403 or 404 counts as empty, any
// other failure of either fails the fetch; a group version whose list fails,
// or is not read within the bound, is left out. Subresources ("pods/status")
// are skipped.
Result<DiscoveryTable> FetchDiscovery(const DiscoveryGet& get, const DiscoveryLimits& limits);

}  // namespace calvane::kube
