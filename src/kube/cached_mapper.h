// Resolution of kinds to resources through the API server's discovery.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/kube/client_config.h"

namespace calvane::kube {

// The API group, version and plural resource that a kind maps to.
struct RESTMapping {
  std::string group;
  std::string version;
  std::string resource;  // plural, lower case
  std::string kind;
};

// A resource mapper over an in-memory discovery cache. The first resolution
// fetches discovery; a failed fetch of the group list fails that resolution
// and the next one fetches again; once a fetch has completed its table is
// kept for the life of the process and never fetched again. Safe for
// concurrent use: concurrent first resolutions share one fetch, later ones
// read an immutable table.
class CachedMapper {
 public:
  virtual ~CachedMapper() = default;

  // Keeps `config` for the discovery requests; fetches nothing yet. Fails
  // when the configuration names no usable server address.
  static Result<std::unique_ptr<CachedMapper>> New(const ClientConfig& config);

  // Resolves exactly (group, kind, version); an empty version falls back to
  // the versions the group prefers, the preferred one first.
  virtual Result<RESTMapping> RESTMappingFor(std::string_view group, std::string_view kind,
                                             std::string_view version) = 0;

  // Every resource discovery found, fetching first as a resolution would.
  virtual Result<std::vector<RESTMapping>> ServedResources() = 0;
  // True once a fetch has completed: ServedResources then sends no request.
  virtual bool Fetched() const = 0;
};

}  // namespace calvane::kube
