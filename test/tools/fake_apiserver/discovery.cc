/*
 * Turns an ApiCatalog into the JSON bodies of the discovery endpoints, keyed by request path:
 * /api, /api/v1, /apis, /version, and /apis/<group> plus /apis/<group>/<version> for each named
 * group and version. Every core entry (empty group) with version "v1" is merged into the single
 * /api/v1 list. Named groups are collected in catalog order, the first version listed for a group
 * being its preferred one.
 */
#include "test/tools/fake_apiserver/discovery.h"

#include <algorithm>

#include "src/json/json.h"

namespace calvane::testing {
namespace {

json::Value strings(const std::vector<std::string>& values) {
  json::Array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// group and version are written only when set; shortNames and categories only when non-empty.
json::Value resourceEntry(const DiscoveredResource& r) {
  json::Object o;
  o.Set("name", r.name);
  o.Set("singularName", r.singular);
  o.Set("namespaced", r.namespaced);
  if (!r.group.empty()) o.Set("group", r.group);
  if (!r.version.empty()) o.Set("version", r.version);
  o.Set("kind", r.kind);
  o.Set("verbs", strings(r.verbs));
  if (!r.shortNames.empty()) o.Set("shortNames", strings(r.shortNames));
  if (!r.categories.empty()) o.Set("categories", strings(r.categories));
  return o;
}

// "v1" for the core group, "apps/v1" for group "apps".
std::string groupVersion(const ServedVersion& v) { return v.group.empty() ? v.version : v.group + "/" + v.version; }

json::Value versionEntry(const ServedVersion& v) {
  json::Object o;
  o.Set("groupVersion", groupVersion(v));
  o.Set("version", v.version);
  return o;
}

// The catalog's encoding cannot fail: it holds no numbers.
std::string encode(const json::Value& value) {
  // Failure cannot happen here: the catalog holds no numbers. On failure this would return "{}".
  Result<std::string> text = json::Encode(value);
  return text ? std::move(*text) : std::string("{}");
}

struct Group {
  std::string name;
  std::vector<const ServedVersion*> versions;  // preferred first
};

// Groups appear in the order first seen; the version pointers point into `catalog`, which must
// outlive the result.
std::vector<Group> namedGroups(const ApiCatalog& catalog) {
  std::vector<Group> groups;
  for (const ServedVersion& v : catalog) {
    if (v.group.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == v.group; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{v.group, {}});
    it->versions.push_back(&v);
  }
  return groups;
}

json::Object groupDocument(const Group& g) {
  json::Array versions;
  for (const ServedVersion* v : g.versions) versions.push_back(versionEntry(*v));
  json::Object o;
  o.Set("name", g.name);
  o.Set("versions", std::move(versions));
  // Each Group is created with its first version, so front() always exists.
  o.Set("preferredVersion", versionEntry(*g.versions.front()));
  return o;
}

// Only group lists carry an apiVersion; the core list has none, as on real servers.
json::Object resourceList(const ServedVersion& v) {
  json::Array resources;
  for (const DiscoveredResource& r : v.resources) resources.push_back(resourceEntry(r));
  json::Object o;
  o.Set("kind", "APIResourceList");
  // The core list carries no apiVersion on real servers; group lists do.
  if (!v.group.empty()) o.Set("apiVersion", "v1");
  o.Set("groupVersion", groupVersion(v));
  o.Set("resources", std::move(resources));
  return o;
}

}  // namespace

std::map<std::string, std::string> DiscoveryDocuments(const ApiCatalog& catalog, std::string_view serverAddress) {
  std::map<std::string, std::string> docs;

  json::Object address;
  address.Set("clientCIDR", "0.0.0.0/0");
  address.Set("serverAddress", serverAddress);
  json::Object api;
  api.Set("kind", "APIVersions");
  api.Set("versions", strings({"v1"}));
  // A single address for a CIDR that matches every client.
  api.Set("serverAddressByClientCIDRs", json::Array{std::move(address)});
  docs["/api"] = encode(api);

  ServedVersion core;
  core.version = "v1";
  // Core entries with any other version are left out; several "v1" entries are joined in catalog
  // order.
  for (const ServedVersion& v : catalog) {
    if (v.group.empty() && v.version == "v1")
      core.resources.insert(core.resources.end(), v.resources.begin(), v.resources.end());
  }
  docs["/api/v1"] = encode(resourceList(core));

  json::Array groups;
  for (const Group& g : namedGroups(catalog)) {
    // Added to the group list before kind and apiVersion are set, so only the standalone
    // /apis/<group> document has them.
    json::Object doc = groupDocument(g);
    groups.push_back(doc);
    doc.Set("kind", "APIGroup");
    doc.Set("apiVersion", "v1");
    docs["/apis/" + g.name] = encode(doc);
    // One resource list per version of the group.
    for (const ServedVersion* v : g.versions) docs["/apis/" + groupVersion(*v)] = encode(resourceList(*v));
  }
  json::Object groupList;
  groupList.Set("kind", "APIGroupList");
  groupList.Set("apiVersion", "v1");
  groupList.Set("groups", std::move(groups));
  docs["/apis"] = encode(groupList);

  // The same version body whatever the catalog or address.
  json::Object version;
  version.Set("major", "1");
  version.Set("minor", "20");
  version.Set("gitVersion", "v1.20.2-calvane-test");
  version.Set("gitCommit", "0000000000000000000000000000000000000000");
  version.Set("gitTreeState", "clean");
  version.Set("buildDate", "2021-01-13T13:20:00Z");
  version.Set("goVersion", "go1.15.5");
  version.Set("compiler", "gc");
  version.Set("platform", "linux/amd64");
  docs["/version"] = encode(version);
  return docs;
}

}  // namespace calvane::testing
