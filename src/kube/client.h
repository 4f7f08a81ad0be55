// Access to the Kubernetes API server: client configuration, an API client for
// the few calls this program makes, the recognition of API status answers and
// the discovery-backed resource mapper.
#pragma once

#include "src/kube/api_client.h"
#include "src/kube/api_status.h"
#include "src/kube/cached_mapper.h"
#include "src/kube/client_config.h"
