#include "src/policy/restore_action.h"

#include <map>
#include <string>
#include <utility>

#include "src/kube/typed/typed_object.h"
#include "src/policy/block_list.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

constexpr char kVolumeHealthAnnotation[] = "volumehealth.storage.kubernetes.io/health";
constexpr char kVolumeHealthTimestampAnnotation[] = "volumehealth.storage.kubernetes.io/health-timestamp";

// A pod of one of the platform's virtual machines comes back as a new pod with
// only its name, namespace, labels and the annotations that do not tie it to
// the old machine; any other pod comes back as it was.
Result<Unstructured> removeAnnotationsFromPod(Unstructured item, FieldLogger& log) {
  Result<kube::TypedObject> pod = kube::PodFromUnstructured(item);
  if (!pod) return std::unexpected(Error::WithStack(pod.error()));
  std::optional<std::map<std::string, std::string>> annotations = pod->Annotations();
  if (!annotations || !annotations->contains(kVMUUIDAnnotation)) return item;

  const std::string name = pod->Name();
  const std::string namespace_ = pod->Namespace();
  std::optional<std::map<std::string, std::string>> kept;
  for (const auto& [key, value] : *annotations) {
    if (PodAnnotationDropSet().Contains(key)) {
      log.Infof("createPod: Skipping annotation {}/{} on Pod {}/{}.", key, value, namespace_, name);
      continue;
    }
    if (!kept) kept.emplace();
    kept->emplace(key, value);
    log.Infof("createPod: Set annotation {}:{} on Pod {}/{}.", key, value, namespace_, name);
  }
  pod->ReplaceMetadata(name, namespace_, pod->Labels(), kept);

  Result<Unstructured> rebuilt = kube::ToUnstructured(*pod);
  if (!rebuilt) {
    log.Errorf("Error converting the new pod {}/{} to unstructured. Error: {}", namespace_, name, rebuilt.error());
    return std::unexpected(Error::WithStack(rebuilt.error()));
  }
  return std::move(*rebuilt);
}

// The claim as a new object without its volume-health annotations, which
// describe the old volume and would mislead the new cluster.
Result<Unstructured> removeVolumeHealthFromClaim(const Unstructured& item, FieldLogger& log) {
  Result<kube::TypedObject> claim = kube::PersistentVolumeClaimFromUnstructured(item);
  if (!claim) return std::unexpected(Error::WithStack(claim.error()));
  if (std::optional<std::map<std::string, std::string>> annotations = claim->Annotations()) {
    annotations->erase(kVolumeHealthAnnotation);
    annotations->erase(kVolumeHealthTimestampAnnotation);
    claim->SetAnnotations(annotations);
  }
  Result<Unstructured> converted = kube::ToUnstructured(*claim);
  if (!converted) {
    log.Errorf("Error converting the pvc {}/{} to unstructured. Error: {}", claim->Namespace(), claim->Name(),
               converted.error());
    return std::unexpected(Error::WithStack(converted.error()));
  }
  return std::move(*converted);
}

}  // namespace

Result<ResourceSelector> NewRestoreItemAction::AppliesTo() {
  Log.Info("Calvane RestoreItemAction AppliesTo");

  Result<std::vector<std::string>> blockListKeys = BlockListKeysForSelection(Log);
  if (!blockListKeys) return std::unexpected(Error::WithStack(blockListKeys.error()));

  ResourceSelector selector;
  std::vector<std::string>& included = selector.IncludedResources;
  included.reserve(2 + blockListKeys->size() + RestoreSkipSet().size());
  included.emplace_back("persistentvolumeclaims");
  included.emplace_back("pods");
  for (std::string& key : *blockListKeys) included.push_back(std::move(key));
  for (const TableEntry& entry : RestoreSkipSet()) included.emplace_back(entry.key);
  return selector;
}

Result<std::optional<RestoreItemActionExecuteOutput>> NewRestoreItemAction::Execute(
    RestoreItemActionExecuteInput input) {
  Result<BlockDecision> decision = IsObjectBlocked(input.ItemFromBackup, Mapper, Log);
  if (!decision) return std::unexpected(Error::Wrap(decision.error(), "Failed during IsObjectBlocked check"));
  const std::string& crdName = decision->crdName;
  bool blocked = decision->blocked || RestoreSkipSet().Flag(crdName);
  Log.Infof("Restoring resource {}: blocked = {}", crdName, blocked);

  RestoreItemActionExecuteOutput output;
  if (blocked) {
    Log.Infof("Skipping resource {} on restore", crdName);
    output.SkipRestore = true;
    return output;
  }

  if (crdName == "pods") {
    Log.Info("Start to modify pod.");
    Result<Unstructured> pod = removeAnnotationsFromPod(std::move(input.Item), Log);
    if (!pod) return std::unexpected(Error::Wrap(pod.error(), "Failed to remove annotations from Pod"));
    output.UpdatedItem = std::move(*pod);
  } else if (crdName == "persistentvolumeclaims") {
    Log.Info("Start to modify PVC.");
    Result<Unstructured> claim = removeVolumeHealthFromClaim(input.Item, Log);
    if (!claim) return std::unexpected(claim.error());
    output.UpdatedItem = std::move(*claim);
  } else {
    output.UpdatedItem = std::move(input.Item);
  }
  return output;
}

}  // namespace calvane::policy
