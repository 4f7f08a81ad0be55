// ConfigMaps held in memory, answered the way the API server answers them:
// objects with server-set metadata, lists, and Status bodies for failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/json/json.h"

namespace calvane::testing {

// An HTTP status and the JSON body to send with it.
struct ApiAnswer {
  int status = 200;
  std::string body;
};

// One change as a watch sends it.
struct WatchEvent {
  std::uint64_t resourceVersion = 0;
  std::string type;  // "ADDED", "MODIFIED" or "DELETED"
  std::string ns;
  std::string name;
  std::string object;  // the object as JSON; for DELETED its last state at the deletion's version
};

// What a watch waiting for changes is told.
struct WatchBatch {
  enum Outcome {
    kChanges,  // `events` (maybe none, when the wait timed out)
    kGone,     // the version asked for is older than the changes kept
    kDropped,  // DropWatches was called since the watch began
    kStopped,  // the store is stopping
  };
  Outcome outcome = kChanges;
  std::uint64_t resourceVersion = 0;  // the store's version when answered
  std::vector<WatchEvent> events;     // after the version asked for, oldest first
};

// Safe for concurrent use.
class ConfigMapStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Changes kept for watches; a watch from an older version gets 410 Gone.
  static constexpr std::size_t kMaxHistory = 1000;

  ConfigMapStore();

  ApiAnswer Get(std::string_view ns, std::string_view name) const;
  // All namespaces when `ns` is empty; only the object `name` unless empty.
  ApiAnswer List(std::string_view ns, std::string_view name = "") const;

  // The version of the last change.
  std::uint64_t ResourceVersion() const;
  // The version and the objects a watch without a version begins with.
  std::pair<std::uint64_t, std::vector<WatchEvent>> WatchStart(std::string_view ns, std::string_view name) const;
  // The changes after `since` (of any object: the caller filters), waiting
  // until `until` for the first; while watches are silent, it waits for that
  // to end instead, whatever `until` says. `generation` is WatchGeneration()
  // when the watch began.
  WatchBatch ChangesAfter(std::uint64_t since, std::uint64_t generation, Clock::time_point until) const;
  std::uint64_t WatchGeneration() const;
  // Forgets every change so far: watches from any earlier version get 410.
  void Compact();
  // Ends every open watch abruptly.
  void DropWatches();
  // Open and new watches send nothing at all (no events, no bookmarks, no
  // end) until this is cleared, as a watch whose connection hangs.
  void SetWatchesSilent(bool silent);
  // Wakes every waiting watch for good; ChangesAfter answers kStopped.
  void StopWatches();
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
  // Erases and records the deletion. REQUIRES: mu_ held; `it` valid.
  void eraseLocked(std::map<Key, Stored, std::less<>>::iterator it);
  void recordLocked(std::string type, const Key& key, std::string object);

  mutable std::mutex mu_;
  std::map<Key, Stored, std::less<>> objects_;  // guarded by mu_
  std::uint64_t resourceVersion_ = 1000;        // guarded by mu_; the last one handed out
  std::mt19937_64 random_;                      // guarded by mu_
  std::deque<WatchEvent> history_;              // guarded by mu_; oldest first
  std::uint64_t oldestWatchable_ = 1000;        // guarded by mu_; watches from older versions are gone
  std::uint64_t watchGeneration_ = 0;           // guarded by mu_
  bool silent_ = false;                         // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  mutable std::condition_variable changed_;     // any of the above changed
};

}  // namespace calvane::testing
