// The configuration loader behind GetKubeClientConfig, with its inputs
// spelled out so that tests can point it at their own files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/kube/client_config.h"
#include "src/kube/kubeconfig.h"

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

// 0 when the file at the path can be opened for reading, else the errno.
using OpenCheck = std::function<int(const std::string& path)>;
// Opens the file and closes it again.
int CanOpen(const std::string& path);

// The configuration that parsed kubeconfig files give, merged by the usual
// rules (the first file that names a context, cluster or user wins) and
// validated; `canOpen` checks the files the chosen entries name. Fails with
// the error IsEmptyConfig recognises when the files provide nothing usable.
Result<ClientConfig> MergeKubeconfigs(const std::vector<std::shared_ptr<const Kubeconfig>>& files,
                                      const OpenCheck& canOpen);

// GetKubeClientConfig with explicit inputs.
Result<ClientConfig> LoadClientConfig(const ConfigSources& sources);

// True for the error that says the kubeconfig files provide nothing usable
// ("invalid configuration: no configuration has been provided").
bool IsEmptyConfig(const Error& error);

}  // namespace calvane::kube
