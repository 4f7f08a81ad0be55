// The block list: a ConfigMap in the host's namespace that maps CRD names to
// "blocked" flags, seeded from DefaultBlockSet at start-up and read afresh for
// every decision so that operators can change it while the plug-in runs.
//
// Every call loads the client configuration and makes its own API client; the
// functions keep no state and are safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/json/json.h"
#include "src/kube/client.h"
#include "src/log/log.h"

namespace calvane::policy {

inline constexpr std::string_view kBlockListConfigMapName = "ormund-calvane-plugin-blocked-resources-list";
// Names the host's namespace, where the block list lives.
inline constexpr char kNamespaceEnvVar[] = "ORMUND_NAMESPACE";

// True for the texts that read as boolean true ("1", "t", "T", "TRUE",
// "true", "True"); everything else, "yes" and "" included, does not block.
bool IsBlockingValue(std::string_view value);

// Creates the block list from DefaultBlockSet unless it exists. Runs once at
// start-up. A ConfigMap that exists, or that another replica creates between
// our read and our create, is used as it is.
Result<> CreateBlockListConfigMap(FieldLogger& log);

// The block list's data: CRD name to text. Immutable once made.
using BlockListData = std::map<std::string, std::string>;

// Reads the block list's ConfigMap and gives its data (CRD name to text). A
// missing ConfigMap is an error that kube::IsNotFound recognises. Every call
// reads the ConfigMap; an answer byte for byte the same as the last one
// decoded gives the data decoded from it then, shared, rather than a copy.
Result<std::shared_ptr<const BlockListData>> RetrieveBlockListConfigMap(FieldLogger& log);

// The keys of the block list, for an action's AppliesTo: every key whatever
// its value, in no particular order. A missing ConfigMap gives no keys (with
// the info line that says so); any other failure is returned unchanged, after
// the info line "Failed to retrieve resources to block list.", for the action
// to record its stack.
Result<std::vector<std::string>> BlockListKeysForSelection(FieldLogger& log);

struct BlockDecision {
  bool blocked = false;
  std::string crdName;
};

// Whether the block list blocks the item's kind. A missing block list blocks
// nothing and is no error.
Result<BlockDecision> IsObjectBlocked(const Unstructured& item, kube::CachedMapper& mapper, FieldLogger& log);

}  // namespace calvane::policy
