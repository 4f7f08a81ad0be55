// The raw entries behind the built-in tables, shared by tables.cc and the
// sources generated from the name lists in data/. Not for other users.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace calvane::policy {

// One table entry. Every built-in flag is true; the flag is kept because the
// block-list seeding writes it out and the restore skip lookup reads it.
struct TableEntry {
  std::string_view key;
  bool flag = true;
};

namespace internal {

inline constexpr std::size_t kDefaultBlockSetSize = 121;
inline constexpr std::size_t kRestoreSkipSetSize = 3;

// Defined in the generated sources; constant-initialised, so usable from any
// thread and from any static initialiser.
extern const std::array<TableEntry, kDefaultBlockSetSize> kDefaultBlockSet;
extern const std::array<TableEntry, kRestoreSkipSetSize> kRestoreSkipSet;

constexpr bool AllKeysUnique(std::span<const TableEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[i].key == entries[j].key) return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace calvane::policy
