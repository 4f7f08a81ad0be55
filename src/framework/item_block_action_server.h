// The gRPC service of item block actions. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class ItemBlockActionGRPCServer final : public v1::ItemBlockAction::Service {
 public:
  explicit ItemBlockActionGRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const v1::ItemBlockActionAppliesToRequest* request,
                         v1::ItemBlockActionAppliesToResponse* response) override;
  grpc::Status GetRelatedItems(grpc::ServerContext* context, const v1::ItemBlockActionGetRelatedItemsRequest* request,
                               v1::ItemBlockActionGetRelatedItemsResponse* response) override;

 private:
  ServerMux& mux_;
};

}  // namespace calvane::framework
