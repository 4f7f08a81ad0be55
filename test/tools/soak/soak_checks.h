// What the soak expects of each answer: the block lists that may have been in
// force while a call ran, the items it sends, and how an error's text tells
// which fault caused it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvane::soak {

// A ConfigMap's data, or nullopt while the ConfigMap does not exist.
using BlockList = std::optional<std::map<std::string, std::string>>;

// Every block list the API server has held, in order. The one editor marks
// an edit as under way before it changes the server and as done after, so a
// call that overlaps an edit may see the list before or after it, and no
// other. Safe for concurrent use; `Edit` for one thread at a time.
class BlockListHistory {
 public:
  explicit BlockListHistory(BlockList first) : lists_{std::move(first)} {}

  // A stamp to take when a call starts and when it ends.
  std::uint64_t Stamp() const { return state_.load(std::memory_order_acquire); }

  // Records `next`, runs `apply` (which changes the server), and marks the
  // edit done.
  template <typename Apply>
  void Edit(BlockList next, Apply apply) {
    {
      std::lock_guard lock(mu_);
      lists_.push_back(std::move(next));
    }
    state_.fetch_add(1, std::memory_order_acq_rel);
    apply();
    state_.fetch_add(1, std::memory_order_acq_rel);
  }

  // The lists that may have been in force between the two stamps.
  std::vector<BlockList> Between(std::uint64_t start, std::uint64_t end) const;

 private:
  // Twice the index of the list in force, plus one while an edit is under way.
  std::atomic<std::uint64_t> state_{0};
  mutable std::mutex mu_;
  std::vector<BlockList> lists_;  // guarded by mu_
};

// A value of the block list that blocks its kind.
bool BlocksKind(std::string_view value);
bool Blocked(const BlockList& list, const std::string& crdName);

// One kind of item the soak sends.
struct ItemKind {
  std::string apiVersion;
  std::string kind;
  std::string crdName;  // empty: the API server does not serve it
  bool restorable;      // restore gives the item back as it came (no rebuild)
};
const std::vector<ItemKind>& ItemKinds();

// An item of `kind` that carries `id` in its name, a label and an
// annotation, so that an answer meant for another call shows. With
// `skipAnnotation`, it already carries the skip annotation with a value.
std::string MakeItem(const ItemKind& kind, std::uint64_t id, bool withAnnotations, bool skipAnnotation,
                     bool restoredLabel);

// Whether two JSON texts hold the same value, members of objects in any order.
bool SameJSON(std::string_view a, std::string_view b);

// `item` with the skip annotation set to the empty text, as JSON.
std::string WithSkipAnnotation(std::string_view item);

// What caused an error, by its text.
enum class Cause {
  kInternalError,    // an injected 500
  kForbidden,        // an injected 403
  kTooManyRequests,  // injected 429s that outlasted every retry
  kTransport,        // a dropped, cut or delayed answer on the ConfigMap read
  kUnauthorized,     // the token rotated under the call
  kUntranslatable,   // the mapper could not resolve the kind
  kUnknown,          // none of the above: always unexpected
  kUnservedKind,     // an item of a kind the API server does not serve (never from Classify)
};
inline constexpr int kCauseCount = 8;
std::string_view CauseName(Cause cause);

// Reads an action's error text: `configMapPath` is the URL path of the
// block list. Execute's texts start with the wrap of the block check.
Cause Classify(std::string_view message, const std::string& configMapUrl, bool execute);

}  // namespace calvane::soak
