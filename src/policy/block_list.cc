#include "src/policy/block_list.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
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

// One answer of the block list's ConfigMap and the data decoded from it.
struct DecodedAnswer {
  std::string answer;
  std::shared_ptr<const BlockListData> data;
};

// The last answer decoded. The same bytes are the same contents, so a read
// that brings them back reuses what was decoded then. Safe for concurrent
// use; lives until exit.
class AnswerCache {
 public:
  std::shared_ptr<const BlockListData> Find(std::string_view answer) {
    std::shared_ptr<const DecodedAnswer> last;
    {
      std::lock_guard lock(mu_);
      last = last_;
    }
    if (last == nullptr || last->answer != answer) return nullptr;
    return last->data;
  }
  void Keep(std::string answer, std::shared_ptr<const BlockListData> data) {
    auto decoded = std::make_shared<const DecodedAnswer>(DecodedAnswer{std::move(answer), std::move(data)});
    std::lock_guard lock(mu_);
    last_ = std::move(decoded);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const DecodedAnswer> last_;  // guarded by mu_
};

AnswerCache& answerCache() {
  static AnswerCache* const instance = new AnswerCache;
  return *instance;
}

// Turns an answer not seen before into the block list. Runs once per
// distinct content of the ConfigMap (per change an operator makes), so this
// is where checks of the list's contents belong.
Result<std::shared_ptr<const BlockListData>> decodeBlockList(std::string_view namespace_, std::string_view answer) {
  Result<kube::ConfigMap> configMap = kube::DecodeConfigMap(namespace_, kBlockListConfigMapName, answer);
  if (!configMap) return std::unexpected(configMap.error());
  return std::make_shared<const BlockListData>(std::move(configMap->data));
}

Result<std::shared_ptr<const BlockListData>> readBlockList(const BlockListAccess& access) {
  Result<std::string> answer = access.client->GetConfigMapAnswer(access.namespace_, kBlockListConfigMapName);
  if (!answer) return std::unexpected(answer.error());
  if (std::shared_ptr<const BlockListData> known = answerCache().Find(*answer)) return known;
  Result<std::shared_ptr<const BlockListData>> data = decodeBlockList(access.namespace_, *answer);
  if (data) answerCache().Keep(std::move(*answer), *data);
  return data;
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

Result<std::shared_ptr<const BlockListData>> RetrieveBlockListConfigMap(FieldLogger& log) {
  Result<BlockListAccess> access = openBlockList();
  if (!access) return std::unexpected(access.error());

  Result<std::shared_ptr<const BlockListData>> data = readBlockList(*access);
  if (!data) {
    if (kube::IsNotFound(data.error())) {
      log.Errorf("Failed to find ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, data.error());
    } else {
      log.Errorf("Failed to retrieve ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, data.error());
    }
    return std::unexpected(data.error());
  }
  return data;
}

Result<std::vector<std::string>> BlockListKeysForSelection(FieldLogger& log) {
  Result<std::shared_ptr<const BlockListData>> data = RetrieveBlockListConfigMap(log);
  if (!data) {
    if (kube::IsNotFound(data.error())) {
      log.Info("There is no blocklist configmap found. Assuming no resources to block.");
      return std::vector<std::string>{};
    }
    log.Info("Failed to retrieve resources to block list.");
    return std::unexpected(data.error());
  }
  std::vector<std::string> keys;
  keys.reserve((*data)->size());
  for (const auto& entry : **data) keys.push_back(entry.first);
  return keys;
}

Result<BlockDecision> IsObjectBlocked(const Unstructured& item, kube::CachedMapper& mapper, FieldLogger& log) {
  Result<std::string> crdName = UnstructuredToCRDName(item, mapper);
  if (!crdName) {
    log.WithError(crdName.error()).Error("Failed to get CRD name from unstructured object");
    return std::unexpected(Error::New(fmt::format("Could not translate item kind {} to CRD name", item.GetKind())));
  }

  Result<std::shared_ptr<const BlockListData>> data = RetrieveBlockListConfigMap(log);
  if (!data) {
    if (kube::IsNotFound(data.error())) return BlockDecision{false, std::move(*crdName)};
    return std::unexpected(Error::WithStack(data.error()));
  }
  const BlockListData& list = **data;
  auto it = list.find(*crdName);
  bool blocked = it != list.end() && IsBlockingValue(it->second);
  return BlockDecision{blocked, std::move(*crdName)};
}

}  // namespace calvane::policy
