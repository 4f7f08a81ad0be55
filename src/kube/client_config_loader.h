// The configuration loader behind GetKubeClientConfig, with its inputs
// spelled out so that tests can point it at their own files.
#pragma once

#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/kube/client_config.h"

namespace calvane::kube {

inline constexpr char kServiceAccountTokenPath[] = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr char kServiceAccountCAPath[] = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
inline constexpr char kConfigNotFoundMessage[] =
    "Error finding Kubernetes API server config in $KUBECONFIG, or in-cluster configuration";

// Everything the loader reads from the environment.
struct ConfigSources {
  std::string kubeconfig;   // $KUBECONFIG
  std::string home;         // $HOME
  std::string serviceHost;  // $KUBERNETES_SERVICE_HOST
  std::string servicePort;  // $KUBERNETES_SERVICE_PORT
  std::string tokenPath = kServiceAccountTokenPath;
  std::string caPath = kServiceAccountCAPath;

  static ConfigSources FromEnvironment();
};

// The kubeconfig files to read, in order, duplicates dropped.
std::vector<std::string> KubeconfigPaths(const ConfigSources& sources);

// GetKubeClientConfig with explicit inputs.
Result<ClientConfig> LoadClientConfig(const ConfigSources& sources);

// True for the error that says the kubeconfig files provide nothing usable
// ("invalid configuration: no configuration has been provided").
bool IsEmptyConfig(const Error& error);

}  // namespace calvane::kube
