// What the bench sends and what the API server holds: a realistic item and a
// realistic block list.
#pragma once

#include <map>
#include <string>

#include "src/base/error.h"

namespace calvane::bench {

inline constexpr char kHostNamespace[] = "ormund";
inline constexpr char kBlockListName[] = "ormund-calvane-plugin-blocked-resources-list";

// A Deployment as a backup reads it from a cluster (status, managed fields
// and all), compact, about 3 KB. Its kind is listed in the block list but
// not blocked, the common case: the plug-in decides and sends it back as it
// came.
std::string DeploymentItem();

// The host's Backup resource sent with every call.
std::string BackupResource();

// The block list as it looks after the plug-in seeded it from `defaultSetFile`
// (one CRD name a line, '#' comments) and an operator added
// "deployments.apps": "false".
Result<std::map<std::string, std::string>> SeededBlockList(const std::string& defaultSetFile);

}  // namespace calvane::bench
