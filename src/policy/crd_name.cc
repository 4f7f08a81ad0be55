#include "src/policy/crd_name.h"

#include <algorithm>

#include <fmt/format.h>

namespace calvane::policy {

Result<std::unique_ptr<kube::CachedMapper>> GetCachedMapper() {
  Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
  if (!config) return std::unexpected(Error::WithStack(config.error()));
  Result<std::unique_ptr<kube::CachedMapper>> mapper = kube::CachedMapper::New(*config);
  if (!mapper) return std::unexpected(Error::WithStack(mapper.error()));
  return std::move(*mapper);
}

Result<std::string> ResolveCRDName(kube::CachedMapper& mapper, std::string_view group, std::string_view version,
                                   std::string_view kind) {
  Result<kube::RESTMapping> mapping = mapper.RESTMappingFor(group, kind, version);
  if (!mapping) return std::unexpected(mapping.error());
  return CRDNameOf(*mapping);
}

std::string CRDNameOf(const kube::RESTMapping& mapping) {
  if (mapping.group.empty()) return mapping.resource;
  return fmt::format("{}.{}", mapping.resource, mapping.group);
}

GroupVersionKind GroupVersionKindOf(const Unstructured& item) {
  std::string apiVersion = item.GetAPIVersion();
  if (apiVersion.empty() || apiVersion == "/") return {"", "", item.GetKind()};
  switch (std::count(apiVersion.begin(), apiVersion.end(), '/')) {
    case 0:
      return {"", std::move(apiVersion), item.GetKind()};
    case 1: {
      std::size_t slash = apiVersion.find('/');
      return {apiVersion.substr(0, slash), apiVersion.substr(slash + 1), item.GetKind()};
    }
    default:
      // Unparseable: leave the kind out as well, so nothing can match.
      return {};
  }
}

Result<std::string> UnstructuredToCRDName(const Unstructured& item, kube::CachedMapper& mapper) {
  GroupVersionKind gvk = GroupVersionKindOf(item);
  return ResolveCRDName(mapper, gvk.group, gvk.version, gvk.kind);
}

}  // namespace calvane::policy
