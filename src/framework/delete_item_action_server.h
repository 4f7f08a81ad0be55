// The gRPC service of delete item actions. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "DeleteItemAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class DeleteItemActionGRPCServer final : public generated::DeleteItemAction::Service {
 public:
  explicit DeleteItemActionGRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const generated::DeleteItemActionAppliesToRequest* request,
                         generated::DeleteItemActionAppliesToResponse* response) override;
  grpc::Status Execute(grpc::ServerContext* context, const generated::DeleteItemActionExecuteRequest* request,
                       generated::Empty* response) override;

 private:
  ServerMux& mux_;
};

}  // namespace calvane::framework
