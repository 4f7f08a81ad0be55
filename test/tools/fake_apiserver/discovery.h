// The API groups a stand-in server announces, and the discovery documents
// (/api, /apis, the resource lists, /version) that describe them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::testing {

// One entry of an APIResourceList: a resource, or a subresource named
// "plural/sub" whose kind may live in another group version (Scale).
struct DiscoveredResource {
  std::string name;
  std::string singular;
  bool namespaced = true;
  std::string kind;
  std::string group;    // only for subresources whose kind is elsewhere
  std::string version;  // likewise
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
};

struct ServedVersion {
  std::string group;  // empty for the core group
  std::string version;
  std::vector<DiscoveredResource> resources;
};

// The groups, in the order /apis lists them; within a group the first
// version listed is the preferred one.
using ApiCatalog = std::vector<ServedVersion>;

// core v1, apps/v1, batch/v1, example.tembro.io under v1 (preferred) and
// v1alpha1, and custom resources of the platform's groups.
ApiCatalog BuiltInCatalog();
// A catalog of exactly these resources, each with the full set of verbs.
// The first version seen of a group is its preferred one.
ApiCatalog CatalogOf(const std::vector<FakeResource>& resources);

// Path to JSON body: /api, /api/v1, /apis, /apis/<group>,
// /apis/<group>/<version> and /version. `serverAddress` is host:port.
std::map<std::string, std::string> DiscoveryDocuments(const ApiCatalog& catalog, std::string_view serverAddress);

}  // namespace calvane::testing
