/*
 * Copies the action records into their generated wire messages field by field, with no checks or
 * defaults added.
 */
#include "src/framework/wire_records.h"

namespace calvane::framework {

generated::ResourceSelector ResourceSelectorToProto(const ResourceSelector& selector) {
  generated::ResourceSelector out;
  // Add(begin, end) appends every element in order; an empty list adds nothing, so the repeated
  // field stays empty and is not written on the wire.
  out.mutable_includednamespaces()->Add(selector.IncludedNamespaces.begin(), selector.IncludedNamespaces.end());
  out.mutable_excludednamespaces()->Add(selector.ExcludedNamespaces.begin(), selector.ExcludedNamespaces.end());
  out.mutable_includedresources()->Add(selector.IncludedResources.begin(), selector.IncludedResources.end());
  out.mutable_excludedresources()->Add(selector.ExcludedResources.begin(), selector.ExcludedResources.end());
  out.set_selector(selector.LabelSelector);
  return out;
}

generated::ResourceIdentifier ResourceIdentifierToProto(const ResourceIdentifier& id) {
  generated::ResourceIdentifier out;
  out.set_group(id.GroupResource.Group);
  out.set_resource(id.GroupResource.Resource);
  // The trailing underscore is there because namespace is a C++ keyword.
  out.set_namespace_(id.Namespace);
  out.set_name(id.Name);
  return out;
}

}  // namespace calvane::framework
