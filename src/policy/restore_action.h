// The restore item action: skips blocked and always-skipped kinds, rebuilds
// pods of the platform's virtual machines without their platform annotations,
// and strips the volume-health annotations from claims.
#pragma once

#include <optional>

#include "src/log/log.h"
#include "src/framework/action.h"
#include "src/kube/client.h"

namespace calvane::policy {

// Safe for concurrent use: holds no mutable state; the logger and the mapper
// guard themselves. Both are borrowed and must outlive the action.
class NewRestoreItemAction : public RestoreItemAction {
 public:
  NewRestoreItemAction(FieldLogger& log, kube::CachedMapper& mapper) : Log(log), Mapper(mapper) {}

  // "persistentvolumeclaims", "pods", every key of the block list whatever
  // its value, and the RestoreSkipSet names.
  Result<ResourceSelector> AppliesTo() override;
  // Decides on the backed-up item and changes the item about to be created.
  // A rebuilt pod or claim is a new object; on failure there is no output.
  Result<std::optional<RestoreItemActionExecuteOutput>> Execute(RestoreItemActionExecuteInput input) override;

  FieldLogger& Log;
  kube::CachedMapper& Mapper;
};

}  // namespace calvane::policy
