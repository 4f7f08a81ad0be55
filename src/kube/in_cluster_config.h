// The configuration of a process running in a pod: the service account's
// token and certificate authority, and the API server's service address.
#pragma once

#include "src/base/error.h"
#include "src/kube/client_config.h"
#include "src/kube/client_config_loader.h"

namespace calvane::kube {

// True when host and port are set and the token file exists and is not a
// directory.
bool InClusterPossible(const ConfigSources& sources);

// Reads the token afresh and names its file, so that every client made from
// the configuration reads the token current then (tokens rotate); trusts the
// CA file only when it holds at least one certificate.
Result<ClientConfig> InClusterConfig(const ConfigSources& sources);

}  // namespace calvane::kube
