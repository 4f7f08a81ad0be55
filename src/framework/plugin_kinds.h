// The kinds of plug-in a process can offer.
#pragma once

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace calvane::framework {

// Each kind has its own registry and gRPC service; the lister kind has no
// registry. The text form of a kind is its name ("BackupItemAction").
enum class PluginKind {
  kBackupItemAction,
  kBackupItemActionV2,
  kVolumeSnapshotter,
  kObjectStore,
  kRestoreItemAction,
  kRestoreItemActionV2,
  kDeleteItemAction,
  kItemBlockAction,
  kPluginLister,
};

std::string_view String(PluginKind kind);

// The eight kinds that hold named handlers, in the order in which the server
// offers their plug-ins to the host. PluginLister is not one of them.
const std::array<PluginKind, 8>& AllPluginKinds();

// True for the members of AllPluginKinds().
bool IsHandlerKind(PluginKind kind);

}  // namespace calvane::framework

template <>
struct fmt::formatter<calvane::framework::PluginKind> : fmt::formatter<std::string_view> {
  auto format(calvane::framework::PluginKind kind, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(calvane::framework::String(kind), ctx);
  }
};
