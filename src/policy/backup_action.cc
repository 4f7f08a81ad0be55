/*
 * Implements the backup side of the block policy. AppliesTo selects the fixed selection set plus
 * every block-list key. Execute decides each item with IsObjectBlocked, then ApplyBackupDecision
 * logs the decision and, for a blocked item, adds the skip annotation with an empty value. Each
 * failure is counted by cause in the process's run statistics before it is returned.
 */
#include "src/policy/backup_action.h"

#include <array>
#include <map>
#include <string>
#include <utility>

#include "src/base/build_settings.h"
#include "src/log/fields_logger.h"
#include "src/policy/run_stats.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

constexpr std::string_view kSkipSuffix = "/skip-from-backup";

// Host domain and suffix, joined by the compiler.
constexpr auto kSkipAnnotationChars = [] {
  // Joins the key at compile time into an array with no terminator. SkipAnnotation views it by its
  // exact size: the domain's length plus 17.
  constexpr std::string_view domain = kHostDomain;
  std::array<char, domain.size() + kSkipSuffix.size()> out{};
  auto end = std::copy(domain.begin(), domain.end(), out.begin());
  std::copy(kSkipSuffix.begin(), kSkipSuffix.end(), end);
  return out;
}();

// Decision lines name the block list's version they were decided on.
Entry decisionLine(FieldLogger& log, const BlockDecision& decision) {
  // The version field is added only when the block list was found, so decisions made without one
  // carry no version.
  Entry entry(log);
  if (decision.blockListFound) return entry.WithField(kBlockListVersionField, decision.resourceVersion);
  return entry;
}

}  // namespace

std::string_view SkipAnnotation() { return {kSkipAnnotationChars.data(), kSkipAnnotationChars.size()}; }

Result<ResourceSelector> NewBackupItemAction::AppliesTo() {
  Log.Info("Calvane BackupItemAction AppliesTo");

  Result<std::vector<std::string>> blockListKeys = BlockListKeysForSelection(Log, &Mapper);
  if (!blockListKeys) {
    // A failure to list the keys counts as an unreadable block list and is returned with a stack
    // attached.
    ProcessRunStats().CallFailed(FailureCause::kBlockListUnreadable);
    return std::unexpected(Error::WithStack(blockListKeys.error()));
  }

  ResourceSelector selector;
  std::vector<std::string>& included = selector.IncludedResources;
  // Reserves the exact final count: the fixed set plus the block-list keys.
  included.reserve(BackupSelectionSet().size() + blockListKeys->size());
  for (const TableEntry& entry : BackupSelectionSet()) included.emplace_back(entry.key);
  // Values that do not block are listed as well: Execute decides per item.
  for (std::string& key : *blockListKeys) included.push_back(std::move(key));
  return selector;
}

Result<BackupItemActionExecuteOutput> NewBackupItemAction::Execute(Unstructured item, const Backup& /*backup*/) {
  RunStats& stats = ProcessRunStats();
  stats.ItemExamined(ActionKind::kBackup);
  // Every line this call writes carries the item's fields.
  FieldsLogger log(Log, ItemLogFields(item));
  Result<BlockDecision> decision = IsObjectBlocked(item, Mapper, log);
  if (!decision) {
    // An UntranslatableKind anywhere in the error means the kind is not served; any other error
    // counts as an unreadable block list.
    stats.CallFailed(decision.error().Find<UntranslatableKind>() != nullptr ? FailureCause::kKindNotServed
                                                                            : FailureCause::kBlockListUnreadable);
    return std::unexpected(Error::Wrap(decision.error(), "Failed during IsObjectBlocked check"));
  }
  Result<BackupItemActionExecuteOutput> output = ApplyBackupDecision(std::move(item), *decision, log);
  if (!output) {
    // ApplyBackupDecision fails only when the annotations cannot be read.
    stats.CallFailed(FailureCause::kAnnotationsUnreadable);
  } else if (decision->blocked) {
    // An item is counted as blocked only after its annotation was applied.
    stats.ItemBlocked(ActionKind::kBackup, decision->crdName);
  }
  return output;
}

Result<BackupItemActionExecuteOutput> ApplyBackupDecision(Unstructured item, const BlockDecision& decision,
                                                          FieldLogger& log) {
  decisionLine(log, decision).Infof("Backing up resource {}: blocked = {}", decision.crdName, decision.blocked);
  // An item that is not blocked gets a default output, which carries no item.
  if (!decision.blocked) return BackupItemActionExecuteOutput{};

  decisionLine(log, decision).Infof("Resource {} is blocked and will not be backed up", decision.crdName);
  Result<std::optional<std::map<std::string, std::string>>> annotations = item.GetAnnotations();
  if (!annotations) return std::unexpected(Error::Wrap(annotations.error(), "Failed to get annotations from item"));
  // An item without annotations starts from an empty map. Existing annotations are kept, and the
  // skip key replaces any value it already had.
  std::map<std::string, std::string> marked = annotations->value_or(std::map<std::string, std::string>{});
  marked.insert_or_assign(std::string(SkipAnnotation()), "");
  item.SetAnnotations(marked);
  return BackupItemActionExecuteOutput{std::move(item), {}};
}

}  // namespace calvane::policy
