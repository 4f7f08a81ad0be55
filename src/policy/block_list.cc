#include "src/policy/block_list.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "src/policy/crd_name.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

constexpr std::string_view kAlreadyExistsMessage =
    "Config map that blocks resources for backup/restore already exists. Using the existing one.";

struct BlockListAccess {
  std::string namespace_;
  std::unique_ptr<kube::ApiClient> client;
};

// The namespace and a fresh client. An empty namespace variable counts as set.
Result<BlockListAccess> openBlockList() {
  const char* ns = std::getenv(kNamespaceEnvVar);
  if (ns == nullptr) return std::unexpected(Error::New("Failed to lookup the ENV variable for ormund namespace"));
  Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
  if (!config) return std::unexpected(Error::WithStack(config.error()));
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
  if (!client) return std::unexpected(Error::WithStack(client.error()));
  return BlockListAccess{ns, std::move(*client)};
}

}  // namespace

bool IsBlockingValue(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True";
}

Result<> CreateBlockListConfigMap(FieldLogger& log) {
  Result<BlockListAccess> access = openBlockList();
  if (!access) return std::unexpected(access.error());

  Result<kube::ConfigMap> existing = access->client->GetConfigMap(access->namespace_, kBlockListConfigMapName);
  if (existing) {
    log.Info(std::string(kAlreadyExistsMessage));
    return Ok();
  }
  if (!kube::IsNotFound(existing.error())) {
    log.Errorf("Failed to retrieve {} configuration.\n", kBlockListConfigMapName);
    return std::unexpected(existing.error());
  }

  kube::ConfigMap configMap{std::string(kBlockListConfigMapName), access->namespace_, {}};
  for (const TableEntry& entry : DefaultBlockSet()) {
    configMap.data.emplace(entry.key, entry.flag ? "true" : "false");
  }
  Result<kube::ConfigMap> created = access->client->CreateConfigMap(configMap);
  if (!created) {
    // Replicas starting together race to create it; the loser uses the
    // winner's ConfigMap instead of failing start-up.
    if (kube::IsAlreadyExists(created.error())) {
      log.Info(std::string(kAlreadyExistsMessage));
      return Ok();
    }
    log.Errorf("failed to create the config map {} that blocks resources for backup and restore.\n",
               kBlockListConfigMapName);
    return std::unexpected(created.error());
  }
  return Ok();
}

Result<std::map<std::string, std::string>> RetrieveBlockListConfigMap(FieldLogger& log) {
  Result<BlockListAccess> access = openBlockList();
  if (!access) return std::unexpected(access.error());

  Result<kube::ConfigMap> configMap = access->client->GetConfigMap(access->namespace_, kBlockListConfigMapName);
  if (!configMap) {
    if (kube::IsNotFound(configMap.error())) {
      log.Errorf("Failed to find ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, configMap.error());
    } else {
      log.Errorf("Failed to retrieve ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, configMap.error());
    }
    return std::unexpected(configMap.error());
  }
  return std::move(configMap->data);
}

Result<std::vector<std::string>> BlockListKeysForSelection(FieldLogger& log) {
  Result<std::map<std::string, std::string>> data = RetrieveBlockListConfigMap(log);
  if (!data) {
    if (kube::IsNotFound(data.error())) {
      log.Info("There is no blocklist configmap found. Assuming no resources to block.");
      return std::vector<std::string>{};
    }
    log.Info("Failed to retrieve resources to block list.");
    return std::unexpected(data.error());
  }
  std::vector<std::string> keys;
  keys.reserve(data->size());
  for (auto& entry : *data) keys.push_back(entry.first);
  return keys;
}

Result<BlockDecision> IsObjectBlocked(const Unstructured& item, kube::CachedMapper& mapper, FieldLogger& log) {
  Result<std::string> crdName = UnstructuredToCRDName(item, mapper);
  if (!crdName) {
    log.WithError(crdName.error()).Error("Failed to get CRD name from unstructured object");
    return std::unexpected(Error::New(fmt::format("Could not translate item kind {} to CRD name", item.GetKind())));
  }

  Result<std::map<std::string, std::string>> data = RetrieveBlockListConfigMap(log);
  if (!data) {
    if (kube::IsNotFound(data.error())) return BlockDecision{false, std::move(*crdName)};
    return std::unexpected(Error::WithStack(data.error()));
  }
  auto it = data->find(*crdName);
  bool blocked = it != data->end() && IsBlockingValue(it->second);
  return BlockDecision{blocked, std::move(*crdName)};
}

}  // namespace calvane::policy
