/*
 * Builds the API server configuration from kubeconfig files, falling back to the pod's service
 * account. KubeconfigPaths turns KUBECONFIG, or HOME, into a path list, and fromKubeconfigPaths
 * loads each file through the kubeconfig cache. MergeKubeconfigs then picks the current context,
 * finds its cluster and user with the first file winning, validates both and copies the fields.
 * Only a configuration whose sole error is an empty cluster gets the EmptyConfig mark, and only
 * that lets LoadClientConfig try the in-cluster configuration. Every failure is returned wrapped
 * in kConfigNotFoundMessage.
 */
#include "src/kube/client_config_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/sys_error.h"
#include "src/kube/in_cluster_config.h"
#include "src/kube/kubeconfig_cache.h"

namespace calvane::kube {
namespace {

// Marks the one loader error after which the in-cluster configuration is
// tried.
struct EmptyConfig {};

// validateCluster records this text and MergeKubeconfigs compares against it: when it is the only
// error, the configuration counts as empty.
constexpr char kEmptyCluster[] = "cluster has no server defined";

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

using Files = std::vector<std::shared_ptr<const Kubeconfig>>;

// The first file that names an entry wins, as if the files had been merged.
template <class T>
const T* findFirst(const Files& files, std::map<std::string, T, std::less<>> Kubeconfig::*member,
                   const std::string& name) {
  // The member pointer picks the contexts, clusters or users map; if files A and B both define
  // cluster "c", A's entry is returned.
  for (const auto& file : files) {
    const auto& entries = (*file).*member;
    if (auto it = entries.find(name); it != entries.end()) return &it->second;
  }
  return nullptr;
}

void validateCluster(const std::string& name, const KubeCluster& cluster, const OpenCheck& canOpen,
                     std::vector<std::string>& errors) {
  // An all-default cluster, which is what a missing context or cluster leads to, reports only
  // kEmptyCluster and skips the other checks, so it can be the lone error.
  if (cluster == KubeCluster{}) {
    errors.push_back(kEmptyCluster);
    return;
  }
  if (cluster.server.empty()) {
    errors.push_back(name.empty() ? std::string("default cluster has no server defined")
                                  : fmt::format("no server found for cluster \"{}\"", name));
  }
  if (!cluster.certificateAuthority.empty() && !cluster.certificateAuthorityData.empty()) {
    errors.push_back(
        fmt::format("certificate-authority-data and certificate-authority are both specified for {}. "
                    "certificate-authority-data will override.",
                    name));
  }
  // Readability is tested through the OpenCheck passed in, which returns an errno value or zero.
  if (int err = cluster.certificateAuthority.empty() ? 0 : canOpen(cluster.certificateAuthority); err != 0) {
    errors.push_back(fmt::format("unable to read certificate-authority {} for {} due to {}",
                                 cluster.certificateAuthority, name, ErrnoText(err)));
  }
}

// Every problem is appended rather than stopping at the first, so the user sees all of them in one
// message.
void validateExec(const std::string& name, const ExecConfig& exec, std::vector<std::string>& errors) {
  if (exec.command.empty()) {
    errors.push_back(fmt::format("command must be specified for {} to use exec authentication plugin", name));
  }
  if (exec.apiVersion.empty()) {
    errors.push_back(fmt::format("apiVersion must be specified for {} to use exec authentication plugin", name));
  }
  for (const auto& [key, value] : exec.env) {
    if (key.empty()) {
      errors.push_back(
          fmt::format("env variable name must be specified for {} to use exec authentication plugin", name));
    }
  }
  const std::string& mode = exec.interactiveMode;
  // An empty mode is an error only for the v1 apiVersion, and any non-empty mode must be one of
  // the three names.
  if (mode.empty()) {
    // Older plug-in versions default to "IfAvailable"; v1 asks for a choice.
    if (exec.apiVersion == "client.authentication.k8s.io/v1") {
      errors.push_back(fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", name));
    }
  } else if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    errors.push_back(fmt::format("invalid interactiveMode for {}: \"{}\"", name, mode));
  }
}

// Only token and basicAuth are counted as methods: a token plus a username fails with "found
// [token basicAuth]", while a token plus a client certificate passes.
void validateUser(const std::string& name, const KubeUser& user, const OpenCheck& canOpen,
                  std::vector<std::string>& errors) {
  std::vector<std::string> methods;
  bool usesCert = !user.clientCertificate.empty() || !user.clientCertificateData.empty();
  if (!user.token.empty() || !user.tokenFile.empty()) methods.push_back("token");
  if (!user.username.empty() || !user.password.empty()) methods.push_back("basicAuth");
  if (user.exec) {
    if (!user.authProvider.empty()) {
      errors.push_back(fmt::format("authProvider cannot be provided in combination with an exec plugin for {}", name));
    }
    validateExec(name, *user.exec, errors);
  }
  if (usesCert) {
    if (!user.clientCertificate.empty() && !user.clientCertificateData.empty()) {
      errors.push_back(fmt::format(
          "client-cert-data and client-cert are both specified for {}. client-cert-data will override.", name));
    }
    if (!user.clientKey.empty() && !user.clientKeyData.empty()) {
      errors.push_back(
          fmt::format("client-key-data and client-key are both specified for {}; client-key-data will override", name));
    }
    // A certificate with neither key file nor key data cannot be used for TLS, so it is an error.
    if (user.clientKey.empty() && user.clientKeyData.empty()) {
      errors.push_back(fmt::format(
          "client-key-data or client-key must be specified for {} to use the clientCert authentication method.", name));
    }
    if (int err = user.clientCertificate.empty() ? 0 : canOpen(user.clientCertificate); err != 0) {
      errors.push_back(
          fmt::format("unable to read client-cert {} for {} due to {}", user.clientCertificate, name, ErrnoText(err)));
    }
    if (int err = user.clientKey.empty() ? 0 : canOpen(user.clientKey); err != 0) {
      errors.push_back(
          fmt::format("unable to read client-key {} for {} due to {}", user.clientKey, name, ErrnoText(err)));
    }
  }
  // A client certificate identifies the client as well, so it may come with
  // one other method; otherwise one method only.
  if (methods.size() > 1 && !usesCert) {
    errors.push_back(fmt::format("more than one authentication method found for {}; found [{}], only one is allowed",
                                 name, fmt::join(methods, " ")));
  }
}

std::string serverURL(std::string server) {
  // A server without a scheme is reached over TLS: credentials never go out
  // in clear text unless the kubeconfig asks for http:// itself.
  if (server.find("://") == std::string::npos) server = "https://" + server;
  while (server.size() > 1 && server.back() == '/') server.pop_back();
  return server;
}

}  // namespace

// Opens and immediately closes the file, only to report errno or 0; O_CLOEXEC stops the descriptor
// from leaking into a child process started meanwhile.
int CanOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The current context comes from the first file that sets one, even if later files set another.
Result<ClientConfig> MergeKubeconfigs(const Files& files, const OpenCheck& canOpen) {
  std::string contextName;
  for (const auto& file : files) {
    if (!file->currentContext.empty()) {
      contextName = file->currentContext;
      break;
    }
  }
  std::vector<std::string> errors;
  const KubeContext* context = findFirst(files, &Kubeconfig::contexts, contextName);
  // A named but missing context gives this error and then an empty cluster, so two errors: the
  // configuration does not count as empty and in-cluster is not tried.
  if (!contextName.empty() && context == nullptr) {
    errors.push_back(fmt::format("context was not found for specified context: {}", contextName));
  }
  // Empty entries stand in for missing ones so validation runs the same way; they live until the
  // function returns.
  const KubeContext noContext;
  const KubeCluster noCluster;
  const KubeUser noUser;
  if (context == nullptr) context = &noContext;
  const KubeCluster* cluster = findFirst(files, &Kubeconfig::clusters, context->cluster);
  const KubeUser* user = findFirst(files, &Kubeconfig::users, context->user);
  if (cluster == nullptr) cluster = &noCluster;
  if (user == nullptr) user = &noUser;
  // The user is checked before the cluster, which fixes the order of messages in the joined list.
  validateUser(context->user, *user, canOpen, errors);
  validateCluster(context->cluster, *cluster, canOpen, errors);

  // The EmptyConfig payload is what IsEmptyConfig finds later to allow the in-cluster fallback.
  if (errors.size() == 1 && errors.front() == kEmptyCluster) {
    return std::unexpected(
        Error::Plain("invalid configuration: no configuration has been provided").With(EmptyConfig{}));
  }
  // One error is reported plainly, and several are joined as "[a, b]".
  if (errors.size() == 1) return std::unexpected(Error::Plain("invalid configuration: " + errors.front()));
  if (!errors.empty()) {
    return std::unexpected(Error::Plain(fmt::format("invalid configuration: [{}]", fmt::join(errors, ", "))));
  }

  ClientConfig config;
  // Only the server address is normalised; the file list is filled in by the caller, and inCluster
  // stays false.
  config.host = serverURL(cluster->server);
  config.caFile = cluster->certificateAuthority;
  config.caData = cluster->certificateAuthorityData;
  config.insecureSkipTlsVerify = cluster->insecureSkipTlsVerify;
  config.tlsServerName = cluster->tlsServerName;
  config.certFile = user->clientCertificate;
  config.certData = user->clientCertificateData;
  config.keyFile = user->clientKey;
  config.keyData = user->clientKeyData;
  config.bearerToken = user->token;
  config.bearerTokenFile = user->tokenFile;
  config.username = user->username;
  config.password = user->password;
  config.exec = user->exec;
  config.authProvider = user->authProvider;
  config.context = contextName;
  return config;
}

namespace {

// A null file is skipped without error, but any load error ends the whole load; read lists only
// the files actually used.
Result<ClientConfig> fromKubeconfigPaths(const std::vector<std::string>& paths) {
  Files files;
  files.reserve(paths.size());
  std::vector<std::string> read;
  for (const std::string& path : paths) {
    Result<std::shared_ptr<const Kubeconfig>> file = LoadKubeconfigFile(path);
    if (!file) return std::unexpected(file.error());
    if (*file == nullptr) continue;
    files.push_back(std::move(*file));
    read.push_back(path);
  }
  Result<ClientConfig> config = MergeKubeconfigs(files, CanOpen);
  if (config) config->kubeconfigFiles = std::move(read);
  return config;
}

}  // namespace

// Token and CA paths are left at their defaults; only these four variables are read.
ConfigSources ConfigSources::FromEnvironment() {
  ConfigSources sources;
  sources.kubeconfig = envOrEmpty("KUBECONFIG");
  sources.home = envOrEmpty("HOME");
  sources.serviceHost = envOrEmpty("KUBERNETES_SERVICE_HOST");
  sources.servicePort = envOrEmpty("KUBERNETES_SERVICE_PORT");
  return sources;
}

// An empty KUBECONFIG gives HOME/.kube/config, or no paths when HOME is also empty. Otherwise the
// value is split on ':', empty parts are dropped and the first copy of a duplicate is kept, so
// "a::b:a" gives [a, b].
std::vector<std::string> KubeconfigPaths(const ConfigSources& sources) {
  std::vector<std::string> paths;
  if (sources.kubeconfig.empty()) {
    if (!sources.home.empty()) paths.push_back(sources.home + "/.kube/config");
    return paths;
  }
  std::string_view rest = sources.kubeconfig;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view path = rest.substr(0, colon);
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

// Finds the mark even through wrapping, since it travels as an error payload.
bool IsEmptyConfig(const Error& error) { return error.Find<EmptyConfig>() != nullptr; }

// The in-cluster attempt needs both an empty merge and InClusterPossible; both failure paths get
// the same wrapping text.
Result<ClientConfig> LoadClientConfig(const ConfigSources& sources) {
  Result<ClientConfig> merged = fromKubeconfigPaths(KubeconfigPaths(sources));
  if (merged) return merged;
  if (IsEmptyConfig(merged.error()) && InClusterPossible(sources)) {
    Result<ClientConfig> inCluster = InClusterConfig(sources);
    if (inCluster) return inCluster;
    return std::unexpected(Error::Wrap(inCluster.error(), kConfigNotFoundMessage));
  }
  return std::unexpected(Error::Wrap(merged.error(), kConfigNotFoundMessage));
}

// The environment is read on every call, so changes to KUBECONFIG or HOME take effect on the next
// load.
Result<ClientConfig> GetKubeClientConfig() { return LoadClientConfig(ConfigSources::FromEnvironment()); }

}  // namespace calvane::kube
