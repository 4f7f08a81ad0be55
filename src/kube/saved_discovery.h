// Discovery saved to a file, for tools that resolve kinds without a cluster.
#pragma once

#include <memory>
#include <span>

#include "src/base/error.h"
#include "src/json/json.h"
#include "src/kube/cached_mapper.h"
#include "src/kube/discovery.h"

namespace calvane::kube {

// A table from APIResourceList documents, what `kubectl get --raw
// /apis/<group>/<version>` (or `/api/v1`) prints. Documents of other kinds
// (APIGroupList, APIVersions) are passed over. A group's versions are tried
// in the order their lists come, when an item names no version. Fails when
// no document is a resource list or one is malformed.
Result<DiscoveryTable> DiscoveryTableFromResourceLists(std::span<const json::Value> documents);

// A mapper over a fixed table: it never talks to a server, and Fetched is
// always true. Safe for concurrent use.
std::unique_ptr<CachedMapper> NewTableMapper(DiscoveryTable table);

}  // namespace calvane::kube
