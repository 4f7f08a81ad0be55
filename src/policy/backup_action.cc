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

  Result<std::vector<std::string>> blockListKeys = BlockListKeysForSelection(Log);
  if (!blockListKeys) return std::unexpected(Error::WithStack(blockListKeys.error()));

  ResourceSelector selector;
  std::vector<std::string>& included = selector.IncludedResources;
  included.reserve(BackupSelectionSet().size() + blockListKeys->size());
  for (const TableEntry& entry : BackupSelectionSet()) included.emplace_back(entry.key);
  // Values that do not block are listed as well: Execute decides per item.
  for (std::string& key : *blockListKeys) included.push_back(std::move(key));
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
