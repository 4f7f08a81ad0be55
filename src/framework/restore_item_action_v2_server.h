// The gRPC service of version-2 restore item actions. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class RestoreItemActionV2GRPCServer final : public v2::RestoreItemAction::Service {
 public:
  explicit RestoreItemActionV2GRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const v2::RestoreItemActionAppliesToRequest* request,
                         v2::RestoreItemActionAppliesToResponse* response) override;
  grpc::Status Execute(grpc::ServerContext* context, const v2::RestoreItemActionExecuteRequest* request,
                       v2::RestoreItemActionExecuteResponse* response) override;
  grpc::Status Progress(grpc::ServerContext* context, const v2::RestoreItemActionProgressRequest* request,
                        v2::RestoreItemActionProgressResponse* response) override;
  grpc::Status Cancel(grpc::ServerContext* context, const v2::RestoreItemActionCancelRequest* request,
                      google::protobuf::Empty* response) override;
  grpc::Status AreAdditionalItemsReady(grpc::ServerContext* context,
                                       const v2::RestoreItemActionItemsReadyRequest* request,
                                       v2::RestoreItemActionItemsReadyResponse* response) override;

 private:
  ServerMux& mux_;
};

}  // namespace calvane::framework
