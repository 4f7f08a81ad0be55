// Where the Kubernetes API server is and how to authenticate to it, found the
// way command-line Kubernetes clients find it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace calvane::kube {

// An exec credential plug-in named by a kubeconfig user.
struct ExecConfig {
  std::string command{};  // a bare name is looked up in PATH
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> env{};
  std::string apiVersion{};       // client.authentication.k8s.io/v1 or v1beta1
  std::string baseDir{};          // directory of the kubeconfig that named it
  std::string interactiveMode{};  // "Never", "IfAvailable" or "Always"
};

// Where the API server is and how to reach it. Loaded afresh for every call
// that talks to the cluster; holds secrets, so it is never logged.
struct ClientConfig {
  std::string host{};  // "https://host:port" (a path prefix may follow)

  // TLS.
  std::string caFile{};
  std::string caData{};  // PEM
  bool insecureSkipTlsVerify = false;
  std::string tlsServerName{};
  std::string certFile{};
  std::string certData{};  // PEM
  std::string keyFile{};
  std::string keyData{};  // PEM

  // Authentication.
  std::string bearerToken{};
  std::string bearerTokenFile{};  // read at every client build, tokens rotate
  std::string username{};
  std::string password{};
  std::optional<ExecConfig> exec{};
  // A kubeconfig auth-provider this program cannot run; making a client with
  // it fails instead of silently sending no credentials.
  std::string authProvider{};

  // Where the configuration came from, for operators' reports: the
  // kubeconfig files that exist, in the order read, and the current context;
  // or the pod's service account.
  std::vector<std::string> kubeconfigFiles{};
  std::string context{};
  bool inCluster = false;
};

// Finds the configuration: the files named in KUBECONFIG (or ~/.kube/config)
// merged by the usual kubeconfig rules, else, when those provide nothing, the
// in-cluster service account. Errors come wrapped with "Error finding
// Kubernetes API server config in $KUBECONFIG, or in-cluster configuration".
// Parsed files are reused while their inode, size and times are unchanged.
// Safe for concurrent use.
Result<ClientConfig> GetKubeClientConfig();

}  // namespace calvane::kube
