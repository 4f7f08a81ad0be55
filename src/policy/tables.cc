/*
 * Builds the four built-in policy tables as constant-initialised spans over static entry arrays
 * and answers lookups on them by scanning entries in order. Two tables wrap the generated arrays
 * declared in table_data.h; the other two wrap arrays defined here, and two of the annotation keys
 * are joined at compile time from the network annotation domain. The accessors return references
 * to these namespace-scope constants, so callers never depend on an initialisation order.
 */
#include "src/policy/tables.h"

#include <algorithm>
#include <array>

#include "src/base/build_settings.h"

namespace calvane::policy {
namespace {

// prefix + suffix as a NUL-terminated array, made by the compiler, so that
// the keys built from the network annotation domain are constant data too.
template <std::size_t N, std::size_t M>
constexpr std::array<char, N + M - 1> joinKey(const char (&prefix)[N], const char (&suffix)[M]) {
  // Example: prefix "ab" (N=3) and suffix "/c" (M=3) give a 5-element array 'a','b','/','c','\0';
  // the prefix's NUL is skipped and the suffix's is kept as the terminator.
  std::array<char, N + M - 1> out{};
  std::copy_n(prefix, N - 1, out.begin());
  std::copy_n(suffix, M, out.begin() + (N - 1));
  return out;
}

// Drops the trailing NUL, so the view's length is that of the key text alone.
constexpr std::string_view viewOf(const auto& chars) { return {chars.data(), chars.size() - 1}; }

constexpr auto kNetworkAttachmentKey = joinKey(kNetworkAnnotationDomain, "/attachment");
constexpr auto kNetworkMacKey = joinKey(kNetworkAnnotationDomain, "/mac");

constexpr std::array<TableEntry, 1> kBackupSelectionEntries = {{{"persistentvolumeclaims", true}}};

constexpr std::array<TableEntry, 10> kPodAnnotationDropEntries = {{
    {"kubernetes.io/psp", true},
    {"mac", true},
    {"vlan", true},
    {"tembro-system-ephemeral-disk-uuid", true},
    {"tembro-system-image-references", true},
    {"tembro-system-vm-moid", true},
    {kVMUUIDAnnotation, true},
    {"tembro-system-network", true},
    {viewOf(kNetworkAttachmentKey), true},
    {viewOf(kNetworkMacKey), true},
}};
// A repeated key in this array stops compilation.
static_assert(internal::AllKeysUnique(kPodAnnotationDropEntries));

constinit const Table kDefaultBlockSetTable(internal::kDefaultBlockSet);
constinit const Table kRestoreSkipSetTable(internal::kRestoreSkipSet);
constinit const Table kBackupSelectionSetTable(kBackupSelectionEntries);
constinit const Table kPodAnnotationDropSetTable(kPodAnnotationDropEntries);

}  // namespace

bool Table::Contains(std::string_view key) const {
  // Compares against every entry until one matches, so cost grows with table size.
  return std::any_of(entries_.begin(), entries_.end(), [&](const TableEntry& e) { return e.key == key; });
}

bool Table::Flag(std::string_view key) const {
  // The first entry with an equal key decides; false comes back both for an absent key and for a
  // present key whose flag is false.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TableEntry& e) { return e.key == key; });
  return it != entries_.end() && it->flag;
}

const Table& DefaultBlockSet() { return kDefaultBlockSetTable; }
const Table& RestoreSkipSet() { return kRestoreSkipSetTable; }
const Table& BackupSelectionSet() { return kBackupSelectionSetTable; }
const Table& PodAnnotationDropSet() { return kPodAnnotationDropSetTable; }

}  // namespace calvane::policy
