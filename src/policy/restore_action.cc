/*
 * Decides, for each restored item, whether the restore goes ahead and in what form. AppliesTo
 * builds the selector from two fixed kinds, the block-list keys and RestoreSkipSet. Execute asks
 * IsObjectBlocked about the backed-up item, then hands the item to be created to
 * ApplyRestoreDecision. That function either skips the item, rebuilds it through the typed pod or
 * claim form, or returns it untouched. Execute then records each outcome or failure as one counter
 * in the process-wide run stats. The two anonymous helpers return a Rebuilt record, which gives
 * both the new item and the annotation keys that were taken out.
 */
#include "src/policy/restore_action.h"

#include <map>
#include <string>
#include <utility>

#include "src/kube/typed/typed_object.h"
#include "src/log/fields_logger.h"
#include "src/policy/run_stats.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

// Both health keys are erased from a claim's annotations; every other annotation stays.
constexpr char kVolumeHealthAnnotation[] = "volumehealth.storage.kubernetes.io/health";
constexpr char kVolumeHealthTimestampAnnotation[] = "volumehealth.storage.kubernetes.io/health-timestamp";

// `changed` is false when nothing was taken out; for a claim, `item` is still the converted object
// even then.
struct Rebuilt {
  Unstructured item;
  bool changed = false;
  std::vector<std::string> removed;
};

// A pod of one of the platform's virtual machines comes back as a new pod with
// only its name, namespace, labels and the annotations that do not tie it to
// the old machine; any other pod comes back as it was.
Result<Rebuilt> removeAnnotationsFromPod(Unstructured item, FieldLogger& log) {
  Result<kube::TypedObject> pod = kube::PodFromUnstructured(item);
  if (!pod) return std::unexpected(Error::WithStack(pod.error()));
  std::optional<std::map<std::string, std::string>> annotations = pod->Annotations();
  // Without the machine-UUID annotation the original item goes back as it is, never run through
  // the typed form, so fields unknown to that form survive.
  if (!annotations || !annotations->contains(kVMUUIDAnnotation)) return Rebuilt{std::move(item), false, {}};

  const std::string name = pod->Name();
  const std::string namespace_ = pod->Namespace();
  // `kept` stays nullopt when every annotation is dropped, so the rebuilt pod has no annotations
  // map at all rather than an empty one.
  std::optional<std::map<std::string, std::string>> kept;
  std::vector<std::string> dropped;
  // The std::map iterates in key order, so the dropped keys and the log lines both follow key
  // order.
  for (const auto& [key, value] : *annotations) {
    if (PodAnnotationDropSet().Contains(key)) {
      log.Infof("createPod: Skipping annotation {}/{} on Pod {}/{}.", key, value, namespace_, name);
      dropped.push_back(key);
      continue;
    }
    if (!kept) kept.emplace();
    kept->emplace(key, value);
    log.Infof("createPod: Set annotation {}:{} on Pod {}/{}.", key, value, namespace_, name);
  }
  // Only name, namespace, labels and the kept annotations are carried over; the tests expect uid,
  // resourceVersion, generateName, owner references and finalizers to be gone.
  pod->ReplaceMetadata(name, namespace_, pod->Labels(), kept);

  Result<Unstructured> rebuilt = kube::ToUnstructured(*pod);
  if (!rebuilt) {
    log.Errorf("Error converting the new pod {}/{} to unstructured. Error: {}", namespace_, name, rebuilt.error());
    return std::unexpected(Error::WithStack(rebuilt.error()));
  }
  return Rebuilt{std::move(*rebuilt), true, std::move(dropped)};
}

// The claim as a new object without its volume-health annotations, which
// describe the old volume and would mislead the new cluster.
Result<Rebuilt> removeVolumeHealthFromClaim(const Unstructured& item, FieldLogger& log) {
  Result<kube::TypedObject> claim = kube::PersistentVolumeClaimFromUnstructured(item);
  if (!claim) return std::unexpected(Error::WithStack(claim.error()));
  std::vector<std::string> removed;
  // A claim without annotations skips this block but is still converted below.
  if (std::optional<std::map<std::string, std::string>> annotations = claim->Annotations()) {
    for (const char* key : {kVolumeHealthAnnotation, kVolumeHealthTimestampAnnotation}) {
      if (annotations->erase(key) > 0) removed.emplace_back(key);
    }
    claim->SetAnnotations(annotations);
  }
  Result<Unstructured> converted = kube::ToUnstructured(*claim);
  if (!converted) {
    log.Errorf("Error converting the pvc {}/{} to unstructured. Error: {}", claim->Namespace(), claim->Name(),
               converted.error());
    return std::unexpected(Error::WithStack(converted.error()));
  }
  bool changed = !removed.empty();
  return Rebuilt{std::move(*converted), changed, std::move(removed)};
}

}  // namespace

Result<ResourceSelector> NewRestoreItemAction::AppliesTo() {
  Log.Info("Calvane RestoreItemAction AppliesTo");

  // Keys come regardless of their value, so a key set to false still routes items here, and the
  // real decision is made in Execute.
  Result<std::vector<std::string>> blockListKeys = BlockListKeysForSelection(Log, &Mapper);
  if (!blockListKeys) {
    ProcessRunStats().CallFailed(FailureCause::kBlockListUnreadable);
    return std::unexpected(Error::WithStack(blockListKeys.error()));
  }

  ResourceSelector selector;
  std::vector<std::string>& included = selector.IncludedResources;
  // The selector is two fixed kinds plus both lists, with no de-duplication: a block-list key
  // "pods" appears twice.
  included.reserve(2 + blockListKeys->size() + RestoreSkipSet().size());
  included.emplace_back("persistentvolumeclaims");
  included.emplace_back("pods");
  for (std::string& key : *blockListKeys) included.push_back(std::move(key));
  for (const TableEntry& entry : RestoreSkipSet()) included.emplace_back(entry.key);
  return selector;
}

Result<std::optional<RestoreItemActionExecuteOutput>> NewRestoreItemAction::Execute(
    RestoreItemActionExecuteInput input) {
  RunStats& stats = ProcessRunStats();
  stats.ItemExamined(ActionKind::kRestore);
  // The log fields name the item to create; when its kind is empty, the backed-up item is named
  // instead.
  FieldsLogger log(Log, ItemLogFields(input.Item.GetKind().empty() ? input.ItemFromBackup : input.Item));
  // The decision uses the backed-up item, while any change is applied to input.Item.
  Result<BlockDecision> decision = IsObjectBlocked(input.ItemFromBackup, Mapper, log);
  if (!decision) {
    // An UntranslatableKind anywhere in the error chain counts as a kind not served; every other
    // decision failure counts as an unreadable block list.
    stats.CallFailed(decision.error().Find<UntranslatableKind>() != nullptr ? FailureCause::kKindNotServed
                                                                            : FailureCause::kBlockListUnreadable);
    return std::unexpected(Error::Wrap(decision.error(), "Failed during IsObjectBlocked check"));
  }
  Result<RestoreOutcome> outcome = ApplyRestoreDecision(std::move(input), *decision, log);
  if (!outcome) {
    // Only the pod and claim branches can fail, so the CRD name tells which conversion failed.
    stats.CallFailed(decision->crdName == "pods" ? FailureCause::kPodConversion : FailureCause::kClaimConversion);
    return std::unexpected(outcome.error());
  }
  // The passed steps record nothing beyond the ItemExamined call above.
  switch (outcome->step) {
    case RestoreStep::kSkippedBlocked:
    case RestoreStep::kSkippedAlways:
      stats.ItemBlocked(ActionKind::kRestore, decision->crdName);
      break;
    case RestoreStep::kPodRebuilt:
      stats.PodRebuilt();
      break;
    case RestoreStep::kClaimChanged:
      stats.ClaimChanged();
      break;
    default:
      break;
  }
  return std::move(outcome->output);
}

Result<RestoreOutcome> ApplyRestoreDecision(RestoreItemActionExecuteInput input, const BlockDecision& decision,
                                            FieldLogger& log) {
  const std::string& crdName = decision.crdName;
  // A kind blocked by the list is reported as kSkippedBlocked even if it is also in
  // RestoreSkipSet. The skip set applies whatever the list says, including false.
  const bool alwaysSkipped = !decision.blocked && RestoreSkipSet().Flag(crdName);
  const bool blocked = decision.blocked || alwaysSkipped;
  Entry decisionLine(log);
  // The block-list version field is attached only when a block-list config map exists.
  if (decision.blockListFound) decisionLine = decisionLine.WithField(kBlockListVersionField, decision.resourceVersion);
  decisionLine.Infof("Restoring resource {}: blocked = {}", crdName, blocked);

  RestoreOutcome outcome;
  if (blocked) {
    decisionLine.Infof("Skipping resource {} on restore", crdName);
    outcome.output.SkipRestore = true;
    outcome.step = alwaysSkipped ? RestoreStep::kSkippedAlways : RestoreStep::kSkippedBlocked;
    return outcome;
  }

  // Dispatch is on the CRD name, so a custom kind Pod in another group, such as
  // pods.podfactory.tembro.io, falls through to the last branch.
  if (crdName == "pods") {
    log.Info("Start to modify pod.");
    Result<Rebuilt> pod = removeAnnotationsFromPod(std::move(input.Item), log);
    if (!pod) return std::unexpected(Error::Wrap(pod.error(), "Failed to remove annotations from Pod"));
    outcome.output.UpdatedItem = std::move(pod->item);
    outcome.step = pod->changed ? RestoreStep::kPodRebuilt : RestoreStep::kPodPassed;
    outcome.annotationsRemoved = std::move(pod->removed);
  } else if (crdName == "persistentvolumeclaims") {
    log.Info("Start to modify PVC.");
    Result<Rebuilt> claim = removeVolumeHealthFromClaim(input.Item, log);
    // The claim helper's error is passed on unwrapped, unlike the pod helper's.
    if (!claim) return std::unexpected(claim.error());
    outcome.output.UpdatedItem = std::move(claim->item);
    outcome.step = claim->changed ? RestoreStep::kClaimChanged : RestoreStep::kClaimPassed;
    outcome.annotationsRemoved = std::move(claim->removed);
  } else {
    // Every other kind goes back exactly as received, with no typed round trip.
    outcome.output.UpdatedItem = std::move(input.Item);
  }
  return outcome;
}

}  // namespace calvane::policy
