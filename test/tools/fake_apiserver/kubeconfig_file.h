// Kubeconfig files that point a client at a stand-in API server.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane::testing {

// The YAML of a kubeconfig with one cluster (server URL and the CA inline as
// certificate-authority-data), one user with a bearer token, and one context
// that is the current one.
std::string KubeconfigText(std::string_view url, std::string_view caPem, std::string_view token);

// Writes KubeconfigText to <dir>/kubeconfig (mode 0600, replaced atomically so
// a client never reads half a file) and returns that path.
Result<std::string> WriteKubeconfigFile(const std::string& dir, std::string_view url, std::string_view caPem,
                                        std::string_view token);

}  // namespace calvane::testing
