// Access to the Kubernetes API server: client configuration, an API client for
// the few calls this program makes, and the recognition of API status answers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/json.h"

namespace calvane::kube {

// An exec credential plug-in named by a kubeconfig user.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;  // client.authentication.k8s.io/v1 or v1beta1
  std::string base_dir;     // directory of the kubeconfig that named it
};

// Where the API server is and how to reach it. Loaded afresh for every call
// that talks to the cluster; holds secrets, so it is never logged.
struct ClientConfig {
  std::string host;  // "https://host:port" (a path prefix may follow)

  // TLS.
  std::string ca_file;
  std::string ca_data;  // PEM
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string cert_file;
  std::string cert_data;  // PEM
  std::string key_file;
  std::string key_data;  // PEM

  // Authentication.
  std::string bearer_token;
  std::string bearer_token_file;  // read at every request build, tokens rotate
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
};

// Finds the configuration the way command-line Kubernetes clients do: the
// files named in KUBECONFIG (or ~/.kube/config), else the in-cluster service
// account. Errors come wrapped with "Error finding Kubernetes API server config
// in $KUBECONFIG, or in-cluster configuration".
Result<ClientConfig> GetKubeClientConfig();

// The API server's Status answer, attached to errors of failed calls.
struct ApiStatus {
  int code = 0;          // HTTP status
  std::string reason;    // "NotFound", "AlreadyExists", ...
  std::string message;
};

// True when the error, or one it wraps, is the API server saying "not found":
// reason NotFound, or a non-standard reason with code 404.
bool IsNotFound(const Error& error);
// Likewise for "already exists" (reason AlreadyExists).
bool IsAlreadyExists(const Error& error);

struct ConfigMap {
  std::string name;
  std::string namespace_;
  std::map<std::string, std::string> data;
};

// A client for one configuration. Connections and TLS sessions are pooled
// underneath across clients of the same server and TLS identity, so making a
// client per call costs no handshake. Safe for concurrent use.
class ApiClient {
 public:
  virtual ~ApiClient() = default;

  static Result<std::unique_ptr<ApiClient>> New(const ClientConfig& config);

  virtual Result<ConfigMap> GetConfigMap(std::string_view namespace_, std::string_view name) = 0;
  virtual Result<ConfigMap> CreateConfigMap(const ConfigMap& config_map) = 0;
  // GET of an API path ("/api", "/apis/apps/v1", ...), parsed as JSON.
  virtual Result<json::Value> GetJSON(std::string_view path) = 0;
};

// The API group, version and plural resource that a kind maps to.
struct RESTMapping {
  std::string group;
  std::string version;
  std::string resource;  // plural, lower case
  std::string kind;
};

// A resource mapper over an in-memory discovery cache. The first resolution
// fetches discovery; while no fetch has completed a failed resolution drops
// the cache and tries once more; after one has, the table is kept for the
// life of the process. Safe for concurrent use.
class CachedMapper {
 public:
  virtual ~CachedMapper() = default;

  // Makes the discovery client for `config`; fetches nothing yet.
  static Result<std::unique_ptr<CachedMapper>> New(const ClientConfig& config);

  // Resolves exactly (group, kind, version); an empty version falls back to
  // the versions the group prefers.
  virtual Result<RESTMapping> RESTMappingFor(std::string_view group, std::string_view kind,
                                             std::string_view version) = 0;
};

}  // namespace calvane::kube
