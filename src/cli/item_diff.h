// What an action did to an item: the annotations it removed, added or changed
// and the fields it dropped, added or changed, found by comparing the item
// sent with the item returned.
#pragma once

#include <string>
#include <vector>

#include "src/json/json.h"

namespace calvane::cli {

struct ItemChanges {
  std::vector<std::string> annotationsRemoved;  // keys
  std::vector<std::string> annotationsAdded;    // key="value"
  std::vector<std::string> annotationsChanged;  // key="value" (the new value)
  // Dotted paths ("metadata.uid", "spec.containers"); a whole object that
  // went away or appeared is named once, not member by member.
  std::vector<std::string> fieldsDropped;
  std::vector<std::string> fieldsAdded;
  std::vector<std::string> fieldsChanged;

  bool Empty() const;
  // True when a metadata field other than the annotations was dropped.
  bool MetadataDropped() const;
};

// Compares two items; values that are not objects compare as a whole.
ItemChanges DiffItems(const json::Value& before, const json::Value& after);

// One changed value, by path: "metadata.uid", "metadata.annotations[mac]"
// (map keys in brackets when they hold dots or slashes, so paths stay
// unambiguous). Lists compare as a whole.
struct FieldChange {
  enum class Op { kRemoved, kAdded, kChanged };
  Op op;
  std::string path;
  std::string before;  // compact JSON; empty when added
  std::string after;   // compact JSON; empty when removed
};

// Every leaf that differs, in path order.
std::vector<FieldChange> FieldChanges(const json::Value& before, const json::Value& after);

// Lines "- path: value", "+ path: value", "~ path: before -> after", values
// longer than `valueWidth` cut short with "...".
std::vector<std::string> DescribeFieldChanges(const std::vector<FieldChange>& changes, std::size_t valueWidth = 72);

// One line per kind of change, e.g. "annotations removed: mac, vlan", long
// lists wrapped to lines of about `width` characters; "-" for no change.
std::vector<std::string> DescribeChanges(const ItemChanges& changes, std::size_t width = 60);

}  // namespace calvane::cli
