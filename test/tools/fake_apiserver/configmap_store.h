// ConfigMaps held in memory, answered the way the API server answers them:
// objects with server-set metadata, lists, and Status bodies for failures.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "src/json/json.h"

namespace calvane::testing {

// An HTTP status and the JSON body to send with it.
struct ApiAnswer {
  int status = 200;
  std::string body;
};

// Safe for concurrent use.
class ConfigMapStore {
 public:
  ConfigMapStore();

  ApiAnswer Get(std::string_view ns, std::string_view name) const;
  // All namespaces when `ns` is empty.
  ApiAnswer List(std::string_view ns) const;
  // `body` is the JSON a client posts; answers 201 with the stored object, or
  // 400 (undecodable), 422 (invalid) or 409 (exists) with a Status.
  ApiAnswer Create(std::string_view ns, std::string_view body);
  ApiAnswer Delete(std::string_view ns, std::string_view name);

  // Creates or replaces, keeping uid and creation time of a replaced object.
  void Put(std::string_view ns, std::string_view name, std::map<std::string, std::string> data);
  bool Remove(std::string_view ns, std::string_view name);
  std::optional<std::map<std::string, std::string>> Data(std::string_view ns, std::string_view name) const;
  // The stored object as JSON.
  std::optional<std::string> Object(std::string_view ns, std::string_view name) const;

 private:
  struct Stored {
    json::Object object;
    std::string encoded;  // what a GET answers, made once per write
  };
  using Key = std::pair<std::string, std::string>;  // namespace, name

  // Fills server-set metadata and stores. REQUIRES: mu_ held.
  const Stored& storeLocked(const Key& key, json::Object object);
  std::string newUidLocked();

  mutable std::mutex mu_;
  std::map<Key, Stored, std::less<>> objects_;  // guarded by mu_
  std::uint64_t resourceVersion_ = 1000;        // guarded by mu_; the last one handed out
  std::mt19937_64 random_;                      // guarded by mu_
};

}  // namespace calvane::testing
