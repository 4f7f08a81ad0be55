// The policy the plug-in applies without being told anything: which custom
// resources are blocked by default, which are never restored, what the backup
// action always selects, and which pod annotations a rebuilt pod loses.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "src/policy/table_data.h"

namespace calvane::policy {

// A fixed mapping from text key to flag with unique keys. Immutable constant
// data: read from any thread without locking. No reader may rely on the order
// of the entries.
class Table {
 public:
  constexpr explicit Table(std::span<const TableEntry> entries) : entries_(entries) {}

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

  // Exact, case-sensitive comparison.
  bool Contains(std::string_view key) const;
  // The key's flag; false for a key that is not in the table.
  bool Flag(std::string_view key) const;

 private:
  std::span<const TableEntry> entries_;
};

// CRD names blocked while a cluster has no block list: they seed it (121).
const Table& DefaultBlockSet();
// CRD names the restore action always skips, whatever the block list says (3).
const Table& RestoreSkipSet();
// CRD names the backup action always selects besides the block list (1).
const Table& BackupSelectionSet();
// Pod annotation keys dropped when a pod is rebuilt on restore (10).
const Table& PodAnnotationDropSet();

// Its presence makes the restore action rebuild a pod; it is also dropped.
inline constexpr char kVMUUIDAnnotation[] = "tembro-system-vm-uuid";

}  // namespace calvane::policy
