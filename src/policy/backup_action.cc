#include "src/policy/backup_action.h"

#include <array>
#include <map>
#include <string>
#include <utility>

#include "src/base/build_settings.h"
#include "src/policy/block_list.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

constexpr std::string_view kSkipSuffix = "/skip-from-backup";

// Host domain and suffix, joined by the compiler.
constexpr auto kSkipAnnotationChars = [] {
  constexpr std::string_view domain = kHostDomain;
  std::array<char, domain.size() + kSkipSuffix.size()> out{};
  auto end = std::copy(domain.begin(), domain.end(), out.begin());
  std::copy(kSkipSuffix.begin(), kSkipSuffix.end(), end);
  return out;
}();

}  // namespace

std::string_view SkipAnnotation() { return {kSkipAnnotationChars.data(), kSkipAnnotationChars.size()}; }

Result<ResourceSelector> NewBackupItemAction::AppliesTo() {
  Log.Info("Calvane BackupItemAction AppliesTo");

  std::map<std::string, std::string> blockList;
  Result<std::map<std::string, std::string>> data = RetrieveBlockListConfigMap(Log);
  if (data) {
    blockList = std::move(*data);
  } else if (kube::IsNotFound(data.error())) {
    Log.Info("There is no blocklist configmap found. Assuming no resources to block.");
  } else {
    Log.Info("Failed to retrieve resources to block list.");
    return std::unexpected(Error::WithStack(data.error()));
  }

  ResourceSelector selector;
  selector.IncludedResources.reserve(BackupSelectionSet().size() + blockList.size());
  for (const TableEntry& entry : BackupSelectionSet()) selector.IncludedResources.emplace_back(entry.key);
  // Values that do not block are listed as well: Execute decides per item.
  for (const auto& [crd_name, value] : blockList) selector.IncludedResources.push_back(crd_name);
  return selector;
}

Result<BackupItemActionExecuteOutput> NewBackupItemAction::Execute(Unstructured item, const Backup& /*backup*/) {
  Result<BlockDecision> decision = IsObjectBlocked(item, Mapper, Log);
  if (!decision) return std::unexpected(Error::Wrap(decision.error(), "Failed during IsObjectBlocked check"));
  Log.Infof("Backing up resource {}: blocked = {}", decision->crdName, decision->blocked);
  if (!decision->blocked) return BackupItemActionExecuteOutput{};

  Log.Infof("Resource {} is blocked and will not be backed up", decision->crdName);
  Result<std::optional<std::map<std::string, std::string>>> annotations = item.GetAnnotations();
  if (!annotations) return std::unexpected(Error::Wrap(annotations.error(), "Failed to get annotations from item"));
  std::map<std::string, std::string> marked = annotations->value_or(std::map<std::string, std::string>{});
  marked.insert_or_assign(std::string(SkipAnnotation()), "");
  item.SetAnnotations(marked);
  return BackupItemActionExecuteOutput{std::move(item), {}};
}

}  // namespace calvane::policy
