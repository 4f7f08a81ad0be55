// The backup item action: marks every item whose kind the block list blocks
// with the skip annotation, so the host leaves it out of the backup.
#pragma once

#include <string_view>

#include "src/framework/action.h"
#include "src/kube/client.h"
#include "src/log/log.h"
#include "src/policy/block_list.h"

namespace calvane::policy {

// The annotation that tells the host to leave an item out of the backup; set
// with the empty value.
std::string_view SkipAnnotation();

// Safe for concurrent use: holds no mutable state; the logger and the mapper
// guard themselves. Both are borrowed and must outlive the action.
class NewBackupItemAction : public BackupItemAction {
 public:
  NewBackupItemAction(FieldLogger& log, kube::CachedMapper& mapper) : Log(log), Mapper(mapper) {}

  // "persistentvolumeclaims" and every key of the block list, whatever its
  // value; a missing block list adds no keys.
  Result<ResourceSelector> AppliesTo() override;
  // A blocked item comes back with the skip annotation; any other item comes
  // back as "unchanged" (no updated item), so the host keeps its own bytes.
  // Every line about the item names it (ItemLogFields).
  Result<BackupItemActionExecuteOutput> Execute(Unstructured item, const Backup& backup) override;

  FieldLogger& Log;
  kube::CachedMapper& Mapper;
};

// What Execute does once the block decision is made, logging its decision
// lines through `log`: the one place where the backup action's answer is
// made, for Execute and for tools that explain it.
Result<BackupItemActionExecuteOutput> ApplyBackupDecision(Unstructured item, const BlockDecision& decision,
                                                          FieldLogger& log);

}  // namespace calvane::policy
