/*
 * Each factory returns a closure holding the mapper by reference. Every call builds a new action
 * from the given logger and that mapper, and always succeeds.
 */
#include "src/policy/action_factories.h"

#include "src/policy/backup_action.h"
#include "src/policy/restore_action.h"

namespace calvane::policy {

ActionInitializer newBackupItemAction(kube::CachedMapper& mapper) {
  return [&mapper](FieldLogger& log) -> Result<std::unique_ptr<Handler>> {
    return std::make_unique<NewBackupItemAction>(log, mapper);
  };
}

ActionInitializer newRestoreItemAction(kube::CachedMapper& mapper) {
  return [&mapper](FieldLogger& log) -> Result<std::unique_ptr<Handler>> {
    return std::make_unique<NewRestoreItemAction>(log, mapper);
  };
}

}  // namespace calvane::policy
