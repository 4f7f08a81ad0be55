// The restore item action: skips blocked and always-skipped kinds, rebuilds
// pods of the platform's virtual machines without their platform annotations,
// and strips the volume-health annotations from claims.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/framework/action.h"
#include "src/kube/client.h"
#include "src/log/log.h"
#include "src/policy/block_list.h"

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
  // Every line about the item names it (ItemLogFields of the item to create).
  Result<std::optional<RestoreItemActionExecuteOutput>> Execute(RestoreItemActionExecuteInput input) override;

  FieldLogger& Log;
  kube::CachedMapper& Mapper;
};

// What the restore action did to an item.
enum class RestoreStep {
  kSkippedBlocked,  // the block list blocks its kind
  kSkippedAlways,   // its kind is in RestoreSkipSet
  kPodRebuilt,      // a virtual machine's pod, rebuilt
  kPodPassed,       // a pod without the virtual-machine annotation
  kClaimChanged,    // a claim that lost volume-health annotations
  kClaimPassed,     // a claim without them (still converted)
  kPassed,          // any other item
};

struct RestoreOutcome {
  RestoreItemActionExecuteOutput output;
  RestoreStep step = RestoreStep::kPassed;
  // Annotation keys a rebuilt pod dropped or a claim lost, in key order.
  std::vector<std::string> annotationsRemoved;
};

// What Execute does once the block decision for the backed-up item is made,
// logging its lines through `log`: the one place where the restore action's
// answer is made, for Execute and for tools that explain it.
Result<RestoreOutcome> ApplyRestoreDecision(RestoreItemActionExecuteInput input, const BlockDecision& decision,
                                            FieldLogger& log);

}  // namespace calvane::policy
