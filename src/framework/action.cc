/*
 * A ResourceIdentifier prints as the resource alone when its group is empty, else as
 * resource.group (deployments with group apps gives "deployments.apps"); it counts as empty only
 * when both parts are, and WithVersion adds a version. The output's With methods each set one
 * field and return the same object, so calls can be chained.
 */
#include "src/framework/action.h"

namespace calvane {

std::string ResourceIdentifier::String() const {
  if (GroupResource.Group.empty()) return GroupResource.Resource;
  return GroupResource.Resource + "." + GroupResource.Group;
}

bool ResourceIdentifier::Empty() const { return GroupResource.Group.empty() && GroupResource.Resource.empty(); }

GroupVersionResource ResourceIdentifier::WithVersion(std::string version) const {
  return GroupVersionResource{GroupResource.Group, std::move(version), GroupResource.Resource};
}

ResourceIdentifier ResourceIdentifier::DeepCopy() const {
  ResourceIdentifier out;
  DeepCopyInto(out);
  return out;
}

// Every member is a value type, so a member-wise copy shares nothing.
void ResourceIdentifier::DeepCopyInto(ResourceIdentifier& out) const { out = *this; }

RestoreItemActionExecuteOutput& RestoreItemActionExecuteOutput::WithoutRestore() {
  SkipRestore = true;
  return *this;
}

RestoreItemActionExecuteOutput& RestoreItemActionExecuteOutput::WithOperationID(std::string id) {
  OperationID = std::move(id);
  return *this;
}

RestoreItemActionExecuteOutput& RestoreItemActionExecuteOutput::WithItemsWait() {
  WaitForAdditionalItems = true;
  return *this;
}

}  // namespace calvane
