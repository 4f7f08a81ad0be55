// The block list: a ConfigMap in the host's namespace that maps CRD names to
// "blocked" flags, seeded from DefaultBlockSet at start-up and read afresh for
// every decision so that operators can change it while the plug-in runs.
//
// Every call loads the client configuration and makes its own API client; the
// only state kept is the last answer decoded (and whether its contents were
// warned about). The functions are safe to call from any thread.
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

// The block list as one answer of its ConfigMap gave it. Immutable once made:
// every read that gets the same answer shares it.
struct BlockList {
  std::map<std::string, std::string> data;  // CRD name to text
  std::string resourceVersion;
};

// The block list's data: CRD name to text.
using BlockListData = std::map<std::string, std::string>;

// Reads the block list. A missing ConfigMap is an error that kube::IsNotFound
// recognises. Every call reads the ConfigMap; an answer byte for byte the same
// as the last one decoded gives the list decoded from it then, shared, rather
// than a copy. Given the process's mapper, each content is also checked once
// for entries that do not do what they seem to, with a warning when it has
// any (block_list_lint.h); decisions are not affected.
Result<std::shared_ptr<const BlockList>> RetrieveBlockList(FieldLogger& log, kube::CachedMapper* mapper = nullptr);

// The block list's data, as RetrieveBlockList reads it (and shared with it).
Result<std::shared_ptr<const BlockListData>> RetrieveBlockListConfigMap(FieldLogger& log);

// The keys of the block list, for an action's AppliesTo: every key whatever
// its value, in no particular order. A missing ConfigMap gives no keys (with
// the info line that says so); any other failure is returned unchanged, after
// the info line "Failed to retrieve resources to block list.", for the action
// to record its stack. The mapper is passed on to RetrieveBlockList.
Result<std::vector<std::string>> BlockListKeysForSelection(FieldLogger& log, kube::CachedMapper* mapper = nullptr);

// What the block list says about one kind, and why.
struct BlockDecision {
  bool blocked = false;
  std::string crdName;
  bool blockListFound = false;  // false: no ConfigMap, so nothing is blocked
  bool listed = false;          // the CRD name is a key
  std::string value;            // its text, when listed
  std::string resourceVersion;  // of the ConfigMap decided on
};

// The decision for a CRD name; `list` nullptr stands for a missing block list.
// The one place where a block list's entry becomes a decision.
BlockDecision DecideBlock(std::string crdName, const BlockList* list);

// Marks the error of an item whose kind the cluster does not serve (or whose
// API version is malformed).
struct UntranslatableKind {};

// Whether the block list blocks the item's kind. A missing block list blocks
// nothing and is no error. An item whose kind cannot be resolved fails with
// "Could not translate item kind %s to CRD name", marked UntranslatableKind.
Result<BlockDecision> IsObjectBlocked(const Unstructured& item, kube::CachedMapper& mapper, FieldLogger& log);

// The fields that name an item on log lines: "kind", "namespace" (when it has
// one) and "name".
Fields ItemLogFields(const Unstructured& item);
// The field that names the block list's version on decision lines.
inline constexpr char kBlockListVersionField[] = "blockListResourceVersion";

}  // namespace calvane::policy
