// The plug-in objects the transport is handed: one per kind, each registering
// its kind's gRPC service over its own registry.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "src/base/error.h"
#include "src/framework/backup_item_action_server.h"
#include "src/framework/backup_item_action_v2_server.h"
#include "src/framework/delete_item_action_server.h"
#include "src/framework/item_block_action_server.h"
#include "src/framework/object_store_server.h"
#include "src/framework/plugin_base.h"
#include "src/framework/plugin_lister.h"
#include "src/framework/restore_item_action_server.h"
#include "src/framework/restore_item_action_v2_server.h"
#include "src/framework/volume_snapshotter_server.h"
#include "src/transport/serve.h"

namespace calvane::framework {

// The two operations of the older, non-gRPC plug-in protocol, which this
// program does not speak. Both always fail.
class NoLegacyProtocol {
 public:
  Result<> LegacyServer() const;
  Result<> LegacyClient() const;
};

// Made and filled on the start-up thread; afterwards its service and registry
// are safe for concurrent use. Owns the service it registers, which therefore
// lives as long as the plug-in object.
template <class Service>
class KindPlugin final : public transport::GRPCPlugin, public NoLegacyProtocol {
 public:
  explicit KindPlugin(PluginBase base) : base_(std::move(base)), service_(base_.Mux()) {}

  // The broker is not used. Never fails.
  Result<> GRPCServer(transport::GRPCBroker&, grpc::ServerBuilder& server) override {
    server.RegisterService(&service_);
    return Ok();
  }

  PluginBase& Base() { return base_; }

 private:
  PluginBase base_;
  Service service_;
};

using BackupItemActionPlugin = KindPlugin<BackupItemActionGRPCServer>;
using BackupItemActionV2Plugin = KindPlugin<BackupItemActionV2GRPCServer>;
using VolumeSnapshotterPlugin = KindPlugin<VolumeSnapshotterGRPCServer>;
using ObjectStorePlugin = KindPlugin<ObjectStoreGRPCServer>;
using RestoreItemActionPlugin = KindPlugin<RestoreItemActionGRPCServer>;
using RestoreItemActionV2Plugin = KindPlugin<RestoreItemActionV2GRPCServer>;
using DeleteItemActionPlugin = KindPlugin<DeleteItemActionGRPCServer>;
using ItemBlockActionPlugin = KindPlugin<ItemBlockActionGRPCServer>;

// The lister's plug-in object: no registry, only the list made when serving
// starts. Immutable once made.
class PluginListerPlugin final : public transport::GRPCPlugin, public NoLegacyProtocol {
 public:
  explicit PluginListerPlugin(std::unique_ptr<framework::PluginLister> lister)
      : lister_(std::move(lister)), service_(*lister_) {}

  Result<> GRPCServer(transport::GRPCBroker&, grpc::ServerBuilder& server) override {
    server.RegisterService(&service_);
    return Ok();
  }

  framework::PluginLister& PluginLister() { return *lister_; }

 private:
  std::unique_ptr<framework::PluginLister> lister_;
  PluginListerGRPCServer service_;
};

}  // namespace calvane::framework
