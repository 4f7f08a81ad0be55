/*
 * Builds a DiscoveryTable from a live API server. It reads /api and /apis side by side, then reads
 * every group version's resource list on a small pool of threads, all under one shared deadline.
 * fetchGroups yields the groups in discovery order with each group's versions ordered preferred
 * first. FetchDiscovery turns every (group, version) into a ResourceListJob that points into that
 * vector, and workers claim the jobs through an atomic counter. A final pass walks groups and jobs
 * in the same nested order, adding the mappings and each group's served versions to the table that
 * Resolve later searches.
 */
#include "src/kube/discovery.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "src/kube/api_status.h"

namespace calvane::kube {
namespace {

using StringView = std::string_view;

// Null when the field is absent. Callers treat null as the field being unusable.
const std::string* text(const json::Object& o, StringView name) {
  const json::Value* v = o.Find(name);
  return v == nullptr ? nullptr : v->GetString();
}

const json::Array* array(const json::Object& o, StringView name) {
  const json::Value* v = o.Find(name);
  return v == nullptr ? nullptr : v->GetArray();
}

// Lists that a cluster may refuse to show count as empty.
bool isAbsent(const Error& error) {
  const ApiStatus* status = error.Find<ApiStatus>();
  // Only 403 and 404 count as absent. Other statuses, and errors that carry no ApiStatus, are real
  // failures.
  return status != nullptr && (status->code == 403 || status->code == 404);
}

using Clock = std::chrono::steady_clock;

// What is left of the fetch's time; zero once it has run out.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // A passed deadline gives zero rather than a negative value, which lets readResources test
  // count() == 0.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

struct GroupVersions {
  std::string group;
  std::vector<std::string> versions;  // preferred first
};

Result<std::vector<GroupVersions>> fetchGroups(const DiscoveryGet& get, Clock::time_point deadline) {
  // The two lists are independent: read side by side.
  Result<json::Value> core;
  // The thread writes `core` by reference, so it must be joined before `core` is read below.
  std::thread coreReader([&] { core = get("/api", remaining(deadline)); });
  Result<json::Value> list = get("/apis", remaining(deadline));
  coreReader.join();

  std::vector<GroupVersions> groups;
  // A hard failure of /api fails the whole fetch even when /apis answered.
  if (!core && !isAbsent(core.error())) return std::unexpected(core.error());
  if (core) {
    const json::Object* o = core->GetObject();
    const json::Array* versions = o != nullptr ? array(*o, "versions") : nullptr;
    // The core group has the empty name, and its answer must be an object carrying a "versions"
    // array.
    if (versions == nullptr) return std::unexpected(Error::Plain("GET /api: the answer lists no versions"));
    GroupVersions g;
    for (const json::Value& v : *versions) {
      if (v.IsString()) g.versions.push_back(v.AsString());
    }
    groups.push_back(std::move(g));
  }

  if (!list && !isAbsent(list.error())) return std::unexpected(list.error());
  // If /apis is refused, only the core group, when present, is returned.
  if (!list) return groups;
  const json::Object* o = list->GetObject();
  const json::Array* entries = o != nullptr ? array(*o, "groups") : nullptr;
  if (entries == nullptr) return std::unexpected(Error::Plain("GET /apis: the answer lists no groups"));
  for (const json::Value& entry : *entries) {
    const json::Object* e = entry.GetObject();
    const std::string* name = e != nullptr ? text(*e, "name") : nullptr;
    // Unnamed entries are skipped. An empty name would also collide with the core group's "".
    if (name == nullptr || name->empty()) continue;
    GroupVersions g{.group = *name, .versions = {}};
    std::string preferred;
    if (const json::Value* p = e->Find("preferredVersion"); p != nullptr && p->IsObject()) {
      if (const std::string* v = text(p->AsObject(), "version")) preferred = *v;
    }
    // Preferred first, then the rest without repeating it. For example, preferred v1 with versions
    // [v1beta1, v1] gives [v1, v1beta1].
    if (!preferred.empty()) g.versions.push_back(preferred);
    if (const json::Array* versions = array(*e, "versions")) {
      for (const json::Value& v : *versions) {
        const json::Object* vo = v.GetObject();
        const std::string* version = vo != nullptr ? text(*vo, "version") : nullptr;
        if (version != nullptr && !version->empty() && *version != preferred) g.versions.push_back(*version);
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// One group version's resource list, read by whichever worker takes it.
struct ResourceListJob {
  // These point into the vector that fetchGroups returned, which must not be resized or moved from
  // while any worker can still read them.
  const std::string* group;
  const std::string* version;
  bool served = false;  // false: not read, the group version is left out
  std::vector<RESTMapping> found{};
};

void readResources(const DiscoveryGet& get, Clock::time_point deadline, ResourceListJob& job) {
  std::chrono::milliseconds left = remaining(deadline);
  // An unread job keeps served false, so its group version is left out.
  if (left.count() == 0) return;  // the fetch is out of time
  const std::string& group = *job.group;
  const std::string& version = *job.version;
  // For example, ("", "v1") gives /api/v1 and ("apps", "v1") gives /apis/apps/v1.
  std::string path = group.empty() ? fmt::format("/api/{}", version) : fmt::format("/apis/{}/{}", group, version);
  Result<json::Value> list = get(path, left);
  // Any failure, or an answer that is not an object, leaves this group version out instead of
  // failing the fetch.
  if (!list || !list->IsObject()) return;
  const json::Array* resources = array(list->AsObject(), "resources");
  if (resources == nullptr) return;
  for (const json::Value& r : *resources) {
    const json::Object* o = r.GetObject();
    if (o == nullptr) continue;
    const std::string* name = text(*o, "name");
    const std::string* kind = text(*o, "kind");
    if (name == nullptr || kind == nullptr || name->empty() || kind->empty()) continue;
    // For example, "pods/status".
    if (name->find('/') != std::string::npos) continue;  // a subresource
    job.found.push_back(RESTMapping{.group = group, .version = version, .resource = *name, .kind = *kind});
  }
  // Set even when the list is empty, so a served version with no kinds is still recorded.
  job.served = true;
}

// ("", "v1") gives "v1" and ("apps", "v1") gives "apps/v1", the form used in error messages.
std::string groupVersion(StringView group, StringView version) {
  return group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
}

}  // namespace

// emplace leaves an existing key untouched, so a later resource listed for the same kind is
// dropped.
void DiscoveryTable::Add(RESTMapping mapping) {
  Key key{mapping.group, mapping.version, mapping.kind};
  // The first resource listed for a kind wins, as in the server's own order.
  mappings_.emplace(std::move(key), std::move(mapping));
}

// A second call for the same group replaces the earlier list.
void DiscoveryTable::SetVersions(std::string group, std::vector<std::string> versions) {
  versions_.insert_or_assign(std::move(group), std::move(versions));
}

std::vector<RESTMapping> DiscoveryTable::Mappings() const {
  std::vector<RESTMapping> out;
  out.reserve(mappings_.size());
  // The map's key order gives the group, version, kind ordering.
  for (const auto& [key, mapping] : mappings_) out.push_back(mapping);
  return out;
}

Result<RESTMapping> DiscoveryTable::Resolve(StringView group, StringView kind, StringView version) const {
  auto find = [&](StringView v) -> const RESTMapping* {
    // std::less<> lets a tuple of string_views find string keys without copying them.
    auto it = mappings_.find(std::tuple<StringView, StringView, StringView>(group, v, kind));
    return it == mappings_.end() ? nullptr : &it->second;
  };
  if (!version.empty()) {
    if (const RESTMapping* m = find(version)) return *m;
    return std::unexpected(
        Error::Plain(fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, groupVersion(group, version))));
  }
  // Served versions are tried in the stored order, and the first one that has the kind wins. An
  // unknown group, or a group with no served versions, ends in the group-level error.
  if (auto it = versions_.find(group); it != versions_.end()) {
    for (const std::string& v : it->second) {
      if (const RESTMapping* m = find(v)) return *m;
    }
  }
  return std::unexpected(Error::Plain(fmt::format("no matches for kind \"{}\" in group \"{}\"", kind, group)));
}

Result<DiscoveryTable> FetchDiscovery(const DiscoveryGet& get, const DiscoveryLimits& limits) {
  // Computed once so that every request and every worker shares the same bound.
  const Clock::time_point deadline = Clock::now() + limits.bound;
  Result<std::vector<GroupVersions>> groups = fetchGroups(get, deadline);
  if (!groups) return std::unexpected(groups.error());

  std::vector<ResourceListJob> jobs;
  for (const GroupVersions& g : *groups) {
    // The pointers refer to elements of *groups, which stays untouched until after all workers
    // have joined.
    for (const std::string& version : g.versions)
      jobs.push_back(ResourceListJob{.group = &g.group, .version = &version});
  }
  // Workers take the next list until none is left. A hung list holds one
  // worker until the deadline; the others carry on with the rest.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, and a worker stops at the first index past
    // the end.
    for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1))
      readResources(get, deadline, jobs[i]);
  };
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(limits.parallelism, 1)), jobs.size());
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  // The calling thread is one of the workers.
  work();
  for (std::thread& t : helpers) t.join();

  // Assembled in the order discovery listed them, whatever order they came in.
  DiscoveryTable table;
  std::size_t j = 0;
  for (GroupVersions& g : *groups) {
    std::vector<std::string> served;
    for (const std::string& version : g.versions) {
      // j advances in the same nesting order in which the jobs were built, so jobs[j] is exactly
      // this (group, version).
      ResourceListJob& job = jobs[j++];
      if (!job.served) continue;
      for (RESTMapping& m : job.found) table.Add(std::move(m));
      served.push_back(version);
    }
    // A group with no served version still gets an entry, with an empty list.
    table.SetVersions(std::move(g.group), std::move(served));
  }
  return table;
}

}  // namespace calvane::kube
