/*
 * Gives each plug-in kind its text name and holds the fixed list of the eight handler kinds, which
 * IsHandlerKind searches.
 */
#include "src/framework/plugin_kinds.h"

#include <algorithm>

namespace calvane::framework {

std::string_view String(PluginKind kind) {
  switch (kind) {
    case PluginKind::kBackupItemAction:
      return "BackupItemAction";
    case PluginKind::kBackupItemActionV2:
      return "BackupItemActionV2";
    case PluginKind::kVolumeSnapshotter:
      return "VolumeSnapshotter";
    case PluginKind::kObjectStore:
      return "ObjectStore";
    case PluginKind::kRestoreItemAction:
      return "RestoreItemAction";
    case PluginKind::kRestoreItemActionV2:
      return "RestoreItemActionV2";
    case PluginKind::kDeleteItemAction:
      return "DeleteItemAction";
    case PluginKind::kItemBlockAction:
      return "ItemBlockAction";
    case PluginKind::kPluginLister:
      return "PluginLister";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "";
}

const std::array<PluginKind, 8>& AllPluginKinds() {
  // PluginLister is left out, so IsHandlerKind rejects it and the lister service refuses an entry
  // of that kind.
  static constexpr std::array<PluginKind, 8> kKinds = {
      PluginKind::kBackupItemAction, PluginKind::kBackupItemActionV2, PluginKind::kVolumeSnapshotter,
      PluginKind::kObjectStore,      PluginKind::kRestoreItemAction,  PluginKind::kRestoreItemActionV2,
      PluginKind::kDeleteItemAction, PluginKind::kItemBlockAction,
  };
  return kKinds;
}

bool IsHandlerKind(PluginKind kind) {
  const auto& kinds = AllPluginKinds();
  // A linear search over eight entries; for example, kPluginLister is not found and gives false.
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace calvane::framework
