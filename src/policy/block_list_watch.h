// Opt-in: the block list followed by a watch, so that decisions need no read
// of their own while the watch is known to be current. One read per item
// means a backup of ten thousand items sends ten thousand reads, which the API
// server's fairness limits may throttle; with the watch, a backup costs the
// same few requests whatever its size.
//
// The watched copy is trusted only while the server keeps confirming it: a
// list, an event, a bookmark, or the proper end of a watch (the server ends
// each one after a few seconds, having sent every change up to then). When
// the last confirmation is older than `trustFor`, or the watch broke, or has
// not yet synced, Current() has nothing to give and every decision reads the
// ConfigMap afresh as without the watch. Real servers send bookmarks only
// about once a minute, so it is the short watches that keep a quiet ConfigMap
// confirmed; their proper end is also what tells a live connection from one
// that hangs without a word.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/error.h"
#include "src/kube/client.h"
#include "src/log/log.h"
#include "src/policy/block_list.h"

namespace calvane::policy {

// Set to a true text ("1", "true", ...) to follow the block list by a watch.
inline constexpr char kWatchBlockListEnvVar[] = "CALVANE_WATCH_BLOCK_LIST";

// Whether kWatchBlockListEnvVar asks for the watch. Unset, empty or any other
// text leaves it off.
bool BlockListWatchRequested();

struct BlockListWatchTimings {
  // The server ends each watch after this long (its timeoutSeconds); the
  // next one starts at once from the version reached.
  std::chrono::seconds watchWindow{3};
  // How long a confirmation keeps the copy trusted. Longer than the window,
  // so that the step from one watch to the next costs no trust.
  std::chrono::milliseconds trustFor{6000};
  // Waits after failures, doubling up to the most.
  std::chrono::milliseconds firstBackoff{200};
  std::chrono::milliseconds maxBackoff{8000};
};

// One content of the block list as the watch got it. Immutable apart from
// `checked`.
struct WatchedContent {
  std::shared_ptr<const BlockList> list;
  // Whether the contents were checked for entries that block nothing (see
  // RetrieveBlockList): once per content, as for contents read.
  mutable std::atomic<bool> checked{false};
};

// The watched block list at one moment.
struct WatchedBlockList {
  // nullptr when the ConfigMap does not exist.
  std::shared_ptr<const WatchedContent> content;
};

// Follows the block list's ConfigMap in `namespace_` on a thread of its own,
// listing it, then watching from the list's version; a 410 Gone lists again,
// other failures wait (backoff) and watch again. Each list and watch loads the
// client configuration afresh, as every other request does, so rotated
// tokens and certificates are picked up. Safe for concurrent use.
class BlockListWatch {
 public:
  static std::unique_ptr<BlockListWatch> Start(std::string namespace_, FieldLogger& log,
                                               BlockListWatchTimings timings = {});
  // Stops the thread and waits for it (a fraction of a second).
  ~BlockListWatch();
  BlockListWatch(const BlockListWatch&) = delete;
  BlockListWatch& operator=(const BlockListWatch&) = delete;

  const std::string& Namespace() const { return namespace_; }

  // The copy while it is trusted (synced, unbroken, confirmed within
  // trustFor), else nullopt: the caller then reads the ConfigMap itself.
  std::optional<WatchedBlockList> Current() const;

 private:
  using Clock = std::chrono::steady_clock;
  BlockListWatch(std::string namespace_, FieldLogger& log, BlockListWatchTimings timings);

  void run();
  // Lists the ConfigMap; sets `version` to the list's.
  Result<> list(std::string& version);
  // Watches from `version` until the server ends the watch (Ok) or it fails;
  // `relist` is set when the version is too old (410).
  Result<> watch(std::string& version, bool& relist);
  // Takes one event line.
  Result<> apply(std::string_view line, std::string& version, bool& relist);

  // The ConfigMap as of now (nullopt: it does not exist), and its
  // confirmation; `decodable` false when its data could not be decoded.
  void publish(std::optional<kube::ConfigMap> configMap, bool decodable);
  void confirm();
  void distrust();
  bool stopping() const;
  // Waits `delay` unless stopped first.
  void pause(std::chrono::milliseconds delay);

  const std::string namespace_;
  FieldLogger& log_;
  const BlockListWatchTimings timings_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;                          // guarded by mu_
  std::shared_ptr<const WatchedContent> content_;  // guarded by mu_; nullptr: no ConfigMap
  bool decodable_ = false;                         // guarded by mu_; false: reads must report why
  std::optional<Clock::time_point> confirmedAt_;   // guarded by mu_; nullopt: not synced or broken
  std::thread thread_;                             // last: started once the rest is made
};

// Makes decisions use `watch`'s copy while it is trusted (nullptr: never).
// Process-wide. REQUIRES: `watch` outlives every decision made while it is set.
void UseBlockListWatch(BlockListWatch* watch);

// The copy of the watch in use, if any, for `namespace_`, while trusted.
std::optional<WatchedBlockList> WatchedBlockListFor(std::string_view namespace_);

}  // namespace calvane::policy
