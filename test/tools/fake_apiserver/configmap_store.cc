/*
 * Keeps ConfigMaps in a map guarded by one mutex and answers requests with the HTTP status and
 * JSON body the API server would send. Every write goes through storeLocked or eraseLocked, which
 * raise resourceVersion_, fill server-set metadata, cache the encoded JSON and append a WatchEvent
 * to a bounded history through recordLocked. A watch takes the current objects from WatchStart as
 * ADDED events at the current version, then waits in ChangesAfter for later events. Compact,
 * DropWatches, SetWatchesSilent and StopWatches change watch state and wake every waiter so
 * ChangesAfter checks it again.
 */
#include "test/tools/fake_apiserver/configmap_store.h"

#include <ctime>

#include <fmt/format.h>

#include "test/tools/fake_apiserver/api_status.h"

namespace calvane::testing {
namespace {

// Bound on the summed bytes of data keys and values: 1048576.
constexpr std::size_t kMaxConfigMapBytes = 1024 * 1024;

// A value that fails to encode becomes "{}".
std::string encode(const json::Value& value) {
  Result<std::string> text = json::Encode(value);
  return text ? std::move(*text) : std::string("{}");
}

StatusDetails details(std::string_view name, std::string_view kind) {
  StatusDetails d;
  d.name = name;
  d.kind = kind;
  return d;
}

ApiAnswer badRequest(std::string message) { return {400, StatusBody(400, "BadRequest", message)}; }

ApiAnswer invalid(std::string_view name, std::string_view cause) {
  return {422, StatusBody(422, "Invalid", fmt::format(R"(ConfigMap "{}" is invalid: {})", name, cause),
                          details(std::string(name), "ConfigMap"))};
}

ApiAnswer notFound(std::string_view name) {
  return {404, StatusBody(404, "NotFound", fmt::format(R"(configmaps "{}" not found)", name),
                          details(std::string(name), "configmaps"))};
}

// Only lowercase letters and digits; '-' is allowed inside a label but not at either end.
bool isAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A lowercase RFC 1123 subdomain, as object names must be.
bool isSubdomain(std::string_view name) {
  // Non-empty and at most 253 characters in total, each dot-separated label checked on its own.
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // `<=` lets a trailing dot yield an empty last label and fail: for "a." the second label starts
  // at 2, equals the size, and is empty. For "a.b" start becomes 4 after "b" and the loop ends.
  while (start <= name.size()) {
    // With no dot left, find gives npos and min clamps it so the last label runs to the end.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || !isAlnumLower(label.front()) || !isAlnumLower(label.back())) return false;
    for (char c : label) {
      if (!isAlnumLower(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// Both letter cases, digits, '-', '_' and '.'; only "." and ".." are refused among dot-only keys,
// so ".x" passes.
bool isConfigKey(std::string_view key) {
  if (key.empty() || key.size() > 253 || key == "." || key == "..") return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// UTC to the second; the text has 20 characters, well inside the buffer.
std::string nowRfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

json::Object configMapObject(std::string_view ns, std::string_view name,
                             const std::map<std::string, std::string>& data) {
  json::Object metadata;
  metadata.Set("name", name);
  metadata.Set("namespace", ns);
  json::Object values;
  for (const auto& [k, v] : data) values.Set(k, v);
  json::Object object;
  object.Set("kind", "ConfigMap");
  object.Set("apiVersion", "v1");
  object.Set("metadata", std::move(metadata));
  object.Set("data", std::move(values));
  return object;
}

}  // namespace

// Seeded once per store, so uids and generated names differ between runs.
ConfigMapStore::ConfigMapStore() : random_(std::random_device{}()) {}

// Lays 128 random bits out as a UUID: the third group starts with a fixed 4, and the fourth
// group's top two bits are forced to binary 10 by masking with 0x3fff and setting 0x8000.
std::string ConfigMapStore::newUidLocked() {
  const std::uint64_t hi = random_();
  const std::uint64_t lo = random_();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xfff,
                     ((lo >> 48) & 0x3fff) | 0x8000, lo & 0xffffffffffffULL);
}

// Callers must pass an object whose metadata is an object: Create checks this and configMapObject
// builds one.
const ConfigMapStore::Stored& ConfigMapStore::storeLocked(const Key& key, json::Object object) {
  json::Object& metadata = *object["metadata"].GetObject();
  // Name and namespace come from the key, whatever the body said.
  metadata.Set("name", key.second);
  metadata.Set("namespace", key.first);
  // Every write takes the next version: the first write to a new store gets "1001".
  metadata.Set("resourceVersion", std::to_string(++resourceVersion_));
  // A replaced object keeps its uid and creationTimestamp, which every stored object has because
  // each one passed through here.
  if (auto existing = objects_.find(key); existing != objects_.end()) {
    const json::Object& old = *existing->second.object.Find("metadata")->GetObject();
    metadata.Set("uid", *old.Find("uid"));
    metadata.Set("creationTimestamp", *old.Find("creationTimestamp"));
  } else {
    metadata.Set("uid", newUidLocked());
    metadata.Set("creationTimestamp", nowRfc3339());
  }
  // Checked before operator[] inserts the key; it decides MODIFIED or ADDED.
  const bool existed = objects_.contains(key);
  Stored& stored = objects_[key];
  // Encoded once per write; Get, Object and watch events reuse this text.
  stored.encoded = encode(object);
  stored.object = std::move(object);
  recordLocked(existed ? "MODIFIED" : "ADDED", key, stored.encoded);
  return stored;
}

// The event takes resourceVersion_, so callers must raise it before calling.
void ConfigMapStore::recordLocked(std::string type, const Key& key, std::string object) {
  history_.push_back(WatchEvent{resourceVersion_, std::move(type), key.first, key.second, std::move(object)});
  // Dropping the oldest event makes its version the oldest watchable one: after events 1001 to
  // 2001, 1001 is dropped, a watch from 1000 gets kGone and one from 1001 still gets everything.
  if (history_.size() > kMaxHistory) {
    oldestWatchable_ = history_.front().resourceVersion;
    history_.pop_front();
  }
  // Wakes every ChangesAfter waiter to look at the new state.
  changed_.notify_all();
}

void ConfigMapStore::eraseLocked(std::map<Key, Stored, std::less<>>::iterator it) {
  // Copied before the erase invalidates `it`; the DELETED event carries this last state at a new
  // version.
  json::Object last = it->second.object;
  last.Find("metadata")->GetObject()->Set("resourceVersion", std::to_string(++resourceVersion_));
  const Key key = it->first;
  objects_.erase(it);
  recordLocked("DELETED", key, encode(last));
}

std::uint64_t ConfigMapStore::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return resourceVersion_;
}

// Every object is reported at the store's current version, not its own; taking both under one lock
// lets the caller pass that version to ChangesAfter and miss no change.
std::pair<std::uint64_t, std::vector<WatchEvent>> ConfigMapStore::WatchStart(std::string_view ns,
                                                                             std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<WatchEvent> events;
  for (const auto& [key, stored] : objects_) {
    if ((!ns.empty() && key.first != ns) || (!name.empty() && key.second != name)) continue;
    events.push_back(WatchEvent{resourceVersion_, "ADDED", key.first, key.second, stored.encoded});
  }
  return {resourceVersion_, std::move(events)};
}

// The checks run in a fixed order, so stopping wins over a dropped generation, which wins over
// silence, which wins over kGone.
WatchBatch ConfigMapStore::ChangesAfter(std::uint64_t since, std::uint64_t generation, Clock::time_point until) const {
  std::unique_lock lock(mu_);
  WatchBatch batch;
  // Every wakeup, spurious ones included, goes back through all the checks.
  for (;;) {
    if (stopping_) {
      batch.outcome = WatchBatch::kStopped;
    } else if (generation != watchGeneration_) {
      batch.outcome = WatchBatch::kDropped;
    } else if (silent_) {
      changed_.wait(lock);
      continue;
    } else if (since < oldestWatchable_) {
      batch.outcome = WatchBatch::kGone;
    } else if (resourceVersion_ > since || Clock::now() >= until) {
      for (const WatchEvent& event : history_) {
        if (event.resourceVersion > since) batch.events.push_back(event);
      }
    } else {
      // Returns on a notify or at the deadline; the loop then checks again.
      changed_.wait_until(lock, until);
      continue;
    }
    batch.resourceVersion = resourceVersion_;
    return batch;
  }
}

std::uint64_t ConfigMapStore::WatchGeneration() const {
  std::lock_guard lock(mu_);
  return watchGeneration_;
}

// Afterwards only a watch from the current version or later gets changes.
void ConfigMapStore::Compact() {
  std::lock_guard lock(mu_);
  history_.clear();
  oldestWatchable_ = resourceVersion_;
  changed_.notify_all();
}

// Every ChangesAfter holding an older generation now answers kDropped.
void ConfigMapStore::DropWatches() {
  std::lock_guard lock(mu_);
  ++watchGeneration_;
  changed_.notify_all();
}

void ConfigMapStore::SetWatchesSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
  changed_.notify_all();
}

void ConfigMapStore::StopWatches() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

// Answers the cached encoding, or a 404 Status.
ApiAnswer ConfigMapStore::Get(std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return notFound(name);
  return {200, it->second.encoded};
}

// Items and version are taken under one lock so they agree; encoding happens after it is released.
ApiAnswer ConfigMapStore::List(std::string_view ns, std::string_view name) const {
  json::Array items;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    version = resourceVersion_;
    for (const auto& [key, stored] : objects_) {
      if ((!ns.empty() && key.first != ns) || (!name.empty() && key.second != name)) continue;
      // Items of a list carry no kind or apiVersion of their own.
      json::Object item = stored.object;
      item.Erase("kind");
      item.Erase("apiVersion");
      items.push_back(std::move(item));
    }
  }
  json::Object metadata;
  metadata.Set("resourceVersion", std::to_string(version));
  json::Object list;
  list.Set("kind", "ConfigMapList");
  list.Set("apiVersion", "v1");
  list.Set("metadata", std::move(metadata));
  list.Set("items", std::move(items));
  return {200, encode(list)};
}

// Checks that need no lock come first, so a body is reported as undecodable (400) before invalid
// (422), and invalid before existing (409).
ApiAnswer ConfigMapStore::Create(std::string_view ns, std::string_view body) {
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed) return badRequest(fmt::format("couldn't get version/kind; json parse error: {}", parsed.error()));
  json::Object* object = parsed->GetObject();
  if (object == nullptr) return badRequest("couldn't get version/kind; json parse error: not a JSON object");
  // apiVersion and kind may be absent; when present they must be exactly "v1" and "ConfigMap", and
  // both are set to these values.
  if (const json::Value* v = object->Find("apiVersion"); v != nullptr && !(v->GetString() && *v->GetString() == "v1")) {
    return badRequest(fmt::format("the API version in the data ({}) does not match the expected API version (v1)",
                                  v->GetString() ? *v->GetString() : encode(*v)));
  }
  if (const json::Value* v = object->Find("kind");
      v != nullptr && !(v->GetString() && *v->GetString() == "ConfigMap")) {
    return badRequest(fmt::format(R"(ConfigMap in version "v1" cannot be handled as a {})",
                                  v->GetString() ? *v->GetString() : encode(*v)));
  }
  object->Set("kind", "ConfigMap");
  object->Set("apiVersion", "v1");

  // A null metadata becomes an empty object; any other non-object is refused.
  json::Value& metadataValue = (*object)["metadata"];
  if (metadataValue.IsNull()) metadataValue = json::Object();
  json::Object* metadata = metadataValue.GetObject();
  if (metadata == nullptr) return badRequest("metadata must be an object");
  // Absent or null counts as an empty string; a non-string gives nullopt so the request is
  // refused.
  auto text = [&](std::string_view field) -> std::optional<std::string> {
    const json::Value* v = metadata->Find(field);
    if (v == nullptr || v->IsNull()) return std::string();
    if (const std::string* s = v->GetString()) return *s;
    return std::nullopt;
  };
  std::optional<std::string> name = text("name");
  std::optional<std::string> generateName = text("generateName");
  std::optional<std::string> objectNs = text("namespace");
  if (!name || !generateName || !objectNs)
    return badRequest("metadata.name, generateName and namespace must be strings");
  // An empty object namespace takes the request's; storeLocked writes the request's namespace
  // either way.
  if (!objectNs->empty() && *objectNs != ns) {
    return badRequest("the namespace of the provided object does not match the namespace sent on the request");
  }

  // Sums key and value lengths: {"a":"xyz"} counts 4 bytes.
  std::size_t size = 0;
  if (json::Value* data = object->Find("data"); data != nullptr && !data->IsNull()) {
    const json::Object* values = data->GetObject();
    if (values == nullptr)
      return badRequest(R"(ConfigMap in version "v1" cannot be handled as a ConfigMap: data must be an object)");
    for (const auto& [key, value] : *values) {
      if (!value.IsString()) {
        return badRequest(fmt::format(
            R"(ConfigMap in version "v1" cannot be handled as a ConfigMap: data[{:?}] must be a string)", key));
      }
      size += key.size() + value.AsString().size();
    }
  }

  std::lock_guard lock(mu_);
  // generateName is used only when name is empty; the prefix gets five random characters, redrawn
  // until the name is unused in this namespace. Holding the lock keeps another Create from taking
  // the name before it is stored.
  if (name->empty() && !generateName->empty()) {
    static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
    do {
      *name = *generateName;
      for (int i = 0; i < 5; ++i) *name += kAlphabet[random_() % (sizeof kAlphabet - 1)];
    } while (objects_.contains(Key(ns, *name)));
  }
  if (name->empty()) return invalid(*name, "metadata.name: Required value: name or generateName is required");
  // Generated names are checked too, so a bad generateName prefix fails here.
  if (!isSubdomain(*name)) {
    return invalid(
        *name,
        fmt::format(R"(metadata.name: Invalid value: "{}": a lowercase RFC 1123 subdomain must consist of lower case )"
                    R"(alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character)",
                    *name));
  }
  // Value types were checked before the lock; this pass checks only the keys.
  if (const json::Value* data = object->Find("data"); data != nullptr && data->GetObject() != nullptr) {
    for (const auto& [key, value] : *data->GetObject()) {
      if (!isConfigKey(key)) {
        return invalid(
            *name,
            fmt::format(R"(data[{}]: Invalid value: "{}": a valid config key must consist of alphanumeric characters, )"
                        R"('-', '_' or '.')",
                        key, key));
      }
    }
  }
  if (size > kMaxConfigMapBytes) {
    return invalid(*name, fmt::format("[]: Too long: must have at most {} bytes", kMaxConfigMapBytes));
  }
  const Key key(std::string(ns), *name);
  if (objects_.contains(key)) {
    return {409, StatusBody(409, "AlreadyExists", fmt::format(R"(configmaps "{}" already exists)", *name),
                            details(*name, "configmaps"))};
  }
  // metadata.name is not written here; storeLocked sets it from the key.
  metadata->Erase("generateName");
  return {201, storeLocked(key, std::move(*object)).encoded};
}

ApiAnswer ConfigMapStore::Delete(std::string_view ns, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return notFound(name);
  // Taken before eraseLocked invalidates `it`; the Success Status carries the deleted object's
  // uid.
  const json::Value* uid = it->second.object.Find("metadata")->GetObject()->Find("uid");
  json::Object details;
  details.Set("name", name);
  details.Set("kind", "configmaps");
  details.Set("uid", *uid);
  json::Object status;
  status.Set("kind", "Status");
  status.Set("apiVersion", "v1");
  status.Set("metadata", json::Object());
  status.Set("status", "Success");
  status.Set("details", std::move(details));
  eraseLocked(it);
  return {200, encode(status)};
}

// Skips every Create check, so any name and data are stored as given, with ADDED or MODIFIED
// recorded for watches.
void ConfigMapStore::Put(std::string_view ns, std::string_view name, std::map<std::string, std::string> data) {
  std::lock_guard lock(mu_);
  storeLocked(Key(ns, name), configMapObject(ns, name, data));
}

bool ConfigMapStore::Remove(std::string_view ns, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return false;
  eraseLocked(it);
  return true;
}

// Every stored data value is a string, since Create refuses others and Put takes only strings.
std::optional<std::map<std::string, std::string>> ConfigMapStore::Data(std::string_view ns,
                                                                       std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (const json::Value* data = it->second.object.Find("data"); data != nullptr && data->GetObject() != nullptr) {
    for (const auto& [k, v] : *data->GetObject()) out.emplace(k, v.AsString());
  }
  return out;
}

// The same text Get answers.
std::optional<std::string> ConfigMapStore::Object(std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return std::nullopt;
  return it->second.encoded;
}

}  // namespace calvane::testing
