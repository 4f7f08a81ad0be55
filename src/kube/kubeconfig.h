// One kubeconfig file as parsed: its named clusters, users and contexts, with
// file paths already resolved against the file's directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/kube/client_config.h"

namespace calvane::kube {

struct KubeCluster {
  std::string server;
  std::string certificateAuthority;      // path
  std::string certificateAuthorityData;  // PEM, decoded
  bool insecureSkipTlsVerify = false;
  std::string tlsServerName;

  bool operator==(const KubeCluster&) const = default;
};

struct KubeUser {
  std::string clientCertificate;      // path
  std::string clientCertificateData;  // PEM, decoded
  std::string clientKey;              // path
  std::string clientKeyData;          // PEM, decoded
  std::string token;
  std::string tokenFile;  // path
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::string authProvider;  // name only
};

struct KubeContext {
  std::string cluster;
  std::string user;
};

// Immutable once parsed; shared between loads through the file cache.
struct Kubeconfig {
  std::map<std::string, KubeCluster, std::less<>> clusters;
  std::map<std::string, KubeUser, std::less<>> users;
  std::map<std::string, KubeContext, std::less<>> contexts;
  std::string currentContext;
};

// Parses the YAML (or JSON) text of a kubeconfig file. Relative paths inside
// resolve against `base_dir`. An empty text is an empty configuration; a
// text that is not a kubeconfig gives an error naming what is wrong, never
// a value from the file.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view baseDir);

}  // namespace calvane::kube
