// From an object's API version and kind to its CRD name ("pods",
// "deployments.apps"), through the process's one discovery-backed mapper.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/json/json.h"
#include "src/kube/client.h"

namespace calvane::policy {

// Builds the process's cached mapper from the client configuration. Fetches
// nothing: discovery is read on the first resolution. Errors carry a stack.
Result<std::unique_ptr<kube::CachedMapper>> GetCachedMapper();

// The CRD name of a discovered resource: its plural, and ".group" unless the
// group is the core one.
std::string CRDNameOf(const kube::RESTMapping& mapping);

// The CRD name of (group, version, kind): the plural resource, and ".group"
// unless the group is the core one. The mapper's error is returned unchanged.
Result<std::string> ResolveCRDName(kube::CachedMapper& mapper, std::string_view group, std::string_view version,
                                   std::string_view kind);

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
};

// The type information of an item. "apiVersion" reads as "group/version", or
// as a bare version of the core group; an empty text or a lone "/" gives no
// group and no version. With more than one "/" all three fields are empty, so
// that the mapper cannot resolve the item.
GroupVersionKind GroupVersionKindOf(const Unstructured& item);

// The item's CRD name. The mapper's error is returned unchanged.
Result<std::string> UnstructuredToCRDName(const Unstructured& item, kube::CachedMapper& mapper);

}  // namespace calvane::policy
