/*
 * Builds a DiscoveryTable from saved APIResourceList JSON documents, and wraps a table in a
 * CachedMapper that answers from it alone. The builder splits each list's groupVersion into a
 * group and a version, adds one mapping per top-level resource, and records each group's versions
 * in the order the lists arrive. It hands those versions to SetVersions only after every document
 * is read.
 */
#include "src/kube/saved_discovery.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace calvane::kube {
namespace {

// Returns a pointer to the named field's string, null when the field is absent, and otherwise
// whatever GetString gives.
const std::string* text(const json::Object& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  return v == nullptr ? nullptr : v->GetString();
}

// Answers every call from the table moved in at construction. Nothing is fetched, so Fetched is
// true from the start.
class TableMapper final : public CachedMapper {
 public:
  explicit TableMapper(DiscoveryTable table) : table_(std::move(table)) {}

  Result<RESTMapping> RESTMappingFor(std::string_view group, std::string_view kind, std::string_view version) override {
    return table_.Resolve(group, kind, version);
  }
  Result<std::vector<RESTMapping>> ServedResources() override { return table_.Mappings(); }
  bool Fetched() const override { return true; }

 private:
  const DiscoveryTable table_;
};

}  // namespace

Result<DiscoveryTable> DiscoveryTableFromResourceLists(std::span<const json::Value> documents) {
  DiscoveryTable table;
  std::vector<std::string> groupOrder;
  std::map<std::string, std::vector<std::string>> versions;
  int lists = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const json::Object* doc = documents[i].GetObject();
    // The index is 1-based: a third document that is not an object reports "document 3".
    if (doc == nullptr) return std::unexpected(Error::New(fmt::format("document {}: not an object", i + 1)));
    const std::string* kind = text(*doc, "kind");
    const std::string* groupVersion = text(*doc, "groupVersion");
    // Lists printed by `kubectl get --raw` of old servers may lack "kind".
    if ((kind != nullptr && *kind != "APIResourceList") || groupVersion == nullptr) continue;
    const json::Value* resources = doc->Find("resources");
    if (resources == nullptr || !resources->IsArray()) {
      return std::unexpected(Error::New(fmt::format("resource list {}: no \"resources\" array", *groupVersion)));
    }
    // "apps/v1" gives group "apps" and version "v1"; "v1" gives the core group "" and version
    // "v1".
    std::size_t slash = groupVersion->find('/');
    std::string group = slash == std::string::npos ? "" : groupVersion->substr(0, slash);
    std::string version = slash == std::string::npos ? *groupVersion : groupVersion->substr(slash + 1);
    // Rejects an empty version, as in "apps/", and a second slash, as in "a/b/c".
    if (version.empty() || groupVersion->find('/', slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
      return std::unexpected(Error::New(fmt::format("resource list: malformed groupVersion \"{}\"", *groupVersion)));
    }
    // A well-formed list counts even if none of its entries become mappings.
    ++lists;
    for (const json::Value& r : resources->AsArray()) {
      const json::Object* o = r.GetObject();
      if (o == nullptr) continue;
      const std::string* name = text(*o, "name");
      const std::string* resourceKind = text(*o, "kind");
      if (name == nullptr || resourceKind == nullptr || name->empty() || resourceKind->empty()) continue;
      if (name->find('/') != std::string::npos) continue;  // a subresource
      table.Add(RESTMapping{.group = group, .version = version, .resource = *name, .kind = *resourceKind});
    }
    // A group's first appearance fixes its place in groupOrder, and its versions are kept once
    // each in arrival order, so lists for v1 and then v1beta1 give [v1, v1beta1].
    if (!versions.contains(group)) groupOrder.push_back(group);
    std::vector<std::string>& known = versions[group];
    if (std::find(known.begin(), known.end(), version) == known.end()) known.push_back(version);
  }
  if (lists == 0) return std::unexpected(Error::New("no APIResourceList document found"));
  for (const std::string& group : groupOrder) table.SetVersions(group, versions[group]);
  return table;
}

std::unique_ptr<CachedMapper> NewTableMapper(DiscoveryTable table) {
  return std::make_unique<TableMapper>(std::move(table));
}

}  // namespace calvane::kube
