// The API server's discovery documents, read into a table from kinds to
// resources.
#pragma once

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

 private:
  // (group, version, kind)
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, RESTMapping, std::less<>> mappings_;
  std::map<std::string, std::vector<std::string>, std::less<>> versions_;
};

// Reads /api, /apis and the resource list of every group version they name.
// The core list (/api) or the group list (/apis) answering 403 or 404 counts
// as empty, any other failure of either fails the fetch; a group version
// whose list fails is left out. Subresources ("pods/status") are skipped.
Result<DiscoveryTable> FetchDiscovery(ApiClient& client);

}  // namespace calvane::kube
