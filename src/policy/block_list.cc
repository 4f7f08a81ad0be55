#include "src/policy/block_list.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "src/policy/block_list_lint.h"
#include "src/policy/block_list_watch.h"
#include "src/policy/crd_name.h"
#include "src/policy/run_stats.h"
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

// One answer of the block list's ConfigMap and the list decoded from it.
struct DecodedAnswer {
  std::string answer;
  std::shared_ptr<const BlockList> list;
  // Whether the list's contents were checked for entries that block nothing.
  // Checked once per content, by the first read that comes with a mapper
  // that knows the cluster's resources.
  mutable std::atomic<bool> checked{false};
};

// The last answer decoded. The same bytes are the same contents, so a read
// that brings them back reuses what was decoded then. Safe for concurrent
// use; lives until exit.
class AnswerCache {
 public:
  std::shared_ptr<const DecodedAnswer> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  void Keep(std::shared_ptr<const DecodedAnswer> decoded) {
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
// distinct answer of the ConfigMap (per change an operator makes). A new
// answer with the data of the one before (only its metadata changed) keeps
// that one's check, so an edit of labels repeats no warning.
Result<std::shared_ptr<const DecodedAnswer>> decodeBlockList(std::string_view namespace_, std::string answer,
                                                             const DecodedAnswer* previous) {
  Result<kube::ConfigMap> configMap = kube::DecodeConfigMap(namespace_, kBlockListConfigMapName, answer);
  if (!configMap) return std::unexpected(configMap.error());
  auto decoded = std::make_shared<DecodedAnswer>();
  decoded->answer = std::move(answer);
  decoded->list =
      std::make_shared<const BlockList>(BlockList{std::move(configMap->data), std::move(configMap->resourceVersion)});
  if (previous != nullptr && previous->checked.load() && previous->list->data == decoded->list->data) {
    decoded->checked.store(true);
  }
  return decoded;
}

Result<std::shared_ptr<const DecodedAnswer>> readBlockList(const BlockListAccess& access) {
  Result<std::string> answer = access.client->GetConfigMapAnswer(access.namespace_, kBlockListConfigMapName);
  if (!answer) return std::unexpected(answer.error());
  std::shared_ptr<const DecodedAnswer> last = answerCache().Last();
  if (last != nullptr && last->answer == *answer) return last;
  Result<std::shared_ptr<const DecodedAnswer>> decoded =
      decodeBlockList(access.namespace_, std::move(*answer), last.get());
  if (decoded) answerCache().Keep(*decoded);
  return decoded;
}

// Writes the warning about the list's contents, if they need one, the first
// time a read with a mapper that has the cluster's resources gets them. The
// mapper is never made to fetch for this: the check waits for a later read.
void checkContentsOnce(const BlockList& list, std::atomic<bool>& checked, kube::CachedMapper* mapper,
                       FieldLogger& log) {
  if (mapper == nullptr || checked.load(std::memory_order_relaxed) || !mapper->Fetched()) return;
  if (checked.exchange(true)) return;
  WarnAboutBlockList(list, *mapper, log);
}

Result<std::shared_ptr<const DecodedAnswer>> retrieve(FieldLogger& log, kube::CachedMapper* mapper) {
  const auto start = std::chrono::steady_clock::now();
  Result<BlockListAccess> access = openBlockList();
  if (!access) {
    ProcessRunStats().BlockListRead(std::chrono::steady_clock::now() - start);
    return std::unexpected(access.error());
  }
  Result<std::shared_ptr<const DecodedAnswer>> decoded = readBlockList(*access);
  ProcessRunStats().BlockListRead(std::chrono::steady_clock::now() - start);
  if (!decoded) {
    if (kube::IsNotFound(decoded.error())) {
      log.Errorf("Failed to find ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, decoded.error());
    } else {
      log.Errorf("Failed to retrieve ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, decoded.error());
    }
    return std::unexpected(decoded.error());
  }
  checkContentsOnce(*(*decoded)->list, (*decoded)->checked, mapper, log);
  return decoded;
}

// What a read of a ConfigMap that does not exist fails with, for a watch
// that has seen it deleted: the API server's own words and status.
Error blockListNotFound() {
  std::string message = fmt::format("configmaps \"{}\" not found", kBlockListConfigMapName);
  return Error::Plain(message).With(kube::ApiStatus{404, "NotFound", message});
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

Result<std::shared_ptr<const BlockList>> RetrieveBlockList(FieldLogger& log, kube::CachedMapper* mapper) {
  // The watched copy, while it can be trusted, stands for a read; it is no
  // read of the API server, so the run's count of reads leaves it out.
  const char* ns = std::getenv(kNamespaceEnvVar);
  if (std::optional<WatchedBlockList> watched = ns ? WatchedBlockListFor(ns) : std::nullopt) {
    if (watched->content == nullptr) {
      Error missing = blockListNotFound();
      log.Errorf("Failed to find ConfigMap: {}. Error: {}\n", kBlockListConfigMapName, missing);
      return std::unexpected(missing);
    }
    checkContentsOnce(*watched->content->list, watched->content->checked, mapper, log);
    return watched->content->list;
  }
  Result<std::shared_ptr<const DecodedAnswer>> decoded = retrieve(log, mapper);
  if (!decoded) return std::unexpected(decoded.error());
  return (*decoded)->list;
}

Result<std::shared_ptr<const BlockListData>> RetrieveBlockListConfigMap(FieldLogger& log) {
  Result<std::shared_ptr<const BlockList>> list = RetrieveBlockList(log);
  if (!list) return std::unexpected(list.error());
  const BlockListData* data = &(*list)->data;
  return std::shared_ptr<const BlockListData>(std::move(*list), data);
}

BlockDecision DecideBlock(std::string crdName, const BlockList* list) {
  BlockDecision decision;
  decision.crdName = std::move(crdName);
  if (list == nullptr) return decision;
  decision.blockListFound = true;
  decision.resourceVersion = list->resourceVersion;
  if (auto it = list->data.find(decision.crdName); it != list->data.end()) {
    decision.listed = true;
    decision.value = it->second;
    decision.blocked = IsBlockingValue(it->second);
  }
  return decision;
}

Result<std::vector<std::string>> BlockListKeysForSelection(FieldLogger& log, kube::CachedMapper* mapper) {
  Result<std::shared_ptr<const BlockList>> list = RetrieveBlockList(log, mapper);
  if (!list) {
    if (kube::IsNotFound(list.error())) {
      log.Info("There is no blocklist configmap found. Assuming no resources to block.");
      return std::vector<std::string>{};
    }
    log.Info("Failed to retrieve resources to block list.");
    return std::unexpected(list.error());
  }
  std::vector<std::string> keys;
  keys.reserve((*list)->data.size());
  for (const auto& entry : (*list)->data) keys.push_back(entry.first);
  return keys;
}

Result<BlockDecision> IsObjectBlocked(const Unstructured& item, kube::CachedMapper& mapper, FieldLogger& log) {
  Result<std::string> crdName = UnstructuredToCRDName(item, mapper);
  if (!crdName) {
    log.WithError(crdName.error()).Error("Failed to get CRD name from unstructured object");
    return std::unexpected(Error::New(fmt::format("Could not translate item kind {} to CRD name", item.GetKind()))
                               .With(UntranslatableKind{}));
  }

  Result<std::shared_ptr<const BlockList>> list = RetrieveBlockList(log, &mapper);
  if (!list) {
    if (kube::IsNotFound(list.error())) return DecideBlock(std::move(*crdName), nullptr);
    return std::unexpected(Error::WithStack(list.error()));
  }
  return DecideBlock(std::move(*crdName), list->get());
}

Fields ItemLogFields(const Unstructured& item) {
  Fields fields;
  fields.emplace("kind", item.GetKind());
  if (std::string ns = item.GetNamespace(); !ns.empty()) fields.emplace("namespace", std::move(ns));
  fields.emplace("name", item.GetName());
  return fields;
}

}  // namespace calvane::policy
